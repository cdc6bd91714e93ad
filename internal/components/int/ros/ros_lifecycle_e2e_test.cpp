// "ros" end to end, the instance's life: a restarted master withdraws and
// rediscovers the graph, a stopped one withdraws the services and keeps the
// topics, a node namespace with disambiguated names, a package path without
// the canary's type, settings that are refused, the environment self-tests,
// idle publishers expiring, and threads and descriptors back to their
// baseline after the instance comes and goes.
#include <cstdlib>

#include "internal/components/int/ros/ros_e2e_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::ros::e2e {
namespace {

constexpr char kRestart[] = "deleted all ROS topics after ROS master restart";

TEST_F(RosBridge, AMasterRestartWithdrawsEverythingAndTheGraphIsOfferedAfresh) {
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_NE(Talker("talker", 5, "/chatter:std_msgs/String"), nullptr);
  ASSERT_NE(StartPeer({TARVO_ROS_SET_FLAG_PEER, "flagger", "/set_flag"}), nullptr);
  ASSERT_TRUE(WaitForSource("chatter"));
  ASSERT_TRUE(WaitForService("set_flag"));
  auto bridge = Bridge();
  ASSERT_NE(bridge, nullptr);
  EXPECT_EQ(agent_->Logged({kRestart}), 0u) << "the canary is seen while the master runs";

  // The master gone: services are withdrawn, topics stay, and the failed
  // listings are logged once each, not at every poll.
  StopMaster();
  ASSERT_TRUE(Eventually([&] { return bridge->KnownServices().empty(); }, kTestWait));
  EXPECT_TRUE(bridge->KnownTopics().contains("chatter"));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to get topic list"}));
  EXPECT_TRUE(Eventually([&] { return bridge->BackoffAttempts() >= 2; }, kTestWait)) << "failed polls back off";
  peers_.clear();  // rospy nodes do not register again with a new master

  // Back on its port: the canary is missing from the first listing, so the
  // graph is taken as new.
  ASSERT_NO_FATAL_FAILURE(StartMaster());
  ASSERT_TRUE(agent_->WaitForLogged({kRestart}));
  EXPECT_TRUE(Eventually([&] { return bridge->BackoffAttempts() == 0; }, kTestWait)) << "a clean poll resets it";
  EXPECT_EQ(agent_->Logged({"failed to get topic list"}), 1u);
  EXPECT_EQ(agent_->Logged({"failed to get service list"}), 1u);
  ASSERT_TRUE(Eventually([&] { return !bridge->KnownTopics().contains("chatter"); }, kTestWait));
  ASSERT_NE(Talker("talker2", 5, "/chatter:std_msgs/String"), nullptr);
  ASSERT_NE(StartPeer({TARVO_ROS_SET_FLAG_PEER, "flagger2", "/set_flag"}), nullptr);
  EXPECT_TRUE(WaitForSource("chatter"));
  EXPECT_TRUE(WaitForService("set_flag"));
  auto on = agent_->Call("ros", "set_flag", R"({"data":true})");
  ASSERT_TRUE(on) << on.error().what();
  ASSERT_EQ(on->size(), 1u);
  EXPECT_EQ((*on)[0].Status, types::CallableStatusSuccess) << (*on)[0].Msg;
  // One restart, one withdrawal: the new canary is found again.
  EXPECT_EQ(agent_->Logged({kRestart}), 1u);
}

TEST_F(RosBridge, ANamespaceWithDisambiguatedNamesBridgesTopicsAndServices) {
  ASSERT_NO_FATAL_FAILURE(Push({{"ROS_NAMESPACE", "/ns"}, {"disambiguateNames", true}}));
  auto bridge = Bridge();
  ASSERT_NE(bridge, nullptr);
  ASSERT_NE(Talker("talker", 20, "/ns/chatter:std_msgs/String"), nullptr);
  ASSERT_NE(StartPeer({TARVO_ROS_SET_FLAG_PEER, "flagger", "/ns/set_flag"}), nullptr);
  ASSERT_TRUE(WaitForSource("topic/ns/chatter"));
  EXPECT_EQ(json::parse(Schema("topic/ns/chatter"))["$id"], "/ros/topic/ns/chatter");
  ASSERT_TRUE(WaitForService("service/ns/set_flag"));

  ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"topic/ns/chatter?int=1s"}));
  const json first = tarvo::testing::WaitForLast(agent_->platform(), "ros", "topic/ns/chatter",
                                                 [](const json& v) { return v.is_object(); });
  EXPECT_TRUE(first.contains("data")) << first.dump();
  EXPECT_TRUE(bridge->HasFlowControl("ns/chatter"));

  auto on = agent_->Call("ros", "service/ns/set_flag", R"({"data":true})");
  ASSERT_TRUE(on) << on.error().what();
  ASSERT_EQ(on->size(), 1u);
  EXPECT_EQ(json::parse((*on)[0].Payload), json({{"success", true}, {"message", "flag on"}}));
  // The canary, resolved under the namespace, is found at every poll.
  EXPECT_EQ(agent_->Logged({"ROS master restart detected"}), 0u);
  EXPECT_EQ(agent_->Logged({"found new ROS topic", "/ns/chatter"}), 1u);
}

class WithoutTheLogType : public RosBridge {
 protected:
  WithoutTheLogType() { with_log_type_ = false; }
};

