// The native provider ("native"): the agent's built-in functions and node
// constructors as callables of a flow instance's symbol registry.
//
// The built-ins come in native packages, each one NativeEntrypointDefinition.
// The packages are one explicit list (packages.cpp, NativeEntrypoints()),
// read when a native source loads; tests append packages of their own with
// AddNativeEntrypoint before any flow loads. Every LoadSource makes fresh
// definitions from the list's factories, so two flow instances never share a
// definition, its loader or its blackboard.
//
// Every native function is wrapped in a Callable. Its Call holds one count of
// the flow's wait group until its span has ended, refuses an absent or ended
// context before the function runs, traces the call with the thread ids and
// the resource path, gives the function a context carrying the call's own
// logger (every line of which is also a flow debug entry), maps the
// arguments to the function's signature and its results back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/weak.h"
#include "corelib/tracer/tracer.h"
#include "internal/flow/providers/callable.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/native_function.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers::native {

using types::FlowLoader;
using types::SymbolPtr;

// Registers an object that is itself a symbol (a node or class instance).
using RegisterFunc = std::function<Result<SymbolPtr>(const SymbolPtr& parent, const std::string& name, SymbolPtr symbol)>;
// Wraps a native function in a callable and registers it.
using RegisterCallableFunc =
    std::function<Result<SymbolPtr>(const SymbolPtr& parent, const std::string& name, NativeFunction fn)>;

// The tasks that native nodes leave running after their call has returned
// (an asynchronous call's waiting task, a send's waiting task). Each runs on
// a thread of the runtime instance's group, is counted on the flow's wait
// group from before it starts until it has returned, and is joined when the
// runtime shuts down, so no task outlives its flow instance.
class FlowTasks {
 public:
  explicit FlowTasks(types::FlowWaitGroupPtr wg) : wg_(std::move(wg)), group_(Context::Background(), "flow-node") {}
  // Starts fn; its context ends when the runtime shuts down.
  void Go(std::function<void(const Context& ctx)> fn);
  // Ends every task's context and joins them.
  void Stop() { group_.stop(); }

 private:
  types::FlowWaitGroupPtr wg_;
  TaskGroup group_;
};
using FlowTasksPtr = std::shared_ptr<FlowTasks>;

class NativeEntrypointDefinition {
 public:
  virtual ~NativeEntrypointDefinition() = default;
  // The short name that tags the definition's log lines.
  virtual std::string GetName() = 0;
  virtual Status RegisterEntrypoints() = 0;
  // The flow instance's loader; it outlives the definition, whose callables
  // live in its registry.
  virtual void SetLoader(FlowLoader* loader) = 0;
  virtual void SetLogger(const logging::Logger& log) = 0;
  virtual void SetRegisterCallableFn(RegisterCallableFunc fn) = 0;
  virtual void SetRegisterFn(RegisterFunc fn) = 0;
  // The runtime instance's tasks, for packages that leave work running.
  virtual void SetTasks(FlowTasksPtr /*tasks*/) {}
};
using NativeEntrypointDefinitionPtr = std::shared_ptr<NativeEntrypointDefinition>;

// The base of every package's definition: stores what the setters give.
class DefaultNativeEntrypointDefinition : public NativeEntrypointDefinition,
                                          public std::enable_shared_from_this<DefaultNativeEntrypointDefinition> {
 public:
  void SetLoader(FlowLoader* loader) override { Ld = loader; }
  void SetLogger(const logging::Logger& log) override { Log = log; }
  void SetRegisterCallableFn(RegisterCallableFunc fn) override { RegisterCallable = std::move(fn); }
  void SetRegisterFn(RegisterFunc fn) override { Register = std::move(fn); }
  void SetTasks(FlowTasksPtr tasks) override { Tasks = std::move(tasks); }

  RegisterFunc Register;
  RegisterCallableFunc RegisterCallable;
  logging::Logger Log = logging::Nop();
  FlowLoader* Ld = nullptr;
  FlowTasksPtr Tasks;
};

