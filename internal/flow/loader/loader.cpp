/*
 * Holds what one flow instance works with: its runtimes, a tree of named symbols, its global
 * values, and the topics and services it adds to the host component. A registered provider spawns
 * a named runtime, and LoadSource passes a source to the runtime that the source names. Symbols
 * are stored and found by walking child tables from a scope, or from the root when the scope is
 * null. Providers, runtimes, symbols, topics and services have separate locks, and the registry
 * callback runs after the symbol lock is released. Topics and services are recorded as they are
 * added, so that they can be withdrawn from the host later.
 */
#include "internal/flow/loader/loader.h"

#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/randomid/randomid.h"
#include "internal/flow/debugging/debug_entry.h"
#include "internal/shared/embedded-types/callable.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::flow::loader {
namespace {

constexpr const char* kDraft07 = "http://json-schema.org/draft-07/schema#";
constexpr const char* kLoaderID = "<loader>";

// Cuts at each dot and keeps empty parts, so the result has at least one element: "a.b" gives "a"
// and "b", "a." gives "a" and an empty string, and an empty path gives one empty string. No symbol
// can be registered under an empty name, so such a part fails in registration and lookup alike.
std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    parts.push_back(path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) {
      break;
    }
    start = dot + 1;
  }
  return parts;
}

std::string ScopeName(const SymbolPtr& scope) { return scope ? scope->Name() : ""; }
std::string ScopeHash(const SymbolPtr& scope) { return scope ? scope->Hash() : ""; }

// The object's address as text, which tells apart symbols that are alive at the same time; an
// address can come back after its object is freed.
std::string AddressHash(const void* p) { return fmt::format("{}", fmt::ptr(p)); }

// True while this thread publishes a debug entry of a loader's line: a line
// written meanwhile (by the sourcer, the router, a logger sharing the hook)
// is not published again.
thread_local bool publishingEntry = false;

}  // namespace

// The order matters: the ids are stored before the tracer name is built from them (flow "f1" and
// instance "i1" give "flow-tracer(f1)(i1)"), and the logger is set before SetTracingState, which
// passes it to the wait group.
std::shared_ptr<Loader> Loader::New(LoaderOptions options) {
  std::shared_ptr<Loader> loader(new Loader());
  loader->host_ = std::move(options.host);
  loader->def_ = std::move(options.definition);
  loader->instanceID_ = std::move(options.instanceID);
  loader->flowID_ = std::move(options.flowID);
  loader->SetLogger(options.log);
  loader->SetTracingState(options.tracing, std::move(options.tracerProvider),
                          fmt::format("flow-tracer({})({})", loader->flowID_, loader->instanceID_));
  return loader;
}

// The runtimes are moved out under the lock and destroyed after it is released, while the loader's
// other members still exist. A runtime whose destructor asks for a runtime by name therefore finds
// an empty map instead of blocking on a lock this thread holds.
Loader::~Loader() {
  weak_.Invalidate();
  std::map<std::string, Runtime> runtimes;
  {
    const core::WriterLock lock(runtimesLock_);
    runtimes.swap(runtimes_);
  }
  runtimes.clear();
}

// ---- identity, logging, tracing -----------------------------------------

void Loader::SetLogger(const logging::Logger& log) {
  // Two loggers are kept: the given one as it came, returned by GetLogger and used by the wait
  // groups, and one that also publishes each line as a debug entry, returned by Log and used by
  // the loader itself.
  plog_ = log;
  log_ = WithDebugEntries(log, kLoaderID, kLoaderID);
}

logging::Logger Loader::WithDebugEntries(const logging::Logger& log, std::string file, std::string id) {
  // The hook pins the loader for the line it publishes: the destructor
  // invalidates the pins before anything an entry reaches goes.
  return log.with_hook([weak = weak_.GetWeak(), file = std::move(file), id = std::move(id)](
                           const logging::Event& event, logging::Severity severity, std::string_view message) {
    // The flag belongs to the thread and not to one loader, so a line from any loader written
    // during a publish gets no entry of its own. This keeps publishing from calling itself without
    // end, while other threads go on publishing.
    if (publishingEntry) {
      return;
    }
    auto self = weak.lock();
    if (!self) {
      return;
    }
    publishingEntry = true;
    debugging::SendDebugEntry(*self, severity, file, id, message, event);
    publishingEntry = false;
  });
}

logging::Logger Loader::GetLogger() { return plog_; }

