// What the DJI component offers every DJI manager: the integration face
// (telemetry topics, platform services, control handlers, telemetry sending,
// platform subscriptions and named loggers), under the names the managers
// have always used. Topic and service names are relative to the component,
// which places them under its own name.
#pragma once

#include "internal/shared/integration/face.h"

namespace tarvo::dji::shared {

// The face of internal/shared/integration.
using ServiceCallback = integration::ServiceCallback;
using ControlCallback = integration::ControlCallback;
using SubscriberCallback = integration::SubscriberCallback;
using Component = integration::Face;

}  // namespace tarvo::dji::shared
