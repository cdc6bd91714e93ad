// The receiver in the agent's own wiring: a local subscriber asks the inward
// router for another robot's topic, and the platform's relayed telemetry
// reaches its callback.
#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-receiver/receiver.h"
#include "internal/components/int/telemetry-receiver/receiver_test_util.h"
#include "testing/agent_harness.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_receiver {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using tarvo::testing::AgentHarness;

TEST(ReceivingEndToEndTest, ALocalSubscriberReceivesAnotherRobotsTopic) {
  auto agent = AgentHarness::Start();
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  const Context& ctx = (*agent)->context();
  registry::Register(ctx, std::shared_ptr<auth::Auther>(
                              std::make_shared<FixedAuther>(AgentHarness::kCallsign, AgentHarness::kProject, "tok")));
  ASSERT_TRUE((*agent)->PushSettings({{{"id", "telemetry-receiver"}, {"enabled", true}}}).has_value());
  ASSERT_TRUE((*agent)->WaitForState("telemetry-receiver:telemetry-receiver", "running"));
  ASSERT_TRUE((*agent)->WaitForState("telemetry-router-in:telemetry-router-in", "running"));
  // "running" is the manager's word for an attempt under way, set before the
  // component's own start: the receiver takes subscriptions only once that
  // start has finished, and a subscription made earlier is refused.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    bool started = false;
    dependency::group::GetAll<types::TelemetryReceiver>(ctx)(
        [&](const std::shared_ptr<types::TelemetryReceiver>& found) {
          auto receiver = std::dynamic_pointer_cast<Receiver>(found);
          started = receiver != nullptr && receiver->State() == types::v1::ComponentStarted;
          return !started;
        });
    return started;
  }));

  auto& platform = (*agent)->platform();
  auto uri = dependency::Get<types::TarvoURIBuilder>(ctx)->FromCanonical(
      "other." + std::string(AgentHarness::kProject) + "/camera/front");
  ASSERT_TRUE(uri.has_value());
  Inbox inbox;
  auto [sub_ctx, end] = WithCancel(ctx);
  auto subscribed = std::async(std::launch::async, [&, sub_ctx = sub_ctx] {
    return dependency::Get<types::InwardTelemetryRouter>(ctx)->Subscribe(sub_ctx, "viewer", *uri, inbox.Callback());
  });
  ASSERT_TRUE(platform.WaitForCalls(kRegister, 1, 10s));
  ASSERT_TRUE(platform.Push(kRegister, Subscribed("id-1")).has_value());
  ASSERT_TRUE(platform.WaitForCalls(kRequest, 1, 10s));
  const auto request = platform.Received<marmalade::v1::TelemetryRequest>(kRequest).at(0);
  EXPECT_EQ(request.requestedactions(0).callsigns(0), "other");
  EXPECT_EQ(request.requestedactions(0).sources(0), "/camera/front");
  ASSERT_TRUE(platform.Push(kRegister, Relayed("/camera/front", 1)).has_value());
  ASSERT_TRUE(subscribed.get().has_value());
  ASSERT_TRUE(platform.Push(kRegister, Relayed("/camera/front", 2)).has_value());
  ASSERT_TRUE(inbox.WaitFor(2));
  EXPECT_EQ(inbox.Numbers(), (std::vector<int>{1, 2}));
  EXPECT_EQ(inbox.Messages()[0]->Endpoints(), std::vector<std::string>{"/camera/front"});

  end();
  ASSERT_TRUE(platform.WaitForReceived(kRequest, 2, 10s));
  // The router's proxy keeps a subscription until it is unsubscribed.
  dependency::Get<types::InwardTelemetryRouter>(ctx)->UnsubscribeAll("viewer");
  EXPECT_EQ(platform.Received<marmalade::v1::TelemetryRequest>(kRequest).at(1).requestedactions(0).operation(),
            "unsubscribe");
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_receiver
