// The initialisation of an attached Spot CAM: its position in the body's
// plane, from the robot's payload list (internal/spot/client/spotcam/
// body_pose.h), and the default bitrate of its stream.
#include <memory>
#include <vector>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/run_internal.h"
#include "internal/spot/client/payload/payload_client.h"
#include "internal/spot/client/set/client_set.h"
#include "internal/spot/client/spotcam/body_pose.h"
#include "internal/spot/client/spotcam/spotcam_client.h"

namespace tarvo::kinds::spot {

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
