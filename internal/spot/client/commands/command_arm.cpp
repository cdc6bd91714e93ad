// The command client's arm, gripper and object-manipulation commands.
//
// Each arm or gripper command is one synchronized RobotCommand sent through
// the common send step (pause, drag mode, lease), followed by a feedback poll
// once a second until the arm or the claw reports its goal, a failure, the
// command's limit or the end of the caller's context. A limit ends the wait
// only: the robot goes on with the command until its own end.
//
// Manipulation of an object in an image does not go through the send step:
// it takes a fresh image of the source, turns the caller's fractions into a
// pixel of that image and sends one ManipulationApi request, then follows
// its feedback the same way.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/duration.pb.h>
#include <google/protobuf/wrappers.pb.h>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/manipulation_api.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "internal/spot/client/commands/command_client_impl.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot::commands_detail {
namespace {

using bosdyn::api::ArmCartesianCommand_Feedback;
using bosdyn::api::ClawGripperCommand_Feedback;
using bosdyn::api::GazeCommand_Feedback;
using bosdyn::api::ManipulationFeedbackState;
using bosdyn::api::NamedArmPositionsCommand_Feedback;
using bosdyn::api::RobotCommand;
using bosdyn::api::RobotCommandFeedbackResponse;

// The conversion to seconds compiles only from a unit that whole seconds can hold exactly, so no
// fraction is lost and nanos can be 0. A constant of 1500 ms, for instance, would be a compile
// error and not become 1 s.
void SetArmTTL(google::protobuf::Duration& d) {
  d.set_seconds(std::chrono::seconds(kArmCommandTTL).count());
  d.set_nanos(0);
}

// The claw command with its one trajectory point; every call builds its own.
RobotCommand GripperCommand(double position) {
  RobotCommand command;
  auto* point = command.mutable_synchronized_command()
                    ->mutable_gripper_command()
                    ->mutable_claw_gripper_command()
                    ->mutable_trajectory()
                    ->add_points();
  point->set_point(position);
  // The same duration as for the arm trajectories: how far after the reference time the claw is to
  // be at the position.
  SetArmTTL(*point->mutable_time_since_reference());
  return command;
}

// Returns a reference into r, so r has to outlive it. Protobuf reads an absent submessage as its
// default, so a response without arm feedback gives the unknown status, which the polls treat as a
// failure.
const bosdyn::api::ArmCommand_Feedback& ArmFeedback(const RobotCommandFeedbackResponse& r) {
  return r.feedback().synchronized_feedback().arm_command_feedback();
}
const ClawGripperCommand_Feedback& ClawFeedback(const RobotCommandFeedbackResponse& r) {
  return r.feedback().synchronized_feedback().gripper_command_feedback().claw_gripper_feedback();
}

// What a manipulation feedback state means for a pick-up or a walk.
enum class Verdict { kContinue, kSuccess, kFailure };

// The two operations end at different states: GRASP_SUCCEEDED completes a pick-up but not a walk,
// and DONE completes a walk but not a pick-up. The state is taken as an int because the robot may
// send a value that the enum does not list. Such a value falls to the default and keeps the poll
// going until its limit.
Verdict ManipulationVerdict(int state, bool walk) {
  switch (state) {
    case bosdyn::api::MANIP_STATE_UNKNOWN:
    case bosdyn::api::MANIP_STATE_GRASP_FAILED:
    case bosdyn::api::MANIP_STATE_GRASP_FAILED_TO_RAYCAST_INTO_MAP:
    case bosdyn::api::MANIP_STATE_PLACE_FAILED_TO_RAYCAST_INTO_MAP:
    case bosdyn::api::MANIP_STATE_PLACE_FAILED:
      return Verdict::kFailure;
    case bosdyn::api::MANIP_STATE_GRASP_SUCCEEDED:
      return walk ? Verdict::kContinue : Verdict::kSuccess;
    case bosdyn::api::MANIP_STATE_DONE:
    case bosdyn::api::MANIP_STATE_PLACE_SUCCEEDED:
      return walk ? Verdict::kSuccess : Verdict::kContinue;
    default:
      return Verdict::kContinue;
  }
}

}  // namespace

