/*
 * Converts protobuf messages to JSON text and back through reflection, so that one encoder and one
 * decoder serve different message types. Encoding walks a message's fields in declared order and
 * writes each value by its C++ type, recursing into nested messages; decoding walks the keys of a
 * JSON object and looks up a field for each. Struct, Value and ListValue take a separate path to
 * plain JSON in both directions. Two functions use protobuf's own JSON mapping instead. The
 * payload objects encode once, on first use, and derive their JSON tree and CBOR from that cached
 * text.
 */
#include "internal/spot/common/spot_json.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"

namespace tarvo::spot {

namespace pb = google::protobuf;
using FD = pb::FieldDescriptor;

namespace {

// These types are recognised by full name, not by generated class, so a message built from a
// descriptor at run time takes the plain JSON path too.
constexpr std::string_view kStruct = "google.protobuf.Struct";
constexpr std::string_view kValue = "google.protobuf.Value";
constexpr std::string_view kListValue = "google.protobuf.ListValue";

// Texts nested deeper than this are refused before they are parsed.
constexpr std::size_t kMaxJSONDepth = 128;

// ---- names ----------------------------------------------------------------

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A proto name in upper camel case: "accepted_answer_code" is
// "AcceptedAnswerCode", "camera_models" "CameraModels". An underscore before a
// lower-case letter is dropped and the letter raised; a leading underscore
// becomes "X"; digits are kept and the letter after one is raised. A name
// that would read "String" is written "String_", which keeps it apart from
// the text form every record has.
std::string UpperCamel(std::string_view name) {
  // Each pass of the loop handles one underscore, one digit or one whole word. "ir2rgb" gives
  // "Ir", then "2", then "Rgb": "Ir2Rgb".
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '_' && i == 0) {
      // The letter after the leading underscore then starts a word of its own, so "_foo" becomes
      // "XFoo".
      out += 'X';
    } else if (c == '_' && i + 1 < name.size() && IsLower(name[i + 1])) {
      // dropped; the next letter starts a word
    } else if (IsDigit(c)) {
      out += c;
    } else {
      // Also reached by an underscore that is last or stands before a digit or capital; having no
      // upper case it is kept, so "foo_1" becomes "Foo_1".
      out += strings::ToUpper(c);
      // Takes the rest of the word here, so that the outer loop next sees a character that is not
      // a lower-case letter.
      while (i + 1 < name.size() && IsLower(name[i + 1])) {
        out += name[++i];
      }
    }
  }
  if (out == "String") {
    out += '_';
  }
  return out;
}

// ---- writing --------------------------------------------------------------

constexpr char kHex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence at s[i], or 0.
std::size_t Utf8Length(std::string_view s, std::size_t i, char32_t& cp) {
  // The caller must pass an i below s.size(). cp is meaningful only when the result is not 0,
  // since it may be half built when a sequence is refused.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  std::size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead bytes 0xc0 and 0xc1 could only start overlong forms of ASCII, so the range begins at
  // 0xc2 and two-byte sequences need no check afterwards.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (i + n > s.size()) {
    return 0;
  }
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      return 0;
    }
    // Each continuation byte adds six bits. For e2 80 a8 the lead leaves 0x2, the next byte makes
    // 0x80 and the last 0x2028.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Refuses what the bit pattern alone lets through: overlong three- and four-byte forms, the
  // surrogates d800 to dfff, and values above 10ffff.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
    return 0;
  }
  return n;
}

