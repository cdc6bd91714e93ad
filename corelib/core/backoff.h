// Timing helpers of the clients that retry: an exponential back-off with jitter,
// the wait on it, and the restart of a timer whose expiry a task takes from
// a channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <random>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/timer.h"

namespace tarvo::core {

// Each wait is drawn uniformly between the minimum and the minimum ×
// 2^attempt, capped at the maximum; every wait advances the attempt, and
// Reset (after a success) starts again from the minimum. The first wait is
// the minimum itself. With Jitter::kNone each wait is the bound itself: the
// minimum doubled at each attempt up to the maximum. Owned by one task: not
// safe for concurrent use.
enum class Jitter { kDrawn, kNone };

class Backoff {
 public:
  using Duration = std::chrono::steady_clock::duration;

  Backoff(Duration min, Duration max, Jitter jitter = Jitter::kDrawn);

  // The next wait; advances the attempt.
  Duration Next();
  // Back to the first attempt.
  void Reset() { attempt_ = 0; }
  std::uint32_t Attempt() const { return attempt_; }
  Duration Min() const { return min_; }
  Duration Max() const { return max_; }

 private:
  Duration min_;
  Duration max_;
  Jitter jitter_;
  std::uint32_t attempt_ = 0;
  std::mt19937_64 rng_;
};

// Waits the back-off's next wait (advancing its attempt) or until ctx ends,
// whichever comes first. Ok when the whole wait passed, else the context's
// error.
Status WaitUntilBackoffComplete(const Context& ctx, Backoff& backoff);

// Where a timer posts its expiry: the time it fired. Give it room for one
// expiry (capacity 1); a second one while the first is not taken is dropped.
using TimerExpiry = Channel<Timer::Clock::time_point>;

// Stops the timer, drops an expiry that it posted and nobody took, and arms
// it again for d; when it fires it posts into expiry. It never waits for the
// timer (only for a firing already running, which takes no time). Keep the
// channel alive for as long as the timer: declare it before the timer.
void ResetTimer(Timer& timer, TimerExpiry& expiry, Timer::Clock::duration d);

}  // namespace tarvo::core
