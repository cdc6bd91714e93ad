/*
 * Runs a whole agent in the test process with the echo kind added and checks what pushed settings
 * documents turn into: running instances, callable services, telemetry sources and log lines. The
 * fixture starts a fresh agent for each of its tests, and EchoOf folds a failed call into its
 * result so that it can be polled. Waiting for a state comes before polling a service, because one
 * does not imply the other. The last test starts agents of its own, since it needs other kinds
 * than the fixture gives.
 */
#include "testing/agent_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/kinds/echo/definition.h"

namespace tarvo::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::Contains;
using ::testing::Not;

// The name setting becomes the second half of the instance key: Echo("e1", ...) is found as
// "echo:e1". To push a single item, wrap it in json::array, since braces around one json value may
// copy it instead of making a list.
json Echo(const std::string& name, const std::string& prefix, bool enabled = true) {
  return {{"id", "echo"}, {"enabled", enabled}, {"settings", {{"name", name}, {"prefix", prefix}, {"interval", "50ms"}}}};
}

struct AgentHarnessTest : ::testing::Test {
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {kinds::echo::Definition()}, .timing = {}});
    // A fatal failure in SetUp makes gtest skip the test body, so no test dereferences a null
    // agent.
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent = std::move(*started);
  }

  // The payloads of one call of the instance's "echo" service.
  std::vector<std::string> EchoOf(const std::string& name, const std::string& text) {
    auto responses = agent->Call(name, "echo", text);
    if (!responses) {
      // The failure comes back as a payload no expectation equals, so a poll simply tries again
      // and a failed comparison prints the reason.
      return {"call failed: " + responses.error().what()};
    }
    std::vector<std::string> payloads;
    for (const auto& response : *responses) {
      payloads.push_back(response.Status == types::CallableStatusSuccess ? response.Payload : "failed: " + response.Msg);
    }
    return payloads;
  }

  std::unique_ptr<AgentHarness> agent;
};

TEST_F(AgentHarnessTest, PushedInstancesRunAndOfferTheirServicesAndTopics) {
  ASSERT_TRUE(agent->PushSettings({Echo("e1", "one:"), Echo("e2", "two:"), Echo("off", "x", false)}).has_value());
  ASSERT_TRUE(agent->WaitForState("echo:e1", "running"));
  ASSERT_TRUE(agent->WaitForState("echo:e2", "running"));
  // Looked at only once both enabled items of the same document run; earlier, a missing instance
  // would prove nothing.
  EXPECT_FALSE(agent->Instance("echo:off").has_value()) << "a disabled item makes no instance";

  // The services are reached through the registry's callables, each
  // instance with its own settings; each instance defines its service as
  // it starts, on its own time.
  ASSERT_TRUE(Eventually([&] { return EchoOf("e2", "hi") == std::vector<std::string>{"two:hi"}; }));
  // The message is built only on failure and makes a new call, so what it prints can differ from
  // the last polled result.
  EXPECT_TRUE(Eventually([&] { return EchoOf("e1", "hi") == std::vector<std::string>{"one:hi"}; }))
      << ::testing::PrintToString(EchoOf("e1", "hi"));
  EXPECT_FALSE(agent->Call("e3", "echo", "hi").has_value());

  ASSERT_TRUE(Eventually([&] { return agent->SourceDefinitions("e1").contains("ticks"); }));
  // Compared as text, so member order and spacing count.
  EXPECT_EQ(agent->SourceDefinitions("e1").at("ticks")->Schema(),
            R"({"type":"object","properties":{"n":{"type":"integer"},"prefix":{"type":"string"}}})");
  EXPECT_THAT(agent->Sourcers(), Contains("e2"));
}

TEST_F(AgentHarnessTest, ChangedSettingsRestartTheInstanceAndRemovalStopsIt) {
  ASSERT_TRUE(agent->PushSettings({Echo("e1", "old:"), Echo("e2", "same:")}, "1").has_value());
  ASSERT_TRUE(agent->WaitForState("echo:e1", "running"));
  ASSERT_TRUE(agent->WaitForState("echo:e2", "running"));
  // Shows the old prefix in use first, so "new:x" below can only come from the second document.
  ASSERT_TRUE(Eventually([&] { return EchoOf("e1", "x") == std::vector<std::string>{"old:x"}; }));

  // A changed instance is stopped and created again with its new settings;
  // the unchanged one keeps running.
  ASSERT_TRUE(agent->PushSettings({Echo("e1", "new:"), Echo("e2", "same:")}, "2").has_value());
  // Without this wait, the "running" check below could be met by the old e1.
  ASSERT_TRUE(agent->WaitForLogged({"removed: echo:e1"}));
  ASSERT_TRUE(Eventually([&] { return EchoOf("e1", "x") == std::vector<std::string>{"new:x"}; }));
  EXPECT_TRUE(agent->WaitForState("echo:e1", "running"));
  EXPECT_EQ(agent->Logged({"removed: echo:e2"}), 0U);
  EXPECT_EQ(agent->Logged({"starting component", "echo:e2"}), 1U);
  // One start for each of the two documents, while e2 was started once for both.
  EXPECT_EQ(agent->Logged({"starting component", "echo:e1"}), 2U);

  // Removed from the document, the instance ends and leaves the groups.
  ASSERT_TRUE(agent->PushSettings(json::array({Echo("e2", "same:")}), "3").has_value());
  ASSERT_TRUE(agent->WaitForGone("echo:e1"));
  // Leaving the manager's list does not show that the callable is gone too, hence the poll.
  EXPECT_TRUE(Eventually([&] { return !agent->Call("e1", "echo", "x").has_value(); }));
  EXPECT_THAT(agent->Callables(), Not(Contains("e1")));
  EXPECT_EQ(EchoOf("e2", "y"), std::vector<std::string>{"same:y"});
}

TEST(AgentHarnessStartTest, RefusesKindsGivenTwiceAndUnmanagedGroups) {
  auto twice = AgentHarness::Start({.kinds = {kinds::echo::Definition(), kinds::echo::Definition()}, .timing = {}});
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().what(), "failed to start the agent harness: kind echo given twice");

  auto agent = AgentHarness::Start();
  ASSERT_TRUE(agent.has_value()) << agent.error().what();
  auto pushed = (*agent)->PushGroup("credentials", json::object(), "1");
  ASSERT_FALSE(pushed.has_value());
  EXPECT_EQ(pushed.error().what(), "group credentials is not managed remotely");
  // Without the test kind, its configuration makes no instance.
  ASSERT_TRUE((*agent)->PushSettings(json::array({Echo("e1", "x")})).has_value());
  // The push itself succeeds with an unknown kind; only the log tells that creation failed.
  // Waiting for that line makes the missing instance below meaningful.
  EXPECT_TRUE((*agent)->WaitForLogged({"unable to create component", "echo:e1"}));
  EXPECT_FALSE((*agent)->Instance("echo:e1").has_value());
}

}  // namespace
}  // namespace tarvo::testing
