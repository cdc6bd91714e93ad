// The JSON form read into a dynamic message, through the JSON library's
// event interface: members in document order, each number with its own text.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/quote.h"
#include "corelib/strings/strings.h"
#include "mavwire/dialect.h"
#include "mavwire/message.h"
#include "mavwire/value_forms.h"

namespace tarvo::mavwire {

namespace {

// Causes for a member that is a bare number, placed under the field's name by FieldFailure. In an
// integer field 1.5 gives kNoEnd, while 9223372036854775808, one past the signed 64-bit range,
// gives kOverflow.
constexpr std::string_view kNoEnd = "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol";
constexpr std::string_view kOverflow = "Value is number, but overflowed while parsing";
// The smallest magnitude that rounds to infinity in single precision.
constexpr double kFloatOverflow = 0x1.ffffffp+127;

// Large magnitudes are mapped to infinity by hand, because C++ leaves a cast outside the target's
// range undefined. The limit lies halfway between the largest float and the next power of two,
// where a tie rounds up; 1e39 becomes +infinity.
float ToFloat32(double d) {
  if (std::isnan(d) || std::isinf(d)) {
    return static_cast<float>(d);
  }
  if (std::fabs(d) >= kFloatOverflow) {
    return d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  return static_cast<float>(d);
}

// Defined by exclusion: a new field type counts as an integer until it is listed here.
bool IsInteger(DialectFieldType t) {
  return t != DialectFieldType::kNone && t != DialectFieldType::kFloat32 && t != DialectFieldType::kFloat64 &&
         t != DialectFieldType::kString;
}

bool IsFloat(DialectFieldType t) { return t == DialectFieldType::kFloat32 || t == DialectFieldType::kFloat64; }

std::string NumberError(std::string_view function, std::string_view text, bool range) {
  return fmt::format("strconv.{}: parsing {}: {}", function, strings::QuoteText(text),
                     range ? "value out of range" : "invalid syntax");
}

bool LowerEquals(std::string_view s, std::string_view lower) {
  return strings::EqualFold(s, lower);
}

bool IsDigit(char c, bool hex) {
  return (c >= '0' && c <= '9') || (hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
}

// A floating-point text: decimal or hexadecimal notation with an optional
// sign, "nan" (unsigned) or "inf"/"infinity" (signed) in any case.
Result<double> ParseFloatText(std::string_view text) {
  // The grammar is checked by hand before strtod runs, since strtod also takes leading spaces, a
  // signed "nan" and a hexadecimal number without an exponent. So " 1" and "0x10" are refused,
  // while "0x1p4" gives 16.
  std::string_view s = text;
  bool negative = false;
  bool signed_text = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    signed_text = true;
    s.remove_prefix(1);
  }
  if (LowerEquals(s, "inf") || LowerEquals(s, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A signed "nan" falls through to the scan below, which finds no digits and reports invalid
  // syntax.
  if (!signed_text && LowerEquals(s, "nan")) {
    return std::numeric_limits<double>::quiet_NaN();
  }
  const bool hex = s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  std::size_t i = hex ? 2 : 0;
  // Digits on both sides of the dot are counted together, so "5." and ".5" pass and "." does not.
  std::size_t digits = 0;
  bool dot = false;
  for (; i < s.size(); ++i) {
    if (IsDigit(s[i], hex)) {
      ++digits;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  bool valid = digits > 0;
  const char exp_letter = hex ? 'p' : 'e';
  if (valid && i < s.size() && strings::ToLower(s[i]) == exp_letter) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    std::size_t exp_digits = 0;
    for (; i < s.size() && IsDigit(s[i], false); ++i) {
      ++exp_digits;
    }
    valid = exp_digits > 0;
  } else if (hex) {
    valid = false;  // a hexadecimal mantissa needs its exponent
  }
  if (!valid || i != s.size()) {
    return Fail(Error(NumberError("ParseFloat", text, false)));
  }
  // strtod needs a terminating null, which a string_view does not promise.
  const std::string copy(text);
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(copy.c_str(), &end);
  if (end != copy.c_str() + copy.size()) {
    return Fail(Error(NumberError("ParseFloat", text, false)));
  }
  // The spelled infinities have returned above, so an infinity here means overflow, as with
  // "1e999".
  if (std::isinf(value)) {
    return Fail(Error(NumberError("ParseFloat", text, true)));
  }
  return value;
}

// An integer reduced to the field's width by its low-order bits.
Value IntegerValue(DialectFieldType t, std::int64_t v) {
  // Going through the unsigned type of the same width keeps the low bits: 300 becomes 44 in a
  // uint8 field, 200 becomes -56 in an int8 field, and -1 becomes 255 in a uint8 field. Callers
  // test IsInteger first, which leaves kUint64 for the default branch.
  switch (t) {
    case DialectFieldType::kInt8:
      return static_cast<std::int8_t>(static_cast<std::uint8_t>(v));
    case DialectFieldType::kUint8:
      return static_cast<std::uint8_t>(v);
    case DialectFieldType::kInt16:
      return static_cast<std::int16_t>(static_cast<std::uint16_t>(v));
    case DialectFieldType::kUint16:
      return static_cast<std::uint16_t>(v);
    case DialectFieldType::kInt32:
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
    case DialectFieldType::kUint32:
      return static_cast<std::uint32_t>(v);
    case DialectFieldType::kInt64:
      return v;
    default:
      return static_cast<std::uint64_t>(v);
  }
}

// Appends one reduced integer to a list of the field's element type.
void AppendInteger(Value& list, std::int64_t v) {
  // Does nothing when the variant holds a single value or a list of floats or texts.
  std::visit(
      [v](auto& l) {
        using L = std::decay_t<decltype(l)>;
        if constexpr (IsList<L>) {
          using E = typename L::value_type;
          if constexpr (std::is_integral_v<E>) {
            l.push_back(static_cast<E>(static_cast<std::make_unsigned_t<E>>(v)));
          }
        }
      },
      list);
}

void AppendFloat(Value& list, double d) {
  if (auto* l32 = std::get_if<std::vector<JsonFloat32>>(&list)) {
    l32->emplace_back(ToFloat32(d));
  } else if (auto* l64 = std::get_if<std::vector<JsonFloat64>>(&list)) {
    l64->emplace_back(d);
  }
}

Value FloatValue(DialectFieldType t, double d) {
  if (t == DialectFieldType::kFloat32) {
    return JsonFloat32(ToFloat32(d));
  }
  return JsonFloat64(d);
}

// An empty list of the field's element form.
Value EmptyList(DialectFieldType t) {
  if (t == DialectFieldType::kString) {
    return std::vector<std::string>{};
  }
  // Starts as the first alternative, a single int8; the fold below replaces it with the
  // alternative whose position equals index.
  Value v;
  const std::size_t index = FormIndex(t, true);
  // Value's alternatives are default-constructible; pick by index.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((I == index ? (v.emplace<I>(), 0) : 0), ...);
  }(std::make_index_sequence<std::variant_size_v<Value>>{});
  return v;
}

Result<std::string> Base64Bytes(std::string_view text) {
  // Line breaks are ignored; a failure names the offset in the text as given.
  if (text.find_first_of("\r\n") == std::string_view::npos) {
    return strings::Base64Decode(text);
  }
  // origin[i] is the position in the given text of the i-th kept character. For "ab", a line feed
  // and "*d", the kept text is "ab*d" and origin is 0, 1, 3, 4, so a failure at 2 is reported as
  // 3.
  std::string compact;
  std::vector<std::size_t> origin;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') {
      compact += text[i];
      origin.push_back(i);
    }
  }
  auto decoded = strings::Base64Decode(compact);
  if (decoded) {
    return decoded;
  }
  // The offset is read from the number after the last space of the decoder's message, so this
  // depends on that wording. An offset past the kept characters is reported as the length of the
  // given text.
  const std::string& message = decoded.error().message();
  const auto space = message.rfind(' ');
  const std::size_t at = space == std::string::npos ? 0 : std::strtoull(message.c_str() + space + 1, nullptr, 10);
  const std::size_t offset = at < origin.size() ? origin[at] : text.size();
  return Fail("illegal base64 data at input byte {}", offset);
}

// The texts of the numbers of JSON text, in document order. The JSON
// library hands integers over as values only; a member's own text keeps what
// the value loses (the sign of -0 for a float field).
class NumberTokens {
 public:
  explicit NumberTokens(std::string_view text) : text_(text) {}

  // Must be called once per number event, including numbers inside skipped values; a missed call
  // would give later members the wrong text. Strings are stepped over, so digits in names and
  // texts do not count.
  std::string_view Next() {
    bool in_string = false;
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (in_string) {
        // A backslash takes the following character with it, so an escaped quote does not end the
        // string.
        if (c == '\\') {
          ++pos_;
        } else if (c == '"') {
          in_string = false;
        }
        ++pos_;
        continue;
      }
      if (c == '"') {
        in_string = true;
        ++pos_;
        continue;
      }
      if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && std::string_view("0123456789+-.eE").find(text_[pos_]) != std::string_view::npos) {
          ++pos_;
        }
        return text_.substr(start, pos_ - start);
      }
      ++pos_;
    }
    return {};
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Receives the parser's events and stores members as they complete. Depth 1 is the inside of the
// outer object and depth 2 the inside of a member's array; objects as values and arrays within
// arrays are skipped whole. key() chooses field_ and type_, and the value events that follow rely
// on them. A handler returns false to stop the parser, with the reason left in error.
class JsonReader {
 public:
  JsonReader(DynamicMessage& m, std::string_view text) : m_(m), numbers_(text) {}

