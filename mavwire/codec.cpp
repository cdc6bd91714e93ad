// The message codec: payload bytes to a dynamic message and back, driven by
// the run-time definition's field list in wire order.

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "corelib/utf8/utf8.h"
#include "mavwire/dialect.h"
#include "mavwire/message.h"
#include "mavwire/value_forms.h"

namespace tarvo::mavwire {

namespace {

// Turns a MAVLink payload into a DynamicMessage and back by walking the definition's fields, with
// numbers stored low byte first whatever the host's byte order. Decode reads each field at a
// running offset and sets it on a new message; Encode looks each field up by its original name and
// appends its bytes. Both walk through ForEachCarriedField, so they agree on which fields a
// version carries and in what order. This relies on Msg.Fields and fieldTypes matching index for
// index. For MAVLink 2, Encode cuts trailing zeros and Decode puts them back.
template <class T>
T Load(const std::uint8_t* p) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  U u = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    // Assembling from single bytes puts no alignment demand on p: the bytes 34 12 give 0x1234 for
    // a 16-bit type. The byte is widened to U before the shift because an 8-byte value shifts by
    // up to 56 bits, too far for an int.
    u = static_cast<U>(u | static_cast<U>(static_cast<U>(p[i]) << (8 * i)));
  }
  return std::bit_cast<T>(u);
}

// The inverse of Load: appends exactly sizeof(T) bytes, low byte first, so 0x1234 as a 16-bit
// value becomes 34 12. The width follows from the type of the argument, so callers must pass the
// field's own type.
template <class T>
void Store(std::vector<std::uint8_t>& out, T value) {
  using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                               std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                  std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
  const U u = std::bit_cast<U>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
  }
}

// One element or a list of `count` elements of type E read from p.
template <class E, class Held = E>
Value Read(const std::uint8_t* p, int array_length) {
  // Length 0 means a single value, while length 1 still gives a list of one. Held differs from E
  // for floating-point fields, which are kept in their JSON wrappers.
  if (array_length == 0) {
    return Held(Load<E>(p));
  }
  std::vector<Held> list;
  list.reserve(static_cast<std::size_t>(array_length));
  for (int i = 0; i < array_length; ++i) {
    list.emplace_back(Load<E>(p + i * sizeof(E)));
  }
  return list;
}

// Does no bounds check of its own; Decode makes sure beforehand that the whole field lies within
// the payload.
Value ReadField(DialectFieldType type, const std::uint8_t* p, int array_length) {
  switch (type) {
    case DialectFieldType::kFloat64:
      return Read<double, JsonFloat64>(p, array_length);
    case DialectFieldType::kUint64:
      return Read<std::uint64_t>(p, array_length);
    case DialectFieldType::kInt64:
      return Read<std::int64_t>(p, array_length);
    case DialectFieldType::kFloat32:
      return Read<float, JsonFloat32>(p, array_length);
    case DialectFieldType::kUint32:
      return Read<std::uint32_t>(p, array_length);
    case DialectFieldType::kInt32:
      return Read<std::int32_t>(p, array_length);
    case DialectFieldType::kUint16:
      return Read<std::uint16_t>(p, array_length);
    case DialectFieldType::kInt16:
      return Read<std::int16_t>(p, array_length);
    case DialectFieldType::kUint8:
      return Read<std::uint8_t>(p, array_length);
    case DialectFieldType::kInt8:
      return Read<std::int8_t>(p, array_length);
    default: {
      // Text: each non-zero byte is the character of that code point.
      std::string text;
      for (int i = 0; i < std::max(array_length, 1); ++i) {
        const std::uint8_t b = p[i];
        // A zero byte is skipped and does not end the text: 41 00 42 reads as "AB".
        if (b == 0) {
          continue;
        }
        if (b < 0x80) {
          text += static_cast<char>(b);
        } else {
          // Bytes from 0x80 up need two bytes in UTF-8: 0xE9 becomes C3 A9.
          text += static_cast<char>(0xC0 | (b >> 6));
          text += static_cast<char>(0x80 | (b & 0x3F));
        }
      }
      return text;
    }
  }
}

