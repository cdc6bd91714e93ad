// "ros.polygon": the newest polygon of a stream as a closed stored path of
// point nodes "ros.polygon.<name>.index-<i>" (type "polygon.node.v1"), each
// placed by a translation-only TRANSFORM edge from the header's frame, the
// path stored under the adapter's name. Every write first deletes the
// previous polygon's nodes and path. A message without a header or a
// polygon, with a null point or with a coordinate that is not finite, is
// refused and changes nothing.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kPolygonType = "ros.polygon";
inline constexpr std::string_view kPolygonNodeType = "polygon.node.v1";

class PolygonAdapter final : public TypedMessageAdapter<ros_types::PolygonStamped> {
 public:
  PolygonAdapter(std::string name, std::shared_ptr<const ComponentDependencies> deps, logging::Logger log);
  bool SetConfig(const nlohmann::json& settings);

 private:
  Result<std::shared_ptr<const void>> Decode(std::string_view json) const override;
  Status ProcessMessage(const Context& ctx, const ros_types::PolygonStamped& message) override;
};

Result<std::shared_ptr<Adapter>> NewPolygonAdapter(const std::string& name,
                                                   std::shared_ptr<const ComponentDependencies> deps,
                                                   const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
