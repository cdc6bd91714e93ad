// "ros.geopose", "ros.geoposestamped" and "ros.navsatfix": one node of a
// dynamic map placed on the WGS84 ellipsoid. Each message's latitude,
// longitude and altitude go onto the "TRANSFORM.ELLIPSOID" edge from the
// node "WGS84" (type "ellipsoid.v1") to the adapter's node as "lat", "lon"
// and "alt". The geographic poses name their node by "node_id" (default the
// adapter's name) of "node_type" (default "FRAME"); a fix names it by
// "frame" (default the adapter's name), always of type "FRAME". Adapters
// with the same node share its edge. A fix outside [-90, 90] degrees of
// latitude or [-180, 180] of longitude, and any message with a number that
// is not finite, is refused at trace level.
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/maps/adapters/ros/frame/frame.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kGeoPoseType = "ros.geopose";
inline constexpr std::string_view kGeoPoseStampedType = "ros.geoposestamped";
inline constexpr std::string_view kNavSatFixType = "ros.navsatfix";
inline constexpr std::string_view kEllipsoidNode = "WGS84";
inline constexpr std::string_view kEllipsoidType = "ellipsoid.v1";
inline constexpr std::string_view kEllipsoidEdgeType = "TRANSFORM.ELLIPSOID";

Result<std::shared_ptr<Adapter>> NewGeoPoseAdapter(const std::string& name,
                                                   std::shared_ptr<const ComponentDependencies> deps,
                                                   const nlohmann::json& settings, logging::Logger log);
Result<std::shared_ptr<Adapter>> NewGeoPoseStampedAdapter(const std::string& name,
                                                          std::shared_ptr<const ComponentDependencies> deps,
                                                          const nlohmann::json& settings, logging::Logger log);
Result<std::shared_ptr<Adapter>> NewNavSatFixAdapter(const std::string& name,
                                                     std::shared_ptr<const ComponentDependencies> deps,
                                                     const nlohmann::json& settings, logging::Logger log);

}  // namespace tarvo::maps::ros
