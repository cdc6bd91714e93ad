// The fault client against the robot double's robot-state model, through a
// robot-state client, on the manual clock.
#include "internal/spot/client/faults/fault_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_robot_state.h"
#include "testing/support/log_entries.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::BehaviorFault;
using nlohmann::json;
using tarvo::testing::kGetRobotState;
using tarvo::testing::LogEntriesWith;
using tarvo::testing::RobotDouble;
using tarvo::testing::RobotStateModel;
using testing::RecordingSourcer;

// The state of the three-fault case: one critical system fault, one
// unclearable and one clearable behaviour fault, and a service fault that is
// only a warning.
bosdyn::api::RobotState ThreeFaults() {
  bosdyn::api::RobotState state;
  auto* system = state.mutable_system_fault_state();
  auto* critical = system->add_faults();
  critical->set_name("battery");
  critical->set_code(17);
  critical->set_severity(bosdyn::api::SystemFault::SEVERITY_CRITICAL);
  // A second system fault below critical, so that a list taking every system fault would fail the
  // test.
  system->add_faults()->set_severity(bosdyn::api::SystemFault::SEVERITY_WARN);
  auto* behavior = state.mutable_behavior_fault_state();
  auto* unclearable = behavior->add_faults();
  unclearable->set_behavior_fault_id(4);
  unclearable->set_status(BehaviorFault::STATUS_UNCLEARABLE);
  auto* clearable = behavior->add_faults();
  clearable->set_behavior_fault_id(9);
  clearable->set_cause(BehaviorFault::CAUSE_FALL);
  clearable->set_status(BehaviorFault::STATUS_CLEARABLE);
  // Leaves the critical list without a service fault, as a warning must be filtered out.
  state.mutable_service_fault_state()->add_faults()->set_severity(bosdyn::api::ServiceFault::SEVERITY_WARN);
  return state;
}

// Runs a real robot-state client against the robot double and replaces only the clearing function,
// which notes the ids it is given. The fault loop runs in a task beside the test body.
class FaultClientTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    // The base set-up goes first because the model is installed on its robot_.
    LoggedInRobot::SetUp();
    model_ = RobotStateModel::Install(*robot_);
    auto client = NewRobotStateClient(RobotActivity{}, nullptr, nullptr, Dial(), sourcer_, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    robot_state_ = std::move(*client);
    robot_state_->SetRedialClient(NewRedialClient([] {}, log_));
  }

  // Call this after creating the manual clock: the loop reads the clock for its first deadline as
  // soon as it starts. The poll interval is left at its default of one second.
  void Start(bool auto_clear) {
    faults_ = NewFaultClient(
        robot_state_.get(),
        [this](const Context&, std::uint32_t id) -> Status {
          // Called from the polling task while the test body reads the same fields, hence the
          // lock. The id is noted before the error is looked at, so cleared_ counts attempts, not
          // successes.
          core::MutexLock held(mu_);
          cleared_.push_back(id);
          if (!clear_error_.empty()) {
            return Fail(Error(clear_error_));
          }
          return Ok();
        },
        auto_clear, sourcer_, log_);
    // The task holds a plain pointer, so faults_ must stay in place until the loop has ended.
    tasks_.spawn([faults = faults_.get()](const Context& c) { faults->PollFaults(c); });
  }

  // Returns a copy, so the caller can inspect it without the lock while the loop goes on.
  std::vector<std::uint32_t> Cleared() {
    core::MutexLock held(mu_);
    return cleared_;
  }

  std::shared_ptr<RobotStateModel> model_;
  std::shared_ptr<RecordingSourcer> sourcer_ = std::make_shared<RecordingSourcer>();
  std::unique_ptr<RobotStateClient> robot_state_;
  std::unique_ptr<FaultClient> faults_;
  core::Mutex mu_;
  std::vector<std::uint32_t> cleared_ TARVO_GUARDED_BY(mu_);
  // Empty means that clearing succeeds; any other text becomes the error of each attempt.
  std::string clear_error_ TARVO_GUARDED_BY(mu_);
  // Declared last and so destroyed first, before the clients and the mutex that the loop uses.
  core::TaskGroup tasks_;
};

TEST_F(FaultClientTest, NothingIsAskedWithoutASubscriberOrAutomaticClearing) {
  model_->SetState(ThreeFaults());
  ScopedManualClock clock;
  Start(false);
  // Five poll intervals go by, so several ticks fall due that must end before the request.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(1s);
  }
  // Stopped before the checks so that no tick can change the records meanwhile.
  tasks_.stop();
  EXPECT_TRUE(robot_->Calls(kGetRobotState).empty());
  EXPECT_TRUE(sourcer_->Topics().empty());
}

