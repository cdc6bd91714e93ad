#include "corelib/core/periodic.h"

#include <utility>

namespace tarvo::core {

PeriodicTask::PeriodicTask(const Context& parent, std::string_view name, Clock::duration period,
                           std::function<void(const Context&)> pass)
    : PeriodicTask(parent, name, period, std::move(pass), Options{}) {}

PeriodicTask::PeriodicTask(const Context& parent, std::string_view name, Clock::duration period,
                           std::function<void(const Context&)> pass, Options options)
    : name_(name),
      pass_(std::move(pass)),
      due_(std::move(options.due)),
      passes_(parent, std::string(name)),
      ticker_(period, [this] { Tick(); }, options.phase) {}

void PeriodicTask::Tick() {
  if (passes_.context().done() || (due_ && !due_())) {
    return;
  }
  const MutexLock lock(mu_);
  if (running_ || stopped_) {
    return;
  }
  running_ = true;
  passes_.spawn(name_, [this](const Context& ctx) {
    pass_(ctx);
    const MutexLock lock(mu_);
    running_ = false;
  });
}

void PeriodicTask::stop() {
  {
    const MutexLock lock(mu_);
    stopped_ = true;
  }
  ticker_.stop();  // waits for a tick in progress, which may be starting a pass
  passes_.stop();
}

bool PeriodicTask::running() const {
  const MutexLock lock(mu_);
  return running_;
}

}  // namespace tarvo::core
