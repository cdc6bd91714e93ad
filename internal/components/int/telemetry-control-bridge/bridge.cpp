#include "internal/components/int/telemetry-control-bridge/bridge.h"

#include <fmt/core.h>

#include <map>
#include <mutex>
#include <string_view>
#include <nlohmann/json.hpp>
#include <utility>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/randomid/randomid.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::telemetry_control_bridge {
namespace {

using nlohmann::json;

constexpr const char* kEndpointError = "endpoint should be a non-empty string";
constexpr const char* kMaxQueuedError = "maxQueued should be a non-negative integer";
constexpr const char* kSourceError = "source should be an endpoint string or object";

// The settings as declared. Every setting is silent: a refused source is
// named, with a text of its own, by the component.
struct DeclaredSource {
  std::string endpoint;
  std::int64_t maxQueued = 0;
};

struct Declared {
  std::string name;
  std::map<std::string, DeclaredSource> sources;
};

template <class B>
B Quiet(B builder) {
  return std::move(builder.OnMissing(settings::Policy::kSilent).OnInvalid(settings::Policy::kSilent));
}

const settings::Spec<DeclaredSource>& SourceSpec() {
  static const settings::Spec<DeclaredSource> spec{
      Quiet(settings::String("endpoint", &DeclaredSource::endpoint).MinLength(1).Describe("The control endpoint.")),
      // A whole number of zero or more, written as an integer or as a number
      // without a fraction; given, even as null, it must be one.
      Quiet(settings::Int("maxQueued", &DeclaredSource::maxQueued)
                .Min(0)
                .Describe("The most messages waiting for the route's worker.")
                .NullIsAValue()),
  };
  return spec;
}

const settings::Spec<Declared>& DeclaredSpec() {
  static const settings::Spec<Declared> spec{
      settings::InstanceName(&Declared::name).OnInvalid(settings::Policy::kSilent),
      // Lenient, so that the sources before a refused one are read in order.
      Quiet(settings::ObjectMap("sources", &Declared::sources, SourceSpec())
                .OrText("endpoint")
                .Lenient()
                .Describe("The routes: source URI to the endpoint, or to {\"endpoint\", \"maxQueued\"}.")),
  };
  return spec;
}

// One member of "sources" as the decoding left it: declared (the record) or
// left out because it is neither a text nor an object (null).
struct SourceEntry {
  std::string name;
  const DeclaredSource* declared = nullptr;
};

// Every member of "sources" in name order, the ones left out found by their
// problems ("sources.<name>").
std::vector<SourceEntry> SourceEntries(const settings::Decoded<Declared>& read) {
  constexpr std::string_view kPrefix = "sources.";
  std::map<std::string, const DeclaredSource*> all;
  for (const auto& [name, source] : read.value.sources) {
    all.emplace(name, &source);
  }
  for (const settings::Problem& p : read.problems) {
    if (p.element && p.path.starts_with(kPrefix)) {
      all.emplace(p.path.substr(kPrefix.size()), nullptr);
    }
  }
  std::vector<SourceEntry> entries;
  entries.reserve(all.size());
  for (const auto& [name, source] : all) {
    entries.push_back({name, source});
  }
  return entries;
}

// The problem of a declared member's own setting at path (not that of a
// member left out whose name makes the same path), or null.
const settings::Problem* Own(const settings::Decoded<Declared>& read, const std::string& path) {
  for (const settings::Problem& p : read.problems) {
    if (p.path == path && !p.element) {
      return &p;
    }
  }
  return nullptr;
}

// The endpoint and queue size of one member, or its refusal.
Result<std::pair<std::string, std::optional<std::int64_t>>> ReadRoute(const settings::Decoded<Declared>& read,
                                                                      const SourceEntry& entry) {
  if (entry.declared == nullptr) {
    return Fail(kSourceError);
  }
  const std::string path = "sources." + entry.name;
  if (Own(read, path + ".endpoint") != nullptr) {  // absent, not a text, or empty
    return Fail(kEndpointError);
  }
  std::optional<std::int64_t> max_queued;
  if (const settings::Problem* p = Own(read, path + ".maxQueued"); p == nullptr) {
    max_queued = entry.declared->maxQueued;
  } else if (!p->missing) {
    return Fail(kMaxQueuedError);
  }
  return std::pair{entry.declared->endpoint, max_queued};
}

}  // namespace

