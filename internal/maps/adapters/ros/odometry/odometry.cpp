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
  if (!SetSource(settings)) {
    return false;
  }
  nodeID_ = StringSetting(settings, "node_id").value_or(name());
  nodeType_ = StringSetting(settings, "node_type").value_or(std::string(kFrameType));
  return true;
}

std::optional<std::string> OdometryAdapter::Invalid(const ros_types::Odometry& message) {
  if (!message.Header) {
    return "header is nil";
  }
  if (!message.Pose) {
    return "pose is nil";
  }
  if (!message.Pose->Pose) {
    return "pose.pose is nil";
  }
  if (!message.Pose->Pose->Position) {
    return "pose.pose.position is nil";
  }
  if (!message.Pose->Pose->Orientation) {
    return "pose.pose.orientation is nil";
  }
  if (!IsFinite(*message.Pose->Pose)) {
    return "pose.pose is not finite";
  }
  return std::nullopt;
}

Status OdometryAdapter::ProcessMessage(const Context& ctx, const ros_types::Odometry& message) {
  if (auto reason = Invalid(message)) {
    log().trace("invalid Odometry message", {{"error", *reason}});
    return Ok();
  }
  auto matrix = message.Pose->Pose->ToMatrix4();
  if (!matrix || !IsFinite(*matrix)) {
    log().trace("invalid Odometry message", {{"error", matrix ? "pose.pose is not finite" : matrix.error().what()}});
    return Ok();
  }
  auto graph = Graph();
  if (!graph) {
    return std::unexpected(graph.error());
  }
  const std::string& frame = message.Header->FrameId;
  return (*graph)->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    if (auto added = EnsureNode(m, frame, std::string(kFrameType)); !added) {
      return Fail(std::move(added.error()), "failed to create parent frame node: {}", frame);
    }
    if (auto added = EnsureNode(m, nodeID_, nodeType_); !added) {
      return Fail(std::move(added.error()), "failed to create node: {}", nodeID_);
    }
    return SetTransformEdge(m, frame, nodeID_, *matrix);
  });
}

Result<std::shared_ptr<Adapter>> NewOdometryAdapter(const std::string& name,
                                                    std::shared_ptr<const ComponentDependencies> deps,
                                                    const nlohmann::json& settings, logging::Logger log) {
  return Configure<OdometryAdapter>(deps, settings, [&] { return std::make_shared<OdometryAdapter>(name, deps, log); });
}

}  // namespace tarvo::maps::ros
