// The JSON form of dynamic messages: the writer appends straight into one
// buffer, field by field in definition order; the reader walks the
// document's members with the streaming walk of json_walk.h and converts
// each raw value by the field it names.

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"
#include "corelib/utf8/utf8.h"
#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/json_walk.h"
#include "roswire/ros/value_kind.h"

namespace tarvo::ros {

namespace {

using msgdefs::BuiltInType;
using msgdefs::Field;
using jsonwalk::Type;

// ---- writing ----

Status AppendMessage(const DynamicMessage* m, std::string& out);

// The found name comes from the value held in the message and the expected one from the field's
// definition, so the error shows which way the two disagree.
Status TypeError(std::string_view found, std::string_view expected) {
  return Fail("has type {}, expected {}", found, expected);
}

template <class F>
void AppendFloat(std::string& out, F v) {
  // JSON has no number for these, so they are written as strings. ParseFloat accepts the same
  // three spellings, so they can be read back.
  if (std::isnan(v)) {
    out += "\"nan\"";
  } else if (std::isinf(v)) {
    out += v > 0 ? "\"+inf\"" : "\"-inf\"";
  } else {
    out += strings::GeneralNumberText(v);
  }
}

template <class T>
void AppendScalar(std::string& out, const T& v) {
  // Tested before the integers because bool is an integral type too and would otherwise land in
  // the to_chars branch, which does not accept it.
  if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    // The longest 64-bit texts, -9223372036854775808 and 18446744073709551615, have 20 characters,
    // so to_chars cannot run out of room. It adds no terminator, hence the append up to res.ptr.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  } else if constexpr (std::is_same_v<T, JsonFloat32> || std::is_same_v<T, JsonFloat64>) {
    AppendFloat(out, v.F);
  } else if constexpr (std::is_same_v<T, std::string>) {
    canonical_json::AppendQuoted(out, v);
  } else {
    static_assert(std::is_same_v<T, Time> || std::is_same_v<T, Duration>);
    // Both parts go back through this template as integers, giving for example
    // {"sec":5,"nsec":20}. unmarshalSecNSecObject reads these key names.
    out += "{\"sec\":";
    AppendScalar(out, v.Sec);
    out += ",\"nsec\":";
    AppendScalar(out, v.NSec);
    out += '}';
  }
}

// std::visit instantiates this for each type a Value can hold. The comparison is made at compile
// time: the one matching type is written, and the others become a type error that names what was
// found.
template <class Want, class T>
Status AppendAs(const T& v, std::string_view expected, std::string& out) {
  if constexpr (std::is_same_v<T, Want>) {
    if constexpr (std::is_same_v<T, std::shared_ptr<DynamicMessage>>) {
      // A message pointer can have the right type and still be null. That is reported as a type
      // error before AppendMessage is reached.
      if (!v) {
        return TypeError(detail::KindName(v), expected);
      }
      return AppendMessage(v.get(), out);
    } else {
      AppendScalar(out, v);
      return Ok();
    }
  } else {
    return TypeError(detail::KindName(v), expected);
  }
}

// The field's definition decides which type is wanted, not the value. An int32 stored under an
// int64 field is therefore an error and is not converted.
template <class T>
Status AppendSingle(const Field& f, const T& v, std::string& out) {
  if (!f.IsBuiltin) {
    return AppendAs<std::shared_ptr<DynamicMessage>>(v, "DynamicMessage", out);
  }
  switch (f.BuiltInType) {
    case BuiltInType::kBool: return AppendAs<bool>(v, "bool", out);
    case BuiltInType::kInt8: return AppendAs<std::int8_t>(v, "int8", out);
    case BuiltInType::kInt16: return AppendAs<std::int16_t>(v, "int16", out);
    case BuiltInType::kInt32: return AppendAs<std::int32_t>(v, "int32", out);
    case BuiltInType::kInt64: return AppendAs<std::int64_t>(v, "int64", out);
    case BuiltInType::kUint8: return AppendAs<std::uint8_t>(v, "uint8", out);
    case BuiltInType::kUint16: return AppendAs<std::uint16_t>(v, "uint16", out);
    case BuiltInType::kUint32: return AppendAs<std::uint32_t>(v, "uint32", out);
    case BuiltInType::kUint64: return AppendAs<std::uint64_t>(v, "uint64", out);
    case BuiltInType::kFloat32: return AppendAs<JsonFloat32>(v, "JsonFloat32", out);
    case BuiltInType::kFloat64: return AppendAs<JsonFloat64>(v, "JsonFloat64", out);
    case BuiltInType::kString: return AppendAs<std::string>(v, "string", out);
    case BuiltInType::kTime: return AppendAs<Time>(v, "Time", out);
    case BuiltInType::kDuration: return AppendAs<Duration>(v, "Duration", out);
    case BuiltInType::kMessage: break;
  }
  return AppendAs<std::shared_ptr<DynamicMessage>>(v, "DynamicMessage", out);
}

// The whole list must have the element type E, since a Value holds one vector type and not a list
// of mixed values. An empty list gives [].
template <class E>
Status AppendListAs(const Value& value, const Field& f, std::string_view expected, std::string& out) {
  const auto* list = std::get_if<std::vector<E>>(&value);
  if (list == nullptr) {
    return std::visit([&](const auto& v) { return TypeError(detail::KindName(v), expected); }, value);
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    Status s;
    // The elements of std::vector<bool> are proxy objects, not bools. Without the cast
    // AppendSingle would be instantiated for the proxy type and match no field type.
    if constexpr (std::is_same_v<E, bool>) {
      s = AppendSingle(f, static_cast<bool>((*list)[i]), out);
    } else {
      s = AppendSingle(f, (*list)[i], out);
    }
    if (!s) {
      // Leaves a half-written array in out. MarshalJSON returns the error in place of the buffer,
      // so that text does not get out.
      return s;
    }
  }
  out += ']';
  return Ok();
}

Status AppendArray(const Field& f, const Value& value, std::string& out) {
  if (!f.IsBuiltin) {
    return AppendListAs<std::shared_ptr<DynamicMessage>>(value, f, "[]Message", out);
  }
  switch (f.BuiltInType) {
    // Bytes are one base64 string instead of a list of numbers: the bytes 1, 2, 3 become "AQID".
    // The reader takes this form as well as a plain number array.
    case BuiltInType::kUint8: {
      const auto* bytes = std::get_if<Bytes>(&value);
      if (bytes == nullptr) {
        return std::visit([&](const auto& v) { return TypeError(detail::KindName(v), "[]uint8"); }, value);
      }
      out += '"';
      out += strings::Base64Encode(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
      out += '"';
      return Ok();
    }
    case BuiltInType::kBool: return AppendListAs<bool>(value, f, "[]bool", out);
    case BuiltInType::kInt8: return AppendListAs<std::int8_t>(value, f, "[]int8", out);
    case BuiltInType::kInt16: return AppendListAs<std::int16_t>(value, f, "[]int16", out);
    case BuiltInType::kInt32: return AppendListAs<std::int32_t>(value, f, "[]int32", out);
    case BuiltInType::kInt64: return AppendListAs<std::int64_t>(value, f, "[]int64", out);
    case BuiltInType::kUint16: return AppendListAs<std::uint16_t>(value, f, "[]uint16", out);
    case BuiltInType::kUint32: return AppendListAs<std::uint32_t>(value, f, "[]uint32", out);
    case BuiltInType::kUint64: return AppendListAs<std::uint64_t>(value, f, "[]uint64", out);
    case BuiltInType::kFloat32: return AppendListAs<JsonFloat32>(value, f, "[]JsonFloat32", out);
    case BuiltInType::kFloat64: return AppendListAs<JsonFloat64>(value, f, "[]JsonFloat64", out);
    case BuiltInType::kString: return AppendListAs<std::string>(value, f, "[]string", out);
    case BuiltInType::kTime: return AppendListAs<Time>(value, f, "[]Time", out);
    case BuiltInType::kDuration: return AppendListAs<Duration>(value, f, "[]Duration", out);
    case BuiltInType::kMessage: break;
  }
  return AppendListAs<std::shared_ptr<DynamicMessage>>(value, f, "[]Message", out);
}

// The guard both directions run first.
Status messagePointerError(const DynamicMessage* m) {
  // The order matters: the later tests go through the pointer that this one checks.
  if (m == nullptr) {
    return Fail("nil pointer to DynamicMessage");
  }
  if (!m->HasData()) {
    return Fail("nil pointer to data");
  }
  if (!m->GetDynamicType().spec()) {
    return Fail("nil pointer to MsgSpec");
  }
  return Ok();
}

// Calls itself through AppendSingle for nested messages, all appending to the same buffer. The
// definition gives the order of the fields; the data map is used for lookup alone.
Status AppendMessage(const DynamicMessage* m, std::string& out) {
  if (Status s = messagePointerError(m); !s) {
    return s;
  }
  // The buffer may already hold the text of outer messages, so the start is kept to measure this
  // message by itself.
  const std::size_t start = out.size();
  const msgdefs::MsgSpec& spec = *m->GetDynamicType().spec();
  out += '{';
  bool first = true;
  for (const Field& f : spec.Fields) {
    if (!first) {
      out += ',';
    }
    first = false;
    out += '"';
    out += f.Name;
    out += "\":";
    const auto it = m->Data().find(f.Name);
    // A field of the definition that has no entry in the data is an error; no default is written
    // in its place.
    if (it == m->Data().end()) {
      return Fail(Error("key not in data"), "key: {}", f.Name);
    }
    Status s = f.IsArray ? AppendArray(f, it->second, out)
                         : std::visit([&](const auto& v) { return AppendSingle(f, v, out); }, it->second);
    if (!s) {
      // Each level adds its own field name, so an error deep in nested messages carries the path
      // of fields that leads to it.
      return Fail(std::move(s.error()), "field: {}", f.Name);
    }
  }
  out += '}';
  // Tells the type how long this text was, for the reserve in MarshalJSON. With 40 characters
  // before the message and 100 after it, the size given is 60. The cap at the largest int keeps
  // the cast from changing the value.
  m->GetDynamicType().raiseJsonPrealloc(static_cast<int>(std::min<std::size_t>(
      out.size() - start, static_cast<std::size_t>(std::numeric_limits<int>::max()))));
  return Ok();
}

// ---- reading: numbers ----

// A signed 64-bit decimal integer: digits with an optional leading "-".
Result<std::int64_t> ParseInt(std::string_view raw) {
  // A lone "-" and an empty text are malformed. A fraction or an exponent is malformed too, so 1.0
  // and 1e3 are not accepted for an integer field.
  std::size_t i = 0;
  const bool negative = !raw.empty() && raw[0] == '-';
  if (negative) {
    i = 1;
  }
  if (i >= raw.size()) {
    return jsonwalk::Failure(jsonwalk::kMalformedValue);
  }
  // The negative side reaches one further: 2^63 is allowed after a minus sign, 2^63 - 1 without
  // one.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t v = 0;
  bool overflow = false;
  for (; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c < '0' || c > '9') {
      return jsonwalk::Failure(jsonwalk::kMalformedValue);
    }
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests v * 10 + digit > limit without computing it, since the product itself could wrap. For
    // the limit 9223372036854775807 and v = 922337203685477580, digit 7 gives a bound of
    // 922337203685477580 and passes; digit 8 gives 922337203685477579 and overflows.
    if (v > (limit - digit) / 10) {
      // The scan goes on after an overflow, so a stray character further on is still reported as
      // malformed text and not as a number too large.
      overflow = true;
    } else {
      v = v * 10 + digit;
    }
  }
  if (overflow) {
    return jsonwalk::Failure(jsonwalk::kOverflow);
  }
  // Negated while unsigned, where wrapping is defined: v = 2^63 stays 2^63 and the cast turns it
  // into the smallest int64, which has no positive counterpart to negate.
  return negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

// A double narrowed to 32 bits: rounded to nearest, and values beyond the
// 32-bit range given as infinities instead of the undefined plain cast.
float NarrowToFloat32(double d) {
  if (std::isnan(d)) {
    return std::numeric_limits<float>::quiet_NaN();
  }
  // From here the nearest float is 2^128, one past the largest: infinity.
  constexpr double kOverflow = 0x1.ffffffp127;
  // The bound is halfway between the largest float and 2^128, and rounding to even sends the tie
  // upwards. 3.4028236e38 lies above it and becomes infinity.
  if (d >= kOverflow) {
    return std::numeric_limits<float>::infinity();
  }
  if (d <= -kOverflow) {
    return -std::numeric_limits<float>::infinity();
  }
  // Between the largest float and that halfway point the nearest float is the largest one.
  // 3.4028235e38 lands here, as it is slightly above the exact maximum.
  if (d > std::numeric_limits<float>::max()) {
    return std::numeric_limits<float>::max();
  }
  if (d < -std::numeric_limits<float>::max()) {
    return -std::numeric_limits<float>::max();
  }
  return static_cast<float>(d);
}

bool EqualsFold(std::string_view a, std::string_view word) { return strings::EqualFold(a, word); }

// Float text: decimal or scientific notation with an optional sign,
// hexadecimal floating-point text ("0x1.8p1"), or nan, inf and infinity in
// any case, parsed at the precision of F. A value beyond F's range fails.
template <class F>
Result<F> ParseFloat(std::string_view raw) {
  auto syntax = [&]() { return Fail("parsing \"{}\": invalid syntax", raw); };
  std::string_view s = raw;
  bool negative = false;
  // The sign is taken off here and put back at the end, because from_chars does not accept a
  // leading plus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A sign before nan is accepted and has no effect.
  if (EqualsFold(s, "nan")) {
    return std::numeric_limits<F>::quiet_NaN();
  }
  if (EqualsFold(s, "inf") || EqualsFold(s, "infinity")) {
    return negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
  }
  // Needs at least one character after the prefix, so "0x" alone is treated as decimal text and
  // fails at the x. The prefix is removed because from_chars in hex format does not expect it.
  const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  if (hex) {
    s.remove_prefix(2);
  }
  // The syntax of the rest, checked here: from_chars would accept more.
  {
    std::size_t i = 0;
    std::size_t digits = 0;
    auto is_digit = [&](char c) {
      return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0 : c >= '0' && c <= '9';
    };
    while (i < s.size() && is_digit(s[i])) {
      ++i;
      ++digits;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) {
        ++i;
        ++digits;
      }
    }
    // Digits are counted on both sides of the point together, so ".5" and "5." pass while "." does
    // not.
    if (digits == 0) {
      return syntax();
    }
    const char exp = hex ? 'p' : 'e';
    // Subtracting 32 from an ASCII lower-case letter gives its capital, so E and P are accepted
    // too.
    if (i < s.size() && (s[i] == exp || s[i] == exp - 32)) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        ++i;
      }
      std::size_t exp_digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        ++i;
        ++exp_digits;
      }
      if (exp_digits == 0) {
        return syntax();
      }
    } else if (hex) {
      return syntax();  // a hexadecimal mantissa needs its binary exponent
    }
    // Whatever is left over makes the text invalid. It also stops a second sign: "+-5" has lost
    // its plus by now, and from_chars alone would take the remaining "-5".
    if (i != s.size()) {
      return syntax();
    }
  }
  const auto format = hex ? std::chars_format::hex : std::chars_format::general;
  F value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, format);
  if (ec == std::errc() && ptr == s.data() + s.size()) {
    // Negating the parsed value keeps the sign of zero, so "-0" gives negative zero.
    return negative ? -value : value;
  }
  if (ec != std::errc::result_out_of_range) {
    return syntax();
  }
  // Out of range: beyond the largest value (an error), or below the
  // smallest (the nearest value, zero or subnormal, as a wider parse gives).
  long double wide = 0;
  const auto [wptr, wec] = std::from_chars(s.data(), s.data() + s.size(), wide, format);
  bool overflow = false;
  if (wec == std::errc()) {
    // The wider type tells the two cases apart. For a float, 1e39 fits a long double and exceeds
    // the largest float, so it is an error; 1e-50 is not above it and narrows to zero.
    overflow = wide > static_cast<long double>(std::numeric_limits<F>::max());
  } else {
    // Too far out even for long double, so the sign of the exponent decides: 1e9999 is an overflow
    // and 1e-9999 becomes zero. Hexadecimal text looks for p, as e is one of its digits.
    const std::size_t e = s.find_last_of(hex ? "pP" : "eE");
    overflow = e == std::string_view::npos || e + 1 >= s.size() || s[e + 1] != '-';
    wide = 0;
  }
  if (overflow) {
    return Fail("parsing \"{}\": value out of range", raw);
  }
  const F narrow = static_cast<F>(wide);
  return negative ? -narrow : narrow;
}

