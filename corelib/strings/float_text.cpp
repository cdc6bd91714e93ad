/*
 * Turns floats and doubles into decimal text along two routes. The JSON, general and plain forms
 * have ShortestDigits split the number into sign, digits and decimal exponent, then let Exponent
 * or Plain lay those digits out. The fixed and shortest forms pass on the text of std::to_chars
 * itself. The templates keep float and double apart because the shortest digits depend on the
 * width. NaN and infinities must be answered before any digits are taken; the JSON form leaves
 * that to its caller.
 */
#include "corelib/strings/float_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

namespace tarvo::strings {

namespace {

// The shortest round-trip digits of a number: value = ±d.ddd × 10^exp.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading zeros, except the single digit of 0
  // Power of ten of the first digit: 0.0015 has digits "15" and exp -3.
  int exp = 0;
};

template <class F>
Digits ShortestDigits(F value) {
  char buf[64];
  // Without a precision, to_chars writes the fewest digits that read back as the value. Scientific
  // format puts one digit before the point, so 1500000 comes as "1.5e+06" and splits into "15" and
  // 6.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);
  Digits d;
  if (!text.empty() && text.front() == '-') {
    d.negative = true;
    text.remove_prefix(1);
  }
  const auto e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') {
      d.digits += c;
    }
  }
  if (e != std::string_view::npos) {
    // The copy gives atoi the terminating zero that a string_view lacks; atoi reads the sign and
    // leading zeros, so "-07" is -7.
    d.exp = std::atoi(std::string(text.substr(e + 1)).c_str());
  }
  // Exponent reads digits[0], so the digits must not stay empty even when to_chars fails.
  if (d.digits.empty()) {
    d.digits.push_back('0');
  }
  return d;
}

std::string Exponent(const Digits& d, bool pad_two) {
  std::string out = d.negative ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  out += d.exp < 0 ? '-' : '+';
  std::string e = std::to_string(std::abs(d.exp));
  if (pad_two && e.size() < 2) {
    e.insert(e.begin(), '0');
  }
  return out + e;
}

std::string Plain(const Digits& d) {
  std::string out = d.negative ? "-" : "";
  const int n = static_cast<int>(d.digits.size());
  // The first digit stands -exp places after the point, so "15" with exp -3 gets two zeros and
  // reads 0.0015.
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out += d.digits;
    return out;
  }
  // The whole part has exp + 1 digits. With "15" and exp 6 that is 7, so five zeros follow:
  // 1500000.
  if (d.exp + 1 >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exp + 1 - n), '0');
    return out;
  }
  out.append(d.digits, 0, static_cast<std::size_t>(d.exp + 1));
  out += '.';
  out.append(d.digits, static_cast<std::size_t>(d.exp + 1));
  return out;
}

template <class F>
std::string JSONText(F value) {
  const Digits d = ShortestDigits(value);
  const F magnitude = std::fabs(value);
  // Zero is below the lower limit but must stay plain. The limits are rounded to F, so a float
  // 1e-6 equals its limit and stays plain too.
  if (magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21))) {
    return Exponent(d, false);
  }
  return Plain(d);
}

// "NaN", "+Inf" or "-Inf"; nothing for a finite value.
template <class F>
std::optional<std::string> NotFiniteText(F value) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return std::nullopt;
}

template <class F>
std::string GeneralText(F value) {
  if (auto special = NotFiniteText(value)) {
    return *special;
  }
  const Digits d = ShortestDigits(value);
  // exp 5 (123456) is still plain and exp 6 (1000000) gives "1e+06". No digit is dropped in either
  // layout.
  if (d.digits != "0" && (d.exp < -4 || d.exp >= 6)) {
    return Exponent(d, true);
  }
  return Plain(d);
}

template <class F>
std::string PlainText(F value) {
  if (auto special = NotFiniteText(value)) {
    return *special;
  }
  return Plain(ShortestDigits(value));
}

// What std::to_chars writes in the given format, or without one, for a
// finite value. Room enough for the longest fixed text of a double (about 330
// characters for the smallest subnormal).
std::string CharsText(double value, std::optional<std::chars_format> format) {
  if (auto special = NotFiniteText(value)) {
    return *special;
  }
  char buf[512];
  // The overload without a format picks the shorter notation by itself, which is why an absent
  // format needs its own call.
  const auto written = format ? std::to_chars(buf, buf + sizeof buf, value, *format)
                              : std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, written.ec == std::errc() ? written.ptr : buf);
}

}  // namespace

std::string FixedNumberText(double value) { return CharsText(value, std::chars_format::fixed); }
std::string ShortestNumberText(double value) { return CharsText(value, std::nullopt); }
std::string JSONNumberText(double value) { return JSONText(value); }
std::string JSONNumberText(float value) { return JSONText(value); }
std::string GeneralNumberText(double value) { return GeneralText(value); }
std::string GeneralNumberText(float value) { return GeneralText(value); }
std::string PlainNumberText(double value) { return PlainText(value); }
std::string PlainNumberText(float value) { return PlainText(value); }

double ShortestFloatAsDouble(float value) {
  if (!std::isfinite(value)) {
    return static_cast<double>(value);
  }
  char buf[64];
  const auto written = std::to_chars(buf, buf + sizeof buf, value);
  double out = 0;
  // The digits were chosen at float width and are now rounded to the nearest double; a plain cast
  // would keep the float's binary value instead.
  std::from_chars(buf, written.ptr, out);
  return out;
}

}  // namespace tarvo::strings
