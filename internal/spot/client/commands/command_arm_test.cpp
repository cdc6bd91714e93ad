// The arm, gripper and manipulation commands against the robot double's
// command, manipulation and image models, on the manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/manipulation_api.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/commands/arm_robot_test_util.h"
#include "internal/spot/client/commands/command_client.h"
#include "spotapi/authorities.h"
#include "testing/spot/robot_double_manipulation.h"
#include "testing/spot/robot_double_perception.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using bosdyn::api::ClawGripperCommand_Feedback;
using bosdyn::api::NamedArmPositionsCommand_Feedback;
using bosdyn::api::RobotCommand;

// The feedback of an arm status or a claw status.
std::string NamedFeedback(int status) {
  // The status comes in as a plain int and is cast here, so a table can script a value such as 0
  // as easily as a named one. Only the arm member is filled in; whoever reads another member of
  // the response gets protobuf defaults.
  return Feedback([&](RobotCommandFeedbackResponse& r) {
    r.mutable_feedback()
        ->mutable_synchronized_feedback()
        ->mutable_arm_command_feedback()
        ->mutable_named_arm_position_feedback()
        ->set_status(static_cast<NamedArmPositionsCommand_Feedback::Status>(status));
  });
}
std::string CartesianFeedback(int status) {
  return Feedback([&](RobotCommandFeedbackResponse& r) {
    r.mutable_feedback()
        ->mutable_synchronized_feedback()
        ->mutable_arm_command_feedback()
        ->mutable_arm_cartesian_feedback()
        ->set_status(static_cast<bosdyn::api::ArmCartesianCommand_Feedback::Status>(status));
  });
}
std::string GazeFeedback(int status) {
  return Feedback([&](RobotCommandFeedbackResponse& r) {
    r.mutable_feedback()
        ->mutable_synchronized_feedback()
        ->mutable_arm_command_feedback()
        ->mutable_arm_gaze_feedback()
        ->set_status(static_cast<bosdyn::api::GazeCommand_Feedback::Status>(status));
  });
}
// Fills the gripper member and leaves the arm member unset, so an arm wait that reads this
// feedback finds status 0 rather than the number passed in. A test that mixes arm and gripper
// operations therefore has to switch scripts between them.
std::string ClawFeedback(int status) {
  return Feedback([&](RobotCommandFeedbackResponse& r) {
    r.mutable_feedback()
        ->mutable_synchronized_feedback()
        ->mutable_gripper_command_feedback()
        ->mutable_claw_gripper_feedback()
        ->set_status(static_cast<ClawGripperCommand_Feedback::Status>(status));
  });
}

