// Map recording on the robot: start (only undocked, and localised when the
// robot has a map), stop (asked again while the map is not ready), named
// waypoints, and the recording of a dock into the map.
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "corelib/core/clock.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

// A template because the start and the waypoint request are separate message types that merely
// share the field name. Ids of zero or below are dropped without an error, so {0, -3, 7} sends 7
// alone and an empty list leaves the field unset.
template <class Request>
void AddRequiredFiducials(Request& request, const std::vector<std::int32_t>& fiducials) {
  for (const std::int32_t id : fiducials) {
    if (id > 0) {
      request.add_require_fiducials(id);
    }
  }
}

}  // namespace

// The checks run in a fixed order and the first failure ends them: a docked robot is refused
// before its graph is downloaded, and the localisation is asked for only when that graph has
// waypoints.
Status DefaultGraphNavClient::CanStartRecording(const Context& ctx) {
  if (docking_ == nullptr) {
    return Fail("failed to get undocked status: no docking client");
  }
  auto undocked = docking_->IsUndocked(ctx);
  if (!undocked) {
    return Fail(undocked.error().wrap("failed to get undocked status"));
  }
  // The test above asks whether the call worked; the dereference here reads its answer. Without
  // the star a docked robot would pass as undocked.
  if (!*undocked) {
    return Fail("cannot start recording while docked");
  }
  auto graph = DownloadGraph(ctx);
  if (!graph) {
    return Fail(graph.error().wrap("failed to download graph"));
  }
  // A robot without a map may start one anywhere.
  if (*graph == nullptr || (*graph)->waypoints().empty()) {
    return Ok();
  }
  auto state = GetLocalizationState(ctx);
  if (!state) {
    return Fail(state.error().wrap("failed to get localization state"));
  }
  // An unset localization reads as a default message, so a missing localisation and one without a
  // waypoint both end up here.
  if (state->localization().waypoint_id().empty()) {
    return Fail("not localized in current graph");
  }
  return Ok();
}

