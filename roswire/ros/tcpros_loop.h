// The one I/O thread of a ROS node: it owns every TCPROS socket of the node
// (the publishers' listeners, their subscriber sessions and the node's
// subscriptions), reads and writes them without blocking over epoll, takes
// work from other threads through its inbox (an eventfd wakes it) and keeps
// one heap of deadlines on the steady clock.
//
// The thread starts with the first posted work or watched socket and ends at
// Stop, so a node with no topic holds none. Everything but Post and Stop is
// called on the loop's own thread, from posted work, handlers and timers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "roswire/ros/connection_header.h"
#include "roswire/ros/tcpros.h"

namespace tarvo::ros {

class TCPRosLoop {
 public:
  using Clock = std::chrono::steady_clock;
  // Called with the epoll events a watched descriptor reported.
  using Handler = std::function<void(std::uint32_t events)>;
  using TimerId = std::uint64_t;

  explicit TCPRosLoop(std::string thread_name = "tcpros");
  ~TCPRosLoop();
  TCPRosLoop(const TCPRosLoop&) = delete;
  TCPRosLoop& operator=(const TCPRosLoop&) = delete;

  // Runs fn on the loop thread, in the order posted, starting the thread
  // when it does not run yet. False (fn dropped) once stopping or when the
  // thread cannot be made.
  bool Post(std::function<void()> fn);
  // Runs what was posted before, then ends the thread. Posted work after it
  // is refused. Not from the loop thread.
  void Stop();
  // True on the loop's own thread.
  bool OnLoop() const;

  // Loop thread only. Watches fd for events (EPOLLIN, EPOLLOUT ...); a
  // handler is called only for the registration it was given with, so one
  // left over from a closed descriptor never reaches a later one.
  Status Watch(int fd, std::uint32_t events, Handler handler);
  void Rewatch(int fd, std::uint32_t events);
  // Stops watching fd; the caller closes it.
  void Unwatch(int fd);
  // Calls fn once after d; Cancel before it fires drops it.
  TimerId After(Clock::duration d, std::function<void()> fn);
  void Cancel(TimerId id);
  // Loop thread only: room for one read at a time, made on first use.
  static constexpr std::size_t kReadBufferSize = 64 * 1024;
  char* ReadBuffer() {
    if (read_buffer_ == nullptr) {
      read_buffer_ = std::make_unique_for_overwrite<char[]>(kReadBufferSize);
    }
    return read_buffer_.get();
  }

 private:
  struct Watched {
    std::uint32_t generation;
    std::shared_ptr<Handler> handler;
  };

  Status StartLocked() TARVO_REQUIRES(mu_);
  void Run();
  void Wake() const;
  int NextTimeoutMs() const;
  void RunDueTimers();

  const std::string thread_name_;
  int epoll_ = -1;
  int wake_ = -1;

  core::Mutex mu_;
  std::vector<std::function<void()>> inbox_ TARVO_GUARDED_BY(mu_);
  bool started_ TARVO_GUARDED_BY(mu_) = false;
  bool stopping_ TARVO_GUARDED_BY(mu_) = false;
  std::unique_ptr<core::TaskGroup> thread_;

  // Loop-thread state.
  std::map<int, Watched> watched_;
  std::uint32_t generation_ = 0;
  std::set<std::pair<Clock::time_point, TimerId>> deadlines_;
  std::map<TimerId, std::pair<Clock::time_point, std::function<void()>>> timers_;
  TimerId next_timer_ = 1;
  std::unique_ptr<char[]> read_buffer_;
};

// Reads what a non-blocking socket holds of a connection header into
// reader (made with a limit of kMaxConnectionHeader + 1): the fields once
// the header is whole, nothing while more is to come, or the error that
// ends the connection (its end, a header past the limit, a malformed one).
Result<std::optional<HeaderFields>> ReadConnectionHeaderFrom(int fd, FrameReader& reader);

// One accept on a non-blocking listener.
struct AcceptResult {
  enum Kind {
    kConnection,        // fd (non-blocking, close-on-exec) and peer
    kNone,              // nothing waits (or the attempt was interrupted)
    kOutOfDescriptors,  // try again later: RestListener
    kFailed,            // the listener is broken: err
  };
  Kind kind = kNone;
  int fd = -1;
  std::string peer;  // "ip:port", "[ip6]:port"
  int err = 0;
};
AcceptResult AcceptConnection(int listener);

// Stops watching listener for 100 ms, then watches it for EPOLLIN again if
// open() still holds: a listener out of descriptors stays readable, and
// would otherwise be reported at once, over and over. Loop thread only.
void RestListener(TCPRosLoop& loop, int listener, std::function<bool()> open);

// A non-blocking, close-on-exec TCP listener on ip (IPv4 or IPv6) at a
// port the system picks; the descriptor and the port.
Result<std::pair<int, int>> listenRandomPort(std::string_view ip);

}  // namespace tarvo::ros