// One feedback poll of an arm or gripper command: where its status is read,
// which statuses keep it going, which one ends it well, and its texts.
struct ArmPoll {
  // The tables below hold a default; each caller copies its table and puts in the client's own
  // limit before polling.
  std::chrono::nanoseconds limit;
  // A plain function pointer, so the lambdas in the tables cannot capture anything.
  int (*status)(const RobotCommandFeedbackResponse&);
  bool (*continues)(int);
  // Compared only after continues has said no. A status that is neither is an error.
  int success;
  std::string_view timeout;
  std::string_view rpc_error;  // followed by ": " and the RPC error
  std::string_view not_ok;     // the log; the error adds "; response: " and the feedback
  std::string_view progress;
  std::string_view done;
  // Gripper polls log their endings and every feedback's progress; arm
  // polls log progress only while the arm is still moving.
  std::string_view cancelled;  // empty for the arm polls
};

namespace {

bool ArmInProgress(int s) { return s == NamedArmPositionsCommand_Feedback::STATUS_IN_PROGRESS; }
bool CartesianInProgress(int s) { return s == ArmCartesianCommand_Feedback::STATUS_IN_PROGRESS; }
bool GazeInProgress(int s) { return s == GazeCommand_Feedback::STATUS_IN_PROGRESS; }
bool OpenInProgress(int s) { return s == ClawGripperCommand_Feedback::STATUS_IN_PROGRESS; }
// Applying force keeps a close going: a claw that presses on an object is polled until it reports
// its goal or the limit comes. The same status while opening is not in OpenInProgress, so it ends
// that poll as a failure.
bool CloseInProgress(int s) {
  return s == ClawGripperCommand_Feedback::STATUS_IN_PROGRESS ||
         s == ClawGripperCommand_Feedback::STATUS_APPLYING_FORCE;
}

}  // namespace

// Runs one feedback call per round. The first lambda returns nullopt to go on or a Status to end
// the wait; the second runs when the wait ends between rounds, at the limit or by the context. The
// failure checks come before the status is read, because there is no feedback to read from until
// they have passed.
Status DefaultCommandClient::PollArmFeedback(const Context& ctx, std::uint32_t command_id, const ArmPoll& poll) {
  // Only the gripper tables have a cancel text, so its presence tells the two kinds of poll apart.
  // Giving an arm table one would also switch on the gripper's logging.
  const bool gripper = !poll.cancelled.empty();
  // The deadline is fixed once, before the first round, so time spent inside feedback calls counts
  // against the limit.
  return PollUntil(
      ctx, Clock::now() + poll.limit, poll.timeout,
      [&]() -> std::optional<Status> {
        auto feedback = RobotCommandFeedbackRPC(ctx, command_id);
        // Has to come before the general failure check. Otherwise a cancel during a call would be
        // reported as an RPC error, and the service would answer failed instead of cancelled.
        if (!feedback && ctx.done()) {
          // The caller's end cut the call short: that ends the wait, as
          // between two polls.
          if (gripper) {
            log_.error(poll.cancelled, {{"err", ctx.status().error()}});
          }
          return ctx.status();
        }
        if (!feedback) {
          return Fail("{}: {}", poll.rpc_error, feedback.error().what());
        }
        if (gripper) {
          log_.trace(poll.progress, {{"feedback", TextForm(*feedback)}});
        }
        const int status = poll.status(*feedback);
        // Tested before success, and returning nullopt asks for another round.
        if (poll.continues(status)) {
          if (!gripper) {
            log_.trace(poll.progress, {{"feedback", TextForm(*feedback)}});
          }
          return std::nullopt;
        }
        if (status == poll.success) {
          log_.debug(poll.done);
          return Ok();
        }
        // Reached for each status that neither continues nor succeeds, such as an unknown one. The
        // feedback goes into the returned error as well as the log, so the caller sees what the
        // robot reported.
        const std::string text = TextForm(*feedback);
        log_.error(poll.not_ok, {{"response", text}});
        return Fail("{}; response: {}", poll.not_ok, text);
      },
      [&](bool deadline) {
        // Arm polls end without a log entry of their own; the caller still gets the timeout or
        // cancel as the returned status.
        if (!gripper) {
          return;
        }
        if (deadline) {
          log_.error(poll.timeout);
        } else {
          log_.error(poll.cancelled, {{"err", ctx.status().error()}});
        }
      });
}

