// Docks named in the stored map: the walk to a dock's preparation pose (its
// recorded waypoint, else 2 m in front of its anchored fiducial), and the
// first dock the map names.
#include <string>
#include <utility>

#include <fmt/format.h>
#include <re2/re2.h>

#include "bosdyn/api/geometry.pb.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

// For dock 520 this gives "Dock 520 Prep Pose". FindDockingStationId parses the same wording, so
// the two must change together.
std::string DockPrepPoseName(DockId dock_id) { return fmt::format("Dock {} Prep Pose", dock_id); }

}  // namespace

// The preparation pose of a dock from its fiducial's pose in the seed
// frame: the fiducial's z axis turned into the pose's x axis, 2 m out.
bosdyn::api::SE3Pose CalculateDockPrepPoseAnchor(const bosdyn::api::SE3Pose& seed_tform_fiducial) {
  // The offset is the rightmost factor, so it applies in the frame already turned by the fiducial
  // transform. Its 2 m along x therefore lie along the fiducial's z axis, wherever the fiducial
  // stands in the seed frame.
  transform::Matrix4 offset = NewMatrix4FromQuaternionAndTranslation(transform::Quaternion{0, 0, 0, 1},
                                                                     transform::Vector3{kDockPrepPoseOffset, 0, 0});
  return Matrix4ToSpotPose(SpotPoseToMatrix4(seed_tform_fiducial).Dot(FiducialToRegularPoseTransform()).Dot(offset));
}

// Both results start as failures and are overwritten as the search gets further, so the error left
// at the end names the step that stopped it. With no graph loaded, both first errors stand.
Result<bosdyn::api::SE3Pose> DefaultGraphNavClient::GetDockPrepPoseAnchor(DockId dock_id) {
  Result<bosdyn::api::SE3Pose> from_graph = Fail("no prep pose found for dock id: {}", dock_id);
  Result<bosdyn::api::SE3Pose> from_fiducial = Fail("unable to find dock fiducial in world object anchors");
  {
    // The lock covers the whole search, since candidate points into the stored graph. The poses
    // are copied into the results, so logging can wait until it is released.
    core::ReaderLock held(graph_storage_lock_);
    const auto& graph = graph_storage_.Graph.Graph;
    if (graph != nullptr) {
      // The last waypoint whose name holds the dock's preparation name.
      const std::string name = DockPrepPoseName(dock_id);
      const graph_nav_api::Waypoint* candidate = nullptr;
      for (const auto& waypoint : graph->waypoints()) {
        // The name may have other text around it. The space after the number keeps docks apart:
        // "Dock 52 Prep Pose" is not found in "Dock 520 Prep Pose".
        if (waypoint.annotations().name().find(name) != std::string::npos) {
          candidate = &waypoint;
        }
      }
      if (candidate != nullptr) {
        // Replaces the first error, so the log can tell a waypoint without an anchor from a
        // missing waypoint.
        from_graph = Fail("no anchor found for dock prep pose waypoint id: {}", candidate->id());
        for (const auto& anchor : graph->anchoring().anchors()) {
          if (anchor.id() == candidate->id()) {
            from_graph = anchor.seed_tform_waypoint();
            break;
          }
        }
      }
      // The fiducial is also tried when the waypoint exists but has no anchor.
      if (!from_graph) {
        // Anchored objects carry their ids as text, so dock 520 is looked up as "520".
        const std::string id = std::to_string(dock_id);
        for (const auto& object : graph->anchoring().objects()) {
          if (object.id() == id) {
            from_fiducial = CalculateDockPrepPoseAnchor(object.seed_tform_object());
            break;
          }
        }
      }
    }
  }
  if (from_graph) {
    return from_graph;
  }
  log_.warn("error getting dock prep pose in graph; attempting to manually calculate the prep pose",
            {{"err", from_graph.error()}, {"dockId", dock_id}});
  if (!from_fiducial) {
    log_.error("error navigating next to dock using calculated prep pose",
               {{"err", from_fiducial.error()}, {"dockId", dock_id}});
  }
  // If both ways failed, the caller gets the fiducial's error; the waypoint's appears only in the
  // warning above.
  return from_fiducial;
}

// Takes the first matching waypoint in the graph's order.
Result<DockId> DefaultGraphNavClient::FindDockingStationId() {
  static const re2::RE2 pattern(R"(Dock (\d+) Prep Pose)");
  core::WriterLock held(graph_storage_lock_);
  const auto& graph = graph_storage_.Graph.Graph;
  if (graph == nullptr) {
    return Fail("graph not loaded");
  }
  for (const auto& waypoint : graph->waypoints()) {
    std::uint32_t id = 0;
    // A number too large for 32 bits does not count as a match, and the search goes on with the
    // next waypoint.
    if (re2::RE2::PartialMatch(waypoint.annotations().name(), pattern, &id)) {
      return DockId{id};
    }
  }
  return Fail("no dock found in graph");
}

Status DefaultGraphNavClient::StopRecordingIfRecording(const Context& ctx) {
  // The status is asked first, so no stop request is sent when nothing is being recorded.
  auto status = GetRecordingStatus(ctx);
  if (!status) {
    return Fail(std::move(status.error()));
  }
  if (!status->is_recording()) {
    return Ok();
  }
  auto stopped = StopRecordingMap(ctx);
  if (!stopped) {
    return Fail(std::move(stopped.error()));
  }
  return Ok();
}

Status DefaultGraphNavClient::NavigateNextToDock(const Context& ctx, DockId dock_id) {
  // The id is settled before anything else, with the default and the map search at hand for an
  // empty one. From here on only the chosen id is used, also in the logs.
  auto chosen = OverwriteEmptyDockID(dock_id, default_docking_station_id_, [this] { return FindDockingStationId(); }, log_);
  if (!chosen) {
    return Fail(std::move(chosen.error()));
  }
  const DockId id = *chosen;
  // A recording that cannot be stopped is logged but does not prevent the walk, unlike a missing
  // pose, which ends it.
  if (auto stopped = StopRecordingIfRecording(ctx); !stopped) {
    log_.error("error stopping recording", {{"err", stopped.error()}, {"dockId", id}});
  }
  auto pose = GetDockPrepPoseAnchor(id);
  if (!pose) {
    log_.error("error getting dock prep pose", {{"err", pose.error()}, {"dockId", id}});
    return Fail(std::move(pose.error()));
  }
  log_.debug("dock prep pose found", {{"pose", TextForm(*pose)}, {"dockId", id}});
  NavigateToAnchorParams params{.AnchorGoal = *pose, .DisableTimeout = true};
  // The optional parameters must be created before they are filled in below.
  params.TravelParams.emplace();
  params.TravelParams->set_feature_quality_tolerance(
      graph_nav_api::TravelParams::TOLERANCE_IGNORE_POOR_FEATURE_QUALITY);
  // Gives a blocked path 20 seconds; the timeout of the navigation itself is disabled above.
  params.TravelParams->mutable_blocked_path_wait_time()->set_seconds(20);
  if (auto navigated = NavigateToAnchor_Blocking(ctx, params); !navigated) {
    log_.error("error navigating to dock", {{"err", navigated.error()}, {"dockId", id}});
    return navigated;
  }
  log_.debug("successfully navigated to dock", {{"dockId", id}});
  return Ok();
}

}  // namespace tarvo::spot
