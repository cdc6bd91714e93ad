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
// Route. Each pointer is the value seen as that key type, or null; Route
// makes each one a shared pointer that shares owner. Raw pointers keep what
// Register instantiates per value type to the casts alone: the shared
// pointers, and the code that routes them, are compiled once, in Route.
struct Registration {
  Registration(std::type_index type, std::shared_ptr<void> value) : concrete(type), owner(std::move(value)) {}

  std::type_index concrete;     // the value's dynamic type, named in error lines
  std::shared_ptr<void> owner;  // the value itself

  // Proxies.
  types::Commandable* commandable = nullptr;
  types::TelemetryAdvertiser* telemetryAdvertiser = nullptr;
  types::Subber* subber = nullptr;
  types::Resetter* resetter = nullptr;
  types::SpotGraphProvider* spotGraphProvider = nullptr;
  instrumentation::Instrumentation* instrumentation = nullptr;
  transfer_manager::TransferManager* transferManager = nullptr;
  types::RobotStatusManager* robotStatusManager = nullptr;
  types::InwardTelemetryRouter* inwardTelemetryRouter = nullptr;
  types::OutwardTelemetryRouter* outwardTelemetryRouter = nullptr;
  types::InwardServiceRouter* inwardServiceRouter = nullptr;
  types::OutwardServiceRouter* outwardServiceRouter = nullptr;
  types::InwardControlRouter* inwardControlRouter = nullptr;
  types::OutwardControlRouter* outwardControlRouter = nullptr;

  // Groups.
  types::Sourcer* sourcer = nullptr;
  types::TelemetryReceiver* telemetryReceiver = nullptr;
  types::TelemetrySender* telemetrySender = nullptr;
  types::Controllable* controllable = nullptr;
  types::ControlSender* controlSender = nullptr;
  types::Callable* callable = nullptr;
  types::ServiceSender* serviceSender = nullptr;
  networker::Networker* networker = nullptr;
  networker::GRPCNetworker* grpcNetworker = nullptr;
  instrumentation::Publisher* publisher = nullptr;

  // Tenant scope.
  tenant_logger::TenantLogger* tenantLogger = nullptr;
  auth::Auther* auther = nullptr;
  config::ConfigManager* configManager = nullptr;
  bool robotAuth = false;  // the value is a RobotAuth, stored under robotAuthKey
  std::type_index robotAuthKey = typeid(void);
  types::PlatformURI* platformURI = nullptr;
  types::ComponentManager* componentManager = nullptr;
  types::Config* config = nullptr;
  types::Paths* paths = nullptr;
  types::TarvoURIBuilder* tarvoURIBuilder = nullptr;
  types::Tenant* tenant = nullptr;
  types::Host* host = nullptr;

  // Component scope.
  logging::Logger* logger = nullptr;
  types::ComponentConfig* componentConfig = nullptr;
  types::ComponentName* componentName = nullptr;
};

// Routes the value into the store of ctx, in the fixed order of the key
// types. A context without a store makes it do nothing.
void Route(const Context& ctx, const Registration& r);

// The value as interface I: an upcast when V derives from I, a cross-cast
// through the dynamic type when V is polymorphic, else null.
template <class I, class V>
I* As(V* value) {
  if constexpr (std::is_convertible_v<V*, I*>) {
    return value;
  } else if constexpr (std::is_polymorphic_v<V>) {
    return dynamic_cast<I*>(value);
  } else {
    return nullptr;
  }
}

// The value when it is exactly the record type X.
template <class X, class V>
X* Exactly(V* value) {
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
  V* const v = value.get();
  const std::type_index type = internal::DynamicType(*v);
  internal::Registration r(type, std::move(value));
  r.commandable = As<types::Commandable>(v);
  r.telemetryAdvertiser = As<types::TelemetryAdvertiser>(v);
  r.subber = As<types::Subber>(v);
  r.resetter = As<types::Resetter>(v);
  r.spotGraphProvider = As<types::SpotGraphProvider>(v);
  r.instrumentation = As<instrumentation::Instrumentation>(v);
  r.transferManager = As<transfer_manager::TransferManager>(v);
  r.robotStatusManager = As<types::RobotStatusManager>(v);
  r.inwardTelemetryRouter = As<types::InwardTelemetryRouter>(v);
  r.outwardTelemetryRouter = As<types::OutwardTelemetryRouter>(v);
  r.inwardServiceRouter = As<types::InwardServiceRouter>(v);
  r.outwardServiceRouter = As<types::OutwardServiceRouter>(v);
  r.inwardControlRouter = As<types::InwardControlRouter>(v);
  r.outwardControlRouter = As<types::OutwardControlRouter>(v);

  r.sourcer = As<types::Sourcer>(v);
  r.telemetryReceiver = As<types::TelemetryReceiver>(v);
  r.telemetrySender = As<types::TelemetrySender>(v);
  r.controllable = As<types::Controllable>(v);
  r.controlSender = As<types::ControlSender>(v);
  r.callable = As<types::Callable>(v);
  r.serviceSender = As<types::ServiceSender>(v);
  r.networker = As<networker::Networker>(v);
  r.grpcNetworker = As<networker::GRPCNetworker>(v);
  r.publisher = As<instrumentation::Publisher>(v);

  r.tenantLogger = As<tenant_logger::TenantLogger>(v);
  r.auther = As<auth::Auther>(v);
  r.configManager = As<config::ConfigManager>(v);
  if constexpr (std::is_same_v<V, auth::RobotAuth>) {
    r.robotAuth = true;
    r.robotAuthKey = typeid(V);
  }
  r.platformURI = As<types::PlatformURI>(v);
  r.componentManager = As<types::ComponentManager>(v);
  r.config = As<types::Config>(v);
  r.paths = As<types::Paths>(v);
  r.tarvoURIBuilder = As<types::TarvoURIBuilder>(v);
  r.tenant = As<types::Tenant>(v);
  r.host = As<types::Host>(v);

  r.logger = Exactly<logging::Logger>(v);
  r.componentConfig = Exactly<types::ComponentConfig>(v);
  r.componentName = As<types::ComponentName>(v);

  internal::Route(ctx, r);
}

}  // namespace tarvo::registry
