/*
 * Holds the building blocks that the definition parser assembles: name and type checks, literal
 * conversion, and the construction and printing of fields, constants and message specs. A field
 * type is first checked by isValidMsgType, then split by parseType, and its pieces go to NewField,
 * which derives the remaining members. A constant's text goes through convertConstantValue to an
 * integer or float reader chosen by the declared type. The functions share no mutable state, and
 * bad input comes back as a failed Result or as false.
 */
#include "roswire/msgdefs/spec.h"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <system_error>

#include <fmt/core.h>

#include "corelib/strings/float_text.h"
#include "corelib/strings/strings.h"

namespace tarvo::msgdefs {

const ErrorKind ErrSyntax("syntax error");

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

template <std::size_t N>
bool Contains(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The magnitude of an integer literal: an optional base prefix ("0x", "0b",
// "0o" or a bare leading "0"), digits of that base, and single "_" between
// digits or after a prefix. nullopt when the text is no such literal or the
// magnitude does not fit 64 bits (out_of_range tells which).
std::optional<std::uint64_t> IntegerMagnitude(std::string_view s, bool& out_of_range) {
  out_of_range = false;
  int base = 10;
  bool prefixed = false;  // a "_" may follow the prefix
  // A lone "0" is too short for this branch and is read as decimal, with the same value.
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
    } else if (p == 'b' || p == 'B') {
      base = 2;
    } else if (p == 'o' || p == 'O') {
      base = 8;
    }
    if (base != 10) {
      s.remove_prefix(2);
      prefixed = true;
    } else {
      // So "017" is 15, and "08" fails because 8 is no octal digit. The 0 is not removed, which
      // also lets "0_7" pass the underscore rule.
      base = 8;  // the leading 0 is itself an octal digit
    }
  }
  std::uint64_t value = 0;
  bool any_digit = false;
  bool last_underscore = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '_') {
      // Refuses "1__0" and "_1", but lets "0x_1F" through, where the underscore directly follows
      // the prefix.
      if (last_underscore || (!any_digit && !(prefixed && i == 0))) {
        return std::nullopt;
      }
      last_underscore = true;
      continue;
    }
    // Letters count as digits up to 15 whatever the base; the comparison with the base below turns
    // away those that do not belong.
    int digit = -1;
    if (IsDigit(c)) {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    }
    if (digit < 0 || digit >= base) {
      // Malformed text outranks overflow: a stray character after too many digits is reported as
      // an invalid literal, not as out of range.
      out_of_range = false;
      return std::nullopt;
    }
    any_digit = true;
    last_underscore = false;
    // After an overflow the loop still runs on to check the remaining characters, but leaves the
    // value alone.
    if (!out_of_range) {
      // Tests value * base + digit against the maximum without computing it, since the product
      // could wrap. In base 10 with value 1844674407370955161, digit 5 gives the limit
      // 1844674407370955161 and fits; digit 6 lowers the limit to 1844674407370955160 and
      // overflows.
      if (value > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(digit)) /
                      static_cast<std::uint64_t>(base)) {
        out_of_range = true;
      } else {
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      }
    }
  }
  // A prefix with no digits, as in "0x", and a trailing underscore, as in "5_", end here.
  if (!any_digit || last_underscore || out_of_range) {
    return std::nullopt;
  }
  return value;
}

