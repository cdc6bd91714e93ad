// Loopback ports for the tests' peer processes (a broker, a web server, a
// daemon) that listen on a port they are given rather than one they choose.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "corelib/core/error.h"

namespace tarvo::testing {

// A TCP socket bound on 127.0.0.1 at a port the system chose, and that
// port; flags go to socket() beside SOCK_STREAM (SOCK_CLOEXEC, ...).
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};

inline Result<LoopbackSocket> BindTcpOnLoopback(int flags) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  if (fd < 0) {
    return Fail("socket: {}", std::strerror(errno));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return Fail("bind: {}", std::strerror(err));
  }
  return LoopbackSocket{.fd = fd, .port = static_cast<int>(ntohs(addr.sin_port))};
}

// A TCP port on 127.0.0.1 that was free a moment ago: bound at port 0, read
// back and let go. Another process may take it before the peer does.
inline Result<int> FreeTcpPortOnLoopback() {
  auto bound = BindTcpOnLoopback(SOCK_CLOEXEC);
  if (!bound) {
    return Fail(std::move(bound.error()));
  }
  ::close(bound->fd);
  return bound->port;
}

// Whether something accepts TCP connections on 127.0.0.1:port now.
inline bool AcceptsOnLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

}  // namespace tarvo::testing