namespace {

// Filled by position, so the entries must keep the order of ArmPoll's members. Several neighbours
// are of the same text type, and two swapped ones would still compile. The empty text at the end
// marks this as an arm poll.
const ArmPoll kNamedPositionPoll{
    kArmPositionTimeout,
    [](const RobotCommandFeedbackResponse& r) {
      return static_cast<int>(ArmFeedback(r).named_arm_position_feedback().status());
    },
    ArmInProgress,
    NamedArmPositionsCommand_Feedback::STATUS_COMPLETE,
    "timed out waiting for arm named position command completion",
    "error retrieving arm named position command feedback",
    "received not ok response from arm named position command feedback",
    "arm named position command in progress",
    "successfully moved arm to named position",
    ""};

// Differs from the named-position poll in where the status is read and in the enum it is compared
// with. The numbers belong to separate enums, so the status reader, continues and success must be
// changed together.
const ArmPoll kCartesianPoll{
    kArmPositionTimeout,
    [](const RobotCommandFeedbackResponse& r) {
      return static_cast<int>(ArmFeedback(r).arm_cartesian_feedback().status());
    },
    CartesianInProgress,
    ArmCartesianCommand_Feedback::STATUS_TRAJECTORY_COMPLETE,
    "timed out waiting for arm cartesian position command completion",
    "error retrieving arm cartesian position command feedback",
    "received not ok response from arm cartesian position command feedback",
    "arm cartesian position command in progress",
    "successfully moved arm to cartesian position",
    ""};

// The goal here is the end of the gaze trajectory, read from the gaze part of the arm feedback.
const ArmPoll kGazePoll{
    kArmPositionTimeout,
    [](const RobotCommandFeedbackResponse& r) { return static_cast<int>(ArmFeedback(r).arm_gaze_feedback().status()); },
    GazeInProgress,
    GazeCommand_Feedback::STATUS_TRAJECTORY_COMPLETE,
    "timed out waiting for arm gaze command completion",
    "error retrieving arm gaze command feedback",
    "received not ok response from arm gaze command feedback",
    "arm gaze command in progress",
    "successfully moved arm to gaze position",
    ""};

// Reads the claw's status instead of the arm's. The cancel text at the end switches on the gripper
// logging: each feedback at trace level, and the timeout or cancel as errors.
const ArmPoll kOpenGripperPoll{
    kGripperCommandTimeout,
    [](const RobotCommandFeedbackResponse& r) { return static_cast<int>(ClawFeedback(r).status()); },
    OpenInProgress,
    ClawGripperCommand_Feedback::STATUS_AT_GOAL,
    "timed out waiting for open gripper command completion",
    "error retrieving open gripper command feedback",
    "received not ok response from gripper command feedback",
    "opening gripper...",
    "successfully opened gripper",
    "context cancelled for open gripper command"};

// Shares its goal status and its not-ok text with the open poll; the command in question shows in
// the other texts.
const ArmPoll kCloseGripperPoll{
    kGripperCommandTimeout,
    [](const RobotCommandFeedbackResponse& r) { return static_cast<int>(ClawFeedback(r).status()); },
    CloseInProgress,
    ClawGripperCommand_Feedback::STATUS_AT_GOAL,
    "timed out waiting for close gripper command completion",
    "error retrieving close gripper command feedback",
    "received not ok response from gripper command feedback",
    "closing gripper...",
    "successfully closed gripper",
    "context cancelled for close gripper command"};

}  // namespace

