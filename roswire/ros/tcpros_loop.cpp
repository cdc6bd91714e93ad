/*
 * Runs an epoll loop on one thread, where watched descriptors, timers and posted functions take
 * turns, and adds socket helpers for non-blocking use. Other threads come in through Post, which
 * queues under the mutex and wakes epoll_wait through an eventfd; the first Post starts the
 * thread. Watches and timers are kept without a lock, so they may be touched only on the loop's
 * own thread. Each pass of Run serves ready descriptors, then due timers, then posted work. Stop
 * refuses new posts, lets the queued ones run and joins the thread.
 */
#include "roswire/ros/tcpros_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/core.h>

#include "corelib/core/context.h"
#include "corelib/core/fatal.h"
#include "corelib/devio/devio.h"

namespace tarvo::ros {
namespace {

// Set by Run for its own thread and null on threads that run no loop, so OnLoop needs no lock.
thread_local const TCPRosLoop* current_loop = nullptr;

}  // namespace

TCPRosLoop::TCPRosLoop(std::string thread_name) : thread_name_(std::move(thread_name)) {}

TCPRosLoop::~TCPRosLoop() {
  Stop();
  core::MutexLock lock(mu_);
  // Stop closes the descriptors of a started loop and sets them to -1; what is still open here
  // comes from a start that failed halfway.
  if (epoll_ >= 0) {
    ::close(epoll_);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
}

bool TCPRosLoop::OnLoop() const { return current_loop == this; }

Status TCPRosLoop::StartLocked() {
  if (started_) {
    return Ok();
  }
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    return Fail("epoll_create1: {}", std::strerror(errno));
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    return Fail("eventfd: {}", std::strerror(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  // Zero marks the wake-up. Watch skips generation 0, so no watched descriptor carries this tag.
  ev.data.u64 = 0;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    return Fail("epoll_ctl: {}", std::strerror(errno));
  }
  thread_ = std::make_unique<core::TaskGroup>(Context::Background(), thread_name_);
  if (Status s = thread_->spawn(thread_name_, [this](const Context&) { Run(); }); !s) {
    return s;
  }
  started_ = true;
  return Ok();
}

bool TCPRosLoop::Post(std::function<void()> fn) {
  {
    core::MutexLock lock(mu_);
    // Checked under the same lock that Stop takes to set it: a function is either queued in time
    // to run or refused with false.
    if (stopping_) {
      return false;
    }
    if (!started_) {
      if (Status s = StartLocked(); !s) {
        return false;
      }
    }
    inbox_.push_back(std::move(fn));
    // Under the lock: Stop closes the wake-up.
    Wake();
  }
  return true;
}

void TCPRosLoop::Wake() const {
  const std::uint64_t one = 1;
  (void)::write(wake_, &one, sizeof one);
}

void TCPRosLoop::Stop() {
  bool started = false;
  {
    core::MutexLock lock(mu_);
    if (stopping_) {
      started = false;
    } else {
      stopping_ = true;
      started = started_;
    }
  }
  if (started) {
    // The wait below would be for the very thread that calls it and would never end.
    if (OnLoop()) {
      core::Fatal("TCPRosLoop::Stop called on its own thread");
    }
    Wake();
    thread_->wait();
    // Nothing uses them now; an idle node holds none.
    core::MutexLock lock(mu_);
    ::close(epoll_);
    ::close(wake_);
    epoll_ = -1;
    wake_ = -1;
  }
}

Status TCPRosLoop::Watch(int fd, std::uint32_t events, Handler handler) {
  ++generation_;
  if (generation_ == 0) {
    ++generation_;
  }
  epoll_event ev{};
  ev.events = events;
  // Generation in the upper half, descriptor in the lower: generation 2 and descriptor 7 give
  // 0x0000000200000007. The system reuses descriptor numbers, and the generation tells an event of
  // the old owner from one of the new.
  ev.data.u64 = (static_cast<std::uint64_t>(generation_) << 32) | static_cast<std::uint32_t>(fd);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return Fail("epoll_ctl add: {}", std::strerror(errno));
  }
  watched_[fd] = Watched{generation_, std::make_shared<Handler>(std::move(handler))};
  return Ok();
}

void TCPRosLoop::Rewatch(int fd, std::uint32_t events) {
  const auto it = watched_.find(fd);
  if (it == watched_.end()) {
    return;
  }
  epoll_event ev{};
  ev.events = events;
  // The generation stays the same, so events already fetched in this pass still reach the handler.
  ev.data.u64 = (static_cast<std::uint64_t>(it->second.generation) << 32) | static_cast<std::uint32_t>(fd);
  (void)::epoll_ctl(epoll_, EPOLL_CTL_MOD, fd, &ev);
}

void TCPRosLoop::Unwatch(int fd) {
  // Dropping the entry also silences events of this descriptor that epoll_wait has already
  // returned. Closing the descriptor is left to the caller.
  if (watched_.erase(fd) > 0) {
    (void)::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  }
}

TCPRosLoop::TimerId TCPRosLoop::After(Clock::duration d, std::function<void()> fn) {
  const TimerId id = next_timer_++;
  const Clock::time_point at = Clock::now() + d;
  // The id in the key keeps timers with equal deadlines apart and lets Cancel erase exactly its
  // own.
  deadlines_.emplace(at, id);
  timers_.emplace(id, std::make_pair(at, std::move(fn)));
  return id;
}

void TCPRosLoop::Cancel(TimerId id) {
  const auto it = timers_.find(id);
  if (it == timers_.end()) {
    return;
  }
  deadlines_.erase({it->second.first, id});
  timers_.erase(it);
}

int TCPRosLoop::NextTimeoutMs() const {
  if (deadlines_.empty()) {
    return -1;
  }
  const auto left = deadlines_.begin()->first - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  // Rounded up, so a wait never ends just before its deadline.
  return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
}

void TCPRosLoop::RunDueTimers() {
  // Read once, so time spent in the callbacks makes no further timers due in this pass.
  const Clock::time_point now = Clock::now();
  while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
    const TimerId id = deadlines_.begin()->second;
    // Both entries go before fn runs: fn may set or cancel timers itself, and cancelling its own
    // id finds nothing.
    deadlines_.erase(deadlines_.begin());
    auto it = timers_.find(id);
    std::function<void()> fn = std::move(it->second.second);
    timers_.erase(it);
    fn();
  }
}

void TCPRosLoop::Run() {
  current_loop = this;
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), NextTimeoutMs());
    // After EINTR n is -1: no events are read, but timers and posted work still get their turn.
    if (n < 0 && errno != EINTR) {
      core::Fatal(std::string("epoll_wait: ") + std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
      const std::uint64_t data = events[static_cast<std::size_t>(i)].data.u64;
      if (data == 0) {
        // Reading resets the eventfd's counter, which would otherwise make epoll_wait return at
        // once each time.
        std::uint64_t count = 0;
        (void)::read(wake_, &count, sizeof count);
        continue;
      }
      const int fd = static_cast<int>(data & 0xFFFFFFFFU);
      const auto generation = static_cast<std::uint32_t>(data >> 32);
      const auto it = watched_.find(fd);
      // An earlier handler of this batch may have unwatched the descriptor, or closed it and
      // watched a new one under the same number.
      if (it == watched_.end() || it->second.generation != generation) {
        continue;
      }
      // The handler may unwatch itself: keep it alive for the call.
      const std::shared_ptr<Handler> handler = it->second.handler;
      (*handler)(events[static_cast<std::size_t>(i)].events);
    }
    RunDueTimers();
    std::vector<std::function<void()>> work;
    bool stopping = false;
    {
      core::MutexLock lock(mu_);
      // Swapped out and run without the lock, so a function can call Post itself. stopping_ is
      // read under the same lock: once it is true Post adds nothing more, so this batch is the
      // last.
      work.swap(inbox_);
      stopping = stopping_;
    }
    for (std::function<void()>& fn : work) {
      fn();
    }
    if (stopping) {
      core::MutexLock lock(mu_);
      if (inbox_.empty()) {
        break;
      }
    }
  }
  // What the endpoints left: their descriptors are theirs to close.
  watched_.clear();
  timers_.clear();
  deadlines_.clear();
  current_loop = nullptr;
}

