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

#include <nlohmann/json.hpp>

#include "bench/harness_agent.h"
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
constexpr int kWarmUp = 50;
constexpr int kMessages = 1000;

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

// Waits for the final acknowledgement of tx among the messages of the control
// stream from seen on (the stream carries the receiver's other messages
// too), and moves seen past what it read: 1 when it came with success, -1
// without, 0 when it did not come within 5 s.
int WaitForFinalAck(::tarvo::testing::AgentHarness& agent, const std::string& tx, std::size_t& seen) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    const auto messages = agent.platform().ReceivedMessages(kControlStream);
    for (std::size_t i = seen; i < messages.size(); ++i) {
      if (messages[i]->GetDescriptor() != ::quoits::v1::ControlAck::descriptor()) {
        continue;
      }
      const auto& ack = static_cast<const ::quoits::v1::ControlAck&>(*messages[i]);
      if (ack.txid() == tx && ack.stage() == "final") {
        seen = i + 1;
        return ack.success() ? 1 : -1;
      }
    }
    seen = messages.size();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return 0;
    }
    (void)agent.platform().WaitForReceived(kControlStream, seen + 1, left);
  }
}

// Sends count messages to the component one at a time, each when the one
// before has its final acknowledgement; the messages per second, or 0 when
// one was not acknowledged with success within 5 s.
double Rate(::tarvo::testing::AgentHarness& agent, const std::string& component, const std::string& prefix,
            int count) {
  std::size_t seen = agent.platform().ReceivedMessages(kControlStream).size();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    const std::string tx = prefix + std::to_string(i);
    if (!Push(agent, component, tx) || WaitForFinalAck(agent, tx, seen) != 1) {
      return 0;
    }
  }
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return count / elapsed.count();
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
  auto agent = bench::StartHarnessAgent(state, {.kinds = {AckerKind()}, .timing = {}});
  if (agent == nullptr) {
    return;
  }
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
  double spot_rate = 0;
  double acker_rate = 0;
  const std::size_t sentBefore = robot.robot->Calls(kRobotCommand).size();
  for (auto _ : state) {
    (void)Rate(*agent, "spot", "warm-spot-", kWarmUp);
    (void)Rate(*agent, "acker", "warm-acker-", kWarmUp);
    spot_rate = Rate(*agent, "spot", "spot-", kMessages);
    acker_rate = Rate(*agent, "acker", "acker-", kMessages);
  }
  // Every message to the component reached the robot, and the robot took it.
  const std::size_t sent = robot.robot->Calls(kRobotCommand).size() - sentBefore;
  if (spot_rate == 0 || acker_rate == 0 || sent != static_cast<std::size_t>(kWarmUp + kMessages)) {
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
