// The robot command client: every robot command the agent sends (motion,
// stand, sit, body pose, go-to, stop, freeze, safe power-off, payload
// estimation), the motor and robot power, the fans and the clearing of
// behaviour faults, with the command defaults the robot does not keep for
// the agent and the operator's motion pause.
//
// Sending. SendCommand completes a caller's command with the client's
// defaults (mobility parameters, velocity limits as slew-rate limits, robot
// end times of now + ttl + clock skew: the robot's own dead-man, so a
// velocity command stops the robot at its end time when the link is lost),
// powers the motors on when the command needs them, and sends it with a
// freshly advanced lease. The whole send, power-on included, ends with the
// ttl. A command refused before the robot is reached (no time sync, bad
// command, motion paused, drag conflict, no lease) sends nothing: the pause
// and drag-mode tests run before the power-on step, so a refused command
// never switches the motors on. Stop and the freeze are never refused by the
// pause; they carry only the per-call limit of the call helper.
//
// Blocking operations (stand, sit, body pose, go-to, motors on and off,
// payload estimation) poll the robot once a second in the caller's task
// under their own limits (10 s, the go-to's ttl, 30 s, 120 s) and stop
// polling as soon as the caller's context ends.
//
// Settings (velocity limits, obstacle cushion, locomotion hint, mode) are
// whole values: each reader sees an old or a new one, never a mixture; the
// velocity limits are an immutable snapshot replaced by SetVelocityLimits.
//
// The robot-state functions (GetRobotState, IsSpotIdle, IsMotorPowerOn) and
// the redial client are set after construction; VerifyCallbacks fails until
// they are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/spot/client/authenticate/authenticate.h"
#include "internal/spot/client/images/image_client.h"
#include "internal/spot/client/lease/lease_client.h"
#include "internal/spot/client/redial-client/redial_client.h"
#include "internal/spot/client/services/services.h"
#include "internal/spot/client/time/time_client.h"

namespace bosdyn::api {
class PayloadEstimationCommand_Feedback;
class RobotCommandRequest;
class RobotState;
class SE2Pose;
class SE2VelocityLimit;
class SE3Pose;
class Vec3;
}  // namespace bosdyn::api

namespace tarvo::spot {

// "spot motion is paused"
extern const ErrorKind ErrMotionPaused;
// "power off called before power had been switched on": MotorPowerOff with
// the motors already off.
extern const ErrorKind ErrAlreadyPoweredOff;

using GetRobotStateFunc = std::function<Result<bosdyn::api::RobotState>(const Context&)>;
using IsIdleFunc = std::function<bool()>;
using IsMotorPowerOnFunc = std::function<bool()>;

// Poll period of every feedback and robot-state wait.
inline constexpr std::chrono::seconds kCommandFeedbackPollPeriod{1};
inline constexpr std::chrono::seconds kStandSitTimeout{10};
inline constexpr std::chrono::seconds kMotorPowerTimeout{30};
inline constexpr std::chrono::seconds kPayloadEstimationTimeout{120};
// The wait after the freeze of StandAndFreeze.
inline constexpr std::chrono::seconds kFreezeWaitTime{5};
// The feedback limits of the arm moves (named positions, Cartesian, gaze) and
// of the gripper and manipulation commands. A limit ends the agent's wait,
// not the motion: the robot is not told to stop.
inline constexpr std::chrono::seconds kArmPositionTimeout{10};
inline constexpr std::chrono::seconds kGripperCommandTimeout{30};
// The time_since_reference of every arm and gripper trajectory point.
inline constexpr std::chrono::seconds kArmCommandTTL{5};
// The hand's target frame of MoveArmToCartesianPosition.
inline constexpr std::string_view kArmCartesianRootFrame = "flat_body";
// The claw positions of the gripper commands (radians).
inline constexpr double kGripperOpenPosition = -1.5708;
inline constexpr double kGripperClosedPosition = 0.0;
// What a walk to an object in an image stops short of it (metres).
inline constexpr float kWalkToObjectOffsetDistance = 0.5F;

// The defaults of a new client.
inline constexpr double kDefaultObstacleCushion = 0.075;
inline constexpr double kDefaultMaxLinearVelocity = 2;
inline constexpr double kDefaultMaxAngularVelocity = 1.5;

// The agent's own motion mode.
enum class SpotMode : int { kUnset = 0, kWalk = 1, kStairs = 2, kStand = 3 };

// The argument of SetFanPower and the body of "power/fan/setPower".
struct FanPowerParams {
  std::int32_t PercentPower = 0;  // "percent_power", sent unchanged
  std::string Duration;           // "duration": duration text such as "1m30s"
};

class CommandClient {
 public:
  virtual ~CommandClient() = default;

