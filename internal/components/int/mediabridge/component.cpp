#include "internal/components/int/mediabridge/component.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "corelib/core/mutex.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::mediabridge {

using logging::kErrorFieldName;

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
  if (const auto colon = host.rfind(':');
      colon != std::string_view::npos && host.find(']', colon) == std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  bool digits = !port.empty();
  for (const char c : port) {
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

C::~C() { endServerTask(); }

Status C::OnConfigure(const types::v1::ComponentConfig& config) {
  static const nlohmann::json kNoSettings = nlohmann::json::object();
  const nlohmann::json& settings =
      config.Settings != nullptr && config.Settings->is_object() ? *config.Settings : kNoSettings;
  if (const auto it = settings.find("name");
      it != settings.end() && it->is_string() && !it->get<std::string>().empty()) {
    SetInstanceName(it->get<std::string>());
  }
  Log = logging::Root().with({{"component", std::string(kKind) + ":" + InstanceName()}});
  if (const auto it = settings.find("logLevel"); it != settings.end() && it->is_number()) {
    Log = Log.with_level(logging::ConvertFloat64ToLoggerLevel(it->get<double>()));
  }

  const auto address = settings.find("address");
  if (address == settings.end() || !address->is_string()) {
    Error missing(fmt::format("address must be set for {} component", kKind));
    Log.error("", {{kErrorFieldName, missing}});
    return Fail(std::move(missing));
  }
  if (auto valid = verifyAddress(address->get<std::string>()); !valid) {
    Log.error("invalid address", {{kErrorFieldName, valid.error()}});
    return valid;
  }
  address_ = address->get<std::string>();

  const auto gateway = settings.find("gateway");
  if (gateway == settings.end() || !gateway->is_string()) {
    Error missing(fmt::format("gateway must be set for {} component", kKind));
    Log.error("", {{kErrorFieldName, missing}});
    return Fail(std::move(missing));
  }
  if (auto valid = verifyAddress(gateway->get<std::string>()); !valid) {
    // Subscriptions to such a gateway fail later, one by one.
    Log.error("invalid gateway", {{kErrorFieldName, valid.error()}});
  }
  gateway_ = gateway->get<std::string>();

  cors_ = CorsOptions{};
  if (const auto cors = settings.find("cors"); cors != settings.end() && cors->is_object()) {
    if (const auto origin = cors->find("allowOrigin"); origin != cors->end() && origin->is_string()) {
      cors_.AllowedOrigin = origin->get<std::string>();
    }
    if (const auto age = cors->find("maxAge"); age != cors->end() && age->is_number()) {
      const double seconds = age->get<double>();
      cors_.MaxAge = seconds >= 2147483647.0    ? 2147483647
                     : seconds <= -2147483648.0 ? -2147483647 - 1
                                                : static_cast<int>(seconds);
    }
  }
  // The bounds of the peers: "peerConnectTimeout", a duration text, and
  // "maxPeers", a positive number; anything else keeps the default.
  peerLimits_ = PeerLimits{};
  if (const auto it = settings.find("peerConnectTimeout"); it != settings.end() && it->is_string()) {
    if (auto d = duration::Parse(it->get<std::string>()); d && *d > std::chrono::nanoseconds::zero()) {
      peerLimits_.ConnectTimeout = std::max(std::chrono::milliseconds(1),
                                            std::chrono::duration_cast<std::chrono::milliseconds>(*d));
    } else {
      Log.warn("invalid peerConnectTimeout, using the default", {{"setting", "peerConnectTimeout"}});
    }
  }
  if (const auto it = settings.find("maxPeers"); it != settings.end() && it->is_number()) {
    const double max = it->get<double>();
    if (max >= 1 && max <= 4096) {
      peerLimits_.MaxPeers = static_cast<std::size_t>(max);
    } else {
      Log.warn("invalid maxPeers, using the default", {{"setting", "maxPeers"}});
    }
  }
  return Ok();
}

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
  const core::MutexLock lock(mu_);
  server_ = server;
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
    const core::MutexLock lock(mu_);
    server = std::move(server_);
    task = std::move(task_);
  }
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
