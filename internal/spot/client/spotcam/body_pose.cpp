#include "internal/spot/client/spotcam/body_pose.h"

#include <string>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/payload.pb.h"

namespace tarvo::spot {

Result<bosdyn::api::SE3Pose> SpotcamBodyPose(const std::vector<bosdyn::api::Payload>& payloads) {
  for (const auto& payload : payloads) {
    if (payload.name().find(kSpotcamPayloadName) == std::string::npos) {
      continue;
    }
    // Only the position in the body's plane: the height and the mount's
    // own rotation play no part in turning the camera against the body.
    bosdyn::api::SE3Pose pose;
    const auto& position = payload.body_tform_payload().position();
    pose.mutable_position()->set_x(position.x());
    pose.mutable_position()->set_y(position.y());
    pose.mutable_position()->set_z(0);
    pose.mutable_rotation()->set_w(1);
    return pose;
  }
  return Fail(kErrNoSpotcamPayload);
}

}  // namespace tarvo::spot
