// RetryTimer: attempts started by a timer, the next one after the back-off's
// next wait.
//
// Retry holds its thread through the waits; an attempt that runs on a task
// of its own and ends by itself (a connection that lives until it breaks)
// instead arms a RetryTimer when it ends, and no thread waits meanwhile:
//
//   core::RetryTimer retry(5s, 60s);
//   retry.Start(delay, [this] { Launch(); });              // the first attempt
//   ...                                                    // when one has ended:
//   const auto wait = retry.Again([this] { Launch(); });
//   log.info("reconnecting", {{"backoff", core::WaitText(wait)}});
//
// The callbacks run on the timer thread and must only post or start a task
// (see Timer). Every arming cancels the one before that has not fired. Safe
// for use from several threads; Stop (and the destructor) waits for a
// callback in progress.
#pragma once

#include <cstdint>
#include <functional>

#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"

namespace tarvo::core {

class RetryTimer {
 public:
  using Duration = Backoff::Duration;

  // The waits of Again, as the Backoff's from min to max.
  RetryTimer(Duration min, Duration max) : backoff_(min, max) {}
  ~RetryTimer() { Stop(); }
  RetryTimer(const RetryTimer&) = delete;
  RetryTimer& operator=(const RetryTimer&) = delete;

  // Starts attempt after delay; the back-off is left as it is.
  void Start(Timer::Clock::duration delay, std::function<void()> attempt);
  // Starts attempt after the back-off's next wait (advancing it) and
  // returns that wait.
  Duration Again(std::function<void()> attempt);
  // After an attempt that counts as a success: the next wait of Again is
  // the back-off's first again.
  void Reset();
  // How many waits Again has taken since the start or the last Reset.
  std::uint32_t Attempt() const;
  // Cancels an arming that has not fired; true when there was one.
  bool Stop() { return timer_.stop(); }

 private:
  mutable Mutex mu_;
  Backoff backoff_ TARVO_GUARDED_BY(mu_);
  Timer timer_;
};

}  // namespace tarvo::core
