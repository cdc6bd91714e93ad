/*
 * Keeps one mutable picture of the robot behind a mutex and answers the state and metrics calls
 * from it. Install creates the shared State, gives it to two handlers on the double and wraps the
 * same State in the model it returns, so a setter called by a test shows in the next answer. The
 * E-Stop is consulted when a state call arrives, not when the E-Stop changes, so a cut takes
 * effect in this model at the next GetRobotState.
 */
#include "testing/spot/robot_double_robot_state.h"

#include <functional>
#include <optional>
#include <utility>

#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

struct RobotStateModel::State {
  mutable core::Mutex mu;
  bosdyn::api::RobotState state TARVO_GUARDED_BY(mu);
  // Empty means the velocities in state are served as they stand; a value of 0 is different, as it
  // overwrites x with 0.
  std::optional<double> velocity TARVO_GUARDED_BY(mu);
  bool motors_on TARVO_GUARDED_BY(mu) = false;
  bosdyn::api::RobotMetrics metrics TARVO_GUARDED_BY(mu);
  bool has_metrics TARVO_GUARDED_BY(mu) = false;
  int reads TARVO_GUARDED_BY(mu) = 0;
  std::string data_buffer_body TARVO_GUARDED_BY(mu) = R"({"messages": []})";
  std::vector<std::string> queries TARVO_GUARDED_BY(mu);
  std::function<bool()> motors_may_run TARVO_GUARDED_BY(mu);

  // Whether the robot's E-Stop cuts motor power now; the motors are off
  // then, and stay off once it lets them run again.
  bool EstopCuts() TARVO_REQUIRES(mu) {
    // With no callback set nothing is ever cut. The callback runs while mu is held, so it must not
    // call back into this model, or it would wait for a mutex its own thread holds.
    if (motors_may_run && !motors_may_run()) {
      motors_on = false;
      // Clearing motors_on alone would let a STATE_ON stored through SetState show through, so OFF
      // is written into the stored state as well.
      state.mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_OFF);
      return true;
    }
    return false;
  }
};

std::shared_ptr<RobotStateModel> RobotStateModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle(kGetRobotState, [state](const RobotDouble::Call&) {
    bosdyn::api::RobotStateResponse response;
    core::MutexLock held(state->mu);
    ++state->reads;
    (void)state->EstopCuts();
    auto* robot_state = response.mutable_robot_state();
    *robot_state = state->state;
    // The flag only ever raises the power to STATE_ON; when it is false the power state held in
    // the stored message is answered unchanged.
    if (state->motors_on) {
      robot_state->mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_ON);
    }
    if (state->velocity) {
      auto* kinematic = robot_state->mutable_kinematic_state();
      kinematic->mutable_velocity_of_body_in_odom()->mutable_linear()->set_x(*state->velocity);
      kinematic->mutable_velocity_of_body_in_vision()->mutable_linear()->set_x(*state->velocity);
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGetRobotMetrics, [state](const RobotDouble::Call&) {
    bosdyn::api::RobotMetricsResponse response;
    core::MutexLock held(state->mu);
    if (state->has_metrics) {
      *response.mutable_robot_metrics() = state->metrics;
    }
    return RobotDouble::Reply::Of(response);
  });
  // The handlers hold the State and not the model, so they go on answering after the caller has
  // dropped the returned pointer.
  return std::make_shared<RobotStateModel>(state);
}

void RobotStateModel::SetState(const bosdyn::api::RobotState& robot_state) {
  core::MutexLock held(state_->mu);
  // Replaces the whole message, including faults from SetBehaviorFaults and an OFF written by an
  // earlier cut; velocity and motors_on are kept apart and survive.
  state_->state = robot_state;
}

void RobotStateModel::SetBodyVelocity(double x) {
  core::MutexLock held(state_->mu);
  state_->velocity = x;
}

void RobotStateModel::SetMotorsOn(bool on) {
  core::MutexLock held(state_->mu);
  state_->motors_on = on;
}

void RobotStateModel::FollowEstop(std::function<bool()> motors_may_run) {
  core::MutexLock held(state_->mu);
  state_->motors_may_run = std::move(motors_may_run);
}

void RobotStateModel::SetBehaviorFaults(std::vector<std::pair<std::uint32_t, int>> faults) {
  core::MutexLock held(state_->mu);
  auto* fault_state = state_->state.mutable_behavior_fault_state();
  // The list replaces the earlier faults, so an empty one leaves the state without faults.
  fault_state->clear_faults();
  for (const auto& [id, status] : faults) {
    auto* fault = fault_state->add_faults();
    fault->set_behavior_fault_id(id);
    fault->set_status(static_cast<bosdyn::api::BehaviorFault::Status>(status));
  }
}

void RobotStateModel::SetMetrics(const bosdyn::api::RobotMetrics& metrics) {
  core::MutexLock held(state_->mu);
  state_->metrics = metrics;
  state_->has_metrics = true;
}

int RobotStateModel::StateReads() const {
  core::MutexLock held(state_->mu);
  return state_->reads;
}

void RobotStateModel::SetDataBufferBody(std::string body) {
  core::MutexLock held(state_->mu);
  state_->data_buffer_body = std::move(body);
}

std::string RobotStateModel::DataBufferBody() const {
  core::MutexLock held(state_->mu);
  return state_->data_buffer_body;
}

void RobotStateModel::RecordDataBufferQuery(std::string query) {
  core::MutexLock held(state_->mu);
  state_->queries.push_back(std::move(query));
}

std::vector<std::string> RobotStateModel::DataBufferQueries() const {
  core::MutexLock held(state_->mu);
  return state_->queries;
}

}  // namespace tarvo::testing
