// "ros.path": the newest planned path of a stream as a stored path under
// the adapter's name: member nodes "ros.path.<name>.index-<i>" (type
// "path.node.v1"), each placed by a TRANSFORM edge from its pose's own
// frame. Every message replaces the stored path whole in one transaction;
// an empty path deletes it and writes nothing else. A message without a
// header or poses, with a pose lacking its header or any part of its pose,
// or with a number that is not finite, is refused and changes nothing.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kPathType = "ros.path";
inline constexpr std::string_view kPathNodeType = "path.node.v1";

class PathAdapter final : public TypedMessageAdapter<ros_types::Path> {
 public:
  PathAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);
  bool SetConfig(const nlohmann::json& settings) { return SetSource(settings); }

 private:
  Status ProcessMessage(const Context& ctx, const ros_types::Path& message) override;
};

Result<std::shared_ptr<Adapter>> NewPathAdapter(const std::string& name,
                                                std::shared_ptr<const ComponentDependencies> deps,
                                                const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