// Shared by stow, ready and carry, which differ only in the position they pass. The position is
// cast back to the protobuf enum without a check, so callers must pass one of its values.
Status DefaultCommandClient::SendArmPositionCommand(const Context& ctx, int position) {
  RobotCommand command;
  command.mutable_synchronized_command()->mutable_arm_command()->mutable_named_arm_position_command()->set_position(
      static_cast<bosdyn::api::NamedArmPositionsCommand::Positions>(position));
  // Arm moves use the send step with power-on, while the gripper commands and StopArm use the one
  // without it.
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(ctx, std::move(command));
  if (!sent) {
    log_.error("error sending named position arm command request", {{"err", sent.error()}});
    // The log entry above reads the error, so the move has to come last.
    return Fail(std::move(sent.error()));
  }
  // A copy, because the table is a shared constant and the limit belongs to this client.
  ArmPoll poll = kNamedPositionPoll;
  poll.limit = arm_position_timeout_;
  // The feedback is asked for by the id that the robot gave this command, so the poll follows this
  // command and not a later one.
  return PollArmFeedback(ctx, sent->robot_command_id(), poll);
}

Status DefaultCommandClient::MoveArmToStowPosition(const Context& ctx) {
  return SendArmPositionCommand(ctx, bosdyn::api::NamedArmPositionsCommand::POSITIONS_STOW);
}

Status DefaultCommandClient::MoveArmToReadyPosition(const Context& ctx) {
  return SendArmPositionCommand(ctx, bosdyn::api::NamedArmPositionsCommand::POSITIONS_READY);
}

Status DefaultCommandClient::MoveArmToCarryPosition(const Context& ctx) {
  return SendArmPositionCommand(ctx, bosdyn::api::NamedArmPositionsCommand::POSITIONS_CARRY);
}

// A null pose is allowed: the trajectory point then carries its time but no pose, and the command
// is still sent. A pose without a rotation is passed on without one.
Status DefaultCommandClient::MoveArmToCartesianPosition(const Context& ctx, const bosdyn::api::SE3Pose* pose) {
  RobotCommand command;
  auto* cartesian = command.mutable_synchronized_command()->mutable_arm_command()->mutable_arm_cartesian_command();
  cartesian->set_root_frame_name(std::string(kArmCartesianRootFrame));
  auto* point = cartesian->mutable_pose_trajectory_in_task()->add_points();
  if (pose != nullptr) {
    *point->mutable_pose() = *pose;
  }
  SetArmTTL(*point->mutable_time_since_reference());
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(ctx, std::move(command));
  if (!sent) {
    log_.error("failed to send arm to cartesian position command", {{"err", sent.error()}});
    return Fail(std::move(sent.error()));
  }
  ArmPoll poll = kCartesianPoll;
  poll.limit = arm_position_timeout_;
  return PollArmFeedback(ctx, sent->robot_command_id(), poll);
}

// The point is read in the frame named by frame_name. Neither is checked here; the service refuses
// a body that lacks a coordinate or the frame name before it calls this.
Status DefaultCommandClient::GazeArmAtPosition(const Context& ctx, const bosdyn::api::Vec3& point,
                                               const std::string& frame_name) {
  RobotCommand command;
  auto* gaze = command.mutable_synchronized_command()->mutable_arm_command()->mutable_arm_gaze_command();
  auto* target = gaze->mutable_target_trajectory_in_frame1()->add_points();
  *target->mutable_point() = point;
  SetArmTTL(*target->mutable_time_since_reference());
  gaze->set_frame1_name(frame_name);
  auto sent = BuildAndSendRobotCommandRequestWithPowerOn(ctx, std::move(command));
  if (!sent) {
    log_.error("failed to send arm gaze command", {{"err", sent.error()}});
    return Fail(std::move(sent.error()));
  }
  ArmPoll poll = kGazePoll;
  poll.limit = arm_position_timeout_;
  return PollArmFeedback(ctx, sent->robot_command_id(), poll);
}

