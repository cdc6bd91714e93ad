// The publishing tasks of the map: the periodic graph download into the
// store, the graph (raw and as GeoJSON), the recording status, the waypoint
// count, the localisation (with the anchor frame as ROS odometry), the
// navigation status and the current anchoring. Every tick but the
// download's asks for subscribers before any call or conversion.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/periodic.h"
#include "corelib/core/task.h"
#include "internal/shared/ros-types/ros_types_json.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/geometry.h"

namespace tarvo::spot {
namespace {

// A JSON document whose members keep their order on the wire (the generic
// tree would sort them).
class OrderedDocument final : public types::PayloadObject, public types::OrderedEncoder {
 public:
  explicit OrderedDocument(nlohmann::ordered_json document) : document_(std::move(document)) {}
  // Parsing the text into the plain json type gives up the member order, since that type sorts its
  // keys. Callers that need the order use the two encoders below.
  Result<nlohmann::json> ToJSONValue() const override { return nlohmann::json::parse(document_.dump()); }
  Result<types::Bytes> EncodeOrderedJSON() const override { return document_.dump(); }
  Result<types::Bytes> EncodeOrderedCBOR() const override {
    const auto bytes = nlohmann::ordered_json::to_cbor(document_);
    return types::Bytes(bytes.begin(), bytes.end());
  }

 private:
  nlohmann::ordered_json document_;
};

}  // namespace

// The document is taken by value and moved into a shared const object, so the payload stays valid
// and unchanged after the caller returns.
void SendOrderedDocument(SpotSourcer& sourcer, std::string_view topic, nlohmann::ordered_json document,
                         types::Metadata metadata) {
  sourcer.SendTelemetryMessage(
      std::string(topic),
      types::NewTelemetryMessage(types::NewValuePayload(std::make_shared<const OrderedDocument>(std::move(document))),
                                 std::move(metadata)));
}

void DefaultGraphNavClient::PublishGraphInfo(const Context& ctx, std::chrono::nanoseconds download_interval) {
  // Zero and negative intervals both mean the default, so the download task always gets a positive
  // period.
  if (download_interval <= std::chrono::nanoseconds::zero()) {
    download_interval = kDefaultDownloadGraphInterval;
  }
  // The polls: each pass on a task started for it, the first one period
  // after the start; a tick while its last pass still runs is skipped, and
  // one whose topics nobody watches starts nothing.
  constexpr std::string_view kName = "graphnav-publish";
  const auto watched = [this](std::initializer_list<std::string_view> topics) {
    // The topics are copied into a vector because the array behind an initializer_list is gone
    // once this call ends, while the check runs on later ticks. One watched topic is enough to
    // make the pass due.
    return core::PeriodicTask::Options{
        .due = [this, topics = std::vector<std::string_view>(topics)] {
          return sourcer_ != nullptr && std::any_of(topics.begin(), topics.end(), [this](std::string_view topic) {
                   return sourcer_->IsSubscribed({topic});
                 });
        }};
  };
  // Has no subscriber check, because the stored graph serves more than a topic: GetNumWaypoints,
  // for one, reads it.
  const core::PeriodicTask download(ctx, kName, download_interval, [this](const Context& c) { DownloadGraphPass(c); });
  const core::PeriodicTask graph(ctx, kName, kGraphNavPublishInterval, [this](const Context&) { PublishGraphTelemetry(); });
  const core::PeriodicTask recording(ctx, kName, kGraphNavPublishInterval,
                                     [this](const Context& c) { PublishRecordingStatusPass(c); },
                                     watched({kIsRecordingMapTopic}));
  const core::PeriodicTask waypoints(ctx, kName, kGraphNavPublishInterval,
                                     [this](const Context&) { PublishNumberOfWaypointsPass(); },
                                     watched({kWaypointsTopic}));
  // One state request feeds all three topics, so interest in any of them starts the pass.
  const core::PeriodicTask localisation(ctx, kName, kPublishLocalisationInterval,
                                        [this](const Context& c) { PublishLocalizationStatusPass(c); },
                                        watched({kLocalizationStatusTopic, kIsSpotLostTopic, kRosAnchorTopic}));
  // These two methods run loops of their own until the context ends, so they get plain tasks
  // instead of periodic ones.
  core::TaskGroup publish_wg(ctx, std::string(kName));
  publish_wg.spawn([this](const Context& c) { PublishNavigationStatus(c); });
  publish_wg.spawn([this](const Context& c) { PublishCurrentAnchorings(c); });
  publish_wg.wait();
  // The periodic tasks are locals of this method. Waiting for the context here keeps them in scope
  // even if both loops have already returned.
  ctx.wait();
}

// The download and the transforms are finished before the lock is taken, so readers are not held
// up by the robot and a failure in either leaves the old data in place. Both parts are then
// replaced under one lock, so a reader never pairs a new graph with old transforms.
Status DefaultGraphNavClient::DownloadGraphAndUpdateStorage(const Context& ctx) {
  auto graph = DownloadGraph(ctx);
  if (!graph) {
    return Fail(std::move(graph.error()));
  }
  // Works on a borrowed pointer, so it has to come before the graph is moved into the store.
  auto tree = BuildAnchorToWaypointTransforms(graph->get());
  if (!tree) {
    return Fail(std::move(tree.error()));
  }
  core::WriterLock held(graph_storage_lock_);
  graph_storage_.Graph.Graph = std::move(*graph);
  graph_storage_.AnchorToWaypointTransforms = std::move(*tree);
  return Ok();
}

void DefaultGraphNavClient::DownloadGraphPass(const Context& ctx) {
  // Having no graph is an expected state and is not logged, as it could otherwise repeat at every
  // download.
  if (auto updated = DownloadGraphAndUpdateStorage(ctx); !updated && !updated.error().is(ErrNoGraph)) {
    log_.error("failed to download graph and update storage", {{"err", updated.error()}});
  }
}

void DefaultGraphNavClient::PublishRecordingStatusPass(const Context& ctx) {
  // Asked again although the task has its own check, as the last subscriber may have left in
  // between. It also spares the robot a call if the pass is started some other way.
  if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kIsRecordingMapTopic})) {
    return;
  }
  auto status = GetRecordingStatus(ctx);
  if (!status) {
    log_.error("failed to get recording status for publishing", {{"err", status.error()}});
    return;
  }
  sourcer_->SendPlainValue(kIsRecordingMapTopic, status->is_recording());
}

