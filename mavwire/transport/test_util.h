// Helpers of the link tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/devio/net.h"
#include "mavwire/transport/transport.h"

namespace tarvo::mavwire::transport::test {

inline std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A UDP socket on its own loopback port. Made without SO_REUSEADDR, which
// lets the system hand two sockets bound to port 0 the same port: a peer
// must be told from every other by its port.
inline std::unique_ptr<devio::PacketConn> Peer() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto peer = std::make_unique<devio::PacketConn>(fd, Context::Background(),
                                                  "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
  peer->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  return peer;
}

// One Read of at most room bytes, as text.
inline std::string ReadText(ByteStream& s, std::size_t room = 2048) {
  std::vector<std::uint8_t> buffer(room);
  auto n = s.Read(buffer);
  EXPECT_TRUE(n) << n.error().what();
  return n ? std::string(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)) : std::string();
}

// The error of one Read, which must fail.
inline Error ReadError(ByteStream& s) {
  std::vector<std::uint8_t> buffer(64);
  auto n = s.Read(buffer);
  EXPECT_FALSE(n) << "read " << n.value_or(0) << " bytes";
  return n ? Error("no error") : n.error();
}

}  // namespace tarvo::mavwire::transport::test
