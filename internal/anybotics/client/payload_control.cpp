/*
 * Sends commands to the inspection payload and reads and sets the interaction mode, over two gRPC
 * stubs. Each payload setter fills in its part of a request and passes it with its log texts to
 * Command, which does the rest under command_mu_: find the mode, switch to manual, send, restore.
 * A call can fail in two ways, by not getting through or by a status in its response that is not
 * OK, and both become errors here. The lease id is asked for anew before each call that carries
 * it.
 */
#include "internal/anybotics/client/payload_control.h"

#include <utility>

#include "internal/anybotics/client/call.h"

namespace tarvo::anybotics::internal {

namespace {

namespace ap = anymal_api_proto;

}  // namespace

// The stubs are kept by reference and must outlive this object. lease_id is kept as a function,
// not as a value, so a lease taken after construction is the one sent.
PayloadControl::PayloadControl(ap::InspectionPayloadService::Stub& payload, ap::UserInteractionModeService::Stub& modes,
                               std::string robot_name, logging::Logger log, std::function<std::string()> lease_id)
    : payload_(payload),
      modes_(modes),
      robot_name_(std::move(robot_name)),
      log_(std::move(log)),
      lease_id_(std::move(lease_id)) {}

Result<int> PayloadControl::GetUserInteractionMode(const Context& ctx) {
  ap::GetUserInteractionModeRequest request;
  request.set_anymal_name(robot_name_);
  auto response = CallUnary(ctx, modes_, &ap::UserInteractionModeService::Stub::GetUserInteractionMode, request);
  if (!response) {
    return Fail(response.error(), "error calling get user interaction mode");
  }
  // A response that arrived can still be a refusal: the mode in it is used only after the header's
  // status is OK.
  if (response->header().service_call_status() != ap::ASCS_OK) {
    return Fail("not ok status in get user interaction mode response: {}",
                EnumName(response->header().service_call_status()));
  }
  return static_cast<int>(response->user_interaction_mode());
}

Status PayloadControl::SetUserInteractionMode(const Context& ctx, int mode) {
  ap::SetUserInteractionModeRequest request;
  request.set_anymal_name(robot_name_);
  // The number goes to the robot as the caller gave it; turning names into numbers is the caller's
  // part.
  request.set_user_interaction_mode(static_cast<ap::UserInteractionMode>(mode));
  const std::string lease_id = lease_id_();
  auto response =
      CallUnary(ctx, modes_, &ap::UserInteractionModeService::Stub::SetUserInteractionMode, request, &lease_id);
  if (!response) {
    return Fail(response.error(), "error calling set user interaction mode");
  }
  if (response->header().service_call_status() != ap::ASCS_OK) {
    return Fail("not ok status in set user interaction mode response: {}",
                EnumName(response->header().service_call_status()));
  }
  return Ok();
}

// Returns the mode found before the switch, not the one now in force, because the caller needs it
// to restore. With the robot in UIM_AUTONOMOUS it sets UIM_MANUAL and returns UIM_AUTONOMOUS.
Result<int> PayloadControl::EnsureManualControlMode(const Context& ctx) {
  auto mode = GetUserInteractionMode(ctx);
  if (!mode) {
    return Fail(mode.error(), "error getting user interaction mode");
  }
  if (*mode == ap::UIM_MANUAL) {
    return *mode;
  }
  if (Status set = SetUserInteractionMode(ctx, ap::UIM_MANUAL); !set) {
    return Fail(set.error());
  }
  return *mode;
}

// Takes the request by value, since the robot's name is added to it here.
Status PayloadControl::Command(const Context& ctx, ap::InspectionPayloadRequest request, const Texts& texts) {
  log_.info(texts.progress);
  // Taken before the mode is read. Without it, a second command could read the manual mode that
  // the first one had set for itself, and put manual back after the first had restored autonomous.
  const core::MutexLock lock(command_mu_);
  auto previous = EnsureManualControlMode(ctx);
  if (!previous) {
    // Returns before anything is sent to the payload, and with no known mode to restore.
    return Fail(previous.error(), "error ensuring manual control mode");
  }
  request.set_anymal_name(robot_name_);
  const std::string lease_id = lease_id_();
  auto response =
      CallUnary(ctx, payload_, &ap::InspectionPayloadService::Stub::ControlInspectionPayload, request, &lease_id);
  // Kept in a variable instead of returned at once: an early return below would skip the restoring
  // of the mode.
  Status outcome = Ok();
  if (response) {
    log_.debug("inspection payload response", {{"response", StatusSummary(*response)}});
  }
  if (!response) {
    log_.error(texts.call_error, {{"err", response.error()}});
    outcome = Fail(response.error());
  } else if (response->status() != ap::SCS_OK) {
    log_.error(texts.refusal, {{"status", EnumName(response->status())}, {"message", response->message()}});
    outcome = Fail("{}; status: {}", texts.refusal, EnumName(response->status()));
  } else {
    log_.info(texts.success);
  }
  // The mode found goes back whatever the command did (manual included).
  if (Status restored = SetUserInteractionMode(ctx, *previous); !restored) {
    // Only logged, so that a command that succeeded is not reported as failed, and a failed one
    // keeps its own error.
    log_.error("error restoring user interaction mode", {{"err", restored.error()}, {"mode", EnumName(static_cast<ap::UserInteractionMode>(*previous))}});
  }
  return outcome;
}

Status PayloadControl::SetLEDIntensity(const Context& ctx, float intensity) {
  ap::InspectionPayloadRequest request;
  request.set_led_intensity(intensity);
  // The texts follow the order of Texts: progress, call error, refusal, success. The refusal is
  // both logged and put at the head of the returned error, before the status.
  return Command(ctx, std::move(request),
                 {"setting led intensity...", "error setting led intensity", "error setting led intensity",
                  "successfully set led intensity"});
}

Status PayloadControl::SetZoom(const Context& ctx, float level) {
  ap::InspectionPayloadRequest request;
  request.set_zoom_level(level);
  return Command(ctx, std::move(request),
                 {"setting zoom...", "error setting zoom", "error setting zoom", "successfully set zoom"});
}

Status PayloadControl::SetZoomRectangle(const Context& ctx, const ZoomRectangle& zoom) {
  ap::InspectionPayloadRequest request;
  // Both parts, the rectangle and the image size, are set in the message even when their numbers
  // are 0, because the mutable accessors create them.
  ap::ZoomRectangle* member = request.mutable_zoom_rectangle();
  member->mutable_rectangle()->set_x(zoom.x);
  member->mutable_rectangle()->set_y(zoom.y);
  member->mutable_rectangle()->set_width(zoom.width);
  member->mutable_rectangle()->set_height(zoom.height);
  member->mutable_image_size()->set_width(zoom.image_width);
  member->mutable_image_size()->set_height(zoom.image_height);
  return Command(ctx, std::move(request),
                 {"setting zoom rectangle...", "error setting zoom rectangle", "error setting zoom rectangle",
                  "successfully set zoom rectangle"});
}

Status PayloadControl::SetPanTilt(const Context& ctx, float pan, float tilt) {
  ap::InspectionPayloadRequest request;
  // Both lines reach the same submessage: the first call creates it, and the second adds the tilt
  // without losing the pan.
  request.mutable_pan_tilt_position()->set_pan(pan);
  request.mutable_pan_tilt_position()->set_tilt(tilt);
  return Command(ctx, std::move(request),
                 {"setting pan and tilt...", "error setting pan and tilt", "error setting pan and tilt",
                  "successfully set pan and tilt"});
}

}  // namespace tarvo::anybotics::internal
