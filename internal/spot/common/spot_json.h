// The JSON forms of Spot API messages.
//
// The Spot JSON form (MarshalJSON) is the one every service answer and every
// published value of the Spot clients uses. Over the message's fields, in
// the order the message declares them:
//  - each field under its proto field name ("service_entries"), a field
//    holding its zero value (0, false, "", an empty list or map, an absent
//    message) left out at every level;
//  - enumerations and 64-bit integers as JSON numbers; bytes as standard
//    base64 text; maps as objects keyed by the key's text (decimal for
//    numbers), keys sorted; floats in the shortest form that reads back at
//    their own width (a NaN or an infinity fails the encoding);
//  - Timestamp, Duration, the wrappers and Any field by field like any
//    message ({"seconds": 12} for a timestamp without nanos, {} for a false
//    BoolValue); Struct, Value and ListValue as the plain JSON they hold;
//  - each oneof always written under its group's name in upper camel case,
//    at the place of its first member: null when no member is set, else
//    {"ChosenMember": value} (a member named "string" is written "String_").
//
// The typed decoder (UnmarshalJSON) reads the same form back: each member is
// matched to the field with the same proto name, exactly first, otherwise
// without regard to case; unknown members are ignored; a wrapper is
// {"value": ...}, a duration {"seconds", "nanos"}; enumerations and integers
// only as whole numbers without fraction or exponent within the field's range;
// JSON null leaves a field unset; oneof members are not read; a value of the
// wrong JSON type fails.
//
// Protobuf's own JSON mapping (MarshalProtoJSON, UnmarshalProtoJSON) serves
// where a peer or a request speaks it, and the one-line text format
// (TextForm) is for logs.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::spot {

// The Spot JSON form of the message.
Result<std::string> MarshalJSON(const google::protobuf::Message& message);
// The same; an absent message is null.
Result<std::string> MarshalJSON(const google::protobuf::Message* message);
// A JSON array of the messages in the Spot JSON form ([] for none; an absent
// entry is null).
Result<std::string> MarshalJSONArray(std::span<const google::protobuf::Message* const> messages);
// The same for a container of messages, each an element in its order.
template <class Messages>
Result<std::string> MarshalJSONArrayOf(const Messages& messages) {
  std::vector<const google::protobuf::Message*> pointers;
  pointers.reserve(std::size(messages));
  for (const auto& message : messages) {
    pointers.push_back(&message);
  }
  return MarshalJSONArray(pointers);
}

// Decodes the Spot JSON form into message, which should be empty. Gives true
// when a message was decoded, false when the text is JSON null (message left
// as it was). Fails on text that is not JSON, on anything but an object or
// null, and on a member of the wrong type; what was decoded before a failure
// may remain in message.
Result<bool> UnmarshalJSON(std::string_view text, google::protobuf::Message& message);

// Protobuf's JSON mapping: lowerCamelCase names, enumerations by name,
// unpopulated fields left out.
Result<std::string> MarshalProtoJSON(const google::protobuf::Message& message);
// Protobuf's JSON mapping read back: names in their JSON or proto form, oneof
// members read, a member the message does not have refused.
Status UnmarshalProtoJSON(std::string_view text, google::protobuf::Message& message);

// The message in protobuf's text format on one line, for logs.
std::string TextForm(const google::protobuf::Message& message);

// A payload holding a copy of the message made now: a publisher may change
// or reuse its own message as soon as this returns. It encodes on demand, in
// the Spot JSON form for the JSON codec (and the same record for CBOR and as
// the payload's value), and keeps that encoding.
types::PayloadPtr NewMessagePayload(const google::protobuf::Message& message);
// The message that a value of a payload made by NewMessagePayload holds,
// sharing the value's ownership; null for any other value (a plain tree, a
// message list, nothing). The message is never to be changed.
std::shared_ptr<const google::protobuf::Message> PayloadMessage(const types::PayloadValue& value);
// The messages that a value of a payload made by NewMessageListPayload holds,
// in order; none (not an empty list) for any other value.
std::optional<std::vector<std::shared_ptr<const google::protobuf::Message>>> PayloadMessages(
    const types::PayloadValue& value);

// A payload value whose JSON text Encode makes on first use, once, and which
// keeps it: the text is the record for the JSON codec, the same record goes
// to CBOR, and parsed it is the value's tree. not_json is the error when the
// text is not JSON.
class EncodedJSONValue : public types::PayloadObject, public types::OrderedEncoder {
 public:
  Result<nlohmann::json> ToJSONValue() const final;
  Result<types::Bytes> EncodeOrderedJSON() const final;
  Result<types::Bytes> EncodeOrderedCBOR() const final;

 protected:
  explicit EncodedJSONValue(std::string_view not_json) : not_json_(not_json) {}
  // The JSON text, asked for once, by the first of the above.
  virtual Result<std::string> Encode() const = 0;

 private:
  const Result<std::string>& Encoded() const;

  const std::string_view not_json_;
  mutable std::once_flag once_;
  mutable std::optional<Result<std::string>> encoded_;
};

// A list of Spot API messages as one payload value, encoded in the Spot
// JSON form (an array) when the uplink first asks for it.
class MessageList final : public EncodedJSONValue {
 public:
  template <class M>
  explicit MessageList(const std::vector<M>& messages) : EncodedJSONValue("message list is not json") {
    messages_.reserve(messages.size());
    for (const M& m : messages) {
      messages_.push_back(std::make_shared<M>(m));
    }
  }

  const std::vector<std::shared_ptr<const google::protobuf::Message>>& Messages() const { return messages_; }

 private:
  Result<std::string> Encode() const override;

  std::vector<std::shared_ptr<const google::protobuf::Message>> messages_;
};

template <class M>
types::PayloadPtr NewMessageListPayload(const std::vector<M>& messages) {
  return types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(std::make_shared<MessageList>(messages)));
}

}  // namespace tarvo::spot
