#include "corelib/core/timer.h"

#include <cstdint>

#include "corelib/core/saturating.h"

namespace tarvo::core {

void Timer::reset(Clock::duration d, std::function<void()> fn) { reset_at(SaturatingAdd(Clock::now(), d), std::move(fn)); }

void Timer::reset(Clock::duration d, std::function<void()> fn, Clock::duration slack) {
  const auto when = SaturatingAdd(Clock::now(), d);
  arm(when, SaturatingAdd(when, slack), std::move(fn));  // the scheduler takes a negative slack as none
}

void Timer::reset_at(Clock::time_point when, std::function<void()> fn) { arm(when, when, std::move(fn)); }

void Timer::arm(Clock::time_point when, Clock::time_point latest, std::function<void()> fn) {
  Scheduler::Id old;
  {
    MutexLock lock(mu_);
    old = id_;
    id_ = Scheduler::Instance().schedule(when, latest, std::move(fn));
  }
  if (old != 0) {
    Scheduler::Instance().cancel(old);
  }
}

bool Timer::stop() {
  Scheduler::Id id;
  {
    MutexLock lock(mu_);
    id = id_;
    id_ = 0;
  }
  return id != 0 && Scheduler::Instance().cancel(id);
}

struct Ticker::State : std::enable_shared_from_this<State> {
  Clock::duration period;
  Clock::duration slack{0};
  std::function<void()> fn;
  Mutex mu;
  bool stopped TARVO_GUARDED_BY(mu) = false;
  Scheduler::Id id TARVO_GUARDED_BY(mu) = 0;
  Clock::time_point next TARVO_GUARDED_BY(mu);
  // Counts restarts: a tick armed before the latest restart neither calls fn
  // nor arms another.
  std::uint64_t generation TARVO_GUARDED_BY(mu) = 0;

  void arm_locked() TARVO_REQUIRES(mu) {
    const auto now = Clock::now();
    while (next <= now) {
      next += period;
    }
    std::weak_ptr<State> weak = shared_from_this();
    id = Scheduler::Instance().schedule(next, SaturatingAdd(next, slack), [weak, armed = generation] {
      if (auto s = weak.lock()) {
        s->fire(armed);
      }
    });
  }

  void fire(std::uint64_t armed) {
    {
      MutexLock lock(mu);
      if (stopped || armed != generation) {
        return;
      }
    }
    fn();
    MutexLock lock(mu);
    if (!stopped && armed == generation) {
      arm_locked();
    }
  }
};

Ticker::Ticker(Clock::duration period, std::function<void()> fn) : Ticker(period, std::move(fn), Phase::kOwn) {}

Ticker::Ticker(Clock::duration period, std::function<void()> fn, Phase phase)
    : Ticker(period, std::move(fn), phase, Clock::duration::zero()) {}

Ticker::Ticker(Clock::duration period, std::function<void()> fn, Phase phase, Clock::duration slack)
    : state_(std::make_shared<State>()) {
  state_->period = period <= Clock::duration::zero() ? std::chrono::milliseconds(1) : period;
  state_->slack = slack;
  state_->fn = std::move(fn);
  MutexLock lock(state_->mu);
  const auto now = Clock::now();
  // A shared phase's next moment, one period earlier: arm_locked steps it on
  // to that moment (which lies after now), as it steps an own phase from now.
  state_->next = phase == Phase::kShared ? Scheduler::Instance().shared_due(state_->period, now) - state_->period : now;
  state_->arm_locked();
}

void Ticker::restart() {
  if (!state_) {
    return;
  }
  Scheduler::Id old;
  {
    MutexLock lock(state_->mu);
    if (state_->stopped) {
      return;
    }
    old = state_->id;
    ++state_->generation;
    state_->next = Clock::now();
    state_->arm_locked();
  }
  // Waits for the earlier tick if it runs now (it sees the new generation
  // and arms nothing).
  Scheduler::Instance().cancel(old);
}

void Ticker::stop() {
  if (!state_) {
    return;
  }
  Scheduler::Id id;
  {
    MutexLock lock(state_->mu);
    state_->stopped = true;
    id = state_->id;
  }
  // Waits for a tick in progress; that tick sees `stopped` and does not re-arm.
  Scheduler::Instance().cancel(id);
}

}  // namespace tarvo::core
