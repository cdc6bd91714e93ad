/*
 * Plays the robot's command and power services over one mutex-guarded State shared by the
 * installed handlers and the model. A RobotCommand passes lease, end-time and power checks in that
 * order, and only an accepted one is stored under a new id; RobotCommandFeedback looks it up and
 * answers from the test's script or as already finished. The motor state ties the calls together,
 * since power requests, commands, state reads and the E-Stop hook all use or change it. The lease
 * and E-Stop hooks run with the mutex held, so calling the model from inside them would lock it a
 * second time; the feedback script runs without it.
 */
#include "testing/spot/robot_double_commands.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/power.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

using bosdyn::api::PowerState;
using bosdyn::api::RobotCommand;
using bosdyn::api::RobotCommandResponse;

struct CommandModel::State {
  // Not owned. Command reads the robot clock through it, so the double must be alive whenever a
  // command is handled.
  RobotDouble* robot = nullptr;
  mutable core::Mutex mu;
  PowerState::MotorPowerState motors TARVO_GUARDED_BY(mu) = PowerState::STATE_OFF;
  // How many more RobotState reads still show the motors as powering on; loaded from
  // power_on_reads when a power-on starts.
  int powering_reads_left TARVO_GUARDED_BY(mu) = 0;
  int power_on_reads TARVO_GUARDED_BY(mu) = 0;
  bool estopped TARVO_GUARDED_BY(mu) = false;
  int robot_power_offs TARVO_GUARDED_BY(mu) = 0;
  int power_cycles TARVO_GUARDED_BY(mu) = 0;
  std::set<std::uint32_t> faults TARVO_GUARDED_BY(mu);
  int state_reads TARVO_GUARDED_BY(mu) = 0;
  double body_x TARVO_GUARDED_BY(mu) = 0;
  double body_y TARVO_GUARDED_BY(mu) = 0;
  double body_yaw TARVO_GUARDED_BY(mu) = 0;
  bool idle TARVO_GUARDED_BY(mu) = true;
  std::uint32_t next_id TARVO_GUARDED_BY(mu) = 1;
  std::map<std::uint32_t, std::string> commands TARVO_GUARDED_BY(mu);  // id to its serialised RobotCommand
  std::map<std::uint32_t, int> polls TARVO_GUARDED_BY(mu);
  // The lease sequence of the last accepted command, empty until there is one. An empty sequence
  // sorts before every non-empty one, so the first command passes the comparison.
  std::vector<std::uint32_t> newest_lease TARVO_GUARDED_BY(mu);
  int accepted TARVO_GUARDED_BY(mu) = 0;
  int lease_refusals TARVO_GUARDED_BY(mu) = 0;
  int end_time_refusals TARVO_GUARDED_BY(mu) = 0;
  int not_powered_refusals TARVO_GUARDED_BY(mu) = 0;
  // This and the arrival below are both in robot time and are set together from the same command,
  // so a test can subtract one from the other.
  std::optional<core::WallClock::time_point> last_end_time TARVO_GUARDED_BY(mu);
  std::optional<core::WallClock::time_point> last_end_time_arrival TARVO_GUARDED_BY(mu);
  FeedbackScript script TARVO_GUARDED_BY(mu);
  std::function<bool()> motors_may_run TARVO_GUARDED_BY(mu);
  std::function<bool(const bosdyn::api::Lease&)> lease_is_current TARVO_GUARDED_BY(mu);

  // Whether the robot's E-Stop cuts motor power now; the motors are off
  // then.
  bool EstopCuts() TARVO_REQUIRES(mu) {
    // Without a hook nothing is cut. A cut lasts: the motors stay off after the hook allows them
    // again, until a power-on request or SetMotorsOn. The hook is asked only when some call needs
    // the motor state, so a cut that comes and goes between two such calls leaves no trace.
    if (motors_may_run && !motors_may_run()) {
      motors = PowerState::STATE_OFF;
      return true;
    }
    return false;
  }

