/*
 * Turns the component's settings into running graph maps and takes them down again. The start
 * builds the maps with their adapters, then the downloader and the static map store, and offers
 * services and topics before it runs the maps and the two list publishers. Maps and adapters reach
 * back into the component through the closures of MakeDependencies, which rely on the context and
 * subscriber set by the start. The map table is shared under mapsLock_, and DynamicMaps() hands
 * out copies, so the lock is not held while a map works. The stop cancels, waits and then
 * releases, in that order.
 */
#include "internal/components/int/map/component.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/auth/auth.h"
#include "corelib/randomid/randomid.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/maps/adapters/position/position.h"
#include "internal/maps/adapters/registry.h"
#include "internal/maps/adapters/ros/register.h"
#include "internal/maps/adapters/spot/register.h"
#include "internal/maps/adapters/static-pointcloud/static_pointcloud.h"
#include "internal/maps/resources/resources.h"
#include "internal/shared/http/helper.h"
#include "internal/shared/networker/http_client.h"
#include "internal/shared/schema/document.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::kinds::map {

using nlohmann::json;
namespace dynamicmap = maps::dynamicmap;

namespace {

// Also the first part of every map's topic prefix: map "lab" gets "dynamicMaps/lab".
// InstrumentSync spells the same word out in its endpoint path, so a rename has to change both.
constexpr const char* kDynamicMapsTopic = "dynamicMaps";
constexpr const char* kStaticMapsTopic = "staticMaps";
constexpr std::chrono::seconds kListPeriod{1};
// Compared with what a built adapter reports as its Type(), not with the type name written in the
// settings.
constexpr std::string_view kPositionAdapter = "position";

}  // namespace

C::C()
    : LifecycleComponent(kKind, tarvo::types::v1::LifecycleOptions().Logs("starting map component", "",
                                                                            "stopping map...", "stopped map")) {}

// The periodic tasks go first and outside the lock. Their passes capture this and take mapsLock_
// through DynamicMaps(), so waiting for a pass while holding the lock could block for good.
C::~C() {
  dynamicMapsList_.reset();
  staticMapsList_.reset();
  const core::MutexLock lock(mapsLock_);
  dynamicMaps_.clear();
}

// Bad map entries do not fail here: Read sets them aside in notObjects, and configureDynamicMaps
// refuses the start because of them. An empty name leaves the instance name as it was.
Status C::OnConfigure(const tarvo::types::v1::ComponentConfig& config) {
  settings_ = Read(config.Settings, Log);
  if (!settings_.value.name.empty()) {
    SetInstanceName(settings_.value.name);
  }
  return Ok();
}

// The started flag is passed in as it stands at the time of the call; a subscription that comes
// before the start has ended is refused.
Status C::Subscribe(const std::string& source) {
  return SubscribeDefinedSource(State() == tarvo::types::v1::ComponentStarted, kKind, source, Log);
}

void C::Unsubscribe(const std::string& source) {
  UnsubscribeDefinedSource(State() == tarvo::types::v1::ComponentStarted, source, Log);
}

// Returns a copy, so a caller can walk the maps without the lock. The shared pointers keep a map
// alive for that caller even when OnStop empties the table meanwhile.
C::MapTable C::DynamicMaps() {
  const core::MutexLock lock(mapsLock_);
  return dynamicMaps_;
}

