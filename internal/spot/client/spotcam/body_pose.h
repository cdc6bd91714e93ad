// The attached Spot CAM's pose in the robot's body frame, from the robot's
// payload list.
#pragma once

#include <string_view>
#include <vector>

#include "corelib/core/error.h"

namespace bosdyn::api {
class Payload;
class SE3Pose;
}  // namespace bosdyn::api

namespace tarvo::spot {

// The Spot CAM among the payloads: the first whose name holds this text.
inline constexpr std::string_view kSpotcamPayloadName = "Spot CAM";
inline constexpr const char* kErrNoSpotcamPayload = "unable to find spotcam payload";
// The Spot CAM's pose in the body frame from the robot's payload list: the
// x and y of the first Spot CAM's mount, height 0, no rotation.
Result<bosdyn::api::SE3Pose> SpotcamBodyPose(const std::vector<bosdyn::api::Payload>& payloads);

}  // namespace tarvo::spot
