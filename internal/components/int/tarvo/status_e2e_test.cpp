// The agent's status topics end to end: the platform double subscribes
// through the telemetry sender's stream, and the "tarvo" component's topics
// reach the double's gateway.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::tarvo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";


class AgentStatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("tarvo:tarvo", "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  // Every payload the gateway received for the source so far.
  std::vector<json> Received(const std::string& source) {
    std::vector<json> payloads;
    for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
      if (message.source() == source) {
        payloads.push_back(json::parse(message.payload()));
      }
    }
    return payloads;
  }

  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(AgentStatusEndToEnd, HeartbeatVersionProcessAndInstrumentationReachThePlatform) {
  const std::string heartbeat = "/tarvo/agent/telemetry/heartbeat";
  const std::string version = "/tarvo/agent/version";
  const std::string proc = "/tarvo/agent/proc";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {heartbeat, version, proc}).has_value());
  // Each subscription completes on its own, so each topic is waited for.
  ASSERT_TRUE(Eventually(
      [&] { return Received(heartbeat).size() >= 2 && !Received(proc).empty() && !Received(version).empty(); },
      kTestWait));

  const auto beat = Received(heartbeat).back();
  ASSERT_TRUE(beat.contains("tim"));
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  EXPECT_LT(std::abs(now - beat["tim"].get<std::int64_t>()), std::chrono::nanoseconds(30s).count());
  EXPECT_EQ(Received(version).front(), (json{{"version", "0.0.0"}, {"build", "harness"}, {"release", "local"}}));
  const auto process = Received(proc).front();
  EXPECT_EQ(process["pid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(process["mem"].get<std::uint64_t>(), 0u);
  // The first record has no interval before it: no share of a processor and
  // no traffic, rather than the run over the time since the epoch and the
  // namespace's counters since boot.
  for (const char* key : {"cpu", "netUp", "netDn"}) {
    ASSERT_TRUE(process.contains(key)) << key;
    EXPECT_EQ(process[key].get<double>(), 0.0) << key;
  }
  // A later record is a share of the machine's processors over one interval.
  ASSERT_TRUE(Eventually([&] { return Received(proc).size() >= 2; }, kTestWait));
  const double share = Received(proc)[1]["cpu"].get<double>();
  EXPECT_GE(share, 0.0);
  EXPECT_LE(share, static_cast<double>(std::thread::hardware_concurrency()));

  // The component manager's instrumentation topic, republished under "agent/".
  ASSERT_TRUE(Eventually(
      [&] { return agent_->SourceDefinitions("tarvo").contains("agent/component-manager/components"); }, kTestWait));
  const std::string components = "/tarvo/agent/component-manager/components";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {components}).has_value());
  ASSERT_TRUE(Eventually([&] { return !Received(components).empty(); }, kTestWait));
  EXPECT_FALSE(Received(components).front().empty());
}

}  // namespace
}  // namespace tarvo::kinds::tarvo
