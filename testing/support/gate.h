// A gate for test doubles: while it is closed, every caller of Pass waits in
// it (a busy peer, a slow callback) until the test opens it again.
#pragma once

#include <condition_variable>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::testing {

class Gate {
 public:
  void Close() {
    const core::MutexLock lock(mu_);
    closed_ = true;
  }
  void Open() {
    const core::MutexLock lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void Pass() {
    core::UniqueLock lock(mu_);
    lock.Wait(cv_, [&]() TARVO_REQUIRES(mu_) { return !closed_; });
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
};

}  // namespace tarvo::testing
