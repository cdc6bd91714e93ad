// Loader: the one loader of a flow instance. Through it the instance's code
// registers and finds symbols, spawns runtimes and loads resources into
// them, shares the blackboard, takes thread ids, counts its threads, logs
// (every line of its logger also leaves as a flow debug entry), creates its
// output topics on the hosting engine and advertises services there.
//
// The symbol registry is a tree: every registered symbol is a scope whose
// children map holds what was registered under it. Dotted names create
// plain DefaultSymbol scopes on the way (carrying the same resource path);
// lookups go only downward from the scope given. Registering a name that is
// taken replaces the symbol (with a warning, unless the name is a "$inst_"
// re-registration by the same resource, which is silent and tells nobody).
//
// Locks: providers, runtimes, the registry, the topic sets, the dynamic
// services and the thread counter each have their own; providers before
// runtimes. A provider's SpawnInstance runs with the runtime map locked and
// must not use the loader's runtime operations; the registry-change
// callback is called after the registry lock is released.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/loader/globals.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::loader {

using types::CallableSymbol;
using types::FlowDefinitionPtr;
using types::HostAccessorPtr;
using types::RuntimeOption;
using types::RuntimeProviderPtr;
using types::SymbolPtr;

// What the flow definition hands a new loader.
struct LoaderOptions {
  HostAccessorPtr host;
  FlowDefinitionPtr definition;
  logging::Logger log = logging::Nop();
  std::string instanceID;
  std::string flowID;
  bool tracing = false;
  tracer::ProviderPtr tracerProvider;
};

class Loader final : public types::FlowLoader {
 public:
  // A loader with empty maps and a fresh blackboard; the tracer name is
  // "flow-tracer(<flow id>)(<instance id>)".
  static std::shared_ptr<Loader> New(LoaderOptions options);
  // From here on the loggers it handed out publish no debug entries; a
  // line being published is waited for. The runtimes go first: each waits
  // for its calls under way, which still find the whole loader.
  ~Loader() override;
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  std::string AddAggregateTopic(const std::string& name) override;
  std::string AddFlowTopic(const std::string& name) override;
  std::string AddInstanceTopic(const std::string& name) override;
  Status AdvertiseDynamicService(const std::string& name, tarvo::types::CallableImp imp) override;
  Status CreateRuntimeInstance(const Context& ctx, const std::string& provider, const std::string& runtime,
                               const std::vector<RuntimeOption>& options) override;
  std::vector<std::string> GetAggregateTopics() override;
  Result<std::vector<std::shared_ptr<CallableSymbol>>> GetChildCallables(const SymbolPtr& scope) override;
  FlowDefinitionPtr GetFlowDefinition() override { return def_; }
  std::string GetFlowId() override { return flowID_; }
  std::string GetFlowInstanceId() override { return instanceID_; }
  std::vector<std::string> GetFlowTopics() override;
  Result<Value> GetGlobal(const std::string& key) override;
  ValueMap GetGlobalsSnapshot() override;
  HostAccessorPtr GetHostAccessor() override { return host_; }
  std::vector<std::string> GetInstanceTopics() override;
  // The plain logger, without the debug-entry hook.
  logging::Logger GetLogger() override;
  std::uint32_t GetNextThreadID() override;
  std::map<std::string, RuntimeProviderPtr> GetProviders() override;
  types::RuntimeInstancePtr GetRuntimeInstance(const std::string& runtime);
  std::set<std::string> GetRuntimeInstances(const std::string& provider) override;
  Result<std::string> GetSourceContentFromFlowDefinition(const Context& ctx, const std::string& path) override;
  types::SymbolRegistryTreeNode GetSymbolRegistry() override;
  std::string GetTracerName() override;
  tracer::ProviderPtr GetTracerProvider() override;
  Result<std::string> GetUUID() override;
  Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override;
  Result<SymbolPtr> Lookup(const SymbolPtr& scope, const std::vector<std::string>& names) override;
  Result<std::shared_ptr<CallableSymbol>> LookupCallable(const SymbolPtr& scope,
                                                         const std::vector<std::string>& names) override;
  Result<std::shared_ptr<CallableSymbol>> LookupCallableWithPath(const SymbolPtr& scope,
                                                                 const std::string& path) override;
  Result<SymbolPtr> LookupWithPath(const SymbolPtr& scope, const std::string& path) override;
  Result<SymbolPtr> Register(const SymbolPtr& scope, const std::string& name, const std::string& resource,
                             SymbolPtr symbol) override;
  types::GlobalUnsubFunc RegisterGlobalUpdateCallback(const std::string& key, types::GlobalUpdateCallbackFunc cb) override;
  void RegisterGlobalsSnapshotCallback(types::GlobalsSnapshotCallbackFunc cb) override;
  Status RegisterProvider(const std::string& name, RuntimeProviderPtr provider) override;
  void RemoveAggregateTopics() override;
  void RemoveAllDynamicServices() override;
  void RemoveDynamicService(const std::string& name) override;
  void RemoveFlowTopics() override;
  void RemoveInstanceTopics() override;
  void SetFlowDefinition(FlowDefinitionPtr def) override { def_ = std::move(def); }
  void SetFlowId(std::string id) override { flowID_ = std::move(id); }
  void SetFlowInstanceId(std::string id) override { instanceID_ = std::move(id); }
  Status SetGlobal(const std::string& key, const Value& value) override;
  void SetHostAccessor(HostAccessorPtr host) override { host_ = std::move(host); }
  // The plain logger becomes log; the loader's own logger is log with a hook
  // that hands every line it writes to SendDebugEntry (file and id
  // "<loader>"). A line published from inside that hook is dropped, so no
  // line can loop through the sourcer back into it.
  void SetLogger(const logging::Logger& log) override;
  logging::Logger WithDebugEntries(const logging::Logger& log, std::string file, std::string id) override;
  void SetSymbolRegistryCallback(types::SymbolRegistryCallbackFunc cb) override { registryCallback_ = std::move(cb); }
  void SetTracingState(bool enabled, tracer::ProviderPtr provider, std::string name) override;
  void ShutdownRuntimes() override;
  types::FlowWaitGroupPtr WG() override;
  void Unregister(const SymbolPtr& scope, const std::string& name, Status* result = nullptr);
  void SetAllowOverwritingEndpoints(bool allow) { allowOverwriting_ = allow; }