// ---- reading: strings ----

// The text of a JSON string with its escapes decoded: \a \b \f \n \r \t \v
// \\ \", \xHH and three octal digits for one byte, \uHHHH and \UHHHHHHHH for a
// code point; any other escape or a raw line feed is a syntax error. Bytes
// that do not form valid UTF-8 become U+FFFD.
Result<std::string> Unescape(std::string_view raw) {
  auto syntax = [] { return Fail("invalid syntax"); };
  auto hex_digits = [&](std::size_t at, std::size_t n, std::uint32_t& v) { return jsonwalk::HexDigits(raw, at, n, v); };
  // Decoded bytes are collected first and checked as UTF-8 only at the end, because several
  // escapes may form one character: \xe2\x82\xac are three bytes of a single code point.
  std::string bytes;
  bytes.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\n') {
      return syntax();
    }
    if (c != '\\') {
      bytes.push_back(c);
      continue;
    }
    // A backslash as the last character has nothing to escape and is an error.
    if (++i >= raw.size()) {
      return syntax();
    }
    const char e = raw[i];
    switch (e) {
      case 'a': bytes.push_back('\a'); break;
      case 'b': bytes.push_back('\b'); break;
      case 'f': bytes.push_back('\f'); break;
      case 'n': bytes.push_back('\n'); break;
      case 'r': bytes.push_back('\r'); break;
      case 't': bytes.push_back('\t'); break;
      case 'v': bytes.push_back('\v'); break;
      case '\\': bytes.push_back('\\'); break;
      case '"': bytes.push_back('"'); break;
      case 'x': {
        std::uint32_t v = 0;
        if (!hex_digits(i + 1, 2, v)) {
          return syntax();
        }
        bytes.push_back(static_cast<char>(v));
        // Stops on the escape's last digit, since the loop's own increment steps past it. The
        // other numeric escapes do the same.
        i += 2;
        break;
      }
      case 'u':
      case 'U': {
        const std::size_t n = e == 'u' ? 4 : 8;
        std::uint32_t v = 0;
        if (!hex_digits(i + 1, n, v) || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
          return syntax();
        }
        jsonwalk::AppendUtf8(bytes, v);
        i += n;
        break;
      }
      default: {
        if (e < '0' || e > '7') {
          return syntax();
        }
        // Exactly three digits are needed: \101 is 65, the letter A. The first one is read again
        // here at k = 0, so i moves on by two afterwards.
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 3; ++k) {
          if (i + k >= raw.size() || raw[i + k] < '0' || raw[i + k] > '7') {
            return syntax();
          }
          v = v * 8 + static_cast<std::uint32_t>(raw[i + k] - '0');
        }
        // Three octal digits reach 511, but the escape stands for one byte: \377 is the last that
        // fits and \400 is refused.
        if (v > 255) {
          return syntax();
        }
        bytes.push_back(static_cast<char>(v));
        i += 2;
        break;
      }
    }
  }
  // Invalid UTF-8 becomes U+FFFD, one for each byte that is no part of a
  // valid sequence.
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(bytes[i]);
      ++i;
      continue;
    }
    const std::size_t len = utf8::SequenceLength(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a valid character right after a broken one is kept: the byte
      // ff followed by A gives U+FFFD and then A.
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

// Base64 text with its line breaks skipped.
Result<Bytes> DecodeBase64(std::string_view raw) {
  // Declared outside the branch because raw is made to point into it and is still read by the
  // decoder below.
  std::string joined;
  if (raw.find_first_of("\r\n") != std::string_view::npos) {
    joined.reserve(raw.size());
    for (char c : raw) {
      if (c != '\r' && c != '\n') {
        joined.push_back(c);
      }
    }
    raw = joined;
  }
  Result<std::string> bytes = strings::Base64Decode(raw);
  if (!bytes) {
    return Fail(std::move(bytes.error()));
  }
  return Bytes(bytes->begin(), bytes->end());
}

// ---- reading: values ----

template <class I>
Result<I> ParseIntAs(std::string_view raw) {
  Result<std::int64_t> v = ParseInt(raw);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  // The low bits of the width, as two's complement.
  return static_cast<I>(static_cast<std::uint64_t>(*v));
}

Result<Value> unmarshalNumber(const Field& f, std::string_view raw) {
  // Floats branch off before ParseInt, which would reject a fraction or an exponent.
  if (f.IsBuiltin && (f.BuiltInType == BuiltInType::kFloat32 || f.BuiltInType == BuiltInType::kFloat64)) {
    Result<double> d = ParseFloat<double>(raw);
    if (!d) {
      return Fail(std::move(d.error()));
    }
    // Parsed as a double and then narrowed, so a number beyond the 32-bit range, such as 1e39,
    // becomes infinity here.
    if (f.BuiltInType == BuiltInType::kFloat32) {
      return Value(JsonFloat32{NarrowToFloat32(*d)});
    }
    return Value(JsonFloat64{*d});
  }
  Result<std::int64_t> v = ParseInt(raw);
  if (!v) {
    return Fail(std::move(v.error()));
  }
  const auto bits = static_cast<std::uint64_t>(*v);
  // Types without a case here, such as bool, string and time, fall through to the error, as does a
  // field of a nested message type.
  if (f.IsBuiltin) {
    switch (f.BuiltInType) {
      case BuiltInType::kInt8: return Value(static_cast<std::int8_t>(bits));
      case BuiltInType::kInt16: return Value(static_cast<std::int16_t>(bits));
      case BuiltInType::kInt32: return Value(static_cast<std::int32_t>(bits));
      case BuiltInType::kInt64: return Value(static_cast<std::int64_t>(bits));
      case BuiltInType::kUint8: return Value(static_cast<std::uint8_t>(bits));
      case BuiltInType::kUint16: return Value(static_cast<std::uint16_t>(bits));
      case BuiltInType::kUint32: return Value(static_cast<std::uint32_t>(bits));
      case BuiltInType::kUint64: return Value(bits);
      default: break;
    }
  }
  return Fail("unexpected number");
}

Result<Value> unmarshalString(const Field& f, std::string_view raw) {
  if (f.IsBuiltin) {
    switch (f.BuiltInType) {
      // Float fields accept strings so that the "nan", "+inf" and "-inf" of the writer can be
      // read. Ordinary numbers in quotes parse as well.
      case BuiltInType::kFloat32: {
        Result<float> v = ParseFloat<float>(raw);
        if (!v) {
          return Fail(std::move(v.error()));
        }
        return Value(JsonFloat32{*v});
      }
      case BuiltInType::kFloat64: {
        Result<double> v = ParseFloat<double>(raw);
        if (!v) {
          return Fail(std::move(v.error()));
        }
        return Value(JsonFloat64{*v});
      }
      case BuiltInType::kUint8: {
        Result<Bytes> v = DecodeBase64(raw);
        if (!v) {
          return Fail(std::move(v.error()));
        }
        return Value(std::move(*v));
      }
      case BuiltInType::kString: {
        Result<std::string> v = Unescape(raw);
        if (!v) {
          return Fail(std::move(v.error()));
        }
        return Value(std::move(*v));
      }
      default: break;
    }
  }
  return Fail("unexpected json string");
}

// Reads one time or duration object. Both parts are required, unknown keys fail, and a repeated
// key keeps its last value. The kind of a member is not looked at; its text must parse as an
// integer.
template <class T>
Result<T> unmarshalSecNSecObject(std::string_view raw) {
  // Optionals tell a missing key from a zero: {"sec":0} still fails for want of nsec.
  std::optional<std::uint32_t> sec;
  std::optional<std::uint32_t> nsec;
  Status walked = jsonwalk::ObjectEach(raw, [&](std::string_view name, std::string_view value, Type) -> Status {
    std::optional<std::uint32_t>* slot = nullptr;
    if (name == "sec" || name == "Sec" || name == "secs" || name == "Secs") {
      slot = &sec;
    } else if (name == "nsec" || name == "NSec" || name == "nsecs" || name == "NSecs") {
      slot = &nsec;
    } else {
      return Fail("unknown key {}", name);
    }
    Result<std::int64_t> v = ParseInt(value);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    *slot = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*v));  // modulo 2^32
    return Ok();
  });
  if (!walked) {
    return Fail(std::move(walked.error()));
  }
  if (!sec) {
    return Fail(Error("object had no Sec field"), "obj: {}", raw);
  }
  if (!nsec) {
    return Fail(Error("object had no NSec field"), "obj: {}", raw);
  }
  const temporal t = NormalizeTemporal(*sec, *nsec);
  return T(t.Sec, t.NSec);
}

