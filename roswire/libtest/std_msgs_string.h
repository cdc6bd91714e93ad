// std_msgs/String compiled into the library: the one message type that
// needs no definition on the package path.
#pragma once

#include <memory>
#include <string>

#include "corelib/core/error.h"
#include "roswire/ros/dynamic_message.h"

namespace tarvo::ros::libtest {

class MsgStringType final : public MessageType {
 public:
  std::string MD5Sum() const override { return "992ce8a1687cec8c8bd883ec73ca41d1"; }
  std::string Name() const override { return "std_msgs/String"; }
  // A new empty String.
  std::shared_ptr<Message> NewMessage() const override;
  std::string Text() const override { return "string data\n"; }
};

// The type's one instance.
const MsgStringType& MsgString();
// The same, for the node's factories.
std::shared_ptr<const MessageType> MsgStringPtr();

// One std_msgs/String: its body is the text's byte length (32 bits,
// little-endian), then the bytes.
class String final : public Message {
 public:
  String() = default;
  explicit String(std::string data) : Data(std::move(data)) {}

  const MessageType& Type() const override { return MsgString(); }
  Status Serialize(std::string& out) const override;
  // A length beyond the bytes left fails before anything is allocated.
  Status Deserialize(ByteReader& reader) override;

  std::string Data;  // data:string
};

}  // namespace tarvo::ros::libtest
