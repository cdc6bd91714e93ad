// A received ROS message as the value of a telemetry payload: the message
// itself travels, and its JSON form (json.h, members in definition order) is
// made only when a codec first asks for it, then kept for every later codec.
//
//   types::TelemetryMessagePtr m = types::NewTelemetryMessage(ros::NewMessagePayload(msg), meta);
#pragma once

#include <memory>

#include "corelib-shared/v2/types/payload.h"
#include "roswire/ros/dynamic_message.h"

namespace tarvo::ros {

// The payload of msg, which nobody changes from now on (the payload shares
// it).
types::PayloadPtr NewMessagePayload(std::shared_ptr<const DynamicMessage> msg);

}  // namespace tarvo::ros
