/*
 * Turns the component's settings into checked fields and runs its HTTP server on a thread of its
 * own. OnConfigure fills the fields, PrepareStart refuses a start while a needed one is empty, and
 * OnStart passes them to a new Server. server_ and task_ are set and taken away together under
 * mu_, while closing and joining happen outside it. OnStop and the destructor share one shutdown
 * path, which may find nothing to stop. The one peer set in peers_ is given to each new server.
 */
#include "internal/components/int/mediabridge/component.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;

// The host itself may be empty: ":8080" passes with port "8080", while "robot.local" has no colon,
// leaves the port empty and fails.
Status verifyAddress(const std::string& address) {
  // The address as the host part of an http URL: up to the first "/", "?"
  // or "#"; the port is what follows its last colon.
  const std::string url = "http://" + address;
  std::string_view host(url);
  host.remove_prefix(7);
  if (const auto end = host.find_first_of("/?#"); end != std::string_view::npos) {
    host = host.substr(0, end);
  }
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) {
    return Fail("parse \"{}\": invalid character in host name", url);
  }
  std::string_view port;
  // A "]" after the last colon means that the colon belongs to a bracketed IPv6 address: "[::1]"
  // has no port, "[::1]:80" has port 80.
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  // Starting from whether there is a port makes an empty one fail, as the loop then never runs.
  bool digits = !port.empty();
  for (const char c : port) {
    // isdigit is undefined for negative values, which a plain char can hold.
    digits = digits && std::isdigit(static_cast<unsigned char>(c)) != 0;
  }
  if (!digits || port.size() > 9) {
    return Fail(Errorf("parsing \"{}\": invalid syntax", port), "could not parse port");
  }
  return Ok();
}

C::C()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().StartedByKind().Logs(
                                    "", "", "stopping mediabridge service...", "stopped mediabridge service")) {
  SetComponentID(kKind);
}

// The server's thread uses this object, and destroying a std::thread that is still joinable ends
// the process, so it is joined first.
C::~C() { endServerTask(); }

