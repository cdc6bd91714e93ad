// The "map" component: keeps the robot's live graph maps ("dynamic maps"),
// builds the adapters that feed them through the adapter registry, and
// publishes "dynamicMaps", the node and edge counts of every live map, once a
// second while someone subscribes.
//
// Each dynamic map and its adapters reach the agent only through one record
// of hooks (ComponentDependencies) the component makes for the map: every
// topic and service they define is a topic or service of this component,
// under "dynamicMaps/<id>". A map's id names its directory under
// map-resources/dynamic, which is emptied when the map is made: an id that is
// not one plain path segment is refused.
//
// Threads. Start returns at once; an idle component and its idle maps hold
// no thread: "dynamicMaps" is a periodic pass of the shared phase whose due
// check skips it while nobody subscribes, each map publishes its events on a
// Serial of its own, and service calls run on the service part's pool.
//
// An older-generation component: the manager drives it through its adaptor.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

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

  ReadSettings settings_;
  Context ctx_;  // the Start context, set before anything uses it
  std::shared_ptr<tarvo::types::Subscriber> subscriber_;
  std::optional<CancelFunc> dynamicMapCancel_;
  std::unique_ptr<core::PeriodicTask> dynamicMapsList_;

  core::Mutex mapsLock_;
  MapTable dynamicMaps_ TARVO_GUARDED_BY(mapsLock_);
  std::shared_ptr<maps::DynamicMap> positionProvider_ TARVO_GUARDED_BY(mapsLock_);
};

}  // namespace tarvo::kinds::map
