// TCP and UDP over IP: dials with time-outs, listeners, connected and bound
// UDP sockets (broadcast on request), and the host's interface addresses.
//
// Addresses are "host:port", an IPv6 literal in brackets ("[::1]:3493"); an
// empty host is the wildcard for a listener and the local host for a dial; an
// empty port is port 0 (a listener's port is then chosen by the system). A
// name is resolved without holding up a stop: the context's end returns at
// once and the lookup finishes on its own. Every descriptor is non-blocking
// and close-on-exec, and every socket write is sent without SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/devio/devio.h"
#include "corelib/devio/stream.h"

namespace tarvo::devio {

// Dials a TCP connection. A zero timeout leaves the context alone to bound
// the dial (name lookup included); otherwise a dial still pending after it
// fails with ErrTimeout. Each address of a name is tried in turn. The end of
// ctx fails a pending dial with the context's error and closes the stream
// later, as Close does.
Result<std::unique_ptr<Stream>> DialTCP(const Context& ctx, std::string_view address, Family family,
                                        std::chrono::milliseconds timeout);

// A connected UDP socket: each Read is one datagram, each Write one datagram.
Result<std::unique_ptr<Stream>> DialUDP(const Context& ctx, std::string_view address, Family family);

struct Accepted {
  std::unique_ptr<Stream> stream;
  std::string peer;  // "ip:port"
};

// A listening TCP socket (SO_REUSEADDR).
class Listener {
 public:
  Listener(int fd, const Context& ctx, std::string address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection; ErrClosed once the listener is closed or
  // its context ended. The stream is bound to the listener's context.
  Result<Accepted> Accept();
  // Ends a waiting Accept at once; a second Close gives ErrClosed.
  Status Close();
  // The address it is bound to, "ip:port" with the port the system chose.
  const std::string& Address() const { return address_; }

 private:
  Context ctx_;
  std::string address_;
  detail::Owner owner_;
};

Result<std::unique_ptr<Listener>> ListenTCP(const Context& ctx, std::string_view address, Family family);

struct Datagram {
  std::size_t size = 0;
  std::string from;  // "ip:port"
};

// A bound UDP socket that reads from and writes to any peer.
class PacketConn {
 public:
  PacketConn(int fd, const Context& ctx, std::string address);
  ~PacketConn();
  PacketConn(const PacketConn&) = delete;
  PacketConn& operator=(const PacketConn&) = delete;

  // One datagram, cut to the buffer (it may be empty), and its sender.
  Result<Datagram> ReadFrom(std::span<std::uint8_t> buffer);
  // One datagram to "ip:port" (an address literal, such as a broadcast
  // address); gives the bytes sent.
  Result<std::size_t> WriteTo(std::span<const std::uint8_t> data, std::string_view address);

  Status Close();
  void SetReadDeadline(Deadline deadline);
  void SetWriteDeadline(Deadline deadline);
  const std::string& Address() const { return address_; }

 private:
  std::string address_;
  detail::Owner owner_;
};

struct UdpOptions {
  bool broadcast = false;  // SO_BROADCAST: may send to broadcast addresses
};

Result<std::unique_ptr<PacketConn>> ListenUDP(const Context& ctx, std::string_view address, Family family,
                                              UdpOptions options = {});

// One address of an interface and its network mask: 4 bytes for IPv4, 16 for
// IPv6, none when the system lists the address without one.
struct InterfaceAddress {
  std::string ip;
  std::vector<std::uint8_t> mask;
  bool ipv4 = false;
};

struct Interface {
  std::string name;
  unsigned flags = 0;  // IFF_UP, IFF_BROADCAST, IFF_LOOPBACK, ...
  std::vector<InterfaceAddress> addresses;
};

// Every interface in the order the system lists it, each with its IP
// addresses in the order listed.
Result<std::vector<Interface>> InterfaceAddresses();

// "host:port" split and checked: the port decimal and at most 65535. What a
// dial, a listener and WriteTo refuse before opening anything.
struct HostPort {
  std::string host;
  std::uint16_t port = 0;
};
Result<HostPort> ParseAddress(std::string_view address);

}  // namespace tarvo::devio
