#include "corelib/core/serial.h"

#include <utility>

namespace tarvo::core {

bool Serial::Send(std::function<void()> job) {
  std::function<void()> refused;  // destroyed outside the lock
  const MutexLock lock(mu_);
  if (closed_) {
    return false;
  }
  queue_.push_back(std::move(job));
  if (lingering_) {
    changed_.notify_one();
  }
  if (!draining_) {
    // Started under the lock, so that Finish, which closes under it first,
    // joins every task started. Without a task the queue held nothing
    // before this job: a refused start takes it back.
    draining_ = true;
    if (!tasks_.spawn(name_, [this](const Context&) { Drain(); })) {
      draining_ = false;
      refused = std::move(queue_.back());
      queue_.pop_back();
      return false;
    }
  }
  return true;
}

void Serial::Finish() {
  {
    const MutexLock lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  tasks_.wait();
}

void Serial::Drain() {
  for (;;) {
    std::function<void()> job;
    {
      UniqueLock lock(mu_);
      if (queue_.empty() && !closed_ && linger_.count() > 0) {
        lingering_ = true;
        lock.WaitFor(changed_, linger_, [&]() TARVO_REQUIRES(mu_) { return !queue_.empty() || closed_; });
        lingering_ = false;
      }
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace tarvo::core
