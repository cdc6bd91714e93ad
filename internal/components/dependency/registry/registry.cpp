#include "internal/components/dependency/registry/registry.h"

#include <optional>
#include <utility>

#include "agentkit/dependency/group/group.h"
#include "internal/components/dependency/proxies/proxies.h"

namespace tarvo::registry {

namespace {

using dependency::Registry;
using dependency::TenantScope;
using dependency::group::Group;
using dependency::group::NewGroup;

// Rows 1 to 6 of the set-up.
void registerCoreProxies(Registry& store) {
  dependency::Register<types::Commandable>(store, proxies::NewCommandable(), TenantScope);
  dependency::Register<types::Subber>(store, proxies::NewSubber(), TenantScope);
  dependency::Register<types::Resetter>(store, proxies::NewResetter(), TenantScope);
  dependency::Register<types::SpotGraphProvider>(store, proxies::NewSpotGraphProvider(), TenantScope);
  dependency::Register<instrumentation::Instrumentation>(
      store, proxies::NewInstrumentation(instrumentation::NoopInstrumentation()), TenantScope);
  dependency::Register<types::RobotStatusManager>(store, proxies::NewRobotStatusManager(), TenantScope);
}

// Rows 7 to 14.
void registerComponentProxies(Registry& store) {
  dependency::Register<types::InwardTelemetryRouter>(store, proxies::NewTelemetryRouterIn(), TenantScope);
  dependency::Register<types::OutwardTelemetryRouter>(store, proxies::NewTelemetryRouterOut(), TenantScope);
  dependency::Register<types::InwardServiceRouter>(store, proxies::NewServiceRouterIn(), TenantScope);
  dependency::Register<types::OutwardServiceRouter>(store, proxies::NewServiceRouterOut(), TenantScope);
  dependency::Register<types::InwardControlRouter>(store, proxies::NewControlRouterIn(), TenantScope);
  dependency::Register<types::OutwardControlRouter>(store, proxies::NewControlRouterOut(), TenantScope);
  dependency::Register<types::TelemetryAdvertiser>(store, proxies::NewTelemetryAdvertiserProxy(), TenantScope);
  dependency::Register<transfer_manager::TransferManager>(store, proxies::NewTransferManager(), TenantScope);
}

template <class T>
void registerGroup(Registry& store) {
  dependency::Register<Group<T>>(store, NewGroup<T>(), TenantScope);
}

// Rows 15 to 24.
void registerCoreGroups(Registry& store) {
  registerGroup<types::Sourcer>(store);
  registerGroup<types::TelemetrySender>(store);
  registerGroup<types::TelemetryReceiver>(store);
  registerGroup<types::Controllable>(store);
  registerGroup<types::ControlSender>(store);
  registerGroup<types::Callable>(store);
  registerGroup<types::ServiceSender>(store);
  registerGroup<networker::Networker>(store);
  registerGroup<networker::GRPCNetworker>(store);
  registerGroup<instrumentation::Publisher>(store);
}

// Keeps the registration context's cancellation hooked to the lifetime
// context made from it.
struct LifetimeLink {
  CancelCallback link;
};

// The lifetime handed to proxies and groups: a context that ends when the
// registration context ends (with the same deadline) but carries none of its
// values. Proxies and groups live in the tenant scope and keep the context
// they are given; were it the registration context, which carries the store,
// every provider would keep its own store alive in a cycle that no owner
// could ever break.
class Lifetime {
 public:
  explicit Lifetime(const Context& ctx) : ctx_(ctx) {}

  // Made on first use, so that a value that joins no proxy or group costs
  // nothing.
  const Context& get() {
    if (!life_) {
      auto deadline = ctx_.deadline();
      auto [life, cancel] = deadline ? WithDeadline(Context::Background(), *deadline) : WithCancel(Context::Background());
      auto link = std::make_shared<LifetimeLink>();
      // Runs at once when the registration context has already ended.
      link->link = ctx_.on_cancel([cancel] { cancel(); });
      life_ = WithValue<LifetimeLink>(life, std::move(link));
    }
    return *life_;
  }