std::string TelemetryControlConfig::JSON() const {
  nlohmann::ordered_json out;
  out["uri"] = json::parse(types::ToJSON(Uri));
  out["endpoint"] = Endpoint;
  if (MaxQueued) {
    out["maxQueued"] = *MaxQueued;
  }
  return canonical_json::LenientDump(out);
}

// What a route's callbacks need: shared with the deliveries and the worker,
// none of which reaches back into the component.
struct Bridge::Route {
  TelemetryControlConfig config;
  std::string source;  // canonical, for logs and the warning key
  std::weak_ptr<dependency::Registry> registry;
  std::shared_ptr<types::Suppression> dropWarnings;
  logging::Logger log;
  std::unique_ptr<Channel<types::TelemetryMessagePtr>> queue;  // bounded routes only

  // Converts one message and sends it to the endpoint.
  void Handle(const types::TelemetryMessagePtr& message) const {
    log.trace("message received in subscription callback", {{"endpoint", config.Endpoint}});
    auto store = registry.lock();
    if (store == nullptr) {
      return;  // the component's registry has ended: nothing left to send to
    }
    const Context ctx = dependency::WithRegistry(Context::Background(), std::move(store));
    auto payload = message->Payload()->Bytes(types::JSONPayloadCodec);
    if (!payload) {
      log.error("failed to extract telemetry message", {{"err", payload.error()}, {"endpoint", config.Endpoint}});
      return;
    }
    auto endpoint = dependency::Get<types::TarvoURIBuilder>(ctx)->FromCanonical(config.Endpoint);
    if (!endpoint) {
      log.error("failed to send control message: failed to parse endpoint",
                {{"err", endpoint.error()}, {"endpoint", config.Endpoint}});
      return;
    }
    auto tx = randomid::GenerateRandomID();
    if (!tx) {
      log.error("failed to generate control message tx id",
                {{"err", Error("telemetry control bridge tx id", tx.error())}});
      return;
    }
    types::NewController(ctx)->Send(
        types::NewControlMessage(std::move(*payload), message->Meta(), *endpoint, std::move(*tx)), nullptr);
  }

  // The subscription's callback of a bounded route.
  void Offer(const Context& routing, types::TelemetryMessagePtr message) const {
    if (routing.done()) {
      return;
    }
    if (queue->try_send(std::move(message))) {
      return;
    }
    if (dropWarnings->DoWithTimeout("route-full:" + source, kDropWarningSpan)) {
      log.warn("dropping telemetry message because the control route queue is full",
               {{"source", source}, {"endpoint", config.Endpoint}, {"maxQueued", *config.MaxQueued}});
    }
  }
};

Bridge::Bridge(const Context& ctx, std::shared_ptr<types::Suppression> drop_warnings)
    : LifecycleComponent(kKind, types::v1::LifecycleOptions().Logs("starting telemetry control bridge...", "",
                                                                   "stopping telemetry control bridge...",
                                                                   "stopped telemetry control bridge")),
      registry_(dependency::FromContext(ctx)),
      dropWarnings_(std::move(drop_warnings)) {}

Bridge::~Bridge() {
  routingLink_.reset();
  if (routing_ != nullptr) {
    routing_->stop();
  }
}

