// The run-time dialect: the MAVLink message definitions the library works
// with, built once from the XML reader's records. Per message it fixes the
// wire order of the fields, the two payload sizes and the CRC_EXTRA byte.
// Read-only once built, and shared without locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corelib/core/error.h"
#include "mavwire/commands/dialgen/libgen/libgen.h"
#include "mavwire/message.h"

namespace tarvo::mavwire {

// The eleven MAVLink field types; 0 names none.
enum class DialectFieldType : std::uint8_t {
  kNone = 0,
  kFloat64 = 1,
  kUint64 = 2,
  kInt64 = 3,
  kFloat32 = 4,
  kUint32 = 5,
  kInt32 = 6,
  kUint16 = 7,
  kInt16 = 8,
  kUint8 = 9,
  kInt8 = 10,
  kString = 11,
};

// Field type name ("uint16") to code; kNone for a name outside the table.
DialectFieldType DialectFieldTypeFromName(std::string_view name);
// Code to the MAVLink type text ("uint16_t", "char"); empty for kNone.
std::string_view DialectFieldTypeString(DialectFieldType type);
// Bytes of one element on the wire; 0 for kNone.
std::size_t DialectFieldTypeSizes(DialectFieldType type);

// A read-only descriptor of one field.
class DialectMessageField {
 public:
  DialectMessageField(bool is_enum, DialectFieldType ftype, std::string name, std::uint8_t array_length, int index,
                      bool is_extension)
      : isEnum(is_enum), ftype(ftype), name(std::move(name)), arrayLength(array_length), index(index),
        isExtension(is_extension) {}
  bool GetIsEnum() const { return isEnum; }
  DialectFieldType GetFType() const { return ftype; }
  const std::string& GetName() const { return name; }
  std::uint8_t GetArrayLength() const { return arrayLength; }
  int GetIndex() const { return index; }
  bool GetIsExtension() const { return isExtension; }

 private:
  bool isEnum;
  DialectFieldType ftype;
  std::string name;
  std::uint8_t arrayLength;
  int index;
  bool isExtension;
};

// One message definition as the frame parser and writer use it.
class dialectMessage {
 public:
  virtual ~dialectMessage() = default;
  virtual Result<std::unique_ptr<Message>> decode(std::span<const std::uint8_t> payload, bool is_v2) const = 0;
  virtual Result<std::vector<std::uint8_t>> encode(const Message& message, bool is_v2) const = 0;
  virtual std::uint8_t getCRCExtra() const = 0;
  virtual std::vector<DialectMessageField> getFields() const = 0;
  virtual std::unique_ptr<DynamicMessage> newMsg() const = 0;
};

// A dialect as the node and the frame parser hold it.
class Dialect {
 public:
  virtual ~Dialect() = default;
  // The definition of the id, or null when the dialect lacks it.
  virtual const dialectMessage* getMsgById(std::uint32_t id) const = 0;
  virtual std::uint64_t getVersion() const = 0;
};

class DialectRT;

class DialectMessageRT final : public dialectMessage {
 public:
  DialectMessageRT(const DialectRT& dialect, const libgen::OutMessage& msg);

  const DialectRT& dialect;
  // The reader's record; its Fields are in wire order.
  const libgen::OutMessage& Msg;

  std::uint32_t GetMessageId() const { return static_cast<std::uint32_t>(Msg.Id); }
  std::size_t GetSizeNormal() const { return sizeNormal; }
  std::size_t GetSizeExtended() const { return sizeExtended; }
  std::uint8_t GetCRCExtra() const { return crcExtra; }

  // The JSON Schema of the message: compact, keys sorted.
  Result<std::string> GenerateJSONSchema(std::string_view base, std::string_view name) const;

  // The codec. Decode reads a MAVLink 2 payload (is_v2) or a MAVLink 1 one;
  // Encode writes one, failing for values that do not fit their fields.
  Result<std::unique_ptr<Message>> Decode(std::span<const std::uint8_t> payload, bool is_v2) const;
  Result<std::vector<std::uint8_t>> Encode(const Message& message, bool is_v2) const;

  Result<std::unique_ptr<Message>> decode(std::span<const std::uint8_t> payload, bool is_v2) const override {
    return Decode(payload, is_v2);
  }
  Result<std::vector<std::uint8_t>> encode(const Message& message, bool is_v2) const override {
    return Encode(message, is_v2);
  }
  std::uint8_t getCRCExtra() const override { return crcExtra; }
  std::vector<DialectMessageField> getFields() const override;
  std::unique_ptr<DynamicMessage> newMsg() const override { return std::make_unique<DynamicMessage>(*this); }

  // The type code of each field of Msg.Fields, in the same order.
  const std::vector<DialectFieldType>& FieldTypes() const { return fieldTypes; }

 private:
  friend class DialectRT;
  std::vector<DialectFieldType> fieldTypes;
  std::uint8_t crcExtra = 0;
  std::size_t sizeNormal = 0;
  std::size_t sizeExtended = 0;
};

class DialectRT final : public Dialect {
  struct Token {};

 public:
  explicit DialectRT(Token) {}
  DialectRT(const DialectRT&) = delete;
  DialectRT& operator=(const DialectRT&) = delete;

  std::uint64_t GetVersion() const { return version; }
  std::uint64_t getVersion() const override { return version; }
  const dialectMessage* getMsgById(std::uint32_t id) const override;
  // The definition of the id, or null.
  const DialectMessageRT* MessageById(std::uint32_t id) const;

  // A new message with an empty field map, or "message with id=%d does not
  // exist in this dialectRT".
  Result<std::unique_ptr<DynamicMessage>> CreateMessageById(std::uint32_t id) const;
  // The same by the name as written in the definition (exact case).
  Result<std::unique_ptr<DynamicMessage>> CreateMessageByName(std::string_view name) const;

  // One entry per distinct id.
  const std::unordered_map<std::uint32_t, DialectMessageRT>& Messages() const { return messages; }

 private:
  friend Result<std::shared_ptr<const DialectRT>> NewDialectRT(std::uint64_t version,
                                                               std::vector<libgen::OutDefinition> defs);

  std::uint64_t version = 0;
  std::vector<libgen::OutDefinition> defs;
  std::unordered_map<std::uint32_t, DialectMessageRT> messages;
};

// Builds the dialect from the reader's records, re-ordering every message's
// fields into wire order. A later message with an id replaces an earlier
// one. Fails for a message whose payload would exceed 255 bytes.
Result<std::shared_ptr<const DialectRT>> NewDialectRT(std::uint64_t version, std::vector<libgen::OutDefinition> defs);

// The CRC-16/MCRF4XX accumulation of the MAVLink checksum (start 0xFFFF, no
// final inversion).
class Crc16 {
 public:
  void Accumulate(std::uint8_t byte) {
    std::uint8_t t = byte ^ static_cast<std::uint8_t>(crc_ & 0xFF);
    t = static_cast<std::uint8_t>(t ^ (t << 4));
    crc_ = static_cast<std::uint16_t>((crc_ >> 8) ^ (t << 8) ^ (t << 3) ^ (t >> 4));
  }
  void Accumulate(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) {
      Accumulate(b);
    }
  }
  void Accumulate(std::string_view text) {
    for (char c : text) {
      Accumulate(static_cast<std::uint8_t>(c));
    }
  }
  std::uint16_t Value() const { return crc_; }

 private:
  std::uint16_t crc_ = 0xFFFF;
};

}  // namespace tarvo::mavwire
