/*
 * Two adapters share one way of writing: each turns its message into a matrix with PoseMatrix and
 * hands it to Place, which runs PlaceNode in a read-write call on the map. They differ in where
 * the parent frame comes from: PoseAdapter takes it from its settings, PoseStampedAdapter from
 * each message's header. SetConfig fills the node fields that ProcessMessage reads, so it has to
 * succeed before messages are handled. A message that gives no matrix is traced and dropped with
 * Ok.
 */
#include "internal/maps/adapters/ros/pose/pose.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

constexpr FrameTexts kPoseTexts{
    .type = kPoseType,
    .sourceParse = "unable to parse pose source uri",
    .decodeFailure = "error unmarshalling Pose message",
    .processFailure = "failed to add pose to map",
};
constexpr FrameTexts kPoseStampedTexts{
    .type = kPoseStampedType,
    .sourceParse = "unable to parse posestamped source uri",
    .decodeFailure = "error unmarshalling PoseStamped message",
    .processFailure = "failed to add pose to map",
};

// Takes the result of Graph() unopened, so that both callers leave the check for a missing graph
// to this one place.
Status Place(const Context& ctx, const Result<std::shared_ptr<graph::Map>>& graph, const std::string& parent,
             const std::string& node, const std::string& nodeType, const transform::Matrix4& m) {
  if (!graph) {
    return std::unexpected(graph.error());
  }
  return (*graph)->ReadWrite(
      ctx, [&](const Context&, graph::MapAccessor map) { return PlaceNode(map, parent, node, nodeType, m); });
}

}  // namespace

PoseAdapter::PoseAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log)
    : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log), kPoseTexts) {}

bool PoseAdapter::SetConfig(const nlohmann::json& settings) {
  // The source is checked first, so settings that lack both source and parent_frame draw only the
  // complaint about the source.
  if (!SetSource(settings)) {
    return false;
  }
  auto parent = StringSetting(settings, "parent_frame");
  if (!parent) {
    log().warn("adapter requires parent_frame");
    return false;
  }
  // The fields are set only once every check has passed; refused settings leave them as they were.
  parentFrame_ = std::move(*parent);
  // A node_id that is not a string falls back to the adapter's name, just like an absent one.
  nodeID_ = StringSetting(settings, "node_id").value_or(name());
  nodeType_ = StringSetting(settings, "node_type").value_or(std::string(kFrameType));
  return true;
}

Status PoseAdapter::ProcessMessage(const Context& ctx, const ros_types::Pose& message) {
  // The pose is the whole message, so the prefix is empty and a reason reads "orientation is nil".
  auto matrix = PoseMatrix(message, "");
  if (!matrix) {
    log().trace("invalid Pose message", {{"error", matrix.error()}});
    return Ok();
  }
  return Place(ctx, Graph(), parentFrame_, nodeID_, nodeType_, *matrix);
}

PoseStampedAdapter::PoseStampedAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps,
                                       logging::Logger log)
    : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log), kPoseStampedTexts) {}

// No parent_frame is asked for, since each message brings its own.
bool PoseStampedAdapter::SetConfig(const nlohmann::json& settings) {
  if (!SetSource(settings)) {
    return false;
  }
  nodeID_ = StringSetting(settings, "node_id").value_or(name());
  nodeType_ = StringSetting(settings, "node_type").value_or(std::string(kFrameType));
  return true;
}

Status PoseStampedAdapter::ProcessMessage(const Context& ctx, const ros_types::PoseStamped& message) {
  // The header is tested first, so a message without header and pose reports only the header. The
  // prefix gives reasons such as "pose.position is nil".
  Result<transform::Matrix4> matrix = message.Header ? PoseMatrix(message.Pose, "pose.") : Fail("header is nil");
  if (!matrix) {
    log().trace("invalid PoseStamped message", {{"error", matrix.error()}});
    return Ok();
  }
  // The header can be dereferenced here because a missing one has already returned above. Its
  // frame goes on unchanged: "/odom" keeps its slash.
  return Place(ctx, Graph(), message.Header->FrameId, nodeID_, nodeType_, *matrix);
}

Result<std::shared_ptr<Adapter>> NewPoseAdapter(const std::string& name,
                                                std::shared_ptr<const ComponentDependencies> deps,
                                                const nlohmann::json& settings, logging::Logger log) {
  // Construction is left to Configure, which applies the settings to the new adapter; a SetConfig
  // that returns false makes the whole call fail.
  return Configure<PoseAdapter>(deps, settings, [&] { return std::make_shared<PoseAdapter>(name, deps, log); });
}

Result<std::shared_ptr<Adapter>> NewPoseStampedAdapter(const std::string& name,
                                                       std::shared_ptr<const ComponentDependencies> deps,
                                                       const nlohmann::json& settings, logging::Logger log) {
  return Configure<PoseStampedAdapter>(deps, settings,
                                       [&] { return std::make_shared<PoseStampedAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
