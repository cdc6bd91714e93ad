// The command client's implementation, shared by its files (the commands in
// command_client.cpp, the platform services in command_services.cpp).
// Internal to this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bosdyn/api/manipulation_api.grpc.pb.h"
#include "bosdyn/api/power.grpc.pb.h"
#include "bosdyn/api/robot_command.grpc.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "bosdyn/api/spot/robot_command.pb.h"
#include "corelib/core/clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/weak.h"
#include "internal/shared/integration/service_call.h"
#include "internal/spot/client/client-base/client_base.h"
#include "internal/spot/client/commands/command_client.h"

namespace tarvo::spot::commands_detail {

// Parses a duration text: one or more decimal numbers (fractions allowed),
// each with a unit among "ns", "us", "µs", "ms", "s", "m", "h", after an
// optional sign ("1m30s", "-1.5h"). Nothing else is a duration.
Result<std::chrono::nanoseconds> ParseDurationText(std::string_view text);

// The shortest decimal text that reads back as the same double.
std::string ShortestText(double value);

// One feedback poll of an arm or gripper command, and the texts of a
// manipulation command (command_arm.cpp).
struct ArmPoll;
struct ManipulationTexts;

class DefaultCommandClient final : public ClientBase<CommandClient> {
 public:
  DefaultCommandClient(TimeClient* time, LeaseClient* lease,
                       ImageClient* images, DialFunc dial, logging::Logger log);

  // Service calls under way end before anything they use goes.
  ~DefaultCommandClient() override { weak_.Invalidate(); }

  Status SetDefaultValues();

  void OfferArmServices(integration::Face& face) override;
  void OfferServices(integration::Face& face) override;
  Status ClearBehaviorFault(const Context& ctx, std::uint32_t fault_id) override;
  Status Dial() override;
  Result<bosdyn::api::PayloadEstimationCommand_Feedback> EstimatePayloadProperties(const Context& ctx) override;
  bool GetDragMode() const override;
  std::string GetLocomotionHint() const override;
  double GetObstacleCushion() const override { return obstacle_cushion_.load(); }
  std::string GetSpotMode() const override;
  Result<std::shared_ptr<const bosdyn::api::SE2VelocityLimit>> GetVelocityLimits() const override;
  Status GoTo_Blocking(const Context& ctx, const std::string& frame, const bosdyn::api::SE2Pose& pose,
                       std::chrono::nanoseconds ttl) override;
  bool IsMotionPaused() const override;
  Status CloseGripper(const Context& ctx, double maximum_torque) override;
  Status GazeArmAtPosition(const Context& ctx, const bosdyn::api::Vec3& point, const std::string& frame_name) override;
  Status MoveArmToCarryPosition(const Context& ctx) override;
  Status MoveArmToCartesianPosition(const Context& ctx, const bosdyn::api::SE3Pose* pose) override;
  Status MoveArmToReadyPosition(const Context& ctx) override;
  Status MoveArmToStowPosition(const Context& ctx) override;
  Status MotorPowerOff(const Context& ctx) override;
  Status OpenGripper(const Context& ctx) override;
  Status PickUpObjectInImage(const Context& ctx, double x, double y, const std::string& image_source) override;
  Status StopArm(const Context& ctx) override;
  Status WalkToObjectInImage(const Context& ctx, double x, double y, const std::string& image_source) override;
  Status MotorPowerOn(const Context& ctx) override;
  Status PauseMotion(const Context& ctx) override;
  Status PoseBody_Blocking(const Context& ctx, const bosdyn::api::SE3Pose* pose) override;
  void ResumeMotion() override;
  Status SendCommand(const Context& ctx, bosdyn::api::RobotCommandRequest* request,
                     std::chrono::nanoseconds ttl) override;
  void SetDragMode(bool on) override;
  Status SetFanPower(const Context& ctx, const FanPowerParams* params) override;
  void SetIsIdleFunc(IsIdleFunc f) override;
  void SetIsMotorPowerOnFunc(IsMotorPowerOnFunc f) override;
  Result<std::string> SetLocomotionHint(int hint) override;
  Status SetObstacleCushion(double metres) override;
  void SetRobotStateFunc(GetRobotStateFunc f) override;
  Result<std::string> SetSpotMode(std::string_view mode) override;
  Status SetVelocityLimits(const bosdyn::api::SE2VelocityLimit* limits) override;
  Status Sit_Blocking(const Context& ctx) override;
  Status SpotPowerCycle(const Context& ctx) override;
  Status SpotPowerOff(const Context& ctx) override;
  Status StandAndFreeze(const Context& ctx) override;
  Status Stand_Blocking(const Context& ctx) override;
  Status Stop(const Context& ctx) override;
  Status VerifyCallbacks() const override;

