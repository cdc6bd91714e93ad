// Test support of the XML-RPC and node tests: a listening socket on
// loopback and a port the system chose, for the raw peers the tests play.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tarvo::xmlrpc::testing {

struct LoopbackListener {
  int fd = -1;  // -1 when the socket could not be made
  int port = 0;
};

// A TCP socket listening on 127.0.0.1 with the backlog; the caller closes it.
inline LoopbackListener ListenOnLoopback(int backlog) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l.fd, backlog) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (l.fd >= 0) {
      ::close(l.fd);
    }
    return {};
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

// A port free at the moment of the call.
inline int FreePort() {
  const LoopbackListener l = ListenOnLoopback(1);
  if (l.fd >= 0) {
    ::close(l.fd);
  }
  return l.port;
}

}  // namespace tarvo::xmlrpc::testing
