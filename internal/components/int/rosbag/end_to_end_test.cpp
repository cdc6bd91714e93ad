// "rosbag" end to end on the agent harness: the component manager creates
// the kind from its settings, the platform double subscribes to a replayed
// topic and receives the bag's messages as JSON through the telemetry
// sender; settings the kind refuses never start an instance.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/recording/bag_peer_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::rosbag {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";

class RosbagEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(recording::testutil::WriteDebianBags(dir_.path())) << "Debian's rosbag did not write the bags";
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  void Run(const json& settings) {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    {{"id", "rosbag"}, {"enabled", true}, {"settings", settings}}})
                    .has_value());
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  std::vector<json> Received(const std::string& source) {
    std::vector<json> out;
    for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetry)) {
      if (message.source() == source) {
        out.push_back(json::parse(message.payload()));
      }
    }
    return out;
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(RosbagEndToEnd, ASubscribedTopicReceivesTheBagsMessagesPassAfterPass) {
  ASSERT_NO_FATAL_FAILURE(Run({{"path", dir_ / "lz4.bag"}, {"name", "bags"}}));
  ASSERT_TRUE(agent_->WaitForState("rosbag:bags", "running"));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/bags/cmd_vel"}));
  // Two Twist messages a pass, three seconds of log time apart: three of
  // them mean a pass was followed by the next.
  ASSERT_TRUE(Eventually([&] { return Received("/bags/cmd_vel").size() >= 3; }, 60s));
  const json slow = {{"linear", {{"x", 7}, {"y", 8}, {"z", 9}}}, {"angular", {{"x", 0}, {"y", 0}, {"z", 0}}}};
  const json fast = {{"linear", {{"x", 1.5}, {"y", -2}, {"z", 3e10}}}, {"angular", {{"x", 0}, {"y", -0.0}, {"z", 0.1}}}};
  for (const json& got : Received("/bags/cmd_vel")) {
    EXPECT_TRUE(got == slow || got == fast) << got.dump();
  }
  EXPECT_TRUE(Received("/bags/points").empty()) << "an unsubscribed topic sends nothing";
}

TEST_F(RosbagEndToEnd, RefusedSettingsStartNoInstance) {
  ASSERT_NO_FATAL_FAILURE(Run({{"path", 5}}));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to unmarshal settings: path: "}, 1, 30s));
}

}  // namespace
}  // namespace tarvo::kinds::rosbag
