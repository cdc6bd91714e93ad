// Control ownership with the real E-Stop and lease clients against the robot
// double's E-Stop and lease models, on the manual clock.
#include "internal/spot/client/control/control_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::EstopModel;
using tarvo::testing::Eventually;
using tarvo::testing::LeaseModel;
using tarvo::testing::RobotDouble;

// These are the full gRPC method names under which the robot double records calls. FirstOf
// compares them as whole strings, so a misspelt name looks like a method that was never called.
constexpr char kTakeLeaseCall[] = "/bosdyn.api.LeaseService/TakeLease";
constexpr char kReturnLeaseCall[] = "/bosdyn.api.LeaseService/ReturnLease";
constexpr char kRegisterEstopCall[] = "/bosdyn.api.EstopService/RegisterEstopEndpoint";
constexpr char kDeregisterEstopCall[] = "/bosdyn.api.EstopService/DeregisterEstopEndpoint";

// Builds a new robot double, the two real clients and the control client over them for each test.
// All three clients share one recording sourcer, and services_ keeps what OfferServices registers
// so that a test can call it by name.
class ControlTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so it has to be looked
    // for here before robot_ is used.
    ASSERT_FALSE(HasFailure());
    lease_model_ = LeaseModel::Install(*robot_);
    estop_model_ = EstopModel::Install(*robot_);
    estop_model_->SetConfig({{"PDB_rooted", 9s, 13s}});
    sourcer_ = std::make_shared<testing::RecordingSourcer>();
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Both clients are created on this context, and TearDown cancels it before it destroys them.
    end_main_loop_ = cancel;
    auto lease = NewLeaseClient(ctx, nullptr, Dial(), sourcer_, log_);
    ASSERT_TRUE(lease.has_value());
    auto estop = NewEstopClient(ctx, "tarvo-agent-test", "", false, Dial(), sourcer_, log_);
    ASSERT_TRUE(estop.has_value());
    (*lease)->SetRedialClient(NewRedialClient([] {}, log_));
    (*estop)->SetRedialClient(NewRedialClient([] {}, log_));
    lease_ = std::move(*lease);
    estop_ = std::move(*estop);
    control_ = NewControlClient(estop_.get(), lease_.get(), kControlPublishPeriod, sourcer_, log_);
    control_->OfferServices(services_.face());
  }
  void TearDown() override {
    end_main_loop_();
    // control_ holds plain pointers to the other two clients, so it has to go before them.
    control_.reset();
    estop_.reset();
    lease_.reset();
  }

  std::size_t CallsOf(const char* method) const { return robot_->Calls(method).size(); }
  // Where the first call of method came among all calls (the manual clock
  // gives calls in one step the same arrival time).
  std::size_t FirstOf(const char* method) const {
    const auto calls = robot_->Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].method == method) {
        return i;
      }
    }
    // A method that never came sorts after every recorded call, so an order check against it would
    // pass; the tests therefore check the call counts as well.
    return calls.size();
  }


  // Runs the service on a task, moving the clock until it returns.
  std::vector<types::CallableResponse> CallService(ScopedManualClock& clock, const std::string& name) {
    std::vector<types::CallableResponse> answers;
    std::atomic<bool> done{false};
    core::TaskGroup tasks;
    // The service blocks while the clients wait on the manual clock, so it runs on a task while
    // this thread moves the time. done is set only after answers is filled, and tasks.stop() comes
    // before the return because the task writes to these locals.
    tasks.spawn([&](const Context&) {
      answers = services_.Call(name, "{}");
      done = true;
    });
    // Running out of time is recorded but does not end the test, so callers check that answers is
    // not empty before they read front() or back().
    EXPECT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }, 30s)) << name;
    tasks.stop();
    return answers;
  }

  std::shared_ptr<LeaseModel> lease_model_;
  std::shared_ptr<EstopModel> estop_model_;
  std::shared_ptr<testing::RecordingSourcer> sourcer_;
  CancelFunc end_main_loop_;
  std::unique_ptr<LeaseClient> lease_;
  std::unique_ptr<EstopClient> estop_;
  std::unique_ptr<ControlClient> control_;
  testing::AddedServices services_;
};

TEST_F(ControlTest, AcquireRegistersTheEndpointThenTakesTheLeaseAndReturnUndoesBothInReverse) {
  ScopedManualClock clock;
  ASSERT_EQ(services_.order, (std::vector<std::string>{"control/acquire", "control/return"}));
  auto answers = CallService(clock, "control/acquire");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
  EXPECT_TRUE(services_.closed);
  // Registration (about 6 s) sends progress.
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers.front().Status, types::CallableStatusProgress);
  // rfind with position 0 matches only at the start, so this tests the prefix and leaves the rest
  // of the progress text open.
  EXPECT_EQ(answers.front().Msg.rfind("acquiring control", 0), 0u) << answers.front().Msg;
  EXPECT_LT(FirstOf(kRegisterEstopCall), FirstOf(kTakeLeaseCall));
  EXPECT_EQ(lease_model_->Holder(), LeaseModel::kAgentName);
  EXPECT_TRUE(estop_model_->MotorsMayRun());

  // Held already: nothing is sent.
  ASSERT_TRUE(control_->AcquireControl(Context::Background()).has_value());
  // The counts are still those of the service call. The direct call above ran on the test's own
  // thread with nobody moving the clock, so it also shows that a repeated acquire does not wait
  // for time to pass.
  EXPECT_EQ(CallsOf(kRegisterEstopCall), 1u);
  EXPECT_EQ(CallsOf(kTakeLeaseCall), 1u);

  answers = CallService(clock, "control/return");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
  // With exactly one call of each method, the order check below compares the only lease return
  // with the only deregistration.
  ASSERT_EQ(CallsOf(kReturnLeaseCall), 1u);
  ASSERT_EQ(CallsOf(kDeregisterEstopCall), 1u);
  EXPECT_LT(FirstOf(kReturnLeaseCall), FirstOf(kDeregisterEstopCall));
  EXPECT_EQ(lease_model_->Holder(), "");
  EXPECT_TRUE(estop_model_->Endpoints().empty());

  // Nothing held: nothing is sent.
  ASSERT_TRUE(control_->ReturnControl(Context::Background()).has_value());
  EXPECT_EQ(CallsOf(kReturnLeaseCall), 1u);
  EXPECT_EQ(CallsOf(kDeregisterEstopCall), 1u);
}

