// The records of flow definitions, starts and published state, with their
// JSON forms, and the interfaces of definitions, manifests, instances and
// the resource manager that the flow engine implements.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/error.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::types {

// One declared argument of a manifest: {"type", "default", "description"}.
struct FlowArgumentDefinition {
  std::string Type;
  Value Default;
  std::string Description;
};

// {"allowMultipleInstances"}.
struct FlowManifestOptions {
  bool AllowMultipleInstances = false;
};

// An entry point of a manifest: {"entry": the symbol chain, "args"}.
struct FlowSignal {
  std::vector<std::string> Entry;
  std::vector<std::string> Args;
};

// {"size", "hash", "ready"}.
struct FlowDefinitionResourceStatus {
  std::uint64_t Size = 0;
  std::string Hash;
  bool Ready = false;
};

// {"filesReady", "totalFiles", "byteProgress", "totalBytes", "resources", "ready"}.
struct FlowDefinitionStatus {
  std::uint64_t FilesReady = 0;
  std::uint64_t TotalFiles = 0;
  std::uint64_t ByteProgress = 0;
  std::uint64_t TotalBytes = 0;
  std::map<std::string, FlowDefinitionResourceStatus> Resources;
  bool Ready = false;
};

// {"logLevel" (the agent's verbosity 0 to 6), "tracing", "restart",
// "arguments"}.
struct StartFlowSettings {
  std::uint32_t LogLevel = 0;
  bool Tracing = false;
  RestartFlowPolicy RestartPolicy = RestartFlowPolicy::kNo;
  ValueMap Arguments;
};

// A request to start a flow: {"instance", "id", "settings"}.
struct StartFlowInfo {
  std::string InstanceID;
  std::string ID;
  std::optional<StartFlowSettings> Settings;
};

// Reads a start request from JSON text (platform calls): keys match without
// regard to letter case, unknown keys are ignored, the arguments keep their
// generic JSON forms. Malformed or too deeply nested text, values of the
// wrong JSON type and a bad restart policy fail.
Result<StartFlowInfo> StartFlowInfoFromJSON(std::string_view text);
Result<std::string> StartFlowInfoJSON(const StartFlowInfo& info);

// Published by the engine: {"id", "instance_id", "state", "globals"}
// (globals null when absent).
struct FlowStateContainer {
  std::string ID;
  std::string InstanceID;
  std::string State;
  std::optional<ValueMap> Globals;
};
Result<std::string> FlowStateContainerJSON(const FlowStateContainer& c);

// {"id", "instance_id", "content"}.
struct FlowOutputContainer {
  std::string ID;
  std::string InstanceID;
  Value Content;
};
Result<std::string> FlowOutputContainerJSON(const FlowOutputContainer& c);

// {"id", "instance_id", "registry"}.
struct SymbolRegistryContainer {
  std::string ID;
  std::string InstanceID;
  SymbolRegistryTreeNode Registry;
};
std::string SymbolRegistryContainerJSON(const SymbolRegistryContainer& c);

class FlowManifest {
 public:
  virtual ~FlowManifest() = default;
  virtual std::map<std::string, FlowArgumentDefinition> Arguments() = 0;
  virtual Result<FlowSignal> MainEntrypoint() = 0;
  virtual FlowManifestOptions Options() = 0;
  virtual std::vector<std::shared_ptr<FlowSourceDefinition>> Resources() = 0;
  virtual std::optional<FlowSignal> Signal(const std::string& name) = 0;
};

// A stored flow, as the engine's definitions implement it.
class StoredFlowDefinition : public FlowDefinition {
 public:
  virtual Result<std::shared_ptr<FlowManifest>> Manifest(const Context& ctx) = 0;
  virtual FlowLoaderPtr NewFlowLoader(HostAccessorPtr host, const logging::Logger& log, const std::string& instance_id,
                                      const std::string& flow_id, bool tracing, tracer::ProviderPtr provider) = 0;
};

class FlowInstance {
 public:
  virtual ~FlowInstance() = default;
  virtual FlowLoaderPtr GetLoader() = 0;
  virtual Status InstantiateFlow(const Context& ctx, const ValueMap& arguments) = 0;
  // The run's reports (codes 6 to 12), closed when the run is over.
  virtual std::shared_ptr<Channel<FlowStateResponse>> Start(const Context& ctx) = 0;
};

class FlowResourceManager {
 public:
  virtual ~FlowResourceManager() = default;
  virtual std::shared_ptr<StoredFlowDefinition> GetDefinition(const std::string& id) = 0;
  virtual std::vector<std::string> GetDefinitionIdentifiers() = 0;
  virtual std::optional<FlowDefinitionStatus> GetDefinitionStatus(const std::string& id) = 0;
  virtual Status RemoveDefinition(const std::string& id) = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void ValidateResources() = 0;
};

}  // namespace tarvo::flow::types