Result<std::optional<HeaderFields>> ReadConnectionHeaderFrom(int fd, FrameReader& reader) {
  std::array<char, 4096> buf{};
  for (;;) {
    // Never asks for bytes past the header, so those of the first message stay in the socket for
    // the next reader.
    const std::size_t want = std::min(buf.size(), reader.needed());
    const ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      // Not a failure: the reader keeps the part that came, and the caller passes the same reader
      // again once the descriptor is readable.
      return std::nullopt;
    }
    if (n <= 0) {
      return Fail(n == 0 ? Error(devio::ErrEndOfStream) : Error(std::strerror(errno)));
    }
    if (Result<std::size_t> fed = reader.Feed(std::string_view(buf.data(), static_cast<std::size_t>(n))); !fed) {
      return Fail("connection header larger than {} bytes", kMaxConnectionHeader);
    }
    if (reader.done()) {
      Result<HeaderFields> fields = DecodeConnectionHeaderPayload(reader.Take());
      if (!fields) {
        return Fail(fields.error());
      }
      return std::optional<HeaderFields>(std::move(*fields));
    }
  }
}

AcceptResult AcceptConnection(int listener) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  const int fd = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
  AcceptResult out;
  if (fd < 0) {
    out.err = errno;
    // Nothing to accept now, or a peer that gave up while waiting; the listener can go on.
    if (out.err == EAGAIN || out.err == EWOULDBLOCK || out.err == EINTR || out.err == ECONNABORTED) {
      out.kind = AcceptResult::kNone;
    } else if (out.err == EMFILE || out.err == ENFILE || out.err == ENOBUFS || out.err == ENOMEM) {
      // The connection stays pending, so a level-triggered listener would be reported again at
      // once. RestListener gives the shortage time to pass.
      out.kind = AcceptResult::kOutOfDescriptors;
    } else {
      out.kind = AcceptResult::kFailed;
    }
    return out;
  }
  out.kind = AcceptResult::kConnection;
  out.fd = fd;
  char text[INET6_ADDRSTRLEN] = {};
  if (peer.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&peer);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    out.peer = fmt::format("[{}]:{}", text, ntohs(v6->sin6_port));
  } else {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&peer);
    ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
    out.peer = fmt::format("{}:{}", text, ntohs(v4->sin_port));
  }
  return out;
}

void RestListener(TCPRosLoop& loop, int listener, std::function<bool()> open) {
  loop.Rewatch(listener, 0);
  loop.After(std::chrono::milliseconds(100), [&loop, listener, open = std::move(open)] {
    // Asked when the timer fires, not when it is set, since the listener may have been closed in
    // between.
    if (open()) {
      loop.Rewatch(listener, EPOLLIN);
    }
  });
}

Result<std::pair<int, int>> listenRandomPort(std::string_view ip) {
  const std::string host(ip);
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family = AF_INET;
  if (host.find(':') != std::string::npos) {
    family = AF_INET6;
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) {
      return Fail("listen address {} is not an IP address", host);
    }
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) {
      return Fail("listen address {} is not an IP address", host);
    }
    length = sizeof *a;
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail("socket: {}", std::strerror(errno));
  }
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port field is still zero in either family, so the system picks a free port, which
  // getsockname reads back below.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail("listen tcp {}:0: {}", host, std::strerror(err));
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_length);
  const int port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  // The listening descriptor passes to the caller, who has to close it.
  return std::make_pair(fd, port);
}

}  // namespace tarvo::ros
