#include "corelib/core/serial.h"

#include <utility>

namespace tarvo::core {

bool Serial::Send(std::function<void()> job) {
  const MutexLock lock(mu_);
  if (closed_) {
    return false;
  }
  queue_.push_back(std::move(job));
  if (!draining_) {
    // Started under the lock, so that Finish, which closes under it first,
    // joins every task started.
    draining_ = true;
    tasks_.spawn(name_, [this](const Context&) { Drain(); });
  }
  return true;
}

void Serial::Finish() {
  {
    const MutexLock lock(mu_);
    closed_ = true;
  }
  tasks_.wait();
}

void Serial::Drain() {
  for (;;) {
    std::function<void()> job;
    {
      const MutexLock lock(mu_);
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
