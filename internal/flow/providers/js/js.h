// The JavaScript provider ("js"): flow sources written in JavaScript.
//
// Every runtime instance is one interpreter of its own (one NodeJSHelper:
// its own thread, event loop, module registry, transform cache and
// globals); nothing is shared between two instances, of one flow or of two.
// Modules come only from the flow definition's own resources, through the
// instance's source loader; scripts reach the agent through the native
// module "loader" (loader_module.cpp) and the flow's other symbols.
//
// Only resource bytes and the fixed `require("console");` are ever compiled:
// what flows hand to scripts (arguments, globals, node results) crosses as
// converted values, never as source text.
//
// All script code of an instance runs on its event loop. A call from a flow
// thread is queued there and waited for; a call made from inside a running
// script call (its context carries the run-loop thread id, and it arrives on
// the loop's own thread) runs at once, so script -> native -> script chains
// do not wait for themselves. Calls have no deadline of their own: a call, a
// load or the whole instance ends with its context, which interrupts the
// script that runs for it, and only that one (a queued job whose context has
// ended is dropped with the context's error). When the instance's flow
// context ends, its pending timeouts and intervals are cleared, so they no
// longer hold the flow's wait group.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "corelib/js/js.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/providers/callable.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/types/interfaces.h"
#include "nodeshim/vm/vm.h"

namespace tarvo::flow::providers::js {

// The path of every symbol scripts register.
inline constexpr const char* kSymbolPath = "<js>";
// The tag of the instance's own debug entries.
inline constexpr const char* kLogTag = "<js_runtime>";

class Instance;

// The plain symbol scripts register.
class Symbol final : public types::DefaultSymbol {};

// A script function (or a host function made callable from scripts) as a
// flow callable. It takes any arguments and returns one value.
class Callable final : public SymbolCallable, public std::enable_shared_from_this<Callable> {
 public:
  Callable(core::WeakRef<Instance> instance, vm::Value target);

  Result<types::Value> Call(const Context& ctx, const types::ValueList& args) override;
  std::shared_ptr<const types::Signature> GetSignature() override;

 private:
  // Held weakly: the loader owns the instance and the registry, and the
  // registry owns this callable.
  core::WeakRef<Instance> i_;
  vm::Value target_;
};

// The JavaScript runtime instance. The loader is its one owner; its
// callables and what its interpreter calls back reach it through weak
// references.
class Instance final : public DefaultProviderInstance, public types::RuntimeInstance {
 public:
  Instance(std::string name, types::FlowLoader& loader) : name_(std::move(name)), ld_(&loader) {}
  // Shuts the instance down, then waits for the uses under way (which a
  // shut-down instance refuses or ends soon).
  ~Instance() override;
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override;
  std::string Name() override { return name_; }
  // Stops the event loop: pending timers are cancelled (their wait-group
  // counts given back), every call still waiting for the loop fails, and
  // the interpreter and its thread go (a shut-down instance may stay in its
  // loader a long while; its symbols then refuse their calls).
  void Shutdown() override;

  types::FlowLoader& Loader() { return *ld_; }
  core::WeakRef<Instance> Weak() const { return weak_.GetWeak(); }
  // The interpreter; null once the instance has shut down.
  std::shared_ptr<::tarvo::js::NodeJSHelper> Helper();

  // Runs job on the loop for a call or load of ctx and waits for it: the
  // job's own error, ctx's error when ctx ended before the job ran, or the
  // loop's refusal. While the job runs, ctx ending interrupts it (and no
  // other job) with interruption. Not on the loop's thread.
  Status RunJob(const Context& ctx, const std::function<Status(vm::Runtime&)>& job, Error interruption);
  // Runs job at once on the loop's thread inside the job that runs now;
  // ctx ending meanwhile interrupts the running job with interruption.
  Status RunNested(const Context& ctx, const std::function<Status(vm::Runtime&)>& job, Error interruption);

  // The most recent call: its symbol and context, read and written as one.
  void SetCurrent(const types::SymbolPtr& symbol, const Context& ctx);
  logging::Logger ConsoleLogger();

 private:
  friend class Provider;
  struct Pending;
  Status spawn(const Context& ctx);
  Status loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source);
  Result<std::string> readModule(const std::string& path);
  void onFlowEnded();

 public:
  // Options gathered for the helper before it is made (runtime options add
  // to it).
  std::vector<::tarvo::js::NodeOptionPtr> vmOpts;

