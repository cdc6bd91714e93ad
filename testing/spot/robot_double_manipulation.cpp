/*
 * Serves the robot double's manipulation commands and their feedback from one State, which both
 * handlers and the ManipulationModel hold through a shared_ptr. A command is stored and numbered
 * by its place in the list; a feedback request finds it by that number, counts the poll and takes
 * a state from the script or a default. State's mutex guards every field, so a test can change the
 * script or read the requests while handlers run.
 */
#include "testing/spot/robot_double_manipulation.h"

#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

struct ManipulationModel::State {
  mutable core::Mutex mu;
  std::vector<bosdyn::api::ManipulationApiRequest> requests TARVO_GUARDED_BY(mu);
  // Feedback requests per command id; the count is raised before the script sees it, so a first
  // poll is 1.
  std::map<std::int32_t, int> polls TARVO_GUARDED_BY(mu);
  int feedback_requests TARVO_GUARDED_BY(mu) = 0;
  StateScript script TARVO_GUARDED_BY(mu);
  std::function<bool(const bosdyn::api::Lease&)> lease_is_current TARVO_GUARDED_BY(mu);
};

std::shared_ptr<ManipulationModel> ManipulationModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle(kManipulationApi, [state](const RobotDouble::Call& call) {
    bosdyn::api::ManipulationApiRequest request;
    (void)call.Request(request);
    bosdyn::api::ManipulationApiResponse response;
    const core::MutexLock held(state->mu);
    if (state->lease_is_current) {
      // The robot takes a command only with the holder's current lease.
      const bool current = state->lease_is_current(request.lease());
      response.mutable_lease_use_result()->set_status(current ? bosdyn::api::LeaseUseResult::STATUS_OK
                                                              : bosdyn::api::LeaseUseResult::STATUS_OLDER);
      if (!current) {
        return RobotDouble::Reply::Of(response);
      }
    }
    state->requests.push_back(std::move(request));
    // The id is the list size after the push: the first command gets 1, and if the next is refused
    // for its lease, the one after it gets 2.
    response.set_manipulation_cmd_id(static_cast<std::int32_t>(state->requests.size()));
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kManipulationApiFeedback, [state](const RobotDouble::Call& call) {
    bosdyn::api::ManipulationApiFeedbackRequest request;
    (void)call.Request(request);
    bosdyn::api::ManipulationApiFeedbackResponse response;
    bosdyn::api::ManipulationApiRequest command;
    StateScript script;
    int poll = 0;
    {
      const core::MutexLock held(state->mu);
      ++state->feedback_requests;
      const std::int32_t id = request.manipulation_cmd_id();
      // With two commands stored, ids 1 and 2 pass and 0 or 3 do not. Such a request still counts
      // in feedback_requests but adds nothing to polls.
      if (id < 1 || static_cast<std::size_t>(id) > state->requests.size()) {
        response.set_current_state(bosdyn::api::MANIP_STATE_UNKNOWN);
        return RobotDouble::Reply::Of(response);
      }
      command = state->requests[static_cast<std::size_t>(id - 1)];
      poll = ++state->polls[id];
      // Copied so that the script runs after the lock is released; it may then call Requests() or
      // ScriptStates() itself.
      script = state->script;
    }
    int current = command.has_walk_to_object_in_image() ? bosdyn::api::MANIP_STATE_DONE
                                                        : bosdyn::api::MANIP_STATE_GRASP_SUCCEEDED;
    if (script) {
      current = script(command, request.manipulation_cmd_id(), poll);
    }
    response.set_current_state(static_cast<bosdyn::api::ManipulationFeedbackState>(current));
    return RobotDouble::Reply::Of(response);
  });
  return std::make_shared<ManipulationModel>(state);
}

void ManipulationModel::FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current) {
  const core::MutexLock held(state_->mu);
  state_->lease_is_current = std::move(lease_is_current);
}

// Takes effect from the next feedback request. Poll counts carry on, so a new script may start at
// a poll above 1.
void ManipulationModel::ScriptStates(StateScript script) {
  const core::MutexLock held(state_->mu);
  state_->script = std::move(script);
}

std::vector<bosdyn::api::ManipulationApiRequest> ManipulationModel::Requests() const {
  const core::MutexLock held(state_->mu);
  return state_->requests;
}

int ManipulationModel::FeedbackRequests() const {
  const core::MutexLock held(state_->mu);
  return state_->feedback_requests;
}

}  // namespace tarvo::testing
