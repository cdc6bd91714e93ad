// "mcap" end to end on the agent harness: the component manager creates
// the kind from its settings, the platform double subscribes to a replayed
// topic and receives the file's messages as JSON through the telemetry
// sender; settings the kind refuses never start an instance; an instance
// stopped by new settings gives back its thread and descriptors.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/recording/mcap_peer_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mcap {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";

class McapEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
  }

  json Sender() const {
    return {{"id", "telemetry-sender"},
            {"enabled", true},
            {"settings", {{"address", agent_->platform().grpc_address()}}}};
  }

  void Run(const json& settings, const std::string& version = "1") {
    ASSERT_TRUE(
        agent_->PushSettings({Sender(), {{"id", "mcap"}, {"enabled", true}, {"settings", settings}}}, version).has_value());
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

  // Runs an instance of the given name on the zstd file until a subscribed
  // topic has had more than a pass, checks what arrived, then stops it with
  // settings of the next version.
  void ReplayThenStop(const std::string& name, int version) {
    ASSERT_NO_FATAL_FAILURE(Run({{"path", dir_ / "zstd.mcap"}, {"name", name}}, std::to_string(version)));
    ASSERT_TRUE(agent_->WaitForState("mcap:" + name, "running"));
    const std::string stamped_topic = "/" + name + "/stamped";
    const std::string status_topic = "/" + name + "/status";
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {stamped_topic, status_topic}));
    // 40 messages a channel and pass: more than 40 on one topic means a
    // pass was followed by the next.
    ASSERT_TRUE(
        Eventually([&] { return Received(stamped_topic).size() > 40 && !Received(status_topic).empty(); }, 60s));
    for (const json& stamped : Received(stamped_topic)) {
      const std::string label = stamped.value("label", "");
      ASSERT_EQ(label.rfind("label ", 0), 0u) << stamped.dump();
      const int i = std::stoi(label.substr(6));
      EXPECT_EQ(stamped, json({{"at", fmt::format("1970-01-01T00:00:{:02}.000000007Z", 5 + i)},
                               {"label", label},
                               {"counts", {i, 300, 70000}}}));
    }
    for (const json& status : Received(status_topic)) {
      const int i = status.value("i", -1);
      EXPECT_EQ(status, json({{"i", i}, {"ok", i % 2 == 0}, {"name", "n" + std::to_string(i)}}));
    }
    EXPECT_TRUE(Received("/" + name + "/point").empty()) << "an unsubscribed topic sends nothing";
    ASSERT_TRUE(agent_->PushSettings({Sender()}, std::to_string(version + 1)).has_value());
    ASSERT_TRUE(agent_->WaitForGone("mcap:" + name));
  }

  tarvo::testing::TempDir dir_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(McapEndToEnd, ASubscribedTopicReceivesTheFilesMessagesAndTheStoppedInstanceGivesAllBack) {
  const std::optional<std::string> modules = recording::testutil::McapPeerModules();
  if (!modules) {
    GTEST_SKIP() << "@mcap/core is not installed (scripts/install-deps)";
  }
  ASSERT_TRUE(recording::testutil::WriteMcapFiles(*modules, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(ReplayThenStop("rec1", 1));
  // The first replay made what the sender keeps once it has sent anything;
  // a second must give back every thread and descriptor it takes. gRPC's
  // own pools grow and shrink with load, so their threads are not counted:
  // without them, one thread left by an instance shows.
  const tarvo::testing::ThreadFilter counted = [](std::string_view name) {
    return !tarvo::testing::IsGrpcPoolThread(name);
  };
  const auto baseline = tarvo::testing::ProcessResources::Now(counted);
  ASSERT_NO_FATAL_FAILURE(ReplayThenStop("rec2", 3));
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}, counted));
}

TEST_F(McapEndToEnd, RefusedSettingsStartNoInstance) {
  ASSERT_NO_FATAL_FAILURE(Run({{"path", 5}}));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to unmarshal settings: path: "}, 1, 30s));
  const auto instance = agent_->Instance("mcap:mcap");
  EXPECT_TRUE(!instance || instance->State != "running") << instance->State;
}

}  // namespace
}  // namespace tarvo::kinds::mcap
