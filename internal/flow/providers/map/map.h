// The map provider ("map"): static maps carried among a flow's resources.
//
// For every resource of this provider the runtime instance writes the
// resource's bytes (a static map archive) into a fresh temporary directory,
// has the map component import that file ("/map/staticMaps/import", which
// answers the map's hash), removes the directory again once the import call
// has returned (the component has extracted the archive into its own folders
// by then), and registers the load node
// "static-maps.construct_node_load_static_map_<hash>" under the resource's
// path. A flow calls the node with a dynamic map's identifier to load the
// static map into it ("/map/staticMaps/load").
//
// A resource path is kept inside its temporary directory: an absolute path or
// one that climbs out with ".." is refused, and nothing is written.
//
// The provider reaches the map component only through the host's service
// caller, so its calls take the outward service router like any other call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/weak.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/providers/callable.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers::map {

inline constexpr const char* kImportService = "/map/staticMaps/import";
inline constexpr const char* kLoadService = "/map/staticMaps/load";
inline constexpr const char* kNodePrefix = "static-maps.construct_node_load_static_map_";

class Instance;

// The callable of one map function (the load node).
class Callable final : public FunctionCallable<Instance, core::WeakRef<Instance>> {
 public:
  Callable(core::WeakRef<Instance> instance, NativeFunction fn);
};

// The map runtime instance of one flow instance. The loader is its one
// owner; its load nodes reach it through weak references.
class Instance final : public DefaultProviderInstance, public types::RuntimeInstance {
 public:
  Instance(std::string name, types::FlowLoader& loader) : name_(std::move(name)), ld_(&loader) {}
  // Waits for the calls under way.
  ~Instance() override { weak_.Invalidate(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override;
  std::string Name() override { return name_; }
  void Shutdown() override {}

  // Wraps the function in a Callable and registers it; the loader's result
  // unchanged. Refuses what is not a function or has results other than
  // (), (error), (T) or (T, error).
  Result<types::SymbolPtr> RegisterCallable(const types::SymbolPtr& parent, const std::string& name,
                                            const std::string& path, NativeFunction fn);
  // One service call through the host's caller; its final response.
  Result<tarvo::types::CallableResponse> CallService(const Context& ctx, const tarvo::types::TarvoURI& uri,
                                                     std::string payload);

  types::FlowLoader& Loader() { return *ld_; }

 private:
  Status loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source);
  Result<std::string> importMap(const Context& ctx, const std::string& source_path, const std::string& file_path);

  std::string name_;
  types::FlowLoader* ld_;  // outlives the instance: the loader holds its runtimes
  // Last: invalidated first.
  core::WeakFactory<Instance> weak_{this};
};

class Provider final : public types::RuntimeProvider {
 public:
  std::string Name() override { return "map"; }
  // The map provider takes no options from a manifest.
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList& raw) override;
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context& ctx, const std::string& runtime,
                                                  types::FlowLoader& loader,
                                                  const std::vector<types::RuntimeOption>& options) override;
};

}  // namespace tarvo::flow::providers::map
