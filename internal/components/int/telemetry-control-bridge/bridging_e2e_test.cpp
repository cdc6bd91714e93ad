// The bridge in the agent's own wiring: telemetry routed outward by a local
// component reaches the bridge through the subscription manager and the
// inward router, and leaves as a control message for the outward control
// router (a recording provider here: the agent's own is another subsystem).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/telemetry-control-bridge/bridge_test_util.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::telemetry_control_bridge {
namespace {

using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;

TEST(BridgingEndToEndTest, LocalTelemetryBecomesAControlMessage) {
  auto agent = AgentHarness::Start();
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  const Context& ctx = (*agent)->context();
  ASSERT_TRUE((*agent)
                  ->PushSettings({{{"id", "telemetry-control-bridge"},
                                   {"enabled", true},
                                   {"settings", {{"sources", {{"/camera/front", "/driver/cmd"}}}}}}})
                  .has_value());
  ASSERT_TRUE((*agent)->WaitForState("telemetry-control-bridge:telemetry-control-bridge", "running"));
  // The recorder takes the place of the agent's own outward control router,
  // so it goes in once that one has registered itself.
  ASSERT_TRUE((*agent)->WaitForState("control-router-out:control-router-out", "running"));
  auto control = std::make_shared<testutil::RecordingControlRouter>();
  registry::Register(ctx, std::shared_ptr<types::OutwardControlRouter>(control));
  auto subber = dependency::Get<types::Subber>(ctx);
  ASSERT_TRUE(
      Eventually([&] { return subber->IsSubscribed("/camera/front", "telemetry-router-in:telemetry-router-in"); }));

  // The first messages may meet the routers before the subscription is live
  // there; keep routing until one arrives.
  auto outward = dependency::Get<types::OutwardTelemetryRouter>(ctx);
  ASSERT_TRUE(Eventually([&] {
    auto message = testutil::Message(1);
    message->AddEndpoint("/camera/front");
    outward->RouteMessage(message);
    return !control->Calls().empty();
  }));
  const auto call = control->Calls()[0];
  EXPECT_EQ(call.message->Payload(), R"({"n":1})");
  EXPECT_EQ(call.message->Meta(), (std::map<std::string, std::string>{{"seq", "1"}}));
  EXPECT_EQ(call.message->Endpoint()->ToCanonical(),
            std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/driver/cmd");
  EXPECT_FALSE(call.ack);

  // Without the bridge, its subscription is withdrawn.
  ASSERT_TRUE((*agent)->PushSettings(nlohmann::json::array(), "2").has_value());
  ASSERT_TRUE((*agent)->WaitForGone("telemetry-control-bridge:telemetry-control-bridge"));
  EXPECT_TRUE(
      Eventually([&] { return !subber->IsSubscribed("/camera/front", "telemetry-router-in:telemetry-router-in"); }));
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_control_bridge
