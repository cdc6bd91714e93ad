// A TCP relay on 127.0.0.1 for tests that need a link to break: clients
// connect to the relay's port and every connection is forwarded to a target
// on loopback. A test cuts the link (every connection reset on both sides,
// new ones reset as they arrive), stalls it (connections stay open but no
// byte is forwarded, so the senders' buffers fill up) and restores it (new
// connections are forwarded again, stalled ones resume).
//
//   auto relay = TcpRelay::Start(double->grpc_port());
//   ... dial relay->address() ...
//   relay->Cut();      // the client sees its connection reset
//   relay->Restore();  // its next connection goes through
//
// One thread serves every connection; it stops with the relay's destructor.
// At most kMaxConnections are relayed at once; further ones are reset.
// Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "corelib/core/error.h"

namespace tarvo::testing {

class TcpRelay {
 public:
  static constexpr std::size_t kMaxConnections = 64;

  // Listens on 127.0.0.1 on a port that the system chooses and forwards to
  // 127.0.0.1:target_port.
  static Result<std::unique_ptr<TcpRelay>> Start(int target_port);

  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  int port() const;
  // "127.0.0.1:<port>".
  std::string address() const;

  // Resets every relayed connection on both sides (an RST, not an orderly
  // close) and resets new connections until Restore.
  void Cut();
  // Stops forwarding bytes; connections stay open and new ones are accepted
  // and held.
  void Stall();
  // Forwards again: new connections go through and held ones resume.
  void Restore();

  // Connections accepted so far (reset ones included).
  std::size_t Accepted() const;
  // Connections being relayed now.
  std::size_t Open() const;

  class Impl;

 private:
  explicit TcpRelay(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::testing
