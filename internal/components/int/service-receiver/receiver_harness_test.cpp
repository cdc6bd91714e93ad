#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "testing/agent_harness.h"
#include "testing/kinds/echo/definition.h"
#include "testing/kinds/echo/services.h"

namespace tarvo::kinds::service_receiver {
namespace {

using namespace testutil;
using tarvo::testing::AgentHarness;

// The whole agent: the kind table's receiver and routers, configured as the
// platform would, carry a call from the gateway to the "echo" test kind.
TEST(ServiceReceiverHarnessTest, AConfiguredReceiverCarriesAGatewayCallToAComponent) {
  auto agent = AgentHarness::Start({.kinds = {echo::Definition()}, .timing = {}});
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  auto& platform = (*agent)->platform();
  // The robot identity holder, which the harness leaves to the test.
  registry::Register((*agent)->context(), std::shared_ptr<auth::Auther>(std::make_shared<FixedAuther>("t")));
  ASSERT_TRUE((*agent)
                  ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                  {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}}})
                  .has_value());
  ASSERT_TRUE((*agent)->WaitForState("echo:echo", "running"));
  ASSERT_TRUE((*agent)->WaitForState("service-receiver:rx", "running"));
  // The echo kind offers its service once its run has begun.
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return (*agent)->Call("echo", echo::kEchoService, "x").has_value(); }));
  ASSERT_TRUE(platform.WaitForOpenStreams(kRegister, 1, tarvo::testing::kTestWait));

  auto header = Header(echo::kEchoService, pb::ALL);
  header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
  header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
  header.mutable_source()->mutable_path()->set_component("echo");
  ASSERT_TRUE(platform.Push(kRegister, Heartbeat()).has_value());
  ASSERT_TRUE(platform.Push(kRegister, Request("h1", header, "hi")).has_value());

  auto sent = [&] {
    std::vector<pb::ResponseChannelMessage> out;
    for (auto& message : platform.Received<pb::ResponseChannelMessage>(kRegister)) {
      if (!message.has_heartbeat()) {
        out.push_back(std::move(message));
      }
    }
    return out;
  };
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return sent().size() >= 3; }));
  EXPECT_EQ(Summaries(sent(), "h1"),
            (std::vector<std::string>{"ack RECEIVED", "return > hi", "result COMPLETE_SUCCESS"}));
}

}  // namespace
}  // namespace tarvo::kinds::service_receiver