// A JSON string: quotes, backslashes and control characters escaped, "<",
// ">" and "&" as \u003c, \u003e and \u0026, U+2028 and U+2029 escaped, and
// every byte that is not part of valid UTF-8 as \ufffd.
void WriteString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = Utf8Length(s, i, cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows both characters raw, but older JavaScript takes them as line ends inside a
    // string literal.
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // Other valid characters beyond ASCII are copied as they are, not escaped.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// Skips WriteString, because the base64 alphabet holds no character that needs an escape.
void WriteBase64(std::string& out, std::string_view bytes) {
  out += '"';
  out += strings::Base64Encode(bytes);
  out += '"';
}

// A template so that the value reaches JSONNumberText in its own type: a float 0.1 widened to
// double first would be 0.10000000149011612. JSON has no spelling for NaN or the infinities, so
// they end the encoding with an error.
template <class F>
Status WriteFloat(std::string& out, F value) {
  if (!std::isfinite(value)) {
    return Fail("unsupported value: {}", std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
  }
  out += strings::JSONNumberText(value);
  return Ok();
}

// Appends to a string owned by the caller, which must outlive the encoder. After a failure the
// string holds the text written so far, so the caller has to discard it.
class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}

  Status Message(const pb::Message& m) {
    const pb::Descriptor* desc = m.GetDescriptor();
    const std::string_view full = desc->full_name();
    // Without this the three types would be written by their own fields, for instance with a
    // "fields" member around a Struct's content.
    if (full == kStruct || full == kValue || full == kListValue) {
      return Plain(m);
    }
    const pb::Reflection* refl = m.GetReflection();
    out_ += '{';
    bool first = true;
    // Writes the comma before each member but the first. It may be called only once the member is
    // certain to be written, which is why the checks that skip a field come before it.
    auto key = [&](std::string_view name) {
      if (!first) {
        out_ += ',';
      }
      first = false;
      WriteString(out_, name);
      out_ += ':';
    };
    for (int i = 0; i < desc->field_count(); ++i) {
      const FD* f = desc->field(i);
      // A proto3 "optional" field sits in a synthetic oneof; real_containing_oneof leaves those
      // out, so such a field is written under its own name further down.
      if (const pb::OneofDescriptor* oneof = f->real_containing_oneof()) {
        // The group is written once, where its first member is declared.
        if (oneof->field(0) != f) {
          continue;
        }
        // A group is written under its upper camel name and holds one member named likewise: with
        // made-up names, group "status" with "error_code" set to 3 gives "Status":{"ErrorCode":3}.
        key(UpperCamel(oneof->name()));
        const FD* chosen = refl->GetOneofFieldDescriptor(m, oneof);
        // Unlike an unset field, which is left out, an unset group is still written, as null.
        if (chosen == nullptr) {
          out_ += "null";
          continue;
        }
        out_ += '{';
        WriteString(out_, UpperCamel(chosen->name()));
        out_ += ':';
        // No zero check here: being chosen is what counts, so a chosen member that holds 0 or an
        // empty text is written.
        if (auto st = Singular(m, chosen); !st) {
          return st;
        }
        out_ += '}';
        continue;
      }
      // Has to come before the test for repeated fields, because protobuf reports a map as a
      // repeated field of entry messages and it would be written as a list.
      if (f->is_map()) {
        if (refl->FieldSize(m, f) == 0) {
          continue;
        }
        key(f->name());
        if (auto st = Map(m, f); !st) {
          return st;
        }
        continue;
      }
      if (f->is_repeated()) {
        const int n = refl->FieldSize(m, f);
        // An empty list is left out, as an empty map is, rather than written as [].
        if (n == 0) {
          continue;
        }
        key(f->name());
        out_ += '[';
        for (int k = 0; k < n; ++k) {
          if (k > 0) {
            out_ += ',';
          }
          if (auto st = Element(m, f, k); !st) {
            return st;
          }
        }
        out_ += ']';
        continue;
      }
      if (!IsSet(m, f)) {
        continue;
      }
      // Plain fields keep their proto names, underscores included; only the oneof names are turned
      // into upper camel case.
      key(f->name());
      if (auto st = Singular(m, f); !st) {
        return st;
      }
    }
    out_ += '}';
    return Ok();
  }

 private:
  // A field that holds something other than its zero value; a message or a
  // field with explicit presence counts as set when present.
  static bool IsSet(const pb::Message& m, const FD* f) {
    // Message has dealt with maps and repeated fields before it asks, so only singular fields get
    // here; HasField must not be called on a repeated one.
    const pb::Reflection* refl = m.GetReflection();
    // With explicit presence a field counts even when it holds zero: an optional int32 set to 0 is
    // written, a plain one is not.
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE || f->has_presence()) {
      return refl->HasField(m, f);
    }
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return refl->GetInt32(m, f) != 0;
      case FD::CPPTYPE_INT64:
        return refl->GetInt64(m, f) != 0;
      case FD::CPPTYPE_UINT32:
        return refl->GetUInt32(m, f) != 0;
      case FD::CPPTYPE_UINT64:
        return refl->GetUInt64(m, f) != 0;
      case FD::CPPTYPE_DOUBLE:
        // Since NaN counts as set, it reaches WriteFloat and fails the encoding instead of being
        // dropped silently.
        return refl->GetDouble(m, f) != 0;  // -0 is zero; NaN is not
      case FD::CPPTYPE_FLOAT:
        return refl->GetFloat(m, f) != 0;
      case FD::CPPTYPE_BOOL:
        return refl->GetBool(m, f);
      case FD::CPPTYPE_ENUM:
        return refl->GetEnumValue(m, f) != 0;
      case FD::CPPTYPE_STRING:
      {
        // Protobuf may build the text in scratch and return a reference to it, so scratch has to
        // live as long as the reference is used.
        std::string scratch;
        return !refl->GetStringReference(m, f, &scratch).empty();
      }
      case FD::CPPTYPE_MESSAGE:
        break;
    }
    return false;
  }

  // One value of a field: the field itself when index is negative, else the
  // element at index of a repeated one.
  struct Slot {
    // Protobuf has separate getters for singular fields and list elements. The slot picks between
    // them, so that Value needs one switch for both. It refers to the message without owning it,
    // and lives only for the one call.
    const pb::Reflection* refl;
    const pb::Message& m;
    const FD* f;
    int index;

    bool repeated() const { return index >= 0; }
    std::int32_t Int32() const { return repeated() ? refl->GetRepeatedInt32(m, f, index) : refl->GetInt32(m, f); }
    std::int64_t Int64() const { return repeated() ? refl->GetRepeatedInt64(m, f, index) : refl->GetInt64(m, f); }
    std::uint32_t UInt32() const {
      return repeated() ? refl->GetRepeatedUInt32(m, f, index) : refl->GetUInt32(m, f);
    }
    std::uint64_t UInt64() const {
      return repeated() ? refl->GetRepeatedUInt64(m, f, index) : refl->GetUInt64(m, f);
    }
    double Double() const { return repeated() ? refl->GetRepeatedDouble(m, f, index) : refl->GetDouble(m, f); }
    float Float() const { return repeated() ? refl->GetRepeatedFloat(m, f, index) : refl->GetFloat(m, f); }
    bool Bool() const { return repeated() ? refl->GetRepeatedBool(m, f, index) : refl->GetBool(m, f); }
    int Enum() const { return repeated() ? refl->GetRepeatedEnumValue(m, f, index) : refl->GetEnumValue(m, f); }
    // The result may refer to scratch, so the caller has to keep scratch alive while it reads the
    // text.
    const std::string& String(std::string& scratch) const {
      return repeated() ? refl->GetRepeatedStringReference(m, f, index, &scratch)
                        : refl->GetStringReference(m, f, &scratch);
    }
    const pb::Message& Message() const {
      return repeated() ? refl->GetRepeatedMessage(m, f, index) : refl->GetMessage(m, f);
    }
  };

  // The index -1 marks the field itself. No presence check is made; a caller that wants zeros left
  // out has to test first.
  Status Singular(const pb::Message& m, const FD* f) { return Value(Slot{m.GetReflection(), m, f, -1}); }

  Status Element(const pb::Message& m, const FD* f, int i) { return Value(Slot{m.GetReflection(), m, f, i}); }

  Status Value(const Slot& slot) {
    switch (slot.f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        out_ += fmt::to_string(slot.Int32());
        return Ok();
      case FD::CPPTYPE_INT64:
        // Written as a bare number, where protobuf's own JSON mapping puts 64-bit integers in
        // quotes.
        out_ += fmt::to_string(slot.Int64());
        return Ok();
      case FD::CPPTYPE_UINT32:
        out_ += fmt::to_string(slot.UInt32());
        return Ok();
      case FD::CPPTYPE_UINT64:
        out_ += fmt::to_string(slot.UInt64());
        return Ok();
      case FD::CPPTYPE_DOUBLE:
        return WriteFloat(out_, slot.Double());
      case FD::CPPTYPE_FLOAT:
        return WriteFloat(out_, slot.Float());
      case FD::CPPTYPE_BOOL:
        out_ += slot.Bool() ? "true" : "false";
        return Ok();
      case FD::CPPTYPE_ENUM:
        // The number, not the constant's name, so a value that the enum does not name can be
        // written too.
        out_ += fmt::to_string(slot.Enum());
        return Ok();
      case FD::CPPTYPE_STRING: {
        std::string scratch;
        const std::string& s = slot.String(scratch);
        // Text and bytes share one C++ type; only the declared type tells that bytes need base64.
        if (slot.f->type() == FD::TYPE_BYTES) {
          WriteBase64(out_, s);
        } else {
          WriteString(out_, s);
        }
        return Ok();
      }
      case FD::CPPTYPE_MESSAGE:
        // Closes the recursion: a nested message goes through the same steps as the outermost one.
        return Message(slot.Message());
    }
    return Ok();
  }

  // The text of a map key: the text itself, a number in decimal, a flag as
  // true or false.
  static std::string KeyText(const pb::Message& entry, const FD* k) {
    // The text is returned unescaped; Map sorts by it first and escapes it when writing.
    const pb::Reflection* refl = entry.GetReflection();
    switch (k->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return fmt::to_string(refl->GetInt32(entry, k));
      case FD::CPPTYPE_INT64:
        return fmt::to_string(refl->GetInt64(entry, k));
      case FD::CPPTYPE_UINT32:
        return fmt::to_string(refl->GetUInt32(entry, k));
      case FD::CPPTYPE_UINT64:
        return fmt::to_string(refl->GetUInt64(entry, k));
      case FD::CPPTYPE_BOOL:
        return refl->GetBool(entry, k) ? "true" : "false";
      case FD::CPPTYPE_STRING:
        return refl->GetString(entry, k);
      // Protobuf allows only integers, flags and text as map keys, so the other types do not
      // occur.
      default:
        return {};
    }
  }

  Status Map(const pb::Message& m, const FD* f) {
    const pb::Reflection* refl = m.GetReflection();
    const FD* k = f->message_type()->map_key();
    const FD* v = f->message_type()->map_value();
    // The pointers refer to entries inside the message, which is not changed while they are in
    // use.
    std::vector<std::pair<std::string, const pb::Message*>> entries;
    const int n = refl->FieldSize(m, f);
    entries.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const pb::Message& entry = refl->GetRepeatedMessage(m, f, i);
      entries.emplace_back(KeyText(entry, k), &entry);
    }
    // Protobuf promises no order for map entries, so sorting gives equal maps equal text. The
    // order is that of the key texts, also for numbers: "10" comes before "9".
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out_ += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) {
        out_ += ',';
      }
      WriteString(out_, entries[i].first);
      out_ += ':';
      // The value is written without a zero check, so an entry whose value is 0 keeps its place in
      // the object.
      if (auto st = Singular(*entries[i].second, v); !st) {
        return st;
      }
    }
    out_ += '}';
    return Ok();
  }

  // Struct, Value and ListValue as the plain JSON they hold; read through
  // reflection so that any copy of these schemas serves.
  Status Plain(const pb::Message& m) {
    const pb::Descriptor* desc = m.GetDescriptor();
    const pb::Reflection* refl = m.GetReflection();
    const std::string_view full = desc->full_name();
    if (full == kStruct) {
      const FD* fields = desc->FindFieldByName("fields");
      if (fields == nullptr) {
        return Fail("malformed {}", full);
      }
      // The values of this map are Value messages, which come back to this method through Singular
      // and Message.
      return Map(m, fields);
    }
    if (full == kListValue) {
      const FD* values = desc->FindFieldByName("values");
      if (values == nullptr) {
        return Fail("malformed {}", full);
      }
      out_ += '[';
      for (int i = 0; i < refl->FieldSize(m, values); ++i) {
        if (i > 0) {
          out_ += ',';
        }
        if (auto st = Plain(refl->GetRepeatedMessage(m, values, i)); !st) {
          return st;
        }
      }
      out_ += ']';
      return Ok();
    }
    // A Value holds its content in the oneof "kind". One with nothing chosen stands for no JSON
    // value, not even null, so it is an error.
    const pb::OneofDescriptor* kind = desc->FindOneofByName("kind");
    const FD* chosen = kind == nullptr ? nullptr : refl->GetOneofFieldDescriptor(m, kind);
    if (chosen == nullptr) {
      return Fail("{}: none of the oneof fields is set", full);
    }
    const std::string& name = chosen->name();
    if (name == "null_value") {
      out_ += "null";
      return Ok();
    }
    if (name == "number_value") {
      // A number_value that is NaN or infinite fails here as well.
      return WriteFloat(out_, refl->GetDouble(m, chosen));
    }
    if (name == "string_value") {
      std::string scratch;
      WriteString(out_, refl->GetStringReference(m, chosen, &scratch));
      return Ok();
    }
    if (name == "bool_value") {
      out_ += refl->GetBool(m, chosen) ? "true" : "false";
      return Ok();
    }
    // What remains is a nested Struct or ListValue, read by the same method.
    if (chosen->cpp_type() == FD::CPPTYPE_MESSAGE) {
      return Plain(refl->GetMessage(m, chosen));
    }
    return Fail("malformed {}", full);
  }

  std::string& out_;
};