  // Offers the 12 arm services ("arm/..."), in their fixed order; only for a
  // robot that carries an arm.
  virtual void OfferArmServices(integration::Face& face) = 0;
  // Offers the 23 motion and power services, in their fixed order.
  virtual void OfferServices(integration::Face& face) = 0;
  virtual Status ClearBehaviorFault(const Context& ctx, std::uint32_t fault_id) = 0;
  // Closes the claw; a maximum torque above 0 is sent as the claw's limit.
  // The wait goes on while the claw applies force (closed on an object).
  virtual Status CloseGripper(const Context& ctx, double maximum_torque) = 0;
  // Replaces the three stubs; a failed dial keeps the old ones.
  virtual Status Dial() = 0;
  virtual Result<bosdyn::api::PayloadEstimationCommand_Feedback> EstimatePayloadProperties(const Context& ctx) = 0;
  virtual bool GetDragMode() const = 0;
  virtual std::string GetLocomotionHint() const = 0;
  virtual double GetObstacleCushion() const = 0;
  virtual std::string GetSpotMode() const = 0;
  virtual Result<std::shared_ptr<const bosdyn::api::SE2VelocityLimit>> GetVelocityLimits() const = 0;
  // Points the hand at the point, given in the named frame (sent unchecked).
  virtual Status GazeArmAtPosition(const Context& ctx, const bosdyn::api::Vec3& point,
                                   const std::string& frame_name) = 0;
  // Walks to the pose in the frame within ttl; a "body" target is fixed in
  // the "vision" frame from one robot state.
  virtual Status GoTo_Blocking(const Context& ctx, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                               std::chrono::nanoseconds ttl) = 0;
  virtual bool IsMotionPaused() const = 0;
  // The arm moves power the motors on and wait for the arm's feedback within
  // kArmPositionTimeout. The Cartesian pose is the hand's in "flat_body",
  // sent unchanged; a null pose sends a trajectory point without one.
  virtual Status MoveArmToCarryPosition(const Context& ctx) = 0;
  virtual Status MoveArmToCartesianPosition(const Context& ctx, const bosdyn::api::SE3Pose* pose) = 0;
  virtual Status MoveArmToReadyPosition(const Context& ctx) = 0;
  virtual Status MoveArmToStowPosition(const Context& ctx) = 0;
  // ErrAlreadyPoweredOff, sending nothing, while IsMotorPowerOn says off.
  virtual Status MotorPowerOff(const Context& ctx) = 0;
  virtual Status MotorPowerOn(const Context& ctx) = 0;
  virtual Status OpenGripper(const Context& ctx) = 0;
  // Stops the robot and refuses motion until ResumeMotion; a failed stop
  // leaves the client unpaused. IsMotionPaused waits while it runs.
  virtual Status PauseMotion(const Context& ctx) = 0;
  // Picks up (or walks to) the object at the fractions x, y of the width and
  // height of a fresh image of the source: the pixel is x * cols, y * rows of
  // that image, sent as is. Refused while motion is paused, before the image
  // is taken. The wait for the robot's outcome has kGripperCommandTimeout.
  virtual Status PickUpObjectInImage(const Context& ctx, double x, double y, const std::string& image_source) = 0;
  // pose may be null ("invalid quaternion").
  virtual Status PoseBody_Blocking(const Context& ctx, const bosdyn::api::SE3Pose* pose) = 0;
  virtual void ResumeMotion() = 0;
  // Only request->command() is used; its synchronized part is completed in
  // place. request may be null.
  virtual Status SendCommand(const Context& ctx, bosdyn::api::RobotCommandRequest* request,
                             std::chrono::nanoseconds ttl) = 0;
  // Arm drag mode: while on, an empty arm drag request goes into every
  // synchronized command.
  virtual void SetDragMode(bool on) = 0;
  virtual Status SetFanPower(const Context& ctx, const FanPowerParams* params) = 0;
  virtual void SetIsIdleFunc(IsIdleFunc f) = 0;
  virtual void SetIsMotorPowerOnFunc(IsMotorPowerOnFunc f) = 0;
  // A bosdyn.api.spot.LocomotionHint value; gives its name.
  virtual Result<std::string> SetLocomotionHint(int hint) = 0;
  virtual Status SetObstacleCushion(double metres) = 0;
  virtual void SetRedialClient(std::shared_ptr<RedialClient> redial) = 0;
  virtual void SetRobotStateFunc(GetRobotStateFunc f) = 0;
  // "WALK", "STAIRS" or "STAND" in any case; gives the canonical name.
  virtual Result<std::string> SetSpotMode(std::string_view mode) = 0;
  // Stores a copy of limits as the new snapshot; limits may be null.
  virtual Status SetVelocityLimits(const bosdyn::api::SE2VelocityLimit* limits) = 0;
  virtual Status Sit_Blocking(const Context& ctx) = 0;
  virtual Status SpotPowerCycle(const Context& ctx) = 0;
  virtual Status SpotPowerOff(const Context& ctx) = 0;
  virtual Status StandAndFreeze(const Context& ctx) = 0;
  virtual Status Stand_Blocking(const Context& ctx) = 0;
  virtual Status Stop(const Context& ctx) = 0;
  // Sends an arm stop without powering the motors on; no feedback is awaited.
  virtual Status StopArm(const Context& ctx) = 0;
  virtual Status VerifyCallbacks() const = 0;
  virtual Status WalkToObjectInImage(const Context& ctx, double x, double y, const std::string& image_source) = 0;
};

// Sets the defaults and dials; a dial error makes no client.
Result<std::unique_ptr<CommandClient>> NewCommandClient(TimeClient* time,
                                                        LeaseClient* lease,
                                                        ImageClient* images, DialFunc dial,
                                                        logging::Logger log);

}  // namespace tarvo::spot
