// The command client against the robot double's command and lease models,
// with a synced time client, on the manual clock.
#include "internal/spot/client/commands/command_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/power.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "bosdyn/api/time_sync.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "internal/spot/client/test_robot.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;

// Refusals are checked along with the value that should survive them: after a failed setter the
// matching getter must still return what the last successful call left there.
TEST_F(CommandTest, ANewClientHasTheDefaultsAndTheSettersRefuseBadValuesKeepingTheOld) {
  EXPECT_EQ(client_->GetSpotMode(), "WALK");
  EXPECT_EQ(client_->GetObstacleCushion(), 0.075);
  EXPECT_EQ(client_->GetLocomotionHint(), "HINT_AUTO");
  // The getter returns a result wrapping a pointer, hence the double dereference. The ASSERT must
  // come first, since dereferencing a failed result would not be valid.
  auto limits = client_->GetVelocityLimits();
  ASSERT_TRUE(limits.has_value());
  EXPECT_EQ((*limits)->max_vel().linear().x(), 2);
  EXPECT_EQ((*limits)->max_vel().linear().y(), 2);
  EXPECT_EQ((*limits)->max_vel().angular(), 1.5);
  EXPECT_FALSE((*limits)->has_min_vel());

  // Input case is ignored and the stored upper-case name comes back, so "stairs" yields "STAIRS".
  // With value_or, a refusal shows up as a plain mismatch instead of an access to a missing value.
  EXPECT_EQ(client_->SetSpotMode("stairs").value_or(""), "STAIRS");
  auto run = client_->SetSpotMode("run");
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().what(), "unknown spot mode requested");
  EXPECT_EQ(client_->GetSpotMode(), "STAIRS");

  // The lower bound is exclusive: a cushion of exactly 0 is refused, and the 0.3 on the next line
  // is accepted.
  EXPECT_EQ(client_->SetObstacleCushion(0).error().what(), "obstacle cushion must be greater than 0 m");
  EXPECT_TRUE(client_->SetObstacleCushion(0.3).has_value());
  EXPECT_EQ(client_->GetObstacleCushion(), 0.3);
  EXPECT_EQ(client_->SetLocomotionHint(0).error().what(), "unknown locomotion hint");
  EXPECT_EQ(client_->GetLocomotionHint(), "HINT_AUTO");

  // One set of limits with the expected verdict. min_a is optional so that a case can leave the
  // minimum absent, which differs from sending a minimum of zero.
  struct Case {
    const char* name;
    double max_x, max_y, max_a;
    std::optional<double> min_a;
    bool ok;
  };
  // The order of the cases matters. The last one, "slower", is accepted and leaves a maximum y of
  // 0.5 behind, which the check after the loop relies on. The first case sits exactly on 2, 2 and
  // 1.5, so the upper bounds are inclusive, while an angular maximum of 0 is refused.
  for (const Case& c : {Case{"full range", 2, 2, 1.5, std::nullopt, true},
                        Case{"linear x too fast", 2.5, 2, 1.5, std::nullopt, false},
                        Case{"no angular", 2, 2, 0, std::nullopt, false},
                        Case{"negative minimum", 1, 1, 1, -0.1, false},
                        Case{"slower", 1, 0.5, 0.5, 0.1, true}}) {
    bosdyn::api::SE2VelocityLimit wanted;
    wanted.mutable_max_vel()->mutable_linear()->set_x(c.max_x);
    wanted.mutable_max_vel()->mutable_linear()->set_y(c.max_y);
    wanted.mutable_max_vel()->set_angular(c.max_a);
    // Calling mutable_min_vel() would already mark the minimum as present in the message, so it is
    // touched just for the cases that have one.
    if (c.min_a) {
      wanted.mutable_min_vel()->set_angular(*c.min_a);
    }
    auto set = client_->SetVelocityLimits(&wanted);
    EXPECT_EQ(set.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(set.error().what(), "velocity limits given are outside of the valid range") << c.name;
    }
  }
  EXPECT_EQ(client_->SetVelocityLimits(nullptr).error().what(), "received nil pointer to velocity limits");
  // The null pointer was refused after "slower" had been stored, so y is still 0.5. A setter that
  // cleared or reset the limits on failure would show another value here.
  EXPECT_EQ((*client_->GetVelocityLimits())->max_vel().linear().y(), 0.5);
}

// A reader may keep the handle from GetVelocityLimits while another caller sets new limits. This
// holds if the setter swaps in a new record and does not write into the one already handed out.
TEST_F(CommandTest, AVelocityLimitSnapshotHeldByAReaderStaysWholeWhenTheLimitsAreReplaced) {
  auto before = client_->GetVelocityLimits();
  ASSERT_TRUE(before.has_value());
  bosdyn::api::SE2VelocityLimit slower;
  slower.mutable_max_vel()->mutable_linear()->set_x(0.5);
  slower.mutable_max_vel()->mutable_linear()->set_y(0.5);
  slower.mutable_max_vel()->set_angular(0.5);
  ASSERT_TRUE(client_->SetVelocityLimits(&slower).has_value());
  slower.mutable_max_vel()->mutable_linear()->set_x(1.9);  // the caller's record is not the client's
  EXPECT_EQ((*before)->max_vel().linear().x(), 2);
  EXPECT_EQ((*before)->max_vel().angular(), 1.5);
  // The value is 0.5 and not 1.9: SetVelocityLimits took its own copy, so the later change to the
  // caller's message did not reach the client.
  EXPECT_EQ((*client_->GetVelocityLimits())->max_vel().linear().x(), 0.5);
}

