// The lines a test's child process writes to a pipe, as the test reads them.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <string>
#include <thread>

#include "corelib/core/mutex.h"
#include "internal/shared/process/process.h"

namespace tarvo::kinds::file_transfer::testing {

// The lines a child writes to a pipe, collected by a thread of their own
// until the pipe ends.
class Lines {
 public:
  explicit Lines(process::Fd fd) : fd_(std::move(fd)), reader_([this] { Read(); }) {}
  ~Lines() { reader_.join(); }

  // The first line (taken) for which match holds, or nothing when the time
  // runs out or the pipe ended first.
  template <class Match>
  std::optional<std::string> Take(Match match, std::chrono::milliseconds timeout) {
    core::UniqueLock lock(mu_);
    std::optional<std::string> found;
    lock.WaitFor(changed_, timeout, [&]() TARVO_REQUIRES(mu_) {
      for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        if (match(*it)) {
          found = std::move(*it);
          lines_.erase(it);
          return true;
        }
      }
      return ended_;
    });
    return found;
  }

 private:
  void Read() {
    std::string buffer;
    char chunk[65536];
    while (true) {
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      const core::MutexLock lock(mu_);
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        lines_.push_back(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
      changed_.notify_all();
    }
    const core::MutexLock lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  process::Fd fd_;
  core::Mutex mu_;
  std::condition_variable changed_;
  std::deque<std::string> lines_ TARVO_GUARDED_BY(mu_);
  bool ended_ TARVO_GUARDED_BY(mu_) = false;
  std::thread reader_;
};

}  // namespace tarvo::kinds::file_transfer::testing
