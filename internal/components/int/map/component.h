// The "map" component: keeps the robot's live graph maps ("dynamic maps"),
// builds the adapters that feed them through the adapter registry, and
// publishes "dynamicMaps", the node and edge counts of every live map, once a
// second while someone subscribes. It keeps the static map store (deployed
// maps of the group "map", saved and imported local maps, downloads through
// the transfer manager), publishes its list on "staticMaps" the same way,
// and offers the "staticMaps/" services and "position/get"
// (static_services.cpp).
//
// Each dynamic map and its adapters reach the agent only through one record
// of hooks (ComponentDependencies) the component makes for the map: every
// topic and service they define is a topic or service of this component,
// under "dynamicMaps/<id>". A map's id names its directory under
// map-resources/dynamic, which is emptied when the map is made: an id that is
// not one plain path segment is refused.
//
// Threads. Start returns at once; an idle component and its idle maps hold
// no thread: "dynamicMaps" and "staticMaps" are periodic passes of the
// shared phase whose due checks skip them while nobody subscribes, each map
// publishes its events on a Serial of its own, downloads run as transfers of
// the transfer manager, and service calls run on the service part's pool
// ("staticMaps/load/whenReady" waits on a timer in its own call). The first
// node id template that needs an interpreter makes the one its maps share,
// a thread of its own until the component goes.
//
// An older-generation component: the manager drives it through its adaptor.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/periodic.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/int/map/settings.h"
#include "internal/maps/common/contracts.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/resources/downloads/downloads.h"
#include "internal/maps/resources/store.h"
#include "internal/shared/embedded-types/instrumented.h"
#include "internal/shared/embedded-types/networker.h"
#include "internal/shared/embedded-types/platformer.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::kinds::map {

class C final : public tarvo::types::v1::LifecycleComponent,
                public embedded_types::DefaultSourcer,
                public embedded_types::DefaultPlatformer,
                public embedded_types::DefaultNetworker,
                public embedded_types::DefaultSpotGrapher,
                public embedded_types::DefaultInstrumented {
 public:
  C();
  ~C() override;

  Status Subscribe(const std::string& source) override;
  void Unsubscribe(const std::string& source) override;
  std::string Root() override { return DefaultSourcer::Root(); }

  // The live dynamic maps; empty while stopped.
  std::map<std::string, std::shared_ptr<maps::dynamicmap::DefaultDynamicMap>> DynamicMaps();
  // The hooks the component gives the dynamic map of the id.
  std::shared_ptr<const maps::ComponentDependencies> MakeDependencies(const std::string& id);

 private:
  using MapTable = std::map<std::string, std::shared_ptr<maps::dynamicmap::DefaultDynamicMap>>;

  Status OnConfigure(const tarvo::types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  Result<MapTable> configureDynamicMaps(const Context& ctx);
  Result<std::map<std::string, std::shared_ptr<maps::Adapter>>> configureAdapters(
      const nlohmann::json& adapters, const std::shared_ptr<const maps::ComponentDependencies>& deps);
  void sendDynamicMapsList(const Context& ctx);
  void sendStaticMapsList();

  // static_services.cpp
  using StaticMapHandler =
      std::function<void(const Context& ctx, const tarvo::types::CallableRequest& req, const nlohmann::json& request,
                         const tarvo::types::CallableResponseQueue& responses)>;
  void advertiseStaticMapServices();
  void addStaticMapService(const std::string& path, const std::vector<std::string>& parameters, bool plainUnmarshal,
                           bool hashResponse, StaticMapHandler handler);
  void runOperation(const Context& ctx, const tarvo::types::CallableRequest& req,
                    const tarvo::types::CallableResponseQueue& responses, const std::string& progress,
                    const std::string& contextText, const std::function<Result<std::string>(const Context&)>& op);
  Result<std::string> resolveStaticMapSource(const nlohmann::json& request);
  Status loadInto(const Context& ctx, const std::string& target, const std::string& hash, bool merge);
  void awaitStaticMapReady(const Context& ctx, const tarvo::types::CallableRequest& req, const nlohmann::json& request,
                           const tarvo::types::CallableResponseQueue& responses);
  void getCurrentPosition(const Context& ctx, const tarvo::types::CallableRequest& req,
                          const tarvo::types::CallableResponseQueue& responses);
  std::shared_ptr<maps::resources::Manager> store();
  std::shared_ptr<maps::dynamicmap::DefaultDynamicMap> dynamicMap(const std::string& id);

  ReadSettings settings_;
  // The node id templates' interpreter, shared by the maps and made on the
  // first template that needs it.
  const std::shared_ptr<maps::dynamicmap::NodeIDTemplates> templates_ =
      std::make_shared<maps::dynamicmap::NodeIDTemplates>();
  Context ctx_;  // the Start context, set before anything uses it
  std::shared_ptr<tarvo::types::Subscriber> subscriber_;
  std::optional<CancelFunc> dynamicMapCancel_;
  std::unique_ptr<core::PeriodicTask> dynamicMapsList_;
  std::unique_ptr<core::PeriodicTask> staticMapsList_;
  std::optional<CancelFunc> workerCancel_;
  // The poll period of "staticMaps/load/whenReady"; zero means 1 s.
  std::chrono::nanoseconds pollInterval_{0};

  core::Mutex mapsLock_;
  MapTable dynamicMaps_ TARVO_GUARDED_BY(mapsLock_);
  std::shared_ptr<maps::DynamicMap> positionProvider_ TARVO_GUARDED_BY(mapsLock_);
  std::shared_ptr<maps::resources::downloads::Downloader> downloader_ TARVO_GUARDED_BY(mapsLock_);
  std::shared_ptr<maps::resources::Manager> resourceManager_ TARVO_GUARDED_BY(mapsLock_);
};

}  // namespace tarvo::kinds::map