// Each setter call removes one reason for failure, and the next check must then name the following
// function. That pins the order idle, robot state, motor power, redial. A new callback in
// VerifyCallbacks needs its place in this chain.
TEST_F(CommandTest, VerifyCallbacksNamesTheFirstMissingFunction) {
  // This client is built by hand and kept apart from the fixture's client_, because it has to
  // start with no callbacks set.
  auto client = NewCommandClient(time_.get(), lease_.get(), nullptr, Dial(), log_);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil isIdleFunc");
  (*client)->SetIsIdleFunc([] { return true; });
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil getRobotStateFunc");
  (*client)->SetRobotStateFunc([](const Context&) { return Result<bosdyn::api::RobotState>(bosdyn::api::RobotState()); });
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil isMotorPowerOnFunc");
  (*client)->SetIsMotorPowerOnFunc([] { return true; });
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil redialClient");
}

// The whole path of a moving command is followed here: power-on first, then the command with the
// fields the client fills in, then a second send that must reuse the powered motors and bring a
// newer lease.
TEST_F(CommandTest, AVelocityCommandPowersTheMotorsAndCarriesTheDefaultsARobotEndTimeAndANewerLease) {
  ScopedManualClock clock;
  auto request = Velocity(0.5, 0, 0);
  // The request arrives with params of a foreign type already in place. The later checks on
  // ParamsOf(sent) expect the client's own values, so the client has to replace what the caller
  // put there.
  request.mutable_command()->mutable_synchronized_command()->mutable_mobility_command()->mutable_params()->set_type_url(
      "caller's own");
  // Taken before the send, because the expected end time below is counted from this instant on the
  // manual clock.
  const auto start = clock.wall_now();
  // The power-on polls the robot state once a second within the ttl. The
  // clock moves only for a poll the client has armed: moved while the client
  // works between two calls, it would stamp the command's end later than
  // the command was made.
  ASSERT_TRUE(RunPolling(clock, [&](const Context& ctx) { return client_->SendCommand(ctx, &request, 5s); }));
  EXPECT_TRUE(model_->MotorsOn());
  ASSERT_EQ(CallsOf(kPower), 1u);
  ASSERT_EQ(CallsOf(kCommand), 1u);
  // Both iterators must come from this one copy of the call list. Comparing iterators from two
  // separate Calls() results would be undefined. The two count checks above make sure neither
  // search runs to the end.
  const auto calls = robot_->Calls();
  const auto power_at = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == kPower; });
  const auto command_at = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.method == kCommand; });
  EXPECT_LT(power_at, command_at);

  const auto sent = LastCommand();
  EXPECT_EQ(sent.clock_identifier(), "robot-clock-1");
  const auto& velocity = sent.command().synchronized_command().mobility_command().se2_velocity_request();
  // Robot now + ttl + skew: the robot's dead-man for this command.
  const auto end = google::protobuf::util::TimeUtil::TimestampToNanoseconds(velocity.end_time());
  // The comparison is exact to the nanosecond. With start at T, the end must be T plus 5 s plus
  // the skew, so time added by power-on polling before the stamp would make it fail.
  EXPECT_EQ(std::chrono::nanoseconds(end), (start + 5s + kSkew).time_since_epoch());
  // The slew rate limit repeats the maximum velocities of the default limits, 2, 2 and 1.5,
  // although the request set none.
  EXPECT_EQ(velocity.slew_rate_limit().linear().x(), 2);
  EXPECT_EQ(velocity.slew_rate_limit().linear().y(), 2);
  EXPECT_EQ(velocity.slew_rate_limit().angular(), 1.5);
  const auto params = ParamsOf(sent);
  EXPECT_EQ(params.obstacle_params().obstacle_avoidance_padding(), 0.075);
  EXPECT_EQ(params.locomotion_hint(), bosdyn::api::spot::HINT_AUTO);
  EXPECT_FALSE(params.stair_hint());
  EXPECT_EQ(params.stairs_mode(), bosdyn::api::spot::STAIRS_MODE_AUTO);
  EXPECT_EQ(model_->Accepted(), 1);

  // The next command carries a newer sublease, which the robot accepts.
  const auto first_lease = model_->NewestLease();
  auto again = Velocity(0.5, 0, 0);
  ASSERT_TRUE(client_->SendCommand(Context::Background(), &again, 1s).has_value());
  // Strictly greater is required: sending the second command under the same lease as the first
  // would fail here even if the robot took it.
  EXPECT_GT(model_->NewestLease(), first_lease);
  EXPECT_EQ(model_->LeaseRefusals(), 0);
  EXPECT_EQ(CallsOf(kPower), 1u);  // the motors were on
}

// In the default WALK mode a zero velocity does not need motors, so the client sends it without
// powering on. The robot double then refuses it because its motors are off, and that status must
// reach the caller together with the lease result.
TEST_F(CommandTest, AZeroVelocitySkipsThePowerOnAndTheRobotsRefusalIsReportedWithItsStatus) {
  auto request = Velocity(0, 0, 0);
  auto sent = client_->SendCommand(Context::Background(), &request, 1s);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().what(),
            "command response status not ok; command status: STATUS_NOT_POWERED_ON, lease_use_result: status: "
            "STATUS_OK");
  EXPECT_EQ(CallsOf(kPower), 0u);
  EXPECT_EQ(CallsOf(kCommand), 1u);
  EXPECT_FALSE(model_->MotorsOn());
}