  // Adds seconds and nanoseconds before casting to the clock's own tick, so 5 s and 250,000,000 ns
  // become 5.25 s after its epoch.
  static core::WallClock::time_point Robot(const google::protobuf::Timestamp& t) {
    return core::WallClock::time_point(std::chrono::duration_cast<core::WallClock::duration>(
        std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
  }

  // The end time a command carries, if any.
  static std::optional<google::protobuf::Timestamp> EndTime(const RobotCommand& command) {
    if (!command.has_synchronized_command()) {
      return std::nullopt;
    }
    const auto& sync = command.synchronized_command();
    // Mobility is looked at before the arm, so its end time is the one used when both carry one. A
    // request that leaves end_time unset yields the zero Timestamp, not nullopt, and Command then
    // takes it as already past unless the robot clock stands before its epoch.
    if (sync.mobility_command().has_se2_velocity_request()) {
      return sync.mobility_command().se2_velocity_request().end_time();
    }
    if (sync.mobility_command().has_se2_trajectory_request()) {
      return sync.mobility_command().se2_trajectory_request().end_time();
    }
    if (sync.arm_command().has_arm_velocity_command()) {
      return sync.arm_command().arm_velocity_command().end_time();
    }
    return std::nullopt;
  }

  // Of the full-body commands only payload estimation needs the motors on, so a safe power-off is
  // accepted with them off. Of the synchronized ones, those with a mobility part need them, sit
  // and stand included; arm or gripper alone does not.
  static bool NeedsPower(const RobotCommand& command) {
    if (command.has_full_body_command()) {
      return command.full_body_command().has_payload_estimation_request();
    }
    return command.has_synchronized_command() && command.synchronized_command().has_mobility_command();
  }

  RobotCommandResponse Command(const bosdyn::api::RobotCommandRequest& request) TARVO_REQUIRES(mu) {
    (void)EstopCuts();
    RobotCommandResponse response;
    const auto& lease = request.lease();
    const std::vector<std::uint32_t> seq(lease.sequence().begin(), lease.sequence().end());
    // The sequence must be strictly newer than the last accepted one. After {1, 3}, both {1, 4}
    // and {1, 3, 1} pass, while {1, 2} and {1, 3} again are refused, so a client has to advance
    // its lease for each command. The FollowLease hook, when set, can refuse a lease on top of
    // that.
    if (lease.resource() != "body" || seq.empty() ||
        !std::lexicographical_compare(newest_lease.begin(), newest_lease.end(), seq.begin(), seq.end()) ||
        (lease_is_current && !lease_is_current(lease))) {
      ++lease_refusals;
      response.mutable_lease_use_result()->set_status(static_cast<bosdyn::api::LeaseUseResult::Status>(kLeaseRefused));
      return response;
    }
    response.mutable_lease_use_result()->set_status(bosdyn::api::LeaseUseResult::STATUS_OK);
    // Read once, so the end-time check and the recorded arrival use the same instant.
    const auto now = robot->RobotNow();
    const auto end = EndTime(request.command());
    // An end time equal to now already counts as past. The answer then carries the lease result
    // but no command id.
    if (end && Robot(*end) <= now) {
      ++end_time_refusals;
      return response;
    }
    // EstopCuts ran at the top, so a cut by the E-Stop hook already shows in motors here.
    if (NeedsPower(request.command()) && motors != PowerState::STATE_ON) {
      ++not_powered_refusals;
      response.set_status(RobotCommandResponse::STATUS_NOT_POWERED_ON);
      return response;
    }
    // Recorded only after all checks have passed, so a command refused for its end time or for
    // lack of power can be sent again under the same lease sequence.
    newest_lease = seq;
    // A command without an end time leaves the earlier pair in place.
    if (end) {
      last_end_time = Robot(*end);
      last_end_time_arrival = now;
    }
    // Takes effect as soon as the command is accepted; there is no sit-down phase to poll for.
    if (request.command().full_body_command().has_safe_power_off_request()) {
      motors = PowerState::STATE_OFF;
    }
    ++accepted;
    const std::uint32_t id = next_id++;
    // Kept serialised because the feedback script receives it in that form; without a scripted
    // answer the feedback handler parses it again.
    commands[id] = request.command().SerializeAsString();
    response.set_status(RobotCommandResponse::STATUS_OK);
    response.set_robot_command_id(id);
    return response;
  }

  // Builds the feedback of a command that has reached its goal, so without a script the first poll
  // already shows the end.
  static bosdyn::api::RobotCommandFeedbackResponse Finished(const RobotCommand& command) {
    bosdyn::api::RobotCommandFeedbackResponse response;
    auto* feedback = response.mutable_feedback();
    if (command.has_full_body_command()) {
      auto* full = feedback->mutable_full_body_feedback();
      if (command.full_body_command().has_payload_estimation_request()) {
        full->mutable_payload_estimation_feedback()->set_status(
            bosdyn::api::PayloadEstimationCommand_Feedback::STATUS_COMPLETED);
        full->mutable_payload_estimation_feedback()->set_progress(1);
      }
      return response;
    }
    const auto& sync = command.synchronized_command();
    // Arm and gripper feedback returns from this branch, so the mobility feedback further down is
    // only for commands with neither part.
    if (sync.has_arm_command() || sync.has_gripper_command()) {
      auto* arm = feedback->mutable_synchronized_feedback()->mutable_arm_command_feedback();
      if (sync.arm_command().has_named_arm_position_command()) {
        arm->mutable_named_arm_position_feedback()->set_status(
            bosdyn::api::NamedArmPositionsCommand_Feedback::STATUS_COMPLETE);
      } else if (sync.arm_command().has_arm_cartesian_command()) {
        arm->mutable_arm_cartesian_feedback()->set_status(
            bosdyn::api::ArmCartesianCommand_Feedback::STATUS_TRAJECTORY_COMPLETE);
      } else if (sync.arm_command().has_arm_gaze_command()) {
        arm->mutable_arm_gaze_feedback()->set_status(bosdyn::api::GazeCommand_Feedback::STATUS_TRAJECTORY_COMPLETE);
      }
      if (sync.has_gripper_command()) {
        feedback->mutable_synchronized_feedback()
            ->mutable_gripper_command_feedback()
            ->mutable_claw_gripper_feedback()
            ->set_status(bosdyn::api::ClawGripperCommand_Feedback::STATUS_AT_GOAL);
      }
      return response;
    }
    auto* mobility = feedback->mutable_synchronized_feedback()->mutable_mobility_command_feedback();
    // The overall status stays at processing even at the goal, so a client has to read the stand,
    // sit or trajectory feedback to see that the motion has ended.
    mobility->set_status(bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
    const auto& request = command.synchronized_command().mobility_command();
    if (request.has_stand_request()) {
      mobility->mutable_stand_feedback()->set_status(bosdyn::api::StandCommand_Feedback::STATUS_IS_STANDING);
    } else if (request.has_sit_request()) {
      mobility->mutable_sit_feedback()->set_status(bosdyn::api::SitCommand_Feedback::STATUS_IS_SITTING);
    } else if (request.has_se2_trajectory_request()) {
      auto* trajectory = mobility->mutable_se2_trajectory_feedback();
      trajectory->set_status(bosdyn::api::SE2TrajectoryCommand_Feedback::STATUS_AT_GOAL);
      trajectory->set_final_goal_status(bosdyn::api::SE2TrajectoryCommand_Feedback::FINAL_GOAL_STATUS_ACHIEVABLE);
      trajectory->set_body_movement_status(bosdyn::api::SE2TrajectoryCommand_Feedback::BODY_STATUS_SETTLED);
    } else if (request.has_se2_velocity_request()) {
      // The mutable call alone marks this feedback as present; no field in it is set.
      mobility->mutable_se2_velocity_feedback();
    }
    return response;
  }
};

std::shared_ptr<CommandModel> CommandModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  state->robot = &robot;
  robot.Handle("/bosdyn.api.RobotCommandService/RobotCommand", [state](const RobotDouble::Call& call) {
    bosdyn::api::RobotCommandRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    return RobotDouble::Reply::Of(state->Command(request));
  });
  robot.Handle("/bosdyn.api.RobotCommandService/RobotCommandFeedback", [state](const RobotDouble::Call& call) {
    bosdyn::api::RobotCommandFeedbackRequest request;
    (void)call.Request(request);
    // The command, script and poll number are copied under the lock and used after its release, so
    // a script may call the model's own methods and a slow one does not hold up other calls.
    std::string command;
    FeedbackScript script;
    int poll = 0;
    {
      const core::MutexLock held(state->mu);
      const auto it = state->commands.find(request.robot_command_id());
      if (it == state->commands.end()) {
        // A poll for an id that was not given out is answered at once, without being counted or
        // shown to the script.
        bosdyn::api::RobotCommandFeedbackResponse unknown;
        unknown.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback()->set_status(
            bosdyn::api::RobotCommandFeedbackStatus::STATUS_UNKNOWN);
        return RobotDouble::Reply::Of(unknown);
      }
      command = it->second;
      // Counted per command id from 1, as the map starts a new entry at 0.
      poll = ++state->polls[request.robot_command_id()];
      script = state->script;
    }
    if (script) {
      // The script's bytes go out as they are, without being parsed. An empty string hands the
      // poll to Finished, so a script that returns bytes only while poll < 3 lets the command
      // finish at the third poll.
      if (std::string scripted = script(command, request.robot_command_id(), poll); !scripted.empty()) {
        RobotDouble::Reply reply;
        reply.responses.push_back(std::move(scripted));
        return reply;
      }
    }
    RobotCommand parsed;
    (void)parsed.ParseFromString(command);
    return RobotDouble::Reply::Of(State::Finished(parsed));
  });
  robot.Handle("/bosdyn.api.RobotCommandService/ClearBehaviorFault", [state](const RobotDouble::Call& call) {
    bosdyn::api::ClearBehaviorFaultRequest request;
    (void)call.Request(request);
    bosdyn::api::ClearBehaviorFaultResponse response;
    const core::MutexLock held(state->mu);
    // erase returns 1 only while the fault is present, so clearing the same id a second time
    // answers STATUS_NOT_CLEARED.
    response.set_status(state->faults.erase(request.behavior_fault_id()) == 1
                            ? bosdyn::api::ClearBehaviorFaultResponse::STATUS_CLEARED
                            : bosdyn::api::ClearBehaviorFaultResponse::STATUS_NOT_CLEARED);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.PowerService/PowerCommand", [state](const RobotDouble::Call& call) {
    bosdyn::api::PowerCommandRequest request;
    (void)call.Request(request);
    bosdyn::api::PowerCommandResponse response;
    const core::MutexLock held(state->mu);
    // Power, like a command, is the lease holder's: an old lease changes
    // nothing and is answered with a status of its own.
    if (state->lease_is_current && !state->lease_is_current(request.lease())) {
      // Counted together with the refusals of RobotCommand. The sequence is not compared with
      // newest_lease here, so without a FollowLease hook no power request is refused for its
      // lease.
      ++state->lease_refusals;
      response.set_status(static_cast<bosdyn::api::PowerCommandStatus>(kPowerLeaseRefused));
      return RobotDouble::Reply::Of(response);
    }
    switch (request.request()) {
      case bosdyn::api::PowerCommandRequest::REQUEST_ON_MOTORS:
        // Either source refuses the power-on. The hook also turns the motors off, while the
        // SetEstopped flag leaves them as they are.
        if (state->EstopCuts() || state->estopped) {
          response.set_status(bosdyn::api::STATUS_ESTOPPED);
          break;
        }
        // Answered as in progress even when the motors are already on or come on at once; the
        // state reads tell when they are.
        response.set_status(bosdyn::api::STATUS_IN_PROGRESS);
        // A repeated request while the motors are still powering on starts the count of reads
        // again; one sent when they are on changes nothing.
        if (state->motors != PowerState::STATE_ON) {
          state->powering_reads_left = state->power_on_reads;
          state->motors = state->power_on_reads > 0 ? PowerState::STATE_POWERING_ON : PowerState::STATE_ON;
        }
        break;
      case bosdyn::api::PowerCommandRequest::REQUEST_OFF_ROBOT:
        // The request is only counted and the motors go off; the double itself keeps serving
        // calls.
        ++state->robot_power_offs;
        state->motors = PowerState::STATE_OFF;
        response.set_status(bosdyn::api::STATUS_SUCCESS);
        break;
      case bosdyn::api::PowerCommandRequest::REQUEST_CYCLE_ROBOT:
        ++state->power_cycles;
        state->motors = PowerState::STATE_OFF;
        response.set_status(bosdyn::api::STATUS_SUCCESS);
        break;
      // Any other request leaves the motors and the counters untouched.
      default:
        response.set_status(bosdyn::api::STATUS_UNKNOWN);
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.PowerService/FanPowerCommand", [](const RobotDouble::Call&) {
    bosdyn::api::FanPowerCommandResponse response;
    response.set_status(bosdyn::api::FanPowerCommandResponse::STATUS_OK);
    return RobotDouble::Reply::Of(response);
  });
  return std::make_shared<CommandModel>(state);
}

void CommandModel::ScriptFeedback(FeedbackScript script) {
  const core::MutexLock held(state_->mu);
  state_->script = std::move(script);
}

// Skips the powering-on phase and the SetEstopped flag; a FollowEstop hook that forbids the motors
// still turns them off at its next check.
void CommandModel::SetMotorsOn(bool on) {
  const core::MutexLock held(state_->mu);
  state_->motors = on ? PowerState::STATE_ON : PowerState::STATE_OFF;
}

// Asks the E-Stop hook first, so despite being const it can switch the motors off. Motors still
// powering on count as not on.
bool CommandModel::MotorsOn() const {
  const core::MutexLock held(state_->mu);
  (void)state_->EstopCuts();
  return state_->motors == PowerState::STATE_ON;
}

// The hook is called with mu held, for commands and power requests alike. An empty function
// removes the check.
void CommandModel::FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current) {
  const core::MutexLock held(state_->mu);
  state_->lease_is_current = std::move(lease_is_current);
}

void CommandModel::FollowEstop(std::function<bool()> motors_may_run) {
  const core::MutexLock held(state_->mu);
  state_->motors_may_run = std::move(motors_may_run);
}

// Affects only later power-on requests; motors that are on keep running.
void CommandModel::SetEstopped(bool estopped) {
  const core::MutexLock held(state_->mu);
  state_->estopped = estopped;
}

// Used at the next power-on; one already under way keeps the count it started with. With 0 the
// motors are on at once.
void CommandModel::SetPowerOnReads(int reads) {
  const core::MutexLock held(state_->mu);
  state_->power_on_reads = reads;
}

int CommandModel::RobotPowerOffs() const {
  const core::MutexLock held(state_->mu);
  return state_->robot_power_offs;
}

int CommandModel::PowerCycles() const {
  const core::MutexLock held(state_->mu);
  return state_->power_cycles;
}

// Faults form a set, so adding an id twice still takes one clear to remove it.
void CommandModel::AddBehaviorFault(std::uint32_t id) {
  const core::MutexLock held(state_->mu);
  state_->faults.insert(id);
}

// Returns a serialised RobotState. Each call counts as a read and moves a power-on one step
// forward, so reading more often makes it finish sooner.
std::string CommandModel::RobotState() {
  bosdyn::api::RobotState robot_state;
  const core::MutexLock held(state_->mu);
  ++state_->state_reads;
  (void)state_->EstopCuts();
  // The count drops only while powering on, as && stops before it otherwise. With power_on_reads
  // at 2 it goes 1, 0, -1: two reads show powering on and the third shows on.
  if (state_->motors == PowerState::STATE_POWERING_ON && --state_->powering_reads_left < 0) {
    state_->motors = PowerState::STATE_ON;
  }
  robot_state.mutable_power_state()->set_motor_power_state(state_->motors);
  auto& edges = *robot_state.mutable_kinematic_state()->mutable_transforms_snapshot()->mutable_child_to_parent_edge_map();
  // The snapshot holds this single edge, the pose of body in vision; no other frame can be looked
  // up in it.
  auto& body = edges["body"];
  body.set_parent_frame_name("vision");
  auto* pose = body.mutable_parent_tform_child();
  pose->mutable_position()->set_x(state_->body_x);
  pose->mutable_position()->set_y(state_->body_y);
  pose->mutable_position()->set_z(0);
  // A turn about z as a quaternion takes half the angle, and x and y stay at their default 0. A
  // yaw of pi/2 gives z and w of about 0.707 each.
  pose->mutable_rotation()->set_z(std::sin(state_->body_yaw / 2));
  pose->mutable_rotation()->set_w(std::cos(state_->body_yaw / 2));
  return robot_state.SerializeAsString();
}

int CommandModel::RobotStateReads() const {
  const core::MutexLock held(state_->mu);
  return state_->state_reads;
}

// The yaw is in radians, as it goes straight into sin and cos. The new pose shows from the next
// RobotState on.
void CommandModel::SetBodyInVision(double x, double y, double yaw) {
  const core::MutexLock held(state_->mu);
  state_->body_x = x;
  state_->body_y = y;
  state_->body_yaw = yaw;
}

// Kept only for Idle() to return; it has no effect on commands or motors here.
void CommandModel::SetIdle(bool idle) {
  const core::MutexLock held(state_->mu);
  state_->idle = idle;
}

bool CommandModel::Idle() const {
  const core::MutexLock held(state_->mu);
  return state_->idle;
}

int CommandModel::Accepted() const {
  const core::MutexLock held(state_->mu);
  return state_->accepted;
}

int CommandModel::LeaseRefusals() const {
  const core::MutexLock held(state_->mu);
  return state_->lease_refusals;
}

int CommandModel::EndTimeRefusals() const {
  const core::MutexLock held(state_->mu);
  return state_->end_time_refusals;
}

int CommandModel::NotPoweredRefusals() const {
  const core::MutexLock held(state_->mu);
  return state_->not_powered_refusals;
}

// Empty until a command has been accepted; refused commands do not change it.
std::vector<std::uint32_t> CommandModel::NewestLease() const {
  const core::MutexLock held(state_->mu);
  return state_->newest_lease;
}

std::optional<core::WallClock::time_point> CommandModel::LastEndTime() const {
  const core::MutexLock held(state_->mu);
  return state_->last_end_time;
}

std::optional<core::WallClock::time_point> CommandModel::LastEndTimeArrival() const {
  const core::MutexLock held(state_->mu);
  return state_->last_end_time_arrival;
}

}  // namespace tarvo::testing
