/*
 * Turns the robot settings into a table of named mission servers, starts those servers, supplies
 * the action each one runs, and publishes their configuration. The table is the shared state and
 * is guarded by a reader-writer lock; configuring replaces it whole or empties it. Besides the
 * configured servers it holds one reserved entry, whose target, payload and metadata come from the
 * tick itself. Configuration has to come before registration, which writes the bound ports back
 * into the table. Calls to the robot and to the target service are made without the lock.
 */
#include "internal/spot/client/remote-mission-servers/remote_missions.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/mission/remote.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/periodic.h"
#include "corelib/strings/strings.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::remote_mission_servers {

// A kind of its own lets callers recognise this case without comparing the text, which also
// carries the name.
const ErrorKind ErrCallServiceNameReserved("server name is reserved");

namespace {

using nlohmann::json;

constexpr const char* kDraft04 = "http://json-schema.org/draft-04/schema#";

// The IP literal text, or "" when text is none.
std::string IPLiteral(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, and so also the four of an IPv4 one. The parsed bytes are
  // not used; only the success of the parse counts.
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    return text;
  }
  return "";
}

// A JSON number truncated to a port; values no port can have become -1, which
// fails at start.
int TruncatedPort(double value) {
  const double t = std::trunc(value);
  // Written as a negated range so that NaN, for which both comparisons are false, also gives -1.
  // For example 8080.9 becomes 8080, 65535.7 becomes 65535 and 65536 becomes -1.
  if (!(t >= 0 && t <= 65535)) {
    return -1;
  }
  return static_cast<int>(t);
}

std::string AddressText(const MissionAddress& address) {
  // A colon in the IP means IPv6, which needs brackets to keep the port apart: ::1 with port 80 is
  // written [::1]:80.
  if (address.ip.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", address.ip, address.port);
  }
  return fmt::format("{}:{}", address.ip, address.port);
}

// Absent metadata reads null and an empty map reads {}, so the log keeps the two apart.
std::string MetadataText(const std::optional<std::map<std::string, std::string>>& metadata) {
  return metadata ? canonical_json::LenientDump(json(*metadata)) : "null";
}

}  // namespace

// Fields that are not set are written as null instead of being left out, so the object has the
// same five keys for each server.
json ServerConfigJSON(const RemoteMissionServerConfig& config) {
  json j = json::object();
  j["name"] = config.Name;
  // The URI's JSON arrives as text and is parsed again, so that it is nested as a value and not
  // embedded as a quoted string.
  j["uri"] = config.Uri ? json::parse(types::ToJSON(*config.Uri)) : json(nullptr);
  // Base64 makes any payload bytes fit into a JSON string. An empty payload gives an empty string,
  // a missing one gives null.
  j["payload"] = config.Payload ? json(strings::Base64Encode(*config.Payload)) : json(nullptr);
  j["metadata"] = config.Metadata ? json(*config.Metadata) : json(nullptr);
  j["address"] = {{"IP", config.Address.ip}, {"Port", config.Address.port}, {"Zone", config.Address.zone}};
  return j;
}

// The canonical form is tried first, so a text that would pass as both is read as canonical. When
// both fail, the canonical error is returned with the text of the local one added, so neither
// reason is lost.
Result<types::TarvoURI> ParseURI(const types::TarvoURIBuilder& builder, std::string_view text) {
  auto canonical = builder.FromCanonical(text);
  if (canonical) {
    return canonical;
  }
  auto local = builder.FromLocal(text);
  if (local) {
    return local;
  }
  return Fail(canonical.error().wrap("local uri parsing also unsuccessful; err: " + local.error().what()));
}

RemoteMissions::RemoteMissions(logging::Logger log, std::shared_ptr<types::TarvoURIBuilder> uris)
    : log_(std::move(log)), uris_(std::move(uris)) {}