// Runs each operation from the same starting point, motors off, and checks three things: exactly
// one command went out, power was requested only where the table says so, and the command has the
// expected content. The gripper operations and the arm stop must get their command through while
// the motors stay off.
TEST_F(ArmTest, EachArmAndGripperOperationSendsItsOwnCommandAndOnlyArmMovesPowerTheMotors) {
  ScopedManualClock clock;
  bosdyn::api::SE3Pose pose;
  pose.mutable_position()->set_x(0.8);
  pose.mutable_position()->set_z(0.3);
  // With x, y and z left at zero, a w of 0.5 is not a unit quaternion. The byte comparison in the
  // cartesian case therefore also fails if the client normalises the rotation instead of passing
  // the pose through as given.
  pose.mutable_rotation()->set_w(0.5);
  bosdyn::api::Vec3 point;
  point.set_x(1);
  point.set_y(-2);
  point.set_z(0.5);
  struct Case {
    const char* name;
    std::function<Status(const Context&)> run;
    bool powers_on;
    std::function<void(const bosdyn::api::SynchronizedCommand_Request&)> check;
  };
  // Both parts of the duration are compared, because seconds alone would accept 5.9 s as 5.
  const auto ttl_is_5s = [](const google::protobuf::Duration& d) {
    EXPECT_EQ(d.seconds(), 5);
    EXPECT_EQ(d.nanos(), 0);
  };
  const std::vector<Case> cases = {
      {"stow", [&](const Context& c) { return client_->MoveArmToStowPosition(c); }, true,
       [](const auto& s) { EXPECT_EQ(s.arm_command().named_arm_position_command().position(), 3); }},
      {"ready", [&](const Context& c) { return client_->MoveArmToReadyPosition(c); }, true,
       [](const auto& s) { EXPECT_EQ(s.arm_command().named_arm_position_command().position(), 2); }},
      {"carry", [&](const Context& c) { return client_->MoveArmToCarryPosition(c); }, true,
       [](const auto& s) { EXPECT_EQ(s.arm_command().named_arm_position_command().position(), 1); }},
      {"cartesian", [&](const Context& c) { return client_->MoveArmToCartesianPosition(c, &pose); }, true,
       [&](const auto& s) {
         // The caller gives no frame for a cartesian move, so the root frame checked here is the
         // client's own choice. The gaze case differs: its frame is an argument and must arrive
         // unchanged.
         const auto& cartesian = s.arm_command().arm_cartesian_command();
         EXPECT_EQ(cartesian.root_frame_name(), "flat_body");
         // An ASSERT inside a lambda returns from the lambda only. It keeps points(0) from being
         // read on an empty trajectory, but the loop over the cases still goes on after it fails.
         ASSERT_EQ(cartesian.pose_trajectory_in_task().points_size(), 1);
         const auto& p = cartesian.pose_trajectory_in_task().points(0);
         EXPECT_EQ(p.pose().SerializeAsString(), pose.SerializeAsString());
         ttl_is_5s(p.time_since_reference());
       }},
      {"gaze", [&](const Context& c) { return client_->GazeArmAtPosition(c, point, "odom"); }, true,
       [&](const auto& s) {
         const auto& gaze = s.arm_command().arm_gaze_command();
         EXPECT_EQ(gaze.frame1_name(), "odom");
         ASSERT_EQ(gaze.target_trajectory_in_frame1().points_size(), 1);
         EXPECT_EQ(gaze.target_trajectory_in_frame1().points(0).point().SerializeAsString(),
                   point.SerializeAsString());
         ttl_is_5s(gaze.target_trajectory_in_frame1().points(0).time_since_reference());
       }},
      {"stop", [&](const Context& c) { return client_->StopArm(c); }, false,
       [](const auto& s) {
         EXPECT_TRUE(s.arm_command().has_arm_stop_command());
         EXPECT_FALSE(s.has_gripper_command());
       }},
      {"open", [&](const Context& c) { return client_->OpenGripper(c); }, false,
       [&](const auto& s) {
         EXPECT_FALSE(s.has_arm_command());
         const auto& claw = s.gripper_command().claw_gripper_command();
         ASSERT_EQ(claw.trajectory().points_size(), 1);
         EXPECT_EQ(claw.trajectory().points(0).point(), -1.5708);
         // Velocity, reference time and maximum torque are message fields with presence, so these
         // lines check that they were left out, not that they are zero. The flag for force on
         // contact is read by its value.
         EXPECT_FALSE(claw.trajectory().points(0).has_velocity());
         EXPECT_FALSE(claw.trajectory().has_reference_time());
         EXPECT_FALSE(claw.has_maximum_torque());
         EXPECT_FALSE(claw.disable_force_on_contact());
         ttl_is_5s(claw.trajectory().points(0).time_since_reference());
       }},
      {"close", [&](const Context& c) { return client_->CloseGripper(c, 0); }, false,
       [](const auto& s) {
         const auto& claw = s.gripper_command().claw_gripper_command();
         ASSERT_EQ(claw.trajectory().points_size(), 1);
         // The goal of 0.0 equals the protobuf default, so the size check above is what proves
         // that a point was really sent. The torque argument of 0 in this case must leave the
         // limit out of the message.
         EXPECT_EQ(claw.trajectory().points(0).point(), 0.0);
         EXPECT_FALSE(claw.has_maximum_torque());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An earlier arm move leaves the motors on. Switching them off for each case makes the power
    // count and the final motor state belong to this case alone, whatever the order of the table.
    model_->SetMotorsOn(false);
    // The robot double's call counts grow through the whole test, so each case compares against a
    // count taken just before it runs.
    const std::size_t power_before = CallsOf(kPower);
    const std::size_t commands_before = CallsOf(kCommand);
    ASSERT_TRUE(RunAdvancing(clock, c.run));
    ASSERT_EQ(CallsOf(kCommand), commands_before + 1);
    EXPECT_EQ(CallsOf(kPower) - power_before, c.powers_on ? 1u : 0u);
    EXPECT_EQ(model_->MotorsOn(), c.powers_on);
    const auto sent = LastCommand();
    c.check(sent.command().synchronized_command());
  }
}

// Plays a scripted status sequence to each wait and checks both its result and the exact number of
// feedback requests. The count matters as much as the error: it shows that a final status ends the
// wait on that very poll, and that a status in progress leads to another one.
TEST_F(ArmTest, FeedbackPollsEndOnTheirStatusTablesAndLimits) {
  ScopedManualClock clock;
  // The motors are on from the start, so the cases are about waiting for completion and not about
  // powering on.
  model_->SetMotorsOn(true);
  using Script = std::function<std::string(int poll)>;
  struct Case {
    const char* name;
    std::function<Status(const Context&)> run;
    Script feedback;
    std::string error;  // a prefix; "" for success
    int polls;          // feedback requests made
  };
  const auto named = [](std::vector<int> statuses) -> Script {
    // Polls count from 1, and the last status repeats for ever. With {2, 2, 1}, polls 1, 2 and 3
    // read indexes 0, 1 and 2, and poll 4 would read index 2 again; with {2}, every poll reads 2.
    // The list must not be empty and poll must not be 0, since the unsigned subtraction would
    // wrap. The list is captured by value because the script outlives this call.
    return [statuses](int poll) { return NamedFeedback(statuses[std::min<std::size_t>(poll, statuses.size()) - 1]); };
  };
  const auto claw = [](std::vector<int> statuses) -> Script {
    return [statuses](int poll) { return ClawFeedback(statuses[std::min<std::size_t>(poll, statuses.size()) - 1]); };
  };
  const auto stow = [&](const Context& c) { return client_->MoveArmToStowPosition(c); };
  const auto close = [&](const Context& c) { return client_->CloseGripper(c, 0); };
  const auto open = [&](const Context& c) { return client_->OpenGripper(c); };
  // The same claw status 3 gets two verdicts: a close keeps waiting on it, so {3, 3, 2} succeeds
  // on the third poll, while an open fails on it at once. The timeout rows fit one poll a second
  // with none made at the limit itself: 9 polls for ten seconds, 29 for thirty.
  const std::vector<Case> cases = {
      {"named position in progress, then complete", stow, named({2, 2, 1}), "", 3},
      {"named position stalled holding an item", stow, named({3}),
       "received not ok response from arm named position command feedback; response: ", 1},
      {"named position without an arm member reads status 0", stow, [](int) {
         // Only a mobility member: nothing to read the arm status from.
         return Feedback([](RobotCommandFeedbackResponse& r) {
           r.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback()->set_status(
               bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
         });
       },
       "received not ok response from arm named position command feedback; response: ", 1},
      {"named position that stays in progress", stow, named({2}),
       "timed out waiting for arm named position command completion", 9},
      {"cartesian in progress, then complete", [&](const Context& c) { return client_->MoveArmToCartesianPosition(c, nullptr); },
       [](int poll) { return CartesianFeedback(poll < 2 ? 2 : 1); }, "", 2},
      {"gaze answered with status 0", [&](const Context& c) {
         return client_->GazeArmAtPosition(c, bosdyn::api::Vec3(), "body"); },
       [](int) { return GazeFeedback(0); }, "received not ok response from arm gaze command feedback; response: ", 1},
      {"close applying force, then at its goal", close, claw({3, 3, 2}), "", 3},
      {"close that keeps applying force", close, claw({3}), "timed out waiting for close gripper command completion",
       29},
      {"open applying force", open, claw({3}), "received not ok response from gripper command feedback; response: ",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The script refers to an element of cases, not to a copy, so cases has to live for as long as
    // the script may be called. The multi-step rows also rely on poll starting again at 1 for each
    // command.
    model_->ScriptFeedback([&c](const std::string&, std::uint32_t, int poll) { return c.feedback(poll); });
    const std::size_t before = CallsOf(kFeedback);
    const Status done = RunPolling(clock, c.run);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(done.has_value()) << done.error().what();
    } else {
      ASSERT_FALSE(done.has_value());
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test. Some of the messages go on with the text of the response, so an exact comparison
      // would tie the table to protobuf's formatting.
      EXPECT_EQ(done.error().what().rfind(c.error, 0), 0u) << done.error().what();
    }
    EXPECT_EQ(CallsOf(kFeedback) - before, static_cast<std::size_t>(c.polls));
  }
  // A limit ends the wait, not the motion: nothing but the commands was sent.
  for (const auto& call : robot_->Calls(kCommand)) {
    // In the Spot API a stop of the whole robot travels as a full body command. Looking through
    // every recorded command for one shows that neither the timeouts nor the error statuses made
    // the client send it.
    RobotCommandRequest request;
    ASSERT_TRUE(call.Request(request));
    EXPECT_FALSE(request.command().has_full_body_command());
  }
  // Of all the cases only one lets a close run into its limit, so a count of 1 also shows that the
  // timeout is logged once and not on each poll.
  EXPECT_EQ(log_out_->count("timed out waiting for close gripper command completion"), 1);
}

// Compares arrival times at the robot double. No feedback is scripted here, and the wait has to
// finish on its first poll, so the single feedback call is the one to measure.
TEST_F(ArmTest, TheFirstFeedbackRequestComesOnePeriodAfterTheCommand) {
  ScopedManualClock clock;
  model_->SetMotorsOn(true);
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& c) { return client_->MoveArmToCarryPosition(c); }));
  const auto command = robot_->Calls(kCommand).back().arrival;
  const auto feedback = robot_->Calls(kFeedback);
  ASSERT_EQ(feedback.size(), 1u);
  // The bound is one-sided: the poll may arrive later than one second after the command, but not
  // sooner.
  EXPECT_GE(feedback.front().arrival - command, 1s);
}