// Does not poll: success means that the stop command was sent and accepted, not that the arm has
// been seen to stand still.
Status DefaultCommandClient::StopArm(const Context& ctx) {
  log_.info("stopping arm...");
  RobotCommand command;
  // The stop command has no fields to set, and the mutable call alone selects it. Without this
  // line the request would name no arm command.
  command.mutable_synchronized_command()->mutable_arm_command()->mutable_arm_stop_command();
  if (auto sent = BuildAndSendRobotCommandRequest(ctx, std::move(command)); !sent) {
    log_.error("failed to stop arm", {{"err", sent.error()}});
    return Fail(std::move(sent.error()));
  }
  log_.info("successfully stopped arm");
  return Ok();
}

Status DefaultCommandClient::OpenGripper(const Context& ctx) {
  log_.info("opening gripper...");
  // No power-on here, so opening the gripper does not by itself start the motors.
  auto sent = BuildAndSendRobotCommandRequest(ctx, GripperCommand(kGripperOpenPosition));
  if (!sent) {
    log_.error("failed to send open gripper command", {{"err", sent.error()}});
    return Fail(std::move(sent.error()));
  }
  ArmPoll poll = kOpenGripperPoll;
  poll.limit = gripper_command_timeout_;
  return PollArmFeedback(ctx, sent->robot_command_id(), poll);
}

// A maximum_torque of 0 or less means no limit of the caller's own: nothing is refused, and the
// field stays unset. With 5 the command carries 5, with 0 or -1 it carries no torque at all.
Status DefaultCommandClient::CloseGripper(const Context& ctx, double maximum_torque) {
  log_.info("closing gripper...");
  RobotCommand command = GripperCommand(kGripperClosedPosition);
  // Only a limit above 0 is sent (a NaN is not above 0).
  if (maximum_torque > 0) {
    command.mutable_synchronized_command()
        ->mutable_gripper_command()
        ->mutable_claw_gripper_command()
        ->mutable_maximum_torque()
        ->set_value(maximum_torque);
    log_.info("maximum torque value set for close gripper command", {{"maximumTorque", maximum_torque}});
  }
  // The torque had to be filled in before this, as the command is moved into the send step.
  auto sent = BuildAndSendRobotCommandRequest(ctx, std::move(command));
  if (!sent) {
    log_.error("failed to send close gripper command", {{"err", sent.error()}});
    return Fail(std::move(sent.error()));
  }
  ArmPoll poll = kCloseGripperPoll;
  poll.limit = gripper_command_timeout_;
  return PollArmFeedback(ctx, sent->robot_command_id(), poll);
}

// Manipulation of objects in images.

struct ManipulationTexts {
  // Both tables fill these by position, so a new text has to go into each table at the same place.
  std::string_view start, build_failure, cancelled, timeout, feedback_error, received, failure, poll_failure, success;
};

