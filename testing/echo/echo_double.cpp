#include "testing/echo/echo_double.h"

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

Result<std::unique_ptr<EchoDouble>> EchoDouble::Start() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return Fail("socket: {}", std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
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
  std::unique_ptr<EchoDouble> device(new EchoDouble(fd, ntohs(addr.sin_port), pipe_fds[0]));
  device->wake_write_ = pipe_fds[1];
  device->thread_ = std::thread([d = device.get()] { d->Serve(); });
  return device;
}

EchoDouble::EchoDouble(int listener, int port, int wake) : listener_(listener), port_(port), wake_(wake) {}

EchoDouble::~EchoDouble() {
  ::close(wake_write_);  // the server sees the pipe's end and returns
  if (thread_.joinable()) {
    thread_.join();
  }
  ::close(wake_);
  ::close(listener_);
}

std::string EchoDouble::address() const { return "127.0.0.1:" + std::to_string(port_); }

void EchoDouble::Refuse(std::string reason) {
  const core::MutexLock lock(mu_);
  refusal_ = std::move(reason);
}

void EchoDouble::Accept() {
  const core::MutexLock lock(mu_);
  refusal_.reset();
}

std::vector<std::string> EchoDouble::Requests() const { return requests_.All(); }

std::size_t EchoDouble::Connections() const {
  const core::MutexLock lock(mu_);
  return connections_;
}

bool EchoDouble::WaitReadable(int fd) const {
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    return fds[1].revents == 0;
  }
}

void EchoDouble::Serve() {
  while (WaitReadable(listener_)) {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    {
      const core::MutexLock lock(mu_);
      ++connections_;
    }
    ServeConnection(fd);
    ::close(fd);
  }
}

void EchoDouble::ServeConnection(int fd) {
  std::string buffer;
  while (WaitReadable(fd)) {
    char chunk[512];
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) {
      return;  // the client closed the connection
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      const std::string answer = Answer(line) + "\n";
      if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(answer.size())) {
        return;
      }
    }
  }
}

std::string EchoDouble::Answer(const std::string& line) {
  requests_.Record(line);
  const core::MutexLock lock(mu_);
  if (refusal_) {
    return "ERR " + *refusal_;
  }
  if (line.starts_with("SAY ")) {
    return "OK " + line.substr(4);
  }
  return "ERR unknown request";
}

}  // namespace tarvo::testing
