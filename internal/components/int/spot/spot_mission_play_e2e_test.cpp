// Missions and Autowalks in the whole agent: the Spot component, run by the
// component manager against the robot double's mission runner, the platform double calling their services
// and receiving their telemetry. Real time: the play loop renews once a
// second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"
#include "bosdyn/api/robot_state.pb.h"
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
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::spot::mission_play_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::MissionRunnerModel;
using ::tarvo::testing::RobotDouble;
using MState = bosdyn::api::mission::State;
namespace rx = ::tarvo::kinds::service_receiver::testutil;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr auto kCallWait = 30s;

bosdyn::api::mission::Node Tour() {
  bosdyn::api::mission::Node root;
  root.set_name("tour");
  root.mutable_sequence()->add_children()->set_name("step");
  return root;
}

class SpotMissionPlay : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    commands_ = ::tarvo::testing::CommandModel::Install(*robot_);
    commands_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    testutil::ServeStateOfCommands(*robot_, commands_);
    map_ = spot_.map;
    map_->SetSoftwareVersion(3, 3, 0);  // the robot id's version
    runner_ = spot_.runner;
    // A mission's report starts from the robot's metrics: the robot answers
    // some (none of them counted).
    spot_.state->SetMetrics(bosdyn::api::RobotMetrics());
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
  }
  void TearDown() override { testutil::ResetAgent(agent_); }

  // The component on address (the robot's, or a relay's).
  void RunSpot(const std::string& address) {
    const json items = json::array({testutil::SpotEntry(*robot_, {{"address", address}}), testutil::ReceiverEntry(),
                                    testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(rx::kRegister, 1, kTestWait));
    ASSERT_TRUE(rx::KeepServiceStreamAlive(*agent_));
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation("subscribe");
    for (const char* topic : {"missions/missionSuccess", "missions/finalMissionReport"}) {
      action->add_sources(std::string("/spot/") + topic + "?dqp=FIFO&ttl=1m");
    }
    ASSERT_TRUE(agent_->platform().Push(kTelemetryRegister, message).has_value());
    // The subscriptions reach the component before anything is played: a
    // mission's outcome is published once.
    ASSERT_TRUE(Eventually([&] {
      const auto spot = testutil::FindSpot(*agent_);
      return spot != nullptr && spot->CheckForTopicSubscribers("missions/missionSuccess") &&
             spot->CheckForTopicSubscribers("missions/finalMissionReport");
    }, kTestWait));
    ASSERT_EQ(Call("lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  }

  std::vector<std::string> Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOrNone(*agent_, tx, service, payload, kCallWait);
  }
  bool Ended(const std::string& tx) { return rx::PlatformCallEnded(rx::PlatformCallSummaries(*agent_, tx)); }
  // Waits for the call's end (the platform keeps the receiver's stream
  // alive meanwhile: the receiver gives up a stream silent for 10 s).
  bool WaitEnded(const std::string& tx, std::chrono::milliseconds within) {
    return Eventually([&] { return Ended(tx); }, within);
  }
  std::size_t Plays() const { return robot_->Calls(::tarvo::testing::kMissionPlay).size(); }

  // The payloads received on the component's topic, in order.
  std::vector<std::string> Received(const std::string& topic) {
    return ::tarvo::testing::ReceivedTextsOn(agent_->platform(), kKind, topic);
  }

  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<::tarvo::testing::LeaseModel> lease_;
  std::shared_ptr<::tarvo::testing::CommandModel> commands_;
  std::shared_ptr<::tarvo::testing::GraphNavModel> map_;
  std::shared_ptr<MissionRunnerModel> runner_;
  std::unique_ptr<AgentHarness> agent_;
};

// A play shows progress while the mission runs, succeeds at its success,
// and the report of the run reaches the platform; a later play is ended by
// a pause within two periods (its tick, then the report's hand-over).
TEST_F(SpotMissionPlay, APlayRunsUntilTheMissionSucceedsAndAParallelPauseEndsTheNext) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(robot_->address()));
  runner_->LoadMission(Tour());
  ASSERT_TRUE(rx::PushPlatformCall(*agent_, "play-1", kKind, "missions/playMission", "{}"));
  ASSERT_TRUE(Eventually([&] { return Plays() >= 2; }, kTestWait));
  EXPECT_EQ(runner_->CurrentStatus(), MState::STATUS_RUNNING);
  runner_->SetStatus(MState::STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Ended("play-1"); }, kTestWait));
  const auto played = rx::PlatformCallSummaries(*agent_, "play-1");
  EXPECT_EQ(played.back(), "result COMPLETE_SUCCESS");
  EXPECT_TRUE(std::any_of(played.begin(), played.end(), [](const std::string& s) {
    return s.starts_with("ack ") && s.find("playing mission") != std::string::npos;
  })) << json(played).dump();
  ASSERT_TRUE(Eventually([&] { return !Received("missions/missionSuccess").empty(); }, kTestWait));
  EXPECT_EQ(json::parse(Received("missions/missionSuccess").front(), nullptr, false), true);
  ASSERT_TRUE(Eventually([&] { return !Received("missions/finalMissionReport").empty(); }, kTestWait));
  const json report = json::parse(Received("missions/finalMissionReport").front(), nullptr, false);
  EXPECT_EQ(report["runByAgent"], true);
  EXPECT_EQ(report["mission_id"], runner_->MissionId());
  EXPECT_FALSE(report.contains("missionError"));

  runner_->LoadMission(Tour());
  const std::size_t plays = Plays();
  ASSERT_TRUE(rx::PushPlatformCall(*agent_, "play-2", kKind, "missions/playMission", "{}"));
  ASSERT_TRUE(Eventually([&] { return Plays() > plays; }, kTestWait));
  ASSERT_EQ(Call("pause-1", "missions/pauseMission", "").back(), "result COMPLETE_SUCCESS");
  const auto paused_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return Ended("play-2"); }, kTestWait));
  EXPECT_LE(std::chrono::steady_clock::now() - paused_at, 2500ms);
  const auto ended = rx::PlatformCallSummaries(*agent_, "play-2");
  EXPECT_NE(ended.back().find("error playing mission: mission manually stopped or paused"), std::string::npos)
      << ended.back();
}

