// Floating-point values converted to integers only where the integer type
// holds them: a static_cast of a value outside the type's range (or of a
// NaN) is undefined, and one from outside input (a setting of 1e20, a
// 27-digit number in a device's output) must be an error, not a crash.
#pragma once

#include <cmath>
#include <concepts>
#include <limits>
#include <optional>

namespace tarvo::core {

// v truncated towards zero as a T, or nullopt when that value lies outside
// T's range or v is not a number.
template <std::integral T>
std::optional<T> FloatToInt(double v) {
  // 2^digits is exact as a double: the first value past the largest T, and
  // for a signed T minus it is T's least value.
  const double past = std::ldexp(1.0, std::numeric_limits<T>::digits);
  const double whole = std::trunc(v);  // NaN stays NaN and fails both tests
  const bool fits = std::numeric_limits<T>::is_signed ? (whole >= -past && whole < past) : (whole >= 0 && whole < past);
  if (!fits) {
    return std::nullopt;
  }
  return static_cast<T>(whole);
}

}  // namespace tarvo::core
