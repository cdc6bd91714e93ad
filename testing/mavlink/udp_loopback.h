// Loopback sockets of the MAVLink tests and benchmark: a socket bound to a
// port of its own on 127.0.0.1 (the port read back), and a datagram sent to
// a loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <span>

namespace tarvo::testing {

// A socket of the type (SOCK_DGRAM, SOCK_STREAM) bound to 127.0.0.1 on a
// port the system picks; port is set to it. -1 when it cannot be made.
inline int BoundLoopback(int& port, int type = SOCK_DGRAM) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    port = 0;
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// A loopback port nothing is bound to at the moment, for a server that is
// given an address to listen on rather than port 0.
inline int FreeLoopbackPort(int type = SOCK_DGRAM) {
  int port = 0;
  const int fd = BoundLoopback(port, type);
  if (fd >= 0) {
    ::close(fd);
  }
  return port;
}

// Sends bytes as one datagram to 127.0.0.1:port; true when all went.
inline bool SendLoopback(int fd, int port, std::span<const std::uint8_t> bytes) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)) ==
         static_cast<ssize_t>(bytes.size());
}

}  // namespace tarvo::testing