// Sends a fresh environment holding just the client id and the loop closure switch.
// StartRecordingMap passes false to leave loop closure on; DockAndFinishRecording passes true
// before the robot walks onto the dock.
Status DefaultGraphNavClient::ClearRecordingEnvironment(const Context& ctx, bool disable_loop_closure) {
  log_.debug("clearing recording environment");
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    // The log line must come before the return, which moves the error out of the result.
    log_.error("error getting sublease to clear recording environment", {{"err", sublease.error()}});
    return Fail(std::move(sublease.error()));
  }
  graph_nav_api::SetRecordingEnvironmentRequest request;
  *request.mutable_lease() = *sublease;
  auto* waypoint = request.mutable_environment()->mutable_waypoint_environment();
  waypoint->mutable_client_metadata()->set_client_id(client_id_);
  waypoint->mutable_loop_closure_settings()->set_disable_loop_closure(disable_loop_closure);
  auto response = CallUnary(ctx, service_clients_lock_, recording_service_client_,
                            &graph_nav_api::GraphNavRecordingService::Stub::SetRecordingEnvironment,
                            std::move(request), Redial().get());
  if (!response) {
    log_.error("error setting recording environment", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  log_.debug("successfully cleared recording environment");
  return Ok();
}

// Checks first, then resets the environment, then starts, so a refused start leaves the robot's
// recording environment untouched. A response handed back has STATUS_OK; every other status
// becomes an error.
Result<graph_nav_api::StartRecordingResponse> DefaultGraphNavClient::StartRecordingMap(
    const Context& ctx, const std::vector<std::int32_t>& required_fiducials) {
  if (auto can = CanStartRecording(ctx); !can) {
    return Fail(can.error().wrap("cannot start recording"));
  }
  if (auto cleared = ClearRecordingEnvironment(ctx, false); !cleared) {
    return Fail(std::move(cleared.error()));
  }
  // ClearRecordingEnvironment took a sublease for its own request; the start request gets one of
  // its own.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  graph_nav_api::StartRecordingRequest request;
  *request.mutable_lease() = *sublease;
  AddRequiredFiducials(request, required_fiducials);
  auto response = CallUnary(ctx, service_clients_lock_, recording_service_client_,
                            &graph_nav_api::GraphNavRecordingService::Stub::StartRecording, std::move(request),
                            Redial().get());
  if (!response) {
    return Fail(std::move(response.error()));
  }
  // A call that succeeds can still carry a refusal, so the status is checked apart from the call's
  // result.
  if (response->status() != graph_nav_api::StartRecordingResponse::STATUS_OK) {
    return Fail("failed to start recording; status: {}",
                EnumText(graph_nav_api::StartRecordingResponse::Status_descriptor(), response->status()));
  }
  return response;
}

// Blocks until a recording has started or the context ends, and the empty result means the latter.
// Every failure of StartRecordingMap is retried, also a docked robot, so undocking later is enough
// for a start.
std::optional<graph_nav_api::StartRecordingResponse> DefaultGraphNavClient::AutomaticallyStartRecordingMap(
    const Context& ctx) {
  // The first attempt comes one interval after the call, not at once. Each deadline is counted
  // from the one before, so the time an attempt takes does not add up: a loop begun at T aims at
  // T+1, T+2 and T+3 intervals. The continue below still runs this increment.
  for (auto next = SteadyClock::now() + kRetryAutomaticRecordInterval; ctx.wait_until(next);
       next += kRetryAutomaticRecordInterval) {
    auto started = StartRecordingMap(ctx, {});
    if (!started) {
      log_.warn("failed to start recording map automatically; retrying...", {{"err", started.error()}});
      continue;
    }
    log_.info("successfully started automatic recording of graphnav map");
    return std::move(*started);
  }
  return std::nullopt;
}

// Waits one interval before each request, the first included, and goes round again only for
// STATUS_NOT_READY_YET. Three such answers followed by an OK make four requests, the last one four
// intervals after the call. There is no limit on the attempts; the context is what bounds them.
Result<graph_nav_api::StopRecordingResponse> DefaultGraphNavClient::StopRecordingMap(const Context& ctx) {
  for (auto next = SteadyClock::now() + kRetryStopRecordingInterval;; next += kRetryStopRecordingInterval) {
    if (!ctx.wait_until(next)) {
      return Fail(ctx.status().error());
    }
    // Sublease and request are built anew in each round, since the call below moves the request
    // away.
    auto sublease = lease_->GetSublease();
    if (!sublease) {
      return Fail(std::move(sublease.error()));
    }
    graph_nav_api::StopRecordingRequest request;
    *request.mutable_lease() = *sublease;
    auto response = CallUnary(ctx, service_clients_lock_, recording_service_client_,
                              &graph_nav_api::GraphNavRecordingService::Stub::StopRecording, std::move(request),
                              Redial().get());
    if (!response) {
      return Fail(std::move(response.error()));
    }
    if (response->status() == graph_nav_api::StopRecordingResponse::STATUS_NOT_READY_YET) {
      log_.debug("map not ready yet; retrying stop recording request...", {{"response", TextForm(*response)}});
      continue;
    }
    if (response->status() == graph_nav_api::StopRecordingResponse::STATUS_OK) {
      return response;
    }
    // Any status other than OK and not ready is final and is not retried.
    log_.error("error stopping map recording", {{"response", TextForm(*response)}});
    return Fail("failed to stop recording; status: {}",
                EnumText(graph_nav_api::StopRecordingResponse::Status_descriptor(), response->status()));
  }
}

// Hands the response on as it came; its status is left to the caller.
Result<graph_nav_api::GetRecordStatusResponse> DefaultGraphNavClient::GetRecordingStatus(const Context& ctx) {
  return CallUnary(ctx, service_clients_lock_, recording_service_client_,
                   &graph_nav_api::GraphNavRecordingService::Stub::GetRecordStatus,
                   graph_nav_api::GetRecordStatusRequest{}, Redial().get());
}

Result<graph_nav_api::CreateWaypointResponse> DefaultGraphNavClient::CreateWaypoint(
    const Context& ctx, const CreateWaypointRequest& request) {
  // The pointer is used only during this call, so the address of the caller's request is enough.
  // It is never null on this path.
  return CreateAnnotatedWaypoint(ctx, &request);
}

// The request is checked before a sublease is taken, so one that is null or has no name never
// reaches the robot.
Result<graph_nav_api::CreateWaypointResponse> DefaultGraphNavClient::CreateAnnotatedWaypoint(
    const Context& ctx, const CreateWaypointRequest* request) {
  if (request == nullptr) {
    return Fail(Error("nil request").wrap("invalid request"));
  }
  if (request->WaypointName.empty()) {
    return Fail(Error("waypoint name is empty").wrap("invalid request"));
  }
  log_.debug("creating annotated waypoint", {{"waypointName", request->WaypointName}});
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  graph_nav_api::CreateWaypointRequest rpc;
  rpc.set_waypoint_name(request->WaypointName);
  auto* environment = rpc.mutable_recording_environment()->mutable_waypoint_environment();
  // The name is sent twice, for the waypoint itself and for the environment recorded with it.
  environment->set_name(request->WaypointName);
  environment->mutable_loop_closure_settings()->set_disable_loop_closure(request->DisableLoopClosure);
  *rpc.mutable_lease() = *sublease;
  AddRequiredFiducials(rpc, request->RequiredFiducials);
  auto response = CallUnary(ctx, service_clients_lock_, recording_service_client_,
                            &graph_nav_api::GraphNavRecordingService::Stub::CreateWaypoint, std::move(rpc),
                            Redial().get());
  if (!response) {
    log_.error("error creating waypoint",
               {{"err", response.error()}, {"waypointName", request->WaypointName}, {"response", ""}});
    return Fail(std::move(response.error()));
  }
  if (response->status() != graph_nav_api::CreateWaypointResponse::STATUS_OK) {
    const std::string status = EnumText(graph_nav_api::CreateWaypointResponse::Status_descriptor(), response->status());
    log_.error("not ok status received creating waypoint; status: " + status, {{"status", status}});
    return Fail("not ok status received creating waypoint; status: {}", status);
  }
  log_.debug("successfully created annotated waypoint",
             {{"response", TextForm(*response)}, {"waypointName", request->WaypointName}});
  return response;
}

// Runs the steps strictly in order and returns at the first failure. Nothing is undone then: a
// waypoint already made stays, and the recording is stopped only by the last step.
Status DefaultGraphNavClient::DockAndFinishRecording(const Context& ctx, DockId dock_id) {
  // The finder is passed as a callback over the stored graph. With id 0, no default and no dock in
  // the graph, its error ends the call here, before the robot has moved.
  auto chosen = OverwriteEmptyDockID(dock_id, default_docking_station_id_, [this] { return FindDockingStationId(); }, log_);
  if (!chosen) {
    return Fail(std::move(chosen.error()));
  }
  const DockId id = *chosen;
  log_.info("docking and finishing recording...", {{"dockingStationId", id}});
  if (docking_ == nullptr) {
    return Fail("no docking client");
  }
  // The dock's id doubles as the id of the fiducial that both waypoints require: dock 5 asks for
  // fiducial 5.
  const std::vector<std::int32_t> fiducials{static_cast<std::int32_t>(id)};
  // The walk has to come before the waypoint, which is recorded where the robot stands.
  if (auto walked = docking_->DockPrepPose(ctx, id); !walked) {
    log_.error("error going to dock prep pose to create waypoint", {{"err", walked.error()}});
    return walked;
  }
  // FindDockingStationId and GetDockPrepPoseAnchor recognise a dock by this wording, for instance
  // "Dock 5 Prep Pose". Changing the text here alone would make recorded docks impossible to find.
  const CreateWaypointRequest prep{
      .WaypointName = fmt::format("Dock {} Prep Pose", id), .RequiredFiducials = fiducials, .DisableLoopClosure = true};
  if (auto created = CreateAnnotatedWaypoint(ctx, &prep); !created) {
    return Fail(std::move(created.error()));
  }
  // The waypoint requests carry their own loop closure switch; this one covers what is recorded on
  // the way from the prep pose to the dock.
  if (auto cleared = ClearRecordingEnvironment(ctx, true); !cleared) {
    return Fail(cleared.error().wrap("failed to clear recording environment for docking and finishing recording"));
  }
  if (auto docked = docking_->Dock(ctx, id); !docked) {
    log_.error("error going to dock to create waypoint", {{"err", docked.error()}});
    return docked;
  }
  // Without "Prep Pose" in it, this name is not taken for a prep waypoint by the dock search.
  const CreateWaypointRequest dock{
      .WaypointName = fmt::format("Dock {}", id), .RequiredFiducials = fiducials, .DisableLoopClosure = true};
  if (auto created = CreateAnnotatedWaypoint(ctx, &dock); !created) {
    return Fail(std::move(created.error()));
  }
  // Must come last, as both waypoints are created in the running recording. It takes at least one
  // stop interval.
  if (auto stopped = StopRecordingMap(ctx); !stopped) {
    return Fail(std::move(stopped.error()));
  }
  log_.info("successfully docked and finished recording", {{"dockingStationId", id}});
  return Ok();
}

}  // namespace tarvo::spot
