// The robot's state and faults in the whole agent: the Spot component
// against the robot double's robot-state,
// lease and command models, the platform double subscribing through the
// telemetry sender. Time is the test's clock from the first subscription on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_robot_state.h"

namespace tarvo::kinds::spot::robot_state_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::CommandModel;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::LeaseModel;
using ::tarvo::testing::RobotDouble;
using ::tarvo::testing::RobotStateModel;

constexpr const char* kClearFault = "/bosdyn.api.RobotCommandService/ClearBehaviorFault";

class SpotRobotState : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    commands_ = CommandModel::Install(*robot_);
    state_ = spot_.state;
    state_->SetState(bosdyn::api::RobotState());
    // An E-Stop with no role to fill, which lets the motors run whether or
    // not anyone checks in.
    spot_.estop->SetConfig({});
    state_->SetMotorsOn(true);
    state_->SetBodyVelocity(0);
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  void RunSpot(json settings = json::object()) {
    const json items = json::array({testutil::SpotEntry(*robot_, std::move(settings)), testutil::ReceiverEntry(),
                                    testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  }

  void Subscribe(const std::vector<std::string>& topics) {
    ASSERT_NO_FATAL_FAILURE(testutil::PushSubscriptions(*agent_, topics));
  }

  // The values the platform has received on the component's topic, in order.
  std::vector<json> Received(const std::string& topic) {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, topic);
  }

  // Moves the clock in steps of 100 ms until cond holds (at most limit),
  // letting the robot's answers in flight finish first.
  bool AdvanceUntil(ScopedManualClock& clock, const std::function<bool()>& cond, std::chrono::nanoseconds limit) {
    for (std::chrono::nanoseconds moved{0}; moved < limit; moved += 100ms) {
      if (Eventually(cond, 20ms)) {
        return true;
      }
      (void)Eventually([&] { return robot_->Answering() == 0; }, 200ms);
      clock.Advance(100ms);
    }
    return Eventually(cond, 500ms);
  }

  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<CommandModel> commands_;
  std::shared_ptr<RobotStateModel> state_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotRobotState, ThePlatformSeesThePowerStateAndTheRobotSettlingAndMoving) {
  state_->SetBodyVelocity(0.4);
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Subscribe({"robot_state/power_state", "robot_state/idle"}));
  // Both topics: they are published by separate polls, so one may reach the
  // platform a tick before the other.
  ASSERT_TRUE(AdvanceUntil(
      clock,
      [&] { return !Received("robot_state/idle").empty() && !Received("robot_state/power_state").empty(); }, 5s));
  EXPECT_EQ(Received("robot_state/power_state").back(), json::parse(R"({"motor_power_state": 2})"));
  EXPECT_EQ(Received("robot_state/idle").back(), false);  // moving: false every second

  // At rest: silent (but for the ticks that still saw the motion: the idle
  // check reads the state the component's robot-state poll keeps, one poll
  // behind the robot) until more than 10 s have passed, then true.
  state_->SetBodyVelocity(0);
  const auto stopped = clock.steady_now();
  const std::size_t moving = Received("robot_state/idle").size();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Received("robot_state/idle").back() == true; }, 15s));
  EXPECT_GT(clock.steady_now() - stopped, 9s);
  const auto idle = Received("robot_state/idle");
  EXPECT_LE(idle.size() - moving, 3u);
  for (std::size_t i = moving; i + 1 < idle.size(); ++i) {
    EXPECT_EQ(idle[i], false) << i;
  }

  // Moving again: false at once, within two polls.
  state_->SetBodyVelocity(0.4);
  const std::size_t before = Received("robot_state/idle").size();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Received("robot_state/idle").size() > before; }, 400ms));
  EXPECT_EQ(Received("robot_state/idle").back(), false);
}

TEST_F(SpotRobotState, TheCriticalListHoldsTheCriticalSystemFaultThenTheUnclearableOne) {
  bosdyn::api::RobotState faulty;
  auto* critical = faulty.mutable_system_fault_state()->add_faults();
  critical->set_name("motor");
  critical->set_severity(bosdyn::api::SystemFault::SEVERITY_CRITICAL);
  auto* behavior = faulty.mutable_behavior_fault_state();
  behavior->add_faults()->set_behavior_fault_id(4);
  behavior->mutable_faults(0)->set_status(bosdyn::api::BehaviorFault::STATUS_UNCLEARABLE);
  behavior->add_faults()->set_behavior_fault_id(9);
  behavior->mutable_faults(1)->set_status(bosdyn::api::BehaviorFault::STATUS_CLEARABLE);
  state_->SetState(faulty);
  ASSERT_NO_FATAL_FAILURE(RunSpot());
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(Subscribe({"robot_state/faults/critical_faults"}));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !Received("robot_state/faults/critical_faults").empty(); }, 5s));
  EXPECT_EQ(Received("robot_state/faults/critical_faults")[0],
            json::parse(R"({"faults": [{"name": "motor", "severity": 3}, {"behavior_fault_id": 4, "status": 2}]})"));
  // Automatic clearing is off: nothing is cleared.
  EXPECT_TRUE(robot_->Calls(kClearFault).empty());
}

TEST_F(SpotRobotState, AClearableFaultIsClearedEverySecondUntilTheRobotDropsIt) {
  state_->SetBehaviorFaults({{9, bosdyn::api::BehaviorFault::STATUS_CLEARABLE}});
  ASSERT_NO_FATAL_FAILURE(RunSpot({{"autoClearBehaviorFaults", true}}));
  ASSERT_EQ(testutil::PlatformCalls(*agent_, "lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  // The robot clears it, yet keeps reporting it until the test drops it.
  commands_->AddBehaviorFault(9);
  ScopedManualClock clock;
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !robot_->Calls(kClearFault).empty(); }, 5s));
  bosdyn::api::ClearBehaviorFaultRequest request;
  ASSERT_TRUE(robot_->Calls(kClearFault)[0].Request(request));
  EXPECT_EQ(request.behavior_fault_id(), 9u);
  // About one request a second while the robot reports it (a tick that
  // overran is followed by one at once).
  const std::size_t first = robot_->Calls(kClearFault).size();
  const auto from = clock.steady_now();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return clock.steady_now() >= from + 5s; }, 6s));
  const std::size_t in_five_seconds = robot_->Calls(kClearFault).size() - first;
  EXPECT_GE(in_five_seconds, 4u);
  EXPECT_LE(in_five_seconds, 6u);

  // Dropped by the robot: no more requests.
  state_->SetBehaviorFaults({});
  const auto dropped = clock.steady_now();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return clock.steady_now() >= dropped + 2s; }, 3s));
  const std::size_t cleared = robot_->Calls(kClearFault).size();
  const auto ticks = robot_->Calls(tarvo::testing::kGetRobotState).size();
  ASSERT_TRUE(AdvanceUntil(
      clock, [&] { return robot_->Calls(tarvo::testing::kGetRobotState).size() >= ticks + 15; }, 10s));
  EXPECT_EQ(robot_->Calls(kClearFault).size(), cleared);
}

}  // namespace
}  // namespace tarvo::kinds::spot::robot_state_e2e
