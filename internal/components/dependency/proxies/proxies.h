// Every proxy the registry's set-up creates, one per single-provider
// capability of a tenant:
//
//   NewCommandable, NewControlRouterIn, NewControlRouterOut,
//   NewServiceRouterIn, NewServiceRouterOut, NewTelemetryRouterOut,
//   NewResetter, NewSpotGraphProvider   (forwarding_proxies.h)
//   NewInstrumentation(noop)            (instrumentation_proxy.h)
//   NewSubber, NewTelemetryRouterIn,
//   NewTelemetryAdvertiserProxy         (telemetry_proxies.h)
//   NewRobotStatusManager               (robot_status_proxy.h)
//   NewTransferManager                  (transfer_manager_proxy.h)
//
// Each returns the proxy interface: the capability interface plus Proxy<T>,
// through which the registry hands over each provider with the context of its
// registration.
#pragma once

#include "internal/components/dependency/proxies/forwarding_proxies.h"
#include "internal/components/dependency/proxies/instrumentation_proxy.h"
#include "internal/components/dependency/proxies/proxy_base.h"
#include "internal/components/dependency/proxies/robot_status_proxy.h"
#include "internal/components/dependency/proxies/telemetry_proxies.h"
#include "internal/components/dependency/proxies/transfer_manager_proxy.h"