// A definition that registers one function at the root under a dotted name;
// make builds the function for the definition (which its target may keep).
class SingleEntryDefinition final : public DefaultNativeEntrypointDefinition {
 public:
  using Make = std::function<NativeFunction(SingleEntryDefinition& def)>;
  SingleEntryDefinition(std::string name, std::string registered, Make make)
      : name_(std::move(name)), registered_(std::move(registered)), make_(std::move(make)) {}
  std::string GetName() override { return name_; }
  Status RegisterEntrypoints() override;

 private:
  std::string name_;
  std::string registered_;
  Make make_;
};

// One native package: its name and how to make a fresh definition.
struct NativePackage {
  std::string name;
  std::function<NativeEntrypointDefinitionPtr()> make;
};

// The packages, built-ins first (in the order of packages.cpp), then those
// tests added. Written only before flows run.
std::vector<NativePackage> NativeEntrypoints();
// Appends a package; for tests, before any native source loads.
void AddNativeEntrypoint(NativePackage package);
// Removes the packages tests added.
void ResetNativeEntrypoints();

// The text form of an object's address ("0x..."), a symbol's hash.
std::string AddressHash(const void* object);

class Instance;

// The callable of one native function.
class Callable final : public FunctionCallable<Instance, core::WeakRef<Instance>> {
 public:
  Callable(core::WeakRef<Instance> instance, NativeFunction fn);
};

// The native runtime instance of one flow instance. The loader is its one
// owner; its callables and the definitions' registration reach it through
// weak references.
class Instance final : public DefaultProviderInstance, public types::RuntimeInstance {
 public:
  Instance(std::string name, FlowLoader& loader) : name_(std::move(name)), ld_(&loader) {}
  // Waits for the calls under way.
  ~Instance() override { weak_.Invalidate(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override;
  std::string Name() override { return name_; }
  // Joins the tasks the nodes left running.
  void Shutdown() override { tasks_->Stop(); }

  // Wraps fn in a Callable (refusing a function CheckNativeFunction refuses)
  // and registers it; the loader's result unchanged.
  Result<SymbolPtr> RegisterCallable(const SymbolPtr& parent, const std::string& name, const std::string& path,
                                     NativeFunction fn);

  FlowLoader& Loader() { return *ld_; }

 private:
  Status loadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source);

  std::string name_;
  FlowLoader* ld_;  // outlives the instance: the loader holds its runtimes
  FlowTasksPtr tasks_ = std::make_shared<FlowTasks>(ld_->WG());
  // Last: invalidated first.
  core::WeakFactory<Instance> weak_{this};
};

// The provider; it has no state.
class Provider final : public types::RuntimeProvider {
 public:
  std::string Name() override { return "native"; }
  // Keeps only the entries that already are options (never fails). Options
  // travel among values as opaque values of RuntimeOptionType().
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList& raw) override;
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context& ctx, const std::string& runtime, FlowLoader& loader,
                                                  const std::vector<types::RuntimeOption>& options) override;
};

// The opaque type of a runtime option given as a value.
types::Type RuntimeOptionType();
types::Value RuntimeOptionValue(types::RuntimeOption option);
// The set runtime option a value carries, or null.
std::shared_ptr<const types::RuntimeOption> RuntimeOptionOf(const types::Value& value);
// The entries of raw that are set runtime options, in order.
std::vector<types::RuntimeOption> RuntimeOptionsAmong(const types::ValueList& raw);

// A set of cancel functions of running asynchronous operations.
class CancelSet {
 public:
  // Stores fn; the returned release function removes it and then calls it
  // (outside the lock). Releasing twice calls fn twice.
  std::function<void()> Add(std::function<void()> fn);
  // Calls every stored function outside the lock; the entries stay until
  // their release functions run.
  void CancelAll();
  std::size_t Len();

 private:
  void remove(std::uint64_t id);

  core::Mutex lock_;
  std::unique_ptr<std::map<std::uint64_t, std::function<void()>>> cancels_ TARVO_GUARDED_BY(lock_);
  std::uint64_t nextID_ TARVO_GUARDED_BY(lock_) = 0;
};

}  // namespace tarvo::flow::providers::native
