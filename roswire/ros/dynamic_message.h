// Message types built at run time from the definitions on the ROS package
// path, and messages of those types, whose field values sit in a map keyed
// by field name.
//
//   Result<ros::DynamicMessageType> type = ros::NewDynamicMessageTypeLiteral("geometry_msgs/Pose");
//   std::shared_ptr<ros::DynamicMessage> pose = type->NewDynamicMessage();   // every field at zero
//   auto& position = std::get<std::shared_ptr<ros::DynamicMessage>>(pose->Data()["position"]);
//   position->Data()["x"] = ros::JsonFloat64{1.5};
//
// A type is one tree: the message's own type and the type of every message
// its fields contain, directly or deeper, each built once per tree however
// many fields use it. A built type never changes and may be shared by any
// number of threads and messages; a message is not locked (one thread at a
// time fills or reads it).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "corelib/core/error.h"
#include "roswire/msgdefs/context.h"
#include "roswire/msgdefs/spec.h"
#include "roswire/ros/float.h"
#include "roswire/ros/time.h"

namespace tarvo::ros {

class ByteReader;
class DynamicMessage;
class Message;

// The interface through which the node handles any message type.
class MessageType {
 public:
  virtual ~MessageType() = default;
  virtual std::string MD5Sum() const = 0;
  // The full name, "package/Type".
  virtual std::string Name() const = 0;
  // A new message of the type, every field at its zero value.
  virtual std::shared_ptr<Message> NewMessage() const = 0;
  // The definition text.
  virtual std::string Text() const = 0;
};

// The interface through which the node handles any message.
class Message {
 public:
  virtual ~Message() = default;
  virtual const MessageType& Type() const = 0;
  // Appends the message's ROS 1 wire body to out (wire.h).
  virtual Status Serialize(std::string& out) const = 0;
  // Rebuilds the message from a wire body (wire.h).
  virtual Status Deserialize(ByteReader& reader) = 0;
};

// A uint8 (byte, char) array.
using Bytes = std::vector<std::uint8_t>;
// An array of messages: each element its own message of the nested type.
using MessageList = std::vector<std::shared_ptr<DynamicMessage>>;

// The value of one field, by the field's value kind: a single value, or a
// list of them for an array field (a Bytes for uint8, byte and char).
// A nested message is held by reference: copying a value shares it.
using Value = std::variant<bool, std::int8_t, std::int16_t, std::int32_t, std::int64_t, std::uint8_t, std::uint16_t,
                           std::uint32_t, std::uint64_t, JsonFloat32, JsonFloat64, std::string, Time, Duration,
                           std::shared_ptr<DynamicMessage>, std::vector<bool>, std::vector<std::int8_t>,
                           std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<std::int64_t>, Bytes,
                           std::vector<std::uint16_t>, std::vector<std::uint32_t>, std::vector<std::uint64_t>,
                           std::vector<JsonFloat32>, std::vector<JsonFloat64>, std::vector<std::string>,
                           std::vector<Time>, std::vector<Duration>, MessageList>;

// Field name to value: one entry per field of the type.
using FieldMap = std::map<std::string, Value, std::less<>>;

namespace detail {
struct TypeTree;
struct TypeNode;
}  // namespace detail

// The run-time type of one message. A copy is a handle on the same tree.
// A default-made type has no definition: its texts are empty and its new
// messages hold no fields.
class DynamicMessageType final : public MessageType {
 public:
  DynamicMessageType() = default;

  std::string MD5Sum() const override;
  std::string Name() const override;
  std::shared_ptr<Message> NewMessage() const override;
  std::string Text() const override;

  // A new message with every field at its zero value: numbers 0, texts
  // empty, times zero, a nested message of its own for every message field
  // and every element of a fixed array of messages, a fixed array of its
  // length, a variable array empty.
  std::shared_ptr<DynamicMessage> NewDynamicMessage() const;

  // The parsed definition, or null.
  std::shared_ptr<const msgdefs::MsgSpec> spec() const;
  // The initial capacity of the JSON writer's buffer: three bytes per field,
  // plus three, when built; raised to the longest text written since.
  int jsonPrealloc() const;
  // Raises the size hint to size when it is larger (any thread, any time).
  void raiseJsonPrealloc(int size) const;

  // The JSON Schema document of the type's JSON form (json.h), with "$id"
  // the prefix immediately followed by the name.
  Result<std::string> GenerateJSONSchema(std::string_view prefix, std::string_view name) const;

  // The type of a message field, from this tree: fails with "fieldtype:
  // <package>/<type>: nested map does not contain requested field".
  Result<DynamicMessageType> getNestedTypeFromField(const msgdefs::Field& field) const;
  // The full names of the tree's types, this one's included.
  std::vector<std::string> NestedTypeNames() const;

 private:
  friend struct detail::TypeTree;
  DynamicMessageType(std::shared_ptr<const detail::TypeTree> tree, const detail::TypeNode* node)
      : tree_(std::move(tree)), node_(node) {}

  std::shared_ptr<const detail::TypeTree> tree_;
  const detail::TypeNode* node_ = nullptr;
};

// One message of a dynamic type.
class DynamicMessage final : public Message {
 public:
  // A message of the type with no field values yet; NewDynamicMessage
  // gives one with every field at zero.
  explicit DynamicMessage(DynamicMessageType type) : type_(std::move(type)) {}

  const MessageType& Type() const override { return type_; }
  const DynamicMessageType& GetDynamicType() const { return type_; }
  // The field values themselves: changes through it change the message.
  FieldMap& Data() { return data_; }
  const FieldMap& Data() const { return data_; }
  // False after a failed Deserialize, which leaves the message without a
  // field map (Data is then empty) until SetData or a decode installs one.
  bool HasData() const { return hasData_; }
  void SetData(FieldMap data) {
    data_ = std::move(data);
    hasData_ = true;
  }

  // The ROS 1 wire form (wire.cpp).
  Status Serialize(std::string& out) const override;
  Status Deserialize(ByteReader& reader) override;
  // "pkg/Type::map[name:value ...]", for logs.
  std::string String() const;

  // The JSON form (json.cpp): one compact object, members in definition
  // order. UnmarshalJSON replaces the fields that the document names and
  // keeps the others; after a failure the members before it stay read.
  Result<std::string> MarshalJSON() const;
  Status UnmarshalJSON(std::string_view text);

 private:
  DynamicMessageType type_;
  FieldMap data_;
  bool hasData_ = true;
};

// The type of a message name ("geometry_msgs/Pose", or "Header"), in a tree
// of its own, from the shared definition context.
Result<DynamicMessageType> NewDynamicMessageTypeLiteral(std::string_view type_name);

// The type of a parsed definition; its nested types come from the shared
// context. Fails with "spec is empty" without a spec.
Result<DynamicMessageType> NewDynamicMessageTypeFromSpec(std::shared_ptr<const msgdefs::MsgSpec> spec);

// The common builder: a full name with an empty package, or a field's short
// type with its package. "Header" is std_msgs/Header, and a registered full
// name is taken as it stands. A message that contains itself fails with
// "type already in nested chain, message is recursive".
Result<DynamicMessageType> newDynamicMessageTypeNested(std::string_view type_name, std::string_view package_name);

namespace detail {
// The builder over a given context, for builds that must see one context
// throughout (a service's request and response).
Result<DynamicMessageType> BuildMessageType(msgdefs::PkgContext& ctx, std::string_view type_name,
                                            std::string_view package_name);
}  // namespace detail

}  // namespace tarvo::ros
