// A line-protocol device on loopback, for the doubles of devices that take
// one request a line: a TCP server on 127.0.0.1 at a port the system
// chooses, serving its connections one after another on one thread, that
// answers every line it reads (without its line feed) with the bytes the
// double's answer function gives, sent as they are, and then keeps the
// connection or closes it as the answer says. An empty answer sends nothing.
//
//   auto server = LineServer::Start([](const std::string& line) {
//     return LineServer::Reply{.bytes = "OK " + line + "\n", .close = false};
//   });
//   ... dial 127.0.0.1:(*server)->port() ...
//
// The answer function runs on the server's thread. The destructor stops the
// server and returns once its thread has; it must not be called from the
// answer function.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "testing/support/loopback_port.h"

namespace tarvo::testing {

class LineServer {
 public:
  struct Reply {
    std::string bytes;
    bool close = false;
  };
  using Answer = std::function<Reply(const std::string& line)>;

  static Result<std::unique_ptr<LineServer>> Start(Answer answer) {
    auto bound = BindTcpOnLoopback(SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!bound) {
      return Fail(std::move(bound.error()));
    }
    const int fd = bound->fd;
    if (::listen(fd, 16) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail("listen on loopback: {}", std::strerror(err));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      const int err = errno;
      ::close(fd);
      return Fail("pipe: {}", std::strerror(err));
    }
    std::unique_ptr<LineServer> server(new LineServer(std::move(answer), fd, bound->port, pipe_fds[0], pipe_fds[1]));
    server->thread_ = std::thread([s = server.get()] { s->Serve(); });
    return server;
  }

  ~LineServer() {
    ::close(wake_write_);  // the server sees the pipe's end and returns
    if (thread_.joinable()) {
      thread_.join();
    }
    ::close(wake_);
    ::close(listener_);
  }
  LineServer(const LineServer&) = delete;
  LineServer& operator=(const LineServer&) = delete;

  int port() const { return port_; }
  // Connections accepted so far, and those still open.
  std::size_t Connections() const {
    const core::MutexLock lock(mu_);
    return connections_;
  }
  std::size_t Open() const {
    const core::MutexLock lock(mu_);
    return open_;
  }

 private:
  LineServer(Answer answer, int listener, int port, int wake, int wake_write)
      : answer_(std::move(answer)), listener_(listener), port_(port), wake_(wake), wake_write_(wake_write) {}

  // Until fd has the events; false once the server stops.
  bool WaitFor(int fd, short events) const {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        return false;
      }
      return fds[1].revents == 0;
    }
  }

  bool SendAll(int fd, const std::string& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        if (!WaitFor(fd, POLLOUT)) {
          return false;
        }
      } else {
        return false;  // the client went
      }
    }
    return true;
  }

  void Serve() {
    while (WaitFor(listener_, POLLIN)) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        continue;
      }
      {
        const core::MutexLock lock(mu_);
        ++connections_;
        ++open_;
      }
      ServeConnection(fd);
      ::close(fd);
      const core::MutexLock lock(mu_);
      --open_;
    }
  }

  void ServeConnection(int fd) {
    std::string buffer;
    while (WaitFor(fd, POLLIN)) {
      char chunk[512];
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n <= 0) {
        return;  // the client closed the connection
      }
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        const std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        const Reply reply = answer_(line);
        if (!SendAll(fd, reply.bytes) || reply.close) {
          return;
        }
      }
    }
  }

  const Answer answer_;
  const int listener_;
  const int port_;
  // The read end of a pipe whose write end the destructor closes.
  const int wake_;
  const int wake_write_;
  mutable core::Mutex mu_;
  std::size_t connections_ TARVO_GUARDED_BY(mu_) = 0;
  std::size_t open_ TARVO_GUARDED_BY(mu_) = 0;
  std::thread thread_;
};

}  // namespace tarvo::testing
