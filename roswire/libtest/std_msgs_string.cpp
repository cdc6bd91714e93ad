/*
 * Writes and reads std_msgs/String by hand, with no definition file involved. The type is a single
 * object made on first use; the messages and the node's factories refer to that same object, so it
 * can be compared by address. Serialize and Deserialize must keep to the same layout.
 */
#include "roswire/libtest/std_msgs_string.h"

#include <limits>

#include "roswire/ros/wire.h"

namespace tarvo::ros::libtest {

std::shared_ptr<Message> MsgStringType::NewMessage() const { return std::make_shared<String>(); }

const MsgStringType& MsgString() {
  static const MsgStringType type;
  return type;
}

std::shared_ptr<const MessageType> MsgStringPtr() {
  // The instance lives for the program; the pointer owns nothing.
  return std::shared_ptr<const MessageType>(std::shared_ptr<const MessageType>(), &MsgString());
}

Status String::Serialize(std::string& out) const {
  // A longer text would have its length cut to 32 bits by the cast below, and the reader would
  // lose its place.
  if (Data.size() > std::numeric_limits<std::uint32_t>::max()) {
    return Fail("string of {} bytes is too long for the wire", Data.size());
  }
  const auto n = static_cast<std::uint32_t>(Data.size());
  for (int i = 0; i < 4; ++i) {
    // Low byte first on a host of either byte order: a length of 258 becomes 02 01 00 00. The
    // bytes are added after whatever out already holds.
    out += static_cast<char>((n >> (8 * i)) & 0xFF);
  }
  out += Data;
  return Ok();
}

Status String::Deserialize(ByteReader& reader) {
  Result<std::string> text = LEByteDecoder{}.DecodeString(reader);
  if (!text) {
    // Returns before Data is assigned, so a failed read leaves the old text in place.
    return Fail(text.error());
  }
  Data = std::move(*text);
  return Ok();
}

}  // namespace tarvo::ros::libtest
