#include "testing/nut/upsd_double.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarvo::testing {

Result<std::unique_ptr<UpsdDouble>> UpsdDouble::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    return Fail("socket: {}", std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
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
  std::unique_ptr<UpsdDouble> upsd(new UpsdDouble(fd, ntohs(addr.sin_port), pipe_fds[0], pipe_fds[1]));
  upsd->thread_ = std::thread([d = upsd.get()] { d->Serve(); });
  return upsd;
}

UpsdDouble::UpsdDouble(int listener, int port, int wake, int wake_write)
    : listener_(listener), port_(port), wake_(wake), wake_write_(wake_write) {}

UpsdDouble::~UpsdDouble() {
  ::close(wake_write_);  // the server sees the pipe's end and returns
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(wake_);
  ::close(listener_);
}

void UpsdDouble::Script(std::string command, std::string answer, After after) {
  script_.Always(command, Answer{std::move(answer), after});
}

std::vector<std::string> UpsdDouble::Lines() const { return lines_.All(); }

std::size_t UpsdDouble::Connections() const {
  const core::MutexLock lock(mu_);
  return connections_;
}

std::size_t UpsdDouble::Open() const {
  const core::MutexLock lock(mu_);
  return open_;
}

bool UpsdDouble::WaitFor(int fd, short events) const {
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

bool UpsdDouble::SendAll(int fd, const std::string& bytes) const {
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

void UpsdDouble::Serve() {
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

void UpsdDouble::ServeConnection(int fd) {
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
      const Answer answer = AnswerTo(line);
      if (!SendAll(fd, answer.bytes) || answer.after == kClose) {
        return;
      }
    }
  }
}

UpsdDouble::Answer UpsdDouble::AnswerTo(const std::string& line) {
  lines_.Record(line);
  if (auto scripted = script_.Take(line)) {
    return *scripted;
  }
  if (line.starts_with("USERNAME ") || line.starts_with("PASSWORD ")) {
    return {"OK\n", kKeep};
  }
  return {"ERR UNKNOWN-COMMAND\n", kKeep};
}

}  // namespace tarvo::testing
