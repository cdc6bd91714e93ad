// Spot poses and matrices, transform trees from frame snapshots, ROS
// odometry from kinematic state, and waypoint-snapshot points.
#include "internal/spot/common/geometry.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/point_cloud.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/time/clock.h"

namespace tarvo::spot {
namespace {

// For values that pass through almost unchanged, mostly translations. Results that depend on a
// computed rotation are generally compared at 1e-9.
constexpr double kEps = 1e-12;
constexpr double kPi = std::numbers::pi;

// Stores the quaternion as given, without normalising it, so a test can also pass one that is not
// of unit length.
bosdyn::api::SE3Pose Pose(double x, double y, double z, double qx, double qy, double qz, double qw) {
  bosdyn::api::SE3Pose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  p.mutable_rotation()->set_x(qx);
  p.mutable_rotation()->set_y(qy);
  p.mutable_rotation()->set_z(qz);
  p.mutable_rotation()->set_w(qw);
  return p;
}

// A turn by yaw about z is the quaternion (0, 0, sin(yaw/2), cos(yaw/2)); a quarter turn has z and
// w both near 0.7071.
bosdyn::api::SE3Pose YawPose(double x, double y, double z, double yaw) {
  return Pose(x, y, z, 0, 0, std::sin(yaw / 2), std::cos(yaw / 2));
}

// Uses EXPECT, not ASSERT, so one run reports each element that differs, with its row and column.
void ExpectMatrixNear(const transform::Matrix4& got, const transform::Matrix4::Elements4x4& want) {
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      EXPECT_NEAR(got(r, c), want[r][c], 1e-9) << "element (" << r << ", " << c << ")";
    }
  }
}

