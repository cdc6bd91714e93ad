// The echo device's integration end to end: the agent runs the kind against
// the echo double on loopback, the platform double calls its service and
// subscribes to its topic.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/echo/echo_double.h"
#include "testing/kinds/echo-device/definition.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::echo_device {
namespace {

using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::EchoDouble;

// The gRPC method whose open streams Push counts.
constexpr const char* kRegisterSender = "/marmalade.v1.TelemetryGateway/RegisterSender";

// Each test gets a fresh echo double and a fresh agent that was given this kind's definition. No
// echo device runs until the test pushes settings for it.
class EchoDeviceE2E : public ::testing::Test {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the tests use device_ and agent_
  // without checking them.
  void SetUp() override {
    auto device = EchoDouble::Start();
    ASSERT_TRUE(device.has_value()) << device.error().what();
    device_ = std::move(*device);
    auto agent = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
    ASSERT_TRUE(agent.has_value()) << agent.error().what();
    agent_ = std::move(*agent);
    // The telemetry sender looks the robot's identity up as it starts.
    agent_->RegisterIdentity("token-1");
  }

  // Pushes the instance with the settings and the telemetry sender, and
  // waits until both run. Call it in ASSERT_NO_FATAL_FAILURE.
  void Push(const nlohmann::json& settings) {
    // The sender is pointed at the platform double's own address, so what the device publishes can
    // be read back from the platform.
    const nlohmann::json components = {
        {{"id", kKind}, {"enabled", true}, {"settings", settings}},
        {{"id", "telemetry-sender"},
         {"enabled", true},
         {"settings", {{"address", agent_->platform().grpc_address()}}}}};
    ASSERT_TRUE(agent_->PushSettings(components).has_value());
    // An instance is looked up as "kind:id", and here both are the same:
    // "echo-device:echo-device".
    ASSERT_TRUE(agent_->WaitForState(std::string(kKind) + ":" + kKind, "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    // The running state alone does not show that the sender has reached the platform; its open
    // stream does.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegisterSender, 1, ::tarvo::testing::kTestWait));
  }

  // The one response of a call of "echo/say".
  types::CallableResponse Say(const std::string& payload) {
    auto responses = agent_->Call(kKind, "echo/say", payload);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    // A function that returns a value can't use ASSERT, so the failure is recorded and an empty
    // response returned. The caller's own checks then still run.
    if (!responses || responses->size() != 1) {
      ADD_FAILURE() << "expected one response";
      return {};
    }
    return responses->front();
  }

  // Members are destroyed in reverse order, so the agent goes before the device it talks to.
  std::unique_ptr<EchoDouble> device_;
  std::unique_ptr<AgentHarness> agent_;
};

// Follows one text through the whole chain: the call's answer, the request the device got and the
// message the platform received. Ten more calls then check that none leaves resources behind.
TEST_F(EchoDeviceE2E, TheDeviceSaysTheTextBackAndThePlatformHearsIt) {
  ASSERT_NO_FATAL_FAILURE(Push({{"address", device_->address()}}));
  // Subscribed before the first call, so the text it publishes already has a listener.
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"echo/last"}));

  const auto said = Say(R"({"text":"hello, dock"})");
  EXPECT_EQ(said.Status, types::CallableStatusSuccess) << said.Msg;
  // The payload is JSON text, so the quotes belong to the expected value.
  EXPECT_EQ(said.Payload, R"("hello, dock")");
  // Comparing the whole list also proves that the call made exactly one request.
  EXPECT_EQ(device_->Requests(), std::vector<std::string>{"SAY hello, dock"});

  const auto last = ::tarvo::testing::WaitForLast(agent_->platform(), kKind, "echo/last",
                                                  [](const nlohmann::json& v) { return v.is_object(); });
  EXPECT_EQ(last, (nlohmann::json{{"text", "hello, dock"}}));

  // Calls hold nothing once answered: no connection, no thread.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(Say(R"({"text":"again"})").Status, types::CallableStatusSuccess);
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
  // One connection for the first call and ten for the loop make 11: each call opens its own.
  EXPECT_EQ(device_->Connections(), 11u);
}

// Each row is one call that must fail with exactly the given text. The first three fail while the
// request is parsed, the fourth on its line break, and the fifth is refused by the device itself.
TEST_F(EchoDeviceE2E, RefusedAndFailedRequestsAreAnsweredWithTheirTexts) {
  ASSERT_NO_FATAL_FAILURE(Push({{"address", device_->address()}}));
  struct Case {
    std::string payload;
    std::string refusal;  // of the device, before the call
    std::string message;
  };
  // The 600 opening brackets exceed the limit of 512 levels. In the raw string \n stays a JSON
  // escape, so the line break appears only once the request is parsed.
  const std::vector<Case> cases = {
      {R"({"text":5})", "", R"(failed to parse request; err: parameter "text" must be a string)"},
      {"{}", "", R"(failed to parse request; err: missing required parameter "text")"},
      {std::string(600, '['), "", "failed to parse request; err: JSON nested deeper than 512 levels"},
      {R"({"text":"two\nlines"})", "", "failed to say; err: text holds a line break"},
      {R"({"text":"hi"})", "busy", "failed to say; err: refused: busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // Every row sets the double's mode itself, so no row depends on the one before it.
    if (c.refusal.empty()) {
      device_->Accept();
    } else {
      device_->Refuse(c.refusal);
    }
    const auto answer = Say(c.payload);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, c.message);
  }
  // Only the request that passed the declaration reached the device.
  EXPECT_EQ(device_->Requests(), std::vector<std::string>{"SAY hi"});
}

// Pushes an enabled instance with empty settings and expects an error on the instance instead of
// an offered service.
TEST_F(EchoDeviceE2E, AnInstanceWithoutItsDevicesAddressDoesNotRun) {
  const nlohmann::json components = {{{"id", kKind}, {"enabled", true}, {"settings", nlohmann::json::object()}}};
  ASSERT_TRUE(agent_->PushSettings(components).has_value());
  std::string error;
  ASSERT_TRUE(::tarvo::testing::Eventually(
      [&] {
        // An instance that does not exist yet counts as having no error, so the polling goes on
        // until one is reported.
        auto instance = agent_->Instance(std::string(kKind) + ":" + kKind);
        error = instance ? instance->LastError : std::string();
        return !error.empty();
      },
      ::tarvo::testing::kTestWait));
  // Only the word "address" is looked for, which leaves the rest of the message free to change.
  EXPECT_NE(error.find("address"), std::string::npos) << error;
  const auto callables = agent_->Callables();
  // Checked after the error has appeared, when the attempt to create the instance is known to have
  // failed.
  EXPECT_EQ(std::find(callables.begin(), callables.end(), kKind), callables.end());
}

}  // namespace
}  // namespace tarvo::kinds::echo_device
