#include "internal/shared/service-stream/watchdog.h"

#include <utility>

namespace tarvo::service_stream {

void Watchdog::Start(std::function<void()> strike) {
  strike_ = std::move(strike);
  Heard();
  timer_.reset(limit_, [this] { Due(); });
}

void Watchdog::Stop() {
  stopped_.store(true);
  // A re-arming in progress arms once more after the first stop has read
  // the arming it cancels; the second stop cancels that one (Due re-arms
  // nothing once stopped).
  timer_.stop();
  timer_.stop();
  strike_ = nullptr;  // what it holds goes now, not with the watchdog
}

bool Watchdog::Confirm() {
  const Clock::time_point until = Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + limit_;
  if (until <= Clock::now()) {
    return true;
  }
  if (!stopped_.load()) {
    timer_.reset_at(until, [this] { Due(); });
  }
  return false;
}

// On the timer thread.
void Watchdog::Due() {
  if (stopped_.load()) {
    return;
  }
  const Clock::time_point until = Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + limit_;
  if (until > Clock::now()) {
    timer_.reset_at(until, [this] { Due(); });
    return;
  }
  strike_();
}

}  // namespace tarvo::service_stream