TEST_F(CommandTest, ARefusedCommandSendsNothingAndLeavesTheMotorsOff) {
  // A case first puts the client in some state, then builds a request. The request is optional so
  // that a case can stand for a null pointer.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::optional<RobotCommandRequest>()> request;
    std::string error;
  };
  const auto velocity = [] { return std::optional(Velocity(0.5, 0, 0)); };
  // The lambdas capture this and look up client_ and lease_ when they are called. That lets them
  // act on the objects Build has just made for their case, not on those that existed when the
  // table was written.
  const std::vector<Case> cases = {
      {"no request", [] {}, [] { return std::optional<RobotCommandRequest>(); },
       "invalid robot command request; nil pointer to command"},
      {"no command", [] {}, [] { return std::optional(RobotCommandRequest()); },
       "invalid robot command request; nil pointer to command"},
      {"mobility without a request", [] {},
       [] {
         RobotCommandRequest r;
         r.mutable_command()->mutable_synchronized_command()->mutable_mobility_command();
         return std::optional(r);
       },
       "unexpected type of mobility command"},
      {"arm command without a member", [] {},
       [] {
         auto r = Velocity(0.5, 0, 0);
         // The velocity part is valid here and the arm part is present but empty. One bad part
         // refuses the whole command, so the valid half is not sent alone.
         r.mutable_command()->mutable_synchronized_command()->mutable_arm_command();
         return std::optional(r);
       },
       "unexpected type of arm command"},
      {"motion paused", [this] { ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value()); }, velocity,
       "spot motion is paused"},
      {"drag mode with an arm command", [this] { client_->SetDragMode(true); },
       [] {
         auto r = Velocity(0.5, 0, 0);
         r.mutable_command()->mutable_synchronized_command()->mutable_arm_command()->mutable_arm_stop_command();
         return std::optional(r);
       },
       "unable to insert arm drag command; can't overwrite existing arm command"},
      {"no lease", [this] { ASSERT_TRUE(lease_->ReturnLease(Context::Background()).has_value()); }, velocity,
       "no valid lease held"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh client per case keeps a pause, drag mode or a returned lease from leaking into the
    // next one, where it could cause the refusal in place of the intended reason.
    Build(Dial());
    c.arrange();
    // The counts are read after arrange() because pausing sends a stop command itself. Read
    // earlier, they would be one short in the "motion paused" case and the check below would fail.
    const std::size_t commands = CallsOf(kCommand);
    const std::size_t power = CallsOf(kPower);
    auto request = c.request();
    auto sent = client_->SendCommand(Context::Background(), request ? &*request : nullptr, 1s);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(sent.error().what(), c.error);
    EXPECT_EQ(CallsOf(kCommand), commands);
    EXPECT_EQ(CallsOf(kPower), power);
    EXPECT_FALSE(model_->MotorsOn());
  }

  // Without time sync the client cannot work out a robot end time. The zero velocity keeps the
  // power-on out of the picture, so the missing sync is what the error reports.
  Build(Dial(), /*sync=*/false);
  auto request = Velocity(0, 0, 0);
  EXPECT_EQ(client_->SendCommand(Context::Background(), &request, 1s).error().what(),
            "cannot execute command; no time sync");
}

TEST_F(CommandTest, ModesShapeTheMobilityParametersAndStandTurnsAVelocityIntoABodyTilt) {
  // With the motors already on, the sends have no power-on to poll for, so this part runs without
  // a manual clock.
  model_->SetMotorsOn(true);
  ASSERT_TRUE(client_->SetSpotMode("STAIRS").has_value());
  auto stairs = Velocity(0.5, 0, 0);
  ASSERT_TRUE(client_->SendCommand(Context::Background(), &stairs, 1s).has_value());
  EXPECT_TRUE(ParamsOf(LastCommand()).stair_hint());
  EXPECT_EQ(ParamsOf(LastCommand()).stairs_mode(), bosdyn::api::spot::STAIRS_MODE_ON);

  ASSERT_TRUE(client_->SetSpotMode("stand").has_value());
  auto tilt = Velocity(0.2, 0, 0);
  ASSERT_TRUE(client_->SendCommand(Context::Background(), &tilt, 1s).has_value());
  const auto sent = LastCommand();
  const auto& mobility = sent.command().synchronized_command().mobility_command();
  // The velocity request has been replaced: the robot receives a stand whose params carry the
  // tilt.
  EXPECT_TRUE(mobility.has_stand_request());
  const auto params = ParamsOf(sent);
  EXPECT_FALSE(params.stair_hint());
  EXPECT_EQ(params.body_control().rotation_setting(), bosdyn::api::spot::BodyControlParams::ROTATION_SETTING_OFFSET);
  ASSERT_EQ(params.body_control().base_offset_rt_footprint().points_size(), 1);
  const auto& pose = params.body_control().base_offset_rt_footprint().points(0).pose();
  EXPECT_FALSE(pose.has_position());
  EXPECT_DOUBLE_EQ(pose.rotation().x(), 0);
  // A quaternion holds half the angle. A forward velocity of 0.2 becomes a rotation of -0.2 rad
  // about y, so y is sin(-0.1), about -0.0998, and w is cos(-0.1), about 0.995. The x and z parts
  // stay zero because the request had no sideways or turning part.
  EXPECT_DOUBLE_EQ(pose.rotation().y(), std::sin(-0.1));
  EXPECT_DOUBLE_EQ(pose.rotation().z(), 0);
  EXPECT_DOUBLE_EQ(pose.rotation().w(), std::cos(-0.1));

  // In STAND mode a zero velocity is a stand, so it goes through the power-on.
  model_->SetMotorsOn(false);
  auto zero = Velocity(0, 0, 0);
  // Installed here and not at the top, because this is the first send that has to wait on power-on
  // polls.
  ScopedManualClock clock;
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->SendCommand(ctx, &zero, 5s); }));
  EXPECT_EQ(CallsOf(kPower), 1u);
  EXPECT_TRUE(model_->MotorsOn());
}