 private:
  using Clock = core::SteadyClock;
  enum class Wake { kTick, kDeadline, kDone };

  // The injected functions, read together.
  struct Wiring {
    GetRobotStateFunc get_robot_state;
    IsIdleFunc is_idle;
    IsMotorPowerOnFunc is_motor_power_on;
  };
  Wiring Wired() const;

  // Waits one poll period, or until the deadline when that comes first.
  Wake WaitForTick(const Context& ctx, std::optional<Clock::time_point> deadline) const;
  // Runs step once every poll period until it gives an outcome; fails with
  // timed_out once the deadline passes first, and with ctx's status when ctx
  // ends first.
  // ended, when given, learns how a wait ended before its error is returned:
  // true at the deadline, false when ctx ended.
  Status PollUntil(const Context& ctx, Clock::time_point deadline, std::string_view timed_out,
                   const std::function<std::optional<Status>()>& step,
                   const std::function<void(bool deadline)>& ended = nullptr) const;

  // Parameter completion.
  Status FillSynchronizedCommandParameters(bosdyn::api::RobotCommand& command, std::chrono::nanoseconds ttl);
  Status FillMobilityCommandParameters(bosdyn::api::MobilityCommand_Request& mobility, std::chrono::nanoseconds ttl);
  void FillVelocityRequestParameters(bosdyn::api::MobilityCommand_Request& mobility,
                                     bosdyn::api::spot::MobilityParams& params, std::chrono::nanoseconds ttl);
  Status CompileMobilityParams(bosdyn::api::spot::MobilityParams* params, google::protobuf::Any& packed) const;
  static bool IsZeroVelocityCommand(const bosdyn::api::RobotCommand& command);

  // The refusals of the common send step that need no robot: the pause and
  // the drag-mode insert.
  Status CheckPauseAndInsertDrag(bosdyn::api::RobotCommand& command);
  Result<bosdyn::api::RobotCommandResponse> BuildAndSendRobotCommandRequestWithPowerOn(
      const Context& ctx, bosdyn::api::RobotCommand command);
  Result<bosdyn::api::RobotCommandResponse> BuildAndSendRobotCommandRequest(const Context& ctx,
                                                                            bosdyn::api::RobotCommand command);
  // The lease, the request and the call, after the refusals.
  Result<bosdyn::api::RobotCommandResponse> SendChecked(const Context& ctx, bosdyn::api::RobotCommand command);
  Status SendRobotCommandRequest(const Context& ctx, bosdyn::api::RobotCommand command);

  Result<bosdyn::api::RobotCommandResponse> RobotCommandRPC(const Context& ctx,
                                                            const bosdyn::api::RobotCommandRequest& request);
  Result<bosdyn::api::RobotCommandFeedbackResponse> RobotCommandFeedbackRPC(const Context& ctx,
                                                                            std::uint32_t command_id);
  Result<bosdyn::api::PowerCommandResponse> PowerCommandRPC(const Context& ctx,
                                                            const bosdyn::api::PowerCommandRequest& request);

  Status StandBlocking(const Context& ctx, bosdyn::api::RobotCommand command);
  Status RobotPowerRequest(const Context& ctx, bosdyn::api::PowerCommandRequest::Request which);
  Result<bosdyn::api::SE2Pose> ConvertFromBodyToVisionFrame(const Context& ctx, const bosdyn::api::SE2Pose& pose);

  // The arm, gripper and manipulation commands (command_arm.cpp).
  Status PollArmFeedback(const Context& ctx, std::uint32_t command_id, const ArmPoll& poll);
  Status SendArmPositionCommand(const Context& ctx, int position);
  Status ManipulateObjectInImage(const Context& ctx, double x, double y, const std::string& image_source, bool walk);
  Result<bosdyn::api::ManipulationApiRequest> BuildManipulationRequest(const Context& ctx, double x, double y,
                                                                       const std::string& image_source, bool walk);

