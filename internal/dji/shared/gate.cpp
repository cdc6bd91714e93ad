/*
 * Implements the gate as a pair of one-shot signals of which exactly one exists at a time: the one
 * for the next change of state. A change fires that signal, drops it and creates the opposite one
 * under a single lock, while waiters keep the fired signal alive through their shared pointers.
 */
#include "internal/dji/shared/gate.h"

#include <utility>

#include "corelib/core/mutex.h"

namespace tarvo::dji::shared {

void Signal::Fire() {
  {
    const core::MutexLock lock(mu_);
    fired_ = true;
  }
  // Notifying after the unlock lets woken waiters take mu_ at once.
  cv_.notify_all();
}

bool Signal::Fired() const {
  const core::MutexLock lock(mu_);
  return fired_;
}

bool Signal::Wait(const Context& ctx) const {
  core::UniqueLock lock(mu_);
  lock.Wait(cv_, ctx.stop_token(), [&]() TARVO_REQUIRES(mu_) { return fired_; });
  // Reads the flag again, so a signal that fired counts even if ctx ended too.
  return fired_;
}

namespace {

// One signal serves all gates, since a fired signal cannot be reset.
std::shared_ptr<const Signal> FiredSignal() {
  static const std::shared_ptr<const Signal> fired = [] {
    auto s = std::make_shared<Signal>();
    s->Fire();
    return s;
  }();
  return fired;
}

class GateImpl final : public Gate {
 public:
  GateImpl() : opened_(std::make_shared<Signal>()) {}

  void Close() override {
    const core::MutexLock lock(mu_);
    // On a gate already closed this is null, and opened_ is kept, so earlier waiters still hold
    // the signal that Open will fire.
    if (closed_) {
      closed_->Fire();
      closed_.reset();
    }
    if (!opened_) {
      opened_ = std::make_shared<Signal>();
    }
  }

  std::shared_ptr<const Signal> Closed() override {
    const core::MutexLock lock(mu_);
    return closed_ ? std::shared_ptr<const Signal>(closed_) : FiredSignal();
  }

  void Open() override {
    const core::MutexLock lock(mu_);
    if (opened_) {
      opened_->Fire();
      opened_.reset();
    }
    if (!closed_) {
      closed_ = std::make_shared<Signal>();
    }
  }

  std::shared_ptr<const Signal> Opened() override {
    const core::MutexLock lock(mu_);
    return opened_ ? std::shared_ptr<const Signal>(opened_) : FiredSignal();
  }

 private:
  core::Mutex mu_;
  std::shared_ptr<Signal> opened_ TARVO_GUARDED_BY(mu_);  // present while closed
  std::shared_ptr<Signal> closed_ TARVO_GUARDED_BY(mu_);  // present while open
};

}  // namespace

std::shared_ptr<Gate> NewGate() { return std::make_shared<GateImpl>(); }

}  // namespace tarvo::dji::shared
