#include "corelib/core/backoff.h"

#include <algorithm>

namespace tarvo::core {

Backoff::Backoff(Duration min, Duration max, Jitter jitter)
    : min_(std::max(min, Duration::zero())),
      max_(std::max(max, Duration::zero())),
      jitter_(jitter),
      rng_(std::random_device{}()) {}

Backoff::Duration Backoff::Next() {
  // The upper bound min × 2^attempt, doubled step by step so that it saturates
  // at the maximum instead of overflowing.
  Duration high = min_;
  for (std::uint32_t i = 0; i < attempt_ && high < max_; ++i) {
    high = high > max_ / 2 ? max_ : high * 2;
  }
  high = std::min(high, max_);
  const Duration low = std::min(min_, high);
  if (attempt_ < 64) {  // beyond that the bound is the maximum anyway
    ++attempt_;
  }
  if (low == high || jitter_ == Jitter::kNone) {
    return high;
  }
  std::uniform_int_distribution<Duration::rep> pick(low.count(), high.count());
  return Duration(pick(rng_));
}

Status WaitUntilBackoffComplete(const Context& ctx, Backoff& backoff) {
  if (ctx.wait_for(backoff.Next())) {
    return Ok();
  }
  return ctx.status();
}

void ResetTimer(Timer& timer, TimerExpiry& expiry, Timer::Clock::duration d) {
  // stop() waits for a firing in progress, so once it returns no stale expiry
  // can arrive after the clear.
  timer.stop();
  expiry.clear();
  timer.reset(d, [&expiry] { expiry.try_send(Timer::Clock::now()); });
}

}  // namespace tarvo::core
