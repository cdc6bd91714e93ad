/*
 * Answers the docking service's calls from one shared State, which a test sets up and reads
 * through DockingModel. A command is stored and, when accepted, numbered; a feedback request finds
 * the command by that number, takes the script's status or the default one, and moves the dock
 * state to match. The robot therefore docks or undocks when its feedback is polled, not when the
 * command arrives. The handlers and the model hold the same State by shared pointer, and its mutex
 * guards the data.
 */
#include "testing/spot/robot_double_docking.h"

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

using bosdyn::api::docking::DockingCommandFeedbackResponse;
using bosdyn::api::docking::DockingCommandRequest;
using bosdyn::api::docking::DockingCommandResponse;
using bosdyn::api::docking::DockState;

// ids turns a command id into an index in commands, because a refused command is stored without
// getting an id. With a refused first command and an accepted second one, ids is {1}, so id 1
// finds commands[1].
struct DockingModel::State {
  mutable core::Mutex mu;
  std::vector<DockingCommandRequest> commands TARVO_GUARDED_BY(mu);
  std::vector<std::uint32_t> ids TARVO_GUARDED_BY(mu);  // the accepted command of each id - 1
  std::map<std::uint32_t, int> polls TARVO_GUARDED_BY(mu);
  int feedback_requests TARVO_GUARDED_BY(mu) = 0;
  int state_requests TARVO_GUARDED_BY(mu) = 0;
  int command_status TARVO_GUARDED_BY(mu) = DockingCommandResponse::STATUS_OK;
  std::optional<DockState> dock_state TARVO_GUARDED_BY(mu);
  bosdyn::api::docking::GetDockingConfigResponse config TARVO_GUARDED_BY(mu);
  FeedbackScript script TARVO_GUARDED_BY(mu);
  std::function<bool(const bosdyn::api::Lease&)> lease_is_current TARVO_GUARDED_BY(mu);
  int lease_refusals TARVO_GUARDED_BY(mu) = 0;
};

