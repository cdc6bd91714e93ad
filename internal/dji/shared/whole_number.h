// The one reading of a whole number from JSON that the dock or the platform
// sent: an integer, or a float without a fraction, that fits the target
// type. Anything else (a fraction, a number beyond the type's range, a
// value that is no number) is an error, never a conversion whose result the
// language leaves undefined. Every integral field read from the dock or the
// platform goes through it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::dji::shared {

// What a float with a fraction gives: an error, or its value truncated
// toward zero.
enum class Fraction { kRefuse, kTruncate };

template <class Int>
Result<Int> WholeNumber(const nlohmann::json& v, Fraction fraction = Fraction::kRefuse) {
  static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
  using Limits = std::numeric_limits<Int>;
  const auto beyond = [&] { return Fail("{} is beyond the range of a {}-bit integer", v.dump(), Limits::digits + Limits::is_signed); };
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(Limits::max())) {
      return beyond();
    }
    return static_cast<Int>(u);
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<Int>) {
      if (i < static_cast<std::int64_t>(Limits::min()) || i > static_cast<std::int64_t>(Limits::max())) {
        return beyond();
      }
    } else {
      if (i < 0 || static_cast<std::uint64_t>(i) > static_cast<std::uint64_t>(Limits::max())) {
        return beyond();
      }
    }
    return static_cast<Int>(i);
  }
  if (!v.is_number_float()) {
    return Fail("{} is not a number", v.type_name());
  }
  double d = v.get<double>();
  if (!std::isfinite(d)) {
    return beyond();
  }
  if (d != std::trunc(d)) {
    if (fraction == Fraction::kRefuse) {
      return Fail("{} is not a whole number", v.dump());
    }
    d = std::trunc(d);
  }
  // The bounds are powers of two, exact as doubles: min() itself (or 0) and
  // max() + 1, which is what max() rounds to for 64 bits.
  constexpr double lower = static_cast<double>(Limits::min());
  constexpr double upper = static_cast<double>(Limits::max() / 2 + 1) * 2.0;
  if (d < lower || d >= upper) {
    return beyond();
  }
  return static_cast<Int>(d);
}

}  // namespace tarvo::dji::shared
