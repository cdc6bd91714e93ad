// The vocabulary the flow runtime shares: symbols and signatures, runtime
// providers and their instances, the host accessor through which flow code
// reaches the agent, the wait group of a flow instance and FlowLoader, the
// per-instance loader through which everything else is reached.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <source_location>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/types/value.h"

namespace tarvo::embedded_types {
class DefaultCallable;
class DefaultSourcer;
}  // namespace tarvo::embedded_types

namespace tarvo::flow::types {

// The error of a cancelled flow, shared by every part that must recognise it.
extern const ErrorKind ErrFlowCanceled;

// Span attributes written by flow threads and read by the call-stack tracer.
inline constexpr const char* ThreadIDTracingAttribute = "ThreadID";
inline constexpr const char* ParentThreadIDTracingAttribute = "ParentThreadID";
inline constexpr const char* ResourceNameTracingAttribute = "ResourceName";
inline constexpr const char* NodeTracingAttribute = "Node";

class Symbol;
using SymbolPtr = std::shared_ptr<Symbol>;
// The children of one registry scope; a symbol without a children map is no
// scope. The loader's registry lock guards every children map.
using SymbolChildren = std::map<std::string, SymbolPtr>;
using SymbolChildrenPtr = std::shared_ptr<SymbolChildren>;

// Anything that can sit in the symbol registry. The accessors do not lock.
class Symbol {
 public:
  virtual ~Symbol() = default;
  virtual SymbolChildrenPtr Children() = 0;
  // A unique identity of the symbol, for logs and the registry tree.
  virtual std::string Hash() = 0;
  virtual std::string Name() = 0;
  // The scope it was registered in (null for the root scope).
  virtual SymbolPtr Parent() = 0;
  // The resource that registered it.
  virtual std::string Path() = 0;
  virtual void SetChildren(SymbolChildrenPtr children) = 0;
  virtual void SetHash(std::string hash) = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetParent(const SymbolPtr& parent) = 0;
  virtual void SetPath(std::string path) = 0;
};

// The input and output types of a callable; either list may be absent,
// which is not the same as empty.
class Signature {
 public:
  virtual ~Signature() = default;
  virtual const std::optional<std::vector<Type>>& I() const = 0;
  virtual const std::optional<std::vector<Type>>& O() const = 0;
};

class DefaultSignature final : public Signature {
 public:
  DefaultSignature() = default;
  DefaultSignature(std::optional<std::vector<Type>> in, std::optional<std::vector<Type>> out)
      : In(std::move(in)), Out(std::move(out)) {}
  const std::optional<std::vector<Type>>& I() const override { return In; }
  const std::optional<std::vector<Type>>& O() const override { return Out; }

  std::optional<std::vector<Type>> In;
  std::optional<std::vector<Type>> Out;
};

// A symbol that can be called.
class CallableSymbol : public virtual Symbol {
 public:
  virtual Result<Value> Call(const Context& ctx, const std::vector<Value>& args) = 0;
  virtual std::shared_ptr<const Signature> GetSignature() = 0;
};

// The plain symbol, and the base of every node, class and callable symbol;
// a bare DefaultSymbol serves as a namespace. Its parent is held weakly (a
// scope owns its children, not the reverse).
class DefaultSymbol : public virtual Symbol {
 public:
  SymbolChildrenPtr Children() override { return children_; }
  std::string Hash() override { return hash_; }
  std::string Name() override { return name_; }
  SymbolPtr Parent() override { return parent_.lock(); }
  std::string Path() override { return path_; }
  void SetChildren(SymbolChildrenPtr children) override { children_ = std::move(children); }
  void SetHash(std::string hash) override { hash_ = std::move(hash); }
  void SetName(std::string name) override { name_ = std::move(name); }
  void SetParent(const SymbolPtr& parent) override { parent_ = parent; }
  void SetPath(std::string path) override { path_ = std::move(path); }