// Pause does two things, a stop sent to the robot and a flag that blocks motion. The test covers
// both, and also that the flag is not set when the stop fails.
TEST_F(CommandTest, PauseStopsTheRobotAndRefusesMotionUntilResumeButStopStillReachesTheRobot) {
  model_->SetMotorsOn(true);
  ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value());
  EXPECT_TRUE(client_->IsMotionPaused());
  EXPECT_TRUE(LastCommand().command().full_body_command().has_stop_request());
  auto request = Velocity(0.5, 0, 0);
  // The motors are on, the lease is held and the request is valid, so the pause is the one thing
  // left to refuse it. The error is matched by identity, as callers would do, and not by text.
  EXPECT_TRUE(client_->SendCommand(Context::Background(), &request, 1s).error().is(ErrMotionPaused));
  EXPECT_TRUE(client_->Stand_Blocking(Context::Background()).error().is(ErrMotionPaused));
  EXPECT_TRUE(client_->Stop(Context::Background()).has_value());
  client_->ResumeMotion();
  EXPECT_FALSE(client_->IsMotionPaused());
  auto resumed = Velocity(0.5, 0, 0);
  EXPECT_TRUE(client_->SendCommand(Context::Background(), &resumed, 1s).has_value());

  // A stop the robot refuses leaves the client unpaused.
  robot_->Enqueue(kCommand, RobotDouble::Reply::Of(bosdyn::api::RobotCommandResponse()));
  // The queued reply is an empty message whose status is the zero enum value, STATUS_UNKNOWN.
  // Anything but OK counts as a failed stop, and the flag must not claim a pause the robot never
  // confirmed.
  auto paused = client_->PauseMotion(Context::Background());
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error().what(),
            "failed to send stop command: received not ok status for robot command; status: STATUS_UNKNOWN");
  EXPECT_FALSE(client_->IsMotionPaused());
}

TEST_F(CommandTest, StandWaitsForTheRobotToStandAndTimesOutAfterTenSeconds) {
  ScopedManualClock clock;
  model_->ScriptFeedback([](const std::string&, std::uint32_t, int poll) {
    // Polls count from 1. Polls 1 and 2 report that the robot is still processing, and the third
    // ends the wait, which gives the three feedback calls expected below.
    return poll < 3 ? Feedback([](RobotCommandFeedbackResponse& r) {
      r.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback()->set_status(
          bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
    })
                    : std::string();
  });
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->Stand_Blocking(ctx); }));
  EXPECT_EQ(CallsOf(kFeedback), 3u);
  EXPECT_TRUE(model_->MotorsOn());
  EXPECT_TRUE(LastCommand().command().synchronized_command().mobility_command().has_stand_request());
  // A plain stand goes out without mobility params, unlike a velocity command or
  // PoseBody_Blocking.
  EXPECT_FALSE(LastCommand().command().synchronized_command().mobility_command().has_params());

  model_->ScriptFeedback([](const std::string&, std::uint32_t, int) {
    // The feedback is present but says nothing about the mobility command, so the stand is never
    // confirmed and the wait runs into its own limit.
    return Feedback([](RobotCommandFeedbackResponse& r) { r.mutable_feedback(); });
  });
  // Call counts add up over the whole test, so the second stand is measured as a difference from
  // here.
  const std::size_t polls = CallsOf(kFeedback);
  const auto started = clock.steady_now();
  auto timed_out = RunAdvancing(clock, [&](const Context& ctx) { return client_->Stand_Blocking(ctx); });
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().what(), "timed out waiting for stand status");
  EXPECT_GE(clock.steady_now() - started, 10s);
  // Ten seconds must bring nine or ten polls, about one a second. The range allows for a last poll
  // that falls together with the deadline.
  EXPECT_GE(CallsOf(kFeedback) - polls, 9u);
  EXPECT_LE(CallsOf(kFeedback) - polls, 10u);
}

