// "ros.posearray": the newest pose array of a stream as pose nodes of a
// dynamic map. The parent node "node_id" of "node_type" (made once, never
// removed) holds each pose node "<node_id>.pose-<i>" (type "FRAME", i its
// index in the message) by an edge of "edge_type"; a TRANSFORM edge from the
// array's frame places it. Every write first deletes the targets of the
// parent's "edge_type" edges, so the map shows exactly the newest array; an
// invalid pose is skipped and keeps the numbering of the rest. A message
// without a header or a list of poses, or with a number that is not finite,
// is refused and changes nothing.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kPoseArrayType = "ros.posearray";

class PoseArrayAdapter final : public TypedMessageAdapter<ros_types::PoseArray> {
 public:
  PoseArrayAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);
  bool SetConfig(const nlohmann::json& settings);

 private:
  Status ProcessMessage(const Context& ctx, const ros_types::PoseArray& message) override;

  std::string parentNodeID_;
  std::string parentType_;
  std::string edgeType_;
};

Result<std::shared_ptr<Adapter>> NewPoseArrayAdapter(const std::string& name,
                                                     std::shared_ptr<const ComponentDependencies> deps,
                                                     const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