TEST_F(WithoutTheLogType, NoCanaryMeansNoRestartCheckAndTopicsStayOffered) {
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_NE(Talker("talker", 5, "/chatter:std_msgs/String"), nullptr);
  ASSERT_TRUE(WaitForSource("chatter"));
  ASSERT_TRUE(agent_->WaitForLogged({"a ROS master restart will not be detected"}));
  // Polls go on; a topic published later is found by them, and the first
  // is never withdrawn and found again meanwhile.
  ASSERT_NE(StartPeer({TARVO_ROS_TOPIC_PEER, "talk", "later", "5", "/later:std_msgs/String"}), nullptr);
  ASSERT_TRUE(WaitForSource("later"));
  EXPECT_EQ(agent_->Logged({"found new ROS topic", "/chatter"}), 1u);
  EXPECT_EQ(agent_->Logged({"a ROS master restart will not be detected"}), 1u);
  EXPECT_EQ(agent_->Logged({kRestart}), 0u);
}

TEST_F(RosBridge, RefusedSettingsAndFailedSelfTestsAreTheInstancesFailure) {
  const auto last_error = [&] {
    auto info = agent_->Instance("ros:ros");
    return info ? info->LastError : std::string();
  };
  struct Case {
    json settings;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"masterTimeout", "soon"}}, "invalid masterTimeout parameter; should be string duration: "},
      {{{"blacklistServices", {"(unclosed"}}},
       "failed to create regexp from blacklist: failed to compile regexp (unclosed: "},
      {{{"runRosTests", true}, {"ROS_MASTER_URI", ""}}, "failed ROS environment tests: Failed to ping ROS master"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(PushRos(c.settings).has_value());
    EXPECT_TRUE(Eventually([&] { return last_error().find(c.error) != std::string::npos; }, kTestWait))
        << c.settings.dump() << ": " << last_error();
  }
  // A period of nothing is not refused: the default takes its place.
  ASSERT_TRUE(PushRos({{"pollingPeriod", 0}}).has_value());
  EXPECT_TRUE(agent_->WaitForState("ros:ros", "running"));
  EXPECT_TRUE(agent_->WaitForLogged({"pollingPeriod must be positive; using the default"}));
}

TEST_F(RosBridge, AnIdlePublisherExpiresAndTheNextMessageMakesItAgain) {
  ASSERT_NO_FATAL_FAILURE(Push({{"publisherLifetime", 1}}));
  auto bridge = Bridge();
  ASSERT_NE(bridge, nullptr);
  ASSERT_TRUE(Control("beat", {{"ros.type", "std_msgs/String"}}, R"({"data":"x"})").Success);
  EXPECT_EQ(bridge->ControlPublishers(), (std::set<std::string>{"beat"}));
  ASSERT_TRUE(agent_->WaitForLogged({"publisher expired", "beat"}));
  EXPECT_TRUE(bridge->ControlPublishers().empty());
  ASSERT_TRUE(Control("beat", {{"ros.type", "std_msgs/String"}}, R"({"data":"y"})").Success);
  EXPECT_EQ(bridge->ControlPublishers(), (std::set<std::string>{"beat"}));
}

TEST_F(RosBridge, ThreadsAndDescriptorsComeBackAfterFiveInstances) {
  // The harness's own first-use threads (the telemetry sender's) come with
  // a first round that is not counted.
  ASSERT_NO_FATAL_FAILURE(Push());
  ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                   "2")
                  .has_value());
  ASSERT_TRUE(agent_->WaitForGone("ros:ros"));
  ASSERT_NE(Talker("talker", 20, "/chatter:std_msgs/String"), nullptr);
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(PushRos(json::object()).has_value());
    ASSERT_TRUE(agent_->WaitForState("ros:ros", "running"));
    ASSERT_TRUE(WaitForSource("chatter"));
    ASSERT_TRUE(tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "ros", {"chatter?int=1s"}));
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                     std::to_string(round + 3))
                    .has_value());
    ASSERT_TRUE(agent_->WaitForGone("ros:ros"));
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

// Under the full roscore the self-tests' nodes find the master through the
// environment, as on a robot.
class UnderRoscore : public RosBridge {
 protected:
  UnderRoscore()
      : chosen_(peer::FreePort()),
        master_env_("ROS_MASTER_URI", "http://127.0.0.1:" + std::to_string(chosen_)),
        ip_env_("ROS_IP", "127.0.0.1"),
        home_env_("ROS_HOME", dir_.path()) {
    roscore_ = true;
    port_ = chosen_;
  }
  int chosen_;
  tarvo::testing::ScopedEnv master_env_;
  tarvo::testing::ScopedEnv ip_env_;
  tarvo::testing::ScopedEnv home_env_;
};

TEST_F(UnderRoscore, TheSelfTestsPassBeforeTheNodeStarts) {
  // roscore sets "/rosdistro", which the parameter test reads, once its
  // launch has run.
  ASSERT_TRUE(Eventually([&] { return Tool({"rosparam", "get", "/rosdistro"}).ok; }, 30s));
  ASSERT_NO_FATAL_FAILURE(Push({{"runRosTests", true}}));
  EXPECT_TRUE(agent_->WaitForLogged({"passed ROS environment tests"}));
}

}  // namespace
}  // namespace tarvo::kinds::ros::e2e