// ---- reading --------------------------------------------------------------

using Json = nlohmann::ordered_json;

// CppTypeName would say "string" for bytes too, since both have the same C++ type.
const char* TypeName(const FD* f) {
  return f->type() == FD::TYPE_BYTES ? "bytes" : FD::CppTypeName(f->cpp_type());
}

// Returns an Error, not a Status, so that functions with different result types can each wrap it
// with Fail.
Error WrongType(const Json& value, const FD* f) {
  return Error(fmt::format("cannot unmarshal {} into field {} of type {}", value.type_name(), f->full_name(),
                           TypeName(f)));
}

// Standard base64 with padding; line breaks are skipped.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Line breaks are removed first so that wrapped text decodes; other characters are left for the
  // decoder to judge.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') {
      clean += c;
    }
  }
  auto decoded = strings::Base64Decode(clean);
  if (!decoded) {
    return std::nullopt;
  }
  return std::move(*decoded);
}

// A whole JSON number within [lo, hi], written without fraction or exponent.
template <class T>
Result<T> WholeNumber(const Json& value, const FD* f) {
  // Asked first, because is_number_integer is also true for unsigned values, and one above the
  // int64 maximum would come out wrong if read as int64.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // For int32 the limit is 2147483647, so 2147483648 is refused rather than wrapped to a
    // negative number.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return Fail("cannot unmarshal number {} into field {} of type {}: out of range", n, f->full_name(),
                  TypeName(f));
    }
    return static_cast<T>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    // Split at compile time, since an unsigned T has no negative minimum to compare with; there a
    // negative number is refused outright.
    if constexpr (std::is_unsigned_v<T>) {
      if (n < 0) {
        return Fail("cannot unmarshal number {} into field {} of type {}: out of range", n, f->full_name(),
                    TypeName(f));
      }
    } else {
      if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
          n > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
        return Fail("cannot unmarshal number {} into field {} of type {}: out of range", n, f->full_name(),
                    TypeName(f));
      }
    }
    return static_cast<T>(n);
  }
  // 1.0 and 1e3 end here although their values are whole, because the parser holds them as
  // floating point.
  if (value.is_number_float()) {
    return Fail("cannot unmarshal number {} into field {} of type {}: not a whole number",
                canonical_json::LenientDump(value), f->full_name(), TypeName(f));
  }
  return Fail(WrongType(value, f));
}

