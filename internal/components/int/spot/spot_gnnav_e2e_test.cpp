// GraphNav navigation and the map's services in the whole agent: the Spot
// component, run by the component manager against the robot double's lease, command and GraphNav
// models, the services called by the platform double. Real time: the robot
// is polled once a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_navigation.h"

namespace tarvo::kinds::spot::gnnav_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::CommandModel;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::GraphNavModel;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::LeaseModel;
using ::tarvo::testing::NavigationModel;
using ::tarvo::testing::RobotDouble;
namespace gn = bosdyn::api::graph_nav;
namespace rx = ::tarvo::kinds::service_receiver::testutil;

// The path under which the robot double records robot commands; Stops() filters the recorded
// requests on it.
constexpr const char* kCommand = "/bosdyn.api.RobotCommandService/RobotCommand";
constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kGeojsonTopic = "graphnav/graphGeojson";
// Bounds one Call. It outlasts the 5 s default of PlatformCalls, since a blocking navigation
// advances only with the component's polls.
constexpr auto kCallWait = 30s;

gn::NavigationFeedbackResponse FeedbackOf(gn::NavigationFeedbackResponse::Status status) {
  gn::NavigationFeedbackResponse f;
  f.set_status(status);
  return f;
}

// Runs the whole agent against one robot double for each test. The tests script the robot through
// nav_ and map_, call services through Call, and read the effect back from the models and the
// double's recorded calls.
class SpotGraphNavNavigation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    model_ = CommandModel::Install(*robot_);
    // The command model checks a command's lease with the lease model. The capture by value shares
    // ownership, so the callback stays valid however long the robot double keeps it.
    model_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    model_->SetMotorsOn(true);
    // From here on the robot's state comes from model_, so the motors switched on above are what
    // the component reads.
    testutil::ServeStateOfCommands(*robot_, model_);
    map_ = spot_.map;
    map_->SetSoftwareVersion(3, 3, 0);
    nav_ = NavigationModel::Install(*robot_);

    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
    const json items = json::array(
        {testutil::SpotEntry(*robot_), testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent_)});
    // Returns only once the component is ready and the receiver's stream is open, which the lease
    // call below needs.
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    // The component holds the lease before any test body runs; a failure here ends the set-up, and
    // the test is not run.
    ASSERT_EQ(Call("lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  std::vector<std::string> Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOrNone(*agent_, tx, service, payload, kCallWait);
  }

  std::size_t Stops() const {
    std::size_t n = 0;
    for (const auto& call : robot_->Calls(kCommand)) {
      bosdyn::api::RobotCommandRequest request;
      // The conditional applies to the whole && expression: a request counts 1 only if it parses
      // and holds a full-body stop. One stop among three commands gives 1.
      n += call.Request(request) && request.command().full_body_command().has_stop_request() ? 1 : 0;
    }
    return n;
  }

  testutil::Robot spot_;
  // Points into spot_, which owns the double.
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<CommandModel> model_;
  std::shared_ptr<GraphNavModel> map_;
  std::shared_ptr<NavigationModel> nav_;
  // Declared last, so it is destroyed before the robot double and the models it talks to.
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotGraphNavNavigation, ABlockingNavigationShowsProgressUntilTheGoalThenStopsTheRobotOnce) {
  // The queued answer serves the first poll and the standing one every later poll: following the
  // route, then goal reached. Hence exactly two feedback calls below.
  nav_->QueueFeedback(FeedbackOf(gn::NavigationFeedbackResponse::STATUS_FOLLOWING_ROUTE));
  nav_->SetFeedback(FeedbackOf(gn::NavigationFeedbackResponse::STATUS_REACHED_GOAL));
  const auto calls = Call("nav-1", "graphnav/navigateToAnchorBlocking",
                          R"({"anchorGoal": {"position": {"x": 1}}, "ttl": "30s"})");
  EXPECT_EQ(calls.back(), "result COMPLETE_SUCCESS") << ::testing::PrintToString(calls);
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(),
                          [](const std::string& s) { return s.starts_with("ack PROGRESS navigating to anchor"); }))
      << ::testing::PrintToString(calls);
  EXPECT_EQ(nav_->Commands().size(), 1u);
  EXPECT_EQ(robot_->Calls(::tarvo::testing::kGraphNavNavigationFeedback).size(), 2u);
  EXPECT_EQ(Stops(), 1u);
}