// Fills a fresh message, so nested fields that the text leaves out keep what NewDynamicMessage put
// there. The call comes back to UnmarshalJSON, which makes reading recursive.
Result<std::shared_ptr<DynamicMessage>> UnmarshalNested(const DynamicMessageType& type, std::string_view raw) {
  std::shared_ptr<DynamicMessage> message = type.NewDynamicMessage();
  if (Status s = message->UnmarshalJSON(raw); !s) {
    return Fail(std::move(s.error()));
  }
  return message;
}

// The outer message is needed just to resolve the nested type of the field. Among built-in types
// only time and duration have an object form.
Result<Value> unmarshalObject(const DynamicMessage& m, const Field& f, std::string_view raw) {
  if (!f.IsBuiltin) {
    Result<DynamicMessageType> nested = m.GetDynamicType().getNestedTypeFromField(f);
    if (!nested) {
      return Fail(std::move(nested.error()));
    }
    Result<std::shared_ptr<DynamicMessage>> message = UnmarshalNested(*nested, raw);
    if (!message) {
      return Fail(std::move(message.error()));
    }
    return Value(std::move(*message));
  }
  if (f.BuiltInType == BuiltInType::kTime) {
    Result<Time> t = unmarshalSecNSecObject<Time>(raw);
    if (!t) {
      return Fail(std::move(t.error()));
    }
    return Value(*t);
  }
  if (f.BuiltInType == BuiltInType::kDuration) {
    Result<Duration> d = unmarshalSecNSecObject<Duration>(raw);
    if (!d) {
      return Fail(std::move(d.error()));
    }
    return Value(*d);
  }
  return Fail("unexpected object");
}