// The closures hold a plain pointer to the component, so none may be called once it is gone. The
// id and prefix are captured by value and outlive the caller's string.
std::shared_ptr<const maps::ComponentDependencies> C::MakeDependencies(const std::string& id) {
  auto deps = std::make_shared<maps::ComponentDependencies>();
  const std::string prefix = std::string(kDynamicMapsTopic) + "/" + id;
  deps->Root = [this] { return DefaultSourcer::Root(); };
  // Looked up at the time of the call, through the context OnStart stores before it builds any
  // map.
  deps->GetURIBuilder = [this] { return dependency::Get<tarvo::types::TarvoURIBuilder>(ctx_); };
  deps->GetTopicPrefix = [prefix] { return prefix; };
  // For instance "map", map "lab" and key "frames" the endpoint is
  // "map/map/dynamicMaps/lab/instrumentation/frames".
  deps->InstrumentSync = [this, id](const std::string& key, const json& value) {
    Instrumentation()->Endpoint("map/" + InstanceName() + "/dynamicMaps/" + id + "/instrumentation/" + key)->Sync(value);
  };
  deps->AddSourceDefinition = [this](const std::string& topic, const std::string& schema,
                                     const std::vector<maps::SourceDefinitionOption>& options) {
    AddSourceDefinition(topic, schema, options);
  };
  deps->RemoveSourceDefinition = [this](const std::string& topic) { RemoveSourceDefinition(topic); };
  deps->SendTelemetryMessage = [this](const std::string& topic, tarvo::types::TelemetryMessagePtr message,
                                      const std::vector<maps::SendTelemetryOption>& options) {
    SendTelemetryMessage(topic, message, options);
  };
  deps->CheckForTopicSubscribers = [this](const std::string& topic) { return CheckForTopicSubscribers(topic); };
  deps->AddCallableDefinition = [this](const std::string& name, tarvo::types::CallableImp imp) {
    AddCallableDefinition(name, std::move(imp));
  };
  deps->SubscribeTo = [this](const Context& ctx, const tarvo::types::TarvoURI& source,
                             std::function<void(tarvo::types::TelemetryMessagePtr)> callback) -> Status {
    // OnStart makes the subscriber after the adapters are built, and OnStop drops it. An adapter
    // that subscribes in its constructor therefore gets this error on a first start; its Run is
    // the place to subscribe.
    if (subscriber_ == nullptr) {
      return Fail("can't subscribe; component not started: {}", kKind);
    }
    return subscriber_->Subscribe(ctx, fmt::format("/{}", InstanceName()), source, std::move(callback));
  };
  deps->GetSpotGraphProvider = [this] { return SpotGraphProvider(); };
  deps->SendControl = [this](const tarvo::types::TarvoURI& destination, const std::string& payload,
                             const std::map<std::string, std::string>& metadata,
                             tarvo::types::ControlAckCallback ack) -> Status {
    // Every control message gets a fresh transaction id, and nothing is sent when none can be
    // made. Ok means the message was handed to the controller; what becomes of it is reported
    // through ack.
    auto tx = randomid::GenerateRandomID();
    if (!tx) {
      return Fail(tx.error(), "failed to generate control message tx id");
    }
    tarvo::types::NewController(ctx_)->Send(tarvo::types::NewControlMessage(payload, metadata, destination, *tx),
                                             std::move(ack));
    return Ok();
  };
  return deps;
}

// Builds the enabled adapters of one map, keyed by their names in the settings. A malformed entry
// or a refusing constructor fails the whole map, while an unknown type is logged and left out.
Result<std::map<std::string, std::shared_ptr<maps::Adapter>>> C::configureAdapters(
    const json& adapters, const std::shared_ptr<const maps::ComponentDependencies>& deps) {
  std::map<std::string, std::shared_ptr<maps::Adapter>> built;
  // A map without an "adapters" setting arrives here as null and gets an empty result; the caller
  // warns about it but still makes the map.
  if (adapters.is_null()) {
    return built;
  }
  if (!adapters.is_object()) {
    return Fail("adapters should be an object");
  }
  // Every entry is checked, disabled ones too, before any is built.
  for (const auto& [name, entry] : adapters.items()) {
    if (!entry.is_object()) {
      return Fail("adapters contents should be objects");
    }
    const auto enabled = entry.find("enabled");
    if (enabled == entry.end()) {
      return Fail("adapter config missing property 'enabled'");
    }
    if (!enabled->is_boolean()) {
      return Fail("adapter 'enabled' property should be bool");
    }
    // Required of disabled entries as well: {"enabled": false} alone is refused for its missing
    // type.
    const auto type = entry.find("type");
    if (type == entry.end()) {
      return Fail("adapter config missing property 'type'");
    }
    if (!type->is_string()) {
      return Fail("adapter 'type' property should be string");
    }
    // Leaving "settings" out is allowed, but an explicit null is refused, because null is not an
    // object.
    const auto own = entry.find("settings");
    if (own != entry.end() && !own->is_object()) {
      return Fail("adapter 'settings' property should be an object");
    }
  }
  // The first pass has proved the fields present and of the right kind, so at() and get() cannot
  // throw here.
  for (const auto& [name, entry] : adapters.items()) {
    if (!entry.at("enabled").get<bool>()) {
      continue;
    }
    const std::string type = entry.at("type").get<std::string>();
    // Must run before the lookup below, which would otherwise not find the built-in types. The
    // four calls are repeated for each enabled entry, so they have to stand being called again.
    maps::ros::RegisterRosAdapters();
    maps::spot::RegisterSpotAdapter();
    maps::position::RegisterPositionAdapter();
    maps::staticpointcloud::RegisterStaticPointcloudAdapter();
    auto constructor = maps::adapters::GetAdapter(type);
    if (!constructor) {
      Log.warn("ignoring unknown adapter type", {{"adapter", type}});
      continue;
    }
    // An entry with its own "settings" passes just that object, such as {"y": 2}. Without it the
    // constructor gets the whole entry, "enabled" and "type" included.
    const auto own = entry.find("settings");
    auto adapter = (*constructor)(name, deps, own != entry.end() ? *own : entry, Log);
    if (!adapter) {
      return Fail(adapter.error(), "error constructing adapter: {}", name);
    }
    built.emplace(name, std::move(*adapter));
  }
  return built;
}

