// The robot's motion and power, as the robot double serves them: the robot
// command service (commands, their feedback, behaviour faults) and the power
// service (motors, robot power, fans), with a model of motor power, command
// ids, scripted feedback and the robot's checks of each command's lease and
// end time against its own clock.
//
//   auto commands = CommandModel::Install(*robot);
//   ... the agent stands, walks, powers the motors ...
//   EXPECT_TRUE(commands->MotorsOn());
//   EXPECT_EQ(commands->Accepted(), 3);
//
// A RobotCommand is answered, in this order:
//  - its lease must be on "body", with a sequence newer than that of every
//    command accepted before, and the holder's current lease when the model
//    follows the lease model (FollowLease): otherwise status STATUS_UNKNOWN
//    with the lease use result kLeaseRefused;
//  - an end time (velocity, trajectory or arm velocity request) must lie
//    after the robot's now: otherwise STATUS_UNKNOWN (counted in
//    EndTimeRefusals());
//  - a mobility command, or a payload estimation, needs motor power:
//    otherwise STATUS_NOT_POWERED_ON. Stop, freeze and the safe power-off
//    are always accepted; the safe power-off switches the motors off.
// An accepted command gets the next id (from 1) and STATUS_OK. Its feedback
// is the script's answer, else the finished state of its kind (standing,
// sitting, at the goal and settled, payload estimated, the arm's move
// complete, the claw at its goal); an unknown id gets
// feedback with the mobility status STATUS_UNKNOWN.
//
// REQUEST_ON_MOTORS is answered STATUS_ESTOPPED while SetEstopped(true) or
// while the E-Stop it follows (FollowEstop) cuts power, else
// STATUS_IN_PROGRESS: the motors report STATE_POWERING_ON for the number of
// robot-state reads set by SetPowerOnReads (0 by default), then STATE_ON.
// Robot power-off and power cycle are answered STATUS_SUCCESS and counted.
//
// The robot state (RobotState()) stands in for the robot-state service: it
// holds the motor power and the body's pose in the "vision" frame, and counts
// its reads. Thread-safe; it lives as long as the handlers it installs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/clock.h"

namespace bosdyn::api {
class Lease;
}  // namespace bosdyn::api

namespace tarvo::testing {

class RobotDouble;

class CommandModel {
 public:
  // The lease use result status of a refused lease (a number the schema does
  // not name).
  static constexpr int kLeaseRefused = 7;
  // The power command status of a refused lease (not named by the schema
  // either).
  static constexpr int kPowerLeaseRefused = 9;

  // Serves RobotCommandService and PowerService on robot through handlers.
  static std::shared_ptr<CommandModel> Install(RobotDouble& robot);

  // Feedback for command id at its poll-th feedback request (from 1): the
  // serialised RobotCommandFeedbackResponse, or "" for the default. command
  // is the serialised RobotCommand.
  using FeedbackScript = std::function<std::string(const std::string& command, std::uint32_t id, int poll)>;
  void ScriptFeedback(FeedbackScript script);

  // Power.
  void SetMotorsOn(bool on);
  bool MotorsOn() const;
  void SetEstopped(bool estopped);
  // Ties the motors to the robot's E-Stop: while motors_may_run gives false
  // (for example [estop] { return estop->MotorsMayRun(); }) the motors are
  // off and REQUEST_ON_MOTORS is answered STATUS_ESTOPPED. Without it the
  // E-Stop never cuts power.
  void FollowEstop(std::function<bool()> motors_may_run);
  // Ties the commands and power requests to the robot's lease: one whose
  // lease lease_is_current refuses (for example [lease](const auto& l) {
  // return lease->Use(l); }) is refused as an old one, a power request with
  // the status kPowerLeaseRefused.
  void FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current);
  void SetPowerOnReads(int reads);
  // Whether the robot was powered off (REQUEST_OFF_ROBOT), and how often.
  int RobotPowerOffs() const;
  int PowerCycles() const;

  // Behaviour faults the robot holds; clearing one that it holds succeeds.
  void AddBehaviorFault(std::uint32_t id);

  // The robot state, serialised (bosdyn.api.RobotState); each call is a read.
  std::string RobotState();
  int RobotStateReads() const;
  // The body's pose in the "vision" frame (metres, radians).
  void SetBodyInVision(double x, double y, double yaw);
  // Idleness as the robot-state poller would see it.
  void SetIdle(bool idle);
  bool Idle() const;

  // Commands accepted and their refusals.
  int Accepted() const;
  int LeaseRefusals() const;
  int EndTimeRefusals() const;
  int NotPoweredRefusals() const;
  // The newest lease sequence of an accepted command.
  std::vector<std::uint32_t> NewestLease() const;
  // The end time (robot clock) of the last accepted command that carried one.
  std::optional<core::WallClock::time_point> LastEndTime() const;
  // The robot clock when that command was accepted.
  std::optional<core::WallClock::time_point> LastEndTimeArrival() const;

  struct State;
  explicit CommandModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