std::size_t DefaultGraphNavClient::GetNumWaypoints() const {
  core::ReaderLock held(graph_storage_lock_);
  const auto& graph = graph_storage_.Graph.Graph;
  // Null until a first download has succeeded, which counts as 0 waypoints.
  return graph == nullptr ? 0 : static_cast<std::size_t>(graph->waypoints_size());
}

void DefaultGraphNavClient::PublishNumberOfWaypointsPass() {
  if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kWaypointsTopic})) {
    return;
  }
  // The count comes from the store and not from the robot, so it is as old as the last successful
  // download.
  sourcer_->SendPlainValue(kWaypointsTopic, GetNumWaypoints());
}

void DefaultGraphNavClient::PublishLocalizationStatusPass(const Context& ctx) {
  if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kLocalizationStatusTopic, kIsSpotLostTopic, kRosAnchorTopic})) {
    return;
  }
  auto state = GetLocalizationState(ctx);
  if (!state) {
    log_.error("unable to get localisation state from spot", {{"err", state.error()}});
    return;
  }
  // Sends a copy, because state is still read below for the lost flag and the odometry.
  sourcer_->SendValueMessage(kLocalizationStatusTopic,
                             std::make_shared<graph_nav_api::GetLocalizationStateResponse>(*state), {});
  // Four conditions must hold together. A body pose relative to a waypoint but none relative to
  // the seed frame, for example, is published as lost even if the lost detector reports nothing.
  const bool localised = state->has_localization() && state->localization().has_waypoint_tform_body() &&
                         state->localization().has_seed_tform_body() && !state->lost_detector_state().is_lost();
  sourcer_->SendPlainValue(kIsSpotLostTopic, !localised);
  SendAnchorFrameAsROSOdom(*state);
}

// Uses sourcer_ without a null test, so the caller must have made it, as
// PublishLocalizationStatusPass does at its start.
void DefaultGraphNavClient::SendAnchorFrameAsROSOdom(const graph_nav_api::GetLocalizationStateResponse& state) {
  if (!sourcer_->IsSubscribed({kRosAnchorTopic}) || !state.has_localization() ||
      !state.localization().has_seed_tform_body()) {
    return;
  }
  // Missing kinematics are passed as a null pointer, so the conversion can tell them from a
  // message full of zeros.
  const ros_types::Odometry odometry = CreateRosOdomFromSpotPose(
      state.localization().seed_tform_body(), state.has_robot_kinematics() ? &state.robot_kinematics() : nullptr,
      "seed", "body", localisation_state_sequence_number_, false);
  // A pose the JSON text cannot carry sends nothing and keeps the sequence
  // number.
  bool finite = true;
  // Parts that are absent are skipped and count as finite. A single NaN or infinity in the
  // position or orientation is enough to stop the send.
  if (odometry.Pose && odometry.Pose->Pose) {
    const auto& pose = *odometry.Pose->Pose;
    if (pose.Position) {
      finite = finite && std::isfinite(pose.Position->X) && std::isfinite(pose.Position->Y) &&
               std::isfinite(pose.Position->Z);
    }
    if (pose.Orientation) {
      finite = finite && std::isfinite(pose.Orientation->X) && std::isfinite(pose.Orientation->Y) &&
               std::isfinite(pose.Orientation->Z) && std::isfinite(pose.Orientation->W);
    }
  }
  if (!finite) {
    log_.error("failed to create a ros odom message from seed frame", {{"err", Error("pose is not finite")}});
    return;
  }
  nlohmann::ordered_json document = ros_types::ToJSON(odometry);
  SendOrderedDocument(*sourcer_, kRosAnchorTopic, std::move(document), {{"ros.type", "nav_msgs/Odometry"}});
  // Counted up only after a send, so skipped poses leave no gap: if the pose meant for number 7 is
  // not finite, the next good one goes out as 7.
  ++localisation_state_sequence_number_;
}

}  // namespace tarvo::spot
