// Map writes and message checks the ROS adapters share.
#pragma once

#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/objects.h"
#include "corelib/transform/transform.h"
#include "internal/shared/ros-types/ros_types.h"

namespace tarvo::maps::ros {

inline constexpr std::string_view kFrameType = "FRAME";

// Adds the node unless one of the id exists (kept as it is, whatever its
// type); any other failure is returned.
Status EnsureNode(const graph::MapAccessor& map, const std::string& id, const std::string& type);

// {"TransformMatrix": the 16 numbers of m}.
graph::DataMap TransformData(const transform::Matrix4& m);

// The "TRANSFORM" edge from one node to the other with the matrix: added,
// or, when it exists, its matrix replaced in place.
Status SetTransformEdge(const graph::MapAccessor& map, const std::string& from, const std::string& to,
                        const transform::Matrix4& m);

// Makes sure of the parent node (type "FRAME") and of the node (of its
// type), then sets the TRANSFORM edge between them to the matrix: "failed to
// create parent frame node: <id>" or "failed to create node: <id>" around
// the cause when a node cannot be added.
Status PlaceNode(const graph::MapAccessor& map, const std::string& parent, const std::string& node,
                 const std::string& nodeType, const transform::Matrix4& m);

// The matrix of a pose whose every part is present and finite, or the
// reason it has none ("position is nil", "orientation is nil", "pose is not
// finite"); the names of the parts start with prefix ("pose." gives
// "pose.position is nil").
Result<transform::Matrix4> PoseMatrix(const std::optional<ros_types::Pose>& pose, std::string_view prefix);

// Whether every number of the pose's position and orientation is finite
// (the map's JSON cannot hold NaN or infinity). Absent parts count as finite.
bool IsFinite(const ros_types::Pose& pose);
// Whether every number of the matrix is finite.
bool IsFinite(const transform::Matrix4& m);

}  // namespace tarvo::maps::ros