 private:
  const Context& ctx_;
  std::optional<Context> life_;
};

// Destination kind 1: the value becomes the live provider of the proxy of T.
template <class T>
void registerProxied(Registry& store, Lifetime& life, const internal::Registration& r, T* as) {
  if (as == nullptr) {
    return;
  }
  const std::shared_ptr<T> value(r.owner, as);
  const auto concrete = r.concrete;
  auto proxy = std::dynamic_pointer_cast<proxies::Proxy<T>>(dependency::GetFromRegistry<T>(store));
  if (proxy == nullptr) {
    store.Log().error("proxy doesn't exist for dependency type", {{"type", dependency::TypeName(concrete)}});
    return;
  }
  proxy->Add(life.get(), value);
}

// Destination kind 2: the value joins the group of T.
template <class T>
void registerToGroup(Registry& store, Lifetime& life, const internal::Registration& r, T* as) {
  if (as == nullptr) {
    return;
  }
  const std::shared_ptr<T> value(r.owner, as);
  const auto concrete = r.concrete;
  auto group = dependency::GetFromRegistry<Group<T>>(store);
  if (group == nullptr) {
    store.Log().error("group doesn't exist for dependency type", {{"type", dependency::TypeName(concrete)}});
    return;
  }
  group->Add(life.get(), value);
}

// Destination kinds 3 and 4: the scoped entry of T.
template <class T>
void registerScoped(Registry& store, const internal::Registration& r, T* as, dependency::Scope scope) {
  if (as != nullptr) {
    dependency::Register<T>(store, std::shared_ptr<T>(r.owner, as), scope);
  }
}

}  // namespace

Context ContextWithRegistry(const Context& ctx, std::shared_ptr<logging::Logger> logger) {
  auto store = std::make_shared<Registry>(std::move(logger));
  registerCoreProxies(*store);
  registerComponentProxies(*store);
  registerCoreGroups(*store);
  return dependency::WithRegistry(ctx, std::move(store));
}

namespace internal {

void Route(const Context& ctx, const Registration& r) {
  auto store = dependency::FromContext(ctx);
  if (store == nullptr) {
    return;
  }
  Registry& s = *store;
  Lifetime life(ctx);
  constexpr auto tenant = dependency::TenantScope;
  constexpr auto component = dependency::ComponentScope;

  registerProxied(s, life, r, r.commandable);          // 1
  registerProxied(s, life, r, r.telemetryAdvertiser);  // 2
  registerProxied(s, life, r, r.subber);               // 3
  registerProxied(s, life, r, r.resetter);             // 4
  registerProxied(s, life, r, r.spotGraphProvider);    // 5
  registerProxied(s, life, r, r.instrumentation);      // 6
  registerProxied(s, life, r, r.transferManager);      // 7
  registerProxied(s, life, r, r.robotStatusManager);   // 8
  registerToGroup(s, life, r, r.sourcer);              // 9
  registerToGroup(s, life, r, r.telemetryReceiver);    // 10
  registerToGroup(s, life, r, r.telemetrySender);      // 11
  registerToGroup(s, life, r, r.controllable);         // 12
  registerToGroup(s, life, r, r.controlSender);        // 13
  registerToGroup(s, life, r, r.callable);             // 14
  registerToGroup(s, life, r, r.serviceSender);        // 15
  registerToGroup(s, life, r, r.networker);            // 16
  registerToGroup(s, life, r, r.grpcNetworker);        // 17
  registerToGroup(s, life, r, r.publisher);            // 18
  registerScoped(s, r, r.tenantLogger, tenant);        // 19
  registerScoped(s, r, r.auther, tenant);              // 20
  registerScoped(s, r, r.configManager, tenant);       // 21
  if (r.robotAuth) {                                   // 22
    s.Set(r.robotAuthKey, r.owner, tenant);
  }
  registerScoped(s, r, r.platformURI, tenant);            // 23
  registerScoped(s, r, r.componentManager, tenant);       // 24
  registerProxied(s, life, r, r.inwardTelemetryRouter);   // 25
  registerProxied(s, life, r, r.outwardTelemetryRouter);  // 26
  registerProxied(s, life, r, r.inwardServiceRouter);     // 27
  registerProxied(s, life, r, r.outwardServiceRouter);    // 28
  registerProxied(s, life, r, r.inwardControlRouter);     // 29
  registerProxied(s, life, r, r.outwardControlRouter);    // 30
  registerScoped(s, r, r.config, tenant);                 // 31
  registerScoped(s, r, r.paths, tenant);                  // 32
  registerScoped(s, r, r.tarvoURIBuilder, tenant);        // 33
  registerScoped(s, r, r.tenant, tenant);                 // 34
  registerScoped(s, r, r.host, tenant);                   // 35
  registerScoped(s, r, r.logger, component);              // 36
  registerScoped(s, r, r.componentConfig, component);     // 37
  registerScoped(s, r, r.componentName, component);       // 38
}

}  // namespace internal

}  // namespace tarvo::registry
