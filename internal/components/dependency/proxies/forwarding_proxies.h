// The proxies that only forward, for capabilities that exactly one component
// provides at a time. The registry's set-up makes one of each and keeps it
// for the life of the tenant; every lookup of the capability returns the
// proxy, and the registry hands each registering provider to it through Add
// (Proxy<T>).
//
// While a provider is live every call is forwarded to it and its results,
// errors included, come back unchanged. While none is live each operation
// returns at once with its own fixed result (written beside it below);
// nothing waits for a provider and nothing is logged.
//
// proxies.h gathers every proxy of the registry.
#pragma once

#include <memory>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/dependency/proxies/proxy_base.h"

namespace tarvo::proxies {

// CmdStatus: false. StartCmd: "commandable unavailable, could not start
// command", the result callback is never called. StopCmd: "commandable
// unavailable, could not stop command".
class Commandable : public types::Commandable, public Proxy<types::Commandable> {};

// RouteInward: the message is dropped; the acknowledgement callback is never
// called.
class ControlRouterIn : public types::InwardControlRouter, public Proxy<types::InwardControlRouter> {};

// RouteOutward: as ControlRouterIn.
class ControlRouterOut : public types::OutwardControlRouter, public Proxy<types::OutwardControlRouter> {};

// RouteInward: "inwardServiceRouter is unavailable, unable to route call".
class ServiceRouterIn : public types::InwardServiceRouter, public Proxy<types::InwardServiceRouter> {};

// RouteOutward: "outwardServiceRouter is unavailable, unable to route call".
class ServiceRouterOut : public types::OutwardServiceRouter, public Proxy<types::OutwardServiceRouter> {};

// OutwardRouter does nothing and is not forwarded. RouteMessage: the message
// is dropped.
class TelemetryRouterOut : public types::OutwardTelemetryRouter, public Proxy<types::OutwardTelemetryRouter> {};

// ResetComponent: "resetter unavailable, could not reset component".
class Resetter : public types::Resetter, public Proxy<types::Resetter> {};

// Each operation fails with "spotGraphProvider unavailable, could not ..."
// followed by "clear graph", "download edge snapshot", "download waypoint
// snapshot", "upload edge snapshot", "upload graph" or "upload waypoint
// snapshot".
class SpotGraphProvider : public types::SpotGraphProvider, public Proxy<types::SpotGraphProvider> {};

std::shared_ptr<Commandable> NewCommandable();
std::shared_ptr<ControlRouterIn> NewControlRouterIn();
std::shared_ptr<ControlRouterOut> NewControlRouterOut();
std::shared_ptr<ServiceRouterIn> NewServiceRouterIn();
std::shared_ptr<ServiceRouterOut> NewServiceRouterOut();
std::shared_ptr<TelemetryRouterOut> NewTelemetryRouterOut();
std::shared_ptr<Resetter> NewResetter();
std::shared_ptr<SpotGraphProvider> NewSpotGraphProvider();

}  // namespace tarvo::proxies