Status RemoteMissions::ConfigureRemoteMissionServers(std::string_view tablet_service_ip, const json& servers) {
  // The new table is built aside and takes effect only at the end, so readers do not see it half
  // filled.
  std::map<std::string, RemoteMissionServerConfig> made;
  const auto failed = [&](Error error) -> Status {
    // Nothing half-configured: a rejected setting leaves no server.
    core::WriterLock held(lock_);
    servers_.clear();
    return Fail(std::move(error));
  };
  if (!servers.is_object()) {
    return failed(Error("tabletServices should be an object"));
  }
  // A text that is not an IP literal becomes empty without an error here. It shows only when a
  // server that depends on it is started.
  const std::string tablet_ip = IPLiteral(std::string(tablet_service_ip));
  for (const auto& [name, value] : servers.items()) {
    // The entry of this name is added below and filled from tick inputs, so a configured server of
    // the same name would be overwritten.
    if (name == kCallServiceName) {
      return failed(Error(ErrCallServiceNameReserved, fmt::format("server name is reserved: {}", name)));
    }
    if (!value.is_object()) {
      return failed(Errorf("server config should be an object; server name: {}", name));
    }
    RemoteMissionServerConfig config;
    config.Name = name;
    // A missing uri, or one that is not a string, is accepted. The server is then set up without a
    // target and its action ends with ErrNilURI.
    if (const auto uri = value.find("uri"); uri != value.end() && uri->is_string()) {
      // The builder may be null as long as no server has a uri, so it is checked only here.
      if (uris_ == nullptr) {
        return failed(Error("error parsing uri for remote mission server: " + name, Error("no uri builder")));
      }
      auto parsed = ParseURI(*uris_, uri->get<std::string>());
      if (!parsed) {
        return failed(parsed.error().wrap("error parsing uri for remote mission server: " + name));
      }
      config.Uri = std::move(*parsed);
    }
    if (const auto request = value.find("request"); request != value.end() && request->is_object()) {
      if (const auto payload = request->find("payload"); payload != request->end() && payload->is_string()) {
        config.Payload = payload->get<std::string>();
      }
      if (const auto metadata = request->find("metadata"); metadata != request->end() && metadata->is_object()) {
        std::map<std::string, std::string> entries;
        for (const auto& [key, entry] : metadata->items()) {
          // One bad entry rejects the whole configuration, including the servers already read.
          if (!entry.is_string()) {
            return failed(Errorf("string value expected for metadata entry; key: {}, server: {}", key, name));
          }
          entries[key] = entry.get<std::string>();
        }
        config.Metadata = std::move(entries);
      }
    } else {
      // Without a request object the metadata is an empty map. With a request that has no metadata
      // object it stays unset, which is published as null instead of {}.
      config.Metadata = std::map<std::string, std::string>{};
    }
    const auto host_ip = value.find("hostIP");
    // The tablet's IP stands in only when hostIP is missing or not a string. A string that is no
    // IP literal, such as localhost, gives an empty address and does not fall back.
    config.Address.ip = host_ip != value.end() && host_ip->is_string() ? IPLiteral(host_ip->get<std::string>())
                                                                       : tablet_ip;
    // Without a numeric hostPort the port stays 0, and a free one is chosen at the start.
    if (const auto port = value.find("hostPort"); port != value.end() && port->is_number()) {
      config.Address.port = TruncatedPort(port->get<double>());
    }
    const std::string payload = config.Payload.value_or("");
    if (config.Uri) {
      log_.info("remote mission service server configured",
                {{"name", name},
                 {"address", AddressText(config.Address)},
                 {"uri", config.Uri->ToCanonical()},
                 {"payload", payload},
                 {"metadata", logging::RawJson{MetadataText(config.Metadata)}}});
    } else {
      log_.info("remote mission service server configured with nil uri",
                {{"name", name},
                 {"address", AddressText(config.Address)},
                 {"payload", payload},
                 {"metadata", logging::RawJson{MetadataText(config.Metadata)}}});
    }
    made[name] = std::move(config);
  }
  // The reserved server is added even when the settings name no others, so an empty tabletServices
  // object still makes the servers available. It has no target until a tick brings one.
  RemoteMissionServerConfig call_service;
  call_service.Name = std::string(kCallServiceName);
  call_service.Address.ip = tablet_ip;
  log_.info("remote mission service server configured",
            {{"name", call_service.Name}, {"address", AddressText(call_service.Address)}});
  made[call_service.Name] = std::move(call_service);
  // The lock is taken only for the exchange, not while the settings are parsed.
  core::WriterLock held(lock_);
  servers_ = std::move(made);
  return Ok();
}

