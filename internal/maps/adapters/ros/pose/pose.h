// "ros.pose" and "ros.posestamped": one node of a dynamic map kept at the
// newest pose of a stream. The node "node_id" (default the adapter's name)
// of "node_type" (default "FRAME") hangs by a TRANSFORM edge, updated in
// place, under its parent frame: the setting "parent_frame" (required) for
// "ros.pose", each message's header frame, as sent, for "ros.posestamped".
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kPoseType = "ros.pose";
inline constexpr std::string_view kPoseStampedType = "ros.posestamped";

class PoseAdapter final : public TypedMessageAdapter<ros_types::Pose> {
 public:
  PoseAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);
  bool SetConfig(const nlohmann::json& settings);

 private:
  Status ProcessMessage(const Context& ctx, const ros_types::Pose& message) override;

  std::string parentFrame_;
  std::string nodeID_;
  std::string nodeType_;
};

class PoseStampedAdapter final : public TypedMessageAdapter<ros_types::PoseStamped> {
 public:
  PoseStampedAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);
  bool SetConfig(const nlohmann::json& settings);

 private:
  Status ProcessMessage(const Context& ctx, const ros_types::PoseStamped& message) override;

  std::string nodeID_;
  std::string nodeType_;
};

Result<std::shared_ptr<Adapter>> NewPoseAdapter(const std::string& name,
                                                std::shared_ptr<const ComponentDependencies> deps,
                                                const nlohmann::json& settings, logging::Logger log);
Result<std::shared_ptr<Adapter>> NewPoseStampedAdapter(const std::string& name,
                                                       std::shared_ptr<const ComponentDependencies> deps,
                                                       const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