// True when the number rounds to a finite 32-bit float: below the largest
// float plus half its last place.
bool FitsFloat(double d) {
  // The largest float is 2^128 - 2^104 and its last place is worth 2^104, so half of that is
  // 2^103. A number exactly at the limit would round to even, that is to infinity, hence the
  // strict comparison.
  static const double kLimit = static_cast<double>(std::numeric_limits<float>::max()) + std::ldexp(1.0, 103);
  return std::fabs(d) < kLimit;
}

// Whole numbers are accepted as well and converted; beyond 2^53 a double may not hold them
// exactly.
Result<double> AnyNumber(const Json& value, const FD* f) {
  if (!value.is_number()) {
    return Fail(WrongType(value, f));
  }
  return value.get<double>();
}

// Keeps no state of its own and reads into a message that may already hold values. Fields that the
// JSON does not name stay as they are, and after a failure the fields read so far stay changed.
class Decoder {
 public:
  Status Message(const Json& j, pb::Message& m) {
    const pb::Descriptor* desc = m.GetDescriptor();
    const std::string_view full = desc->full_name();
    if (full == kStruct || full == kValue || full == kListValue) {
      return Plain(j, m);
    }
    if (!j.is_object()) {
      return Fail("cannot unmarshal {} into message {}", j.type_name(), full);
    }
    // Keys are taken in the order of the text. When two of them name the same field, such as
    // "name" and "Name", the later one replaces a scalar, list or map.
    for (const auto& [key, value] : j.items()) {
      const FD* f = Find(desc, key);
      if (f == nullptr) {
        // An unknown key is skipped, as is one that names a member of a oneof, since Find does not
        // return those.
        continue;
      }
      if (auto st = Field(value, m, f); !st) {
        return st;
      }
    }
    return Ok();
  }