Status Bridge::OnConfigure(const types::v1::ComponentConfig& config) {
  const auto read = DeclaredSpec().Decode(config.Settings != nullptr && config.Settings->is_object()
                                              ? *config.Settings
                                              : json::object());
  if (!read.value.name.empty()) {
    SetInstanceName(read.value.name);
  }
  if (read.problem("sources") != nullptr) {  // absent, or not an object
    return Fail("missing telemetry to control sources");
  }

  auto registry = registry_.lock();
  if (registry == nullptr) {
    return Fail("failed to add telemetry to control sources: the component's registry has ended");
  }
  const auto builder =
      dependency::Get<types::TarvoURIBuilder>(dependency::WithRegistry(Context::Background(), registry));
  std::vector<TelemetryControlConfig> routes;
  Status added = Ok();
  for (const SourceEntry& entry : SourceEntries(read)) {
    auto route = ReadRoute(read, entry);
    if (!route) {
      added = Fail(std::move(route.error()), "invalid telemetry control source {:?}", entry.name);
      break;
    }
    auto uri = builder->FromCanonical(entry.name);
    if (!uri) {
      added = Fail(std::move(uri.error()));
      break;
    }
    routes.push_back({.Uri = std::move(*uri), .Endpoint = std::move(route->first), .MaxQueued = route->second});
    Log.info("added telemetry to control source", {{"source", logging::RawJson{routes.back().JSON()}}});
  }
  if (!added) {
    Log.error("failed to add telemetry to control sources", {{"err", added.error()}});
    return added;
  }
  {
    const core::WriterLock lock(sourcesLock_);
    sources_ = std::move(routes);
  }
  return Ok();
}

std::vector<TelemetryControlConfig> Bridge::Sources() const {
  const core::ReaderLock lock(sourcesLock_);
  return sources_;
}

Status Bridge::OnStart(const Context& ctx) {
  SetState(types::v1::ComponentStarted);  // before the routes are set up
  // The routing context ends with ctx but carries none of its values: the
  // routes' callbacks, which the routers keep, hold it, and a registry in it
  // would keep the registry alive through its own entries.
  routing_ = std::make_unique<TaskGroup>();
  routingLink_ = ctx.on_cancel([group = routing_.get()] { group->cancel(); });
  const Context& routing = routing_->context();
  for (const auto& config : Sources()) {
    auto route = std::make_shared<Route>();
    route->config = config;
    route->source = config.Uri.ToCanonical();
    route->registry = registry_;
    route->dropWarnings = dropWarnings_;
    route->log = Log;
    types::TelemetryCallback handler;
    if (config.MaxQueued) {
      route->queue = std::make_unique<Channel<types::TelemetryMessagePtr>>(static_cast<std::size_t>(*config.MaxQueued));
      // Messages still queued when the routing ends are dropped.
      routing_->spawn([route](const Context& worker) {
        while (auto message = route->queue->receive(worker)) {
          route->Handle(*message);
        }
        route->queue->close_discarding();
      });
      handler = [route, routing](types::TelemetryMessagePtr message) { route->Offer(routing, std::move(message)); };
    } else {
      handler = [route](types::TelemetryMessagePtr message) { route->Handle(message); };
    }
    routing_->spawn([this, config, handler = std::move(handler)](const Context& task) mutable {
      SetUpRoute(task, config, std::move(handler));
    });
  }
  return Ok();
}

void Bridge::SetUpRoute(const Context& routing, const TelemetryControlConfig& config,
                        types::TelemetryCallback handler) {
  auto registry = registry_.lock();
  if (registry == nullptr) {
    return;
  }
  auto subscriber = types::NewSubscriber(dependency::WithRegistry(Context::Background(), std::move(registry)));
  if (auto s = subscriber->Subscribe(routing, kSubscriberName, config.Uri, std::move(handler)); !s) {
    Log.error("failed to subscribe in telemetry control bridge", {{"err", s.error()}});
    Log.error("failed to route telemetry messages to control endpoint",
              {{"err", s.error()}, {"source", logging::RawJson{config.JSON()}}});
  }
}

void Bridge::OnStop() {
  if (routing_ != nullptr) {
    routing_->cancel();
  }
  {
    const core::WriterLock lock(sourcesLock_);
    sources_.clear();
  }
  routingLink_.reset();
  if (routing_ != nullptr) {
    routing_->wait();
    routing_.reset();
  }
  // The subscriptions ended with the routing context; the inward router's
  // proxy also lets go of what it recorded for them.
  if (auto registry = registry_.lock()) {
    dependency::Get<types::InwardTelemetryRouter>(dependency::WithRegistry(Context::Background(), std::move(registry)))
        ->UnsubscribeAll(kSubscriberName);
  }
}

}  // namespace tarvo::kinds::telemetry_control_bridge