// Cancelling must end the call and also leave no timer behind that would poll again later. Five
// blocking calls go through the same steps.
TEST_F(CommandTest, CancellingABlockingCallMidPollSendsNoFurtherRequest) {
  ScopedManualClock clock;
  // Still walking, standing up, sitting down or estimating.
  model_->ScriptFeedback([](const std::string& command, std::uint32_t, int) {
    bosdyn::api::RobotCommand parsed;
    (void)parsed.ParseFromString(command);
    return Feedback([&parsed](RobotCommandFeedbackResponse& r) {
      // One script serves all the polling cases. Payload estimation is a full-body command and
      // needs its own kind of feedback; stand, sit and go-to read the mobility feedback, which is
      // filled so that none of them sees an end.
      if (parsed.has_full_body_command()) {
        r.mutable_feedback()->mutable_full_body_feedback()->mutable_payload_estimation_feedback()->set_status(
            bosdyn::api::PayloadEstimationCommand_Feedback::STATUS_IN_PROGRESS);
        return;
      }
      auto* m = r.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback();
      m->set_status(bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
      m->mutable_se2_trajectory_feedback()->set_status(bosdyn::api::SE2TrajectoryCommand_Feedback::STATUS_GOING_TO_GOAL);
    });
  });
  // High enough that the motors do not come on while the "motors on" case is polling, so that it
  // is still waiting when it is cancelled.
  model_->SetPowerOnReads(1000);
  // polled names the method the call repeats while it waits. Null marks the power-on case, which
  // polls the robot state and is therefore counted through RobotStateReads().
  struct Case {
    const char* name;
    std::function<Status(const Context&)> op;
    const char* polled;
  };
  bosdyn::api::SE2Pose target;
  target.mutable_position()->set_x(1);
  const std::vector<Case> cases = {
      {"motors on", [&](const Context& ctx) { return client_->MotorPowerOn(ctx); }, nullptr},
      {"stand", [&](const Context& ctx) { return client_->Stand_Blocking(ctx); }, kFeedback},
      {"sit", [&](const Context& ctx) { return client_->Sit_Blocking(ctx); }, kFeedback},
      {"go to", [&](const Context& ctx) { return client_->GoTo_Blocking(ctx, "vision", target, 60s); }, kFeedback},
      {"payload estimation",
       [&](const Context& ctx) {
         auto estimate = client_->EstimatePayloadProperties(ctx);
         return estimate ? Ok() : Status(Fail(std::move(estimate.error())));
       },
       kFeedback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Motors start on for the cases that poll feedback, so no power-on wait comes first. They
    // start off for the power-on case, which would otherwise return at once.
    model_->SetMotorsOn(c.polled != nullptr);
    auto [ctx, cancel] = WithCancel(Context::Background());
    Status result = Ok();
    std::atomic<bool> done{false};
    core::TaskGroup tasks;
    // The context is a structured binding, so it is copied in with an init capture. The task's own
    // Context parameter goes unused: the operation runs under the test's context, and cancel() is
    // what ends it.
    tasks.spawn([&, ctx = ctx](const Context&) {
      result = c.op(ctx);
      // Set after result is written. The test reads result once it has seen this atomic flag as
      // true, so the two threads do not touch it at the same time.
      done = true;
    });
    const std::size_t feedback_before = CallsOf(kFeedback);
    const int reads_before = model_->RobotStateReads();
    // Waiting for two further polls shows that the call has gone round its loop at least once, so
    // the cancel lands during polling and not during the first request.
    ASSERT_TRUE(AdvanceUntil(clock, [&] {
      return c.polled != nullptr ? CallsOf(kFeedback) >= feedback_before + 2
                                 : model_->RobotStateReads() >= reads_before + 2;
    }));
    cancel();
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }));
    tasks.stop();
    ASSERT_FALSE(result.has_value());
    // Cancelled between two polls, the call ends with the context's error;
    // cancelled while a poll is on its way, with that poll's.
    const std::string what = result.error().what();
    EXPECT_TRUE(what == ctx.status().error().what() || what.find("code = Canceled") != std::string::npos) << what;
    const std::size_t feedback = CallsOf(kFeedback);
    const int reads = model_->RobotStateReads();
    // Five seconds span several poll intervals. A timer left armed by the cancelled call would
    // fire now and raise one of the two counts.
    clock.Advance(5s);
    EXPECT_EQ(CallsOf(kFeedback), feedback);
    EXPECT_EQ(model_->RobotStateReads(), reads);
  }
}

// Three bad poses are tried: a null pointer, a rotation that is present with all zeros, and a pose
// with a position but no rotation. They must be caught before the power-on, so a refused pose does
// not switch the motors on.
TEST_F(CommandTest, PoseBodyRefusesAnInvalidQuaternionBeforeSendingAndStandsWithTheIdentity) {
  bosdyn::api::SE3Pose zeros;
  zeros.mutable_position()->set_z(0.1);
  // The call matters for its side effect: it marks the rotation as present while its four values
  // stay zero, which sets this pose apart from no_rotation.
  zeros.mutable_rotation();
  bosdyn::api::SE3Pose no_rotation;
  no_rotation.mutable_position()->set_z(0.1);
  for (const bosdyn::api::SE3Pose* pose : std::vector<const bosdyn::api::SE3Pose*>{nullptr, &zeros, &no_rotation}) {
    EXPECT_EQ(client_->PoseBody_Blocking(Context::Background(), pose).error().what(), "invalid quaternion");
  }
  EXPECT_EQ(CallsOf(kCommand), 0u);
  EXPECT_EQ(CallsOf(kPower), 0u);

  ScopedManualClock clock;
  bosdyn::api::SE3Pose identity;
  identity.mutable_rotation()->set_w(1);
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->PoseBody_Blocking(ctx, &identity); }));
  const auto params = ParamsOf(LastCommand());
  ASSERT_EQ(params.body_control().base_offset_rt_footprint().points_size(), 1);
  EXPECT_EQ(params.body_control().base_offset_rt_footprint().points(0).pose().rotation().w(), 1);
  // PoseBody_Blocking brings the client's obstacle cushion along, the same 0.075 default that a
  // velocity command carries.
  EXPECT_EQ(params.obstacle_params().obstacle_avoidance_padding(), 0.075);
}

