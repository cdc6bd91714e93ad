// The Spot provider ("spot"): Autowalks carried by flows.
//
// A resource of this provider is a visual-script graph that describes one
// Autowalk as a chain of nodes. Loading it turns the graph into a walk (see
// autowalk-graph), has the Spot component compile the walk once as a check,
// and registers the node constructor "autowalk.construct_node_<graph>". A
// node built from it offers "start", which runs the walk on the robot
// through the Spot component's services: E-Stop registration and the body
// lease, the flow's static map loaded into its dynamic map, undocking when
// docked, localisation at the nearest fiducial, then load and start of the
// walk, after which the node fires "done". Before each start the report
// services that earlier runs used up are advertised again.
//
// The options ({"dynamicMapId", "staticMapHash"}) name the dynamic map that
// receives the static map and the static map itself; the static map is the
// load node that the map provider registered for the flow's map resource.
//
// No step retries or has a time limit of its own: every service call waits
// for its final answer or for the end of the call's context.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/weak.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/providers/callable.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/providers/spot/autowalk-graph/autowalk_graph.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers::spot {

inline constexpr const char* kProviderName = "spot";
inline constexpr const char* kConstructorPrefix = "autowalk.construct_node_";
inline constexpr const char* kStaticMapPrefix = "static-maps.construct_node_load_static_map_";

// The Spot component's services the provider calls.
inline constexpr const char* kEstopRegister = "/spot/estop/register";
inline constexpr const char* kLeaseAcquire = "/spot/lease/acquire";
inline constexpr const char* kAutowalkCompile = "/spot/autowalk/compile";
inline constexpr const char* kAutowalkLoad = "/spot/autowalk/load";
inline constexpr const char* kAutowalkStart = "/spot/autowalk/startAutowalk";
inline constexpr const char* kDockingState = "/spot/docking/getDockingState";
inline constexpr const char* kUndock = "/spot/docking/undock";
inline constexpr const char* kDock = "/spot/docking/dock";
inline constexpr const char* kLocalize = "/spot/graphnav/localizeToNearestFiducial";

struct MapOptions {
  std::string dynamicMapId;
  std::string staticMapHash;
};

// The static map's name with a trailing extension cut: the part from the
// last "." after the last "/" ("maps/site.zip" gives "maps/site").
std::string CutExtension(const std::string& hash);

class Instance;

// A native function of the instance as a flow callable.
class Callable final : public FunctionCallable<Instance, core::WeakRef<Instance>> {
 public:
  Callable(core::WeakRef<Instance> instance, NativeFunction fn);
};

// The node symbol of one constructed Autowalk node; its child "start" runs
// the walk.
class AutowalkCallable final : public types::DefaultSymbol {};

// The Spot runtime instance of one flow instance. The loader is its one
// owner; its callables and node constructors reach it through weak
// references.
class Instance final : public DefaultProviderInstance, public types::RuntimeInstance {
 public:
  Instance(std::string name, types::FlowLoader& loader) : name_(std::move(name)), ld_(&loader) {}
  // Waits for the calls under way. It starts no work of its own: a start
  // under way waits on its services, which end with the call's context.
  ~Instance() override { weak_.Invalidate(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override;
  std::string Name() override { return name_; }
  void Shutdown() override {}

  // Set by a runtime option before the first load; read only afterwards.
  void SetMapOptions(MapOptions options) { mapOptions_ = std::move(options); }
  const std::optional<MapOptions>& GetMapOptions() const { return mapOptions_; }

  // Wraps the function in a Callable and registers it; the loader's result
  // unchanged.
  Result<types::SymbolPtr> RegisterCallable(const types::SymbolPtr& parent, const std::string& name,
                                            const std::string& path, NativeFunction fn);
  // One call of a service of another component through the host's caller:
  // the payload of its final success response, or the caller's error.
  Result<std::string> CallService(const Context& ctx, const tarvo::types::TarvoURI& uri, std::string payload,
                                  const std::map<std::string, std::string>& metadata = {});

  // Registers "autowalk.construct_node_<graph>" for the graph and its walk.
  Status RegisterAutowalkEntrypoint(const std::string& graphName, std::shared_ptr<autowalkgraph::AutowalkGraph> graph,
                                    autowalkgraph::WalkPtr walk);
  // Has the Spot component compile the walk.
  Status CompileAutowalk(const Context& ctx, const bosdyn::api::autowalk::Walk& walk);
  // The whole run of a walk, as "start" of a node does it.
  Status Start(const Context& ctx, const types::SymbolPtr& scope, const types::SymbolPtr& node,
               const autowalkgraph::AutowalkGraph& graph, const bosdyn::api::autowalk::Walk& walk);

  Status LoadStaticMapToDynamicMap(const Context& ctx, const types::SymbolPtr& scope, const MapOptions& options);

  types::FlowLoader& Loader() { return *ld_; }

 private:
  Status loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source);
  Status registerAutowalkEntrypoints(const Context& ctx, std::map<std::string, autowalkgraph::AutowalkGraph> graphs);
  Status confirmStaticMapEntryPointExists(const std::string& hash);
  Result<std::shared_ptr<types::CallableSymbol>> getLoadStaticMapFunc(const types::SymbolPtr& scope,
                                                                       const std::string& hash);
  Status acquireControl(const Context& ctx);
  Result<bool> isSpotDocked(const Context& ctx);
  Status localizeSpot(const Context& ctx, bool docked);
  Status loadAndStartAutowalk(const Context& ctx, const bosdyn::api::autowalk::Walk& walk);
  Status sendWalk(const Context& ctx, const bosdyn::api::autowalk::Walk& walk, const char* service,
                  const char* uriFailure, const char* callFailure);
  Status triggerAutowalkGraphOutput(const Context& ctx, const types::SymbolPtr& node);
  // One service without payload; its failures wrapped as given (a null
  // callFailure leaves the caller's error unwrapped).
  Result<std::string> call(const Context& ctx, const char* service, std::string payload, const char* uriFailure,
                           const char* callFailure);

  std::string name_;
  types::FlowLoader* ld_;  // outlives the instance: the loader holds its runtimes
  std::optional<MapOptions> mapOptions_;
  // Last: invalidated first.
  core::WeakFactory<Instance> weak_{this};
};

class Provider final : public types::RuntimeProvider {
 public:
  std::string Name() override { return kProviderName; }
  // Each object sets the map options (the last one applied wins); options
  // given as RuntimeOption values pass through; other values are ignored.
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList& raw) override;
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context& ctx, const std::string& runtime,
                                                  types::FlowLoader& loader,
                                                  const std::vector<types::RuntimeOption>& options) override;
};

}  // namespace tarvo::flow::providers::spot