Status UnexpectedElement(std::string_view word) { return Fail("unexpected type, expecting {}", word); }

// Reads the elements of the array text into list, one at a time by one.
template <class List, class One>
Result<Value> unmarshalArrayOf(const Field& f, std::string_view raw, One one) {
  List list;
  // Each element but the last takes at least one character and a comma. "[1,2]" has 5 characters
  // and reserves at most 5 / 2 + 1 = 3 places, however large the declared length is.
  if (f.ArrayLen > 0) {
    // Room for the fixed size, but never more than the text can hold.
    list.reserve(std::min(static_cast<std::size_t>(f.ArrayLen), raw.size() / 2 + 1));
  }
  Status walked = jsonwalk::ArrayEach(raw, [&](std::string_view element, Type type) -> Status {
    auto v = one(element, type);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    list.push_back(std::move(*v));
    return Ok();
  });
  // Compared before the walk's own error is returned: when a bad element stops the walk of a fixed
  // array early, the caller gets the size error. An ArrayLen of zero or less accepts any count.
  if (f.ArrayLen > 0 && list.size() != static_cast<std::size_t>(f.ArrayLen)) {
    return Fail(Error("fixed array size does not match unmarshalled size"), "json: {}, fixed size: {}", raw,
                f.ArrayLen);
  }
  if (!walked) {
    return Fail(std::move(walked.error()));
  }
  return Value(std::move(list));
}

