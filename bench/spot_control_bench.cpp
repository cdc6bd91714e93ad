// The Spot component's control path: control messages from the platform
// double through the control receiver to the component, which decodes each
// as a robot command and sends it to the robot double's RobotCommand, one at
// a time (each sent when the one before has its final acknowledgement),
// beside the same messages through the same path to the test kind "acker",
// whose control handler acknowledges at once. Both run in one agent; the
// difference is the component's decoding, the command client's sending
// rules (lease, end time) and the RPC to the robot. Figures are printed,
// never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/shared/embedded-types/controllable.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double_commands.h"

namespace tarvo {
namespace {

using nlohmann::json;

constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
constexpr const char* kRobotCommand = "/bosdyn.api.RobotCommandService/RobotCommand";
constexpr int kWarmUp = 20;
constexpr int kMessages = 300;

// A standing-still velocity command, as a joystick at rest sends it.
constexpr const char* kStillVelocity =
    R"({"command":{"synchronizedCommand":{"mobilityCommand":{"se2VelocityRequest":)"
    R"({"velocity":{"linear":{"x":0,"y":0},"angular":0}}}}}})";

// A component whose every control message is acknowledged at once.
class Acker final : public types::Component, public embedded_types::DefaultControllable {
 public:
  Status Run(const Context& ctx) override {
    SetDefaultControlHandler([](std::shared_ptr<types::ControlMessage> message) {
      embedded_types::ControllableResult result;
      result.ack = std::make_shared<types::ControlAck>(types::ControlAck{message->TxID(), "ok", true, "final"});
      return result;
    });
    ctx.wait();
    return ctx.status();
  }
};

factory::DefinitionPtr AckerKind() {
  return factory::BaseDefinition("acker", [](const Context&) -> Result<factory::ComponentPtr> {
    return std::make_shared<Acker>();
  });
}

bool Push(::tarvo::testing::AgentHarness& agent, const std::string& component, const std::string& tx) {
  ::quoits::v1::ControlMessage message;
  message.set_destination(std::string(::tarvo::testing::AgentHarness::kCallsign) + "." +
                          ::tarvo::testing::AgentHarness::kProject + "/" + component + "/robotCommand");
  message.set_txid(tx);
  message.set_payload(kStillVelocity);
  return agent.platform().Push(kControlStream, message).has_value();
}

// Whether the final acknowledgement of tx has arrived, and with success.
int FinalAck(::tarvo::testing::AgentHarness& agent, const std::string& tx) {
  for (const auto& ack : agent.platform().Received<::quoits::v1::ControlAck>(kControlStream)) {
    if (ack.txid() == tx && ack.stage() == "final") {
      return ack.success() ? 1 : -1;
    }
  }
  return 0;
}

// Sends count messages to the component one at a time, each when the one
// before has been acknowledged as often as a message is (perMessage
// acknowledgements on the stream); the messages per second, or 0 when an
// acknowledgement did not come within 5 s.
double Rate(::tarvo::testing::AgentHarness& agent, const std::string& component, const std::string& prefix, int count,
            std::size_t perMessage) {
  std::size_t acks = agent.platform().Received<::quoits::v1::ControlAck>(kControlStream).size();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    acks += perMessage;
    if (!Push(agent, component, prefix + std::to_string(i)) ||
        !agent.platform().WaitForReceived(kControlStream, acks, std::chrono::seconds(5))) {
      return 0;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return count / elapsed.count();
}

// The number of acknowledgements one message to the component brings, once
// its final one has come with success; 0 when it did not.
std::size_t AcksPerMessage(::tarvo::testing::AgentHarness& agent, const std::string& component) {
  const std::size_t before = agent.platform().Received<::quoits::v1::ControlAck>(kControlStream).size();
  const std::string tx = "probe-" + component;
  if (!Push(agent, component, tx)) {
    return 0;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int final = 0;
  while ((final = FinalAck(agent, tx)) == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (final != 1) {
    return 0;
  }
  // Anything after the final one would come at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  return agent.platform().Received<::quoits::v1::ControlAck>(kControlStream).size() - before;
}

void BM_SpotControlToRobotCommand(benchmark::State& state) {
  kinds::spot::testutil::Robot robot;
  kinds::spot::testutil::StartRobot(robot);
  if (robot.robot == nullptr) {
    state.SkipWithError("robot double did not start");
    return;
  }
  const auto commands = ::tarvo::testing::CommandModel::Install(*robot.robot);
  commands->SetMotorsOn(true);
  kinds::spot::SetRobotRootForTests(robot.robot->root_pem());
  auto started = ::tarvo::testing::AgentHarness::Start({.kinds = {AckerKind()}, .timing = {}});
  if (!started) {
    state.SkipWithError("agent did not start");
    return;
  }
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  const json items = json::array(
      {{{"id", "spot"},
        {"enabled", true},
        {"settings", kinds::spot::testutil::SettingsFor(*robot.robot, {{"takeControlAtStartUp", true}})}},
       {{"id", "acker"}, {"enabled", true}, {"settings", json::object()}},
       {{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}}});
  if (!agent->PushSettings(items, "1") || !agent->WaitForLogged({"spot is ready"}) ||
      !agent->WaitForState("acker:acker", "running") || !agent->WaitForState("control-receiver:ctl", "running") ||
      !agent->platform().WaitForOpenStreams(kControlStream, 1, ::tarvo::testing::kTestWait)) {
    state.SkipWithError("agent not ready");
    return;
  }
  const std::size_t spotAcks = AcksPerMessage(*agent, "spot");
  const std::size_t ackerAcks = AcksPerMessage(*agent, "acker");
  if (spotAcks == 0 || ackerAcks == 0) {
    state.SkipWithError("a control message was not acknowledged with success");
    return;
  }

  double spot_rate = 0;
  double acker_rate = 0;
  const std::size_t sentBefore = robot.robot->Calls(kRobotCommand).size();
  for (auto _ : state) {
    (void)Rate(*agent, "spot", "warm-spot-", kWarmUp, spotAcks);
    (void)Rate(*agent, "acker", "warm-acker-", kWarmUp, ackerAcks);
    spot_rate = Rate(*agent, "spot", "spot-", kMessages, spotAcks);
    acker_rate = Rate(*agent, "acker", "acker-", kMessages, ackerAcks);
  }
  // Every message to the component reached the robot, and the robot took it.
  const std::size_t sent = robot.robot->Calls(kRobotCommand).size() - sentBefore;
  if (spot_rate == 0 || acker_rate == 0 || sent != static_cast<std::size_t>(kWarmUp + kMessages) ||
      FinalAck(*agent, "spot-" + std::to_string(kMessages - 1)) != 1) {
    state.SkipWithError("a control message was lost or refused");
  }
  state.counters["spot_msgs_per_s"] = spot_rate;
  state.counters["acker_msgs_per_s"] = acker_rate;
  state.counters["spot_to_acker_rate_ratio"] = acker_rate > 0 ? spot_rate / acker_rate : 0;
  state.counters["robot_commands_sent"] = static_cast<double>(sent);
  agent.reset();
  kinds::spot::SetRobotRootForTests("");
}

BENCHMARK(BM_SpotControlToRobotCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