logging::Logger Loader::Log() { return log_; }

// Replaces the wait group with a new one that starts at zero. Threads counted in the old group are
// not carried over, so a later WG().Wait() does not wait for them.
void Loader::SetTracingState(bool enabled, tracer::ProviderPtr provider, std::string name) {
  {
    const core::MutexLock lock(tracingLock_);
    tracerEnabled_ = enabled;
    tracerProvider_ = std::move(provider);
    tracerName_ = std::move(name);
  }
  types::FlowWaitGroupPtr wg;
  if (enabled) {
    wg = std::make_shared<InstrumentedWaitGroup>(plog_);
  } else {
    wg = std::make_shared<PlainWaitGroup>(plog_);
  }
  // The tracer fields and the group have separate locks taken one after the other, so a concurrent
  // reader can see the new tracer name while WG still returns the old group.
  const core::MutexLock lock(wgLock_);
  wg_ = std::move(wg);  // a group handed out earlier stays with its holder
}

std::string Loader::GetTracerName() {
  const core::MutexLock lock(tracingLock_);
  return tracerName_;
}

tracer::ProviderPtr Loader::GetTracerProvider() {
  const core::MutexLock lock(tracingLock_);
  return tracerProvider_;
}

types::FlowWaitGroupPtr Loader::WG() {
  const core::MutexLock lock(wgLock_);
  return wg_;
}

std::uint32_t Loader::GetNextThreadID() {
  const core::MutexLock lock(nextThreadIDLock_);
  return nextThreadID_++;  // unsigned: wraps to 0 after 2^32 ids
}

Result<std::string> Loader::GetUUID() { return randomid::NewUUID(); }

Result<std::string> Loader::GetSourceContentFromFlowDefinition(const Context& ctx, const std::string& path) {
  if (def_ == nullptr) {
    return Fail("cannot get source: loader has no flow definition mapped");
  }
  return def_->GetSourceContent(ctx, path);
}

// ---- providers and runtimes ---------------------------------------------

Status Loader::RegisterProvider(const std::string& name, RuntimeProviderPtr provider) {
  log_.debug("register new runtime provider", {{"provider", name}});
  if (name.empty()) {
    return Fail("invalid provider name");
  }
  const core::WriterLock lock(providersLock_);
  if (providers_.count(name) > 0) {
    return Fail("already exists");
  }
  // A null provider is accepted here and takes the name; CreateRuntimeInstance then answers "no
  // such provider" for it.
  providers_[name] = std::move(provider);
  return {};
}

std::map<std::string, RuntimeProviderPtr> Loader::GetProviders() {
  const core::ReaderLock lock(providersLock_);
  return providers_;
}

// Locks are taken in the order providers, then runtimes, and both stay held while the provider
// spawns the instance. This makes the name check and the insertion one step, but SpawnInstance
// must not create or look up runtimes on this loader from the same thread, or it would wait for
// itself. The symbol registry has its own lock and is not held here.
Status Loader::CreateRuntimeInstance(const Context& ctx, const std::string& provider, const std::string& runtime,
                                     const std::vector<RuntimeOption>& options) {
  if (provider.empty()) {
    return Fail("invalid runtime instance kind");
  }
  if (runtime.empty()) {
    return Fail("invalid runtime instance name");
  }
  const core::ReaderLock plock(providersLock_);
  auto p = providers_.find(provider);
  if (p == providers_.end() || p->second == nullptr) {
    return Fail("no such provider");
  }
  const core::WriterLock rlock(runtimesLock_);
  if (runtimes_.count(runtime) > 0) {
    return Fail("already exists");
  }
  log_.debug("spawn new runtime instance", {{"provider", provider}, {"runtime", runtime}});
  auto instance = p->second->SpawnInstance(ctx, runtime, *this, options);
  if (!instance) {
    return Fail(instance.error());
  }
  // Reached only after a successful spawn, so a failed one leaves the name free for another try.
  runtimes_[runtime] = Runtime{*instance, provider};
  return {};
}

types::RuntimeInstancePtr Loader::GetRuntimeInstance(const std::string& runtime) {
  const core::ReaderLock lock(runtimesLock_);
  auto it = runtimes_.find(runtime);
  return it == runtimes_.end() ? nullptr : it->second.r;
}