namespace {

// The settings as declared. Every setting is silent here: the component
// writes its own lines (on its own logger, made from "name" and "logLevel")
// for the values it refuses.
struct DeclaredCors {
  std::string allowOrigin;
  double maxAge = 0;
};

struct Declared {
  std::string name;
  double logLevel = 0;
  std::string address;
  std::string gateway;
  DeclaredCors cors;
  std::string peerConnectTimeout;
  double maxPeers = 0;
};

// Built once, on first use, and kept for the life of the process. The defaults come from
// CorsOptions itself, so they are written in one place.
const settings::Spec<DeclaredCors>& CorsSpec() {
  static const settings::Spec<DeclaredCors> spec{
      settings::String("allowOrigin", &DeclaredCors::allowOrigin)
          .Default(CorsOptions{}.AllowedOrigin)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::Number("maxAge", &DeclaredCors::maxAge)
          .Default(CorsOptions{}.MaxAge)
          .Describe("Seconds; truncated.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

// The specs are silent or unlogged because OnConfigure reports problems itself, once the
// component's logger exists.
const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      settings::Number("logLevel", &Declared::logLevel)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("address", &Declared::address).Describe("The address the HTTP API listens on.").Required().Unlogged(),
      settings::String("gateway", &Declared::gateway).Describe("The media gateway.").Required().Unlogged(),
      settings::Object("cors", &Declared::cors, CorsSpec())
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::String("peerConnectTimeout", &Declared::peerConnectTimeout)
          .Describe("A duration text.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
      settings::Number("maxPeers", &Declared::maxPeers)
          .Default(static_cast<double>(PeerLimits{}.MaxPeers))
          .Range(1, 4096)
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace

// The name is taken first because the logger carries it. Fields are assigned as they are accepted:
// a good address without a gateway has already replaced address_ when the call fails.
Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  static const nlohmann::json kNoSettings = nlohmann::json::object();
  // Null or non-object settings read as an empty object and so end in the "address must be set"
  // error.
  const nlohmann::json& settings =
      config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : kNoSettings;
  const auto read = DeclaredSpec().Decode(settings);
  const Declared& s = read.value;
  if (!s.name.empty()) {
    SetInstanceName(s.name);
  }
  Log = logging::Root().with({{"component", std::string(kKind) + ":" + InstanceName()}});
  if (read.given("logLevel")) {
    Log = Log.with_level(logging::ConvertFloat64ToLoggerLevel(s.logLevel));
  }

  // A value of another type counts as not given, so a numeric address ends here too.
  if (!read.given("address")) {
    Error missing(fmt::format("address must be set for {} component", kKind));
    Log.error("", {{kErrorFieldName, missing}});
    // Moved from only after the log line has used it.
    return Fail(std::move(missing));
  }
  if (auto valid = verifyAddress(s.address); !valid) {
    Log.error("invalid address", {{kErrorFieldName, valid.error()}});
    return valid;
  }
  address_ = s.address;

  if (!read.given("gateway")) {
    Error missing(fmt::format("gateway must be set for {} component", kKind));
    Log.error("", {{kErrorFieldName, missing}});
    return Fail(std::move(missing));
  }
  if (auto valid = verifyAddress(s.gateway); !valid) {
    // Subscriptions to such a gateway fail later, one by one.
    Log.error("invalid gateway", {{kErrorFieldName, valid.error()}});
  }
  gateway_ = s.gateway;

  // A "cors" that is no object, and each member of another type, keeps the
  // defaults, which are the declaration's.
  cors_ = CorsOptions{};
  cors_.AllowedOrigin = s.cors.allowOrigin;
  const double seconds = s.cors.maxAge;
  // Clamped before the cast, since converting a double outside the range of int is undefined. 12.9
  // becomes 12 and 1e10 becomes 2147483647.
  cors_.MaxAge = seconds >= 2147483647.0    ? 2147483647
                 : seconds <= -2147483648.0 ? -2147483647 - 1
                                            : static_cast<int>(seconds);
  // The bounds of the peers: "peerConnectTimeout", a duration text, and
  // "maxPeers", a positive number; anything else keeps the default, and only
  // a text or a number that cannot be used is warned about.
  peerLimits_ = PeerLimits{};
  if (read.given("peerConnectTimeout")) {
    if (auto d = duration::Parse(s.peerConnectTimeout); d && *d > std::chrono::nanoseconds::zero()) {
      // The cast truncates, so 500 microseconds would become 0 ms; the lower bound makes it 1 ms.
      peerLimits_.ConnectTimeout = std::max(std::chrono::milliseconds(1),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    } else {
      Log.warn("invalid peerConnectTimeout, using the default", {{"setting", "peerConnectTimeout"}});
    }
  }
  // 100.9 is in range and becomes 100. 5000 is a number out of range and is warned about; "many"
  // is not a number and keeps the default silently.
  if (const auto* p = read.problem("maxPeers"); p == nullptr) {
    peerLimits_.MaxPeers = static_cast<std::size_t>(s.maxPeers);
  } else if (p->given == settings::ValueKind::kNumber) {
    Log.warn("invalid maxPeers, using the default", {{"setting", "maxPeers"}});
  }
  return Ok();
}

// The configured check comes first, so that a new component reports that and not an empty address.
// JwksEndpoint comes from the owner, not from the settings.
Status C::verifyConfig() const {
  if (!Configured()) {
    return Fail("component has not been configured");
  }
  if (address_.empty()) {
    return Fail("address is empty");
  }
  if (gateway_.empty()) {
    return Fail("gateway is empty");
  }
  if (JwksEndpoint.empty()) {
    return Fail("JwksEndpoint is empty");
  }
  return Ok();
}

Status C::PrepareStart(const Context& /*ctx*/) {
  if (auto valid = verifyConfig(); !valid) {
    SetState(types::v1::ComponentFailed);
    return Fail(std::move(valid).error(), "attempted to start misconfigured component");
  }
  // Before the state becomes starting.
  Log.debug("starting...");
  return Ok();
}

// Returns before the server has bound. A listen failure shows up as the "server stopped" line, not
// as an error of the start.
Status C::OnStart(const Context& /*ctx*/) {
  auto server = std::make_shared<Server>(ServerOptions{.JwksEndpoint = JwksEndpoint,
                                                       .ICEServers = ICEServers,
                                                       .Gateway = gateway_,
                                                       .Address = address_,
                                                       .Cors = cors_,
                                                       .Log = Log,
                                                       .Peers = peers_,
                                                       .Service = nullptr,
                                                       .Limits = {},
                                                       .PeerBounds = peerLimits_});
  // Held until both members are set, so that a shutdown cannot see the server without its thread.
  const core::MutexLock lock(mu_);
  server_ = server;
  // The thread shares ownership of the server, which thus outlives the reset of server_ until
  // ListenAndServe has returned.
  task_ = std::thread([this, server] {
    SetState(types::v1::ComponentStarted);
    const Error stopped = server->ListenAndServe();
    Log.error("server stopped", {{kErrorFieldName, stopped}});
  });
  return Ok();
}

// Closes the server and waits for its task to end.
void C::endServerTask() {
  std::shared_ptr<Server> server;
  std::thread task;
  {
    // Moving both out makes a second call find nothing, and lets ListeningPort go on without
    // waiting for the join.
    const core::MutexLock lock(mu_);
    server = std::move(server_);
    task = std::move(task_);
  }
  // Close must come before the join, as it is what makes ListenAndServe return.
  if (server != nullptr) {
    (void)server->Close();
  }
  if (task.joinable()) {
    task.join();
  }
}

void C::OnStop() { endServerTask(); }

int C::ListeningPort() const {
  const core::MutexLock lock(mu_);
  return server_ != nullptr ? server_->Port() : 0;
}

}  // namespace tarvo::kinds::mediabridge
