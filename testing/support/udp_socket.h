// The kernel's counts of a loopback UDP socket, read from /proc/net/udp:
// the datagrams it dropped for want of room and the bytes waiting in its
// receive queue. For tests and benchmarks that send bursts to a reader.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace tarvo::testing {

// The fields of the line of the UDP socket bound to 127.0.0.1:port; none
// when there is no such socket.
inline std::optional<std::vector<std::string>> UDPSocketLine(int port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port);
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) {
      f.push_back(w);
    }
    if (f.size() >= 2 && f[1] == local) {
      return f;
    }
  }
  return std::nullopt;
}

// The drops of the UDP socket bound to 127.0.0.1:port.
inline std::optional<std::uint64_t> UDPDrops(int port) {
  const auto f = UDPSocketLine(port);
  if (!f || f->size() < 13) {
    return std::nullopt;
  }
  return std::stoull((*f)[12]);
}

// The bytes waiting in the receive queue of the UDP socket bound to
// 127.0.0.1:port ("tx_queue:rx_queue", in hexadecimal).
inline std::optional<std::uint64_t> UDPQueued(int port) {
  const auto f = UDPSocketLine(port);
  if (!f || f->size() < 5 || (*f)[4].size() <= 9) {
    return std::nullopt;
  }
  return std::stoull((*f)[4].substr(9), nullptr, 16);
}

}  // namespace tarvo::testing