// An empty provider name selects the runtimes of every provider.
std::set<std::string> Loader::GetRuntimeInstances(const std::string& provider) {
  const core::ReaderLock lock(runtimesLock_);
  std::set<std::string> names;
  for (const auto& [name, rt] : runtimes_) {
    if (provider.empty() || rt.p == provider) {
      names.insert(name);
    }
  }
  return names;
}

// The instances stay in the map after their shutdown, so they can still be looked up and their
// names stay taken. The shared lock lets this run while LoadSource is still busy in a runtime.
void Loader::ShutdownRuntimes() {
  const core::ReaderLock lock(runtimesLock_);
  for (const auto& [name, rt] : runtimes_) {
    if (rt.r != nullptr) {
      rt.r->Shutdown();
    }
  }
}

// The shared lock is held for the whole load, so creating a runtime waits until the load ends. A
// source without a definition yields an empty runtime name, which CreateRuntimeInstance never
// admits, and so ends in "no such runtime".
Status Loader::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  const std::string runtime = source.SourceDefinition ? source.SourceDefinition->Runtime() : "";
  log_.info("loading resources", {{"runtime", runtime}});
  const core::ReaderLock lock(runtimesLock_);
  auto it = runtimes_.find(runtime);
  if (it == runtimes_.end() || it->second.r == nullptr) {
    return Fail("no such runtime");
  }
  return it->second.r->LoadSource(ctx, source);
}

// ---- the symbol registry ------------------------------------------------

types::SymbolChildrenPtr Loader::ScopeChildren(const SymbolPtr& scope) {
  // The caller must hold symbolsLock_ while it uses the returned table, because this is the live
  // table and not a copy. A scope without a table gives null, which callers report as "no such
  // scope".
  return scope == nullptr ? rootSymbols_ : scope->Children();
}

// For "a.b.c" the parts "a" and "b" are looked up in turn, each missing one is created as a plain
// symbol, and the given symbol is stored as "c" under "b". The lock is taken anew for each step,
// so the whole is not atomic: "a..b" creates a missing "a", then fails on the empty part and
// leaves "a" in place.
Result<SymbolPtr> Loader::Register(const SymbolPtr& scope, const std::string& name, const std::string& resource,
                                   SymbolPtr symbol) {
  const std::vector<std::string> parts = Split(name);
  SymbolPtr current = scope;
  if (parts.size() >= 2) {
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      auto found = Lookup(current, {parts[i]});
      if (found) {
        current = *found;
        continue;
      }
      auto space = std::make_shared<types::DefaultSymbol>();
      space->SetHash(AddressHash(space.get()));
      if (auto r = RegisterOne(current, parts[i], resource, space); !r) {
        return r;
      }
      // Reads back what the scope holds now, which can be another thread's symbol if one was
      // registered under this name in between.
      auto again = Lookup(current, {parts[i]});
      if (!again) {
        return again;
      }
      current = *again;
    }
    return RegisterOne(current, parts.back(), resource, std::move(symbol));
  }
  return RegisterOne(current, name, resource, std::move(symbol));
}

