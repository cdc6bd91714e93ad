// The robot's inspection payload (light, zoom camera, pan-tilt unit) and its
// user interaction mode for the client. The payload takes commands only in
// manual mode: each command switches the robot to manual when it is not
// there, sends the command and puts the mode it found back, whatever the
// command's outcome. Payload commands of one robot never overlap.
#pragma once

#include <functional>
#include <string>

#include "anymal_api_proto/inspection_payload.grpc.pb.h"
#include "anymal_api_proto/user_interaction_mode.grpc.pb.h"
#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "internal/anybotics/client/client.h"

namespace tarvo::anybotics::internal {

class PayloadControl {
 public:
  PayloadControl(anymal_api_proto::InspectionPayloadService::Stub& payload,
                 anymal_api_proto::UserInteractionModeService::Stub& modes, std::string robot_name, logging::Logger log,
                 std::function<std::string()> lease_id);

  Status SetLEDIntensity(const Context& ctx, float intensity);
  Status SetZoom(const Context& ctx, float level);
  Status SetZoomRectangle(const Context& ctx, const ZoomRectangle& rectangle);
  Status SetPanTilt(const Context& ctx, float pan, float tilt);

  // Without the lease id.
  Result<int> GetUserInteractionMode(const Context& ctx);
  // With it.
  Status SetUserInteractionMode(const Context& ctx, int mode);

 private:
  struct Texts {
    const char* progress;
    const char* call_error;
    const char* refusal;
    const char* success;
  };
  // One payload command: request carries its member.
  Status Command(const Context& ctx, anymal_api_proto::InspectionPayloadRequest request, const Texts& texts);
  // The mode found, the robot switched to manual when it was not there.
  Result<int> EnsureManualControlMode(const Context& ctx);

  anymal_api_proto::InspectionPayloadService::Stub& payload_;
  anymal_api_proto::UserInteractionModeService::Stub& modes_;
  const std::string robot_name_;
  const logging::Logger log_;
  const std::function<std::string()> lease_id_;
  // Held for the whole of one payload command, its mode switches included.
  core::Mutex command_mu_;
};

}  // namespace tarvo::anybotics::internal
