/*
 * Arms one timer with either a given delay or the next wait of a mutex-guarded back-off.
 */
#include "corelib/core/retry_timer.h"

#include <utility>

namespace tarvo::core {

void RetryTimer::Start(Timer::Clock::duration delay, std::function<void()> attempt) {
  timer_.reset(delay, std::move(attempt));
}

RetryTimer::Duration RetryTimer::Again(std::function<void()> attempt) {
  Duration wait{};
  {
    const MutexLock lock(mu_);
    wait = backoff_.Next();
  }
  // mu_ is already released here, so concurrent calls may arm in another order than they took
  // their waits.
  timer_.reset(wait, std::move(attempt));
  return wait;
}

void RetryTimer::Reset() {
  const MutexLock lock(mu_);
  backoff_.Reset();
}

std::uint32_t RetryTimer::Attempt() const {
  const MutexLock lock(mu_);
  return backoff_.Attempt();
}

}  // namespace tarvo::core
