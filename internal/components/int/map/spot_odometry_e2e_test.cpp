// A Spot robot shown in a map without any ROS: the Spot component against
// the robot double publishes the robot's odometry as a ROS odometry message
// on "robot_state/ros/odom", and a "ros.odometry" adapter of the map places
// the robot's node from it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_robot_state.h"

namespace tarvo::kinds::map {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;

// The robot's state: the odometry frame 1 m behind and 2 m to the right of
// the body, so the body stands at (1, 2, 0) in the odometry frame.
bosdyn::api::RobotState StateAt() {
  bosdyn::api::RobotState state;
  auto& edges = *state.mutable_kinematic_state()->mutable_transforms_snapshot()->mutable_child_to_parent_edge_map();
  bosdyn::api::ParentEdge odom;
  odom.set_parent_frame_name("body");
  odom.mutable_parent_tform_child()->mutable_position()->set_x(-1);
  odom.mutable_parent_tform_child()->mutable_position()->set_y(-2);
  odom.mutable_parent_tform_child()->mutable_rotation()->set_w(1);
  edges["odom"] = odom;
  bosdyn::api::ParentEdge body;
  body.mutable_parent_tform_child()->mutable_rotation()->set_w(1);
  edges["body"] = body;
  return state;
}

TEST(SpotOdometryInAMap, TheRobotsOdometryPoseReachesTheMap) {
  spot::testutil::Robot spot;
  ASSERT_NO_FATAL_FAILURE(spot::testutil::StartRobot(spot));
  spot.state->SetState(StateAt());
  std::unique_ptr<::tarvo::testing::AgentHarness> agent;
  ASSERT_NO_FATAL_FAILURE(spot::testutil::StartAgent(agent, *spot.robot));
  const json map = {
      {"id", "map"},
      {"enabled", true},
      {"settings",
       {{"dynamicMaps",
         {{"lab",
           {{"adapters",
             {{"odom",
               {{"enabled", true},
               {"type", "ros.odometry"},
               {"settings", {{"source", "/spot/robot_state/ros/odom"}, {"node_id", "spot"}}}}}}}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(spot::testutil::PushSpotSettings(
      *agent, json::array({spot::testutil::SpotEntry(*spot.robot), spot::testutil::ReceiverEntry(), map})));
  ASSERT_TRUE(agent->WaitForState("map:map", "running"));

  const auto edge = [&]() -> json {
    auto answer = agent->Call("map", "dynamicMaps/lab/get", json{{"mode", "monolithic"}}.dump());
    if (!answer || answer->size() != 1) {
      return json();
    }
    const json got = json::parse((*answer)[0].Payload, nullptr, false);
    const json edges = got.is_object() ? got.value("map", json::object()).value("edges", json::object()) : json();
    return edges.is_object() ? edges.value("TRANSFORM_odom_to_spot", json()) : json();
  };
  // The robot's state is polled on the agent's clock: it is moved on until
  // the pose arrives, letting the robot's answers in flight finish first.
  core::ScopedManualClock clock;
  bool arrived = false;
  for (auto moved = 0ms; !arrived && moved < 10s; moved += 100ms) {
    arrived = Eventually([&] { return !edge().is_null(); }, 20ms);
    if (!arrived) {
      (void)Eventually([&] { return spot.robot->Answering() == 0; }, 200ms);
      clock.Advance(100ms);
    }
  }
  ASSERT_TRUE(arrived);
  const json matrix = edge().value("data", json()).value("TransformMatrix", json());
  ASSERT_TRUE(matrix.is_array() && matrix.size() == 16) << edge().dump();
  EXPECT_DOUBLE_EQ(matrix[3].get<double>(), 1);
  EXPECT_DOUBLE_EQ(matrix[7].get<double>(), 2);
  EXPECT_DOUBLE_EQ(matrix[11].get<double>(), 0);
  EXPECT_DOUBLE_EQ(matrix[0].get<double>(), 1);
  spot::testutil::ResetAgent(agent);
}

}  // namespace
}  // namespace tarvo::kinds::map
