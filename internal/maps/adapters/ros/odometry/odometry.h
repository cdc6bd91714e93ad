// "ros.odometry": keeps one node of a dynamic map where an odometry stream
// says it is. For the newest message it makes sure of the node of the
// header's frame (type "FRAME") and of the node "node_id" (default the
// adapter's name) of "node_type" (default "FRAME"), and sets the
// "TRANSFORM" edge from the frame to the node to the pose (orientation
// normalised). Existing nodes keep their type; a message in another frame
// adds a second parent edge and leaves the first with its last matrix.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kOdometryType = "ros.odometry";

class OdometryAdapter final : public TypedMessageAdapter<ros_types::Odometry> {
 public:
  OdometryAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);

  bool SetConfig(const nlohmann::json& settings);

  // The pose's matrix, or the reason the message is refused ("header is
  // nil", ...).
  static Result<transform::Matrix4> Check(const ros_types::Odometry& message);

 private:
  Status ProcessMessage(const Context& ctx, const ros_types::Odometry& message) override;

  std::string nodeID_;
  std::string nodeType_;
};

Result<std::shared_ptr<Adapter>> NewOdometryAdapter(const std::string& name,
                                                    std::shared_ptr<const ComponentDependencies> deps,
                                                    const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