// Collects the maps in a local table, so a failure on the second map leaves the component's own
// table untouched and drops the first map with its adapters.
Result<C::MapTable> C::configureDynamicMaps(const Context& ctx) {
  // Checked before any directory is touched. The first offending id is named: {"lab": []} reports
  // map lab.
  if (!settings_.notObjects.empty()) {
    return Fail("expected map settings to be an object for map: {}", settings_.notObjects.front());
  }
  MapTable table;
  std::shared_ptr<maps::DynamicMap> position;
  for (const auto& [id, entry] : settings_.value.dynamicMaps) {
    // The id names the map's directory, which is emptied below.
    auto directory = maps::resources::DynamicDirPath(ctx, id);
    if (!directory) {
      return Fail(directory.error(), "error creating dynamic map: {}", id);
    }
    auto deps = MakeDependencies(id);
    auto log = Log.with({{"map", id}});
    // The "adapters" key is left out when nothing was configured, so the map does not receive a
    // null under it.
    json mapSettings = json::object();
    if (!entry.adapters.is_null()) {
      mapSettings["adapters"] = entry.adapters;
    }
    auto made = dynamicmap::NewDefaultDynamicMap(id, deps, mapSettings, *directory, log);
    if (!made) {
      return Fail(made.error(), "error creating dynamic map: {}", id);
    }
    (*made)->SetServiceOptions({.templates = templates_,
                                 .maxExternalDataBytes = settings_.value.maxExternalDataBytes,
                                 .maxPixelBytes = settings_.value.maxPixelBytes});
    // The map and its adapters share one set of hooks, so both work under the same topic prefix.
    auto adapters = configureAdapters(entry.adapters, deps);
    if (!adapters) {
      return Fail(adapters.error(), "error configuring adapters for map: {}", id);
    }
    if (adapters->empty()) {
      Log.warn("no adapters on dynamic map; probably misconfigured", {{"map", id}});
    }
    for (auto& [name, adapter] : *adapters) {
      if (adapter->Type() == kPositionAdapter) {
        // The variable lives across the whole loop over maps, so a second position adapter is
        // refused wherever it sits, even on the same map.
        if (position != nullptr) {
          return Fail("only one dynamic map can be configured with a position adapter");
        }
        position = *made;
      }
      (*made)->AttachAdapter(name, adapter);
    }
    table.emplace(id, std::move(*made));
  }
  // Assigned even when no position adapter was found: the null then replaces a provider left from
  // an earlier start.
  const core::MutexLock lock(mapsLock_);
  positionProvider_ = std::move(position);
  return table;
}

Status C::OnStart(const Context& ctx) {
  // Has to come first, because the hooks handed to maps and adapters below read ctx_.
  ctx_ = ctx;
  (void)InstanceName();
  auto table = configureDynamicMaps(ctx);
  if (!table) {
    return Fail(table.error(), "error configuring dynamic maps");
  }
  subscriber_ = tarvo::types::NewSubscriber(ctx);
  // The downloader and the store get a context of their own, so OnStop can end them after the
  // maps. Until workerCancel_ is set nobody else can cancel it, which is why both failure paths
  // below do so themselves.
  auto [workerCtx, workerCancel] = WithCancel(ctx);
  // Looked up without the platform part's Get, which ends the process when
  // the registry has no robot identity: that fails the start instead.
  auto registry = dependency::FromContext(ctx);
  auto auther = registry != nullptr ? dependency::GetFromRegistry<auth::Auther>(*registry) : nullptr;
  auto downloader = maps::resources::downloads::Downloader::New(
      workerCtx, auther, Log,
      // Every byte the downloads move counts in the component's network
      // statistics.
      [this](const logging::Logger& log) {
        return http::NewHelper(log, [this](http::Helper&) {
          return std::shared_ptr<http::Client>(networker::HttpNetworkerClient(*this));
        });
      },
      settings_.value.maxDownloadBytes);
  if (!downloader) {
    workerCancel();
    return Fail(downloader.error(), "failed to create file downloader");
  }
  auto store = maps::resources::Manager::New(workerCtx, Log, *downloader);
  if (!store) {
    workerCancel();
    return Fail(store.error(), "cannot create new resources manager");
  }
  workerCancel_ = workerCancel;
  {
    // Filled before any service is offered: a call finds the maps.
    const core::MutexLock lock(mapsLock_);
    // Set under one hold of the lock, as OnStop takes them out under one, so a reader holding it
    // finds all three or none.
    downloader_ = *downloader;
    resourceManager_ = *store;
    dynamicMaps_ = std::move(*table);
  }
  BootstrapCallableServiceDefinitions();
  BootstrapSourcerServiceDefinitions();
  advertiseStaticMapServices();
  auto component = tarvo::types::NewComponentName(kKind, InstanceName());
  // Map ids are the keys of the published object and vary with the settings, so the schema
  // promises no more than a JSON object.
  AddSourceDefinition(kDynamicMapsTopic,
                      schema::NewTelemetrySchema(*component, kDynamicMapsTopic, schema::JsonObject())->Render());
  AddSourceDefinition(kStaticMapsTopic,
                      schema::NewTelemetrySchema(*component, kStaticMapsTopic, schema::JsonObject())->Render());
  // Separate from the worker context, so that OnStop can end the maps and wait for them while the
  // store is still running.
  auto [mapsCtx, cancel] = WithCancel(ctx);
  dynamicMapCancel_ = cancel;
  for (const auto& [id, m] : DynamicMaps()) {
    Log.info("starting dynamic map", {{"map", id}});
    m->Run(mapsCtx);
  }
  // Asked on the timer thread: only the subscriber table's short lock.
  dynamicMapsList_ = std::make_unique<core::PeriodicTask>(
      ctx, "map-topics", kListPeriod, [this](const Context& pass) { sendDynamicMapsList(pass); },
      core::PeriodicTask::Options{.phase = Ticker::Phase::kShared,
                                  .due = [this] { return CheckForTopicSubscribers(kDynamicMapsTopic); }});
  staticMapsList_ = std::make_unique<core::PeriodicTask>(
      ctx, "map-static-topic", kListPeriod, [this](const Context&) { sendStaticMapsList(); },
      core::PeriodicTask::Options{.phase = Ticker::Phase::kShared,
                                  .due = [this] { return CheckForTopicSubscribers(kStaticMapsTopic); }});
  return Ok();
}