// The characters of UTF-8 text as the low eight bits of their code points;
// an invalid sequence counts as U+FFFD.
std::vector<std::uint8_t> TextBytes(std::string_view s) {
  std::vector<std::uint8_t> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::size_t n = utf8::SequenceLength(s, i);
    // Moving on by one byte lets the scan pick up at the next valid sequence; each byte stepped
    // over this way yields its own 0xFD, the low eight bits of U+FFFD.
    if (n == 0) {
      out.push_back(0xFD);
      ++i;
      continue;
    }
    // The low eight bits come from the last two bytes of the sequence.
    const auto last = static_cast<unsigned char>(s[i + n - 1]);
    // n is at least 2 here, since one-byte characters were handled above, so this index stays
    // within the sequence.
    const auto before = static_cast<unsigned char>(s[i + n - 2]);
    // For C3 A9 this is (3 << 6) | 0x29 = 0xE9, which undoes the split in ReadField. Higher code
    // points lose their upper bits: U+20AC, encoded E2 82 AC, becomes 0xAC.
    out.push_back(static_cast<std::uint8_t>(((before & 0x03) << 6) | (last & 0x3F)));
    i += n;
  }
  return out;
}

// Calls each(field, type) for the fields of msg that a payload of the
// version carries (MAVLink 1 has no extensions), in order; a field of no
// supported type fails before each sees it.
template <class Each>
Status ForEachCarriedField(const libgen::OutMessage& msg, const std::vector<DialectFieldType>& types, bool is_v2,
                           Each each) {
  for (std::size_t i = 0; i < msg.Fields.size(); ++i) {
    const libgen::OutField& f = msg.Fields[i];
    // Skipped before its type is looked at, so an extension of an unsupported type does not fail a
    // MAVLink 1 message. The index still advances, which keeps types in step with the fields.
    if (!is_v2 && f.IsExtension) {
      continue;
    }
    const DialectFieldType type = types[i];
    if (type == DialectFieldType::kNone) {
      return Fail("unsupported field type: {}", f.OriginalName);
    }
    if (auto s = each(f, type); !s) {
      return s;
    }
  }
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Message>> DialectMessageRT::Decode(std::span<const std::uint8_t> payload, bool is_v2) const {
  // Declared outside the branch because payload may be pointed at it and is read until the end of
  // the function.
  std::vector<std::uint8_t> extended;
  if (is_v2) {
    // A short MAVLink 2 payload is filled up with zeros to full size. A longer one is accepted and
    // its surplus bytes are not read, whereas MAVLink 1 needs the exact size.
    if (payload.size() < sizeExtended) {
      extended.assign(payload.begin(), payload.end());
      extended.resize(sizeExtended, 0);
      payload = extended;
    }
  } else if (payload.size() != sizeNormal) {
    return Fail("unexpected size ({} vs {})", payload.size(), sizeNormal);
  }
  auto m = std::make_unique<DynamicMessage>(*this);
  std::size_t pos = 0;
  const auto decode = [&](const libgen::OutField& f, DialectFieldType type) -> Status {
    const std::size_t size = DialectFieldTypeSizes(type) * static_cast<std::size_t>(std::max(f.ArrayLength, 1));
    // Must come before ReadField, which reads without checking. A uint16 field of length 4, for
    // example, needs 8 bytes from pos on.
    if (pos + size > payload.size()) {
      return Fail(Error("failed to read field : " + f.OriginalName + " : ", Error("unexpected EOF")));
    }
    if (auto s = m->SetFieldOf(f, type, ReadField(type, payload.data() + pos, f.ArrayLength)); !s) {
      return Fail(Error("failed to set field : " + f.OriginalName + " : ", std::move(s.error())));
    }
    pos += size;
    return Ok();
  };
  if (Status read = ForEachCarriedField(Msg, fieldTypes, is_v2, decode); !read) {
    return Fail(std::move(read.error()));
  }
  return std::unique_ptr<Message>(std::move(m));
}

Result<std::vector<std::uint8_t>> DialectMessageRT::Encode(const Message& message, bool is_v2) const {
  const auto* dm = dynamic_cast<const DynamicMessage*>(&message);
  if (dm == nullptr) {
    return Fail("message was not a *DynamicMessage");
  }
  // Compares the definition by address, so a message built from another instance is refused even
  // if its fields are the same.
  if (dm->T != this) {
    return Fail("wrong *DynamicMessage type");
  }
  std::vector<std::uint8_t> out;
  out.reserve(sizeExtended);
  const auto encode = [&](const libgen::OutField& f, DialectFieldType type) -> Status {
    const std::size_t count = static_cast<std::size_t>(std::max(f.ArrayLength, 1));
    const std::size_t size = DialectFieldTypeSizes(type) * count;
    const auto it = dm->Fields.find(f.OriginalName);
    // A field that was never set is written as zeros at full width, so the fields after it keep
    // their offsets.
    if (it == dm->Fields.end()) {
      out.insert(out.end(), size, 0);
      return Ok();
    }
    const Value& value = it->second;
    // Has to precede the visit: Store takes its width from the held type, so a value of another
    // form would write the wrong number of bytes.
    if (value.index() != FormIndex(type, f.ArrayLength > 0)) {
      return Fail("invalid value for field: {}", f.OriginalName);
    }
    const std::size_t start = out.size();
    Status written = std::visit(
        [&](const auto& v) -> Status {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::same_as<T, std::string>) {
            const std::vector<std::uint8_t> bytes = TextBytes(v);
            // Counts characters, not UTF-8 bytes: "é" takes one place of the field although it is
            // two bytes long in the string.
            if (bytes.size() > count) {
              return Fail("value too long for field: {}", f.OriginalName);
            }
            out.insert(out.end(), bytes.begin(), bytes.end());
          } else if constexpr (IsList<T>) {
            // Lists of strings, like bool below, write nothing; std::visit needs a branch that
            // compiles for each form a Value can hold.
            if constexpr (!std::same_as<T, std::vector<std::string>>) {
              if (v.size() > count) {
                return Fail("value too long for field: {}", f.OriginalName);
              }
              for (const auto& e : v) {
                if constexpr (std::same_as<std::decay_t<decltype(e)>, JsonFloat32> ||
                              std::same_as<std::decay_t<decltype(e)>, JsonFloat64>) {
                  Store(out, e.F);
                } else {
                  Store(out, e);
                }
              }
            }
          } else if constexpr (std::same_as<T, JsonFloat32> || std::same_as<T, JsonFloat64>) {
            Store(out, v.F);
          } else if constexpr (!std::same_as<T, bool>) {
            Store(out, v);
          }
          return Ok();
        },
        value);
    if (!written) {
      return written;
    }
    // Shorter lists and texts are filled with zeros to the field's width.
    out.resize(start + size, 0);
    return Ok();
  };
  if (Status encoded = ForEachCarriedField(Msg, fieldTypes, is_v2, encode); !encoded) {
    return Fail(std::move(encoded.error()));
  }
  if (is_v2) {
    std::size_t length = out.size();
    // Cuts trailing zeros but keeps at least one byte: 05 00 00 becomes 05, and 00 00 becomes 00.
    while (length > 1 && out[length - 1] == 0) {
      --length;
    }
    // The lower bound of 1 also covers a message with no carried fields, whose empty output
    // becomes a single zero byte.
    out.resize(std::max<std::size_t>(length, 1), 0);
  }
  return out;
}

}  // namespace tarvo::mavwire
