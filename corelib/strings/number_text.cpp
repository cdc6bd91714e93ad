/*
 * Reads integers and floats from text and reports failures with the function's name and the whole
 * original text. ParseUint and ParseInt share ReadUnsigned; ParseInt takes the sign off first and
 * applies the signed limits afterwards. ParseFloat checks the syntax itself while building a copy
 * without underscores, which it then gives to strtof or strtod. A syntax error takes precedence
 * over a range error in all of them.
 */
#include "corelib/strings/number_text.h"

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "corelib/strings/integer_text.h"
#include "corelib/strings/strings.h"

namespace tarvo::strings {
namespace {

Error Syntax(std::string_view fn, std::string_view text) {
  return Error(fmt::format("{}: parsing \"{}\": invalid syntax", fn, text));
}
Error Range(std::string_view fn, std::string_view text) {
  return Error(fmt::format("{}: parsing \"{}\": value out of range", fn, text));
}

// The unsigned reading of text without a sign; orig is the whole text for
// messages and the underscore check.
Result<std::uint64_t> ReadUnsigned(std::string_view fn, std::string_view orig, std::string_view s, int base,
                                   int bits) {
  if (s.empty()) {
    return Fail(Syntax(fn, orig));
  }
  // TakeBasePrefix overwrites base, so the fact that it was 0 is kept: underscores are accepted
  // only then.
  const bool base0 = base == 0;
  if (base0) {
    base = TakeBasePrefix(s);
  }
  // A shift by 64 would be undefined, so the full width has its own branch; 8 bits give 255.
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  bool underscores = false;
  bool range = false;
  for (const char c : s) {
    int d = 0;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (ToLower(c) >= 'a' && ToLower(c) <= 'z') {
      d = ToLower(c) - 'a' + 10;
    } else {
      return Fail(Syntax(fn, orig));
    }
    // Letters give 10 to 35, so this rejects both 'g' in base 16 and '9' in base 8.
    if (d >= base) {
      return Fail(Syntax(fn, orig));
    }
    if (range) {
      continue;  // keep checking the syntax of the rest
    }
    const auto b = static_cast<std::uint64_t>(base);
    // Tests n * b + d > max without overflowing. With max 255, base 10 and n 25, the digit 6 gives
    // (255 - 6) / 10 = 24, below 25, so 256 is out of range, while the digit 5 gives 25 and 255
    // passes.
    if (n > (max - static_cast<std::uint64_t>(d)) / b) {
      range = true;
      continue;
    }
    n = n * b + static_cast<std::uint64_t>(d);
  }
  // The check needs the original text: in "0x_ff" the underscore is allowed because of the prefix,
  // which s no longer has.
  if (underscores && !UnderscoresBetweenDigits(orig)) {
    return Fail(Syntax(fn, orig));
  }
  if (range) {
    return Fail(Range(fn, orig));
  }
  return n;
}

}  // namespace

Result<std::uint64_t> ParseUint(std::string_view text, int base, int bits) {
  return ReadUnsigned("ParseUint", text, text, base, bits);
}

Result<std::int64_t> ParseInt(std::string_view text, int base, int bits) {
  constexpr std::string_view fn = "ParseInt";
  if (text.empty()) {
    return Fail(Syntax(fn, text));
  }
  std::string_view s = text;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // The magnitude is read at 64 bits whatever bits says, since the limit depends on the sign and
  // is applied below.
  auto un = ReadUnsigned(fn, text, s, base, 64);
  if (!un) {
    return Fail(un.error());
  }
  // The negative side reaches one further: with 8 bits the cutoff is 128, so "-128" passes and
  // "128" does not. bits must be from 1 to 64 for the shift to be defined.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!negative && *un >= cutoff) || (negative && *un > cutoff)) {
    return Fail(Range(fn, text));
  }
  // Two's complement negation of the magnitude, without signed overflow.
  const std::uint64_t bits_value = negative ? (~*un + 1) : *un;
  return static_cast<std::int64_t>(bits_value);
}

Result<double> ParseFloat(std::string_view text, int bits) {
  constexpr std::string_view fn = "ParseFloat";
  std::string_view s = text;
  std::string clean;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    clean += s[0];
    s.remove_prefix(1);
  }
  std::string lower;
  for (const char c : s) {
    lower += ToLower(c);
  }
  // These words are settled before the digit scan, which would reject them. A sign counts for
  // infinity and is dropped for NaN.
  if (lower == "inf" || lower == "infinity" || lower == "nan") {
    if (lower == "nan") {
      return std::numeric_limits<double>::quiet_NaN();
    }
    return (clean == "-" ? -1.0 : 1.0) * std::numeric_limits<double>::infinity();
  }
  // The syntax, checked here so that the C reader sees only what we accept.
  std::size_t i = 0;
  bool hex = false;
  bool underscores = false;
  if (s.size() >= 2 && s[0] == '0' && ToLower(s[1]) == 'x') {
    hex = true;
    clean += "0x";
    i = 2;
  }
  bool digits = false;
  bool dot = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    // Underscores are left out of clean because strtod would stop at them; their places are
    // checked later on the original text.
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (dot) {
        return Fail(Syntax(fn, text));
      }
      dot = true;
      clean += c;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && ToLower(c) >= 'a' && ToLower(c) <= 'f')) {
      digits = true;
      clean += c;
      continue;
    }
    break;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." does not.
  if (!digits) {
    return Fail(Syntax(fn, text));
  }
  if (i < s.size()) {
    const char e = ToLower(s[i]);
    // In hexadecimal 'e' is a digit, already taken by the loop above, so the exponent is marked by
    // 'p' there.
    if ((hex && e != 'p') || (!hex && e != 'e')) {
      return Fail(Syntax(fn, text));
    }
    clean += e;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      clean += s[i];
      ++i;
    }
    bool exp_digits = false;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      if (c == '_') {
        underscores = true;
        continue;
      }
      if (c < '0' || c > '9') {
        return Fail(Syntax(fn, text));
      }
      exp_digits = true;
      clean += c;
    }
    if (!exp_digits) {
      return Fail(Syntax(fn, text));
    }
  } else if (hex) {
    return Fail(Syntax(fn, text));  // a hexadecimal float needs its binary exponent
  }
  if (underscores && !UnderscoresBetweenDigits(text)) {
    return Fail(Syntax(fn, text));
  }
  // strtod sets errno on failure but does not clear it on success, so an old ERANGE must be
  // removed first.
  errno = 0;
  char* end = nullptr;
  double value = 0;
  if (bits == 32) {
    // strtof rounds the decimal text to a float once; going through strtod and narrowing would
    // round twice.
    value = static_cast<double>(std::strtof(clean.c_str(), &end));
  } else {
    value = std::strtod(clean.c_str(), &end);
  }
  if (end == nullptr || *end != '\0') {
    return Fail(Syntax(fn, text));
  }
  // ERANGE can also report an underflow, so the infinity test tells them apart: "1e400" fails,
  // "1e-400" does not.
  if (errno == ERANGE && std::isinf(value)) {
    return Fail(Range(fn, text));
  }
  return value;  // an underflow gives the nearest value, zero or subnormal
}

}  // namespace tarvo::strings