TEST_F(ArmTest, DragModeAddsADragToGripperCommandsAndRefusesArmMovesBeforeAnyPowerOn) {
  ScopedManualClock clock;
  client_->SetDragMode(true);
  // The second round shows that the drag goes with every gripper command while the mode is on, not
  // just with the first one after it was set.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(RunAdvancing(clock, [&](const Context& c) { return client_->OpenGripper(c); }));
    const auto sync = LastCommand().command().synchronized_command();
    EXPECT_TRUE(sync.has_gripper_command());
    EXPECT_TRUE(sync.arm_command().has_arm_drag_command());
  }
  const std::size_t commands = CallsOf(kCommand);
  // Called directly, with nothing moving the manual clock forward. The refusal must therefore come
  // back without any wait on that clock.
  const Status ready = client_->MoveArmToReadyPosition(Context::Background());
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().what(), "unable to insert arm drag command; can't overwrite existing arm command");
  EXPECT_EQ(CallsOf(kCommand), commands);
  // This is the total for the whole test, not a difference, so it covers the two gripper commands
  // as well as the refused arm move.
  EXPECT_EQ(CallsOf(kPower), 0u);
  EXPECT_FALSE(model_->MotorsOn());
}

// The limited close comes first on purpose: the later calls use the same client, so a limit that
// was remembered from it would show up in their commands.
TEST_F(ArmTest, ATorqueLimitIsSentOnlyWithTheCallThatAsksForIt) {
  ScopedManualClock clock;
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& c) { return client_->CloseGripper(c, 5.0); }));
  // Declared as a value and not as a reference, because the accessors return references into a
  // message that may be a temporary of this statement.
  const auto limited = LastCommand().command().synchronized_command().gripper_command().claw_gripper_command();
  ASSERT_TRUE(limited.has_maximum_torque());
  EXPECT_EQ(limited.maximum_torque().value(), 5.0);
  // Zero, a negative number and NaN all mean that no limit is sent. NaN compares false with
  // everything, so a check of the form torque > 0 leaves it out, whereas turning the check round
  // to skip torque <= 0 would let it through.
  for (const double torque : {0.0, -1.0, std::nan("")}) {
    ASSERT_TRUE(RunAdvancing(clock, [&](const Context& c) { return client_->CloseGripper(c, torque); }));
    EXPECT_FALSE(LastCommand().command().synchronized_command().gripper_command().claw_gripper_command().has_maximum_torque())
        << torque;
  }
}

