// The agent's registry: the typed store filled with the agent's own
// vocabulary.
//
// ContextWithRegistry makes the store of one tenant and puts into it, before
// anything else can look, one proxy per single-provider interface and one
// empty group per multi-provider interface. Register is the one way values
// enter the store afterwards: it tests the value against every interface the
// agent knows and hands it to each destination whose interface it
// implements. A component is registered once, as a whole, and lands wherever
// its capabilities say it belongs:
//
//   auto ctx = registry::ContextWithRegistry(root, std::make_shared<logging::Logger>(log));
//   registry::Register(ctx, host);          // the tenant-scoped Host
//   registry::Register(run_ctx, component); // proxies and groups, for the run
//
// For each matching proxy the value becomes the live provider, and for each
// matching group a member, for as long as the registration context lasts;
// for each matching entry type it is stored in the tenant or the component
// scope until replaced. Interfaces match through the value's dynamic type
// (a cross-cast); the concrete records (auth::RobotAuth,
// types::ComponentConfig, logging::Logger) match by the static type of the
// pointer registered.
#pragma once

#include <memory>
#include <type_traits>
#include <typeindex>
#include <typeinfo>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/auth/auth.h"
#include "corelib/core/context.h"
#include "internal/config/group/config_manager.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/networker/networker.h"
#include "internal/shared/tenant-logger/tenant_logger.h"
#include "internal/shared/transfer-manager/transfer_manager.h"

namespace tarvo::auth {
// The robot identity holder; it is stored under its own type and, through its
// interface, under Auther.
class RobotAuth;
}  // namespace tarvo::auth

namespace tarvo::registry {

// A context derived from ctx that carries a new store writing its error lines
// on *logger (held by reference; null writes nothing). The store holds the 14
// proxies and the 10 empty groups from the start.
Context ContextWithRegistry(const Context& ctx, std::shared_ptr<logging::Logger> logger);

namespace internal {

// The destinations one value matches, filled by Register below and routed by
// Route, once for every value type. Each pointer is the value seen as that
// key type, or null.
struct Registration {
  explicit Registration(std::type_index type) : concrete(type) {}

  std::type_index concrete;  // the value's dynamic type, named in error lines

  // Proxies.
  std::shared_ptr<types::Commandable> commandable;
  std::shared_ptr<types::TelemetryAdvertiser> telemetryAdvertiser;
  std::shared_ptr<types::Subber> subber;
  std::shared_ptr<types::Resetter> resetter;
  std::shared_ptr<types::SpotGraphProvider> spotGraphProvider;
  std::shared_ptr<instrumentation::Instrumentation> instrumentation;
  std::shared_ptr<transfer_manager::TransferManager> transferManager;
  std::shared_ptr<types::RobotStatusManager> robotStatusManager;
  std::shared_ptr<types::InwardTelemetryRouter> inwardTelemetryRouter;
  std::shared_ptr<types::OutwardTelemetryRouter> outwardTelemetryRouter;
  std::shared_ptr<types::InwardServiceRouter> inwardServiceRouter;
  std::shared_ptr<types::OutwardServiceRouter> outwardServiceRouter;
  std::shared_ptr<types::InwardControlRouter> inwardControlRouter;
  std::shared_ptr<types::OutwardControlRouter> outwardControlRouter;

  // Groups.
  std::shared_ptr<types::Sourcer> sourcer;
  std::shared_ptr<types::TelemetryReceiver> telemetryReceiver;
  std::shared_ptr<types::TelemetrySender> telemetrySender;
  std::shared_ptr<types::Controllable> controllable;
  std::shared_ptr<types::ControlSender> controlSender;
  std::shared_ptr<types::Callable> callable;
  std::shared_ptr<types::ServiceSender> serviceSender;
  std::shared_ptr<networker::Networker> networker;
  std::shared_ptr<networker::GRPCNetworker> grpcNetworker;
  std::shared_ptr<instrumentation::Publisher> publisher;

  // Tenant scope.
  std::shared_ptr<tenant_logger::TenantLogger> tenantLogger;
  std::shared_ptr<auth::Auther> auther;
  std::shared_ptr<config::ConfigManager> configManager;
  std::shared_ptr<void> robotAuth;  // a RobotAuth, stored under robotAuthKey
  std::type_index robotAuthKey = typeid(void);
  std::shared_ptr<types::PlatformURI> platformURI;
  std::shared_ptr<types::ComponentManager> componentManager;
  std::shared_ptr<types::Config> config;
  std::shared_ptr<types::Paths> paths;
  std::shared_ptr<types::TarvoURIBuilder> tarvoURIBuilder;
  std::shared_ptr<types::Tenant> tenant;
  std::shared_ptr<types::Host> host;