// Sitting does not trigger the power-on. With the motors off the command still goes out and the
// robot's refusal is passed on; with them on, a single feedback poll is enough.
TEST_F(CommandTest, SitDoesNotPowerTheMotorsAndTheRobotsAnswerDecides) {
  auto sat = client_->Sit_Blocking(Context::Background());
  ASSERT_FALSE(sat.has_value());
  EXPECT_NE(sat.error().what().find("STATUS_NOT_POWERED_ON"), std::string::npos) << sat.error().what();
  EXPECT_EQ(CallsOf(kPower), 0u);

  ScopedManualClock clock;
  model_->SetMotorsOn(true);
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->Sit_Blocking(ctx); }));
  EXPECT_EQ(CallsOf(kPower), 0u);
  EXPECT_EQ(CallsOf(kFeedback), 1u);
}

TEST_F(CommandTest, GoToFixesABodyTargetInTheVisionFrameAndEndsOnlyWhenSettledAtTheGoal) {
  ScopedManualClock clock;
  // The body stands at (2, 0) in the vision frame and is turned 90 degrees to the left.
  model_->SetBodyInVision(2, 0, M_PI / 2);
  bosdyn::api::SE2Pose target;
  target.mutable_position()->set_x(1);
  using F = bosdyn::api::SE2TrajectoryCommand_Feedback;
  // Builds an answer that is at an achievable goal, with the body's movement as the one variable.
  // That isolates the last condition: arriving is not enough while the body is still moving.
  const auto at_goal = [](F::BodyMovementStatus body) {
    return Feedback([body](RobotCommandFeedbackResponse& r) {
      auto* m = r.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback();
      m->set_status(bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
      auto* t = m->mutable_se2_trajectory_feedback();
      t->set_status(F::STATUS_AT_GOAL);
      t->set_final_goal_status(F::FINAL_GOAL_STATUS_ACHIEVABLE);
      t->set_body_movement_status(body);
    });
  };
  model_->ScriptFeedback([&](const std::string&, std::uint32_t, int poll) {
    // Polls 1 and 2 report a moving body and poll 3 a settled one, so an end at "at goal" alone
    // would show one feedback call instead of three.
    return at_goal(poll < 3 ? F::BODY_STATUS_MOVING : F::BODY_STATUS_SETTLED);
  });
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->GoTo_Blocking(ctx, "body", target, 30s); }));
  EXPECT_EQ(CallsOf(kFeedback), 3u);
  const auto sent = LastCommand();
  const auto& trajectory = sent.command().synchronized_command().mobility_command().se2_trajectory_request();
  EXPECT_EQ(trajectory.se2_frame_name(), "vision");
  ASSERT_EQ(trajectory.trajectory().points_size(), 1);
  // One metre ahead of a body at (2, 0) facing 90 degrees is (2 + cos 90°, 0 + sin 90°) = (2, 1),
  // with the heading kept at pi/2. A small tolerance is needed because cos(M_PI / 2) is not
  // exactly zero in floating point.
  EXPECT_NEAR(trajectory.trajectory().points(0).pose().position().x(), 2, 1e-9);
  EXPECT_NEAR(trajectory.trajectory().points(0).pose().position().y(), 1, 1e-9);
  EXPECT_NEAR(trajectory.trajectory().points(0).pose().angle(), M_PI / 2, 1e-9);
  EXPECT_EQ(ParamsOf(sent).vel_limit().max_vel().angular(), 1.5);

  // fill writes the mobility feedback for the first poll, and error is the text with which the
  // walk must then end.
  struct Case {
    const char* name;
    std::function<void(bosdyn::api::MobilityCommand_Feedback&)> fill;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"blocked",
            [](auto& m) {
              // The trajectory status alone would look like an arrival. The final goal status
              // overrides it, so a blocked goal is an error and not a success.
              m.set_status(bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
              m.mutable_se2_trajectory_feedback()->set_status(F::STATUS_AT_GOAL);
              m.mutable_se2_trajectory_feedback()->set_final_goal_status(F::FINAL_GOAL_STATUS_BLOCKED);
            },
            "final goal blocked"},
           {"overridden", [](auto& m) { m.set_status(bosdyn::api::RobotCommandFeedbackStatus::STATUS_COMMAND_OVERRIDDEN); },
            "mobility command error status: STATUS_COMMAND_OVERRIDDEN"},
           {"no trajectory feedback",
            [](auto& m) { m.set_status(bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING); },
            "unknown status"},
       }) {
    SCOPED_TRACE(c.name);
    // The script keeps a reference to c, which is valid for this pass of the loop. The next pass,
    // or the line after the loop, installs a new script before another walk begins.
    model_->ScriptFeedback([&](const std::string&, std::uint32_t, int) {
      return Feedback([&](RobotCommandFeedbackResponse& r) {
        c.fill(*r.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback());
      });
    });
    const std::size_t polls = CallsOf(kFeedback);
    // "Body" with a capital is not taken for the body frame. The match is exact, so the target is
    // not converted and the name goes to the robot unchanged.
    auto done = RunAdvancing(clock, [&](const Context& ctx) { return client_->GoTo_Blocking(ctx, "Body", target, 30s); });
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().what(), c.error);
    // One poll per case: these answers are final, and the client must not keep polling in the hope
    // of a better one.
    EXPECT_EQ(CallsOf(kFeedback), polls + 1);
    EXPECT_EQ(LastCommand().command().synchronized_command().mobility_command().se2_trajectory_request().se2_frame_name(),
              "Body");
  }

  // A walk longer than the ttl ends with the ttl's deadline.
  model_->ScriptFeedback([&](const std::string&, std::uint32_t, int) { return at_goal(F::BODY_STATUS_MOVING); });
  auto late = RunAdvancing(clock, [&](const Context& ctx) { return client_->GoTo_Blocking(ctx, "vision", target, 3s); });
  ASSERT_FALSE(late.has_value());
  // A context that has already expired supplies the deadline's error text, so the test need not
  // spell it out.
  auto [ended, cancel] = WithTimeout(Context::Background(), 0s);
  EXPECT_EQ(late.error().what(), ended.status().error().what());
  cancel();
}