// A cancelled wait returns the context's error at once, and the robot hears
// nothing more of it.
TEST_F(ArmTest, ACancelledWaitEndsAtOnceAndSendsNoFurtherFeedbackRequest) {
  ScopedManualClock clock;
  model_->SetMotorsOn(true);
  // Status 3 keeps a close waiting, and the state scripted on the next line keeps a pick-up
  // waiting, so neither operation can finish by itself before it is cancelled.
  model_->ScriptFeedback([](const std::string&, std::uint32_t, int) { return ClawFeedback(3); });
  manipulation_->ScriptStates([](const auto&, std::int32_t, int) { return bosdyn::api::MANIP_STATE_MOVING_TO_GRASP; });
  struct Case {
    const char* name;
    std::function<Status(const Context&)> run;
    std::function<int()> feedback_requests;
    // A null here means that the case makes no claim about the log.
    const char* logged;
  };
  const std::vector<Case> cases = {
      {"close gripper", [&](const Context& c) { return client_->CloseGripper(c, 0); },
       [&] { return static_cast<int>(CallsOf(kFeedback)); }, "context cancelled for close gripper command"},
      {"stow", [&](const Context& c) { return client_->MoveArmToStowPosition(c); },
       [&] { return static_cast<int>(CallsOf(kFeedback)); }, nullptr},
      {"pick up", [&](const Context& c) { return client_->PickUpObjectInImage(c, 0.5, 0.5, "camera1"); },
       [&] { return manipulation_->FeedbackRequests(); }, "context cancelled for manipulation command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The claw script has no arm member, so a stow would read status 0 from it and fail on its
    // first poll instead of waiting. Named status 2 keeps it in progress. The name is compared as
    // a std::string because == on two char pointers would compare addresses.
    if (c.name == std::string("stow")) {
      model_->ScriptFeedback([](const std::string&, std::uint32_t, int) { return NamedFeedback(2); });
    }
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::atomic<bool> done{false};
    Status result = Ok();
    // Declared after ctx, done and result, and so destroyed before them; the task refers to all
    // three.
    core::TaskGroup tasks;
    const int before = c.feedback_requests();
    // The task ignores the context it is handed and runs the operation on ctx. That way the wait
    // is ended by cancel() and not by stopping the task group.
    tasks.spawn([&](const Context&) {
      result = c.run(ctx);
      // Set after result is written. The test reads result only once it has seen this flag, and
      // that order on the atomic is what keeps the two threads from racing on result.
      done = true;
    });
    // Waiting for a second request shows that the operation is inside its polling loop, having
    // already seen one answer that told it to go on.
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return c.feedback_requests() >= before + 2; }));
    cancel();
    // The manual clock is not advanced between cancel() and this point, so the end of the
    // operation cannot come from its next poll falling due or from its time limit.
    ASSERT_TRUE(Eventually([&] { return done.load(); }, 5s));
    tasks.stop();
    const int seen = c.feedback_requests();
    // Five seconds would be room for several more polls at one a second, so an unchanged count
    // shows that polling has really ended.
    clock.Advance(5s);
    EXPECT_EQ(c.feedback_requests(), seen);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().is(core::ErrCanceled)) << result.error().what();
    if (c.logged != nullptr) {
      EXPECT_EQ(log_out_->count(c.logged), 1);
    }
  }
}