 private:
  std::weak_ptr<Symbol> parent_;
  std::string hash_;
  std::string name_;
  std::string path_;
  SymbolChildrenPtr children_;
};

// One node of the exported registry tree: JSON {"id", "resource",
// "children"}; the hash is not written.
struct SymbolRegistryTreeNode {
  std::string Id;
  std::string Resource;
  std::string Hash;
  std::vector<SymbolRegistryTreeNode> Children;
};
// The JSON text of a registry tree.
std::string SymbolRegistryTreeJSON(const SymbolRegistryTreeNode& node);

// One resource entry of a manifest.
class FlowSourceDefinition {
 public:
  virtual ~FlowSourceDefinition() = default;
  virtual std::string Path() = 0;
  virtual std::string Provider() = 0;
  virtual std::string Runtime() = 0;
  // The entry's "options", before a provider parses them (generic JSON forms).
  virtual ValueList RuntimeOpts() = 0;
};

// One resource ready to load.
struct FlowLoadedSourceDefinition {
  std::shared_ptr<FlowSourceDefinition> SourceDefinition;
  std::string Data;
};

class RuntimeInstance {
 public:
  virtual ~RuntimeInstance() = default;
  virtual Status LoadSource(const Context& ctx, const FlowLoadedSourceDefinition& source) = 0;
  virtual std::string Name() = 0;
  virtual void Shutdown() = 0;
};
using RuntimeInstancePtr = std::shared_ptr<RuntimeInstance>;
// One parsed option, applied to a freshly spawned runtime instance.
using RuntimeOption = std::function<Status(RuntimeInstance&)>;

class FlowLoader;

// One kind of runtime (native, visual script, JavaScript, map, Spot).
class RuntimeProvider {
 public:
  virtual ~RuntimeProvider() = default;
  virtual std::string Name() = 0;
  virtual Result<std::vector<RuntimeOption>> ParseRuntimeOptions(const ValueList& raw) = 0;
  virtual Result<RuntimeInstancePtr> SpawnInstance(const Context& ctx, const std::string& runtime, FlowLoader& loader,
                                                   const std::vector<RuntimeOption>& options) = 0;
};
using RuntimeProviderPtr = std::shared_ptr<RuntimeProvider>;

// Counts a flow instance's running threads. Add and Done take the call site
// of their caller.
class FlowWaitGroup {
 public:
  virtual ~FlowWaitGroup() = default;
  virtual void Add(std::int64_t delta, std::source_location site = std::source_location::current()) = 0;
  virtual void Done(std::source_location site = std::source_location::current()) = 0;
  // Waits until the count is zero.
  virtual void Wait() = 0;
};
using FlowWaitGroupPtr = std::shared_ptr<FlowWaitGroup>;

// How flow code reaches the agent through the flow engine that hosts it.
// The embedded parts are the host's own (not owned by the caller).
class HostAccessor {
 public:
  virtual ~HostAccessor() = default;
  virtual std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() = 0;
  // The host component's address, the prefix of its topic schema ids.
  virtual std::string GetHostAddress() = 0;
  virtual embedded_types::DefaultCallable* GetHostAsCallable() = 0;
  virtual std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() = 0;
  virtual std::shared_ptr<tarvo::types::Controller> GetHostAsController() = 0;
  virtual embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() = 0;
  virtual std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() = 0;
  virtual tarvo::types::Sourcer* GetHostAsSourcer() = 0;
  virtual std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() = 0;
};
using HostAccessorPtr = std::shared_ptr<HostAccessor>;

class FlowDefinition {
 public:
  virtual ~FlowDefinition() = default;
  // The bytes of a resource of the flow.
  virtual Result<std::string> GetSourceContent(const Context& ctx, const std::string& path) = 0;
};
using FlowDefinitionPtr = std::shared_ptr<FlowDefinition>;

using GlobalUpdateCallbackFunc = std::function<void(const Value& value)>;
using GlobalsSnapshotCallbackFunc = std::function<void(const ValueMap& snapshot)>;
// Removes the callback it was returned for; calling it again does nothing.
using GlobalUnsubFunc = std::function<void()>;
using SymbolRegistryCallbackFunc = std::function<void()>;

// The per-instance loader (implemented by loader::Loader).
class FlowLoader {
 public:
  virtual ~FlowLoader() = default;

