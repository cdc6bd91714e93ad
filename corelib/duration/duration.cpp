/*
 * Converts between text such as "1h30m" and a count of nanoseconds. Parse eats its way through a
 * view of the text, one number and unit per turn of the loop, and adds unsigned magnitudes into a
 * total; the sign is set aside first and applied last. Format splits a magnitude back into units
 * and leaves decimals to WithFraction. Both directions work with magnitudes up to 2^63, one more
 * than the largest positive count, so the most negative duration survives the trip.
 */
#include "corelib/duration/duration.h"

#include <fmt/core.h>

#include <cstdint>
#include <limits>
#include <string>

namespace tarvo::duration {
namespace {

constexpr std::uint64_t kNanosecond = 1;
constexpr std::uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr std::uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
constexpr std::uint64_t kMinute = 60 * kSecond;
constexpr std::uint64_t kHour = 60 * kMinute;

// The magnitude of the most negative duration; the largest positive one is
// one less.
constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The multiplier of a unit, or 0 when the unit is unknown.
std::uint64_t UnitValue(std::string_view unit) {
  if (unit == "ns") return kNanosecond;
  // "us", the micro sign U+00B5 and the Greek letter mu U+03BC.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return kMicrosecond;
  if (unit == "ms") return kMillisecond;
  if (unit == "s") return kSecond;
  if (unit == "m") return kMinute;
  if (unit == "h") return kHour;
  // Zero can mean "unknown" because no unit has that value; Parse must test for it before dividing
  // by the result.
  return 0;
}

Error Invalid(std::string_view text) { return Errorf("invalid duration \"{}\"", text); }
Error OutOfRange(std::string_view text) { return Errorf("duration \"{}\" out of range", text); }

// Writes v / 10^digits with its fraction, trailing zeros of the fraction
// dropped (and no "." for a whole number).
std::string WithFraction(std::uint64_t v, int digits) {
  std::uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    // The padding keeps leading zeros of the fraction: v = 1000000001 with 9 digits leaves frac =
    // 1, which must read "000000001".
    std::string f = fmt::format("{:0{}}", frac, digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
  }
  return out;
}

}  // namespace

Result<std::chrono::nanoseconds> Parse(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Tested once the sign is gone, so "-0" and "+0" pass too; "00" does not match and fails later
  // for lack of a unit.
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return Fail(Invalid(text));
  }

  std::uint64_t total = 0;
  while (!s.empty()) {
    // The unit scan stops at a digit, a dot or the end, so this can fail only at the first number,
    // as with the second sign of "--1s".
    if (!(s.front() == '.' || IsDigit(s.front()))) {
      return Fail(Invalid(text));
    }
    // Whole part.
    std::uint64_t whole = 0;
    bool have_whole = false;
    while (!s.empty() && IsDigit(s.front())) {
      const auto digit = static_cast<std::uint64_t>(s.front() - '0');
      // Checked before multiplying: after 922337203685477580 a digit 8 still gives exactly 2^63,
      // while a 9 lowers the limit to 922337203685477579 and is refused.
      if (whole > (kMaxMagnitude - digit) / 10) {
        return Fail(OutOfRange(text));
      }
      whole = whole * 10 + digit;
      have_whole = true;
      s.remove_prefix(1);
    }
    // Fraction: digits beyond what 63 bits hold are read and ignored.
    std::uint64_t frac = 0;
    double scale = 1;
    bool have_frac = false;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      bool overflowed = false;
      while (!s.empty() && IsDigit(s.front())) {
        const auto digit = static_cast<std::uint64_t>(s.front() - '0');
        have_frac = true;
        // After the first digit that does not fit, overflowed stays set; otherwise a later,
        // smaller digit could be appended at the wrong decimal place.
        if (!overflowed && frac <= (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
          frac = frac * 10 + digit;
          scale *= 10;
        } else {
          overflowed = true;
        }
        s.remove_prefix(1);
      }
    }
    if (!have_whole && !have_frac) {
      return Fail(Invalid(text));
    }
    // Unit: everything up to the next number.
    std::size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    if (n == 0) {
      return Fail(Errorf("missing unit in duration \"{}\"", text));
    }
    const std::string_view unit = s.substr(0, n);
    s.remove_prefix(n);
    const std::uint64_t unit_ns = UnitValue(unit);
    if (unit_ns == 0) {
      return Fail(Errorf("unknown unit \"{}\" in duration \"{}\"", unit, text));
    }
    if (whole > kMaxMagnitude / unit_ns) {
      return Fail(OutOfRange(text));
    }
    std::uint64_t value = whole * unit_ns;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, so 5 * 360000000000 ns is added to the whole hour.
      // The cast drops what is below a nanosecond. With value at most 2^63 beforehand, the
      // fraction of one unit cannot wrap the sum before the check below.
      value += static_cast<std::uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit_ns) / scale));
      if (value > kMaxMagnitude) {
        return Fail(OutOfRange(text));
      }
    }
    // total never exceeds kMaxMagnitude, so the subtraction cannot wrap, whereas the check
    // compares without forming a sum that is too large.
    if (value > kMaxMagnitude - total) {
      return Fail(OutOfRange(text));
    }
    total += value;
  }

  if (negative) {
    // 2^63 has no positive int64_t counterpart, so this one total cannot be cast and negated like
    // the smaller ones.
    if (total == kMaxMagnitude) {
      return std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min());
    }
    return std::chrono::nanoseconds(-static_cast<std::int64_t>(total));
  }
  if (total == kMaxMagnitude) {
    return Fail(OutOfRange(text));
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

std::string Format(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  if (count == 0) {
    return "0s";
  }
  // The magnitude, computed without overflowing for the most negative value.
  const std::uint64_t u = count < 0 ? ~static_cast<std::uint64_t>(count) + 1 : static_cast<std::uint64_t>(count);
  std::string out = count < 0 ? "-" : "";

  if (u < kSecond) {
    if (u < kMicrosecond) {
      out += std::to_string(u) + "ns";
    } else if (u < kMillisecond) {
      out += WithFraction(u, 3) + "\xC2\xB5s";
    } else {
      out += WithFraction(u, 6) + "ms";
    }
    return out;
  }

  const std::uint64_t hours = u / kHour;
  const std::uint64_t minutes = (u % kHour) / kMinute;
  const std::uint64_t seconds_ns = u % kMinute;
  // Minutes follow hours even when they are zero, and seconds are written in either case: 6h
  // becomes "6h0m0s".
  if (hours > 0) {
    out += std::to_string(hours) + "h" + std::to_string(minutes) + "m";
  } else if (minutes > 0) {
    out += std::to_string(minutes) + "m";
  }
  out += WithFraction(seconds_ns, 9) + "s";
  return out;
}

}  // namespace tarvo::duration