// For uint8 the list is Bytes and not a vector of its own, the type AppendArray looks for when it
// writes the field. The word is used in the error for an element that is not a number.
template <class I>
Result<Value> unmarshalIntArray(const Field& f, std::string_view raw, std::string_view word) {
  using List = std::conditional_t<std::is_same_v<I, std::uint8_t>, Bytes, std::vector<I>>;
  return unmarshalArrayOf<List>(f, raw, [word](std::string_view element, Type type) -> Result<I> {
    if (type != Type::kNumber) {
      return Fail(UnexpectedElement(word).error());
    }
    return ParseIntAs<I>(element);
  });
}

// W is the wrapper stored in the list and F the precision parsed at, so float32 elements are
// rounded once, directly from the text. Strings are let through for nan and the infinities.
template <class W, class F>
Result<Value> unmarshalFloatArray(const Field& f, std::string_view raw, std::string_view word) {
  return unmarshalArrayOf<std::vector<W>>(f, raw, [word](std::string_view element, Type type) -> Result<W> {
    if (type != Type::kNumber && type != Type::kString) {
      return Fail(UnexpectedElement(word).error());
    }
    Result<F> v = ParseFloat<F>(element);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    return W{*v};
  });
}

template <class T>
Result<Value> unmarshalTemporalArray(const Field& f, std::string_view raw, std::string_view word) {
  return unmarshalArrayOf<std::vector<T>>(f, raw, [word](std::string_view element, Type type) -> Result<T> {
    if (type != Type::kObject) {
      return Fail(UnexpectedElement(word).error());
    }
    return unmarshalSecNSecObject<T>(element);
  });
}