Status RemoteMissions::ConfigureFromSettings(const json& settings) {
  const auto services = settings.is_object() ? settings.find("tabletServices") : settings.end();
  // Settings without tabletServices are not an error: they switch the servers off, and entries
  // from an earlier configuration are removed.
  if (!settings.is_object() || services == settings.end()) {
    core::WriterLock held(lock_);
    servers_.clear();
    return Ok();
  }
  const auto ip = settings.find("tabletServiceIP");
  // A missing IP is passed on as empty text, which matters only for servers without a hostIP of
  // their own. The temporary string lives until the call returns, so the view of it stays valid.
  return ConfigureRemoteMissionServers(ip != settings.end() && ip->is_string() ? ip->get<std::string>() : "",
                                       *services);
}

bool RemoteMissions::RemoteMissionsAvailable() const {
  core::ReaderLock held(lock_);
  return !servers_.empty();
}

Status RemoteMissions::RegisterRemoteMissionServiceServers(const Context& ctx, RemoteMissionServers& servers,
                                                           const ActionDeps& deps) {
  // Names and addresses are copied, so the loop below does not depend on the table staying as it
  // is.
  std::vector<std::pair<std::string, MissionAddress>> configured;
  {
    core::ReaderLock held(lock_);
    for (const auto& [name, config] : servers_) {
      configured.emplace_back(name, config.Address);
    }
  }
  // Registration calls the robot: the lock is not held across it, so the
  // actions of servers already started never wait for the next one.
  for (const auto& [name, address] : configured) {
    // Checked before each server, so a context that ends midway starts no further ones.
    if (ctx.done()) {
      return Fail(ctx.status().error());
    }
    auto port = servers.RegisterRemoteMissionServiceServer(ctx, name, address, CreateActionFunction(name, deps));
    if (!port) {
      // The first failure ends the loop. Servers started before it go on running until ctx ends.
      return Fail(std::move(port.error()));
    }
    core::WriterLock held(lock_);
    // The lock was released in between, so the entry is looked up again: a new configuration may
    // have dropped it. Storing the bound port replaces a configured 0 in what is published.
    if (auto it = servers_.find(name); it != servers_.end()) {
      it->second.Address.port = *port;
    }
  }
  return Ok();
}

// Applies one key of a tick to config, which lies inside the table, so the caller must hold the
// write lock. Keys other than the three known ones are ignored and give Ok. The argument from only
// names the source in error texts.
Status RemoteMissions::ApplyKey(RemoteMissionServerConfig& config, const std::string& key, const std::string& value,
                                std::string_view from) {
  if (key == "uri") {
    auto parsed = uris_ != nullptr ? ParseURI(*uris_, value) : Result<types::TarvoURI>(Fail("no uri builder"));
    if (!parsed) {
      return Fail(parsed.error().wrap(fmt::format("error parsing uri from action {}", from)));
    }
    config.Uri = std::move(*parsed);
  }
  if (key == "payload") {
    config.Payload = value;
    log_.debug("payload set by action input", {{"payload", value}});
  }
  if (key == "metadata") {
    // The entries are collected in a map of their own, so a value that is not a text leaves the
    // metadata in config unchanged.
    std::map<std::string, std::string> metadata;
    const std::string outer = fmt::format("error parsing metadata from action {}", from);
    const json decoded = canonical_json::ParseOrDiscarded(value);
    if (decoded.is_discarded()) {
      return Fail(Error(outer, Error("invalid JSON text: " + value)));
    }
    if (!decoded.is_object()) {
      return Fail(Error(outer, Errorf("a JSON object of texts expected, not {}", decoded.type_name())));
    }
    for (const auto& [k, v] : decoded.items()) {
      if (!v.is_string()) {
        return Fail(Error(outer, Errorf("a text expected for metadata key {}, not {}", k, v.type_name())));
      }
      metadata[k] = v.get<std::string>();
    }
    config.Metadata = std::move(metadata);
    log_.debug("metadata set by action input", {{"metadata", logging::RawJson{MetadataText(config.Metadata)}}});
  }
  return Ok();
}

