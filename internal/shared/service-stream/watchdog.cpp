#include "internal/shared/service-stream/watchdog.h"

#include <chrono>
#include <utility>

#include "corelib/core/scheduler.h"

namespace tarvo::service_stream {

void Watchdog::Start(std::function<void()> strike) {
  strike_ = std::move(strike);
  Heard();
  ArmFor(Until());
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

namespace {

// The process's shared phase of 1 s, which the 1 s tickers keep.
constexpr Watchdog::Clock::duration kPhase = std::chrono::seconds(1);

}  // namespace

// Arms the timer for a strike at until: at the last moment of the shared
// phase before it when that lies ahead (a wake-up the timer thread makes for
// the tickers anyway, after which messages heard meanwhile move until on),
// else at until itself, so that the strike comes on time.
void Watchdog::ArmFor(Clock::time_point until) {
  Clock::time_point at = until;
  if (phase_ == Phase::kShared) {
    const Clock::time_point shared = core::Scheduler::Instance().shared_due(kPhase, until - kPhase);
    if (shared > Clock::now() && shared < until) {
      at = shared;
    }
  }
  timer_.reset_at(at, [this] { Due(); });
}

Watchdog::Clock::time_point Watchdog::Until() const {
  return Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed))) + limit_;
}

bool Watchdog::Confirm() {
  const Clock::time_point until = Until();
  if (until <= Clock::now()) {
    return true;
  }
  if (!stopped_.load()) {
    ArmFor(until);
  }
  return false;
}

// On the timer thread.
void Watchdog::Due() {
  if (stopped_.load()) {
    return;
  }
  const Clock::time_point until = Until();
  if (until > Clock::now()) {
    ArmFor(until);
    return;
  }
  strike_();
}

}  // namespace tarvo::service_stream
