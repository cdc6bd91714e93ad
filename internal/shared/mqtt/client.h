// An MQTT version 5 client of one broker, on Eclipse Paho C's asynchronous
// client: a connection that connects and reconnects by itself until its
// context ends, and reports what happens through callbacks.
//
//   auto conn = mqtt::Connection::New(session_ctx, {.ServerURL = "mqtt://127.0.0.1:1883", .ClientID = "me",
//                                                   .OnPublishReceived = [](const mqtt::Publish& p) { ... }});
//   (*conn)->Subscribe(ctx, {{.Topic = "sensors/#"}});
//   (*conn)->Publish(ctx, {.Topic = "cmd/go", .Payload = "1"});
//   (*conn)->AwaitDone();   // returns once session_ctx ended and the client has shut down
//
// Paho delivers messages on its own receive thread, the thread that also
// completes the acknowledgements of subscribes and publishes. So nothing of
// the caller runs there that may wait for one: every delivery and every
// connection-up is copied into a bounded queue read by one routing worker per
// connection, in arrival order, on which OnConnectionUp and OnPublishReceived
// run. The connect-error, server-disconnect and client-error callbacks only
// report and run on Paho's thread; they must not wait.
//
// Paho's automatic reconnection repeats the options of the first connect, so
// every reconnection starts clean as the first one does; subscriptions are
// renewed on every connection-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::mqtt {

struct UserProperty {
  std::string Key;
  std::string Value;
  bool operator==(const UserProperty&) const = default;
};

// One application message, received or to publish.
struct Publish {
  std::string Topic = {};
  int QoS = 0;
  bool Retain = false;
  // 0 for QoS 0.
  std::uint16_t PacketID = 0;
  // The payload-format indicator property; absent when not sent.
  std::optional<std::uint8_t> PayloadFormat = {};
  // The content-type property; empty when absent.
  std::string ContentType = {};
  // In arrival order.
  std::vector<UserProperty> UserProperties = {};
  // The message-expiry interval in seconds; absent when not sent.
  std::optional<std::uint32_t> MessageExpiry = {};
  std::string Payload = {};
};

// A DISCONNECT the broker sent.
struct Disconnect {
  int ReasonCode = 0;
  std::string ReasonString = {};
};

struct Subscription {
  std::string Topic;
  int QoS = 0;
  int RetainHandling = 0;
  bool NoLocal = false;
  bool RetainAsPublished = false;
};

class Connection;

// The largest MQTT packet a client takes unless its configuration says
// otherwise.
inline constexpr std::uint32_t kDefaultMaxPacketSize = 4U << 20;

struct ClientConfig {
  // The only server: mqtt://, tcp://, mqtts://, ssl://, ws:// or wss://. A
  // secure scheme verifies the server's certificate and host name against
  // OpenSSL's default trust store.
  std::string ServerURL = {};
  std::chrono::seconds KeepAlive{5};
  bool CleanStartOnInitialConnection = true;
  std::chrono::seconds SessionExpiry{60};
  std::string Username = {};
  std::string Password = {};  // never logged
  std::string ClientID = {};
  std::chrono::seconds ConnectTimeout{10};
  // Paho's own reconnection delays (it doubles the delay up to the maximum).
  std::chrono::seconds MinRetryInterval{1};
  std::chrono::seconds MaxRetryInterval{10};
  // Deliveries and connection-ups waiting for the routing worker; a full
  // queue holds Paho's receive thread until there is room.
  std::size_t ReceiveQueue = 4096;
  // The largest packet the client takes, announced to the broker in CONNECT
  // (the Maximum Packet Size property), which then holds back what is larger
  // for this client. A PUBLISH past it that arrives all the same is dropped
  // before it is copied, counted (OversizeDropped) and told in a warning at
  // most once per kOversizeWarningPeriod. 0: no bound, nothing announced.
  std::uint32_t MaxPacketSize = kDefaultMaxPacketSize;

  // After every successful connection, the first and each reconnection;
  // on the routing worker.
  std::function<void(Connection& connection)> OnConnectionUp = {};
  // For each failed connection attempt. A refusal by the broker reads
  // "server denied connect (reason: <code>): <reason text>".
  std::function<void(const Error& err)> OnConnectError = {};
  // Once per PUBLISH received; on the routing worker.
  std::function<void(const Publish& message)> OnPublishReceived = {};
  std::function<void(const Disconnect& disconnect)> OnServerDisconnect = {};
  // Errors of the client itself (a lost connection among them).
  std::function<void(const Error& err)> OnClientError = {};
  // Where the library's own errors are logged.
  logging::Logger Log = logging::Nop();
};

// How often a connection warns of the messages it dropped for their size.
inline constexpr std::chrono::seconds kOversizeWarningPeriod{10};

class Connection {
 public:
  // Creates the client and starts connecting in the background; returns at
  // once. The connection lives until ctx ends. Fails when the library
  // refuses the URL or the options.
  static Result<std::shared_ptr<Connection>> New(const Context& ctx, ClientConfig config);
  // Shuts the connection down (as AwaitDone does) if that has not happened.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One SUBSCRIBE with every subscription; returns once the broker answered
  // (an error when it refused any of them) or ctx ended.
  Status Subscribe(const Context& ctx, const std::vector<Subscription>& subscriptions);
  // Sends the message; returns once it was written (QoS 0) or acknowledged,
  // or with an error when it could not be sent before ctx ended.
  Status Publish(const Context& ctx, const Publish& message);
  // Waits until the connection's context has ended, then disconnects and
  // ends the client and its routing worker. Never call it from a callback.
  void AwaitDone();
  // The PUBLISH packets dropped so far for being larger than MaxPacketSize.
  std::uint64_t OversizeDropped() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::mqtt