// Reads sign and magnitude separately, so that one unsigned parser serves every width, then checks
// the magnitude against the range of T.
template <class T>
Result<ConstantValue> ReadInteger(std::string_view type, std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // For unsigned types a sign is left in the text, where it fails as a non-digit; even "+5" is
  // invalid for uint8.
  if (std::is_signed_v<T> && !s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  bool out_of_range = false;
  const std::optional<std::uint64_t> magnitude = IntegerMagnitude(s, out_of_range);
  if (!magnitude) {
    if (out_of_range) {
      return Fail("integer literal \"{}\" is out of range for {}", text, type);
    }
    return Fail("invalid integer literal \"{}\" for {}", text, type);
  }
  if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further: for int8 the limit is 127, or 128 after a minus sign.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<T>::max()) + (negative ? 1 : 0);
    if (*magnitude > limit) {
      return Fail("integer literal \"{}\" is out of range for {}", text, type);
    }
    // Two's complement negation of the magnitude, defined for the minimum too.
    const std::uint64_t bits = negative ? ~*magnitude + 1 : *magnitude;
    // For "-128" as int8, the magnitude 128 becomes 2^64 - 128, which is -128 as int64 and still
    // -128 after narrowing.
    return ConstantValue(static_cast<T>(static_cast<std::int64_t>(bits)));
  } else {
    // The magnitude may use all 64 bits, so it is compared before the cast; 256 for uint8 would
    // otherwise become 0.
    if (*magnitude > std::numeric_limits<T>::max()) {
      return Fail("integer literal \"{}\" is out of range for {}", text, type);
    }
    return ConstantValue(static_cast<T>(*magnitude));
  }
}

// A decimal or hexadecimal floating-point literal with an optional sign and
// exponent, or inf, infinity and nan in any letter case. A finite literal
// beyond the width's range fails; one below its smallest value becomes zero.
template <class T>
Result<ConstantValue> ReadFloat(std::string_view type, std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  // The sign is taken off here and put back at the end, so "--1" fails below on its second minus.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::string word = strings::ToLower(s);
  if (word == "inf" || word == "infinity") {
    return ConstantValue(negative ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity());
  }
  // A sign before nan is accepted and has no effect.
  if (word == "nan") {
    return ConstantValue(std::numeric_limits<T>::quiet_NaN());
  }
  auto format = std::chars_format::general;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // from_chars does not accept a "0x" prefix even in hex format, so it has to go first.
    s.remove_prefix(2);
    format = std::chars_format::hex;
  }
  // Only digits or a point may start what from_chars reads, which would
  // also take "inf", "nan" and a sign here.
  const bool hex = format == std::chars_format::hex;
  if (s.empty() || !(s[0] == '.' || (hex ? std::isxdigit(static_cast<unsigned char>(s[0])) != 0 : IsDigit(s[0])))) {
    return Fail("invalid floating-point literal \"{}\" for {}", text, type);
  }
  T value{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, format);
  // Comes before the range check: from_chars also reports where the number ended when it is out of
  // range, so "1.5abc" and "1e999x" are both invalid literals.
  if (end != s.data() + s.size()) {
    return Fail("invalid floating-point literal \"{}\" for {}", text, type);
  }
  // from_chars uses one error code for too large and too small, and only the first is a failure
  // here.
  if (ec == std::errc::result_out_of_range) {
    // Out of range one way or the other: read wider to tell which.
    long double wide = 0;
    std::from_chars(s.data(), s.data() + s.size(), wide, format);
    // For float32, "1e39" reads wide as 1e39 and fails, while "1e-60" stays below 1 and becomes
    // zero.
    if (std::fabs(wide) >= 1) {
      return Fail("floating-point literal \"{}\" is out of range for {}", text, type);
    }
    value = 0;
  } else if (ec != std::errc()) {
    return Fail("invalid floating-point literal \"{}\" for {}", text, type);
  }
  // Negating also keeps the sign of a zero, so "-0.0" gives negative zero.
  return ConstantValue(negative ? -value : value);
}

}  // namespace

bool IsPrimitiveType(std::string_view type) { return Contains(PrimitiveTypes, type); }
bool IsBuiltinType(std::string_view type) { return Contains(BuiltinTypes, type); }

