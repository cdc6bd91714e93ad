/*
 * Turns the XML reader's records into a dialect that is looked up by message id. NewDialectRT
 * takes ownership of the records, sorts each message's fields in place, and only then builds a
 * DialectMessageRT, whose constructor walks the sorted fields once to get the type codes, both
 * payload sizes and CRC_EXTRA. Each DialectMessageRT refers to its record inside the dialect
 * instead of copying it, so the stored records must not move or change afterwards. The type table
 * at the top drives name lookup, sizes, sort order and the text fed to the CRC.
 */
#include "mavwire/dialect.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/files/paths.h"
#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::mavwire {

namespace {

// The largest payload a frame's one-byte length can announce.
constexpr std::size_t kMaxPayload = 255;

// name is matched against OutField::Type, mavlink is the spelling hashed into CRC_EXTRA, and size
// is the bytes of one element, not of a whole array.
struct TypeRow {
  std::string_view name;
  std::string_view mavlink;
  std::size_t size;
};

// Indexed by DialectFieldType.
constexpr TypeRow kTypes[] = {
    {"", "", 0},
    {"float64", "double", 8},
    {"uint64", "uint64_t", 8},
    {"int64", "int64_t", 8},
    {"float32", "float", 4},
    {"uint32", "uint32_t", 4},
    {"int32", "int32_t", 4},
    {"uint16", "uint16_t", 2},
    {"int16", "int16_t", 2},
    {"uint8", "uint8_t", 1},
    {"int8", "int8_t", 1},
    {"string", "char", 1},
};

// A code past the end of the table falls back to row 0, so it yields empty text and size 0 instead
// of an out-of-range read.
const TypeRow& RowOf(DialectFieldType type) {
  const auto i = static_cast<std::size_t>(type);
  return i < std::size(kTypes) ? kTypes[i] : kTypes[0];
}

// An ArrayLength of 0 means a single value: uint16 takes 2 bytes, and uint16 with length 4 takes
// 8. An unknown type counts as 0 bytes.
std::size_t FieldSize(const libgen::OutField& f) {
  const std::size_t element = DialectFieldTypeSizes(DialectFieldTypeFromName(f.Type));
  return f.ArrayLength > 0 ? element * static_cast<std::size_t>(f.ArrayLength) : element;
}

}  // namespace

// The row index is cast straight to the enum, so the table rows must stay in enum order.
DialectFieldType DialectFieldTypeFromName(std::string_view name) {
  for (std::size_t i = 1; i < std::size(kTypes); ++i) {
    if (kTypes[i].name == name) {
      return static_cast<DialectFieldType>(i);
    }
  }
  return DialectFieldType::kNone;
}

std::string_view DialectFieldTypeString(DialectFieldType type) { return RowOf(type).mavlink; }

std::size_t DialectFieldTypeSizes(DialectFieldType type) { return RowOf(type).size; }

// Expects msg.Fields to be in wire order already, since the CRC depends on the order of the
// fields. Both arguments are kept as references and must outlive this object.
DialectMessageRT::DialectMessageRT(const DialectRT& dialect, const libgen::OutMessage& msg)
    : dialect(dialect), Msg(msg) {
  Crc16 crc;
  crc.Accumulate(std::string_view(msg.OriginalName));
  crc.Accumulate(' ');
  for (const libgen::OutField& f : msg.Fields) {
    fieldTypes.push_back(DialectFieldTypeFromName(f.Type));
    const std::size_t size = FieldSize(f);
    sizeExtended += size;
    // Extension fields add to the extended size only. Keeping them out of the CRC means that
    // adding one to a message leaves its CRC_EXTRA unchanged.
    if (f.IsExtension) {
      continue;
    }
    sizeNormal += size;
    crc.Accumulate(DialectFieldTypeString(DialectFieldTypeFromName(f.Type)));
    crc.Accumulate(' ');
    crc.Accumulate(std::string_view(f.OriginalName));
    crc.Accumulate(' ');
    // The array length goes in as one raw byte, not as digits: a float[4] field q adds "float q "
    // and then the byte 4. Single values add no length byte.
    if (f.ArrayLength > 0) {
      crc.Accumulate(static_cast<std::uint8_t>(f.ArrayLength));
    }
  }
  // Folds the 16-bit CRC into one byte by XOR of its halves: 0x6F91 would give 0x91 ^ 0x6F = 0xFE.
  crcExtra = static_cast<std::uint8_t>((crc.Value() & 0xFF) ^ (crc.Value() >> 8));
}

std::vector<DialectMessageField> DialectMessageRT::getFields() const {
  std::vector<DialectMessageField> out;
  out.reserve(Msg.Fields.size());
  for (const libgen::OutField& f : Msg.Fields) {
    out.emplace_back(f.IsEnum, DialectFieldTypeFromName(f.Type), f.OriginalName,
                     static_cast<std::uint8_t>(f.ArrayLength), f.Index, f.IsExtension);
  }
  return out;
}