Status RemoteMissions::ParseInputs(const bosdyn::api::mission::TickRequest& tick) {
  log_.trace("parsing action inputs...");
  // The write lock is held over both passes, so no reader sees the entry between the inputs and
  // the params.
  core::WriterLock held(lock_);
  auto it = servers_.find(std::string(kCallServiceName));
  if (it == servers_.end()) {
    return Fail("no server configured: {}", kCallServiceName);
  }
  RemoteMissionServerConfig& config = it->second;
  for (const auto& input : tick.inputs()) {
    // An input that is not a constant string counts as empty text and is still applied, so such an
    // input for payload sets an empty payload.
    const std::string value =
        input.value().has_constant() && input.value().constant().value_case() ==
                                            bosdyn::api::mission::ConstantValue::kStringValue
            ? input.value().constant().string_value()
            : std::string();
    log_.trace("action input received", {{"key", input.key()}, {"value", value}});
    if (auto s = ApplyKey(config, input.key(), value, "input"); !s) {
      return Fail(s.error().wrap("error parsing deprecated inputs"));
    }
  }
  log_.trace("finished parsing action inputs", {{"server", config.Name}});
  log_.trace("parsing action params...");
  // In name order, so that a run is repeatable.
  std::map<std::string, std::string> params;
  // Protobuf maps have no fixed order, hence the sorted copy. The params are applied after the
  // inputs, so for a key given in both the param wins.
  for (const auto& [key, param] : tick.params().values()) {
    // Empty params are skipped, unlike empty inputs, so they do not overwrite what an input has
    // just set.
    if (param.has_string_value() && !param.string_value().value().empty()) {
      params[key] = param.string_value().value();
    }
  }
  for (const auto& [key, value] : params) {
    log_.trace("action param received", {{"key", key}, {"value", value}});
    if (auto s = ApplyKey(config, key, value, "param"); !s) {
      return Fail(s.error().wrap("error parsing params"));
    }
  }
  log_.trace("finished parsing action params", {{"server", config.Name}});
  log_.trace("finished parsing action inputs", {{"server", config.Name}});
  return Ok();
}

