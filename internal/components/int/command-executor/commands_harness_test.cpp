// The whole agent on the harness, driven as the platform drives it: control
// messages down the robot-control stream to a component, commands down the
// command stream to a local service and to another robot through the
// control sender.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib/auth/auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/command-executor/executor.h"
#include "internal/shared/embedded-types/controllable.h"
#include "internal/shared/embedded-types/init.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/echo/definition.h"
#include "tusker/tusker.v1.pb.h"

namespace tarvo::kinds::command_executor {
namespace {

using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
namespace qpb = ::quoits::v1;
namespace tpb = ::tusker::v1;

// Inbound control: the platform pushes ControlMessages down this stream and reads the ControlAcks
// the agent sends back on it.
constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
// Outbound control, the other way round: the agent sends a ControlMessage for another robot and
// the double pushes the ControlAck.
constexpr const char* kControlCall = "/quoits.v1.RobotControl/ControlRobotCallWithAckStream";
// Commands come down this stream as requests; acks, returns and results go up it as responses.
constexpr const char* kCommandStream = "/tusker.v1.CommandReceiver/RegisterReceiver";

// Gives the agent a fixed identity with the harness's callsign and project, the same ones Command
// puts in its address. Expiry does nothing and a refresher handed in is dropped, so the identity
// never changes during a test.
class HarnessAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return std::shared_ptr<auth::RobotIdentity>(id_); }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::DefaultRobotIdentity> id_ =
      auth::NewRobotIdentity(AgentHarness::kCallsign, AgentHarness::kProject, "", "t", "");
};

// A component with no work of its own: Run blocks until its context ends, and what it does with a
// message is set by the handlers the tests install.
class Arm final : public types::Component, public embedded_types::DefaultControllable {
 public:
  Status Run(const Context& ctx) override {
    ctx.wait();
    return Ok();
  }
  // Atomic because the handler may run on one of the agent's threads while the test reads the
  // count.
  std::atomic<int> handled = 0;
};

// Builds a command request addressed to this robot's executor. The topic is the command's id from
// the pushed group, such as "say"; level decides which of ack, return and result come back, and tx
// is the key by which Responses finds them.
tpb::RequestChannelMessage Command(std::string tx, std::string topic, tpb::CommandResponseLevel level,
                                   std::map<std::string, std::string> params = {}) {
  tpb::RequestChannelMessage m;
  auto* r = m.mutable_commandrequest();
  r->set_txid(std::move(tx));
  r->mutable_uri()->mutable_path()->set_project(AgentHarness::kProject);
  r->mutable_uri()->mutable_path()->set_callsign(AgentHarness::kCallsign);
  r->mutable_uri()->mutable_path()->set_component(kKind);
  r->mutable_uri()->mutable_path()->set_topic(std::move(topic));
  r->set_reslevel(level);
  r->mutable_parameters()->insert(params.begin(), params.end());
  // The deadline is a point in time, not a duration: milliseconds since the epoch, 30 seconds from
  // now.
  r->set_deadlinems(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>((time::Now() + std::chrono::seconds(30)).time_since_epoch())
          .count()));
  return m;
}

// Flattens the responses to one transaction into short strings in order of arrival, so a test can
// compare kind, content and order in one go. For example a successful "say" at level ALL reads
// "ack RECEIVED", "return > hello", "result COMPLETE_SUCCESS". No response yet gives an empty
// list.
std::vector<std::string> Responses(testing::PlatformDouble& platform, const std::string& tx) {
  std::vector<std::string> out;
  for (const auto& m : platform.Received<tpb::ResponseChannelMessage>(kCommandStream)) {
    // On a message of another kind this accessor yields an empty default response, which the next
    // check skips.
    const auto& r = m.commandresponse();
    if (!m.has_commandresponse() || r.txid() != tx) {
      continue;
    }
    if (r.has_ack()) {
      out.push_back("ack " + tpb::AckStatus_Name(r.ack().status()));
    } else if (r.has_return_()) {
      // Protobuf adds the underscore because return is a C++ keyword.
      out.push_back("return " + r.return_().payload());
    } else {
      // The result's message is appended only when there is one, which tells "result
      // COMPLETE_SUCCESS" from "result COMPLETE_SUCCESS poked".
      out.push_back("result " + tpb::ResultStatus_Name(r.result().status()) +
                    (r.result().message().empty() ? "" : " " + r.result().message()));
    }
  }
  return out;
}