Result<Value> unmarshalArray(const DynamicMessage& m, const Field& f, std::string_view raw) {
  if (!f.IsBuiltin) {
    // Resolved once before the walk and shared by the elements. The callback refers to it by
    // reference, which holds because the walk ends before this function returns.
    Result<DynamicMessageType> nested = m.GetDynamicType().getNestedTypeFromField(f);
    if (!nested) {
      return Fail(std::move(nested.error()));
    }
    return unmarshalArrayOf<MessageList>(
        f, raw, [&](std::string_view element, Type type) -> Result<std::shared_ptr<DynamicMessage>> {
          // Null is not an object, so a null element fails here, unlike a null member of a
          // message.
          if (type != Type::kObject) {
            return Fail(UnexpectedElement("message object").error());
          }
          return UnmarshalNested(*nested, element);
        });
  }
  switch (f.BuiltInType) {
    case BuiltInType::kBool:
      return unmarshalArrayOf<std::vector<bool>>(f, raw, [](std::string_view element, Type type) -> Result<bool> {
        if (type != Type::kBoolean) {
          return Fail(UnexpectedElement("bool").error());
        }
        // The walk has already classed the element as a boolean, so anything other than "true"
        // means false.
        return element == "true";
      });
    case BuiltInType::kInt8: return unmarshalIntArray<std::int8_t>(f, raw, "int8");
    case BuiltInType::kInt16: return unmarshalIntArray<std::int16_t>(f, raw, "int16");
    case BuiltInType::kInt32: return unmarshalIntArray<std::int32_t>(f, raw, "int32");
    case BuiltInType::kInt64: return unmarshalIntArray<std::int64_t>(f, raw, "int64");
    case BuiltInType::kUint8: return unmarshalIntArray<std::uint8_t>(f, raw, "uint8");
    case BuiltInType::kUint16: return unmarshalIntArray<std::uint16_t>(f, raw, "uint16");
    case BuiltInType::kUint32: return unmarshalIntArray<std::uint32_t>(f, raw, "uint32");
    case BuiltInType::kUint64: return unmarshalIntArray<std::uint64_t>(f, raw, "uint64");
    case BuiltInType::kFloat32: return unmarshalFloatArray<JsonFloat32, float>(f, raw, "float32");
    case BuiltInType::kFloat64: return unmarshalFloatArray<JsonFloat64, double>(f, raw, "float64");
    case BuiltInType::kString:
      return unmarshalArrayOf<std::vector<std::string>>(
          f, raw, [](std::string_view element, Type type) -> Result<std::string> {
            if (type != Type::kString) {
              return Fail(UnexpectedElement("string").error());
            }
            return Unescape(element);
          });
    case BuiltInType::kTime: return unmarshalTemporalArray<Time>(f, raw, "time object");
    case BuiltInType::kDuration: return unmarshalTemporalArray<Duration>(f, raw, "duration object");
    case BuiltInType::kMessage: break;
  }
  return Fail("unexpected array");
}