namespace {

// The failure text goes into the returned error, followed by the state, while poll_failure and
// received appear only in the log.
const ManipulationTexts kPickUpTexts{
    "picking up object in image...",
    "failed to build pick up object in image request",
    "context cancelled for manipulation command",
    "timed out waiting for manipulation command completion",
    "error getting feedback response for manipulation command",
    "manipulation feedback response received",
    "failed to pick up object in image",
    "failed to successfully pick up object in image",
    "successfully picked up object in image"};

const ManipulationTexts kWalkTexts{
    "walking to object in image...",
    "failed to build walk to object in image request",
    "context cancelled for walk to object in image command",
    "timed out waiting for walk to object in image command completion",
    "error getting feedback response for walk to object in image command",
    "walk to object in image feedback response received",
    "failed to walk to object in image",
    "failed to successfully walk to object in image",
    "successfully walked to object in image"};

// The members both manipulation commands share, filled from one image answer.
template <class Cmd>
void FillFromImage(Cmd& cmd, double x, double y, const bosdyn::api::ImageResponse& image) {
  // The pixel keeps its fraction: the robot takes sub-pixel coordinates.
  cmd.mutable_pixel_xy()->set_x(x * static_cast<double>(image.shot().image().cols()));
  // Rows scale y as columns scale x. On a 640 x 480 image the fractions 0.5 and 0.5 give the pixel
  // 320, 240. Nothing is clamped: an x of 1.5 gives 960, and the robot is left to refuse it.
  cmd.mutable_pixel_xy()->set_y(y * static_cast<double>(image.shot().image().rows()));
  *cmd.mutable_transforms_snapshot_for_camera() = image.shot().transforms_snapshot();
  // The frame name and the transforms snapshot come from the same shot as the pixel's size, so the
  // pixel is interpreted with the camera pose of that very image.
  cmd.set_frame_name_image_sensor(image.shot().frame_name_image_sensor());
  // A source without a pinhole model leaves camera_model unset instead of sending an empty model.
  if (image.source().has_pinhole()) {
    *cmd.mutable_camera_model() = image.source().pinhole();
  }
}

}  // namespace

// Gathers what the request needs and sends nothing to the manipulation service itself. The lease
// is fetched first, so a missing lease ends the build before an image is taken.
Result<bosdyn::api::ManipulationApiRequest> DefaultCommandClient::BuildManipulationRequest(
    const Context& ctx, double x, double y, const std::string& image_source, bool walk) {
  auto lease = lease_->GetLease();
  if (!lease) {
    return Fail(std::move(lease.error()));
  }
  // The image client is a plain pointer that may be null; the other commands do without it, so its
  // absence is an error only here.
  if (images_ == nullptr) {
    return Fail("no image client");
  }
  auto images = images_->GetImages(ctx, {image_source});
  if (!images) {
    log_.error("failed to get image source", {{"err", images.error()}, {"imageSource", image_source}});
    return Fail(std::move(images.error()));
  }
  // An answer without images is not an error of the call, so it has to be caught before front() is
  // used.
  if (images->empty()) {
    return Fail("no image responses returned");
  }
  bosdyn::api::ManipulationApiRequest request;
  *request.mutable_lease() = std::move(*lease);
  // One source was asked for, so the first response is the one used. It is a reference into
  // images, which must stay alive until the request is filled.
  const auto& first = images->front();
  if (walk) {
    auto* cmd = request.mutable_walk_to_object_in_image();
    FillFromImage(*cmd, x, y, first);
    // Only a walk carries an offset; the pick-up command is complete after FillFromImage.
    cmd->mutable_offset_distance()->set_value(kWalkToObjectOffsetDistance);
  } else {
    FillFromImage(*request.mutable_pick_object_in_image(), x, y, first);
  }
  return request;
}

