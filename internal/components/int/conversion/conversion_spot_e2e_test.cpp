// The "spot_transforms" preset against the landed Spot kind and the robot
// double: the kinematic state and the odometry the Spot kind publishes
// become the frames of the robot, the static frame "fl-h" among them, and
// reach the platform as flow transforms.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.pb.h"
#include "internal/components/int/conversion/component.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"

namespace tarvo::kinds::conversion {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
namespace spot_util = ::tarvo::kinds::spot::testutil;

// The stamp of 1'700'000'000 s and 5 ns is what the test later expects in nanoseconds as
// kAcquired. The motor power state is set beside the kinematic state, but no conversion checked
// here depends on it.
bosdyn::api::RobotState StateWithFrames() {
  bosdyn::api::RobotState state;
  state.mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_OFF);
  auto* kinematics = state.mutable_kinematic_state();
  kinematics->mutable_acquisition_timestamp()->set_seconds(1'700'000'000);
  kinematics->mutable_acquisition_timestamp()->set_nanos(5);
  auto& edges = *kinematics->mutable_transforms_snapshot()->mutable_child_to_parent_edge_map();
  // Indexing a protobuf map inserts a default edge, so "body" is present with no parent name and
  // no pose.
  edges["body"];  // the root
  for (const char* frame : {"odom", "vision"}) {
    auto& edge = edges[frame];
    edge.set_parent_frame_name("body");
    // Only x and w are set; the other components stay at protobuf's zero default, so they have to
    // read back as zero wherever the JSON leaves them out.
    edge.mutable_parent_tform_child()->mutable_position()->set_x(1.5);
    edge.mutable_parent_tform_child()->mutable_rotation()->set_w(1);
  }
  return state;
}

TEST(ConversionSpotE2E, TheKinematicStateAndOdometryOfTheSpotKindBecomeTheRobotsFrames) {
  spot_util::Robot spot;
  ASSERT_NO_FATAL_FAILURE(spot_util::StartRobot(spot));
  spot.estop->SetConfig({});
  spot.state->SetState(StateWithFrames());
  std::unique_ptr<AgentHarness> agent;
  ASSERT_NO_FATAL_FAILURE(spot_util::StartAgent(agent, *spot.robot));
  const json items = json::array(
      {spot_util::SpotEntry(*spot.robot), spot_util::ReceiverEntry(), spot_util::TelemetrySenderEntry(*agent),
       {{"id", kKind},
        {"enabled", true},
        {"settings", {{"name", "tf"}, {"rules", {{"spot", {{"preset", "spot_transforms"}, {"prefix", "s/"}}}}}}}}});
  ASSERT_NO_FATAL_FAILURE(spot_util::PushSpotSettings(*agent, items));
  ASSERT_NO_FATAL_FAILURE(spot_util::WaitForTelemetrySender(*agent));
  ASSERT_TRUE(agent->WaitForState("conversion:tf", "running"));

  // "s/body" and "s/odom" come from the snapshot's edges, "s/fl-h" from the static frames, and the
  // two "ros_" names from odometry messages, so the list covers each route through the Spot
  // conversion.
  const std::vector<std::string> frames = {"s/body", "s/odom", "s/fl-h", "s/ros_odom", "s/ros_vision"};
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent->platform(), agent->context(), "tf", frames));
  // Gives the newest value received for a frame, or a null JSON while nothing has come, which is
  // what the wait below tests for.
  const auto last = [&](const std::string& frame) {
    const auto values = ::tarvo::testing::ReceivedOn(agent->platform(), "tf", frame);
    return values.empty() ? json() : values.back();
  };
  // Kinematic state and odometry are converted from separate messages, so one frame having arrived
  // says nothing about the others. The checks below need a value for each of them.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& f : frames) {
          if (last(f).is_null()) {
            return false;
          }
        }
        return true;
      },
      kTestWait));
  constexpr std::int64_t kAcquired = 1'700'000'000'000'000'005;
  // The prefix goes on the id but not on the empty parent, so the root stays a root; its default
  // edge has no pose, hence the two nulls.
  EXPECT_EQ(last("s/body"), json::parse(R"({"id":"s/body","parent":"","rot":null,"tim":1700000000000000005,"pos":null})"));
  EXPECT_EQ(last("s/odom")["parent"], "s/body");
  EXPECT_EQ(last("s/odom")["pos"]["x"], 1.5);
  EXPECT_EQ(last("s/odom")["tim"], kAcquired);
  // The static frame takes the time of the kinematic state it was added to, and its zero offset is
  // written out as objects, not as null.
  EXPECT_EQ(last("s/fl-h"), json::parse(R"({"id":"s/fl-h","parent":"s/body","rot":{"x":0,"y":0,"z":0,"w":1},"tim":1700000000000000005,"pos":{"x":0,"y":0,"z":0}})"));
  // The Spot kind's odometry has the frame it is expressed in as its header
  // frame.
  for (const auto& [odometry, parent] : {std::pair{"s/ros_odom", "s/odom"}, std::pair{"s/ros_vision", "s/vision"}}) {
    SCOPED_TRACE(odometry);
    // The pose is checked for presence alone, since the test sets no odometry values of its own.
    EXPECT_EQ(last(odometry)["id"], odometry);
    EXPECT_EQ(last(odometry)["parent"], parent);
    EXPECT_TRUE(last(odometry)["pos"].is_object());
    EXPECT_TRUE(last(odometry)["rot"].is_object());
  }
  spot_util::ResetAgent(agent);
}

}  // namespace
}  // namespace tarvo::kinds::conversion