  // The loader's own logger (with the debug-entry hook).
  logging::Logger Log();

 private:
  Loader() = default;

  enum TopicSet { kAggregate = 0, kFlow = 1, kInstance = 2 };
  std::string AddTopic(TopicSet set, const std::string& topic);
  std::vector<std::string> Topics(TopicSet set);
  void RemoveTopics(TopicSet set);
  Result<SymbolPtr> RegisterOne(const SymbolPtr& scope, const std::string& name, const std::string& resource,
                                SymbolPtr symbol);
  Result<SymbolPtr> LookupLocked(const SymbolPtr& scope, const std::vector<std::string>& names)
      TARVO_REQUIRES_SHARED(symbolsLock_);
  types::SymbolChildrenPtr ScopeChildren(const SymbolPtr& scope) TARVO_REQUIRES_SHARED(symbolsLock_);

  types::FlowWaitGroupPtr wg_ TARVO_GUARDED_BY(wgLock_);
  core::Mutex wgLock_;

  std::map<std::string, RuntimeProviderPtr> providers_ TARVO_GUARDED_BY(providersLock_);
  core::SharedMutex providersLock_;
  struct Runtime {
    types::RuntimeInstancePtr r;
    std::string p;
  };
  std::map<std::string, Runtime> runtimes_ TARVO_GUARDED_BY(runtimesLock_);
  core::SharedMutex runtimesLock_;

  types::SymbolChildrenPtr rootSymbols_ TARVO_GUARDED_BY(symbolsLock_) = std::make_shared<types::SymbolChildren>();
  core::SharedMutex symbolsLock_;
  types::SymbolRegistryCallbackFunc registryCallback_;

  std::map<std::string, std::string> topics_[3] TARVO_GUARDED_BY(topicsLock_);
  core::SharedMutex topicsLock_;

  Globals globals_;
  HostAccessorPtr host_;
  FlowDefinitionPtr def_;
  tracer::ProviderPtr tracerProvider_;
  std::string tracerName_;
  bool tracerEnabled_ = false;
  core::Mutex tracingLock_;

  std::uint32_t nextThreadID_ TARVO_GUARDED_BY(nextThreadIDLock_) = 0;
  core::Mutex nextThreadIDLock_;

  std::string instanceID_;
  std::string flowID_;
  logging::Logger log_ = logging::Nop();
  logging::Logger plog_ = logging::Nop();

  std::set<std::string> dynamicServices_ TARVO_GUARDED_BY(dynamicServicesLock_);
  core::SharedMutex dynamicServicesLock_;
  bool allowOverwriting_ = false;
  // Last: invalidated first. The debug-entry hooks hold its references, so
  // the loggers handed out do not keep the loader.
  core::WeakFactory<Loader> weak_{this};
};

}  // namespace tarvo::flow::loader