 private:
  // The field named key exactly, else the first in declaration order whose
  // name matches without regard to case. Members of a oneof are not read.
  static const FD* Find(const pb::Descriptor* desc, std::string_view key) {
    // The exact name is tried first so that it wins over an earlier field that differs from it
    // only in case.
    if (const FD* f = desc->FindFieldByName(std::string(key)); f != nullptr && f->real_containing_oneof() == nullptr) {
      return f;
    }
    for (int i = 0; i < desc->field_count(); ++i) {
      const FD* f = desc->field(i);
      // Only case is forgiven, not underscores: "Max_Vel" finds "max_vel", "MaxVel" does not.
      if (f->real_containing_oneof() == nullptr && strings::EqualFold(f->name(), key)) {
        return f;
      }
    }
    return nullptr;
  }

  Status Field(const Json& value, pb::Message& m, const FD* f) {
    const pb::Reflection* refl = m.GetReflection();
    if (value.is_null()) {
      // null leaves a scalar as it is and empties a message, list or map.
      if (f->is_repeated() || f->cpp_type() == FD::CPPTYPE_MESSAGE) {
        // This covers a field of type google.protobuf.Value too: null clears it and stores no
        // null_value.
        refl->ClearField(&m, f);
      }
      return Ok();
    }
    // Tested before the repeated case, since a map counts as repeated as well and would otherwise
    // demand an array.
    if (f->is_map()) {
      if (!value.is_object()) {
        return Fail(WrongType(value, f));
      }
      // The JSON object replaces the map's content rather than adding to it. The clearing comes
      // after the type check, so a value of the wrong type leaves the old entries in place.
      refl->ClearField(&m, f);
      const FD* k = f->message_type()->map_key();
      const FD* v = f->message_type()->map_value();
      for (const auto& [key, item] : value.items()) {
        pb::Message* entry = refl->AddMessage(&m, f);
        if (auto st = Key(key, *entry, k); !st) {
          return st;
        }
        if (item.is_null()) {
          // The entry stays with its key and the default value of its type: {"a": null} in a map
          // of integers reads as "a" with 0.
          continue;
        }
        if (auto st = Singular(item, *entry, v); !st) {
          return st;
        }
      }
      return Ok();
    }
    if (f->is_repeated()) {
      if (!value.is_array()) {
        return Fail(WrongType(value, f));
      }
      // A list is replaced as a whole, so reading [3] over a field that holds 1 and 2 leaves just
      // 3.
      refl->ClearField(&m, f);
      for (const Json& item : value) {
        if (auto st = Add(item, m, f); !st) {
          return st;
        }
      }
      return Ok();
    }
    return Singular(value, m, f);
  }

  // JSON keys are text, so flags and numbers have to be read out of the key itself.
  static Status Key(const std::string& key, pb::Message& entry, const FD* k) {
    const pb::Reflection* refl = entry.GetReflection();
    auto bad = [&] { return Fail("cannot unmarshal map key {:?} into field {} of type {}", key, k->full_name(),
                                 TypeName(k)); };
    if (k->cpp_type() == FD::CPPTYPE_STRING) {
      refl->SetString(&entry, k, key);
      return Ok();
    }
    if (k->cpp_type() == FD::CPPTYPE_BOOL) {
      if (key != "true" && key != "false") {
        return bad();
      }
      refl->SetBool(&entry, k, key == "true");
      return Ok();
    }
    // Decimal text of an integer, nothing else.
    Json number = canonical_json::ParseOrderedOrDiscarded(key);
    // Writing the number back must give the same key, which refuses other spellings of it: " 7"
    // parses as 7 but is written as "7".
    if (number.is_discarded() || !(number.is_number_integer() || number.is_number_unsigned()) ||
        number.dump() != key) {
      return bad();
    }
    // Map keys are integers here: protobuf allows no other key types.
    switch (k->cpp_type()) {
      case FD::CPPTYPE_INT32:
      case FD::CPPTYPE_INT64:
      case FD::CPPTYPE_UINT32:
      case FD::CPPTYPE_UINT64:
        break;
      default:
        return bad();
    }
    // Uses the scalar reader for its range check, so "300000000000" fails for an int32 key. Its
    // error is replaced by one that quotes the key.
    if (!Scalar(number, k, Sink{refl, &entry, k, false})) {
      return bad();
    }
    return Ok();
  }

  // Where a decoded scalar goes: set on a singular field, or appended to a
  // repeated one.
  struct Sink {
    // The counterpart of the encoder's Slot: it hides the choice between setting and appending, so
    // that Scalar needs one switch for both.
    const pb::Reflection* refl;
    pb::Message* m;
    const FD* f;
    bool append;