// Matches exact, lower-case names without an array suffix. Whatever is not listed counts as a
// message, including a misspelled builtin, so this function never reports an error.
BuiltInType ToBuiltInType(std::string_view t) {
  if (t == "bool") return BuiltInType::kBool;
  if (t == "int8") return BuiltInType::kInt8;
  if (t == "int16") return BuiltInType::kInt16;
  if (t == "int32") return BuiltInType::kInt32;
  if (t == "int64") return BuiltInType::kInt64;
  if (t == "uint8" || t == "byte" || t == "char") return BuiltInType::kUint8;
  if (t == "uint16") return BuiltInType::kUint16;
  if (t == "uint32") return BuiltInType::kUint32;
  if (t == "uint64") return BuiltInType::kUint64;
  if (t == "float32") return BuiltInType::kFloat32;
  if (t == "float64") return BuiltInType::kFloat64;
  if (t == "string") return BuiltInType::kString;
  if (t == "time") return BuiltInType::kTime;
  if (t == "duration") return BuiltInType::kDuration;
  return BuiltInType::kMessage;
}

// Joins the parts between underscores with the first letter of each raised: "frame_id" becomes
// "FrameId". Empty parts vanish, so "a__b" gives "AB", and the other letters keep their case.
std::string ToMemberName(std::string_view name) {
  std::string out;
  std::size_t start = 0;
  // After the last part start is size + 1, which ends the loop; an empty name makes one pass and
  // yields an empty string.
  while (start <= name.size()) {
    std::size_t end = name.find('_', start);
    if (end == std::string_view::npos) {
      end = name.size();
    }
    std::string_view part = name.substr(start, end - start);
    if (!part.empty()) {
      out += strings::ToUpper(part.substr(0, 1));
      out.append(part.substr(1));
    }
    start = end + 1;
  }
  return out;
}

// Names the type of a single element; whether the field is an array is not visible here. A message
// becomes "geometry_msgs.Point", and byte and char both become "uint8".
std::string ToValueType(std::string_view package, std::string_view short_type) {
  switch (ToBuiltInType(short_type)) {
    case BuiltInType::kMessage:
      return fmt::format("{}.{}", package, short_type);
    case BuiltInType::kUint8:
      return "uint8";
    case BuiltInType::kTime:
      return "ros.Time";
    case BuiltInType::kDuration:
      return "ros.Duration";
    default:
      return std::string(short_type);
  }
}

// Gives the zero value as source text, again for one element. The integer types share the default
// "0", so a new non-integer type needs a case of its own.
std::string GetZeroValue(std::string_view package, std::string_view short_type) {
  switch (ToBuiltInType(short_type)) {
    case BuiltInType::kMessage:
      return fmt::format("{}.{}{{}}", package, short_type);
    case BuiltInType::kBool:
      return "false";
    case BuiltInType::kFloat32:
    case BuiltInType::kFloat64:
      return "0.0";
    case BuiltInType::kString:
      // The text is two quote characters, not an empty string.
      return "\"\"";
    case BuiltInType::kTime:
      return "ros.Time{}";
    case BuiltInType::kDuration:
      return "ros.Duration{}";
    default:
      return "0";
  }
}

Field NewField(std::string package, std::string type, std::string name, bool is_array, std::int32_t array_len) {
  Field f;
  // The derived members are computed from package, type and name before those are moved into the
  // field; moving first would leave them to work on emptied strings.
  f.BuiltInType = ToBuiltInType(type);
  f.IsBuiltin = f.BuiltInType != BuiltInType::kMessage;
  f.MemberName = ToMemberName(name);
  f.ValueType = ToValueType(package, type);
  f.ZeroValue = GetZeroValue(package, type);
  f.Package = std::move(package);
  f.Type = std::move(type);
  f.Name = std::move(name);
  f.IsArray = is_array;
  f.ArrayLen = array_len;
  return f;
}

std::string Field::String() const {
  // A negative length marks an array of open size. It is tested first because such a field has
  // IsArray set as well and would otherwise print as "[-1]".
  if (ArrayLen < 0) {
    return fmt::format("{}[] {}", Type, Name);
  }
  if (IsArray) {
    return fmt::format("{}[{}] {}", Type, ArrayLen, Name);
  }
  return fmt::format("{} {}", Type, Name);
}

