// "conversion" end to end on the agent harness: a stand-in of the ROS bridge
// (a test kind whose instance is named "ros") publishes tf messages and arm states, the
// agent's own "tarvo" component its heartbeat, and the platform double
// subscribes to the frames' topics once they exist and reads what arrives
// with the flow types' reader.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "internal/components/int/conversion/component.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/types/records.h"
#include "internal/flow/types/value.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"

namespace tarvo::kinds::conversion {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;

// The full gRPC method path by which the platform double counts open streams; Push waits for one.
constexpr const char* kRegisterSender = "/marmalade.v1.TelemetryGateway/RegisterSender";

// The ROS bridge's place: its topics "tf" and "arm", published by the test.
class RosStandIn final : public types::Component, public embedded_types::DefaultSourcer {
 public:
  // Both topics are defined from the start, unlike the conversion's own, which appear with their
  // first output. The conversion can therefore subscribe to them before anything is published.
  RosStandIn() {
    AddSourceDefinition("tf", R"({"type":"object"})");
    AddSourceDefinition("arm", R"({"type":"object"})");
  }
  Status Run(const Context& ctx) override {
    BootstrapSourcerServiceDefinitions();
    ctx.wait();
    return Ok();
  }
  Status Subscribe(const std::string& source) override {
    // Recording the subscriber is what lets CheckForTopicSubscribers, and so the fixture's
    // Subscribed, see that the conversion has subscribed.
    AddSubscriber(source);
    return Ok();
  }
  void Unsubscribe(const std::string& source) override { RemoveSubscriber(source); }