// Brings up the agent with the echo service, the control and command kinds and a hand-made arm.
// The identity and the arm are registered before the settings are pushed, so both are there when
// the components start. The constructor returns after waiting for every component the tests talk
// to.
struct Agent {
  Agent() {
    auto started = AgentHarness::Start({.kinds = {echo::Definition()}, .timing = {}});
    EXPECT_TRUE(started.has_value()) << started.error().what();
    agent = std::move(*started);
    registry::Register(agent->context(), std::shared_ptr<auth::Auther>(std::make_shared<HarnessAuther>()));
    // The arm gets a context of its own below the agent's, which carries its name and its
    // Controllable entry.
    arm_ctx = dependency::Inherit(agent->context());
    registry::Register(arm_ctx, types::NewComponentName("arm", "arm"));
    embedded_types::InitEmbeddedTypes(*arm, arm_ctx);
    // The handler captures this, so an Agent has to stay where it was built; the unique_ptr member
    // and the declared destructor leave it neither copyable nor movable.
    arm->SetControlHandler("move", [this](std::shared_ptr<types::ControlMessage> m) {
      arm->handled++;
      // The transaction id is left empty here, yet the platform receives "c-1" in the first test:
      // it is filled in on the way back.
      return embedded_types::ControllableResult{
          std::make_shared<types::ControlAck>(types::ControlAck{"", "moved " + m->Payload(), true, "final"}),
          std::nullopt};
    });
    registry::Register(arm_ctx, std::shared_ptr<types::Controllable>(arm));
    EXPECT_TRUE(agent
                    ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}},
                                    {{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}},
                                    {{"id", "control-sender"}, {"enabled", true}, {"settings", {{"name", "ctl-out"}}}},
                                    {{"id", "command-receiver"}, {"enabled", true}, {"settings", {{"name", "cmd"}}}}})
                    .has_value());
    // The executor and the two routers are not in the settings above but must run as well; the
    // executor's definition makes it mandatory.
    for (const char* key : {"echo:echo", "control-receiver:ctl", "control-sender:ctl-out", "command-receiver:cmd",
                            "command-executor:command-executor", "control-router-in:control-router-in",
                            "control-router-out:control-router-out"}) {
      EXPECT_TRUE(agent->WaitForState(key, "running")) << key;
    }
  }
  // Drops the arm's context before any member is destroyed, the harness included.
  ~Agent() { arm_ctx = Context(); }

  std::unique_ptr<AgentHarness> agent;
  Context arm_ctx;
  std::shared_ptr<Arm> arm = std::make_shared<Arm>();
};

TEST(CommandsHarnessTest, ControlMessagesFromThePlatformReachTheComponentAndAreAcknowledged) {
  Agent a;
  auto& platform = a.agent->platform();
  ASSERT_TRUE(platform.WaitForOpenStreams(kControlStream, 1, tarvo::testing::kTestWait));
  // A heartbeat has an id and no destination, so there is no component to hand it to.
  qpb::ControlMessage hb;
  hb.set_txid("hb");
  ASSERT_TRUE(platform.Push(kControlStream, hb).has_value());
  qpb::ControlMessage move;
  // Robot, project, component and handler in one string: the last two parts lead to the "move"
  // handler of "arm".
  move.set_destination(std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/arm/move");
  move.set_txid("c-1");
  move.set_payload("left");
  ASSERT_TRUE(platform.Push(kControlStream, move).has_value());
  std::vector<qpb::ControlAck> acks;
  ASSERT_TRUE(Eventually([&] {
    // Each poll reads everything received so far, so the list is rebuilt; an acknowledgement of
    // the heartbeat does not count.
    acks.clear();
    for (auto& ack : platform.Received<qpb::ControlAck>(kControlStream)) {
      if (ack.txid() != "hb") {
        acks.push_back(ack);
      }
    }
    return !acks.empty();
  }));
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].txid(), "c-1");
  EXPECT_EQ(acks[0].stage(), "final");
  EXPECT_TRUE(acks[0].success());
  EXPECT_EQ(acks[0].message(), "moved left");
  EXPECT_EQ(a.arm->handled, 1) << "the heartbeat reached nobody";
}