MissionActionFunc RemoteMissions::CreateActionFunction(const std::string& name, ActionDeps deps) {
  // The function keeps a bare pointer to this object, which must therefore outlive the servers
  // that run it. The dependencies are copied into it.
  return [this, name, deps = std::move(deps)](const Context& ctx, const bosdyn::api::mission::TickRequest& tick) {
    log_.trace("action called for remote mission service", {{"service", name}, {"request", TextForm(tick)}});
    std::optional<std::uint64_t> installed;
    // A lease from the tick is used only if the client holds no valid one, so a lease that is
    // already held is not replaced.
    if (tick.leases_size() > 0 && deps.lease != nullptr && !deps.lease->IsValidLeaseHeld()) {
      std::string leases;
      for (const auto& lease : tick.leases()) {
        leases += (leases.empty() ? "" : ", ") + TextForm(lease);
      }
      log_.debug("leases provided to action callback", {{"leases", leases}});
      // Only the first lease is installed, though all are logged. The result stays empty if
      // nothing was installed.
      installed = deps.lease->InstallLeaseIfNoneHeld(tick.leases(0));
    }
    // Takes the lease back on each way out of the action, failures included. Without a mark it
    // does nothing, so a lease this run did not install is left alone.
    struct RemoveOnReturn {
      LeaseClient* lease;
      std::optional<std::uint64_t> mark;
      ~RemoveOnReturn() {
        if (lease != nullptr && mark) {
          lease->RemoveInstalledLease(*mark);
        }
      }
    } const remove{deps.lease, installed};

    // Only the reserved server reads its target from the tick. The others use what the settings
    // gave them.
    if (name == kCallServiceName) {
      if (auto parsed = ParseInputs(tick); !parsed) {
        return parsed;
      }
    }
    std::optional<types::TarvoURI> target;
    std::string payload;
    std::map<std::string, std::string> metadata;
    {
      // The values are copied out under the lock and the lock is released before the call, so a
      // slow service does not hold up a new configuration.
      core::ReaderLock held(lock_);
      if (auto it = servers_.find(name); it != servers_.end()) {
        if (it->second.Uri) {
          target = it->second.Uri->Copy();
        }
        payload = it->second.Payload.value_or("");
        metadata = it->second.Metadata.value_or(std::map<std::string, std::string>{});
      }
    }
    if (!target) {
      // Status is spelled out because the lambda's return type is deduced, and all its returns
      // must agree on one type.
      return Status(Fail(ErrNilURI));
    }
    if (!deps.call_service) {
      return Status(Fail("no service caller"));
    }
    return deps.call_service(ctx, *target, std::move(payload), metadata);
  };
}

void RemoteMissions::AdvertiseMissionServerSources(std::string_view instance, const AddSourceFunc& add) const {
  // The read lock is held while add runs, so add must not call anything on this object that takes
  // the write lock.
  core::ReaderLock held(lock_);
  for (const auto& [name, config] : servers_) {
    const std::string topic = std::string(kTabletServicesTopic) + name;
    // The $id joins the instance and the topic, so each server has a schema of its own. The
    // properties name the same five keys that ServerConfigJSON writes; the two have to be changed
    // together.
    json schema = {{"$id", fmt::format("/{}/{}", instance, topic)},
                   {"$schema", kDraft04},
                   {"type", "object"},
                   {"properties",
                    {{"name", {{"type", "string"}}},
                     {"uri", {{"type", "object"}}},
                     {"payload", {{"type", "string"}}},
                     {"metadata", {{"type", "object"}}},
                     {"address", {{"type", "object"}}}}}};
    add(topic, canonical_json::LenientDump(schema));
  }
}

void RemoteMissions::PublishOnce(SpotSourcer& sourcer) const {
  core::ReaderLock held(lock_);
  for (const auto& [name, config] : servers_) {
    const std::string topic = std::string(kTabletServicesTopic) + name;
    // The JSON is built only for topics somebody listens to, so servers nobody watches cost just
    // this check.
    if (sourcer.IsSubscribed({topic})) {
      sourcer.SendPlainValue(topic, ServerConfigJSON(config));
    }
  }
}

void RemoteMissions::PublishActiveMissionServers(const Context& ctx, SpotSourcer& sourcer) const {
  const core::PeriodicTask publish(ctx, "mission-servers", kMissionServerPublishPeriod,
                                   [this, &sourcer](const Context&) { PublishOnce(sourcer); });
  // Blocks until the context ends. Returning earlier would destroy the local task at once, and its
  // callback refers to the caller's sourcer.
  ctx.wait();
}

// Gives a copy, so the caller can read it without the lock and sees no later changes, such as a
// port bound afterwards.
std::optional<RemoteMissionServerConfig> RemoteMissions::Server(const std::string& name) const {
  core::ReaderLock held(lock_);
  auto it = servers_.find(name);
  if (it == servers_.end()) {
    return std::nullopt;
  }
  return it->second;
}

std::vector<std::string> RemoteMissions::Names() const {
  core::ReaderLock held(lock_);
  std::vector<std::string> names;
  for (const auto& [name, config] : servers_) {
    names.push_back(name);
  }
  return names;
}

}  // namespace tarvo::spot::remote_mission_servers