TEST_F(ControlTest, AFailedSecondStepLeavesTheFirstInPlaceAndNestsTheTexts) {
  ScopedManualClock clock;
  lease_model_->RefuseTakes(true);
  auto answers = CallService(clock, "control/acquire");
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
  // The text has three layers, outermost first: the failure text given in OfferServices, the
  // prefix added by AcquireControl and the lease client's own error.
  EXPECT_EQ(answers.back().Msg,
            "unable to acquire control: error acquiring lease: got not ok status for take lease: 7");
  // Control counts as not held in this state, since Held() needs both the endpoint and the lease.
  EXPECT_TRUE(estop_->IsEndpointRegistered());
  EXPECT_FALSE(lease_->IsValidLeaseHeld());

  // Without a lease, return still deregisters the endpoint.
  ASSERT_TRUE(control_->ReturnControl(Context::Background()).has_value());
  // The lease client reports success without calling the robot when it has no lease; an error from
  // it would have kept ReturnControl from reaching the deregistration.
  EXPECT_EQ(CallsOf(kReturnLeaseCall), 0u);
  EXPECT_EQ(CallsOf(kDeregisterEstopCall), 1u);
  EXPECT_FALSE(estop_->IsEndpointRegistered());

  // A failed first step never touches the lease.
  estop_model_->SetConfig({{"operator", 9s, 13s}});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1s);
  // Takes are allowed again, so a lease request made by mistake would go through and show in the
  // count below.
  lease_model_->RefuseTakes(false);
  Status acquired = Ok();
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    acquired = control_->AcquireControl(ctx);
    done = true;
  });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }));
  ASSERT_FALSE(acquired.has_value());
  EXPECT_EQ(acquired.error().what().rfind("error registering estop endpoint: ", 0), 0u) << acquired.error().what();
  // The one call is the refused take from the start of this test; the failed registration added
  // none.
  EXPECT_EQ(CallsOf(kTakeLeaseCall), 1u);
  tasks.stop();
}

TEST_F(ControlTest, HeldIsPublishedOnlyWhileSubscribed) {
  ScopedManualClock clock;
  core::TaskGroup tasks;
  // PublishControlStatus blocks until its context ends, so it needs a task of its own, which
  // tasks.stop() ends.
  tasks.spawn([this](const Context& ctx) { control_->PublishControlStatus(ctx); });
  clock.Advance(3s);
  // Three publish periods of 1 s have passed on the manual clock. The publisher runs on another
  // thread, so the test watches for 100 ms for a value that must not come.
  EXPECT_FALSE(Eventually([&] { return !sourcer_->On(kControlHeldTopic).empty(); }, 100ms));

  sourcer_->Subscribe(std::string(kControlHeldTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kControlHeldTopic).empty(); }));
  // Neither the endpoint nor the lease is held yet, so the first value is false.
  EXPECT_EQ(sourcer_->On(kControlHeldTopic).back(), false);
  ASSERT_FALSE(CallService(clock, "control/acquire").empty());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kControlHeldTopic).back() == true; }));

  // Losing the lease loses control.
  lease_model_->TabletTakes();
  // Nothing has deregistered the endpoint, so this false comes from the lease half of Held().
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kControlHeldTopic).back() == false; }));
  sourcer_->Unsubscribe(std::string(kControlHeldTopic));
  const std::size_t sent = sourcer_->On(kControlHeldTopic).size();
  clock.Advance(3s);
  // One more value is allowed, because a publish that passed its subscription check before
  // Unsubscribe may still arrive. A publisher that ignored the missing subscriber could add three
  // in these 3 s.
  EXPECT_FALSE(Eventually([&] { return sourcer_->On(kControlHeldTopic).size() > sent + 1; }, 100ms));
  tasks.stop();
}

TEST_F(ControlTest, EachAcquireAndReturnGivesBackTheThreadsItStarted) {
  ScopedManualClock clock;
  // A failed ASSERT inside the lambda leaves only the lambda, so HasFailure() is checked after
  // each cycle.
  const auto cycle = [&] {
    auto answers = CallService(clock, "control/acquire");
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers.back().Status, types::CallableStatusSuccess);
    answers = CallService(clock, "control/return");
    ASSERT_FALSE(answers.empty());
    ASSERT_EQ(answers.back().Status, types::CallableStatusSuccess);
  };
  // One cycle first: what gRPC makes once per channel.
  cycle();
  ASSERT_FALSE(HasFailure());
  const auto baseline = tarvo::testing::ProcessResources::Now();
  // Three cycles make a leak easier to see: one thread left behind by each would leave three above
  // the baseline.
  for (int i = 0; i < 3; ++i) {
    cycle();
    ASSERT_FALSE(HasFailure());
  }
  // The check-in and retention tasks of every cycle have ended.
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::spot