TEST(CommandsHarnessTest, CommandsRunAsServiceCallsAndControlMessagesToAnotherRobot) {
  Agent a;
  auto& platform = a.agent->platform();
  const std::string other = std::string("robot-other.") + AgentHarness::kProject + "/arm/move";
  // Two commands in the form LoadDefinitions accepts: schema version 1 and an id in each. "say"
  // calls the local echo service with its text parameter, "poke" sends a fixed payload to the
  // other robot.
  ASSERT_TRUE(a.agent
                  ->PushGroup("commands-v2",
                              {{"say",
                                {{"id", "say"},
                                 {"schemaVersion", 1},
                                 {"type", "callService"},
                                 {"settings", {{"target", "/echo/echo"}, {"payloadTemplate", "`${$params.text}`"}}},
                                 {"parameters", {{"text", {{"type", "string"}}}}}}},
                               {"poke",
                                {{"id", "poke"},
                                 {"schemaVersion", 1},
                                 {"type", "sendMessage"},
                                 {"settings", {{"target", other}, {"payloadTemplate", "`{\"go\":true}`"}}}}}},
                              "1")
                  .has_value());
  ASSERT_TRUE(platform.WaitForOpenStreams(kCommandStream, 1, tarvo::testing::kTestWait));
  tpb::RequestChannelMessage hb;
  hb.mutable_heartbeat();
  ASSERT_TRUE(platform.Push(kCommandStream, hb).has_value());

  // The echo service offers itself once its run has begun: retry until it
  // answers.
  ASSERT_TRUE(Eventually([&] {
    // Static, so each attempt has its own transaction id and late responses to a failed attempt
    // cannot be taken for the current one's.
    static int n = 0;
    const std::string tx = "probe-" + std::to_string(++n);
    if (!platform.Push(kCommandStream, Command(tx, "say", tpb::RESULT_ONLY, {{"text", "x"}}))) {
      return false;
    }
    if (!Eventually([&] { return !Responses(platform, tx).empty(); })) {
      return false;
    }
    // At RESULT_ONLY a success is a single entry, without the ack or the returned payload; a
    // failed result makes the outer wait try again.
    return Responses(platform, tx) == std::vector<std::string>{"result COMPLETE_SUCCESS"};
  }));
  // The text "hello" fills the template, and the echo service's configured prefix "> " turns it
  // into "> hello".
  ASSERT_TRUE(platform.Push(kCommandStream, Command("k-all", "say", tpb::ALL, {{"text", "hello"}})).has_value());
  ASSERT_TRUE(Eventually([&] { return Responses(platform, "k-all").size() == 3; }));
  EXPECT_EQ(Responses(platform, "k-all"),
            (std::vector<std::string>{"ack RECEIVED", "return > hello", "result COMPLETE_SUCCESS"}));

  // Another robot of the project: through the outward router and the
  // control sender, at level NONE (it still runs, and nothing comes back).
  qpb::ControlAck final_ack;
  final_ack.set_stage("final");
  final_ack.set_success(true);
  final_ack.set_message("poked");
  // Queued before the command is sent, so the outbound call finds its answer when it opens.
  ASSERT_TRUE(platform.Push(kControlCall, final_ack).has_value());
  ASSERT_TRUE(platform.Push(kCommandStream, Command("k-none", "poke", tpb::NONE)).has_value());
  ASSERT_TRUE(platform.WaitForReceived(kControlCall, 1, tarvo::testing::kTestWait));
  const auto sent = platform.Received<qpb::ControlMessage>(kControlCall);
  ASSERT_EQ(sent.size(), 1u);
  // The address is split on the way out: the destination keeps component and topic, while the
  // robot's name travels in the call's metadata.
  EXPECT_EQ(sent[0].destination(), "/arm/move");
  EXPECT_EQ(sent[0].payload(), "{\"go\":true}");
  EXPECT_EQ(platform.Calls(kControlCall)[0].Metadata("r-cs"), "robot-other");
  // The next acknowledgement must go to the next call, not the one ending.
  ASSERT_TRUE(platform.WaitForOpenStreams(kControlCall, 0, tarvo::testing::kTestWait));
  ASSERT_TRUE(platform.Push(kControlCall, final_ack).has_value());
  ASSERT_TRUE(platform.Push(kCommandStream, Command("k-poke", "poke", tpb::ALL)).has_value());
  // Two entries, not three: a sent message has no return payload, and the text of the other
  // robot's acknowledgement ends up in the result.
  ASSERT_TRUE(Eventually([&] { return Responses(platform, "k-poke").size() == 2; }));
  EXPECT_EQ(Responses(platform, "k-poke"), (std::vector<std::string>{"ack RECEIVED", "result COMPLETE_SUCCESS poked"}));
  // Checked last, after a later command has run its full course, so a stray response to k-none has
  // had time to arrive.
  EXPECT_TRUE(Responses(platform, "k-none").empty());
}

// Telemetry to control: the bridge's control messages reach a component of
// this robot through the outward and inward control routers.
TEST(CommandsHarnessTest, TheTelemetryControlBridgeReachesALocalComponent) {
  Agent a;
  std::atomic<int> payloads_with_n = 0;
  a.arm->SetControlHandler("steer", [&](std::shared_ptr<types::ControlMessage> m) {
    // The echo component's ticks carry a field "n"; finding it shows that the telemetry payload
    // itself came through.
    if (m->Payload().find("\"n\"") != std::string::npos) {
      payloads_with_n++;
    }
    return embedded_types::ControllableResult{
        std::make_shared<types::ControlAck>(types::ControlAck{"", "steered", true, "final"}), std::nullopt};
  });
  // Version "2" replaces the first settings: echo now ticks every 100 ms, and the bridge maps its
  // topic /echo/ticks to the arm's "steer" handler.
  ASSERT_TRUE(a.agent
                  ->PushSettings({{{"id", "echo"}, {"enabled", true}, {"settings", {{"interval", "100ms"}}}},
                                  {{"id", "telemetry-control-bridge"},
                                   {"enabled", true},
                                   {"settings", {{"sources", {{"/echo/ticks", "/arm/steer"}}}}}}},
                                 "2")
                  .has_value());
  ASSERT_TRUE(a.agent->WaitForState("telemetry-control-bridge:telemetry-control-bridge", "running"));
  // Ticks keep coming, so the test asks for at least one and not for an exact number.
  EXPECT_TRUE(Eventually([&] { return payloads_with_n > 0; }));
}

}  // namespace
}  // namespace tarvo::kinds::command_executor