// Prints the converted value, not the literal: "int32 X = 0x7" prints as "int32 X = 7". This text
// is therefore no substitute for the one that is hashed.
std::string Constant::String() const {
  const std::string value = std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_floating_point_v<V>) {
          return strings::GeneralNumberText(v);
        } else {
          return fmt::format("{}", v);  // int8 and uint8 as numbers too
        }
      },
      Value);
  return fmt::format("{} {} = {}", Type, Name, value);
}

// Lists constants before fields, so the original order between the two groups is not visible in
// the output.
std::string MsgSpec::String() const {
  std::string out = fmt::format("msg {} {{", FullName);
  for (const Constant& c : Constants) {
    out += "\n\t" + c.String();
  }
  for (const Field& f : Fields) {
    out += "\n\t" + f.String();
  }
  out += "\n}";
  return out;
}

// Gives, for example, "[pkg/Msg@2] ..." with the line number as the caller counted it.
std::string SyntaxError::String() const { return fmt::format("[{}@{}] {}", FullName, Line, Message); }

// The returned option owns its string and copies it into the spec, so it can outlive the caller's
// argument and be applied more than once.
MsgSpecOption OptionPackageName(std::string package) {
  return [package = std::move(package)](MsgSpec& spec) -> Status {
    spec.Package = package;
    return Ok();
  };
}

MsgSpecOption OptionShortName(std::string short_name) {
  return [short_name = std::move(short_name)](MsgSpec& spec) -> Status {
    spec.ShortName = short_name;
    return Ok();
  };
}

// Leaves MD5Sum unset; the loader fills it in once the nested messages are known.
Result<MsgSpec> NewMsgSpec(std::vector<Field> fields, std::vector<Constant> constants, std::string text,
                           std::string full_name, const std::vector<MsgSpecOption>& options) {
  MsgSpec spec;
  spec.Fields = std::move(fields);
  spec.Constants = std::move(constants);
  spec.Text = std::move(text);
  spec.FullName = std::move(full_name);
  // Options run in order on the filled spec, so a later one can override an earlier one, and the
  // first failure discards the spec.
  for (const MsgSpecOption& option : options) {
    if (Status s = option(spec); !s) {
      return Fail(std::move(s.error()));
    }
  }
  return spec;
}

// "std_msgs/Header" splits into package and name, "Bare" gets an empty package, and a second slash
// as in "a/b/c" is an error.
Result<ResourceName> packageResourceName(std::string_view full_name) {
  const std::size_t slash = full_name.find('/');
  if (slash == std::string_view::npos) {
    return ResourceName{"", std::string(full_name)};
  }
  if (full_name.find('/', slash + 1) != std::string_view::npos) {
    return Fail("Invalid name {}", full_name);
  }
  return ResourceName{std::string(full_name.substr(0, slash)), std::string(full_name.substr(slash + 1))};
}

// Used for field names and for the base of a type, which is why a slash is allowed after the first
// letter. Digits and underscores may not come first.
bool isLegalResourceBaseName(std::string_view name) {
  if (name.empty() || !IsLetter(name[0]) || name.find("//") != std::string_view::npos) {
    return false;
  }
  return std::all_of(name.begin() + 1, name.end(),
                     [](char c) { return IsLetter(c) || IsDigit(c) || c == '_' || c == '/'; });
}

