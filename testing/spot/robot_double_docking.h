// The robot's docking as the robot double serves it: the docking service
// (dock, prep pose and undock commands, their feedback, the docks'
// configuration and the robot's dock state).
//
//   auto docking = DockingModel::Install(*robot);
//   docking->SetDockState(bosdyn::api::docking::DockState::DOCK_STATUS_UNDOCKED);
//   docking->ScriptFeedback([](const auto&, std::uint32_t, int poll) {
//     return poll < 2 ? DockingCommandFeedbackResponse::STATUS_IN_PROGRESS : DockingCommandFeedbackResponse::STATUS_DOCKED;
//   });
//   ... the agent docks ...
//   EXPECT_EQ(docking->Commands().size(), 1u);
//
// A DockingCommand is answered with the status SetCommandStatus chose
// (STATUS_OK by default) and, when that is STATUS_OK, the next command id
// (from 1). Its feedback is the script's status, else the status that ends
// the command well: STATUS_DOCKED for a dock (the robot is then docked at
// the station), STATUS_AT_PREP_POSE for a prep pose or an undock (the robot
// is then undocked). The dock state starts undocked; ClearDockState makes
// the robot answer without one. Thread-safe; it lives as long as the
// handlers it installs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bosdyn/api/docking/docking.pb.h"

namespace tarvo::testing {

class RobotDouble;

inline constexpr char kDockingCommand[] = "/bosdyn.api.docking.DockingService/DockingCommand";
inline constexpr char kDockingCommandFeedback[] = "/bosdyn.api.docking.DockingService/DockingCommandFeedback";
inline constexpr char kGetDockingConfig[] = "/bosdyn.api.docking.DockingService/GetDockingConfig";
inline constexpr char kGetDockingState[] = "/bosdyn.api.docking.DockingService/GetDockingState";

class DockingModel {
 public:
  static std::shared_ptr<DockingModel> Install(RobotDouble& robot);

  // The feedback status of command id at its poll-th feedback request (from 1).
  using FeedbackScript =
      std::function<int(const bosdyn::api::docking::DockingCommandRequest& request, std::uint32_t id, int poll)>;
  void ScriptFeedback(FeedbackScript script);
  void SetCommandStatus(int status);
  // Ties the commands to the robot's lease: a command whose lease
  // lease_is_current refuses (for example [lease](const auto& l) { return
  // lease->Use(l); }) is answered with kDockingLeaseRefused, a status the
  // schema does not name, and moves nothing.
  static constexpr int kDockingLeaseRefused = 9;
  void FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current);
  int LeaseRefusals() const;

  void SetDockState(int status, std::uint32_t dock_id = 0);
  void ClearDockState();
  void SetConfig(bosdyn::api::docking::GetDockingConfigResponse config);

  // The commands received, in arrival order, and the feedback requests seen.
  std::vector<bosdyn::api::docking::DockingCommandRequest> Commands() const;
  int FeedbackRequests() const;
  int StateRequests() const;

  struct State;
  explicit DockingModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