  virtual std::string AddAggregateTopic(const std::string& name) = 0;
  virtual std::string AddFlowTopic(const std::string& name) = 0;
  virtual std::string AddInstanceTopic(const std::string& name) = 0;
  virtual Status AdvertiseDynamicService(const std::string& name, tarvo::types::CallableImp imp) = 0;
  virtual Status CreateRuntimeInstance(const Context& ctx, const std::string& provider, const std::string& runtime,
                                       const std::vector<RuntimeOption>& options) = 0;
  virtual std::vector<std::string> GetAggregateTopics() = 0;
  virtual Result<std::vector<std::shared_ptr<CallableSymbol>>> GetChildCallables(const SymbolPtr& scope) = 0;
  virtual FlowDefinitionPtr GetFlowDefinition() = 0;
  virtual std::string GetFlowId() = 0;
  virtual std::string GetFlowInstanceId() = 0;
  virtual std::vector<std::string> GetFlowTopics() = 0;
  virtual Result<Value> GetGlobal(const std::string& key) = 0;
  virtual ValueMap GetGlobalsSnapshot() = 0;
  virtual HostAccessorPtr GetHostAccessor() = 0;
  virtual std::vector<std::string> GetInstanceTopics() = 0;
  virtual logging::Logger GetLogger() = 0;
  virtual std::uint32_t GetNextThreadID() = 0;
  virtual std::map<std::string, RuntimeProviderPtr> GetProviders() = 0;
  virtual std::set<std::string> GetRuntimeInstances(const std::string& provider) = 0;
  virtual Result<std::string> GetSourceContentFromFlowDefinition(const Context& ctx, const std::string& path) = 0;
  virtual SymbolRegistryTreeNode GetSymbolRegistry() = 0;
  virtual std::string GetTracerName() = 0;
  virtual tracer::ProviderPtr GetTracerProvider() = 0;
  virtual Result<std::string> GetUUID() = 0;
  virtual Status LoadSource(const Context& ctx, const FlowLoadedSourceDefinition& source) = 0;
  virtual Result<SymbolPtr> Lookup(const SymbolPtr& scope, const std::vector<std::string>& names) = 0;
  virtual Result<std::shared_ptr<CallableSymbol>> LookupCallable(const SymbolPtr& scope,
                                                                 const std::vector<std::string>& names) = 0;
  virtual Result<std::shared_ptr<CallableSymbol>> LookupCallableWithPath(const SymbolPtr& scope,
                                                                         const std::string& path) = 0;
  virtual Result<SymbolPtr> LookupWithPath(const SymbolPtr& scope, const std::string& path) = 0;
  virtual Result<SymbolPtr> Register(const SymbolPtr& scope, const std::string& name, const std::string& resource,
                                     SymbolPtr symbol) = 0;
  virtual GlobalUnsubFunc RegisterGlobalUpdateCallback(const std::string& key, GlobalUpdateCallbackFunc cb) = 0;
  virtual void RegisterGlobalsSnapshotCallback(GlobalsSnapshotCallbackFunc cb) = 0;
  virtual Status RegisterProvider(const std::string& name, RuntimeProviderPtr provider) = 0;
  virtual void RemoveAggregateTopics() = 0;
  virtual void RemoveAllDynamicServices() = 0;
  virtual void RemoveDynamicService(const std::string& name) = 0;
  virtual void RemoveFlowTopics() = 0;
  virtual void RemoveInstanceTopics() = 0;
  virtual void SetFlowDefinition(FlowDefinitionPtr def) = 0;
  virtual void SetFlowId(std::string id) = 0;
  virtual void SetFlowInstanceId(std::string id) = 0;
  virtual Status SetGlobal(const std::string& key, const Value& value) = 0;
  virtual void SetHostAccessor(HostAccessorPtr host) = 0;
  virtual void SetLogger(const logging::Logger& log) = 0;
  // log with a hook that publishes each of its lines as a debug entry of this
  // instance (file, id). Its holder may keep it past the loader: from the
  // start of the loader's destruction it publishes nothing, and a line being
  // published is waited for.
  virtual logging::Logger WithDebugEntries(const logging::Logger& log, std::string file, std::string id) = 0;
  virtual void SetSymbolRegistryCallback(SymbolRegistryCallbackFunc cb) = 0;
  virtual void SetTracingState(bool enabled, tracer::ProviderPtr provider, std::string name) = 0;
  virtual void ShutdownRuntimes() = 0;
  virtual FlowWaitGroupPtr WG() = 0;
};
using FlowLoaderPtr = std::shared_ptr<FlowLoader>;

// The restart policy of a started flow: 0 "no", 1 "always", 2
// "on-failure", 3 "on-success", anything above "unknown".
enum class RestartFlowPolicy : std::uint32_t { kNo = 0, kAlways = 1, kOnFailure = 2, kOnSuccess = 3, kUnknown = 4 };
std::string RestartFlowPolicyString(RestartFlowPolicy policy);
// From JSON text: a JSON string ("" and "no" give kNo, unlisted texts
// kUnknown); anything else is "failed to unmarshal restart policy into
// string: <cause>".
Result<RestartFlowPolicy> RestartFlowPolicyFromJSON(std::string_view json);

// What the main entry point returned. JSON {"val": the value, "err": the
// error's text, or null when there was none}.
struct FlowReturnData {
  Value Val;
  std::optional<Error> Err;
};
Result<std::string> FlowReturnDataJSON(const FlowReturnData& data);

// One progress report of a run (codes 6 to 12).
struct FlowStateResponse {
  std::int32_t Type = 0;
  Value Data;
};

}  // namespace tarvo::flow::types
