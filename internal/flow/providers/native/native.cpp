/*
 * Loads the native packages into the symbol registry of one flow instance and holds the helpers
 * they share. The provider spawns an Instance, whose LoadSource walks the package list, makes each
 * definition, hands it the loader, logger, registration functions and task set, and then lets it
 * register. Functions go through RegisterCallable and come out as Callables; objects that are
 * symbols go straight to the loader. The package list joins a cached built-in vector with a
 * mutable one that has no lock, so it has to be complete before flows load.
 */
#include "internal/flow/providers/native/native.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/core/mutex.h"
#include "internal/flow/providers/scoped.h"
#include "internal/flow/providers/spawn.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::providers::native {
namespace {

constexpr FunctionCallTexts kCallTexts{.instanceGone = "native runtime instance is gone",
                                       .calling = "calling native '{}' ({})",
                                       .mapFailure = "calling native '{}' ({}); failed to map args for call signature",
                                       .trace = "calling native function '{}'",
                                       .nodeAttribute = false};


// A function-local static is built on first use, so a package can be added even during static
// initialization. Callers get a reference to the one shared vector and may change it.
std::vector<NativePackage>& TestPackages() {
  static std::vector<NativePackage> packages;
  return packages;
}

}  // namespace

std::vector<NativePackage> BuiltinPackages();  // packages.cpp

std::vector<NativePackage> NativeEntrypoints() {
  static const std::vector<NativePackage> builtins = BuiltinPackages();
  // Copies the cached built-ins and appends to the copy, so test packages never enter the cache
  // and ResetNativeEntrypoints brings the list back to the built-ins alone.
  std::vector<NativePackage> all = builtins;
  for (const NativePackage& p : TestPackages()) {
    all.push_back(p);
  }
  return all;
}

void AddNativeEntrypoint(NativePackage package) { TestPackages().push_back(std::move(package)); }

void ResetNativeEntrypoints() { TestPackages().clear(); }

std::string AddressHash(const void* object) { return fmt::format("0x{:x}", reinterpret_cast<std::uintptr_t>(object)); }

Status SingleEntryDefinition::RegisterEntrypoints() {
  auto registered = RegisterCallable(nullptr, registered_, make_(*this));
  if (!registered) {
    return Fail(registered.error());
  }
  return Ok();
}

void FlowTasks::Go(std::function<void(const Context& ctx)> fn) {
  // Counted before the spawn: if the task added its own count, a waiter could see zero between
  // this call and the task's first step and let the flow end too early.
  if (wg_) {
    wg_->Add(1);
  }
  // The lambda is mutable because it clears its own fn before giving the count back.
  group_.spawn([wg = wg_, fn = std::move(fn)](const Context& ctx) mutable {
    fn(ctx);
    fn = nullptr;  // what the task holds goes before the flow may end
    if (wg) {
      wg->Done();
    }
  });
}

// ---- the provider ---------------------------------------------------------

types::Type RuntimeOptionType() {
  static const types::Type type = types::NewOpaqueType("RuntimeOption", "func");
  return type;
}

types::Value RuntimeOptionValue(types::RuntimeOption option) {
  return types::Value::OfOpaque(RuntimeOptionType(), std::make_shared<const types::RuntimeOption>(std::move(option)));
}

std::shared_ptr<const types::RuntimeOption> RuntimeOptionOf(const types::Value& value) {
  // An opaque value can carry an empty std::function. It counts as no option here, because calling
  // it would throw.
  auto option = value.opaque<types::RuntimeOption>(RuntimeOptionType());
  return option != nullptr && *option ? option : nullptr;
}

std::vector<types::RuntimeOption> RuntimeOptionsAmong(const types::ValueList& raw) {
  std::vector<types::RuntimeOption> out;
  for (const types::Value& v : raw) {
    if (auto option = RuntimeOptionOf(v)) {
      out.push_back(*option);
    }
  }
  return out;
}

Result<std::vector<types::RuntimeOption>> Provider::ParseRuntimeOptions(const types::ValueList& raw) {
  return RuntimeOptionsAmong(raw);
}

Result<types::RuntimeInstancePtr> Provider::SpawnInstance(const Context& ctx, const std::string& runtime,
                                                          FlowLoader& loader,
                                                          const std::vector<types::RuntimeOption>& options) {
  return SpawnProviderInstance<Instance>(ctx, runtime, loader, options, "<native_runtime>",
                                         "spawning native runtime instance");
}