TEST_F(SpotGraphNavNavigation, ANavigationCancelledByThePlatformIsAnsweredCancelledAndStopsTheRobotOnce) {
  // The goal is never reached, so the navigation is still under way when the cancel comes.
  nav_->SetFeedback(FeedbackOf(gn::NavigationFeedbackResponse::STATUS_FOLLOWING_ROUTE));
  const std::string tx = "nav-2";
  ASSERT_TRUE(rx::PushPlatformCall(*agent_, tx, kKind, "graphnav/navigateToAnchorBlocking", R"({"ttl": "60s"})"));
  // A recorded poll shows that the navigation has started; a cancel sent earlier could meet a call
  // that has commanded nothing yet.
  ASSERT_TRUE(
      Eventually([&] { return !robot_->Calls(::tarvo::testing::kGraphNavNavigationFeedback).empty(); }, kTestWait));
  ASSERT_TRUE(rx::CancelPlatformCall(*agent_, tx));
  ASSERT_TRUE(Eventually([&] { return rx::PlatformCallEnded(rx::PlatformCallSummaries(*agent_, tx)); }, kTestWait));
  const auto summaries = rx::PlatformCallSummaries(*agent_, tx);
  EXPECT_TRUE(summaries.back().starts_with("result CANCELLED")) << ::testing::PrintToString(summaries);
  // The stop is waited for on its own, as the call's result and the robot's record of the stop
  // arrive by different ways.
  ASSERT_TRUE(Eventually([&] { return Stops() == 1; }, kTestWait));
  const std::size_t polls = robot_->Calls(::tarvo::testing::kGraphNavNavigationFeedback).size();
  // Passes by running out the full 1.5 s, longer than the one-second poll period, so a loop still
  // alive would add to polls by then.
  EXPECT_FALSE(Eventually([&] { return Stops() > 1 || nav_->Commands().size() > 1; }, 1500ms));
  EXPECT_EQ(robot_->Calls(::tarvo::testing::kGraphNavNavigationFeedback).size(), polls);
}

// The robot's map goes to the agent's disk, the robot forgets it, and the
// stored map puts the same graph back on the robot.
TEST_F(SpotGraphNavNavigation, AMapWrittenToDiskGoesBackToTheRobotAfterAClear) {
  gn::Graph graph;
  auto* w = graph.add_waypoints();
  w->set_id("w1");
  w->mutable_annotations()->set_name("Dock 5 Prep Pose");
  graph.add_waypoints()->set_id("w2");
  auto* edge = graph.add_edges();
  edge->mutable_id()->set_from_waypoint("w1");
  edge->mutable_id()->set_to_waypoint("w2");
  map_->SetGraph(graph);
  EXPECT_EQ(Call("disk-1", "graphnav/downloadGraphAndWriteToDisk", R"({"graphName": "lab"})").back(),
            "result COMPLETE_SUCCESS");
  EXPECT_EQ(Call("clear-1", "graphnav/clearGraph", "").back(), "result COMPLETE_SUCCESS");
  // Shows the robot's map is really empty, so the graph compared at the end can only come from the
  // upload.
  EXPECT_EQ(map_->Graph().waypoints_size(), 0);
  const auto read = Call("disk-2", "graphnav/readGraphFromDiskAndUploadToSpot", R"({"graphName": "lab"})");
  EXPECT_EQ(read.back(), "result COMPLETE_SUCCESS") << ::testing::PrintToString(read);
  // Comparing the serialized bytes covers the ids, the annotation and the edge at once.
  EXPECT_EQ(map_->Graph().SerializeAsString(), graph.SerializeAsString());
}

// The graph's GeoJSON reaches the platform only while it subscribes, with
// its members in their order.
TEST_F(SpotGraphNavNavigation, TheGraphsGeojsonReachesThePlatformOnlyWhileItSubscribes) {
  // SetUp does not wait for this stream, and the subscriptions below are pushed on it.
  ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  const auto received = [&] { return ::tarvo::testing::ReceivedTextsOn(agent_->platform(), kKind, kGeojsonTopic); };
  const auto subscribe = [&](const std::string& operation) {
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation(operation);
    action->add_sources("/spot/" + std::string(kGeojsonTopic) + "?dqp=FIFO&ttl=1m");
    // A failed ASSERT leaves only this lambda, not the test.
    ASSERT_TRUE(agent_->platform().Push(kTelemetryRegister, message).has_value());
  };
  EXPECT_FALSE(Eventually([&] { return !received().empty(); }, 1500ms));
  subscribe("subscribe");
  ASSERT_TRUE(Eventually([&] { return !received().empty(); }, kTestWait));
  const std::string payload = received().back();
  // Compares the raw text, as parsing into json would sort the members and lose their order:
  // "features" would come before "type".
  EXPECT_EQ(payload.rfind(R"({"type":"FeatureCollection")", 0), 0u) << payload;
  subscribe("unsubscribe");
  // Each try notes the count and wants 1.5 s without growth. A payload still on its way only fails
  // that try: with 4 noted and a fifth arriving, the next try starts from 5.
  ASSERT_TRUE(Eventually([&] {
    const std::size_t n = received().size();
    return !Eventually([&] { return received().size() > n; }, 1500ms);
  }, kTestWait));
}

}  // namespace
}  // namespace tarvo::kinds::spot::gnnav_e2e
