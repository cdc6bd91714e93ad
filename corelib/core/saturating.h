// Time arithmetic that saturates instead of overflowing: a deadline far in
// the future (a huge time-out from outside) holds at the clock's last moment
// rather than wrapping into the past.
#pragma once

#include <chrono>
#include <type_traits>

namespace tarvo::core {

// t + d, held at the clock's latest or earliest moment where the sum would
// leave its range. d converts to the time point's own duration.
template <typename Clock, typename Duration>
constexpr std::chrono::time_point<Clock, Duration> SaturatingAdd(std::chrono::time_point<Clock, Duration> t,
                                                                 std::type_identity_t<Duration> d) {
  using TimePoint = std::chrono::time_point<Clock, Duration>;
  const Duration since = t.time_since_epoch();
  if (d > Duration::zero() && since > Duration::max() - d) {
    return TimePoint::max();
  }
  if (d < Duration::zero() && since < Duration::min() - d) {
    return TimePoint::min();
  }
  return t + d;
}

}  // namespace tarvo::core