// Manipulation.

TEST_F(ArmTest, TheFractionsBecomeAPixelOfAFreshImageAndTheRequestCarriesWhatTheImageSays) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    double x, y;
    const char* source;
    bool walk;
    double pixel_x, pixel_y;
    bool pinhole;
  };
  // The expected pixels are the fractions times an image of 640 by 480: 0.5 and 0.25 give 320 and
  // 120, and 1.5 and 1 give 960 and 480. That x of 960 lies outside the image and is still
  // expected to be sent as it is. The rows also vary the camera, since only camera1 is expected to
  // yield a camera model.
  for (const Case& c : {Case{"pick up at a quarter height", 0.5, 0.25, "camera1", false, 320, 120, true},
                        Case{"a fraction that is kept", 0.333, 0, "camera1", false, 0.333 * 640, 0, true},
                        Case{"beyond the width, unchecked", 1.5, 1, "fisheye", false, 960, 480, false},
                        Case{"walk", 0.5, 0.25, "fisheye", true, 320, 120, false}}) {
    SCOPED_TRACE(c.name);
    const std::size_t images = CallsOf(kGetImage);
    ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) {
      return c.walk ? client_->WalkToObjectInImage(ctx, c.x, c.y, c.source)
                    : client_->PickUpObjectInImage(ctx, c.x, c.y, c.source);
    }));
    // One more image per call means that each request is built from a new picture and not from one
    // kept from the row before.
    EXPECT_EQ(CallsOf(kGetImage), images + 1);
    const auto request = manipulation_->Requests().back();
    EXPECT_TRUE(request.has_lease());
    ASSERT_EQ(request.has_walk_to_object_in_image(), c.walk);
    // Generic because the pick and walk requests are different message types that share these
    // field names. The sensor frame must be named and also be present as a child in the transforms
    // snapshot, or the robot could not place the pixel in space.
    const auto check = [&](const auto& cmd) {
      EXPECT_EQ(cmd.pixel_xy().x(), c.pixel_x);
      EXPECT_EQ(cmd.pixel_xy().y(), c.pixel_y);
      EXPECT_EQ(cmd.has_camera_model(), c.pinhole);
      EXPECT_EQ(cmd.frame_name_image_sensor(), std::string(c.source) + "_sensor");
      EXPECT_EQ(cmd.transforms_snapshot_for_camera().child_to_parent_edge_map().count(std::string(c.source) + "_sensor"),
                1u);
    };
    if (c.walk) {
      check(request.walk_to_object_in_image());
      // Only the walk carries an offset distance. Its presence is asserted first, because reading
      // an unset wrapper would quietly give 0.
      ASSERT_TRUE(request.walk_to_object_in_image().has_offset_distance());
      EXPECT_EQ(request.walk_to_object_in_image().offset_distance().value(), 0.5F);
    } else {
      check(request.pick_object_in_image());
    }
  }
  // Row two again, this time against a literal. The table computes 0.333 * 640 itself, while this
  // pins the result at 213.12, so rounding to a whole pixel or passing through a float would fail
  // here.
  EXPECT_EQ(manipulation_->Requests()[1].pick_object_in_image().pixel_xy().x(), 213.12);
}

