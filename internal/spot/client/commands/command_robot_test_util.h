// The command client on the robot double's command and lease models, with a
// synced time client (the robot clock 3 s ahead), for the command tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/task.h"
#include "internal/spot/client/commands/command_client.h"
#include "internal/spot/client/test_robot.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::testing {

using namespace std::chrono_literals;
using bosdyn::api::RobotCommandFeedbackResponse;
using bosdyn::api::RobotCommandRequest;
using tarvo::testing::CommandModel;
using tarvo::testing::Eventually;
using tarvo::testing::LeaseModel;
using tarvo::testing::RobotDouble;

inline constexpr char kCommand[] = "/bosdyn.api.RobotCommandService/RobotCommand";
inline constexpr char kFeedback[] = "/bosdyn.api.RobotCommandService/RobotCommandFeedback";
inline constexpr char kPower[] = "/bosdyn.api.PowerService/PowerCommand";
inline constexpr char kFan[] = "/bosdyn.api.PowerService/FanPowerCommand";
inline constexpr char kTimeSync[] = "/bosdyn.api.TimeSyncService/TimeSyncUpdate";
inline constexpr auto kSkew = 3s;

inline RobotCommandRequest Velocity(double x, double y, double angular) {
  RobotCommandRequest request;
  auto* v = request.mutable_command()
                ->mutable_synchronized_command()
                ->mutable_mobility_command()
                ->mutable_se2_velocity_request()
                ->mutable_velocity();
  v->mutable_linear()->set_x(x);
  v->mutable_linear()->set_y(y);
  v->set_angular(angular);
  return request;
}

inline std::string Feedback(const std::function<void(RobotCommandFeedbackResponse&)>& fill) {
  RobotCommandFeedbackResponse response;
  fill(response);
  return response.SerializeAsString();
}

class CommandTest : public LoggedInRobot {
 protected:
  void SetUp() override {
    skew_ = kSkew;
    LoggedInRobot::SetUp();
    ASSERT_FALSE(HasFailure());
    lease_model_ = LeaseModel::Install(*robot_);
    model_ = CommandModel::Install(*robot_);
    robot_->Handle(kTimeSync, [](const RobotDouble::Call&) {
      bosdyn::api::TimeSyncUpdateResponse response;
      response.mutable_state()->set_status(bosdyn::api::TimeSyncState::STATUS_OK);
      *response.mutable_state()->mutable_best_estimate()->mutable_clock_skew() =
          google::protobuf::util::TimeUtil::NanosecondsToDuration(std::chrono::nanoseconds(kSkew).count());
      response.set_clock_identifier("robot-clock-1");
      return RobotDouble::Reply::Of(response);
    });
    Build(Dial());
  }
  void TearDown() override {
    end_main_loop_();
    client_.reset();
    lease_.reset();
    time_.reset();
  }