TEST_F(FaultClientTest, TheCriticalListHoldsCriticalSystemThenUnclearableBehaviourFaults) {
  model_->SetState(ThreeFaults());
  // Only the critical topic is subscribed, yet the raw states are expected below as well.
  sourcer_->Subscribe(std::string(kCriticalFaultsTopic));
  ScopedManualClock clock;
  Start(false);
  // Two lists are awaited before the state changes, so the first two both describe the three
  // faults.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kCriticalFaultsTopic).size() >= 2; }));
  // A state without critical faults gives an empty list; one without fault
  // states publishes null raw states. A poll already answered may still
  // publish the old state after the change, so the empty list is waited for.
  model_->SetState(bosdyn::api::RobotState());
  const auto empty = json::parse(R"({"faults": []})");
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    const auto lists = sourcer_->On(kCriticalFaultsTopic);
    return !lists.empty() && lists.back() == empty;
  }));
  tasks_.stop();
  const auto critical = sourcer_->On(kCriticalFaultsTopic);
  // Enums are encoded as numbers: 3 is the critical severity and 2 the unclearable status set in
  // ThreeFaults. The system warning, the clearable fault 9 and the service warning are left out.
  EXPECT_EQ(critical[0], json::parse(R"({"faults": [
      {"name": "battery", "code": 17, "severity": 3},
      {"behavior_fault_id": 4, "status": 2}]})"));
  EXPECT_EQ(critical[1], critical[0]);
  // The raw states go out every tick, in their order, before the list.
  const auto topics = sourcer_->Topics();
  // Guards the range of four below from running past the end.
  ASSERT_GE(topics.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(topics.begin(), topics.begin() + 4),
            (std::vector<std::string>{std::string(kSystemFaultStateTopic), std::string(kBehaviorFaultStateTopic),
                                      std::string(kServiceFaultStateTopic), std::string(kCriticalFaultsTopic)}));
  // The raw state keeps the clearable fault that the critical list drops; it was added second,
  // hence index 1.
  EXPECT_EQ(sourcer_->On(kBehaviorFaultStateTopic)[0]["faults"][1],
            json::parse(R"({"behavior_fault_id": 9, "cause": 1, "status": 1})"));
  // The system state is published before the list in a tick, so once the empty list has been seen
  // its null is already recorded.
  EXPECT_EQ(sourcer_->On(kSystemFaultStateTopic).back(), nullptr);
  EXPECT_TRUE(Cleared().empty());
}

TEST_F(FaultClientTest, AutomaticClearingTriesEveryClearableFaultEachSecond) {
  model_->SetState(ThreeFaults());
  {
    core::MutexLock held(mu_);
    // Makes every attempt fail. The model's state is not changed by an attempt, so fault 9 is seen
    // as clearable on every poll.
    clear_error_ = "behavior fault not cleared; status received: STATUS_NOT_CLEARED";
  }
  ScopedManualClock clock;
  Start(true);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Cleared().size() >= 2; }));
  // About one try a second (a tick that overran is followed by one at once).
  const std::size_t tried = Cleared().size();
  const auto from = clock.steady_now();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return clock.steady_now() >= from + 3s; }));
  tasks_.stop();
  const auto cleared = Cleared();
  // Three seconds should bring about three attempts; one either way is allowed for ticks near the
  // ends of the span.
  EXPECT_GE(cleared.size() - tried, 2u);
  EXPECT_LE(cleared.size() - tried, 4u);
  // The expected vector is as long as the real one and filled with 9, so a single attempt on the
  // unclearable fault 4 would fail it.
  EXPECT_EQ(cleared, std::vector<std::uint32_t>(cleared.size(), 9));
  const auto clearing = LogEntriesWith(*log_out_, "auto-clearing behavior fault...");
  ASSERT_GE(clearing.size(), 2u);
  EXPECT_EQ(clearing[0]["level"], "warn");
  EXPECT_EQ(clearing[0]["fault"], "behavior_fault_id: 9 cause: CAUSE_FALL status: STATUS_CLEARABLE");
  // Failed clearings are logged each time, unlike failed fetches, which are suppressed.
  EXPECT_GE(log_out_->count("error clearing behavior fault"), 2u);
  EXPECT_EQ(log_out_->count("successfully auto-cleared behavior fault"), 0u);
}

TEST_F(FaultClientTest, TheSameErrorIsLoggedOnceInTenMinutesAndAnotherAtOnce) {
  // Queued answers come before the model's.
  const auto answer = [&](grpc::StatusCode code, const char* text, int times) {
    for (int i = 0; i < times; ++i) {
      robot_->Enqueue(kGetRobotState, RobotDouble::Reply::Error(code, text));
    }
  };
  // The last run is long so that the queue outlasts the test; a successful answer from the model
  // would publish states, and the end of the test expects none.
  answer(grpc::StatusCode::UNAVAILABLE, "down", 30);
  answer(grpc::StatusCode::INTERNAL, "broken", 2);
  answer(grpc::StatusCode::UNAVAILABLE, "down", 1000);
  sourcer_->Subscribe(std::string(kSystemFaultStateTopic));
  ScopedManualClock clock;
  Start(false);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return robot_->Calls(kGetRobotState).size() >= 30; }, 60s));
  EXPECT_EQ(log_out_->count("error getting robot faults"), 1u);
  // Another error is logged at once, the first one again once ten minutes
  // have passed since it was.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return log_out_->count("error getting robot faults") == 2; }, 3s));
  // By the fortieth call the first error is back. The count staying at 2 shows that its window
  // survived the other error in between.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return robot_->Calls(kGetRobotState).size() >= 40; }, 20s));
  EXPECT_EQ(log_out_->count("error getting robot faults"), 2u);
  // This is 560 s, short of the 600 s window by itself; the wait of up to 60 s that follows takes
  // the total past it.
  for (int i = 0; i < 9 * 60 + 20; ++i) {
    clock.Advance(1s);
  }
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return log_out_->count("error getting robot faults") == 3; }, 60s));
  tasks_.stop();
  EXPECT_TRUE(sourcer_->Topics().empty());
}

}  // namespace
}  // namespace tarvo::spot
