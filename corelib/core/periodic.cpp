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
      end_(std::move(options.end)),
      keepTick_(options.keep_tick),
      passes_(parent, std::string(name)),
      ticker_(period, [this] { Tick(); }, options.phase) {
  if (end_) {
    endWatch_ = parent.on_cancel([this] {
      const MutexLock lock(mu_);
      if (endStarted_ || stopped_) {
        return;
      }
      // Refused a thread, the end runs at stop() instead.
      endStarted_ = passes_.spawn(name_, [this](const Context&) { End(); }).has_value();
    });
  }
}

void PeriodicTask::Tick() {
  if (passes_.context().done() || (due_ && !due_())) {
    return;
  }
  const MutexLock lock(mu_);
  if (stopped_) {
    return;
  }
  if (running_) {
    kept_ = keepTick_;
    return;
  }
  // Refused a thread, the pass is skipped like one due during a pass.
  running_ = passes_.spawn(name_, [this](const Context& ctx) {
                      for (;;) {
                        pass_(ctx);
                        const MutexLock lock(mu_);
                        if (kept_ && !stopped_ && !ctx.done()) {
                          kept_ = false;
                          continue;
                        }
                        kept_ = false;
                        running_ = false;
                        changed_.notify_all();
                        return;
                      }
                    }).has_value();
}

// After the last pass: no tick starts another (the context has ended, or
// stop() has begun), and the one under way is waited for.
void PeriodicTask::End() {
  ticker_.stop();
  {
    UniqueLock lock(mu_);
    lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return !running_; });
  }
  end_();
  const MutexLock lock(mu_);
  ended_ = true;
  changed_.notify_all();
}

void PeriodicTask::stop() {
  endWatch_.reset();  // waits for an end being started
  bool endHere = false;
  {
    const MutexLock lock(mu_);
    stopped_ = true;
    endHere = end_ && !endStarted_;
    endStarted_ = true;
  }
  ticker_.stop();  // waits for a tick in progress, which may be starting a pass
  passes_.stop();
  if (endHere) {
    End();
  }
}

void PeriodicTask::wait() {
  UniqueLock lock(mu_);
  lock.Wait(changed_, [&]() TARVO_REQUIRES(mu_) { return ended_ || !end_; });
}

bool PeriodicTask::running() const {
  const MutexLock lock(mu_);
  return running_;
}

}  // namespace tarvo::core