  void Build(const DialFunc& dial, bool sync = true) {
    end_main_loop_();
    auto [ctx, cancel] = WithCancel(Context::Background());
    end_main_loop_ = cancel;
    auto time = NewTimeClient(dial, log_);
    ASSERT_TRUE(time.has_value());
    time_ = std::move(*time);
    time_->SetRedialClient(NewRedialClient([] {}, log_));
    if (sync) {
      ASSERT_TRUE(time_->TimeSync(Context::Background()).has_value());
    }
    auto lease = NewLeaseClient(ctx, time_.get(), dial, nullptr, log_);
    ASSERT_TRUE(lease.has_value());
    lease_ = std::move(*lease);
    lease_->SetRedialClient(NewRedialClient([] {}, log_));
    ASSERT_TRUE(lease_->TakeLease(Context::Background()).has_value());
    auto client = NewCommandClient(time_.get(), lease_.get(), nullptr, dial, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    client_ = std::move(*client);
    WireClientToModel();
    ASSERT_TRUE(client_->VerifyCallbacks().has_value());
  }

  // Lets client_ read the robot's state, idleness and motor power from the
  // model; its redial client does nothing.
  void WireClientToModel() {
    client_->SetRobotStateFunc([model = model_](const Context&) -> Result<bosdyn::api::RobotState> {
      bosdyn::api::RobotState state;
      (void)state.ParseFromString(model->RobotState());
      return state;
    });
    client_->SetIsIdleFunc([model = model_] { return model->Idle(); });
    client_->SetIsMotorPowerOnFunc([model = model_] { return model->MotorsOn(); });
    client_->SetRedialClient(NewRedialClient([] {}, log_));
  }

  std::size_t CallsOf(const char* method) const { return robot_->Calls(method).size(); }

  RobotCommandRequest LastCommand() const {
    RobotCommandRequest request;
    const auto calls = robot_->Calls(kCommand);
    EXPECT_FALSE(calls.empty());
    if (!calls.empty()) {
      EXPECT_TRUE(calls.back().Request(request));
    }
    return request;
  }

  static bosdyn::api::spot::MobilityParams ParamsOf(const RobotCommandRequest& request) {
    bosdyn::api::spot::MobilityParams params;
    EXPECT_TRUE(request.command().synchronized_command().mobility_command().params().UnpackTo(&params));
    return params;
  }

  // As the shared one, with room for the longest command feedback waits.
  bool AdvanceUntil(ScopedManualClock& clock, const std::function<bool()>& cond,
                    std::chrono::nanoseconds limit = 40s) {
    return LoggedInRobot::AdvanceUntil(clock, cond, limit);
  }

  // Runs op on a task, moving the clock until it returns.
  Status RunAdvancing(ScopedManualClock& clock, const std::function<Status(const Context&)>& op,
                      std::chrono::nanoseconds limit = 40s) {
    return RunMoving(op, [&](const std::atomic<bool>& done) {
      EXPECT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }, limit));
    });
  }

  // Moves the clock one poll period at a time until cond holds, each time
  // once the client has armed its next wait a period ahead (its next poll,
  // or its limit when that comes then): every poll comes exactly a period
  // after the one before, and the clock stands still while a request is on
  // its way, however long the robot's answers take to travel. Nothing armed
  // a period ahead (the limit coming sooner) is waited for a short while
  // before the clock moves on.
  static bool PollUntil(ScopedManualClock& clock, const std::function<bool()>& cond,
                        std::chrono::nanoseconds limit = 40s) {
    using namespace std::chrono_literals;
    const auto period = std::chrono::duration_cast<core::SteadyClock::duration>(kCommandFeedbackPollPeriod);
    for (std::chrono::nanoseconds moved{0}; moved < limit && !cond(); moved += period) {
      const auto next = clock.steady_now() + period;
      (void)tarvo::testing::Eventually([&] { return cond() || core::Scheduler::Instance().scheduled_at(next) > 0; },
                                       2s);
      if (!cond()) {
        clock.Advance(period);
      }
    }
    return tarvo::testing::Eventually(cond);
  }

  // Runs op on a task, moving the clock as PollUntil does until it returns.
  Status RunPolling(ScopedManualClock& clock, const std::function<Status(const Context&)>& op,
                    std::chrono::nanoseconds limit = 40s) {
    return RunMoving(op, [&](const std::atomic<bool>& done) {
      EXPECT_TRUE(PollUntil(clock, [&] { return done.load(); }, limit));
    });
  }

  // Runs op on a task while move moves the clock until op is done.
  static Status RunMoving(const std::function<Status(const Context&)>& op,
                          const std::function<void(const std::atomic<bool>& done)>& move) {
    Status result = Fail("not run");
    std::atomic<bool> done{false};
    core::TaskGroup tasks;
    tasks.spawn([&](const Context& ctx) {
      result = op(ctx);
      done = true;
    });
    move(done);
    tasks.stop();
    return result;
  }

  std::shared_ptr<LeaseModel> lease_model_;
  std::shared_ptr<CommandModel> model_;
  CancelFunc end_main_loop_;
  std::unique_ptr<TimeClient> time_;
  std::unique_ptr<LeaseClient> lease_;
  std::unique_ptr<CommandClient> client_;
};

}  // namespace tarvo::spot::testing
