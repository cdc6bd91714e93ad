// Debian's mosquitto for tests: a private configuration on 127.0.0.1 at a
// free port, users in a password file, and the optional TLS listener, ACL
// and packet-size limit the DJI tests need. Readiness is polled; Stop and
// Restart keep the port.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib/core/error.h"

namespace tarvo::testing::mqtt {

struct BrokerUser {
  std::string Name;
  std::string Password;
};

// One user for every client, who may publish anywhere but subscribe only to
// the listed topics as written: a wildcard subscription (even one that
// covers only listed topics) is refused with "not authorized". Made with
// mosquitto's dynamic-security plug-in, as its ACL file grants wildcard
// subscriptions and filters only what it delivers.
struct LiteralSubscriptions {
  std::string Name;
  std::string Password;
  std::vector<std::string> Topics;
};

struct BrokerOptions {
  // Without users anyone may connect.
  std::vector<BrokerUser> Users = {};
  // Replaces Users when set.
  std::optional<LiteralSubscriptions> LiteralOnly = {};
  // Also a TLS listener with this certificate chain and key (PEM).
  std::string TlsCertPem = {};
  std::string TlsKeyPem = {};
  // The largest packet the broker accepts (0: mosquitto's default).
  std::size_t MaxPacketSize = 0;
  // Messages the broker holds for one client beyond those in flight, past
  // which it drops them (0: mosquitto's default of 1000).
  std::size_t MaxQueuedMessages = 0;
  // Logs only warnings and errors, not every packet (benchmarks; the tests
  // read the full log).
  bool QuietLog = false;
};

class Broker {
 public:
  static Result<std::unique_ptr<Broker>> Start(BrokerOptions options = {});
  ~Broker();
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  int port() const { return port_; }
  // The TLS listener's port (0 without one).
  int tls_port() const { return tls_port_; }
  // mqtt://127.0.0.1:<port>
  std::string url() const;
  // Ends the broker (SIGTERM) and waits for it.
  Status Stop();
  // Starts it again on the same ports.
  Status Restart();
  bool running() const;
  // The broker's log so far.
  std::string Log() const;

 private:
  Broker() = default;
  Status Launch();

  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace tarvo::testing::mqtt
