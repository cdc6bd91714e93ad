// SIGINT and SIGTERM delivery onto channels.
//
// A signal handler may only do async-signal-safe work, so the handler writes
// the signal number as one byte into a pipe (the self-pipe pattern) and a
// single forwarding thread, owned by a process-wide object, reads the pipe and
// offers each signal to every subscribed channel without waiting.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/platform/platform.h"

namespace tarvo::platform {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM};

// The pipe's write end as the handler sees it; -1 when no pipe is open.
std::atomic<int> signal_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free fd");

void OnSignal(int signo) {
  const int saved_errno = errno;
  const int fd = signal_write_fd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signo);
    // The write end is non-blocking: with the pipe full the signal is dropped.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

class SignalForwarder {
 public:
  static SignalForwarder& Instance() {
    static SignalForwarder forwarder;
    return forwarder;
  }

  SignalForwarder(const SignalForwarder&) = delete;
  SignalForwarder& operator=(const SignalForwarder&) = delete;

  // Adds a channel and, on the first call, takes over SIGINT and SIGTERM.
  void Subscribe(const std::shared_ptr<Channel<int>>& channel) {
    core::MutexLock lock(mu_);
    subscribers_.push_back(channel);
    if (installed_ || write_fd_ < 0) {
      // Without a pipe the signals keep their previous disposition: better a
      // process that still ends on SIGTERM than one that ignores it.
      return;
    }
    signal_write_fd.store(write_fd_, std::memory_order_relaxed);
    struct sigaction action = {};
    action.sa_handler = OnSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) {
      ::sigaction(kSignals[i], &action, &previous_[i]);
    }
    installed_ = true;
  }

 private:
  SignalForwarder() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return;
    }
    const int flags = ::fcntl(fds[1], F_GETFL);
    if (flags < 0 || ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    thread_ = std::jthread([this] { Run(); });
  }

  ~SignalForwarder() {
    {
      core::MutexLock lock(mu_);
      if (installed_) {
        for (std::size_t i = 0; i < std::size(kSignals); ++i) {
          ::sigaction(kSignals[i], &previous_[i], nullptr);
        }
        installed_ = false;
      }
    }
    signal_write_fd.store(-1, std::memory_order_relaxed);
    if (write_fd_ >= 0) {
      ::close(write_fd_);  // the forwarding thread sees end of file and returns
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (read_fd_ >= 0) {
      ::close(read_fd_);
    }
  }

  void Run() {
    unsigned char buf[64];
    for (;;) {
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return;
      }
      for (ssize_t i = 0; i < n; ++i) {
        Deliver(buf[i]);
      }
    }
  }

  void Deliver(int signo) {
    core::MutexLock lock(mu_);
    std::erase_if(subscribers_, [signo](const std::weak_ptr<Channel<int>>& weak) {
      const auto channel = weak.lock();
      if (!channel) {
        return true;  // its owner has dropped it
      }
      channel->try_send(signo);  // a full channel drops the signal
      return false;
    });
  }

  int read_fd_ = -1;
  int write_fd_ = -1;
  core::Mutex mu_;
  std::vector<std::weak_ptr<Channel<int>>> subscribers_ TARVO_GUARDED_BY(mu_);
  bool installed_ TARVO_GUARDED_BY(mu_) = false;
  struct sigaction previous_[std::size(kSignals)] TARVO_GUARDED_BY(mu_) = {};
  std::jthread thread_;
};

}  // namespace

std::shared_ptr<Channel<int>> SetupSignals() {
  auto channel = std::make_shared<Channel<int>>(1);
  SignalForwarder::Instance().Subscribe(channel);
  return channel;
}

}  // namespace tarvo::platform