TEST_F(CommandTest, MotorPowerOnWaitsForTheMotorsAndReportsEstopsAndTimeOuts) {
  ScopedManualClock clock;
  model_->SetMotorsOn(true);
  // Returning the lease first shows that a power-on with the motors already running succeeds
  // early: it needs no lease and sends no power request.
  ASSERT_TRUE(lease_->ReturnLease(Context::Background()).has_value());
  EXPECT_TRUE(client_->MotorPowerOn(Context::Background()).has_value());
  EXPECT_EQ(CallsOf(kPower), 0u);
  // The lease has to be taken back, since the power-ons that follow send a real request.
  ASSERT_TRUE(lease_->TakeLease(Context::Background()).has_value());

  model_->SetMotorsOn(false);
  model_->SetPowerOnReads(2);
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->MotorPowerOn(ctx); }));
  EXPECT_EQ(model_->RobotStateReads(), 3);
  EXPECT_TRUE(model_->MotorsOn());

  model_->SetMotorsOn(false);
  model_->SetEstopped(true);
  // Called directly while the manual clock stands still. The refusal must therefore come from the
  // power reply itself, with no wait for a poll.
  EXPECT_EQ(client_->MotorPowerOn(Context::Background()).error().what(),
            "received not ok status from power motors on, status: STATUS_ESTOPPED");
  model_->SetEstopped(false);

  // At one poll a second, 1000 reads lie far beyond the 30 s limit, so the wait has to end in the
  // time-out.
  model_->SetPowerOnReads(1000);
  const auto started = clock.steady_now();
  auto timed_out = RunAdvancing(clock, [&](const Context& ctx) { return client_->MotorPowerOn(ctx); });
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().what(), "timed out waiting for motor power on");
  EXPECT_GE(clock.steady_now() - started, 30s);

  // Under a one-second time-to-live, a slow power-on ends with the deadline.
  auto request = Velocity(0.5, 0, 0);
  // The time-to-live covers the power-on as well as the command. Its 1 s runs out long before the
  // 30 s power-on limit, and the velocity command must not be sent afterwards.
  auto short_ttl = RunAdvancing(clock, [&](const Context& ctx) { return client_->SendCommand(ctx, &request, 1s); });
  ASSERT_FALSE(short_ttl.has_value());
  EXPECT_EQ(CallsOf(kCommand), 0u);
}

// Three states are checked in turn: motors already off, motion paused, and a normal power-off. The
// first two must not change the motors.
TEST_F(CommandTest, MotorPowerOffWithTheMotorsOffSendsNothingAndOtherwiseSendsTheSafePowerOff) {
  ScopedManualClock clock;
  auto off = client_->MotorPowerOff(Context::Background());
  ASSERT_FALSE(off.has_value());
  EXPECT_TRUE(off.error().is(ErrAlreadyPoweredOff));
  EXPECT_EQ(off.error().what(), "power off called before power had been switched on");
  EXPECT_EQ(CallsOf(kCommand), 0u);

  // The motors must be on for the pause check to mean anything; with them off, the call would
  // report ErrAlreadyPoweredOff, as above.
  model_->SetMotorsOn(true);
  ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value());
  EXPECT_TRUE(client_->MotorPowerOff(Context::Background()).error().is(ErrMotionPaused));
  EXPECT_TRUE(model_->MotorsOn());
  client_->ResumeMotion();

  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return client_->MotorPowerOff(ctx); }));
  // The power-off travels as a full-body robot command and not as a motor power request, which is
  // why it is looked up with LastCommand().
  EXPECT_TRUE(LastCommand().command().full_body_command().has_safe_power_off_request());
  EXPECT_FALSE(model_->MotorsOn());
}