// Stores one symbol under a name that is not split. The arguments are checked before the lock is
// taken, so a rejected call changes neither the symbol nor the registry. The name and hash for the
// log lines are copied under the lock, because another registration may rename the symbol once it
// is released.
Result<SymbolPtr> Loader::RegisterOne(const SymbolPtr& scope, const std::string& name, const std::string& resource,
                                      SymbolPtr symbol) {
  if (name.empty()) {
    log_.error("wf register: failed - name not defined", {{"scope", ScopeName(scope)}, {"scopeHash", ScopeHash(scope)}});
    return Fail("invalid symbol name");
  }
  if (resource.empty()) {
    log_.error("wf register: failed - path not defined",
               {{"scope", ScopeName(scope)}, {"scopeHash", ScopeHash(scope)}, {"name", name}});
    return Fail("invalid symbol path");
  }
  if (symbol == nullptr) {
    return Fail("invalid symbol");
  }
  bool reregistration = false;
  bool duplicate = false;
  SymbolPtr replaced;  // released after the lock: it may be the last reference
  std::string target;
  std::string target_hash;
  {
    const core::WriterLock lock(symbolsLock_);
    auto children = ScopeChildren(scope);
    if (children == nullptr) {
      return Fail("no such scope");
    }
    // Under the registry lock, like every read of the registry's symbols.
    symbol->SetName(name);
    symbol->SetParent(scope);
    symbol->SetPath(resource);
    target = symbol->Name();
    target_hash = symbol->Hash();
    if (auto it = children->find(name); it != children->end()) {
      replaced = it->second;
      // Storing "$inst_7" again with the same resource is a quiet replacement, with no warning and
      // no registry callback. The same name with another resource, or a name such as "main" stored
      // twice, counts as a duplicate: it still replaces the old symbol, but runs the callback and
      // warns unless overwriting is allowed.
      if (name.starts_with("$inst_") && replaced != nullptr && replaced->Path() == resource) {
        reregistration = true;
      } else {
        duplicate = true;
      }
    }
    (*children)[name] = symbol;
    // Gives every registered symbol a child table, so that it can serve as a scope at once. An
    // existing table is kept, and with it a subtree built beforehand.
    if (symbol->Children() == nullptr) {
      symbol->SetChildren(std::make_shared<types::SymbolChildren>());
    }
  }
  if (duplicate && !allowOverwriting_) {
    // The newer registration wins: visual-script graph instances rely on it.
    log_.warn("ignoring duplicate symbol registration request", {{"scope", ScopeName(scope)},
                                                                  {"scopeHash", ScopeHash(scope)},
                                                                  {"name", name},
                                                                  {"target", target},
                                                                  {"targetHash", target_hash}});
  }
  // Runs without the symbol lock, so the callback may itself read the registry, for example
  // through GetSymbolRegistry.
  if (!reregistration && registryCallback_) {
    registryCallback_();
  }
  log_.debug("wf register: ok", {{"scope", ScopeName(scope)},
                                  {"scopeHash", ScopeHash(scope)},
                                  {"name", name},
                                  {"target", target},
                                  {"targetHash", target_hash}});
  return symbol;
}

// Needs symbolsLock_ held by the caller. Each name is searched in the table of the symbol found
// before it; an empty chain returns the scope itself, or fails when the scope is the root.
Result<SymbolPtr> Loader::LookupLocked(const SymbolPtr& scope, const std::vector<std::string>& names) {
  SymbolPtr current = scope;
  for (const auto& name : names) {
    auto children = ScopeChildren(current);
    if (children == nullptr) {
      return Fail("no such scope '{}' ({})", ScopeName(current), ScopeHash(current));
    }
    auto it = children->find(name);
    if (it == children->end() || it->second == nullptr) {
      return Fail("no such name '{}' in scope '{}' ({})", name, ScopeName(current), ScopeHash(current));
    }
    current = it->second;
  }
  if (current == nullptr) {
    // An empty chain from the root names no symbol.
    return Fail("no such name '' in scope '' ()");
  }
  return current;
}

// The trace fields are copied while the lock is held, since a registration can change a symbol's
// name, and only when tracing is on. The line is written after the lock is released, because the
// logger's hook may publish it and reach other code.
Result<SymbolPtr> Loader::Lookup(const SymbolPtr& scope, const std::vector<std::string>& names) {
  Result<SymbolPtr> found;
  std::string name;
  std::string hash;
  const bool trace = log_.enabled(logging::Severity::kTrace);
  {
    const core::ReaderLock lock(symbolsLock_);
    found = LookupLocked(scope, names);
    if (found && trace) {
      name = (*found)->Name();
      hash = (*found)->Hash();
    }
  }
  if (found && trace) {
    std::string chain;
    for (const auto& n : names) {
      chain += (chain.empty() ? "" : ".") + n;
    }
    log_.trace("wf lookup: ok", {{"chain", chain}, {"name", name}, {"result", hash}});
  }
  return found;
}

// An empty path is not an empty chain: it splits into one empty name, which is not found, whereas
// Lookup with no names returns the scope.
Result<SymbolPtr> Loader::LookupWithPath(const SymbolPtr& scope, const std::string& path) {
  return Lookup(scope, Split(path));
}

Result<std::shared_ptr<CallableSymbol>> Loader::LookupCallable(const SymbolPtr& scope,
                                                               const std::vector<std::string>& names) {
  auto found = Lookup(scope, names);
  if (!found) {
    return Fail(found.error());
  }
  // The name exists but may belong to a symbol of another type, such as a plain one that Register
  // created for a dotted name; that is a different error from a name not found.
  auto callable = std::dynamic_pointer_cast<CallableSymbol>(*found);
  if (callable == nullptr) {
    return Fail("look up callable result is not callable");
  }
  return callable;
}