  void Publish(const std::string& topic, const json& payload, types::Metadata meta = {}) {
    SendTelemetryMessage(topic, types::NewTelemetryMessage(types::NewEncodedPayload(payload.dump(), types::JSONPayloadCodec),
                                                           std::move(meta)));
  }
};

// The kind is "ros-standin", but the instance gets the name "ros" from its settings, and sources
// such as "/ros/arm" are addressed by that name.
factory::DefinitionPtr RosStandInDefinition() {
  return factory::BaseDefinition("ros-standin", [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<RosStandIn>();
  });
}

// The nanoseconds deliberately exceed one second. They are simply added: sec 20 gives 20000000000
// + 1500000000 = 21500000000.
json TF(const std::string& child, const std::string& parent, std::int64_t sec) {
  return {{"transforms",
           {{{"header", {{"seq", 1}, {"stamp", {{"sec", sec}, {"nsec", 1'500'000'000}}}, {"frame_id", parent}}},
             {"child_frame_id", child},
             {"transform", {{"translation", {{"x", 1.5}, {"y", 0}, {"z", -2}}},
                            {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}}}}};
}

class ConversionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    auto agent = AgentHarness::Start({.kinds = {RosStandInDefinition()}, .timing = {}});
    ASSERT_TRUE(agent.has_value()) << agent.error().what();
    agent_ = std::move(*agent);
    agent_->RegisterIdentity("token-1");
  }

  void Push(const json& rules) {
    const json components = {
        {{"id", "ros-standin"}, {"enabled", true}, {"settings", {{"name", "ros"}}}},
        {{"id", "tarvo"}, {"enabled", true}, {"settings", {{"heartbeatPeriod", 200}}}},
        {{"id", kKind}, {"enabled", true}, {"settings", {{"name", "tf"}, {"rules", rules}}}},
        {{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}}};
    ASSERT_TRUE(agent_->PushSettings(components).has_value());
    ASSERT_TRUE(agent_->WaitForState("conversion:tf", "running"));
    ASSERT_TRUE(agent_->WaitForState("ros-standin:ros", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegisterSender, 1, kTestWait));
    // Looks the instance up again after the wait, and leaves ros_ null on a timeout so that the
    // next line ends the setup.
    ros_ = Eventually([&] { return Ros() != nullptr; }, kTestWait) ? Ros() : nullptr;
    ASSERT_NE(ros_, nullptr);
  }

  std::shared_ptr<RosStandIn> Ros() { return ::tarvo::testing::FindInstance<RosStandIn>(agent_->context(), "ros"); }
  std::shared_ptr<C> Conversion() { return ::tarvo::testing::FindInstance<C>(agent_->context(), "tf"); }
  // Waits until the conversion's subscription of the stand-in's topic has taken.
  bool Subscribed(const std::string& topic) {
    // A message published before the rule has subscribed would not reach it, so tests wait for
    // this before their first Publish.
    return Eventually([&] { return ros_->CheckForTopicSubscribers(topic); }, kTestWait);
  }
  std::vector<std::string> On(const std::string& topic) {
    return ::tarvo::testing::ReceivedTextsOn(agent_->platform(), "tf", topic);
  }
  // The transform as the flow engine reads it.
  flow::types::TransformResponseMessage Read(const std::string& text) {
    // Takes the text through the flow engine's own conversion to "Transform", so the test checks
    // that the published format is readable there and not just its wording. On a failure the
    // expectation is recorded and an empty message returned, whose pointers are null; callers test
    // them before use.
    auto value = flow::providers::ConvertValueToSignatureType(
        agent_->context(), flow::types::Value::Of(flow::types::JSONString{text}), flow::providers::KindByName("Transform"));
    EXPECT_TRUE(value.has_value()) << text;
    if (!value || !value->holds<std::shared_ptr<const flow::types::TransformResponseMessage>>()) {
      return {};
    }
    return *value->get<std::shared_ptr<const flow::types::TransformResponseMessage>>();
  }

  std::unique_ptr<AgentHarness> agent_;
  std::shared_ptr<RosStandIn> ros_;
};

TEST_F(ConversionE2E, TfFramesReachThePlatformOnceTheyExistAndReadAsFlowTransforms) {
  ASSERT_NO_FATAL_FAILURE(Push({{"tf", {{"preset", "ros_tf_transforms"}, {"prefix", "r1/"}}}}));
  ASSERT_TRUE(Subscribed("tf"));
  auto conversion = Conversion();
  ASSERT_NE(conversion, nullptr);
  // The component is running, but no frame has been converted yet, so there is no topic to
  // subscribe to.
  auto early = conversion->Subscribe("r1/base_link");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().what(), "cant subscribe, no such source r1/base_link");

  // This message only brings the topic into being. Its stamp differs from the later ones, so the
  // 21500000000 read below can only come from a message with sec 20 and not from this one, which
  // would give 11500000000.
  ros_->Publish("tf", TF("base_link", "odom", 10), {{"ros.type", "tf2_msgs/TFMessage"}});
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "tf", {"r1/base_link"}));
  // Each message after the subscription goes out; the first may still be
  // on its way, so the stand-in publishes until one arrives.
  ASSERT_TRUE(Eventually(
      [&] {
        ros_->Publish("tf", TF("base_link", "odom", 20), {{"ros.type", "tf2_msgs/TFMessage"}});
        return !On("r1/base_link").empty();
      },
      kTestWait));
  // Every message of the loop has the same content, so it does not matter which of them arrived
  // last.
  const std::string text = On("r1/base_link").back();
  EXPECT_EQ(text, R"({"id":"r1/base_link","parent":"r1/odom","rot":{"x":0,"y":0,"z":0,"w":1},"tim":21500000000,"pos":{"x":1.5,"y":0,"z":-2}})");
  const auto t = Read(text);
  EXPECT_EQ(t.ID, "r1/base_link");
  EXPECT_EQ(t.Parent, "r1/odom");
  EXPECT_EQ(t.Timestamp, 21'500'000'000);
  ASSERT_NE(t.Translation, nullptr);
  EXPECT_EQ(t.Translation->X, 1.5);
  ASSERT_NE(t.Rotation, nullptr);
  EXPECT_EQ(t.Rotation->W, 1);
  const auto defs = agent_->SourceDefinitions("tf");
  ASSERT_EQ(defs.count("r1/base_link"), 1u);
  EXPECT_EQ(json::parse(defs.at("r1/base_link")->Schema())["$id"], "/tf/r1/base_link");
}

TEST_F(ConversionE2E, StaticFramesFollowTheHeartbeatAndACutParserLeavesItsRuleWorking) {
  const std::string parser = R"(
    if ($msg.spin) { for (;;) {} }
    [{source: "arm/" + $msg.tool, payload: {grip: $msg.grip}, meta: {frame: $meta.frame}}]
  )";
  // Of the three static transforms only "mast" is complete. The string is not a transform at all,
  // and "never" names no parent. The arm rule sets no parser timeout, so its endless loop is cut
  // at the default one.
  ASSERT_NO_FATAL_FAILURE(Push(
      {{"mast", {{"preset", "static_transforms"},
                 {"prefix", "p/"},
                 {"transforms", {{{"id", "mast"}, {"parent", "base"}, {"pos", {{"x", 0}, {"y", 0}, {"z", 1}}}},
                                 "not a transform",
                                 {{"id", "never"}}}}}},
       {"arm", {{"source", "/ros/arm"}, {"messageParser", parser}, {"payloadSchemaName", kTransformSchemaName}}}}));
  // Nothing is published by the test here: the agent's heartbeat triggers the static rule, and its
  // first output defines the topic.
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "tf", {"p/mast"}));
  // Two outputs are needed to compare their timestamps.
  ASSERT_TRUE(Eventually([&] { return On("p/mast").size() >= 2; }, kTestWait));
  const auto beats = On("p/mast");
  const auto first = Read(beats[0]);
  const auto second = Read(beats[1]);
  EXPECT_EQ(first.ID, "p/mast");
  EXPECT_EQ(first.Parent, "p/base");
  // A part left out of a static transform stays absent. It is not filled with an identity
  // rotation.
  EXPECT_EQ(first.Rotation, nullptr);
  EXPECT_LT(first.Timestamp, second.Timestamp);  // stamped at each heartbeat
  // The unusable entries are logged and passed over without stopping "mast" from going out, and
  // they never get a topic.
  EXPECT_GE(agent_->Logged({"invalid item in 'transforms' setting for static_transforms preset"}), 2u);
  EXPECT_EQ(agent_->SourceDefinitions("tf").count("p/never"), 0u);

  ASSERT_TRUE(Subscribed("arm"));
  ros_->Publish("arm", {{"spin", true}});
  // Waiting for the cut first makes sure that the next message is evaluated after it, which is
  // what shows that the rule still works.
  ASSERT_TRUE(agent_->WaitForLogged({"error while evaluating message parser code"}));
  // Defines "arm/gripper", so that the subscription on the next line has a topic to find. The loop
  // after it publishes again because this message came before the subscription.
  ros_->Publish("arm", {{"tool", "gripper"}, {"grip", 0.5}}, {{"frame", "tool0"}});
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), "tf", {"arm/gripper"}));
  ASSERT_TRUE(Eventually(
      [&] {
        ros_->Publish("arm", {{"tool", "gripper"}, {"grip", 0.5}}, {{"frame", "tool0"}});
        return !On("arm/gripper").empty();
      },
      kTestWait));
  EXPECT_EQ(On("arm/gripper").back(), R"({"grip":0.5})");
}

TEST_F(ConversionE2E, ARefusedConfigurationIsTheInstancesError) {
  const json components = {{{"id", kKind},
                             {"enabled", true},
                             {"settings", {{"name", "tf"}, {"rules", {{"odd", {{"preset", "lidar"}}}}}}}}};
  // The push itself succeeds even though "lidar" is no known preset. The refusal shows up only
  // later, as the last error of the instance.
  ASSERT_TRUE(agent_->PushSettings(components).has_value());
  std::string last;
  EXPECT_TRUE(Eventually(
      [&] {
        auto info = agent_->Instance("conversion:tf");
        // The instance may not exist yet on the first tries, which counts as no error so far. The
        // latest text is kept outside the lambda so that a timeout can print it.
        last = info ? info->LastError : "";
        return last.find("could not set configuration for component: 'preset' configuration value must be set to a "
                         "valid option from the presets list") != std::string::npos;
      },
      kTestWait))
      << last;
}

}  // namespace
}  // namespace tarvo::kinds::conversion