 private:
  core::SharedMutex vmLock_;
  std::shared_ptr<::tarvo::js::NodeJSHelper> vm_ TARVO_GUARDED_BY(vmLock_);
  std::string name_;
  types::FlowLoader* ld_;  // outlives the instance: the loader holds its runtimes

  core::Mutex currLock_;
  types::SymbolPtr currSym_ TARVO_GUARDED_BY(currLock_);
  std::optional<Context> currCtx_ TARVO_GUARDED_BY(currLock_);

  // The job that runs on the loop now (0: none) and the calls still
  // waiting; an interruption is requested only under jobLock_ for the job
  // that runs, so it cannot reach the next one.
  core::Mutex jobLock_;
  std::uint64_t running_ TARVO_GUARDED_BY(jobLock_) = 0;
  std::uint64_t nextJob_ TARVO_GUARDED_BY(jobLock_) = 0;
  bool stopped_ TARVO_GUARDED_BY(jobLock_) = false;
  std::map<std::uint64_t, std::shared_ptr<Pending>> pending_ TARVO_GUARDED_BY(jobLock_);

  CancelCallback flowEnd_;
  // Last: invalidated first.
  core::WeakFactory<Instance> weak_{this};
};

class Provider final : public types::RuntimeProvider {
 public:
  std::string Name() override { return "js"; }
  // Objects of the manifest's options add "babelPlugins" then "strict";
  // options given as RuntimeOption values pass through; the rest is dropped.
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList& raw) override;
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context& ctx, const std::string& runtime,
                                                  types::FlowLoader& loader,
                                                  const std::vector<types::RuntimeOption>& options) override;
};

// ---- values between flows and scripts (values.cpp) ------------------------

// The flow value as a script value of the runtime: scalars, lists and
// dictionaries by value, records as their JSON forms, contexts, symbols and
// other opaque values as native objects that come back as themselves, and
// a script object returned earlier as that same object.
Result<vm::Value> ToScript(Instance& instance, vm::Runtime& rt, const types::Value& value);
// The flow value as a host value, without a runtime: scalars, lists,
// dictionaries and records by value, other values as native objects.
vm::HostValue ValueToHost(const types::Value& value);
// The host value as a flow value (the inverse of the conversions above).
types::Value FromHost(const vm::HostValue& value);
// The script value as a flow value; a script class instance (an own
// enumerable "$nativeSymbol") stays the script object itself.
types::Value FromScript(vm::Runtime& rt, const vm::Value& value);
// The script object a flow value holds, if it holds one of this runtime.
std::optional<vm::Value> ScriptObjectOf(const types::Value& value, vm::Runtime& rt);
// The symbol as a native object for scripts (with "call" for callables,
// through a wrapper bound to the instance).
vm::HostValue SymbolToHost(Instance& instance, const types::SymbolPtr& symbol);
// A callable wrapper bound to the instance.
vm::HostValue CallableToHost(Instance& instance, const std::shared_ptr<types::CallableSymbol>& symbol);

// The address text of an object ("0x..."), a symbol's hash.
std::string AddressHash(const void* object);

// Calls the symbol from a script: the first script value is the context,
// the others are its arguments (a script class instance as a symbol view of
// that same object, every other value as its export); the result comes back
// converted for the script.
Result<vm::Value> CallThrough(Instance& instance, vm::Runtime& rt, const std::shared_ptr<types::CallableSymbol>& symbol,
                              const std::vector<vm::Value>& args);

// ---- the "loader" module (loader_module.cpp) -------------------------------

// Fills the module's exports for the instance.
void FillLoaderModule(Instance& instance, vm::Runtime& rt, const vm::Object& module);
// "$inst_" and the first 8 bytes of the SHA-256 of the constructor path, a
// zero byte and the scope's hash, in hexadecimal.
std::string InstanceSymbolName(const std::string& constructor_path, const types::SymbolPtr& scope);
// The symbol a script value stands for as a scope (null: the root).
types::SymbolPtr ConvertScopeToSymbol(vm::Runtime& rt, const vm::Value& scope);
// The symbol of the script value's "$nativeSymbol" mark, or null.
types::SymbolPtr NativeSymbolOf(vm::Runtime& rt, const vm::Value& value);
// Whether the script value is a script class instance: not nullish, with an
// own enumerable "$nativeSymbol".
bool IsScriptObject(const vm::Value& value);

}  // namespace tarvo::flow::providers::js
