#include "corelib/core/timer.h"

namespace tarvo::core {

void Timer::reset(Clock::duration d, std::function<void()> fn) {
  Scheduler::Id old;
  {
    std::lock_guard lock(mu_);
    old = id_;
    id_ = Scheduler::Instance().schedule(Clock::now() + d, std::move(fn));
  }
  if (old != 0) {
    Scheduler::Instance().cancel(old);
  }
}

bool Timer::stop() {
  Scheduler::Id id;
  {
    std::lock_guard lock(mu_);
    id = id_;
    id_ = 0;
  }
  return id != 0 && Scheduler::Instance().cancel(id);
}

struct Ticker::State : std::enable_shared_from_this<State> {
  Clock::duration period;
  std::function<void()> fn;
  std::mutex mu;
  bool stopped = false;
  Scheduler::Id id = 0;
  Clock::time_point next;

  void arm_locked() {
    const auto now = Clock::now();
    while (next <= now) {
      next += period;
    }
    std::weak_ptr<State> weak = shared_from_this();
    id = Scheduler::Instance().schedule(next, [weak] {
      if (auto s = weak.lock()) {
        s->fire();
      }
    });
  }

  void fire() {
    fn();
    std::lock_guard lock(mu);
    if (!stopped) {
      arm_locked();
    }
  }
};

Ticker::Ticker(Clock::duration period, std::function<void()> fn) : state_(std::make_shared<State>()) {
  state_->period = period <= Clock::duration::zero() ? std::chrono::milliseconds(1) : period;
  state_->fn = std::move(fn);
  state_->next = Clock::now();
  std::lock_guard lock(state_->mu);
  state_->arm_locked();
}

void Ticker::stop() {
  if (!state_) {
    return;
  }
  Scheduler::Id id;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    id = state_->id;
  }
  // Waits for a tick in progress; that tick sees `stopped` and does not re-arm.
  Scheduler::Instance().cancel(id);
}

}  // namespace tarvo::core