std::shared_ptr<DockingModel> DockingModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  {
    // Set before the handlers are registered, so the first state request already finds an undocked
    // robot.
    const core::MutexLock held(state->mu);
    DockState undocked;
    undocked.set_status(DockState::DOCK_STATUS_UNDOCKED);
    state->dock_state = undocked;
  }
  robot.Handle(kDockingCommand, [state](const RobotDouble::Call& call) {
    DockingCommandRequest request;
    (void)call.Request(request);
    DockingCommandResponse response;
    const core::MutexLock held(state->mu);
    // Stored ahead of the lease and status checks, so Commands() lists refused commands too.
    state->commands.push_back(request);
    // A command with an old lease moves nothing.
    if (state->lease_is_current && !state->lease_is_current(request.lease())) {
      ++state->lease_refusals;
      response.set_status(static_cast<DockingCommandResponse::Status>(kDockingLeaseRefused));
      return RobotDouble::Reply::Of(response);
    }
    response.set_status(static_cast<DockingCommandResponse::Status>(state->command_status));
    if (state->command_status == DockingCommandResponse::STATUS_OK) {
      state->ids.push_back(static_cast<std::uint32_t>(state->commands.size() - 1));
      // The size after the push is the id: the first accepted command gets 1, and 0 is never given
      // out.
      response.set_docking_command_id(static_cast<std::uint32_t>(state->ids.size()));
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kDockingCommandFeedback, [state](const RobotDouble::Call& call) {
    bosdyn::api::docking::DockingCommandFeedbackRequest request;
    (void)call.Request(request);
    DockingCommandFeedbackResponse response;
    DockingCommandRequest command;
    FeedbackScript script;
    int poll = 0;
    const std::uint32_t id = request.docking_command_id();
    {
      const core::MutexLock held(state->mu);
      ++state->feedback_requests;
      // Must come before the lookup: id is unsigned, so id - 1 would wrap for 0. After two
      // accepted commands only 1 and 2 pass. An unknown id is counted as a request but never
      // reaches the script.
      if (id < 1 || id > state->ids.size()) {
        response.set_status(DockingCommandFeedbackResponse::STATUS_UNKNOWN);
        return RobotDouble::Reply::Of(response);
      }
      command = state->commands[state->ids[id - 1]];
      poll = ++state->polls[id];
      // Copied so that it can run after mu is released; the script may then call the model's own
      // methods, which lock mu.
      script = state->script;
    }
    // The prep pose behaviour alone tells a dock from the rest: left at PREP_POSE_UNKNOWN it is a
    // dock, with any other value the command ends at the prep pose.
    const bool dock = command.prep_pose_behavior() == bosdyn::api::docking::PREP_POSE_UNKNOWN;
    int status = dock ? DockingCommandFeedbackResponse::STATUS_DOCKED : DockingCommandFeedbackResponse::STATUS_AT_PREP_POSE;
    if (script) {
      status = script(command, id, poll);
    }
    {
      const core::MutexLock held(state->mu);
      // Other statuses, such as in progress, leave the dock state as it was. A finished command
      // sets it again at each poll, over whatever SetDockState put there in between.
      if (status == DockingCommandFeedbackResponse::STATUS_DOCKED) {
        DockState docked;
        docked.set_status(DockState::DOCK_STATUS_DOCKED);
        docked.set_dock_id(command.docking_station_id());
        state->dock_state = docked;
      } else if (status == DockingCommandFeedbackResponse::STATUS_AT_PREP_POSE) {
        DockState undocked;
        undocked.set_status(DockState::DOCK_STATUS_UNDOCKED);
        state->dock_state = undocked;
      }
    }
    response.set_status(static_cast<DockingCommandFeedbackResponse::Status>(status));
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGetDockingState, [state](const RobotDouble::Call&) {
    bosdyn::api::docking::GetDockingStateResponse response;
    const core::MutexLock held(state->mu);
    ++state->state_requests;
    response.mutable_header()->mutable_request_received_timestamp()->set_seconds(1700000000);
    // After ClearDockState the field stays unset, which a client can tell from a dock state with
    // default values.
    if (state->dock_state) {
      *response.mutable_dock_state() = *state->dock_state;
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGetDockingConfig, [state](const RobotDouble::Call&) {
    const core::MutexLock held(state->mu);
    return RobotDouble::Reply::Of(state->config);
  });
  return std::make_shared<DockingModel>(state);
}

void DockingModel::ScriptFeedback(FeedbackScript script) {
  const core::MutexLock held(state_->mu);
  state_->script = std::move(script);
}

// Applies to commands that arrive from now on; those already accepted keep their ids and feedback.
void DockingModel::SetCommandStatus(int status) {
  const core::MutexLock held(state_->mu);
  state_->command_status = status;
}

void DockingModel::SetDockState(int status, std::uint32_t dock_id) {
  DockState dock_state;
  dock_state.set_status(static_cast<DockState::DockedStatus>(status));
  dock_state.set_dock_id(dock_id);
  const core::MutexLock held(state_->mu);
  state_->dock_state = dock_state;
}

void DockingModel::ClearDockState() {
  const core::MutexLock held(state_->mu);
  state_->dock_state.reset();
}

void DockingModel::SetConfig(bosdyn::api::docking::GetDockingConfigResponse config) {
  const core::MutexLock held(state_->mu);
  state_->config = std::move(config);
}

std::vector<DockingCommandRequest> DockingModel::Commands() const {
  const core::MutexLock held(state_->mu);
  return state_->commands;
}

int DockingModel::FeedbackRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->feedback_requests;
}

int DockingModel::StateRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->state_requests;
}

// The function runs with mu held, so it must not call this model's methods. An empty function
// turns the check off.
void DockingModel::FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current) {
  const core::MutexLock held(state_->mu);
  state_->lease_is_current = std::move(lease_is_current);
}

int DockingModel::LeaseRefusals() const {
  const core::MutexLock held(state_->mu);
  return state_->lease_refusals;
}

}  // namespace tarvo::testing