bool isValidMsgType(std::string_view type) {
  if (type != strings::Trim(type)) {
    return false;
  }
  const std::size_t bracket = type.find('[');
  // Without a bracket the position is npos and substr returns the whole type, so both forms go
  // through the same check.
  if (!isLegalResourceBaseName(type.substr(0, bracket))) {
    return false;
  }
  if (bracket == std::string_view::npos) {
    return true;
  }
  std::string_view rest = type.substr(bracket);
  // Each round removes one bracket group. "int8[3][4]" passes this shape check and is refused
  // later by parseType, which reads one length only.
  while (!rest.empty()) {
    if (rest[0] != '[') {
      return false;
    }
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos ||
        !std::all_of(rest.begin() + 1, rest.begin() + static_cast<std::ptrdiff_t>(close), IsDigit)) {
      return false;
    }
    rest.remove_prefix(close + 1);
  }
  return true;
}

// Splits a type into package, base name and array length. It expects text that isValidMsgType has
// accepted, in particular a closing bracket at the end.
Result<ParsedType> parseType(std::string_view type) {
  ParsedType out;
  const std::size_t bracket = type.find('[');
  const std::string_view base = type.substr(0, bracket);
  const std::size_t slash = base.find('/');
  if (slash == std::string_view::npos) {
    out.Type = std::string(base);
  } else {
    out.Package = std::string(base.substr(0, slash));
    std::string_view rest = base.substr(slash + 1);
    out.Type = std::string(rest.substr(0, rest.find('/')));
  }
  if (bracket == std::string_view::npos) {
    return out;
  }
  out.IsArray = true;
  const std::string_view brackets = type.substr(bracket);
  // An open array is stored as length -1, the mark that Field::String looks for.
  if (brackets == "[]") {
    out.ArrayLen = -1;
    return out;
  }
  // Takes off the first and last characters. For "[3][4]" this leaves "3][4", where reading stops
  // at the bracket and the type fails.
  const std::string_view digits = brackets.substr(1, brackets.size() - 2);
  std::int32_t len = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), len, 10);
  // A length above 2147483647 fails through ec. The minus check matters because from_chars accepts
  // "-1", which would pass for an open array; emptiness is tested before digits[0] is read.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '-') {
    return Fail("invalid array length \"{}\" in type {}", digits, type);
  }
  out.ArrayLen = len;
  return out;
}

// Turns a literal into a value of the C++ type that belongs to the declared type, which then
// decides the alternative stored in the variant.
Result<ConstantValue> convertConstantValue(std::string_view type, std::string_view text) {
  if (type == "bool") {
    if (text == "None" || text == "False") {
      return ConstantValue(false);
    }
    if (text == "True") {
      return ConstantValue(true);
    }
    // Other booleans are plain decimal numbers, with anything but zero being true: "2" is true,
    // while "-1", "0x1" and lower-case "true" fail.
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 10);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
      return Fail("Inavalid constant literal for bool: [{}]", text);
    }
    return ConstantValue(n != 0);
  }
  // byte takes the signed range, -128 to 127, and char below takes the unsigned one, 0 to 255.
  if (type == "int8" || type == "byte") return ReadInteger<std::int8_t>(type, text);
  if (type == "int16") return ReadInteger<std::int16_t>(type, text);
  if (type == "int32") return ReadInteger<std::int32_t>(type, text);
  if (type == "int64") return ReadInteger<std::int64_t>(type, text);
  if (type == "uint8" || type == "char") return ReadInteger<std::uint8_t>(type, text);
  if (type == "uint16") return ReadInteger<std::uint16_t>(type, text);
  if (type == "uint32") return ReadInteger<std::uint32_t>(type, text);
  if (type == "uint64") return ReadInteger<std::uint64_t>(type, text);
  if (type == "float32") return ReadFloat<float>(type, text);
  if (type == "float64") return ReadFloat<double>(type, text);
  // The converted value is trimmed; trailing blanks survive only in the literal text that
  // LoadConstantLine stores beside it.
  if (type == "string") return ConstantValue(std::string(strings::Trim(text)));
  // LoadConstantLine has already refused such types, so this answers callers that come here
  // directly.
  return Fail("[{}] is not a legal constant type", type);
}

}  // namespace tarvo::msgdefs
