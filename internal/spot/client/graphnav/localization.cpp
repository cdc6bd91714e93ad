// Localisation on the stored map: by the nearest fiducial, a given one or
// none, with a guess relative to a waypoint or in the seed frame (turned
// into the closest anchored waypoint's frame); confirmed after a settle
// time by the robot's localisation state.
#include <cmath>
#include <string>
#include <utility>

#include "corelib/core/clock.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {



namespace {

// True only when the pose is present, has a rotation message and at least one quaternion component
// is non-zero. A rotation left at its defaults reads as (0, 0, 0, 0), which describes no
// orientation, while the identity (0, 0, 0, 1) passes. A true result also means the optional may
// be dereferenced, which BuildSetLocalizationRequest relies on.
bool HasRotation(const std::optional<bosdyn::api::SE3Pose>& pose) {
  if (!pose || !pose->has_rotation()) {
    return false;
  }
  const auto& r = pose->rotation();
  return r.x() != 0 || r.y() != 0 || r.z() != 0 || r.w() != 0;
}

// All three axes count, so a height difference moves an anchor further away.
double DistanceBetweenTwoPoints(const bosdyn::api::Vec3& a, const bosdyn::api::Vec3& b) {
  return std::hypot(a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
}

}  // namespace

Result<graph_nav_api::GetLocalizationStateResponse> DefaultGraphNavClient::GetLocalizationState(const Context& ctx) {
  return CallUnary(ctx, service_clients_lock_, service_client_,
                   &graph_nav_api::GraphNavService::Stub::GetLocalizationState,
                   graph_nav_api::GetLocalizationStateRequest{}, Redial().get());
}

// Sends the same fiducial settings that BuildSetLocalizationRequest gives for empty parameters,
// without a guess. Blocks through the settle in TryLocalization, so a successful call takes at
// least that long.
Status DefaultGraphNavClient::LocalizeToNearestFiducial(const Context& ctx) {
  log_.info("setting localization using nearest fiducial...");
  graph_nav_api::SetLocalizationRequest request;
  *request.mutable_header() = MakeHeader();
  request.set_fiducial_init(graph_nav_api::SetLocalizationRequest::FIDUCIAL_INIT_NEAREST);
  request.set_do_ambiguity_check(true);
  if (auto tried = TryLocalization(ctx, request); !tried) {
    log_.error("error localizing to nearest fiducial", {{"err", tried.error()}});
    return tried;
  }
  log_.info("successfully set localization using nearest fiducial");
  return Ok();
}

// A request that can't be built returns before the robot is contacted. That happens when a seed
// pose is given but the stored map has no anchors.
Status DefaultGraphNavClient::Localize(const Context& ctx, const LocalizationParams& params) {
  auto request = BuildSetLocalizationRequest(params);
  if (!request) {
    return Fail(std::move(request.error()));
  }
  if (auto tried = TryLocalization(ctx, *request); !tried) {
    log_.error("error localizing to initial guess without fiducials", {{"err", tried.error()}});
    return tried;
  }
  return Ok();
}

// Sends nothing itself. The fiducial option and the guess are chosen independently: a usable
// waypoint pose wins over a seed pose, and with neither the request has no guess.
Result<graph_nav_api::SetLocalizationRequest> DefaultGraphNavClient::BuildSetLocalizationRequest(
    const LocalizationParams& params) {
  graph_nav_api::SetLocalizationRequest request;
  *request.mutable_header() = MakeHeader();
  request.set_do_ambiguity_check(true);
  // This default stands when FiducialId is zero or negative.
  request.set_fiducial_init(graph_nav_api::SetLocalizationRequest::FIDUCIAL_INIT_NEAREST);
  // Tested before the id, so IgnoreFiducials with FiducialId 5 gives NO_FIDUCIAL and leaves
  // use_fiducial_id unset.
  if (params.IgnoreFiducials) {
    request.set_fiducial_init(graph_nav_api::SetLocalizationRequest::FIDUCIAL_INIT_NO_FIDUCIAL);
  } else if (params.FiducialId > 0) {
    request.set_fiducial_init(graph_nav_api::SetLocalizationRequest::FIDUCIAL_INIT_SPECIFIC);
    request.set_use_fiducial_id(params.FiducialId);
  }
  // Both the id and a real rotation are needed. An id with an all-zero rotation is dropped here
  // and the seed pose gets its turn. The id is not looked up in the stored graph.
  if (!params.WaypointID.empty() && HasRotation(params.WaypointPose)) {
    log_.debug("waypoint info set; using waypoint pose directly");
    auto* guess = request.mutable_initial_guess();
    guess->set_waypoint_id(params.WaypointID);
    *guess->mutable_waypoint_tform_body() = *params.WaypointPose;
    *guess->mutable_timestamp() = time_->GenerateTimestampNowInRobotTime();
    return request;
  }
  // Without a usable seed pose the request goes out on the fiducial option alone. Past this check
  // AnchorPose is known to hold a value.
  if (!HasRotation(params.AnchorPose)) {
    return request;
  }
  // The seed form: the closest anchored waypoint (the first of equals), and
  // the body's pose in its frame.
  const bosdyn::api::SE3Pose& seed_tform_body = *params.AnchorPose;
  // Holds a copy of the anchor, not a pointer into the graph, because it is read after the lock
  // below is released.
  std::optional<graph_nav_api::Anchor> closest;
  {
    // Held for the scan alone; the logging and matrix work further down run without it.
    core::ReaderLock held(graph_storage_lock_);
    const auto& graph = graph_storage_.Graph.Graph;
    // No stored graph and a graph without anchors both leave closest empty, and so end in the same
    // error.
    if (graph != nullptr) {
      double best = 0;
      for (const auto& anchor : graph->anchoring().anchors()) {
        const double d = DistanceBetweenTwoPoints(anchor.seed_tform_waypoint().position(), seed_tform_body.position());
        // The first anchor is taken whatever its distance, so the starting value of best never
        // matters. The strict comparison keeps the earlier of two equals: with anchors at x = 1
        // and x = -1 and a body at the origin, both are 1 away and the first stays. Rotation plays
        // no part.
        if (!closest || d < best) {
          closest = anchor;
          best = d;
        }
      }
    }
  }
  const std::string pose_text = TextForm(seed_tform_body);
  if (!closest) {
    Error err("no anchors found in map; unable to find closest waypoint ID to given anchor pose");
    log_.error("error finding closest waypoint id to given anchor pose", {{"err", err}, {"anchorPose", pose_text}});
    return Fail(std::move(err));
  }
  // inverse(seed→waypoint) · seed→body cancels the seed frame and leaves the body as seen from the
  // waypoint. The order matters, since matrix products don't commute. With an unrotated waypoint
  // at (5, 0, 0) and a body at (4, 0, 0) the result is (-1, 0, 0).
  const bosdyn::api::SE3Pose waypoint_tform_body = Matrix4ToSpotPose(
      SpotPoseToMatrix4(closest->seed_tform_waypoint()).Inverse().Dot(SpotPoseToMatrix4(seed_tform_body)));
  log_.debug("found closest waypoint to given anchor pose",
             {{"id", closest->id()}, {"anchorPose", pose_text}, {"closestWaypointPose", TextForm(waypoint_tform_body)}});
  // Carries both the derived waypoint pose and the seed pose as given, unlike the waypoint form
  // above, which sets no seed pose.
  auto* guess = request.mutable_initial_guess();
  guess->set_waypoint_id(closest->id());
  *guess->mutable_waypoint_tform_body() = waypoint_tform_body;
  *guess->mutable_seed_tform_body() = seed_tform_body;
  *guess->mutable_timestamp() = time_->GenerateTimestampNowInRobotTime();
  return request;
}

// Runs four steps in order: send, check the answer's status, wait, then ask for the state. The
// first failure returns at once, so a refused request costs no settle time and no state call.
Status DefaultGraphNavClient::TryLocalization(const Context& ctx, const graph_nav_api::SetLocalizationRequest& request) {
  log_.trace("trying localization...", {{"request", TextForm(request)}});
  auto response = CallUnary(ctx, service_clients_lock_, service_client_,
                            &graph_nav_api::GraphNavService::Stub::SetLocalization, request, Redial().get());
  if (!response) {
    log_.error("error setting localization", {{"err", response.error()}, {"response", ""}});
    return Fail(std::move(response.error()));
  }
  // A call that succeeds can still carry a refusal, so the status is checked separately. The
  // impaired status has its own branch to put the reported faults into the error; a null pointer
  // stands for an answer without impaired state.
  Status valid = Ok();
  if (response->status() == graph_nav_api::SetLocalizationResponse::STATUS_ROBOT_IMPAIRED) {
    valid = Fail("impaired status received: {}",
                 GetImpairedStateErrorMsg(response->has_impaired_state() ? &response->impaired_state() : nullptr));
  } else if (response->status() != graph_nav_api::SetLocalizationResponse::STATUS_OK) {
    valid = Fail("received not ok status from set localization request; status: {}",
                 EnumText(graph_nav_api::SetLocalizationResponse::Status_descriptor(), response->status()));
  }
  if (!valid) {
    log_.error("error validating localization response", {{"err", valid.error()}, {"response", TextForm(*response)}});
    return valid;
  }
  log_.trace("waiting for localization state to settle...", {{"settleTime", "10s"}});
  // A false result means the context ended first. Its own error is returned, so callers can tell a
  // cancellation from a failed localisation.
  if (!ctx.wait_until(SteadyClock::now() + kLocalizationSettleTime)) {
    log_.error("context cancelled before localization settle time complete");
    return Fail(ctx.status().error());
  }
  log_.trace("localization settle time complete");
  auto state = GetLocalizationState(ctx);
  if (!state) {
    log_.error("error getting localization state to confirm localization success",
               {{"err", state.error()}, {"response", ""}});
    return Fail(std::move(state.error()));
  }
  // Checks that the poses are present, not what they contain, so a pose at the origin counts. An
  // absent lost_detector_state reads as not lost.
  const bool confirmed = state->has_localization() && state->localization().has_waypoint_tform_body() &&
                         state->localization().has_seed_tform_body() && !state->lost_detector_state().is_lost();
  if (!confirmed) {
    // The same text covers a lost robot and a missing pose, and the tests match it word for word.
    Error err("localization failed; no transform in localization state");
    log_.error("error confirming successful localization", {{"err", err}});
    return Fail(std::move(err));
  }
  log_.trace("successfully localized", {{"response", TextForm(*state)}});
  return Ok();
}

}  // namespace tarvo::spot
