// A gate for test doubles: while it is closed, every caller of Pass waits in
// it (a busy peer, a slow callback) until the test opens it again.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tarvo::testing {

class Gate {
 public:
  void Close() {
    const std::lock_guard lock(mu_);
    closed_ = true;
  }
  void Open() {
    const std::lock_guard lock(mu_);
    closed_ = false;
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !closed_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

}  // namespace tarvo::testing
