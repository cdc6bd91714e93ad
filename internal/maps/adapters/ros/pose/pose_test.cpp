/*
 * Checks both pose adapters on a live map, from refused settings through in-place updates to the
 * limit on writes during a burst. Pose and Stamped build the messages, At the matrix expected for
 * the same x, and the edge ids looked up follow "TRANSFORM_<parent>_to_<node>". The first tests
 * poll until a matrix or log line appears; the burst test also drives a manual clock, so the gap
 * between writes passes only when the test says so.
 */
#include "internal/maps/adapters/ros/pose/pose.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/graph/events.h"
#include "corelib/transform/transform.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Eventually;

// The orientation (0, 0, 0, 3) has length 3 on purpose: normalised it is (0, 0, 0, 1), no
// rotation, while used raw it would not match At.
json Pose(double x) {
  return {{"position", {{"x", x}, {"y", 0}, {"z", 1}}}, {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 3}}}};
}
json Stamped(const std::string& frame, double x) { return {{"header", {{"frame_id", frame}}}, {"pose", Pose(x)}}; }

// Built from the unit quaternion and the translation (x, 0, 1), the same y and z as in Pose.
std::vector<double> At(double x) {
  return transform::NewMatrix4FromQuaternionAndTranslation(transform::Quaternion{0, 0, 0, 1},
                                                           transform::Vector3{x, 0, 1})
      .Slice();
}

// Fixes the adapter's name to "tracker", which is also the node id wherever the settings give no
// node_id.
struct PoseFixture : testutil::Running {
  PoseFixture(const AdapterConstructor& make, const json& settings) : Running(make, "tracker", settings) {}
};

// Each case breaks one setting and expects its own message exactly once. A parent_frame of 3 is
// treated like an absent one.
TEST(PoseAdapters, Settings) {
  struct Case {
    AdapterConstructor make;
    json settings;
    std::string warning;
  };
  for (const Case& c : std::vector<Case>{
           {NewPoseAdapter, {{"source", "/ros/pose"}}, "adapter requires parent_frame"},
           {NewPoseAdapter, {{"source", "/ros/pose"}, {"parent_frame", 3}}, "adapter requires parent_frame"},
           {NewPoseAdapter, {{"parent_frame", "map"}}, "adapter requires source topic"},
           {NewPoseAdapter, {{"source", "x/y"}, {"parent_frame", "map"}}, "unable to parse pose source uri"},
           {NewPoseStampedAdapter, {{"source", "x/y"}}, "unable to parse posestamped source uri"},
       }) {
    SCOPED_TRACE(c.settings.dump());
    testutil::Hooks hooks;
    testutil::Logs logs;
    auto made = c.make("tracker", hooks.Deps(), c.settings, logs.log);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().what(), "error setting adapter configuration");
    EXPECT_EQ(logs.out->count(c.warning), 1u);
  }
}

TEST(PoseAdapters, APoseHangsUnderItsParentFrameAndIsUpdatedInPlace) {
  PoseFixture f(NewPoseAdapter, {{"source", "/ros/pose"}, {"parent_frame", "map"}});
  f.hooks.Deliver(Pose(1));
  ASSERT_TRUE(testutil::MatrixBecomes(f.graph(), "TRANSFORM_map_to_tracker", At(1)))
      << "node_id defaults to the name; the orientation is normalised";
  EXPECT_EQ(testutil::NodeType(f.graph(), "map"), "FRAME");
  EXPECT_EQ(testutil::NodeType(f.graph(), "tracker"), "FRAME");
  f.hooks.Deliver(Pose(2));
  ASSERT_TRUE(testutil::MatrixBecomes(f.graph(), "TRANSFORM_map_to_tracker", At(2)));
  // Two poses leave one edge, so the second replaced the matrix rather than adding an edge.
  EXPECT_EQ(testutil::NumEdges(f.graph()), 1u);

  // Without an orientation: nothing changes, and only a trace line tells.
  const auto kept = testutil::EdgeMatrix(f.graph(), "TRANSFORM_map_to_tracker");
  // The x of 9 differs from the stored 2, so a write that slipped through would change the matrix.
  json bare = Pose(9);
  bare.erase("orientation");
  f.hooks.Deliver(bare);
  // The trace line marks the message as handled; only then does comparing with the kept matrix
  // mean something.
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid Pose message") == 1; }));
  EXPECT_EQ(f.logs.out->count("orientation is nil"), 1u);
  EXPECT_EQ(testutil::EdgeMatrix(f.graph(), "TRANSFORM_map_to_tracker"), kept);
}

