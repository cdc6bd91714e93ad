// The robot's object manipulation as the robot double serves it: the
// ManipulationApiService (pick up or walk to an object seen in an image) with
// command ids and scripted feedback states.
//
//   auto manipulation = ManipulationModel::Install(*robot);
//   manipulation->ScriptStates([](const auto&, std::int32_t, int poll) {
//     return poll < 3 ? bosdyn::api::MANIP_STATE_MOVING_TO_GRASP : bosdyn::api::MANIP_STATE_GRASP_SUCCEEDED;
//   });
//   ... the agent picks up an object ...
//   EXPECT_EQ(manipulation->Requests().size(), 1u);
//
// Every ManipulationApi request is accepted with the next id (from 1). Its
// feedback is the script's state, else the state that ends the command well
// (MANIP_STATE_GRASP_SUCCEEDED for a pick-up, MANIP_STATE_DONE for a walk);
// an unknown id gets MANIP_STATE_UNKNOWN. Thread-safe; it lives as long as
// the handlers it installs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "bosdyn/api/manipulation_api.pb.h"

namespace tarvo::testing {

class RobotDouble;

inline constexpr char kManipulationApi[] = "/bosdyn.api.ManipulationApiService/ManipulationApi";
inline constexpr char kManipulationApiFeedback[] = "/bosdyn.api.ManipulationApiService/ManipulationApiFeedback";

class ManipulationModel {
 public:
  static std::shared_ptr<ManipulationModel> Install(RobotDouble& robot);

  // The state of command id at its poll-th feedback request (from 1).
  using StateScript =
      std::function<int(const bosdyn::api::ManipulationApiRequest& request, std::int32_t id, int poll)>;
  void ScriptStates(StateScript script);
  // Checks the lease of every command with lease_is_current (for example
  // [lease](const auto& l) { return lease->Use(l); }): a command with an
  // older lease is answered with the lease result STATUS_OLDER and no
  // command id, and is not taken. Without it every lease is taken as it
  // comes.
  void FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current);

  // The requests accepted, in arrival order, and the feedback requests seen.
  std::vector<bosdyn::api::ManipulationApiRequest> Requests() const;
  int FeedbackRequests() const;

  struct State;
  explicit ManipulationModel(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarvo::testing
