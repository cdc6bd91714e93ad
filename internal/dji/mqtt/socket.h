// The agent's end of the MQTT 5 broker it shares with the dock: one client
// kept connected for the life of the DJI component, the dock's and the
// aircraft's topics subscribed on every (re)connection, every received
// message handed to one receiver, and a publish that waits until the
// subscriptions are in place.
//
// The client is Eclipse Paho C (asynchronous, MQTT 5), which delivers
// messages on its own receive thread, the thread that also completes the
// acknowledgements of publishes. So the receiver is never called there: the
// delivery copies topic and payload into a bounded queue read by one routing
// worker, on which the receiver runs and may publish and wait for replies.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/shared/component.h"

namespace tarvo::config::helpers {
class Credentials;
}

namespace tarvo::dji::mqtt {

// The broker the dock and the agent share, unless the settings name one.
inline constexpr std::string_view kDefaultEndpoint = "mqtts://127.0.0.1:8883";

// "not set in agent settings": the serial number is not configured.
extern const ErrorKind ErrNoSetting;

struct Config {
  std::string Endpoint = {};  // broker URL
  std::string User = {};
  std::string Password = {};  // never logged
  std::string DockSn = {};
  std::string AircraftSn = {};
};

// The configuration as a log record shows it: everything but the password.
std::string ConfigForLog(const Config& config);

// The user name and password of the system "mqtt" of the component. The old
// "user" and "pass" keys of the "mqtt" settings serve (with a warning) only
// as defaults for a missing entry. Failure: "failed to read mqtt
// credentials: " and the cause.
Result<std::shared_ptr<config::helpers::Credentials>> GetCredentials(const Context& ctx, shared::Component& component,
                                                                    const nlohmann::json& settings);

// The settings "mqtt" section over the defaults; never fails (missing or
// mistyped values log and keep their defaults).
Config Configure(shared::Component& component, const nlohmann::json& settings, const config::helpers::Credentials& creds);
// As Configure, with the user and password given directly.
Config Configure(shared::Component& component, const nlohmann::json& settings, std::string user, std::string password);

// The timings and limits of the connection. The library waits in real time.
struct Options {
  std::chrono::seconds KeepAlive{20};
  // Between the attempts to reconnect a lost or refused connection.
  std::chrono::milliseconds ReconnectDelay{10000};
  std::chrono::seconds ConnectTimeout{10};
  std::chrono::seconds SessionExpiry{60};
  std::chrono::milliseconds DisconnectTimeout{5000};
  // The largest packet the broker may send us (CONNECT's maximum packet size).
  std::size_t MaxPacketSize = 4 * 1024 * 1024;
  // Received messages waiting for the routing worker, by count and by
  // bytes (topic and payload); a message larger than the byte bound is
  // taken when the queue is empty.
  std::size_t ReceiveQueue = 4096;
  std::size_t ReceiveQueueBytes = 32 * 1024 * 1024;
  // The rebuild back-off of a connection thrown away (agent clock).
  std::chrono::seconds RebuildMin{10};
  std::chrono::seconds RebuildMax{60};
};

using MessageReceiver = std::function<void(const std::string& topic, const std::string& payload)>;

class Socket {
 public:
  virtual ~Socket() = default;
  // Sets the one receiver; "receiver already set" on a second call.
  virtual Status Connect(MessageReceiver receiver) = 0;
  virtual Result<std::string> GetAircraftSn() = 0;
  virtual Result<std::string> GetDockSn() = 0;
  // Publishes at QoS 1 once every topic is subscribed on a live connection,
  // and waits for the broker's acknowledgement; bounded by ctx.
  virtual Status Publish(const Context& ctx, const std::string& topic, const std::string& payload) = 0;
  // Runs the connection until ctx ends.
  virtual Status Start(const Context& ctx) = 0;
};

// The fifteen topics the socket subscribes, "+" for an unset serial number.
std::vector<std::string> TopicList(std::string_view dock_sn, std::string_view aircraft_sn);

Result<std::unique_ptr<Socket>> New(std::shared_ptr<shared::Component> component, const Config* config,
                                    Options options = {});

// What the socket's receive queue has done over the socket's life.
struct ReceiveStats {
  // OSD and state messages dropped to make room in the full queue.
  std::uint64_t Dropped = 0;
};
// The socket's figures; nothing for a socket of another implementation.
ReceiveStats Stats(Socket& socket);

}  // namespace tarvo::dji::mqtt