    void Int32(std::int32_t v) const { append ? refl->AddInt32(m, f, v) : refl->SetInt32(m, f, v); }
    void Int64(std::int64_t v) const { append ? refl->AddInt64(m, f, v) : refl->SetInt64(m, f, v); }
    void UInt32(std::uint32_t v) const { append ? refl->AddUInt32(m, f, v) : refl->SetUInt32(m, f, v); }
    void UInt64(std::uint64_t v) const { append ? refl->AddUInt64(m, f, v) : refl->SetUInt64(m, f, v); }
    void Enum(int v) const { append ? refl->AddEnumValue(m, f, v) : refl->SetEnumValue(m, f, v); }
    void Double(double v) const { append ? refl->AddDouble(m, f, v) : refl->SetDouble(m, f, v); }
    void Float(float v) const { append ? refl->AddFloat(m, f, v) : refl->SetFloat(m, f, v); }
    void Bool(bool v) const { append ? refl->AddBool(m, f, v) : refl->SetBool(m, f, v); }
    void String(std::string v) const {
      append ? refl->AddString(m, f, std::move(v)) : refl->SetString(m, f, std::move(v));
    }
  };

  // Joins reading and storing: put runs only when the read succeeded, so a refused value leaves
  // the field untouched.
  template <class T, class Put>
  static Status Store(Result<T> read, Put put) {
    if (!read) return Fail(read.error());
    put(*read);
    return Ok();
  }

  // One scalar of f's type read from value into sink; messages are the
  // caller's to read.
  static Status Scalar(const Json& value, const FD* f, const Sink& sink) {
    // Shared by singular fields, list elements and map keys; the sink alone decides where the
    // value ends up.
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32:
        return Store(WholeNumber<std::int32_t>(value, f), [&](std::int32_t n) { sink.Int32(n); });
      case FD::CPPTYPE_INT64:
        return Store(WholeNumber<std::int64_t>(value, f), [&](std::int64_t n) { sink.Int64(n); });
      case FD::CPPTYPE_UINT32:
        return Store(WholeNumber<std::uint32_t>(value, f), [&](std::uint32_t n) { sink.UInt32(n); });
      case FD::CPPTYPE_UINT64:
        return Store(WholeNumber<std::uint64_t>(value, f), [&](std::uint64_t n) { sink.UInt64(n); });
      case FD::CPPTYPE_ENUM:
        // Enums are read by number, as the encoder writes them; the name of a constant is text and
        // fails as the wrong type.
        return Store(WholeNumber<std::int32_t>(value, f), [&](std::int32_t n) { sink.Enum(n); });
      case FD::CPPTYPE_DOUBLE:
        return Store(AnyNumber(value, f), [&](double d) { sink.Double(d); });
      case FD::CPPTYPE_FLOAT: {
        auto d = AnyNumber(value, f);
        if (!d) return Fail(d.error());
        // Checked before the cast, so that a number too large for a float, such as 1e39, is
        // refused and does not become infinity.
        if (!FitsFloat(*d)) {
          return Fail("cannot unmarshal number {} into field {} of type float: out of range",
                      canonical_json::LenientDump(value), f->full_name());
        }
        sink.Float(static_cast<float>(*d));
        return Ok();
      }
      case FD::CPPTYPE_BOOL:
        if (!value.is_boolean()) {
          return Fail(WrongType(value, f));
        }
        sink.Bool(value.get<bool>());
        return Ok();
      case FD::CPPTYPE_STRING: {
        if (!value.is_string()) {
          return Fail(WrongType(value, f));
        }
        const auto& s = value.get_ref<const std::string&>();
        // The same C++ type serves text and bytes, so the declared type decides whether the string
        // is base64.
        if (f->type() == FD::TYPE_BYTES) {
          auto bytes = DecodeBase64(s);
          if (!bytes) {
            return Fail("cannot unmarshal field {}: illegal base64 data", f->full_name());
          }
          sink.String(std::move(*bytes));
        } else {
          sink.String(s);
        }
        return Ok();
      }
      case FD::CPPTYPE_MESSAGE:
        break;
    }
    return Ok();
  }

  Status Singular(const Json& value, pb::Message& m, const FD* f) {
    const pb::Reflection* refl = m.GetReflection();
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      // MutableMessage creates the nested message if it is absent, so even {} marks the field as
      // present. One that exists is read into, not replaced.
      return Message(value, *refl->MutableMessage(&m, f));
    }
    return Scalar(value, f, Sink{refl, &m, f, false});
  }

  Status Add(const Json& item, pb::Message& m, const FD* f) {
    const pb::Reflection* refl = m.GetReflection();
    if (f->cpp_type() == FD::CPPTYPE_MESSAGE) {
      pb::Message* added = refl->AddMessage(&m, f);
      // A null element still adds an empty message, so the positions of the elements after it do
      // not shift.
      return item.is_null() ? Ok() : Message(item, *added);
    }
    const Sink sink{refl, &m, f, true};
    // Null is handled apart because Scalar would refuse it as the wrong type. With the zeros
    // below, [1, null, 3] reads as 1, 0, 3.
    if (!item.is_null()) {
      return Scalar(item, f, sink);
    }
    // A null element is the zero value.
    switch (f->cpp_type()) {
      case FD::CPPTYPE_INT32: sink.Int32(0); break;
      case FD::CPPTYPE_INT64: sink.Int64(0); break;
      case FD::CPPTYPE_UINT32: sink.UInt32(0); break;
      case FD::CPPTYPE_UINT64: sink.UInt64(0); break;
      case FD::CPPTYPE_ENUM: sink.Enum(0); break;
      case FD::CPPTYPE_DOUBLE: sink.Double(0); break;
      case FD::CPPTYPE_FLOAT: sink.Float(0); break;
      case FD::CPPTYPE_BOOL: sink.Bool(false); break;
      case FD::CPPTYPE_STRING: sink.String(std::string()); break;
      case FD::CPPTYPE_MESSAGE: break;
    }
    return Ok();
  }

  // Plain JSON into Struct (an object), ListValue (an array) or Value (any).
  Status Plain(const Json& j, pb::Message& m) {
    const pb::Descriptor* desc = m.GetDescriptor();
    const pb::Reflection* refl = m.GetReflection();
    const std::string_view full = desc->full_name();
    if (full == kStruct) {
      const FD* fields = desc->FindFieldByName("fields");
      // A schema without the expected field is refused here too, so the lookups below never use a
      // null descriptor.
      if (!j.is_object() || fields == nullptr) {
        return Fail("cannot unmarshal {} into message {}", j.type_name(), full);
      }
      // As in Field, the new content replaces the old.
      refl->ClearField(&m, fields);
      const FD* k = fields->message_type()->map_key();
      const FD* v = fields->message_type()->map_value();
      for (const auto& [key, item] : j.items()) {
        pb::Message* entry = refl->AddMessage(&m, fields);
        entry->GetReflection()->SetString(entry, k, key);
        // Each item goes to Plain directly, so a null member is kept as a null_value, where an
        // ordinary map leaves the default.
        if (auto st = Plain(item, *entry->GetReflection()->MutableMessage(entry, v)); !st) {
          return st;
        }
      }
      return Ok();
    }
    if (full == kListValue) {
      const FD* values = desc->FindFieldByName("values");
      if (!j.is_array() || values == nullptr) {
        return Fail("cannot unmarshal {} into message {}", j.type_name(), full);
      }
      refl->ClearField(&m, values);
      for (const Json& item : j) {
        if (auto st = Plain(item, *refl->AddMessage(&m, values)); !st) {
          return st;
        }
      }
      return Ok();
    }
    // Each condition below looks up its field as well as testing the JSON type, so a schema that
    // lacks the field ends in the error and not in a null descriptor.
    auto field = [&](const char* name) -> const FD* { return desc->FindFieldByName(name); };
    const FD* f = nullptr;
    if (j.is_null() && (f = field("null_value")) != nullptr) {
      // The number is 0, but setting it selects this member of the oneof, and the encoder refuses
      // a Value with none selected.
      refl->SetEnumValue(&m, f, 0);
    } else if (j.is_number() && (f = field("number_value")) != nullptr) {
      // Value has just this one number type, so whole numbers beyond 2^53 may lose their last
      // digits.
      refl->SetDouble(&m, f, j.get<double>());
    } else if (j.is_string() && (f = field("string_value")) != nullptr) {
      refl->SetString(&m, f, j.get<std::string>());
    } else if (j.is_boolean() && (f = field("bool_value")) != nullptr) {
      refl->SetBool(&m, f, j.get<bool>());
    } else if (j.is_object() && (f = field("struct_value")) != nullptr) {
      return Plain(j, *refl->MutableMessage(&m, f));
    } else if (j.is_array() && (f = field("list_value")) != nullptr) {
      return Plain(j, *refl->MutableMessage(&m, f));
    } else {
      return Fail("cannot unmarshal {} into message {}", j.type_name(), full);
    }
    return Ok();
  }
};

}  // namespace