// Stored on the agent, the robot cleared, put back: the same map and
// mission, which "autowalk/startAutowalk" then plays.
TEST_F(SpotMissionPlay, AnAutowalkStoredOnTheAgentGoesBackOnAClearedRobotAndPlays) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(robot_->address()));
  bosdyn::api::graph_nav::Graph graph;
  graph.add_waypoints()->set_id("w1");
  map_->SetGraph(graph);
  runner_->LoadMission(Tour());
  ASSERT_EQ(Call("dl-1", "autowalk/downloadAutowalkAndWriteToDisk", R"({"autowalkName": "tour"})").back(),
            "result COMPLETE_SUCCESS");
  map_->SetGraph(bosdyn::api::graph_nav::Graph());
  runner_->ClearMission();
  ASSERT_EQ(Call("up-1", "autowalk/readAutowalkFromDiskAndUpload", R"({"autowalkName": "tour"})").back(),
            "result COMPLETE_SUCCESS");
  EXPECT_EQ(map_->Graph().SerializeAsString(), graph.SerializeAsString());
  ASSERT_TRUE(runner_->Root().has_value());
  EXPECT_EQ(runner_->Root()->SerializeAsString(), Tour().SerializeAsString());

  const std::size_t plays = Plays();
  ASSERT_TRUE(rx::PushPlatformCall(*agent_, "walk-1", kKind, "autowalk/startAutowalk", ""));
  ASSERT_TRUE(Eventually([&] { return Plays() > plays; }, kTestWait));
  runner_->SetStatus(MState::STATUS_SUCCESS);
  ASSERT_TRUE(Eventually([&] { return Ended("walk-1"); }, kTestWait));
  EXPECT_EQ(rx::PlatformCallSummaries(*agent_, "walk-1").back(), "result COMPLETE_SUCCESS");
}

// A stalled link: the play request fails at the per-call limit, the loop
// ends, and the robot pauses the mission by itself 3 s after the last
// request it received.
TEST_F(SpotMissionPlay, OnAStalledLinkThePlayFailsAndTheRobotPausesAtTheLastPauseTime) {
  auto relay = ::tarvo::testing::TcpRelay::Start(robot_->port());
  ASSERT_TRUE(relay.has_value()) << relay.error().what();
  ASSERT_NO_FATAL_FAILURE(RunSpot((*relay)->address()));
  runner_->LoadMission(Tour());
  ASSERT_TRUE(rx::PushPlatformCall(*agent_, "play-1", kKind, "missions/playMission", "{}"));
  ASSERT_TRUE(Eventually([&] { return Plays() >= 2; }, kTestWait));
  (*relay)->Stall();
  const std::size_t before = Plays();
  // Within the per-call limit (10 s) and the report's hand-over.
  const auto stalled_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitEnded("play-1", 20s)) << json(rx::PlatformCallSummaries(*agent_, "play-1")).dump();
  // The request's own limit (10 s), then the hand-over's wait (5 s) while
  // the report's state reads fail.
  EXPECT_GE(std::chrono::steady_clock::now() - stalled_at, 9s);
  const auto ended = rx::PlatformCallSummaries(*agent_, "play-1");
  EXPECT_NE(ended.back().find("error playing mission: rpc error: code = DeadlineExceeded"), std::string::npos)
      << ended.back();
  EXPECT_LE(Plays(), before + 1);
  EXPECT_EQ(runner_->CurrentStatus(), MState::STATUS_PAUSED);
  EXPECT_TRUE(runner_->PausedAtPauseTime());
  (*relay)->Restore();
}

}  // namespace
}  // namespace tarvo::kinds::spot::mission_play_e2e