// A member's value converted by the field it names, or nothing for null.
Result<std::optional<Value>> unmarshalMember(const DynamicMessage& m, const Field& f, std::string_view raw,
                                             Type type) {
  // For a value whose JSON shape does not suit the field; the error quotes the value. wrap below
  // serves values of a suitable shape that failed to convert, and adds the field name.
  auto shape = [&](std::string_view text) { return Fail(Error(std::string(text)), "field: {} value: {}", f.Name, raw); };
  auto wrap = [&](Result<Value> v) -> Result<std::optional<Value>> {
    if (!v) {
      return Fail(std::move(v.error()), "field: {}", f.Name);
    }
    return std::optional<Value>(std::move(*v));
  };
  switch (type) {
    // An empty optional tells UnmarshalJSON to leave the field as it was.
    case Type::kNull: return std::optional<Value>();
    case Type::kString:
      // A uint8 array is the one array that may come as a string, holding base64.
      if (f.IsArray && !(f.IsBuiltin && f.BuiltInType == BuiltInType::kUint8)) {
        return shape("attempted to unmarshal array as singular");
      }
      return wrap(unmarshalString(f, raw));
    case Type::kNumber:
      if (f.IsArray) {
        return shape("attempted to unmarshal array as singular");
      }
      return wrap(unmarshalNumber(f, raw));
    case Type::kObject:
      if (f.IsArray) {
        return shape("attempted to unmarshal array as singular");
      }
      return wrap(unmarshalObject(m, f, raw));
    case Type::kArray:
      if (!f.IsArray) {
        return shape("attempted to unmarshal singular as array");
      }
      return wrap(unmarshalArray(m, f, raw));
    case Type::kBoolean:
      if (f.IsArray) {
        return shape("attempted to unmarshal array as singular");
      }
      // A boolean has a single matching field type, so it is checked and converted here without a
      // helper.
      if (!f.IsBuiltin || f.BuiltInType != BuiltInType::kBool) {
        return shape(fmt::format("attempted to parse {} as bool", f.Type));
      }
      return std::optional<Value>(Value(raw == "true"));
  }
  return jsonwalk::Failure(jsonwalk::kUnknownType);
}

}  // namespace

