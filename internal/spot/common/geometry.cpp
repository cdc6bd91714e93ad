/*
 * Converts Spot protobuf poses to 4x4 matrices and back, and derives planar poses, transform trees
 * and ROS odometry from those matrices. SE3 poses enter through SpotPoseToMatrix4, so its handling
 * of absent parts carries over to the tree and the odometry. The odometry path looks up a frame's
 * edge, inverts it as a matrix, and joins the result with the stamp and velocity of the same
 * kinematic state. Point extraction stands apart and decodes raw cloud bytes. No state is kept
 * between calls, so they may come in any order.
 */
#include "internal/spot/common/geometry.h"

#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/point_cloud.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/time/clock.h"

namespace tarvo::spot {

transform::Matrix4 SpotPoseToMatrix4(const bosdyn::api::SE3Pose* pose) {
  transform::Quaternion q;  // all zero: the constructor's identity
  transform::Vector3 t;
  if (pose != nullptr) {
    if (pose->has_rotation()) {
      const auto& r = pose->rotation();
      q = {r.x(), r.y(), r.z(), r.w()};
    }
    if (pose->has_position()) {
      const auto& p = pose->position();
      t = {p.x(), p.y(), p.z()};
    }
  }
  // Catches an absent rotation and also a present one with all four fields at zero. Any other
  // length goes on unscaled and is normalised while the matrix is built: (0, 0, 2, 2) still gives
  // a quarter turn about z.
  if (q.Norm() == 0) {
    q = transform::QuaternionIdentity();
  }
  return transform::NewMatrix4FromQuaternionAndTranslation(q, t);
}

transform::Matrix4 SpotPoseToMatrix4(const bosdyn::api::SE3Pose& pose) { return SpotPoseToMatrix4(&pose); }

// Both sub-messages are set in the result, even for the identity matrix. The quaternion may come
// back with all four signs flipped against the pose the matrix was made from, so compare rotations
// up to sign.
bosdyn::api::SE3Pose Matrix4ToSpotPose(const transform::Matrix4& m) {
  bosdyn::api::SE3Pose pose;
  pose.mutable_position()->set_x(m(0, 3));
  pose.mutable_position()->set_y(m(1, 3));
  pose.mutable_position()->set_z(m(2, 3));
  const transform::Quaternion q = m.Quaternion();
  pose.mutable_rotation()->set_x(q.X);
  pose.mutable_rotation()->set_y(q.Y);
  pose.mutable_rotation()->set_z(q.Z);
  pose.mutable_rotation()->set_w(q.W);
  return pose;
}

bosdyn::api::SE2Pose Matrix4To2DPose(const transform::Matrix4& m) {
  bosdyn::api::SE2Pose pose;
  pose.mutable_position()->set_x(m(0, 3));
  pose.mutable_position()->set_y(m(1, 3));
  pose.set_angle(transform::EulerFromQuaternion(m.Quaternion()).Yaw);
  return pose;
}

// Lifts the pose to a 3D transform at z = 0, multiplies, and flattens the product again. The trip
// through a quaternion is what wraps the angle: 2π + 0.5 comes back as 0.5.
bosdyn::api::SE2Pose Transform2DPose(const bosdyn::api::SE2Pose& pose, const transform::Matrix4& m) {
  const transform::Quaternion q = transform::QuaternionFromEuler(0, 0, pose.angle());
  const transform::Matrix4 local =
      transform::NewMatrix4FromQuaternionAndTranslation(q, {pose.position().x(), pose.position().y(), 0});
  return Matrix4To2DPose(m.Dot(local));
}

// The last component is w, and w = 0 means a half turn, here about the diagonal between x and z.
// Applying it twice therefore gives the identity.
transform::Matrix4 FiducialToRegularPoseTransform() {
  return transform::NewMatrix4FromQuaternionAndTranslation({0.7071067811865476, 0, 0.7071067811865476, 0}, {});
}

Result<std::unique_ptr<transform::Tree>> BuildTransformTree(const ChildToParentEdgeMap& child_to_parent_edge_map) {
  auto tree = std::make_unique<transform::Tree>();
  for (const auto& [child, edge] : child_to_parent_edge_map) {
    // An edge that carries no transform is inserted as the identity, not skipped.
    const transform::Matrix4 m = SpotPoseToMatrix4(edge.has_parent_tform_child() ? &edge.parent_tform_child() : nullptr);
    const transform::Transform t = transform::NewTransformFromMatrix(time::Now(), edge.parent_frame_name(), child, m);
    // The first refusal ends the build and the partly filled tree is destroyed. Protobuf map order
    // is unspecified, so when two edges conflict either may be the one reported.
    if (auto st = tree->SetTransform(t, {transform::Static()}); !st) {
      return Fail(st.error(), "error setting transform in tree; childFrameName: {}, parentFrameName: {}", child,
                  edge.parent_frame_name());
    }
  }
  return tree;
}

Result<bosdyn::api::ParentEdge> GetTransformByName(const bosdyn::api::KinematicState* state,
                                                   const std::string& frame_name) {
  // The null test has to come first, because the other two read through the pointer.
  if (state == nullptr || !state->has_transforms_snapshot() ||
      state->transforms_snapshot().child_to_parent_edge_map().empty()) {
    return Fail("nil transform snapshot");
  }
  const auto& edges = state->transforms_snapshot().child_to_parent_edge_map();
  auto it = edges.find(frame_name);
  if (it == edges.end()) {
    return Fail("transform frame not found: {}", frame_name);
  }
  return it->second;
}

// The whole matrix is inverted because the inverse position depends on the rotation: (2, 0, 0)
// with a yaw of 90° inverts to (0, 2, 0), not (-2, 0, 0).
ros_types::Pose ConvertSpotPoseToROSPose(const bosdyn::api::SE3Pose& pose, bool invert) {
  transform::Matrix4 m = SpotPoseToMatrix4(pose);
  if (invert) {
    m = m.Inverse();
  }
  const transform::Vector3 t = m.Translation();
  const transform::Quaternion q = m.Quaternion();
  ros_types::Pose out;
  out.Position = ros_types::Point{t.X, t.Y, t.Z};
  out.Orientation = ros_types::Quaternion{q.X, q.Y, q.Z, q.W};
  return out;
}

namespace {

// The body's velocity in the frame, for "odom" and "vision"; zeros otherwise.
ros_types::Twist VelocityIn(const bosdyn::api::KinematicState* state, const std::string& frame) {
  // A default message reads as zero throughout, which covers a null state, any other frame name
  // and a velocity the state does not carry.
  bosdyn::api::SE3Velocity velocity;
  if (state != nullptr) {
    if (frame == "odom") {
      velocity = state->velocity_of_body_in_odom();
    } else if (frame == "vision") {
      velocity = state->velocity_of_body_in_vision();
    }
  }
  ros_types::Twist twist;
  twist.Linear = ros_types::Vector3{velocity.linear().x(), velocity.linear().y(), velocity.linear().z()};
  twist.Angular = ros_types::Vector3{velocity.angular().x(), velocity.angular().y(), velocity.angular().z()};
  return twist;
}

// Shared last step of both public odometry builders. The velocity frame is a separate parameter
// because one caller selects it by the header's frame and the other by the child frame.
ros_types::Odometry Odometry(const ros_types::Pose& pose, const bosdyn::api::KinematicState* state,
                             const std::string& frame_id, const std::string& child_frame_id,
                             const std::string& velocity_frame, std::uint32_t seq) {
  ros_types::Odometry odom;
  ros_types::Header header;
  header.Seq = seq;
  // The stamp must hold a value before its fields are written; without a state it stays at zero.
  header.Stamp = ros_types::Time{};
  if (state != nullptr) {
    header.Stamp->Sec = state->acquisition_timestamp().seconds();
    header.Stamp->NSec = state->acquisition_timestamp().nanos();
  }
  header.FrameId = frame_id;
  odom.Header = std::move(header);
  odom.Child_frame_id = child_frame_id;
  odom.Pose = ros_types::PoseWithCovariance{pose, {}};
  odom.Twist = ros_types::TwistWithCovariance{VelocityIn(state, velocity_frame), {}};
  return odom;
}

}  // namespace

Result<ros_types::Odometry> CreateRosOdomFromSpotTransform(const bosdyn::api::KinematicState* state,
                                                           const std::string& frame_name, std::uint32_t seq) {
  auto edge = GetTransformByName(state, frame_name);
  if (!edge) {
    return Fail(edge.error());
  }
  // The edge places the frame in its parent. Inverting it places the parent in the frame, which is
  // why the parent becomes the child frame of the message.
  const ros_types::Pose pose = ConvertSpotPoseToROSPose(edge->parent_tform_child(), true);
  return Odometry(pose, state, frame_name, edge->parent_frame_name(), frame_name, seq);
}

ros_types::Odometry CreateRosOdomFromSpotPose(const bosdyn::api::SE3Pose& pose,
                                              const bosdyn::api::KinematicState* state, const std::string& frame_id,
                                              const std::string& child_frame_id, std::uint32_t seq, bool invert) {
  // The child frame id is passed twice, as the label and as the velocity selector.
  return Odometry(ConvertSpotPoseToROSPose(pose, invert), state, frame_id, child_frame_id, child_frame_id, seq);
}

namespace {

// Builds the value from the highest byte down, so the host's byte order does not matter: 00 00 C0
// 3F becomes 0x3FC00000, which is 1.5. The unsigned cast keeps bytes from 0x80 up from
// sign-extending over the bits already gathered. Needs four readable bytes at p.
float LittleEndianFloat(const char* p) {
  std::uint32_t bits = 0;
  for (int i = 3; i >= 0; --i) {
    bits = (bits << 8) | static_cast<unsigned char>(p[i]);
  }
  return std::bit_cast<float>(bits);
}

}  // namespace

Result<std::vector<PointCloudPoint>> ExtractSnapshotPoints(const bosdyn::api::graph_nav::WaypointSnapshot& snapshot) {
  if (!snapshot.has_point_cloud()) {
    return std::vector<PointCloudPoint>{};
  }
  const auto& cloud = snapshot.point_cloud();
  // Widened before the multiplication: 2147483647 points make 25769803764 bytes, more than 32 bits
  // can hold.
  const std::int64_t expected = static_cast<std::int64_t>(cloud.num_points()) * 12;
  const std::string& data = cloud.data();
  if (expected != static_cast<std::int64_t>(data.size())) {
    return Fail("invalid point cloud length; expected: {}, got: {}", expected, data.size());
  }
  std::vector<PointCloudPoint> points;
  // The length check above has ruled out a negative count and ties the reservation to the bytes
  // actually present.
  points.reserve(static_cast<std::size_t>(cloud.num_points()));
  for (std::size_t off = 0; off + 12 <= data.size(); off += 12) {
    points.push_back({LittleEndianFloat(data.data() + off), LittleEndianFloat(data.data() + off + 4),
                      LittleEndianFloat(data.data() + off + 8)});
  }
  return points;
}

}  // namespace tarvo::spot