// The text is returned only when the whole message was encoded; on an error the partial text is
// dropped.
Result<std::string> MarshalJSON(const pb::Message& message) {
  std::string out;
  Encoder encoder(out);
  if (auto st = encoder.Message(message); !st) {
    return Fail(st.error());
  }
  return out;
}

// A null pointer is a valid input and gives the JSON text null, not an error.
Result<std::string> MarshalJSON(const pb::Message* message) {
  if (message == nullptr) {
    return std::string("null");
  }
  return MarshalJSON(*message);
}

// Null pointers become null elements and no messages give []. One message that cannot be encoded
// fails the whole array.
Result<std::string> MarshalJSONArray(std::span<const pb::Message* const> messages) {
  std::string out = "[";
  // The encoder appends, so one object can write all elements behind the bracket already in the
  // string.
  Encoder encoder(out);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    if (messages[i] == nullptr) {
      out += "null";
    } else if (auto st = encoder.Message(*messages[i]); !st) {
      return Fail(st.error());
    }
  }
  out += ']';
  return out;
}

// The flag tells whether there was anything to read: false for the JSON text null, which leaves
// the message untouched, true for a message read. On an error the message may be partly filled.
Result<bool> UnmarshalJSON(std::string_view text, pb::Message& message) {
  // Checked on the raw text, before a tree is built. The decoder recurses with the nesting, so the
  // limit bounds its stack as well.
  if (canonical_json::NestingDepth(text, kMaxJSONDepth) > kMaxJSONDepth) {
    return Fail("cannot unmarshal JSON nested deeper than {} levels", kMaxJSONDepth);
  }
  Json doc = canonical_json::ParseOrderedOrDiscarded(text);
  if (doc.is_discarded()) {
    return Fail("invalid JSON text");
  }
  if (doc.is_null()) {
    return false;
  }
  Decoder decoder;
  if (auto st = decoder.Message(doc, message); !st) {
    return Fail(st.error());
  }
  return true;
}