// Puts every state through both operations as the first answer and reads the verdict from the
// result and the number of polls.
TEST_F(ArmTest, EveryFeedbackStateHasItsVerdictForAPickUpAndForAWalk) {
  ScopedManualClock clock;
  // C goes on, so the success state that follows ends the wait on poll 2. S succeeds on poll 1. F
  // fails on poll 1 with the state's name in the error.
  enum V { C, S, F };
  // Pick-up and walk verdicts of the states 0 to 17.
  const V pick[] = {F, C, C, C, C, C, S, F, C, F, C, C, C, C, C, F, C, F};
  // Differs from the pick-up table at 1, 6 and 16 only. State 1 ends a walk but not a pick-up, and
  // each operation takes the other's success state, 6 or 16, as a reason to keep waiting.
  const V walk[] = {F, S, C, C, C, C, C, F, C, F, C, C, C, C, C, F, S, F};
  for (int state = 0; state <= 17; ++state) {
    for (const bool walking : {false, true}) {
      const V verdict = walking ? walk[state] : pick[state];
      const std::string name = bosdyn::api::ManipulationFeedbackState_Name(state);
      SCOPED_TRACE(name + (walking ? " walk" : " pick up"));
      // A state that continues is followed by the success state.
      const int success = walking ? bosdyn::api::MANIP_STATE_PLACE_SUCCEEDED : bosdyn::api::MANIP_STATE_GRASP_SUCCEEDED;
      // Relies on poll starting again at 1 for every manipulation. For an S or F verdict the
      // second answer should never be requested.
      manipulation_->ScriptStates([&](const auto&, std::int32_t, int poll) { return poll == 1 ? state : success; });
      const int before = manipulation_->FeedbackRequests();
      const Status done = RunAdvancing(clock, [&](const Context& ctx) {
        return walking ? client_->WalkToObjectInImage(ctx, 0.5, 0.5, "camera1")
                       : client_->PickUpObjectInImage(ctx, 0.5, 0.5, "camera1");
      });
      const int polls = manipulation_->FeedbackRequests() - before;
      switch (verdict) {
        case S:
          EXPECT_TRUE(done.has_value()) << done.error().what();
          EXPECT_EQ(polls, 1);
          break;
        case C:
          EXPECT_TRUE(done.has_value()) << done.error().what();
          EXPECT_EQ(polls, 2);
          break;
        case F:
          ASSERT_FALSE(done.has_value());
          EXPECT_EQ(done.error().what(),
                    std::string(walking ? "failed to walk to object in image" : "failed to pick up object in image") +
                        "; state: " + name);
          EXPECT_EQ(polls, 1);
          break;
      }
    }
  }
}