TEST(PoseAdapters, AStampedPoseKeepsItsFrameAsSent) {
  PoseFixture f(NewPoseStampedAdapter, {{"source", "/ros/pose"}, {"node_id", "arm"}, {"node_type", "robot.arm"}});
  f.hooks.Deliver(Stamped("/odom", 4));
  // The slash of "/odom" shows up in the edge id and in the node's own id below.
  ASSERT_TRUE(testutil::MatrixBecomes(f.graph(), "TRANSFORM_/odom_to_arm", At(4)));
  EXPECT_EQ(testutil::NodeType(f.graph(), "/odom"), "FRAME");
  EXPECT_EQ(testutil::NodeType(f.graph(), "arm"), "robot.arm");

  // Each broken message carries x = 5 where it still has a position, against the stored 4, so the
  // final comparison would notice a write.
  const auto kept = testutil::EdgeMatrix(f.graph(), "TRANSFORM_/odom_to_arm");
  json noPose = Stamped("/odom", 5);
  noPose.erase("pose");
  json noHeader = Stamped("/odom", 5);
  noHeader.erase("header");
  json noPosition = Stamped("/odom", 5);
  noPosition["pose"].erase("position");
  // The general line grows by one per message, so its expected count follows the loop, while each
  // reason must appear just once.
  int seen = 0;
  for (const auto& [message, reason] : std::vector<std::pair<json, std::string>>{
           {noPose, "pose is nil"}, {noHeader, "header is nil"}, {noPosition, "pose.position is nil"}}) {
    f.hooks.Deliver(message);
    ++seen;
    ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid PoseStamped message") == std::size_t(seen); }));
    EXPECT_EQ(f.logs.out->count(reason), 1u) << reason;
  }
  EXPECT_EQ(testutil::EdgeMatrix(f.graph(), "TRANSFORM_/odom_to_arm"), kept);
}

TEST(PoseAdapters, ABurstGivesAtMostTwoWritesTheLastWithTheLastPose) {
  // Declared before the fixture, so it is in place when the adapter is built and, destroyed in
  // reverse order, outlives it.
  ScopedManualClock clock;
  PoseFixture f(NewPoseStampedAdapter, {{"source", "/ros/pose"}});
  auto [listening, stopListening] = WithCancel(Context::Background());
  // Subscribed before the first Deliver, so that the first write's transaction is among the events
  // counted.
  auto events = f.graph().Events(listening);
  for (int i = 1; i <= 100; ++i) {
    f.hooks.Deliver(Stamped("odom", i));
  }
  // The first write goes at once, the rest waits for the gap.
  ASSERT_TRUE(Eventually([&] { return !testutil::EdgeMatrix(f.graph(), "TRANSFORM_odom_to_tracker").empty(); }));
  // Advancing before the adapter's timer is armed could leave it waiting for a moment the clock
  // does not reach, so the test waits for the deadline first.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + MessageAdapter::kWriteGap));
  clock.Advance(MessageAdapter::kWriteGap);
  ASSERT_TRUE(testutil::MatrixBecomes(f.graph(), "TRANSFORM_odom_to_tracker", At(100)));
  // A second gap is run through to give a third write the chance to happen before the events are
  // counted.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + MessageAdapter::kWriteGap));
  clock.Advance(MessageAdapter::kWriteGap);
  int transactions = 0;
  // Drains what has been queued without blocking and counts transaction starts alone, one for each
  // write.
  while (auto event = events->try_receive()) {
    transactions += (*event)->EventType == graph::kTransactionStartEvent ? 1 : 0;
  }
  EXPECT_LE(transactions, 2);
  // One write is enough if all hundred poses were in before it began; two is the usual split into
  // the first pose and the last.
  EXPECT_GE(transactions, 1);
  stopListening();
}

}  // namespace
}  // namespace tarvo::maps::ros