// Serves both operations. The walk flag picks the texts, the kind of request and the states that
// count as an end, so it has to be handed on unchanged to each of them.
Status DefaultCommandClient::ManipulateObjectInImage(const Context& ctx, double x, double y,
                                                     const std::string& image_source, bool walk) {
  const ManipulationTexts& texts = walk ? kWalkTexts : kPickUpTexts;
  // Logged as percentages: the fraction 0.5 appears as 50.
  log_.info(texts.start, {{"xPercentage", 100 * x}, {"yPercentage", 100 * y}, {"imageSource", image_source}});
  // A manipulation moves the robot like any other command, so the pause
  // refuses it too, before the image is taken and anything is sent.
  if (IsMotionPaused()) {
    log_.error("ignoring spot command request; spot motion is paused", {{"err", Error(ErrMotionPaused)}});
    return Fail(Error(ErrMotionPaused));
  }
  auto request = BuildManipulationRequest(ctx, x, y, image_source, walk);
  if (!request) {
    log_.error(texts.build_failure, {{"err", request.error()}});
    return Fail(std::move(request.error()));
  }
  // Read once and used for the request and for each feedback call, so a SetRedialClient during the
  // wait does not change this operation. Holding the shared_ptr keeps the object alive behind the
  // raw pointer that the calls get.
  const std::shared_ptr<RedialClient> redial = Redial();
  auto response = CallUnary(ctx, service_clients_lock_, manipulation_stub_,
                            &bosdyn::api::ManipulationApiService::Stub::ManipulationApi, std::move(*request),
                            redial.get());
  if (!response) {
    log_.error("failed to complete manipulation request", {{"err", response.error()}, {"response", ""}});
    return Fail(std::move(response.error()));
  }
  const std::int32_t command_id = response->manipulation_cmd_id();
  // The limit is the gripper's timeout, for a walk as well as a pick-up, and it starts once the
  // robot has accepted the request.
  Status polled = PollUntil(
      ctx, Clock::now() + gripper_command_timeout_, texts.timeout,
      [&]() -> std::optional<Status> {
        bosdyn::api::ManipulationApiFeedbackRequest feedback_request;
        feedback_request.set_manipulation_cmd_id(command_id);
        auto feedback = CallUnary(ctx, service_clients_lock_, manipulation_stub_,
                                  &bosdyn::api::ManipulationApiService::Stub::ManipulationApiFeedback,
                                  std::move(feedback_request), redial.get());
        // Checked before the plain failure, as in PollArmFeedback, so that a cancel during the
        // call comes back as the context's status.
        if (!feedback && ctx.done()) {
          log_.error(texts.cancelled, {{"err", ctx.status().error()}});
          return ctx.status();
        }
        if (!feedback) {
          log_.error(texts.feedback_error, {{"err", feedback.error()}, {"feedbackResponse", ""}});
          log_.error(texts.poll_failure, {{"err", feedback.error()}});
          return Fail(std::move(feedback.error()));
        }
        const int state = feedback->current_state();
        const std::string name = EnumText(bosdyn::api::ManipulationFeedbackState_descriptor(), state);
        log_.debug(texts.received, {{"state", name}});
        // Only two verdicts end the wait. A pick-up that sees MANIP_STATE_DONE, for example, gets
        // kContinue and is polled again.
        switch (ManipulationVerdict(state, walk)) {
          case Verdict::kContinue:
            return std::nullopt;
          case Verdict::kSuccess:
            return Ok();
          case Verdict::kFailure: {
            log_.error(texts.failure, {{"state", name}});
            // The same error is logged and returned. For a failed grasp it reads "failed to pick
            // up object in image; state: MANIP_STATE_GRASP_FAILED".
            Error err(fmt::format("{}; state: {}", texts.failure, name));
            log_.error(texts.poll_failure, {{"err", err}});
            return Fail(std::move(err));
          }
        }
        // Each verdict returns inside the switch; this covers the path that the compiler still
        // sees after it.
        return std::nullopt;
      },
      [&](bool deadline) {
        // Both endings are logged here, unlike for the arm polls, and the status itself comes back
        // from PollUntil.
        if (deadline) {
          log_.error(texts.timeout);
        } else {
          log_.error(texts.cancelled, {{"err", ctx.status().error()}});
        }
      });
  // The ending has already been logged where it was found, so the status goes back as it is.
  if (!polled) {
    return polled;
  }
  log_.info(texts.success);
  return Ok();
}

// x and y are fractions of the image's width and height, not pixels.
Status DefaultCommandClient::PickUpObjectInImage(const Context& ctx, double x, double y,
                                                 const std::string& image_source) {
  return ManipulateObjectInImage(ctx, x, y, image_source, false);
}

// Takes the same fractions as the pick-up, and ends well at MANIP_STATE_DONE or PLACE_SUCCEEDED,
// not at a successful grasp.
Status DefaultCommandClient::WalkToObjectInImage(const Context& ctx, double x, double y,
                                                 const std::string& image_source) {
  return ManipulateObjectInImage(ctx, x, y, image_source, true);
}

}  // namespace tarvo::spot::commands_detail