  // The platform services (command_services.cpp).
  using Callback = void (DefaultCommandClient::*)(const integration::ServiceCall&);
  void CbPowerOn(const integration::ServiceCall& call);
  void CbPowerOff(const integration::ServiceCall& call);
  void CbCyclePower(const integration::ServiceCall& call);
  void CbPowerSpotOff(const integration::ServiceCall& call);
  void CbSetFanPower(const integration::ServiceCall& call);
  void CbSetMode(const integration::ServiceCall& call);
  void CbGetMode(const integration::ServiceCall& call);
  void CbSetObstacleCushion(const integration::ServiceCall& call);
  void CbGetObstacleCushion(const integration::ServiceCall& call);
  void CbSetVelocityLimits(const integration::ServiceCall& call);
  void CbGetVelocityLimits(const integration::ServiceCall& call);
  void CbSetLocomotionHint(const integration::ServiceCall& call);
  void CbGetLocomotionHint(const integration::ServiceCall& call);
  void CbPause(const integration::ServiceCall& call);
  void CbResume(const integration::ServiceCall& call);
  void CbStandAndFreeze(const integration::ServiceCall& call);
  void CbGoTo(const integration::ServiceCall& call);
  void CbPoseBody(const integration::ServiceCall& call);
  void CbStand(const integration::ServiceCall& call);
  void CbSit(const integration::ServiceCall& call);
  void CbEstimatePayload(const integration::ServiceCall& call);
  void CbClearBehaviorFault(const integration::ServiceCall& call);
  void CbMoveArmToStowPosition(const integration::ServiceCall& call);
  void CbMoveArmToReadyPosition(const integration::ServiceCall& call);
  void CbMoveArmToCarryPosition(const integration::ServiceCall& call);
  void CbPickUpObjectInImage(const integration::ServiceCall& call);
  void CbWalkToObjectInImage(const integration::ServiceCall& call);
  void CbCloseGripper(const integration::ServiceCall& call);
  void CbOpenGripper(const integration::ServiceCall& call);
  void CbMoveArmToCartesianPosition(const integration::ServiceCall& call);
  void CbGazeArmAtPosition(const integration::ServiceCall& call);
  void CbStopArm(const integration::ServiceCall& call);
  void CbSetDragMode(const integration::ServiceCall& call);
  void CbGetDragMode(const integration::ServiceCall& call);
  void SendPowerOffConfirmationCode(const integration::ServiceCall& call);

  TimeClient* const time_;
  LeaseClient* const lease_;
  ImageClient* const images_;
  const logging::Logger log_;
  const std::chrono::nanoseconds poll_period_ = kCommandFeedbackPollPeriod;
  const std::chrono::nanoseconds freeze_wait_time_ = kFreezeWaitTime;
  const std::chrono::nanoseconds arm_position_timeout_ = kArmPositionTimeout;
  const std::chrono::nanoseconds gripper_command_timeout_ = kGripperCommandTimeout;

  // Write-held only while a dial replaces the stubs; every call reads.
  core::SharedMutex service_clients_lock_;
  std::unique_ptr<bosdyn::api::RobotCommandService::Stub> command_stub_;
  std::unique_ptr<bosdyn::api::PowerService::Stub> power_stub_;
  std::unique_ptr<bosdyn::api::ManipulationApiService::Stub> manipulation_stub_;

  mutable core::Mutex wiring_mu_;
  Wiring wiring_ TARVO_GUARDED_BY(wiring_mu_);

  // Settings: whole values, swapped atomically.
  std::atomic<int> locomotion_hint_{0};
  std::atomic<std::shared_ptr<const bosdyn::api::SE2VelocityLimit>> velocity_limits_;
  std::atomic<double> obstacle_cushion_{0};
  std::atomic<int> spot_mode_{0};

  // Held for writing across PauseMotion's stop.
  mutable core::SharedMutex motion_paused_lock_;
  bool motion_paused_ TARVO_GUARDED_BY(motion_paused_lock_) = false;
  mutable core::SharedMutex drag_mode_lock_;
  bool drag_mode_ TARVO_GUARDED_BY(drag_mode_lock_) = false;
  core::SharedMutex power_off_code_lock_;
  std::string power_off_code_ TARVO_GUARDED_BY(power_off_code_lock_);

  // Last: its handles are invalidated first (see the destructor).
  core::WeakFactory<DefaultCommandClient> weak_{this};
};

}  // namespace tarvo::spot::commands_detail