// Uses protobuf's own mapping with its default options, so the text differs from MarshalJSON:
// field names in lower camel case, enums by name and 64-bit integers as strings.
Result<std::string> MarshalProtoJSON(const pb::Message& message) {
  std::string out;
  pb::util::JsonPrintOptions options;
  auto status = pb::util::MessageToJsonString(message, &out, options);
  if (!status.ok()) {
    return Fail("{}", std::string(status.message()));
  }
  return out;
}

Status UnmarshalProtoJSON(std::string_view text, pb::Message& message) {
  if (canonical_json::NestingDepth(text, kMaxJSONDepth) > kMaxJSONDepth) {
    return Fail("cannot unmarshal JSON nested deeper than {} levels", kMaxJSONDepth);
  }
  pb::util::JsonParseOptions options;
  // An unknown key is an error here, while UnmarshalJSON skips it.
  options.ignore_unknown_fields = false;
  auto status = pb::util::JsonStringToMessage(std::string(text), &message, options);
  if (!status.ok()) {
    return Fail("{}", std::string(status.message()));
  }
  return Ok();
}

std::string TextForm(const pb::Message& message) {
  pb::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string out;
  printer.PrintToString(message, &out);
  // In single-line mode the printer leaves a space after the last field. Spaces inside a text
  // value are not touched, since the closing quote follows them.
  while (!out.empty() && out.back() == ' ') {
    out.pop_back();
  }
  return out;
}

Result<nlohmann::json> EncodedJSONValue::ToJSONValue() const {
  const auto& text = Encoded();
  if (!text) {
    return Fail(text.error());
  }
  // This tree sorts its keys; EncodeOrderedCBOR below uses the ordered kind to keep the fields in
  // the order written.
  nlohmann::json tree = canonical_json::ParseOrDiscarded(*text);
  if (tree.is_discarded()) {
    return Fail("{}", not_json_);
  }
  return tree;
}

Result<types::Bytes> EncodedJSONValue::EncodeOrderedJSON() const {
  const auto& text = Encoded();
  if (!text) {
    return Fail(text.error());
  }
  // Returns a copy of the cached text, so the caller may change the bytes freely.
  return *text;
}

Result<types::Bytes> EncodedJSONValue::EncodeOrderedCBOR() const {
  const auto& text = Encoded();
  if (!text) {
    return Fail(text.error());
  }
  Json tree = canonical_json::ParseOrderedOrDiscarded(*text);
  if (tree.is_discarded()) {
    return Fail("{}", not_json_);
  }
  // Built from the ordered tree, so the members stand in the CBOR in the same order as in the JSON
  // text.
  std::vector<std::uint8_t> bytes = Json::to_cbor(tree);
  return types::Bytes(bytes.begin(), bytes.end());
}

const Result<std::string>& EncodedJSONValue::Encoded() const {
  // Threads that arrive during the first call wait for it, after which encoded_ is set and no
  // longer written here. A failed encoding is kept as well and handed to later callers without
  // another try.
  std::call_once(once_, [this] { encoded_ = Encode(); });
  return *encoded_;
}

namespace {

// A Spot message copied at the call, encoded once on first use.
class MessageValue final : public EncodedJSONValue {
 public:
  // New() makes an empty message of the same run-time type, which the base class reference alone
  // could not tell.
  explicit MessageValue(const pb::Message& message)
      : EncodedJSONValue("spot message encoding is not JSON"), message_(message.New()) {
    // A full copy, so changes the caller makes to its message later do not reach the payload or
    // the cached text.
    message_->CopyFrom(message);
  }

  const pb::Message& message() const { return *message_; }

 private:
  Result<std::string> Encode() const override { return MarshalJSON(*message_); }

  std::unique_ptr<pb::Message> message_;
};

}  // namespace

types::PayloadPtr NewMessagePayload(const pb::Message& message) {
  // The pointer is converted to the const PayloadObject type that PayloadMessage looks for in the
  // payload value.
  return types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(std::make_shared<MessageValue>(message)));
}

std::shared_ptr<const pb::Message> PayloadMessage(const types::PayloadValue& value) {
  const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(&value);
  if (object == nullptr || *object == nullptr) {
    return nullptr;
  }
  // Only payloads made by NewMessagePayload pass this cast; a payload object of another kind gives
  // a null result.
  auto held = std::dynamic_pointer_cast<const MessageValue>(*object);
  if (held == nullptr) {
    return nullptr;
  }
  // The returned pointer shares ownership of the whole payload object while pointing at the
  // message inside it, so the message stays valid after the payload itself is released.
  return std::shared_ptr<const pb::Message>(held, &held->message());
}

std::optional<std::vector<std::shared_ptr<const pb::Message>>> PayloadMessages(const types::PayloadValue& value) {
  const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(&value);
  if (object == nullptr || *object == nullptr) {
    return std::nullopt;
  }
  // Missing means that the payload is not a message list at all, which the caller can tell apart
  // from a list without messages.
  const auto* list = dynamic_cast<const MessageList*>(object->get());
  if (list == nullptr) {
    return std::nullopt;
  }
  return list->Messages();
}

// The pointers are borrowed from messages_ for the length of the call. A null entry is written as
// null.
Result<std::string> MessageList::Encode() const {
  std::vector<const google::protobuf::Message*> pointers;
  pointers.reserve(messages_.size());
  for (const auto& m : messages_) {
    pointers.push_back(m.get());
  }
  return MarshalJSONArray(pointers);
}

}  // namespace tarvo::spot
