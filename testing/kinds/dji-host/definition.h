// The kind "dji-host": the DJI messaging layer's side of the DJI component,
// for tests only and never in the agent's kind table. It reads the "mqtt"
// settings and credentials, runs the dock broker socket and the router, and
// offers the service "probe/call", which calls one dock service and follows
// its progress events. The DJI component kind replaces it.
#pragma once

#include "internal/components/component-manager/factory/factory.h"
#include "testing/kinds/dji-host/component.h"

namespace tarvo::kinds::dji_host {

inline constexpr const char* kKind = "dji-host";

// observer: see SystemObserver; reports: see ReportsObserver; cameras: see
// CamerasObserver.
factory::DefinitionPtr Definition(SystemObserver observer = nullptr, ReportsObserver reports = nullptr,
                                  CamerasObserver cameras = nullptr);

}  // namespace tarvo::kinds::dji_host
