// The remote-mission servers the Spot component offers the robot, as its
// settings configure them: the state record the component owns, made from
// its settings "tabletServiceIP" and "tabletServices", and the action each
// server runs.
//
//   "tabletServices": {
//     "<name>": {"uri": "/other/service", "request": {"payload": "…", "metadata": {"k": "v"}},
//                "hostIP": "10.0.0.2", "hostPort": 8000}
//   }
//
// Every entry becomes a server of that name whose action calls the entry's
// target ("uri", canonical or local) with its payload and metadata. The
// server "CallService" is always added on "tabletServiceIP" at a free port:
// its target, payload and metadata come from each mission call's inputs
// ("uri", "payload", "metadata", then the same keys as text parameters,
// which win), and stay for later calls until a later call replaces them.
//
// A server has no transport security and checks no caller: whoever reaches
// its address can make the agent call services with the robot's identity
// (through "CallService", any service). Each server listens only on its
// configured address.
//
// A tick that carries leases while the agent holds none installs the first
// for the length of the action; afterwards only that lease is removed, never
// one that replaced it meanwhile.
//
// Each server's configuration is published on "tabletServices/<name>"
// (JSON: {"name", "uri", "payload" (base64), "metadata",
// "address": {"IP", "Port", "Zone"}}) every second while subscribed.
//
// Thread-safe: one lock guards the map and the configurations in it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/remote-mission-servers/remote_mission_servers.h"
#include "internal/spot/client/spot-sourcer/spot_sourcer.h"

namespace tarvo::spot::remote_mission_servers {

inline constexpr std::string_view kCallServiceName = "CallService";
inline constexpr std::string_view kTabletServicesTopic = "tabletServices/";
inline constexpr std::chrono::seconds kMissionServerPublishPeriod{1};

// "server name is reserved: CallService".
extern const ErrorKind ErrCallServiceNameReserved;

struct RemoteMissionServerConfig {
  std::string Name;
  // The target service; none for a server without one.
  std::optional<types::TarvoURI> Uri;
  std::optional<std::string> Payload;
  std::optional<std::map<std::string, std::string>> Metadata;
  // The port is the bound one once the server has started.
  MissionAddress Address;
};

// The JSON form published on the server's topic.
nlohmann::json ServerConfigJSON(const RemoteMissionServerConfig& config);

// FromCanonical, then FromLocal; failing both: "local uri parsing also
// unsuccessful; err: <local error>" around the canonical error.
Result<types::TarvoURI> ParseURI(const types::TarvoURIBuilder& builder, std::string_view text);

// The component's platform call: no error once the service answered with
// success (the outward service router's call, with no time limit of its own).
using CallServiceFunc = std::function<Status(const Context& ctx, const types::TarvoURI& target, std::string payload,
                                             const std::map<std::string, std::string>& metadata)>;

// What the servers' actions use of the component.
struct ActionDeps {
  // May be null: the ticks' leases are then ignored. Outlives the servers'
  // actions.
  LeaseClient* lease = nullptr;
  CallServiceFunc call_service;
};

// Adds a telemetry source of the component (topic, JSON Schema text).
using AddSourceFunc = std::function<void(const std::string& topic, std::string schema)>;

class RemoteMissions {
 public:
  RemoteMissions(logging::Logger log, std::shared_ptr<types::TarvoURIBuilder> uris);

  // Replaces every configuration with those of servers (the "tabletServices"
  // object), then adds "CallService". The first bad entry fails with its
  // text and leaves no server configured.
  Status ConfigureRemoteMissionServers(std::string_view tablet_service_ip, const nlohmann::json& servers);
  // The same from the component's settings object: without "tabletServices"
  // no server (not even "CallService"); a value that is not an object fails
  // with "tabletServices should be an object".
  Status ConfigureFromSettings(const nlohmann::json& settings);

  bool RemoteMissionsAvailable() const;

  // Starts and registers every configured server on ctx, in name order, and
  // records each bound port. The first error is returned at once; servers
  // already started run on until ctx ends.
  Status RegisterRemoteMissionServiceServers(const Context& ctx, RemoteMissionServers& servers, const ActionDeps& deps);

  // The action of the named server.
  MissionActionFunc CreateActionFunction(const std::string& name, ActionDeps deps);

  // One source "tabletServices/<name>" per server, with its draft-04 schema.
  void AdvertiseMissionServerSources(std::string_view instance, const AddSourceFunc& add) const;
  // Every second until ctx ends: each server's configuration on its topic,
  // for the topics that have subscribers.
  void PublishActiveMissionServers(const Context& ctx, SpotSourcer& sourcer) const;
  // One round of that.
  void PublishOnce(SpotSourcer& sourcer) const;

  // A copy of the named server's configuration.
  std::optional<RemoteMissionServerConfig> Server(const std::string& name) const;
  std::vector<std::string> Names() const;

 private:
  // Applies one input or parameter to "CallService" (from: "input" or
  // "param").
  Status ApplyKey(RemoteMissionServerConfig& config, const std::string& key, const std::string& value,
                  std::string_view from) TARVO_REQUIRES(lock_);
  Status ParseInputs(const bosdyn::api::mission::TickRequest& tick);

  const logging::Logger log_;
  const std::shared_ptr<types::TarvoURIBuilder> uris_;

  mutable core::SharedMutex lock_;
  std::map<std::string, RemoteMissionServerConfig> servers_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::spot::remote_mission_servers
