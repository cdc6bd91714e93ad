// The agent's own telemetry sender (the kind "telemetry-sender" with its
// "address" set to the test's loopback gateway, on the agent harness) as
// the gateway's sending peer, and grpc-js receivers of the robot's project:
// a receiver's subscription reaches the agent and its telemetry starts, the
// last receiver's going stops it, and a registration is told what earlier
// subscriptions route.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/logging/memory_output.h"
#include "testing/agent_harness.h"
#include "testing/kinds/feed/definition.h"
#include "testing/marmalade/loopback_gateway.h"
#include "testing/marmalade/telemetry_peer.h"
#include "testing/support/temp_dir.h"

namespace tarvo::marmalade {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using tarvo::testing::marmalade::LoopbackGateway;
using tarvo::testing::marmalade::Peer;

class AgentSenderE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(tarvo::testing::gateway::NodeModules("grpc-peers") + "/@grpc/grpc-js"))
        << "run scripts/install-deps";
    ASSERT_TRUE(gateway_.Started());
    gateway_.project = AgentHarness::kProject;
    auto started = AgentHarness::Start({.kinds = {kinds::feed::Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    // The telemetry sender looks the robot's identity up as it starts.
    agent_->RegisterIdentity("token-1");
  }

  // The agent's feed and its telemetry sender, which registers with the
  // gateway. Call it in ASSERT_NO_FATAL_FAILURE.
  void StartAgentSender() {
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data", "pose"}}}}},
                                    {{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", gateway_.Address()}}}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("feed:feed", "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(Eventually([&] { return gateway_.Sender(AgentHarness::kCallsign) != nullptr; }, kTestWait));
  }

  // The feed's subscribed sources.
  std::vector<std::string> Subscribers() {
    auto responses = agent_->Call("feed", "subscribers", "{}");
    if (!responses || responses->empty()) {
      return {};
    }
    return json::parse(responses->front().Payload).value("subscribers", std::vector<std::string>{});
  }
  void Publish(const std::string& topic, int n) {
    ASSERT_TRUE(agent_->Call("feed", "publish", json{{"topic", topic}, {"n", n}}.dump()).has_value());
  }

  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  Context ctx_ = logging::Insert(Context::Background(), logging::Root().with_output(out_));
  LoopbackGateway gateway_{ctx_};
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(AgentSenderE2E, AReceiversSubscriptionStartsTheAgentsTelemetryAndTheLastOneGoingStopsIt) {
  ASSERT_NO_FATAL_FAILURE(StartAgentSender());
  Peer peer(gateway_, "receivers", {{"count", 2}, {"project", AgentHarness::kProject}});
  const auto a = peer.ID(0);
  const auto b = peer.ID(1);
  ASSERT_FALSE(a.empty() || b.empty()) << peer.Output();

  EXPECT_TRUE(gateway_.Subscribe(a, {"/feed/data"}, {AgentHarness::kCallsign}).empty());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));
  ASSERT_NO_FATAL_FAILURE(Publish("data", 1));
  ASSERT_TRUE(peer.WaitFor("message", 1, 0)) << peer.Output();
  const auto first = peer.Events("message", 0).front();
  EXPECT_EQ(first.value("source", ""), "/feed/data");
  EXPECT_EQ(json::parse(first.value("payload", "null")), (json{{"n", 1}}));
  // What the agent sent lists in its sender's keep-alive.
  auto tx = gateway_.Sender(AgentHarness::kCallsign);
  ASSERT_NE(tx, nullptr);
  EXPECT_EQ(tx->AuditSources(), std::vector<std::string>{"/feed/data"});

  // The second receiver of the source: the first one's going changes
  // nothing for the agent, the second one's stops its telemetry.
  (void)gateway_.Subscribe(b, {"/feed/data"}, {AgentHarness::kCallsign});
  gateway_.Unsubscribe(a, {"/feed/data"}, {AgentHarness::kCallsign});
  ASSERT_NO_FATAL_FAILURE(Publish("data", 2));
  ASSERT_TRUE(peer.WaitFor("message", 1, 1)) << peer.Output();
  EXPECT_EQ(Subscribers().size(), 1u);
  gateway_.Unsubscribe(b, {"/feed/data"}, {AgentHarness::kCallsign});
  ASSERT_TRUE(Eventually([&] { return Subscribers().empty(); }, kTestWait));
  EXPECT_EQ(peer.Events("message", 0).size(), 1u);
}

TEST_F(AgentSenderE2E, ARegisteringAgentIsToldWhatEarlierSubscriptionsRoute) {
  Peer peer(gateway_, "receivers", {{"count", 1}, {"project", AgentHarness::kProject}});
  const auto a = peer.ID(0);
  ASSERT_FALSE(a.empty()) << peer.Output();
  // No sender yet: the route stays for the agent.
  (void)gateway_.Subscribe(a, {"/feed/pose"}, {AgentHarness::kCallsign});
  ASSERT_NO_FATAL_FAILURE(StartAgentSender());
  ASSERT_TRUE(Eventually([&] { return Subscribers().size() == 1; }, kTestWait));
  ASSERT_NO_FATAL_FAILURE(Publish("pose", 7));
  ASSERT_TRUE(peer.WaitFor("message", 1, 0)) << peer.Output();
  EXPECT_EQ(peer.Events("message", 0).front().value("source", ""), "/feed/pose");
}

}  // namespace
}  // namespace tarvo::marmalade