  // Component scope.
  std::shared_ptr<logging::Logger> logger;
  std::shared_ptr<types::ComponentConfig> componentConfig;
  std::shared_ptr<types::ComponentName> componentName;
};

// Routes the value into the store of ctx, in the fixed order of the key
// types. A context without a store makes it do nothing.
void Route(const Context& ctx, const Registration& r);

// The value as interface I: an upcast when V derives from I, a cross-cast
// through the dynamic type when V is polymorphic, else null.
template <class I, class V>
std::shared_ptr<I> As(const std::shared_ptr<V>& value) {
  if constexpr (std::is_convertible_v<V*, I*>) {
    return value;
  } else if constexpr (std::is_polymorphic_v<V>) {
    return std::dynamic_pointer_cast<I>(value);
  } else {
    return nullptr;
  }
}

// The value when it is exactly the record type X.
template <class X, class V>
std::shared_ptr<X> Exactly(const std::shared_ptr<V>& value) {
  if constexpr (std::is_same_v<V, X>) {
    return value;
  } else {
    return nullptr;
  }
}

template <class V>
std::type_index DynamicType(const V& value) {
  if constexpr (std::is_polymorphic_v<V>) {
    return typeid(value);
  } else {
    return typeid(V);
  }
}

}  // namespace internal

// Routes the value into the store carried by ctx. ctx is the lifetime given
// to the proxies and groups the value joins (they receive a context that ends
// when ctx ends, with its deadline, but carries none of its values, so that a
// provider kept by a proxy or a group does not keep its own store alive); the
// scoped values ignore it. A context without a store, a null value or a value
// that matches no key type does nothing.
template <class V>
void Register(const Context& ctx, std::shared_ptr<V> value) {
  if (value == nullptr) {
    return;
  }
  using internal::As;
  using internal::Exactly;
  internal::Registration r(internal::DynamicType(*value));
  r.commandable = As<types::Commandable>(value);
  r.telemetryAdvertiser = As<types::TelemetryAdvertiser>(value);
  r.subber = As<types::Subber>(value);
  r.resetter = As<types::Resetter>(value);
  r.spotGraphProvider = As<types::SpotGraphProvider>(value);
  r.instrumentation = As<instrumentation::Instrumentation>(value);
  r.transferManager = As<transfer_manager::TransferManager>(value);
  r.robotStatusManager = As<types::RobotStatusManager>(value);
  r.inwardTelemetryRouter = As<types::InwardTelemetryRouter>(value);
  r.outwardTelemetryRouter = As<types::OutwardTelemetryRouter>(value);
  r.inwardServiceRouter = As<types::InwardServiceRouter>(value);
  r.outwardServiceRouter = As<types::OutwardServiceRouter>(value);
  r.inwardControlRouter = As<types::InwardControlRouter>(value);
  r.outwardControlRouter = As<types::OutwardControlRouter>(value);

  r.sourcer = As<types::Sourcer>(value);
  r.telemetryReceiver = As<types::TelemetryReceiver>(value);
  r.telemetrySender = As<types::TelemetrySender>(value);
  r.controllable = As<types::Controllable>(value);
  r.controlSender = As<types::ControlSender>(value);
  r.callable = As<types::Callable>(value);
  r.serviceSender = As<types::ServiceSender>(value);
  r.networker = As<networker::Networker>(value);
  r.grpcNetworker = As<networker::GRPCNetworker>(value);
  r.publisher = As<instrumentation::Publisher>(value);

  r.tenantLogger = As<tenant_logger::TenantLogger>(value);
  r.auther = As<auth::Auther>(value);
  r.configManager = As<config::ConfigManager>(value);
  if constexpr (std::is_same_v<V, auth::RobotAuth>) {
    r.robotAuth = value;
    r.robotAuthKey = typeid(V);
  }
  r.platformURI = As<types::PlatformURI>(value);
  r.componentManager = As<types::ComponentManager>(value);
  r.config = As<types::Config>(value);
  r.paths = As<types::Paths>(value);
  r.tarvoURIBuilder = As<types::TarvoURIBuilder>(value);
  r.tenant = As<types::Tenant>(value);
  r.host = As<types::Host>(value);

  r.logger = Exactly<logging::Logger>(value);
  r.componentConfig = Exactly<types::ComponentConfig>(value);
  r.componentName = As<types::ComponentName>(value);

  internal::Route(ctx, r);
}

}  // namespace tarvo::registry
