// The ROS 1 wire form of message bodies: the fields in definition order,
// little-endian, with nothing between them (no names, tags, gaps or end
// mark); strings and variable-length arrays carry a 4-byte count, fixed-size
// arrays none, nested messages sit inline, and time and duration are two
// unsigned 32-bit words.
//
//   std::string body;
//   Status written = message->Serialize(body);
//   ros::ByteReader reader(body);
//   Status read = other->Deserialize(reader);
//
// The reader checks every count and length against the bytes left before it
// allocates anything, and it counts the elements a decode makes against a
// budget proportional to the body's size, so a damaged or hostile body costs
// memory in proportion to its own length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "roswire/msgdefs/spec.h"
#include "roswire/ros/dynamic_message.h"

namespace tarvo::ros {

// A read position over a body that outlives the reader.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes);
  // The reader only views its bytes: a temporary would be gone before the read.
  explicit ByteReader(std::string&&) = delete;

  // Copies up to n bytes into out and advances past them; returns how many.
  std::size_t Read(char* out, std::size_t n);
  // The bytes not read yet.
  std::size_t Len() const { return bytes_.size() - pos_; }
  std::size_t Pos() const { return pos_; }

  // Counts n more decoded elements against the budget of the body; fails
  // once a decode has made more than the body's size allows.
  Status Spend(std::uint64_t n);

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
  std::uint64_t budget_;
};

// How many elements (array elements and messages, empty ones included) a
// decode of a body of n bytes may make: enough for any body the writer
// makes of a type whose fixed arrays stay small, but never more than a
// fixed multiple of the body's size.
std::uint64_t ElementBudget(std::size_t body_size);

// Fails with "unexpected negative size" for a negative size and with "buffer
// size too small" when fewer than size bytes are unread. Reads nothing.
Status CheckSize(const ByteReader& reader, std::int64_t size);

// The little-endian decoder of single values and arrays. An array
// operation takes the element count and checks the bytes it needs (the
// smallest wire size of an element times the count) before it allocates.
struct LEByteDecoder {
  Result<bool> DecodeBool(ByteReader& r) const;
  Result<std::int8_t> DecodeInt8(ByteReader& r) const;
  Result<std::int16_t> DecodeInt16(ByteReader& r) const;
  Result<std::int32_t> DecodeInt32(ByteReader& r) const;
  Result<std::int64_t> DecodeInt64(ByteReader& r) const;
  Result<std::uint8_t> DecodeUint8(ByteReader& r) const;
  Result<std::uint16_t> DecodeUint16(ByteReader& r) const;
  Result<std::uint32_t> DecodeUint32(ByteReader& r) const;
  Result<std::uint64_t> DecodeUint64(ByteReader& r) const;
  Result<JsonFloat32> DecodeFloat32(ByteReader& r) const;
  Result<JsonFloat64> DecodeFloat64(ByteReader& r) const;
  Result<std::string> DecodeString(ByteReader& r) const;
  Result<Time> DecodeTime(ByteReader& r) const;
  Result<Duration> DecodeDuration(ByteReader& r) const;
  Result<std::shared_ptr<DynamicMessage>> DecodeMessage(ByteReader& r, const DynamicMessageType& type) const;

  Result<std::vector<bool>> DecodeBoolArray(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::int8_t>> DecodeInt8Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::int16_t>> DecodeInt16Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::int32_t>> DecodeInt32Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::int64_t>> DecodeInt64Array(ByteReader& r, std::int32_t n) const;
  Result<Bytes> DecodeUint8Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::uint16_t>> DecodeUint16Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::uint32_t>> DecodeUint32Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::uint64_t>> DecodeUint64Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<JsonFloat32>> DecodeFloat32Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<JsonFloat64>> DecodeFloat64Array(ByteReader& r, std::int32_t n) const;
  Result<std::vector<std::string>> DecodeStringArray(ByteReader& r, std::int32_t n) const;
  Result<std::vector<Time>> DecodeTimeArray(ByteReader& r, std::int32_t n) const;
  Result<std::vector<Duration>> DecodeDurationArray(ByteReader& r, std::int32_t n) const;
  Result<MessageList> DecodeMessageArray(ByteReader& r, std::int32_t n, const DynamicMessageType& type) const;
};

// A fixed-size array field's value given with fewer elements than the
// field's length, filled up with zero elements to wanted. Only the lists of
// the primitive kinds can be filled: strings, times, durations and
// messages fail with "we haven't implemented this primitive yet".
Result<Value> padArray(const Value& value, const msgdefs::Field& field, std::size_t current, std::size_t wanted);

}  // namespace tarvo::ros
