// The initialisation of an attached Spot CAM: its position in the body's
// plane, from the robot's payload list, and the default bitrate of its
// stream.
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/spotcam/spotcam_client.h"

namespace tarvo::kinds::spot {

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

Status C::initialiseSpotcam(const std::shared_ptr<Run>& run, const Context& loop) {
  const auto set = run->Set();
  const auto fail = [&run](Error error) {
    run->log.error("error setting body tform for spotcam", {{"err", error}});
    return Fail(std::move(error));
  };
  const auto payloads = set->Payload()->ListAttachedPayloads(loop);
  if (!payloads) {
    return fail(payloads.error().wrap("error listing attached payloads to calculate spotcam to body transform"));
  }
  auto pose = SpotcamBodyPose(*payloads);
  if (!pose) {
    return fail(std::move(pose.error()));
  }
  const auto spotcam = set->Spotcam();
  spotcam->SetBodyTformSpotCAM(*pose);
  // Not waited for; joined with the run's polling tasks.
  run->polls->spawn([spotcam](const Context& c) { spotcam->SetStreamingToDefaultBitrateAtStartup(c); });
  return Ok();
}

}  // namespace tarvo::kinds::spot