Result<std::shared_ptr<CallableSymbol>> Loader::LookupCallableWithPath(const SymbolPtr& scope,
                                                                       const std::string& path) {
  auto found = LookupWithPath(scope, path);
  if (!found) {
    return Fail(found.error());
  }
  auto callable = std::dynamic_pointer_cast<CallableSymbol>(*found);
  if (callable == nullptr) {
    return Fail("look up callable with path result is not callable");
  }
  return callable;
}

// Looks at direct children only and does not descend; null entries and symbols of other types are
// skipped by the cast.
Result<std::vector<std::shared_ptr<CallableSymbol>>> Loader::GetChildCallables(const SymbolPtr& scope) {
  const core::ReaderLock lock(symbolsLock_);
  auto children = ScopeChildren(scope);
  if (children == nullptr) {
    return Fail("no such scope '{}' ({})", ScopeName(scope), ScopeHash(scope));
  }
  std::vector<std::shared_ptr<CallableSymbol>> out;
  for (const auto& [name, symbol] : *children) {
    if (auto callable = std::dynamic_pointer_cast<CallableSymbol>(symbol)) {
      out.push_back(std::move(callable));
    }
  }
  return out;
}

// The name is taken as it stands, so "a.b" is not split as it is in Register; the caller passes
// the scope "a" and the name "b". The outcome is written to result only when that pointer is
// given.
void Loader::Unregister(const SymbolPtr& scope, const std::string& name, Status* result) {
  auto set = [&](Status s) {
    if (result != nullptr) {
      *result = std::move(s);
    }
  };
  if (name.empty()) {
    set(Fail("invalid symbol name"));
    return;
  }
  // Declared outside the locked block so that the registry's reference is dropped after the lock
  // is released; it may be the last one and take a whole subtree with it.
  SymbolPtr removed;
  {
    const core::WriterLock lock(symbolsLock_);
    auto children = ScopeChildren(scope);
    if (children == nullptr) {
      set(Fail("no such scope"));
      return;
    }
    auto it = children->find(name);
    if (it == children->end()) {
      set(Fail("no such name '{}'", name));
      return;
    }
    removed = std::move(it->second);
    children->erase(it);
  }
  if (registryCallback_) {
    registryCallback_();
  }
  set({});
}

namespace {

// The visited set ends the recursion when symbols refer to each other in a circle, and lists a
// symbol once even if several names lead to it. The node shows the symbol's own name and not the
// table key: one symbol stored as "a" and then as "b" appears once, as "b".
void BuildTree(const types::SymbolChildrenPtr& children, std::set<const types::Symbol*>& visited,
               std::vector<types::SymbolRegistryTreeNode>& out) {
  if (children == nullptr) {
    return;
  }
  for (const auto& [name, symbol] : *children) {
    if (symbol == nullptr || !visited.insert(symbol.get()).second) {
      continue;
    }
    types::SymbolRegistryTreeNode node;
    node.Id = symbol->Name();
    node.Resource = symbol->Path();
    node.Hash = symbol->Hash();
    BuildTree(symbol->Children(), visited, node.Children);
    out.push_back(std::move(node));
  }
}

}  // namespace

// Copies the tree under the shared lock, so the caller can use the result without holding it.
types::SymbolRegistryTreeNode Loader::GetSymbolRegistry() {
  types::SymbolRegistryTreeNode root;
  root.Id = "registry";
  std::set<const types::Symbol*> visited;
  const core::ReaderLock lock(symbolsLock_);
  BuildTree(rootSymbols_, visited, root.Children);
  return root;
}

// ---- the blackboard -----------------------------------------------------

Result<Value> Loader::GetGlobal(const std::string& key) { return globals_.Get(key); }

// The empty key is refused here, because Globals::Set itself takes any key.
Status Loader::SetGlobal(const std::string& key, const Value& value) {
  if (key.empty()) {
    return Fail("global value name cannot be empty");
  }
  return globals_.Set(key, value);
}

ValueMap Loader::GetGlobalsSnapshot() { return globals_.Snapshot(); }

types::GlobalUnsubFunc Loader::RegisterGlobalUpdateCallback(const std::string& key, types::GlobalUpdateCallbackFunc cb) {
  return globals_.RegisterCallback(key, std::move(cb));
}

void Loader::RegisterGlobalsSnapshotCallback(types::GlobalsSnapshotCallbackFunc cb) {
  globals_.RegisterSnapshotCallback(std::move(cb));
}

// ---- generated topics and dynamic services ------------------------------

