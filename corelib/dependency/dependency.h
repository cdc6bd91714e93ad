// The dependency registry: a typed store of shared services carried in the
// Context that every component and task receives.
//
// Code asks the context for the value registered for a type T and never holds
// direct references to the providers:
//
//   auto builder = dependency::Get<types::TarvoURIBuilder>(ctx);    // never null
//   auto maybe = dependency::GetFromRegistry<types::Paths>(*reg);   // null when absent
//
// A store (Registry) has two scopes. The tenant scope is shared by every store
// of one tenant (one robot identity); the component scope is private to one
// component instance. Lookups try the component scope first, then the tenant
// scope. Each scope holds at most one value per type T: the key is the type
// itself, so a base and a derived type never share an entry.
//
// Stores form a tree. Inherit makes a child whose tenant scope and logger are
// the parent's own and whose component scope starts as a copy of the parent's
// component entries; Share carries an existing store into another context.
//
// Values are shared with their providers; the store never removes one, a
// value stays until the same type is registered again in that scope.
//
// Wiring faults (no store in the context, an entry that set-up always makes
// missing) end the process: the text goes to standard error and to the root
// logger at fatal level, then the process aborts.
//
// Thread safety: any task may register and look up at any time. Each scope has
// its own reader/writer lock, held only for the single map access; the two
// scopes are never locked together, and no lock is held while a value is used.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "corelib/core/context.h"
#include "corelib/core/fatal.h"
#include "corelib/core/mutex.h"
#include "corelib/logging/logging.h"

namespace tarvo::dependency {

// The scope a value is registered in. Any other value stores nothing.
enum Scope : int {
  TenantScope = 0,
  ComponentScope = 1,
};

// The fatal texts of wiring faults.
inline constexpr std::string_view kGetFailure = "unable to access item in dependency registry";
inline constexpr std::string_view kGetAllFailure = "unable to access group item in dependency registry";
inline constexpr std::string_view kInheritFailure = "unable to inherit from non-existent registry";
inline constexpr std::string_view kShareFailure = "unable to share from non-existent registry";

// A readable name of the type ("tarvo::types::Paths").
std::string TypeName(std::type_index type);
template <class T>
std::string TypeName() {
  return TypeName(std::type_index(typeid(T)));
}

// The store carried in contexts. It is attached to a context as its value of
// type Registry (ctx.value<Registry>()); a context derived from one that
// carries a store carries the same store.
class Registry {
 public:
  // A store with two empty scopes that writes its error lines on *logger. The
  // logger is held by reference, so a later change of that logger object is
  // seen by the store; change it only before other tasks use the store. A
  // null logger writes nothing.
  explicit Registry(std::shared_ptr<logging::Logger> logger);

  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The logger on which the store writes its own error lines.
  const logging::Logger& Log() const { return *logger_; }

  // The value held under the key: the component scope's, else the tenant
  // scope's. When neither holds one, writes the error line "item not in
  // registry" with the field "type" and returns null.
  std::shared_ptr<void> Find(std::type_index key) const;
  // Stores the value under the key in the scope, replacing the value held
  // there. Another scope value, or a null value, stores nothing.
  void Set(std::type_index key, std::shared_ptr<void> value, Scope scope);

 private:
  // One scope: a map from type to value under its own lock.
  struct Register {
    mutable core::SharedMutex cLock;
    std::unordered_map<std::type_index, std::shared_ptr<void>> c TARVO_GUARDED_BY(cLock);

    std::shared_ptr<void> get(std::type_index key) const;
    void set(std::type_index key, std::shared_ptr<void> value);
  };

  // Only this library makes stores from existing scopes.
  struct Key {
    explicit Key() = default;
  };

  friend Context Inherit(const Context& ctx);

 public:
  // A store over existing scopes (Inherit); not callable from outside.
  Registry(Key, std::shared_ptr<logging::Logger> logger, std::shared_ptr<Register> tenant,
           std::shared_ptr<Register> component);

 private:
  const std::shared_ptr<logging::Logger> logger_;
  const std::shared_ptr<Register> tenant_;
  const std::shared_ptr<Register> component_;
};

// The store the context carries, or null.
inline std::shared_ptr<Registry> FromContext(const Context& ctx) { return ctx.value<Registry>(); }

// A context derived from ctx that carries the store.
inline Context WithRegistry(const Context& ctx, std::shared_ptr<Registry> registry) {
  return WithValue<Registry>(ctx, std::move(registry));
}

// The value registered for T (component scope first, then tenant scope), or
// null after writing the error line "item not in registry" with the field
// "type" naming T.
template <class T>
std::shared_ptr<T> GetFromRegistry(const Registry& registry) {
  return std::static_pointer_cast<T>(registry.Find(std::type_index(typeid(T))));
}

// The value registered for T in the context's store; never null. A context
// without a store, or a missing entry, is fatal (kGetFailure).
template <class T>
std::shared_ptr<T> Get(const Context& ctx) {
  auto registry = FromContext(ctx);
  if (registry == nullptr) {
    core::Fatal(kGetFailure);
  }
  auto value = GetFromRegistry<T>(*registry);
  if (value == nullptr) {
    core::Fatal(kGetFailure);
  }
  return value;
}

// A deferred Get: each call of the returned function performs Get of T on the
// captured context. Nothing is looked up when the accessor is made.
template <class T>
std::function<std::shared_ptr<T>()> GetFunc(const Context& ctx) {
  return [ctx] { return Get<T>(ctx); };
}

// Stores the value under T in the scope, replacing the value held there for
// T. Another scope value stores nothing.
template <class T>
void Register(Registry& registry, std::shared_ptr<T> value, Scope scope) {
  registry.Set(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)), scope);
}

// A context derived from ctx carrying a child of its store: the same logger
// and tenant scope, and a component scope holding a copy of the parent's
// component entries at the time of the call. A context without a store is
// fatal (kInheritFailure).
Context Inherit(const Context& ctx);

// A context derived from ctx that carries the store of source itself (no
// copy). A source without a store is fatal (kShareFailure).
Context Share(const Context& ctx, const Context& source);

}  // namespace tarvo::dependency