  std::optional<Error> error;

  // null is skipped wherever it stands.
  bool null() { return Started(); }

  // Stored whatever the field's type; within an array it is dropped.
  bool boolean(bool b) {
    if (!Started()) {
      return false;
    }
    if (depth_ == 1 && !skipping()) {
      Store(b);
    }
    return true;
  }

  bool number_integer(std::int64_t v) { return Integer(v, std::string(numbers_.Next()), false); }

  // Values above the signed 64-bit maximum are marked as overflow and passed as 0. A float field
  // still gets the right number, because Integer reads it from the text.
  bool number_unsigned(std::uint64_t v) {
    const std::string text(numbers_.Next());
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Integer(0, text, true);
    }
    return Integer(static_cast<std::int64_t>(v), text, false);
  }

  // The token is taken and dropped to keep numbers_ in step; raw already holds the text.
  bool number_float(double d, const std::string& raw) {
    numbers_.Next();
    return Float(d, raw);
  }

  // Reached for numbers with a fraction or exponent, for integers too long for 64 bits, and from
  // parse_error with an infinity. While skipping, Started() is true, so the early return lets the
  // parser go on.
  bool Float(double d, const std::string& raw) {
    if (skipping() || !Started()) {
      return Started();
    }
    const DialectFieldType t = type_;
    if (depth_ == 1) {
      if (IsFloat(t) && !std::isinf(d)) {
        Store(FloatValue(t, d));
        return true;
      }
      if (IsFloat(t) || IsInteger(t) || t == DialectFieldType::kString) {
        // A fraction, an exponent or an integer out of range for a whole
        // number field; a float out of double range.
        const bool overflow = !IsFloat(t) && raw.find_first_of(".eE") == std::string::npos;
        return FieldFailure(Error(std::string(overflow ? kOverflow : kNoEnd)));
      }
      return true;
    }
    // An array element.
    if (IsFloat(t)) {
      if (std::isinf(d)) {
        return FieldFailure(Error(NumberError("ParseFloat", raw, true)));
      }
      AppendFloat(list_, d);
    } else if (IsInteger(t)) {
      // Without a dot or exponent the text is a whole number too large for 64 bits, reported as
      // out of range; 1.5 is reported as invalid syntax.
      const bool overflow = raw.find_first_of(".eE") == std::string::npos;
      return FieldFailure(Error(NumberError("ParseInt", raw, overflow)));
    }
    return true;
  }