// On failure the partly written buffer is discarded and the error returned alone.
Result<std::string> DynamicMessage::MarshalJSON() const {
  if (Status s = messagePointerError(this); !s) {
    return Fail(std::move(s.error()));
  }
  std::string out;
  // The size hint comes from earlier messages of this type. Clamped at zero because a negative int
  // cast to size_t would ask for an enormous reserve.
  out.reserve(static_cast<std::size_t>(std::max(type_.jsonPrealloc(), 0)));
  if (Status s = AppendMessage(this, out); !s) {
    return Fail(std::move(s.error()));
  }
  return out;
}

// Merges the text into the message: fields it does not name keep their values, and a repeated name
// keeps the last value that is not null. Members are stored as they are read, so those before a
// failing one have already changed the message.
Status DynamicMessage::UnmarshalJSON(std::string_view text) {
  if (Status s = messagePointerError(this); !s) {
    return s;
  }
  // Holds a reference of its own, so the definition outlives the walk that keeps looking into its
  // fields.
  const std::shared_ptr<const msgdefs::MsgSpec> spec = type_.spec();
  return jsonwalk::ObjectEach(text, [&](std::string_view name, std::string_view raw, jsonwalk::Type type) -> Status {
    // Names must match exactly, including case, and an unknown name ends the walk with an error.
    const auto field = std::find_if(spec->Fields.begin(), spec->Fields.end(),
                                    [&](const Field& f) { return f.Name == name; });
    if (field == spec->Fields.end()) {
      return Fail("Field Unknown: {}", name);
    }
    Result<std::optional<Value>> value = unmarshalMember(*this, *field, raw, type);
    if (!value) {
      return Fail(std::move(value.error()));
    }
    if (*value) {
      data_.insert_or_assign(field->Name, std::move(**value));
    }
    return Ok();
  });
}

}  // namespace tarvo::ros
