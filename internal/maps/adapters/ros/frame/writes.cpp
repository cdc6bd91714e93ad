/*
 * Writes nodes and transform edges so that repeating a write is harmless, and turns ROS poses into
 * matrices that can be stored. PlaceNode builds on EnsureNode and SetTransformEdge, in that order,
 * because the edge needs both of its ends. All three take an accessor, so they run inside a
 * transaction the caller has opened. PoseMatrix uses both IsFinite checks, one on the pose and one
 * on the matrix made from it.
 */
#include "internal/maps/adapters/ros/frame/writes.h"

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/errors.h"
#include "corelib/graph/transform_edge.h"

namespace tarvo::maps::ros {

Status EnsureNode(const graph::MapAccessor& map, const std::string& id, const std::string& type) {
  auto [node, status] = map.AddNewNode(id, type, {}, {}, {});
  if (!status && !status.error().is(graph::ErrExists)) {
    return status;
  }
  return Ok();
}

graph::DataMap TransformData(const transform::Matrix4& m) {
  return {{std::string(graph::kTransformMatrixKey), nlohmann::json(m.Slice())}};
}

Status SetTransformEdge(const graph::MapAccessor& map, const std::string& from, const std::string& to,
                        const transform::Matrix4& m) {
  auto [edge, status] = map.AddNewEdge(from, to, std::string(graph::kTransformEdgeType), TransformData(m), {}, {});
  if (status) {
    return Ok();
  }
  // Only an edge that exists and was returned can be updated; any other failure goes back to the
  // caller.
  if (!status.error().is(graph::ErrExists) || !edge) {
    return status;
  }
  return edge->SetData(graph::kTransformMatrixKey, nlohmann::json(m.Slice()));
}

Status PlaceNode(const graph::MapAccessor& map, const std::string& parent, const std::string& node,
                 const std::string& nodeType, const transform::Matrix4& m) {
  if (auto added = EnsureNode(map, parent, std::string(kFrameType)); !added) {
    return Fail(std::move(added.error()), "failed to create parent frame node: {}", parent);
  }
  if (auto added = EnsureNode(map, node, nodeType); !added) {
    return Fail(std::move(added.error()), "failed to create node: {}", node);
  }
  return SetTransformEdge(map, parent, node, m);
}

Result<transform::Matrix4> PoseMatrix(const std::optional<ros_types::Pose>& pose, std::string_view prefix) {
  const std::string name(prefix);
  if (!pose) {
    // The prefix ends in a dot, which is cut off to name the whole: "pose." gives "pose is nil",
    // while an empty prefix gives "message is nil".
    return Fail("{} is nil", name.empty() ? std::string("message") : name.substr(0, name.size() - 1));
  }
  if (!pose->Position) {
    return Fail("{}position is nil", name);
  }
  if (!pose->Orientation) {
    return Fail("{}orientation is nil", name);
  }
  if (!IsFinite(*pose)) {
    return Fail("{} is not finite", name.empty() ? std::string("pose") : name.substr(0, name.size() - 1));
  }
  auto m = pose->ToMatrix4();
  // Finite parts can still overflow when multiplied, as with quaternion components near 1e200, so
  // the result is checked as well. A failed conversion passes through with its own error.
  if (m && !IsFinite(*m)) {
    return Fail("{} is not finite", name.empty() ? std::string("pose") : name.substr(0, name.size() - 1));
  }
  return m;
}

bool IsFinite(const ros_types::Pose& pose) {
  const auto finite = [](std::initializer_list<double> values) {
    for (double v : values) {
      if (!std::isfinite(v)) {
        return false;
      }
    }
    return true;
  };
  if (pose.Position && !finite({pose.Position->X, pose.Position->Y, pose.Position->Z})) {
    return false;
  }
  return !pose.Orientation ||
         finite({pose.Orientation->X, pose.Orientation->Y, pose.Orientation->Z, pose.Orientation->W});
}

bool IsFinite(const transform::Matrix4& m) {
  for (double v : m.Slice()) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::maps::ros
