/*
 * Places one node in the map graph from each odometry message that passes Check. SetConfig must
 * have succeeded first, since it sets the node's id and type; ProcessMessage then computes the
 * pose matrix and writes node and edge in one ReadWrite call.
 */
#include "internal/maps/adapters/ros/odometry/odometry.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/writes.h"

namespace tarvo::maps::ros {

namespace {

constexpr FrameTexts kTexts{
    .type = kOdometryType,
    .sourceParse = "unable to parse odometry source uri",
    .decodeFailure = "error unmarshalling Odometry message",
    .processFailure = "failed to add odometry to map",
};

}  // namespace

OdometryAdapter::OdometryAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps,
                                 logging::Logger log)
    : TypedMessageAdapter(std::move(name), std::move(deps), std::move(log), kTexts) {}

bool OdometryAdapter::SetConfig(const nlohmann::json& settings) {
  // Without a source nothing else is read, and the id and type keep their previous values.
  if (!SetSource(settings)) {
    return false;
  }
  nodeID_ = StringSetting(settings, "node_id").value_or(name());
  nodeType_ = StringSetting(settings, "node_type").value_or(std::string(kFrameType));
  return true;
}

// Tests from the outside in, so each pointer is known before it is followed. The prefix makes
// inner reasons read like "pose.pose.orientation is nil".
Result<transform::Matrix4> OdometryAdapter::Check(const ros_types::Odometry& message) {
  if (!message.Header) {
    return Fail("header is nil");
  }
  if (!message.Pose) {
    return Fail("pose is nil");
  }
  return PoseMatrix(message.Pose->Pose, "pose.pose.");
}

Status OdometryAdapter::ProcessMessage(const Context& ctx, const ros_types::Odometry& message) {
  auto matrix = Check(message);
  if (!matrix) {
    // An incomplete message is traced and counts as handled, not as a processing failure.
    log().trace("invalid Odometry message", {{"error", matrix.error()}});
    return Ok();
  }
  auto graph = Graph();
  if (!graph) {
    return std::unexpected(graph.error());
  }
  // Check has already ensured the header that is dereferenced here.
  return (*graph)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) {
    return PlaceNode(m, message.Header->FrameId, nodeID_, nodeType_, *matrix);
  });
}

Result<std::shared_ptr<Adapter>> NewOdometryAdapter(const std::string& name,
                                                    std::shared_ptr<const ComponentDependencies> deps,
                                                    const nlohmann::json& settings, logging::Logger log) {
  return Configure<OdometryAdapter>(deps, settings, [&] { return std::make_shared<OdometryAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
