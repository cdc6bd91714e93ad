// The dock's traffic as platform telemetry under "raw/...", and three
// platform services that reach the dock directly: "raw/drc/down" publishes a
// DRC downlink message, "raw/property/set" sets a device property and
// "raw/services" calls any dock service and answers with the dock's output.
//
// The manager is the router's telemetry forwarder. A forward does nothing
// but check for a platform subscriber of its topic; only then is the record
// wrapped (sharing the router's parsed data) in an object that the telemetry
// layer encodes, with the record's keys in their fixed order. "raw/status"
// carries the devices' secrets and nonces to the platform and never into a
// log line.
#pragma once

#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::raw {

class Manager : public router::TelemetryForwarder {
 public:
  // Defines the topics and services, keeps them until ctx ends, then removes
  // them in reverse order and returns.
  virtual void Start(const Context& ctx, std::shared_ptr<router::Router> router) = 0;
};

// The manager; log is the logger named "raw".
std::shared_ptr<Manager> New(logging::Logger log, std::shared_ptr<shared::Component> cmpt);

}  // namespace tarvo::dji::raw