std::string Loader::AddTopic(TopicSet set, const std::string& topic) {
  embedded_types::DefaultSourcer* sourcer = host_ ? host_->GetHostAsDefaultSourcer() : nullptr;
  const core::WriterLock lock(topicsLock_);
  // The topic name is returned in each case, but it is recorded only when this loader defines it.
  // That keeps RemoveTopics from withdrawing a definition that was there before. Past this check
  // host_ is not null, since the sourcer came from it.
  if (sourcer == nullptr || sourcer->GetSourceDefinition(topic) != nullptr) {
    return topic;  // another instance's topic stays that instance's
  }
  nlohmann::json schema{{"$id", host_->GetHostAddress() + "/" + topic}, {"$schema", kDraft07}};
  // If the schema cannot be encoded, the topic is still defined, with "{}" in its place.
  sourcer->AddSourceDefinition(topic, canonical_json::Encode(schema).value_or("{}"));
  topics_[set][topic] = topic;
  return topic;
}

std::string Loader::AddAggregateTopic(const std::string& name) { return AddTopic(kAggregate, "flows/agg/output/" + name); }

std::string Loader::AddFlowTopic(const std::string& name) {
  return AddTopic(kFlow, "flows/" + flowID_ + "/agg/output/" + name);
}

std::string Loader::AddInstanceTopic(const std::string& name) {
  return AddTopic(kInstance, "flows/" + flowID_ + "/" + instanceID_ + "/output/" + name);
}

std::vector<std::string> Loader::Topics(TopicSet set) {
  const core::WriterLock lock(topicsLock_);
  std::vector<std::string> out;
  for (const auto& [topic, _] : topics_[set]) {
    out.push_back(topic);
  }
  return out;
}

std::vector<std::string> Loader::GetAggregateTopics() { return Topics(kAggregate); }
std::vector<std::string> Loader::GetFlowTopics() { return Topics(kFlow); }
std::vector<std::string> Loader::GetInstanceTopics() { return Topics(kInstance); }

// The record is cleared even when there is no sourcer to withdraw the definitions from.
void Loader::RemoveTopics(TopicSet set) {
  embedded_types::DefaultSourcer* sourcer = host_ ? host_->GetHostAsDefaultSourcer() : nullptr;
  const core::WriterLock lock(topicsLock_);
  if (sourcer != nullptr) {
    for (const auto& [topic, _] : topics_[set]) {
      sourcer->RemoveSourceDefinition(topic);
    }
  }
  topics_[set].clear();
}

void Loader::RemoveAggregateTopics() { RemoveTopics(kAggregate); }
void Loader::RemoveFlowTopics() { RemoveTopics(kFlow); }
void Loader::RemoveInstanceTopics() { RemoveTopics(kInstance); }

// The name is recorded only once a host callable is known, so a call that fails for want of one
// does not block a later try. The lock covers both the record and the host's definition, so this
// loader's calls keep the two in step.
Status Loader::AdvertiseDynamicService(const std::string& name, tarvo::types::CallableImp imp) {
  embedded_types::DefaultCallable* callable = host_ ? host_->GetHostAsCallable() : nullptr;
  const core::WriterLock lock(dynamicServicesLock_);
  if (dynamicServices_.count(name) > 0) {
    return Fail("attempted overwrite of dynamic service: {}", name);
  }
  if (callable == nullptr) {
    return Fail("no host to advertise the service on");
  }
  dynamicServices_.insert(name);
  callable->AddCallableDefinition(name, std::move(imp));
  return {};
}

void Loader::RemoveDynamicService(const std::string& name) {
  embedded_types::DefaultCallable* callable = host_ ? host_->GetHostAsCallable() : nullptr;
  const core::WriterLock lock(dynamicServicesLock_);
  dynamicServices_.erase(name);
  if (callable != nullptr) {
    callable->RemoveCallableDefinition(name);
  }
}

void Loader::RemoveAllDynamicServices() {
  embedded_types::DefaultCallable* callable = host_ ? host_->GetHostAsCallable() : nullptr;
  const core::WriterLock lock(dynamicServicesLock_);
  if (callable != nullptr) {
    // Walks only the names this loader advertised, so the host's other services stay.
    for (const auto& name : dynamicServices_) {
      callable->RemoveCallableDefinition(name);
    }
  }
  dynamicServices_.clear();
}

}  // namespace tarvo::flow::loader