  bool string(std::string& s) {
    if (skipping() || !Started()) {
      return Started();
    }
    const DialectFieldType t = type_;
    if (depth_ == 1) {
      // For a uint8 field the text is Base64 whether or not the field is an array, and a list of
      // bytes is stored.
      if (t == DialectFieldType::kUint8) {
        auto bytes = Base64Bytes(s);
        if (!bytes) {
          error = Error("Byte Array Field: " + field_->OriginalName, std::move(bytes.error()));
          return false;
        }
        Store(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
      } else if (IsFloat(t)) {
        auto d = ParseFloatText(s);
        if (!d) {
          return FieldFailure(std::move(d.error()));
        }
        Store(FloatValue(t, *d));
      } else {
        // Other fields take the text as it is, even integer ones; no form check is made on this
        // path.
        Store(std::move(s));
      }
      return true;
    }
    if (IsFloat(t)) {
      auto d = ParseFloatText(s);
      if (!d) {
        return FieldFailure(std::move(d.error()));
      }
      AppendFloat(list_, *d);
    } else if (t == DialectFieldType::kString) {
      // Text elements for integer fields match neither branch and are dropped.
      std::get<std::vector<std::string>>(list_).push_back(std::move(s));
    }
    return true;
  }

  bool binary(nlohmann::json::binary_t&) { return true; }

  bool start_object(std::size_t) {
    if (!Enter()) {
      return false;
    }
    if (depth_ == 1) {
      started_ = true;
    } else if (skip_from_ == 0) {
      // Marks the depth where skipping starts. Deeper containers leave the mark alone, so it is
      // cleared when this same object closes.
      skip_from_ = depth_;
    }
    return true;
  }

  bool end_object() { return Leave(); }

  bool start_array(std::size_t) {
    if (!Enter()) {
      return false;
    }
    if (depth_ == 1) {
      error = Error("JSON text is not an object");
      return false;
    }
    // A member's own array starts a fresh list. An array inside it is skipped, so for an int32
    // field [1,[2],3] gives 1, 3.
    if (depth_ == 2 && skip_from_ == 0) {
      list_ = EmptyList(type_);
    } else if (skip_from_ == 0) {
      skip_from_ = depth_;
    }
    return true;
  }

  bool end_array() {
    // The list is stored before Leave lowers the depth, and only if this array was not itself part
    // of a skipped value.
    if (depth_ == 2 && skip_from_ == 0) {
      Store(std::move(list_));
    }
    return Leave();
  }

  // Names inside skipped objects are ignored, so field_ still belongs to the outer member. An
  // unknown name at depth 1 ends the reading.
  bool key(std::string& name) {
    if (depth_ != 1 || skipping()) {
      return true;
    }
    field_ = nullptr;
    for (const libgen::OutField& f : m_.T->Msg.Fields) {
      if (f.OriginalName == name) {
        field_ = &f;
        break;
      }
    }
    if (field_ == nullptr) {
      error = Error("Field Unknown: " + name);
      return false;
    }
    type_ = DialectFieldTypeFromName(field_->Type);
    return true;
  }

  bool parse_error(std::size_t, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // A number beyond double range: the library stops there, and the
    // number's field reports it as it reports any number it cannot hold.
    constexpr int kNumberOverflow = 406;
    // The conditions keep out the cases in which Float would accept the number and set no error,
    // such as an element of a string array; those get the library's own message below.
    if (ex.id == kNumberOverflow && started_ && field_ != nullptr && !skipping() && (depth_ == 1 || depth_ == 2) &&
        type_ != DialectFieldType::kNone && !(depth_ == 2 && type_ == DialectFieldType::kString)) {
      const double inf = last_token.starts_with('-') ? -std::numeric_limits<double>::infinity()
                                                     : std::numeric_limits<double>::infinity();
      Float(inf, last_token);
      return false;
    }
    error = Error(ex.what());
    return false;
  }

 private:
  // False until the outer object opens, so a bare value such as 5 fails with this error.
  bool Started() {
    if (!started_) {
      error = Error("JSON text is not an object");
    }
    return started_;
  }

  bool skipping() const { return skip_from_ != 0; }

  bool Enter() {
    if (depth_ == 0 && started_) {
      return true;  // the parser reports the trailing text itself
    }
    // The limit also counts skipped values, so nesting is bounded even where nothing is stored.
    if (++depth_ > canonical_json::kMaxDepth) {
      error = Error(fmt::format("JSON text nested deeper than {} levels", canonical_json::kMaxDepth));
      return false;
    }
    return true;
  }

  bool Leave() {
    // Compared before the depth drops, because skip_from_ holds the depth inside the skipped
    // container.
    if (skip_from_ == depth_) {
      skip_from_ = 0;
    }
    --depth_;
    return true;
  }

  // v is the value for integer fields and text the source for float fields. A whole number for a
  // string field that fits is passed over without storing anything.
  bool Integer(std::int64_t v, const std::string& text, bool overflow) {
    if (skipping() || !Started()) {
      return Started();
    }
    const DialectFieldType t = type_;
    if (depth_ == 1) {
      if (overflow && (IsInteger(t) || t == DialectFieldType::kString)) {
        return FieldFailure(Error(std::string(kOverflow)));
      }
      if (IsFloat(t)) {
        // The value as a double: from the text, which holds every digit.
        Store(FloatValue(t, std::strtod(text.c_str(), nullptr)));
      } else if (IsInteger(t)) {
        Store(IntegerValue(t, v));
      }
      return true;
    }
    if (IsFloat(t)) {
      // Reading the text keeps the sign of -0, which the integer 0 has lost.
      AppendFloat(list_, std::strtod(text.c_str(), nullptr));
    } else if (IsInteger(t)) {
      if (overflow) {
        return FieldFailure(Error(NumberError("ParseInt", text, true)));
      }
      AppendInteger(list_, v);
    }
    return true;
  }

  // Uses field_ without a check, so a key must have been accepted before.
  bool FieldFailure(Error cause) {
    error = Error("Field: " + field_->OriginalName, std::move(cause));
    return false;
  }

  // Writes to the map directly, without the form check of SetFieldOf. A repeated name replaces the
  // earlier value, while a null leaves it in place.
  void Store(Value v) { m_.Fields.insert_or_assign(field_->OriginalName, std::move(v)); }

  DynamicMessage& m_;
  std::size_t depth_ = 0;
  bool started_ = false;
  // The depth at which a skipped value began, or 0.
  std::size_t skip_from_ = 0;
  NumberTokens numbers_;
  const libgen::OutField* field_ = nullptr;
  DialectFieldType type_ = DialectFieldType::kNone;
  // Elements collect here until end_array moves them into the map, so an array that fails midway
  // stores nothing.
  Value list_;
};

}  // namespace

// The map is not cleared first: fields the text does not name keep their values.
Status DynamicMessage::UnmarshalJSON(std::string_view text) {
  JsonReader reader(*this, text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.data(), text.data() + text.size(), &reader);
  } catch (const std::exception& e) {
    return Fail("{}", e.what());
  }
  // The reader's own error comes first, as it names the field; the general text serves when
  // parsing fails without one.
  if (!ok || reader.error) {
    return Fail(reader.error.value_or(Error("invalid JSON text")));
  }
  return Ok();
}

}  // namespace tarvo::mavwire