// Goes from nothing to a full pose: a null pointer, an empty message, a position alone, a rotation
// alone, then both. The unset y of the position-only pose must read as 0 in the fourth column.
TEST(SpotPoseToMatrix4, MissingPartsReadAsZerosAndAMissingRotationAsTheIdentity) {
  const transform::Matrix4::Elements4x4 identity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  ExpectMatrixNear(SpotPoseToMatrix4(nullptr), identity);
  ExpectMatrixNear(SpotPoseToMatrix4(bosdyn::api::SE3Pose()), identity);

  bosdyn::api::SE3Pose position_only;
  position_only.mutable_position()->set_x(1.5);
  position_only.mutable_position()->set_z(-2);
  ExpectMatrixNear(SpotPoseToMatrix4(position_only), {{{1, 0, 0, 1.5}, {0, 1, 0, 0}, {0, 0, 1, -2}, {0, 0, 0, 1}}});

  bosdyn::api::SE3Pose rotation_only;
  // Half of 90° is π/4, so this is a quarter turn about z: the x axis maps to y, and y to -x.
  rotation_only.mutable_rotation()->set_z(std::sin(kPi / 4));
  rotation_only.mutable_rotation()->set_w(std::cos(kPi / 4));
  ExpectMatrixNear(SpotPoseToMatrix4(rotation_only), {{{0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});

  // A rotation that is not of unit length is normalised.
  ExpectMatrixNear(SpotPoseToMatrix4(Pose(1, 2, 3, 0, 0, 2, 2)),
                   {{{0, -1, 0, 1}, {1, 0, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}});
}

TEST(Matrix4ToSpotPose, GivesBackThePoseItWasMadeFrom) {
  // The rotation is (1, 2, 3, 4) / √30, of unit length with four different components, so two
  // swapped fields would show up.
  const auto pose = Pose(1, -2, 3.5, 0.1825741858350554, 0.3651483716701107, 0.5477225575051661, 0.7302967433402214);
  const auto back = Matrix4ToSpotPose(SpotPoseToMatrix4(pose));
  EXPECT_NEAR(back.position().x(), 1, kEps);
  EXPECT_NEAR(back.position().y(), -2, kEps);
  EXPECT_NEAR(back.position().z(), 3.5, kEps);
  // The same rotation (q and -q are one rotation).
  const double sign = back.rotation().w() < 0 ? -1 : 1;
  EXPECT_NEAR(sign * back.rotation().x(), pose.rotation().x(), 1e-9);
  EXPECT_NEAR(sign * back.rotation().y(), pose.rotation().y(), 1e-9);
  EXPECT_NEAR(sign * back.rotation().z(), pose.rotation().z(), 1e-9);
  EXPECT_NEAR(sign * back.rotation().w(), pose.rotation().w(), 1e-9);
}

TEST(Matrix4To2DPose, KeepsXYAndTheYawAndDropsTheRest) {
  struct Case {
    double yaw;
    double want;
  };
  // The last case leaves the principal range: 3π/2 and -π/2 are the same heading, and the negative
  // one is expected. The height of 9 given to each pose has no counterpart in the planar result.
  for (const Case c : {Case{0.3, 0.3}, Case{-2.5, -2.5}, Case{kPi / 2, kPi / 2}, Case{3 * kPi / 2, -kPi / 2}}) {
    SCOPED_TRACE(c.yaw);
    const auto pose = Matrix4To2DPose(SpotPoseToMatrix4(YawPose(4, -5, 9, c.yaw)));
    EXPECT_NEAR(pose.position().x(), 4, kEps);
    EXPECT_NEAR(pose.position().y(), -5, kEps);
    EXPECT_NEAR(pose.angle(), c.want, 1e-9);
  }
}

TEST(Transform2DPose, TheIdentityNormalisesTheAngleAndAQuarterTurnRotates) {
  const transform::Matrix4 identity = SpotPoseToMatrix4(nullptr);
  bosdyn::api::SE2Pose pose;
  pose.mutable_position()->set_x(1.25);
  pose.mutable_position()->set_y(-3);
  // One full turn too many. Its half angle is π + 0.25, which gives the negated quaternion of a
  // 0.5 turn and hence the same rotation.
  pose.set_angle(2 * kPi + 0.5);
  const auto same = Transform2DPose(pose, identity);
  EXPECT_NEAR(same.position().x(), 1.25, kEps);
  EXPECT_NEAR(same.position().y(), -3, kEps);
  EXPECT_NEAR(same.angle(), 0.5, 1e-9);

  bosdyn::api::SE2Pose unit;
  unit.mutable_position()->set_x(1);
  // The point (1, 0) swings onto (0, 1), and the heading of 0 becomes π/2.
  const auto turned = Transform2DPose(unit, SpotPoseToMatrix4(YawPose(0, 0, 0, kPi / 2)));
  EXPECT_NEAR(turned.position().x(), 0, 1e-9);
  EXPECT_NEAR(turned.position().y(), 1, 1e-9);
  EXPECT_NEAR(turned.angle(), kPi / 2, 1e-9);

  // The given transform is applied on the left: translate after rotating.
  const auto moved = Transform2DPose(unit, SpotPoseToMatrix4(YawPose(10, 20, 0, kPi / 2)));
  // The unit pose first turns to (0, 1) and then shifts by (10, 20), giving (10, 21). Multiplying
  // in the opposite order would give (11, 20).
  EXPECT_NEAR(moved.position().x(), 10, 1e-9);
  EXPECT_NEAR(moved.position().y(), 21, 1e-9);
}

// The expected matrix is symmetric and so is its own inverse. The two vector checks show the same
// thing on the axes: x lands on z, and y is reversed.
TEST(FiducialToRegularPoseTransform, SwapsXAndZAndReversesY) {
  const transform::Matrix4 m = FiducialToRegularPoseTransform();
  ExpectMatrixNear(m, {{{0, 0, 1, 0}, {0, -1, 0, 0}, {1, 0, 0, 0}, {0, 0, 0, 1}}});
  const auto x = m.MulVec3({1, 0, 0});
  EXPECT_NEAR(x.Z, 1, 1e-12);
  const auto y = m.MulVec3({0, 1, 0});
  EXPECT_NEAR(y.Y, -1, 1e-12);
}

// Kinematic state shared by the tree and odometry tests. The odom, vision and hand frames all hang
// from body, so a path between two of them runs through body. The odom edge is stored as the
// inverse of the body's pose in odom, because an edge holds the child relative to its parent; the
// odometry code has to invert it back to reach (2, 0, 0).
bosdyn::api::KinematicState StateWithFrames() {
  bosdyn::api::KinematicState state;
  state.mutable_acquisition_timestamp()->set_seconds(1700000000);
  state.mutable_acquisition_timestamp()->set_nanos(250);
  auto& edges = *state.mutable_transforms_snapshot()->mutable_child_to_parent_edge_map();
  // odom relative to body: body sits at (2, 0, 0) turned by 90° in odom.
  edges["odom"].set_parent_frame_name("body");
  *edges["odom"].mutable_parent_tform_child() = Matrix4ToSpotPose(SpotPoseToMatrix4(YawPose(2, 0, 0, kPi / 2)).Inverse());
  edges["vision"].set_parent_frame_name("body");
  *edges["vision"].mutable_parent_tform_child() = YawPose(0, 0, 0, 0);
  // The root: its parent name is empty and it has no transform.
  edges["body"].set_parent_frame_name("");
  edges["hand"].set_parent_frame_name("body");
  *edges["hand"].mutable_parent_tform_child() = YawPose(0.5, 0, 0.2, 0);
  // Odom and vision get velocities on different linear axes, x and y, so a test can tell which one
  // was picked.
  auto* odom_v = state.mutable_velocity_of_body_in_odom();
  odom_v->mutable_linear()->set_x(0.75);
  odom_v->mutable_angular()->set_z(0.1);
  state.mutable_velocity_of_body_in_vision()->mutable_linear()->set_y(-0.5);
  return state;
}

// Looks up hand in odom, two frames without a direct edge, so the tree must combine one edge with
// the inverse of the other. The lookup time lies an hour after the stamps and must still succeed,
// as the transforms are static.
TEST(BuildTransformTree, EveryEdgeIsAStaticTransformBetweenItsFrames) {
  const auto state = StateWithFrames();
  auto tree = BuildTransformTree(state.transforms_snapshot().child_to_parent_edge_map());
  ASSERT_TRUE(tree.has_value()) << tree.error().what();
  // hand relative to odom: through body.
  auto t = (*tree)->LookupTransform("odom", "hand", time::Now() + std::chrono::hours(1));
  ASSERT_TRUE(t.has_value()) << t.error().what();
  // Mapping the origin of the hand frame gives the hand's position in odom.
  const auto p = t->MulVector3({0, 0, 0});
  // body is at (2, 0, 0) facing +y; the hand is 0.5 ahead of it and 0.2 up.
  EXPECT_NEAR(p.X, 2, 1e-9);
  EXPECT_NEAR(p.Y, 0.5, 1e-9);
  EXPECT_NEAR(p.Z, 0.2, 1e-9);
}

// Either edge is acceptable alone; the one inserted second is refused. Both orders are allowed
// because the map's iteration order is not fixed.
TEST(BuildTransformTree, ARefusedEdgeNamesBothFrames) {
  // a → b and b → a close a cycle.
  bosdyn::api::FrameTreeSnapshot snapshot;
  auto& edges = *snapshot.mutable_child_to_parent_edge_map();
  edges["a"].set_parent_frame_name("b");
  edges["b"].set_parent_frame_name("a");
  auto tree = BuildTransformTree(edges);
  ASSERT_FALSE(tree.has_value());
  // Only the prefix is compared, since the text after the last colon is the tree's own cause.
  const std::string what = tree.error().what();
  EXPECT_TRUE(what.starts_with("error setting transform in tree; childFrameName: a, parentFrameName: b: ") ||
              what.starts_with("error setting transform in tree; childFrameName: b, parentFrameName: a: "))
      << what;
}

// Follows one edge through the whole odometry path: header, frame names, pose, velocity and
// covariances.
TEST(CreateRosOdomFromSpotTransform, OdomIsTheBodyInOdomWithItsVelocity) {
  const auto state = StateWithFrames();
  auto odom = CreateRosOdomFromSpotTransform(&state, "odom", 17);
  ASSERT_TRUE(odom.has_value()) << odom.error().what();
  ASSERT_TRUE(odom->Header.has_value());
  EXPECT_EQ(odom->Header->Seq, 17u);
  ASSERT_TRUE(odom->Header->Stamp.has_value());
  EXPECT_EQ(odom->Header->Stamp->Sec, 1700000000);
  EXPECT_EQ(odom->Header->Stamp->NSec, 250);
  EXPECT_EQ(odom->Header->FrameId, "odom");
  EXPECT_EQ(odom->Child_frame_id, "body");
  // The message nests optionals, so each level is asserted before the lines below read through it;
  // an empty one ends the test here.
  ASSERT_TRUE(odom->Pose && odom->Pose->Pose && odom->Pose->Pose->Position && odom->Pose->Pose->Orientation);
  EXPECT_NEAR(odom->Pose->Pose->Position->X, 2, 1e-9);
  EXPECT_NEAR(odom->Pose->Pose->Position->Y, 0, 1e-9);
  // Brings the quaternion to a non-negative w first, because q and -q describe the same turn and
  // either may come back.
  const double sign = odom->Pose->Pose->Orientation->W < 0 ? -1 : 1;
  EXPECT_NEAR(sign * odom->Pose->Pose->Orientation->Z, std::sin(kPi / 4), 1e-9);
  EXPECT_NEAR(sign * odom->Pose->Pose->Orientation->W, std::cos(kPi / 4), 1e-9);
  ASSERT_TRUE(odom->Twist && odom->Twist->Twist && odom->Twist->Twist->Linear && odom->Twist->Twist->Angular);
  EXPECT_EQ(odom->Twist->Twist->Linear->X, 0.75);
  EXPECT_EQ(odom->Twist->Twist->Angular->Z, 0.1);
  for (double c : odom->Pose->Covariance) {
    EXPECT_EQ(c, 0);
  }
  for (double c : odom->Twist->Covariance) {
    EXPECT_EQ(c, 0);
  }
}

// The vision result must show its own y velocity and none of odom's 0.75 on x. The hand frame
// exists in the map, so the call succeeds, but its twist is present and zero.
TEST(CreateRosOdomFromSpotTransform, OnlyOdomAndVisionCarryATwist) {
  const auto state = StateWithFrames();
  auto vision = CreateRosOdomFromSpotTransform(&state, "vision", 1);
  ASSERT_TRUE(vision.has_value());
  EXPECT_EQ(vision->Twist->Twist->Linear->Y, -0.5);
  EXPECT_EQ(vision->Twist->Twist->Linear->X, 0);
  auto hand = CreateRosOdomFromSpotTransform(&state, "hand", 1);
  ASSERT_TRUE(hand.has_value());
  EXPECT_EQ(*hand->Twist->Twist->Linear, (ros_types::Vector3{0, 0, 0}));
  EXPECT_EQ(*hand->Twist->Twist->Angular, (ros_types::Vector3{0, 0, 0}));
  // The hand's edge has no rotation, so its inverse just negates the offset (0.5, 0, 0.2): this is
  // the body as seen from the hand.
  EXPECT_NEAR(hand->Pose->Pose->Position->X, -0.5, 1e-9);
  EXPECT_NEAR(hand->Pose->Pose->Position->Z, -0.2, 1e-9);
}

TEST(CreateRosOdomFromSpotTransform, MissingSnapshotsAndFramesAreNamed) {
  bosdyn::api::KinematicState empty_map;
  // Makes the snapshot present while its map stays empty, which reaches the emptiness check and
  // not the one for a missing snapshot.
  empty_map.mutable_transforms_snapshot();
  const auto state = StateWithFrames();
  struct Case {
    const bosdyn::api::KinematicState* state;
    const char* frame;
    const char* error;
  };
  const Case cases[] = {
      {nullptr, "odom", "nil transform snapshot"},
      {&empty_map, "odom", "nil transform snapshot"},
      {&state, "gripper", "transform frame not found: gripper"},
  };
  for (const Case& c : cases) {
    auto odom = CreateRosOdomFromSpotTransform(c.state, c.frame, 0);
    ASSERT_FALSE(odom.has_value());
    EXPECT_EQ(odom.error().what(), c.error);
  }
}

// The first half has no state and still expects a stamp that is present and zero. The second half
// supplies a state and inverts the pose.
TEST(CreateRosOdomFromSpotPose, TakesTheGivenFramesAndAZeroStampWithoutState) {
  const auto pose = YawPose(1, 2, 3, 0);
  const auto anchor = CreateRosOdomFromSpotPose(pose, nullptr, "seed", "body", 4, false);
  EXPECT_EQ(anchor.Header->FrameId, "seed");
  EXPECT_EQ(anchor.Child_frame_id, "body");
  EXPECT_EQ(anchor.Header->Seq, 4u);
  EXPECT_EQ(*anchor.Header->Stamp, (ros_types::Time{0, 0}));
  EXPECT_NEAR(anchor.Pose->Pose->Position->Z, 3, kEps);
  EXPECT_EQ(*anchor.Twist->Twist->Linear, (ros_types::Vector3{0, 0, 0}));

  const auto state = StateWithFrames();
  // With a yaw of 0 the inverse just negates the position, so x goes from 1 to -1.
  const auto inverted = CreateRosOdomFromSpotPose(pose, &state, "body", "odom", 5, true);
  EXPECT_NEAR(inverted.Pose->Pose->Position->X, -1, kEps);
  EXPECT_EQ(inverted.Header->Stamp->Sec, 1700000000);
  EXPECT_EQ(inverted.Twist->Twist->Linear->X, 0.75) << "the child frame odom takes the odom velocity";
}

// Encodes floats the way the extractor reads them, lowest byte first, using shifts so the host's
// byte order plays no part. For example, -2.25 is 0xC0100000 and is written as 00 00 10 C0.
std::string FloatBytes(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    const auto bits = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      out += static_cast<char>((bits >> (8 * i)) & 0xff);
    }
  }
  return out;
}

TEST(ExtractSnapshotPoints, ReadsLittleEndianTriplesAndChecksTheLength) {
  bosdyn::api::graph_nav::WaypointSnapshot snapshot;
  auto* cloud = snapshot.mutable_point_cloud();
  cloud->set_num_points(2);
  // Six floats make 24 bytes, matching the count of 2 at 12 bytes a point. They mix signs and
  // magnitudes, and are compared exactly below because decoding only reassembles bits and does no
  // arithmetic.
  cloud->set_data(FloatBytes({1.5f, -2.25f, 3e-5f, 1e7f, 0.1f, -0.0f}));
  auto points = ExtractSnapshotPoints(snapshot);
  ASSERT_TRUE(points.has_value()) << points.error().what();
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[0], (PointCloudPoint{1.5f, -2.25f, 3e-5f}));
  EXPECT_EQ((*points)[1], (PointCloudPoint{1e7f, 0.1f, -0.0f}));

  // Each case breaks the rule that the data length equals the count times 12: one byte short, one
  // byte long, a negative count, and a count whose product exceeds 32 bits. The last two also pin
  // the product printed in the message, -36 and 25769803764.
  struct Case {
    int num_points;
    std::size_t bytes;
    const char* error;
  };
  const Case cases[] = {
      {2, 23, "invalid point cloud length; expected: 24, got: 23"},
      {2, 25, "invalid point cloud length; expected: 24, got: 25"},
      {-3, 0, "invalid point cloud length; expected: -36, got: 0"},
      {2147483647, 12, "invalid point cloud length; expected: 25769803764, got: 12"},
  };
  for (const Case& c : cases) {
    // The pointer still refers to the cloud owned by the snapshot, so each pass overwrites the
    // count and data of the one before.
    cloud->set_num_points(c.num_points);
    cloud->set_data(std::string(c.bytes, '\0'));
    auto bad = ExtractSnapshotPoints(snapshot);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().what(), c.error);
  }
  // A snapshot without a cloud is a success with no points, not a length error.
  EXPECT_TRUE(ExtractSnapshotPoints(bosdyn::api::graph_nav::WaypointSnapshot())->empty());
}

}  // namespace
}  // namespace tarvo::spot