Result<std::string> DialectMessageRT::GenerateJSONSchema(std::string_view base, std::string_view name) const {
  nlohmann::json properties = nlohmann::json::object();
  for (const libgen::OutField& f : Msg.Fields) {
    const DialectFieldType type = DialectFieldTypeFromName(f.Type);
    nlohmann::json property;
    const bool is_float = type == DialectFieldType::kFloat32 || type == DialectFieldType::kFloat64;
    // NewDialectRT accepts a field of unknown type with size 0, so this is where such a message is
    // refused, without a partial schema.
    if (type == DialectFieldType::kNone) {
      return Fail("we haven't implemented this primitive yet");
    }
    // A uint8 array is described as a string, just like char text, while a single uint8 is an
    // integer and an int8 array stays an array of integers.
    if (type == DialectFieldType::kString || (type == DialectFieldType::kUint8 && f.ArrayLength > 0)) {
      property["type"] = "string";
    } else if (f.ArrayLength > 0) {
      property["type"] = "array";
      property["items"] = nlohmann::json::object({{"type", is_float ? "number" : "integer"}});
    } else {
      property["type"] = is_float ? "number" : "integer";
    }
    properties[f.OriginalName] = std::move(property);
  }
  nlohmann::json schema{
      {"$schema", "http://json-schema.org/draft-07/schema#"},
      {"$id", files::JoinPath(base, name)},
      {"type", "object"},
      {"properties", std::move(properties)},
  };
  return canonical_json::Encode(schema);
}

const dialectMessage* DialectRT::getMsgById(std::uint32_t id) const { return MessageById(id); }

const DialectMessageRT* DialectRT::MessageById(std::uint32_t id) const {
  const auto it = messages.find(id);
  return it == messages.end() ? nullptr : &it->second;
}

Result<std::unique_ptr<DynamicMessage>> DialectRT::CreateMessageById(std::uint32_t id) const {
  const DialectMessageRT* m = MessageById(id);
  if (m == nullptr) {
    return Fail("message with id={} does not exist in this dialectRT", id);
  }
  return m->newMsg();
}

// Scans the whole map, as it is keyed by id. If two ids share a name, the map's iteration order
// decides which one is returned.
Result<std::unique_ptr<DynamicMessage>> DialectRT::CreateMessageByName(std::string_view name) const {
  for (const auto& [id, m] : messages) {
    if (m.Msg.OriginalName == name) {
      return m.newMsg();
    }
  }
  return Fail("message with name {} does not exist in this dialectRT", name);
}

Result<std::shared_ptr<const DialectRT>> NewDialectRT(std::uint64_t version, std::vector<libgen::OutDefinition> defs) {
  auto d = std::make_shared<DialectRT>(DialectRT::Token{});
  d->version = version;
  // The records must reach their final place before the loop, because every DialectMessageRT keeps
  // a reference into them.
  d->defs = std::move(defs);
  for (libgen::OutDefinition& def : d->defs) {
    for (libgen::OutMessage& msg : def.Messages) {
      // Orders by element size, largest first, then by Index. With uint8 a, uint32 b and uint16[3]
      // c in that order, the result is b, c, a: c counts as 2, not 6. A comparison that involves
      // an extension field looks at Index alone, so extensions are not sorted by size.
      std::stable_sort(msg.Fields.begin(), msg.Fields.end(), [](const libgen::OutField& a, const libgen::OutField& b) {
        if (!a.IsExtension && !b.IsExtension) {
          const std::size_t sa = DialectFieldTypeSizes(DialectFieldTypeFromName(a.Type));
          const std::size_t sb = DialectFieldTypeSizes(DialectFieldTypeFromName(b.Type));
          if (sa != sb) {
            return sa > sb;
          }
        }
        return a.Index < b.Index;
      });
      DialectMessageRT rt(*d, msg);
      // The extended size is never below the normal one, so this single check covers both payload
      // forms.
      if (rt.GetSizeExtended() > kMaxPayload) {
        return Fail("payload of message {} is {} bytes; MAVLink allows {}", msg.OriginalName, rt.GetSizeExtended(),
                    kMaxPayload);
      }
      const auto id = static_cast<std::uint32_t>(msg.Id);
      // emplace keeps an existing entry, and the reference members rule out assignment, so the old
      // entry is erased first to let the later definition win.
      d->messages.erase(id);
      d->messages.emplace(id, std::move(rt));
    }
  }
  return std::shared_ptr<const DialectRT>(std::move(d));
}

}  // namespace tarvo::mavwire
