// Geometry shared by the Spot clients and the map adapters: Spot poses as the
// 4x4 matrices of corelib/transform, transform trees from frame-tree
// snapshots, ROS odometry from a robot's kinematic state, the fiducial frame
// correction, and the points of waypoint-snapshot clouds.
//
// Plain functions without state; none talks to the robot or logs. A missing
// sub-message reads as zeros, so a missing rotation is the identity.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "corelib/transform/transform.h"
#include "corelib/transform/tree.h"
#include "internal/shared/ros-types/ros_types.h"

namespace google::protobuf {
template <typename Key, typename T>
class Map;
}  // namespace google::protobuf

namespace bosdyn::api {
class SE2Pose;
class SE3Pose;
class KinematicState;
class ParentEdge;
namespace graph_nav {
class WaypointSnapshot;
}  // namespace graph_nav
}  // namespace bosdyn::api

namespace tarvo::spot {

// The rigid transform of the pose: its rotation (x, y, z, w; normalised, the
// all-zero rotation of a missing one giving the identity) and its position.
// A null pose reads as all zeros.
transform::Matrix4 SpotPoseToMatrix4(const bosdyn::api::SE3Pose* pose);
transform::Matrix4 SpotPoseToMatrix4(const bosdyn::api::SE3Pose& pose);
// Position = the matrix's translation, rotation = its quaternion.
bosdyn::api::SE3Pose Matrix4ToSpotPose(const transform::Matrix4& m);
// Position = the x and y translation, angle = the yaw of the matrix's
// rotation (EulerFromQuaternion); z, roll and pitch are dropped.
bosdyn::api::SE2Pose Matrix4To2DPose(const transform::Matrix4& m);
// The planar pose re-framed by m (applied on the left); the angle comes back
// in (-π, π].
bosdyn::api::SE2Pose Transform2DPose(const bosdyn::api::SE2Pose& pose, const transform::Matrix4& m);
// The fiducial correction: no translation, rotation (0.7071…, 0, 0.7071…, 0),
// which swaps the x and z axes and reverses y.
transform::Matrix4 FiducialToRegularPoseTransform();

// A tree with one static transform per entry (child relative to its parent,
// stamped with the agent clock's now). A refused insertion fails with "error
// setting transform in tree; childFrameName: <child>, parentFrameName:
// <parent>: <cause>".
using ChildToParentEdgeMap = google::protobuf::Map<std::string, bosdyn::api::ParentEdge>;
Result<std::unique_ptr<transform::Tree>> BuildTransformTree(const ChildToParentEdgeMap& child_to_parent_edge_map);

// The frame's edge in the state's snapshot. "nil transform snapshot" when
// the state, its snapshot or its map is missing or the map is empty;
// "transform frame not found: <name>" when the map lacks the frame.
Result<bosdyn::api::ParentEdge> GetTransformByName(const bosdyn::api::KinematicState* state,
                                                   const std::string& frame_name);

// The pose as a ROS pose, inverted first when invert is set.
ros_types::Pose ConvertSpotPoseToROSPose(const bosdyn::api::SE3Pose& pose, bool invert);

// Odometry of a frame of the state: header {seq, the acquisition time, the
// frame name}, child frame = the edge's parent, pose = the inverse of the
// edge's parent_tform_child, twist = the body's velocity in "odom" or
// "vision" (zero for any other frame), all covariances zero. Fails as
// GetTransformByName.
Result<ros_types::Odometry> CreateRosOdomFromSpotTransform(const bosdyn::api::KinematicState* state,
                                                           const std::string& frame_name, std::uint32_t seq);
// Odometry of a given pose: as above with the frame id and child frame id
// given and the velocity chosen by the child frame id; a missing state
// gives a zero stamp and no velocity.
ros_types::Odometry CreateRosOdomFromSpotPose(const bosdyn::api::SE3Pose& pose,
                                              const bosdyn::api::KinematicState* state, const std::string& frame_id,
                                              const std::string& child_frame_id, std::uint32_t seq, bool invert);

// One coordinate of a point cloud, and one point (x, y, z).
using PointCloudValue = float;
using PointCloudPoint = std::array<PointCloudValue, 3>;

// The points of the snapshot's cloud in order (ENCODING_XYZ_32F: x, y, z as
// little-endian 32-bit floats, 12 bytes a point). A snapshot without a cloud
// has none. Fails with "invalid point cloud length; expected: <num_points ×
// 12>, got: <data length>" unless the data holds exactly that many bytes (the
// product taken in 64 bits, so a negative count never matches).
Result<std::vector<PointCloudPoint>> ExtractSnapshotPoints(const bosdyn::api::graph_nav::WaypointSnapshot& snapshot);

}  // namespace tarvo::spot