void C::sendStaticMapsList() {
  // Without a store there is nothing to list, and the pass sends no message at all.
  auto s = store();
  if (s == nullptr) {
    return;
  }
  SendTelemetryMessage(kStaticMapsTopic, [&] {
    json list = json::object();
    for (const auto& [hash, info] : s->ListMaps()) {
      list[hash] = maps::resources::InfoJSON(info);
    }
    return tarvo::types::NewTelemetryMessage(tarvo::types::NewValuePayload(tarvo::types::PayloadValue(list)));
  });
}

void C::sendDynamicMapsList(const Context& ctx) {
  // The closure captures ctx by reference and must therefore run within this call. A result looks
  // like {"lab": {"nodes": 2, "edges": 1}}.
  SendTelemetryMessage(kDynamicMapsTopic, [&] {
    json list = json::object();
    for (const auto& [id, m] : DynamicMaps()) {
      json counts;
      // Both counts are taken inside one read, so they describe the same state of the graph. A map
      // whose read fails is missing from this message instead of showing zeros.
      auto read = m->Read(ctx, [&](const Context&, graph::MapReadAccessor view) {
        counts = {{"nodes", view.NumNodes()}, {"edges", view.NumEdges()}};
        return Ok();
      });
      if (read) {
        list[id] = std::move(counts);
      }
    }
    return tarvo::types::NewTelemetryMessage(tarvo::types::NewValuePayload(tarvo::types::PayloadValue(list)));
  });
}

void C::OnStop() {
  std::shared_ptr<maps::resources::downloads::Downloader> downloader;
  {
    const core::MutexLock lock(mapsLock_);
    // Copied out so that ClearAll runs without mapsLock_. It is null when the start failed before
    // the downloader was stored.
    downloader = downloader_;
  }
  if (downloader != nullptr) {
    downloader->ClearAll();
  }
  // One call cancels every map before the first Wait below, so they wind down side by side. The
  // cancel is unset when the start failed earlier.
  if (dynamicMapCancel_) {
    (*dynamicMapCancel_)();
  }
  for (const auto& [id, m] : DynamicMaps()) {
    Log.debug("waiting for dynamic map to stop", {{"map", id}});
    m->Wait();
  }
  // Ended before the table is emptied below, so that no pass publishes an empty list for an
  // instance that is stopping.
  dynamicMapsList_.reset();
  staticMapsList_.reset();
  if (workerCancel_) {
    (*workerCancel_)();
  }
  // Declared outside the locked block, so the component's references to the maps and the store are
  // dropped after mapsLock_ is released. A destructor that calls back into the component can then
  // take the lock.
  MapTable gone;
  std::shared_ptr<maps::resources::Manager> store;
  {
    const core::MutexLock lock(mapsLock_);
    gone.swap(dynamicMaps_);
    store.swap(resourceManager_);
    downloader_.reset();
  }
  // From here on SubscribeTo fails with "component not started" again.
  subscriber_.reset();
}

}  // namespace tarvo::kinds::map