// ---- the runtime instance -------------------------------------------------

Status Instance::LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) {
  const WaitGroupCount count(ld_->WG());
  if (Status s = loadSource(ctx, source); !s) {
    return Fail(s.error(), "failed to load sources");
  }
  return Ok();
}

Status Instance::loadSource(const Context& /*ctx*/, const types::FlowLoadedSourceDefinition& source) {
  // Without a source definition the symbols still get a path, which the loader and the callables
  // take as their origin.
  const std::string path = source.SourceDefinition ? source.SourceDefinition->Path() : std::string("<native>");
  FlowLoader* loader = ld_;
  RegisterFunc reg = [loader, path](const SymbolPtr& parent, const std::string& name,
                                    SymbolPtr symbol) -> Result<SymbolPtr> {
    if (symbol == nullptr) {
      return Fail("cannot register an absent symbol");
    }
    // The hash comes from the object's address, so the null check has to precede it, and it is set
    // before the loader sees the symbol.
    symbol->SetHash(AddressHash(symbol.get()));
    return loader->Register(parent, name, path, std::move(symbol));
  };
  RegisterCallableFunc regCallable = [weak = weak_.GetWeak(), path](const SymbolPtr& parent, const std::string& name,
                                                                   NativeFunction fn) -> Result<SymbolPtr> {
    // The definition keeps this function and can itself be kept by a callable's target, so a call
    // may come after the instance has ended. The lock turns that into an error.
    auto self = weak.lock();
    if (!self) {
      return Fail("native runtime instance is gone");
    }
    return self->RegisterCallable(parent, name, path, std::move(fn));
  };
  // The first package that fails ends the load. What earlier packages registered is not taken back
  // here.
  for (const NativePackage& package : NativeEntrypoints()) {
    NativeEntrypointDefinitionPtr def = package.make();  // a fresh definition for this instance
    const std::string tag = fmt::format("<{}>", def->GetName());
    def->SetLoader(loader);
    def->SetLogger(loader->WithDebugEntries(Log, tag, tag));
    def->SetRegisterFn(reg);
    def->SetRegisterCallableFn(regCallable);
    def->SetTasks(tasks_);
    if (Status s = def->RegisterEntrypoints(); !s) {
      return s;
    }
  }
  return Ok();
}

Result<SymbolPtr> Instance::RegisterCallable(const SymbolPtr& parent, const std::string& name,
                                             const std::string& path, NativeFunction fn) {
  return RegisterFunctionCallable<Callable>(weak_.GetWeak(), *ld_, parent, name, path, std::move(fn), "nv");
}

// ---- the callable ---------------------------------------------------------

Callable::Callable(core::WeakRef<Instance> instance, NativeFunction fn)
    : FunctionCallable(std::move(instance), std::move(fn), kCallTexts) {}

// ---- the cancel set -------------------------------------------------------

std::function<void()> CancelSet::Add(std::function<void()> fn) {
  std::uint64_t id = 0;
  {
    const core::MutexLock lock(lock_);
    if (cancels_ == nullptr) {
      cancels_ = std::make_unique<std::map<std::uint64_t, std::function<void()>>>();
    }
    // Ids count up and are not handed out again, so releasing an entry twice cannot erase a later
    // one.
    id = nextID_++;
    (*cancels_)[id] = fn;
  }
  // The closure holds this, so the set must outlive every release function it gave out. It keeps
  // its own copy of fn, which is why a second release still calls it.
  return [this, id, fn = std::move(fn)] {
    remove(id);
    if (fn) {
      fn();
    }
  };
}

void CancelSet::CancelAll() {
  // Copied under the lock and called after it, since a cancel function may call Len or its release
  // function, which take the same lock. A release running at the same time can call fn as well, so
  // fn must bear repeated calls.
  std::vector<std::function<void()>> fns;
  {
    const core::MutexLock lock(lock_);
    if (cancels_ != nullptr) {
      for (const auto& [id, fn] : *cancels_) {
        fns.push_back(fn);
      }
    }
  }
  for (const auto& fn : fns) {
    if (fn) {
      fn();
    }
  }
}

std::size_t CancelSet::Len() {
  const core::MutexLock lock(lock_);
  return cancels_ == nullptr ? 0 : cancels_->size();
}

void CancelSet::remove(std::uint64_t id) {
  const core::MutexLock lock(lock_);
  if (cancels_ != nullptr) {
    cancels_->erase(id);
  }
}

}  // namespace tarvo::flow::providers::native