TEST_F(CommandTest, RobotPowerFansFaultsAndPayloadEstimation) {
  ScopedManualClock clock;
  ASSERT_TRUE(client_->SpotPowerOff(Context::Background()).has_value());
  ASSERT_TRUE(client_->SpotPowerCycle(Context::Background()).has_value());
  EXPECT_EQ(model_->RobotPowerOffs(), 1);
  EXPECT_EQ(model_->PowerCycles(), 1);

  // Fans: the duration text becomes whole seconds and nanoseconds.
  FanPowerParams fan{50, "1.5s"};
  ASSERT_TRUE(client_->SetFanPower(Context::Background(), &fan).has_value());
  bosdyn::api::FanPowerCommandRequest sent;
  ASSERT_TRUE(robot_->Calls(kFan).back().Request(sent));
  EXPECT_EQ(sent.percent_power(), 50);
  EXPECT_EQ(sent.duration().seconds(), 1);
  // "1.5s" splits into 1 second and 500,000,000 nanoseconds.
  EXPECT_EQ(sent.duration().nanos(), 500'000'000);
  // The texts include a number without a unit, a space before the unit and an unknown unit. All
  // are refused before a request is made, which the count of one fan call below confirms.
  for (const char* bad : {"", "90", "1.5 s", "5x"}) {
    FanPowerParams wrong{50, bad};
    EXPECT_FALSE(client_->SetFanPower(Context::Background(), &wrong).has_value()) << bad;
  }
  EXPECT_EQ(client_->SetFanPower(Context::Background(), nullptr).error().what(), "nil fan power params");
  EXPECT_EQ(CallsOf(kFan), 1u);

  model_->AddBehaviorFault(7);
  EXPECT_TRUE(client_->ClearBehaviorFault(Context::Background(), 7).has_value());
  // The first call has removed fault 7, so clearing it again gets a not-cleared status, and the
  // client turns that into an error.
  EXPECT_EQ(client_->ClearBehaviorFault(Context::Background(), 7).error().what(),
            "behavior fault not cleared; status received: STATUS_NOT_CLEARED");

  model_->SetIdle(false);
  EXPECT_EQ(client_->EstimatePayloadProperties(Context::Background()).error().what(),
            "can't estimate payload properties while spot is not idle");
  EXPECT_EQ(CallsOf(kCommand), 0u);
  model_->SetIdle(true);
  ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value());
  // Counted after PauseMotion, whose own stop is a command too. From here on, a refused estimation
  // must add nothing.
  const std::size_t stops = CallsOf(kCommand);
  const std::size_t power = CallsOf(kPower);
  EXPECT_TRUE(client_->EstimatePayloadProperties(Context::Background()).error().is(ErrMotionPaused));
  EXPECT_EQ(CallsOf(kCommand), stops);
  EXPECT_EQ(CallsOf(kPower), power);
  client_->ResumeMotion();
  model_->ScriptFeedback([](const std::string&, std::uint32_t, int poll) {
    return Feedback([poll](RobotCommandFeedbackResponse& r) {
      // Poll 1 is still in progress and poll 2 reports a small mass. That status is an answer and
      // not a failure, so the call must succeed with it.
      r.mutable_feedback()->mutable_full_body_feedback()->mutable_payload_estimation_feedback()->set_status(
          poll < 2 ? bosdyn::api::PayloadEstimationCommand_Feedback::STATUS_IN_PROGRESS
                   : bosdyn::api::PayloadEstimationCommand_Feedback::STATUS_SMALL_MASS);
    });
  });
  // Starts out as a failure, so that a call that never ran could not pass for an estimate.
  Result<bosdyn::api::PayloadEstimationCommand_Feedback> estimate = Fail("not run");
  // The lambda hands back just a status for RunAdvancing and stores the full estimate outside,
  // where the checks below read it.
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) {
    estimate = client_->EstimatePayloadProperties(ctx);
    return estimate ? Ok() : Status(Fail(estimate.error()));
  }));
  EXPECT_EQ(estimate->status(), bosdyn::api::PayloadEstimationCommand_Feedback::STATUS_SMALL_MASS);
  // Nothing earlier in this test turned the motors on, so the estimation must have powered them
  // itself.
  EXPECT_TRUE(model_->MotorsOn());
}

// Through a relay that stalls: a command fails at its ttl, a stop at the
// per-call limit, and a pause returns then with the flag as it was.
TEST_F(CommandTest, AStalledLinkFailsSendsByTheirLimitsAndAPauseLeavesTheFlagAsItWas) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  DialFunc dial;
  // An ASSERT inside a helper returns from that helper alone. This wrapper stops the test too, so
  // it does not go on with a relay that was not set up.
  ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
  Build(dial);
  model_->SetMotorsOn(true);
  auto warm = Velocity(0.5, 0, 0);
  // A send over the working link comes first, so that the failure after Stall() can be put down to
  // the stall and not to a bad setup.
  ASSERT_TRUE(client_->SendCommand(Context::Background(), &warm, 1s).has_value());

  relay->Stall();
  auto request = Velocity(0.5, 0, 0);
  auto started = std::chrono::steady_clock::now();
  auto sent = client_->SendCommand(Context::Background(), &request, 1s);
  const auto send_took = std::chrono::steady_clock::now() - started;
  EXPECT_FALSE(sent.has_value());
  // The lower bound shows that the send waited for its 1 s limit and did not fail at once; 900 ms
  // leaves 100 ms for timing differences.
  EXPECT_GE(send_took, 900ms);
  EXPECT_LT(send_took, 3s);

  std::atomic<bool> pause_done{false};
  Status paused = Ok();
  core::TaskGroup tasks;
  started = std::chrono::steady_clock::now();
  tasks.spawn([&](const Context&) {
    paused = client_->PauseMotion(Context::Background());
    pause_done = true;
  });
  // The log line shows that the pause is under way. If the flag were read before that, the reader
  // could get in first and return at once, and the lower bound on took would fail.
  ASSERT_TRUE(Eventually([&] { return log_out_->count("sending stop command...") >= 1; }, 2s));
  // The reader waits for the pause's stop, which ends at the per-call limit.
  EXPECT_FALSE(client_->IsMotionPaused());
  // Measured after IsMotionPaused() has returned, so it includes the time the reader was held up
  // behind the pause.
  const auto took = std::chrono::steady_clock::now() - started;
  // The pause lets go of its lock just before it returns.
  EXPECT_TRUE(Eventually([&] { return pause_done.load(); }, 2s));
  EXPECT_GE(took, kUnaryCallLimit - 500ms);
  EXPECT_LE(took, kUnaryCallLimit + 3s);
  tasks.stop();
  ASSERT_FALSE(paused.has_value());
  // rfind with position 0 tests for a prefix. The detail that follows the status code in the rpc
  // error is left open.
  EXPECT_EQ(paused.error().what().rfind("failed to send stop command: rpc error: code = DeadlineExceeded", 0), 0u)
      << paused.error().what();
  relay->Restore();
}

}  // namespace
}  // namespace tarvo::spot