TEST_F(ArmTest, AManipulationThatNeverEndsTimesOutAfterThirtySecondsWithoutStoppingTheRobot) {
  ScopedManualClock clock;
  // For a walk this state is one that continues, despite its name, so repeating it keeps the
  // operation going until its limit.
  manipulation_->ScriptStates([](const auto&, std::int32_t, int) { return bosdyn::api::MANIP_STATE_GRASP_PLANNING_NO_SOLUTION; });
  const Status done =
      RunPolling(clock, [&](const Context& ctx) { return client_->WalkToObjectInImage(ctx, 0.1, 0.1, "camera1"); });
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().what(), "timed out waiting for walk to object in image command completion");
  // One poll a second starting one second in gives 29 before the limit at thirty. The fixture is
  // new for each test, so the total needs no earlier count to subtract.
  EXPECT_EQ(manipulation_->FeedbackRequests(), 29);
  EXPECT_EQ(CallsOf(kCommand), 0u);
}

// A manipulation moves the robot: the pause refuses it before the image is
// taken and before anything is sent or powered.
TEST_F(ArmTest, APausedRobotRefusesManipulationBeforeTakingAnImage) {
  ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value());
  for (const bool walk : {false, true}) {
    const Status done = walk ? client_->WalkToObjectInImage(Context::Background(), 0.5, 0.5, "camera1")
                             : client_->PickUpObjectInImage(Context::Background(), 0.5, 0.5, "camera1");
    // No clock is advanced in this test, so the refusal has to come back by itself. Both the
    // error's identity and its full text are checked: callers can match on ErrMotionPaused, and
    // nothing is wrapped around the message.
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().is(ErrMotionPaused));
    EXPECT_EQ(done.error().what(), "spot motion is paused");
  }
  EXPECT_EQ(CallsOf(kGetImage), 0u);
  EXPECT_TRUE(manipulation_->Requests().empty());
  EXPECT_EQ(CallsOf(kPower), 0u);
  EXPECT_FALSE(model_->MotorsOn());
}

TEST_F(ArmTest, ImageAndLeaseFailuresEndTheBuildBeforeAnyManipulationRequest) {
  // An unknown image service fails in the image client, unchanged.
  const Status unknown = client_->PickUpObjectInImage(Context::Background(), 0.5, 0.5, "nowhere/camera1");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "unknown image service: nowhere");
  // The context of the failure goes to the log, while the returned error keeps the image client's
  // own words.
  EXPECT_EQ(log_out_->count("failed to build pick up object in image request"), 1);

  // An image client that answers no image at all.
  BuildWith(&no_images_);
  const Status none = client_->WalkToObjectInImage(Context::Background(), 0.5, 0.5, "camera1");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "no image responses returned");

  // Without a lease nothing is asked of the cameras.
  ASSERT_TRUE(lease_->ReturnLease(Context::Background()).has_value());
  // Counted only now, so that images requested by the earlier parts of the test do not matter. The
  // equality below then fixes the order inside the client: the lease is checked before the image
  // is fetched.
  const std::size_t images = CallsOf(kGetImage);
  const Status no_lease = client_->PickUpObjectInImage(Context::Background(), 0.5, 0.5, "camera1");
  ASSERT_FALSE(no_lease.has_value());
  EXPECT_EQ(no_lease.error().what(), "no valid lease held");
  EXPECT_EQ(CallsOf(kGetImage), images);
  // Checked once at the end, so it holds for all three failures and not just for the missing
  // lease.
  EXPECT_TRUE(manipulation_->Requests().empty());
}

}  // namespace
}  // namespace tarvo::spot
