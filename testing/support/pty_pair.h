// Two pseudo-terminals joined by socat, for tests of serial lines: the
// agent's end ("dev") opened as the device, and the device's end ("feed")
// that the test reads and writes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/support/temp_dir.h"

extern char** environ;

namespace tarvo::testing {

// A pair of pseudo-terminals joined by socat: the agent's end ("dev") and
// the device's end ("feed").
class PtyPair {
 public:
  // The pair as dir/dev and dir/feed.
  explicit PtyPair(const std::string& dir) : PtyPair(dir + "/dev", dir + "/feed") {}
  // The pair at the paths given.
  PtyPair(std::string dev, std::string feed) : dev_(std::move(dev)), feed_(std::move(feed)) {
    std::vector<std::string> argv = {"socat", "-d", "-d", "pty,raw,echo=0,link=" + dev_,
                                     "pty,raw,echo=0,link=" + feed_};
    std::vector<char*> args;
    for (auto& a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawnp(&pid_, "socat", &actions, nullptr, args.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~PtyPair() { Kill(); }
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  bool Ready() const {
    return pid_ > 0 && Eventually([&] {
             return std::filesystem::exists(dev_) && std::filesystem::exists(feed_);
           });
  }
  void Kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }
  const std::string& dev() const { return dev_; }
  const std::string& feed() const { return feed_; }

 private:
  std::string dev_;
  std::string feed_;
  pid_t pid_ = -1;
};

// The device's end, opened raw.
inline int OpenFeed(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd >= 0) {
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(fd, TCSANOW, &t);
  }
  return fd;
}
}  // namespace tarvo::testing
