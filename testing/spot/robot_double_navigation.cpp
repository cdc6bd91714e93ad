/*
 * Answers the robot double's navigation, localisation and recording calls from scripted values and
 * logs the navigation, feedback and localisation requests. Install fills a State with defaults and
 * gives it to the handlers; the NavigationModel it returns shares that State, so a setter changes
 * what the next call is answered. Little is simulated: the command id counter, the lease check and
 * the recording flag are the state that calls themselves move, besides the queues they use up.
 * Setting a localisation answer, for example, does not change the localisation state.
 */
#include "testing/spot/robot_double_navigation.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"
#include "testing/support/scripted_double.h"

namespace tarvo::testing {

namespace gn = bosdyn::api::graph_nav;

struct NavigationModel::State {
  mutable core::Mutex mu;
  gn::NavigateToAnchorResponse navigate TARVO_GUARDED_BY(mu);
  int next_command_id TARVO_GUARDED_BY(mu) = 1;
  // The request logs and scripted answers carry no guard annotation and are reached both with and
  // without mu, so mu is not what protects them.
  RequestLog<gn::NavigateToAnchorRequest> commands;
  // The queued feedback answers, then the steady one.
  ScriptedAnswers<std::string, gn::NavigationFeedbackResponse> feedback;
  RequestLog<gn::NavigationFeedbackRequest> feedback_requests;
  gn::SetLocalizationResponse localization_answer TARVO_GUARDED_BY(mu);
  gn::GetLocalizationStateResponse localization_state TARVO_GUARDED_BY(mu);
  RequestLog<gn::SetLocalizationRequest> localization_requests;
  int start_status TARVO_GUARDED_BY(mu) = gn::StartRecordingResponse::STATUS_OK;
  // The queued stop statuses (STATUS_OK once none is left).
  ScriptedAnswers<std::string, int> stop_statuses;
  int create_status TARVO_GUARDED_BY(mu) = gn::CreateWaypointResponse::STATUS_OK;
  bool recording TARVO_GUARDED_BY(mu) = false;
  std::function<bool(const bosdyn::api::Lease&)> lease_is_current TARVO_GUARDED_BY(mu);
  int lease_refusals TARVO_GUARDED_BY(mu) = 0;
};

std::shared_ptr<NavigationModel> NavigationModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  {
    // A fresh protobuf response has status 0, so the STATUS_OK and STATUS_FOLLOWING_ROUTE defaults
    // must be set explicitly, before the first handler can serve a call.
    core::MutexLock held(state->mu);
    state->navigate.set_status(gn::NavigateToAnchorResponse::STATUS_OK);
    gn::NavigationFeedbackResponse following;
    following.set_status(gn::NavigationFeedbackResponse::STATUS_FOLLOWING_ROUTE);
    state->feedback.Always(kGraphNavNavigationFeedback, following);
    state->localization_answer.set_status(gn::SetLocalizationResponse::STATUS_OK);
  }
  robot.Handle(kGraphNavNavigateToAnchor, [state](const RobotDouble::Call& call) {
    gn::NavigateToAnchorRequest request;
    (void)call.Request(request);
    core::MutexLock held(state->mu);
    // Recorded before the lease check, so that Commands() also shows refused commands.
    state->commands.Record(request);
    // A command whose lease is an earlier holder's moves nothing: it is
    // answered with the lease's refusal and no command id.
    if (state->lease_is_current) {
      for (const auto& lease : request.leases()) {
        // Runs with mu held, so the callback must not call back into this model, whose methods
        // take the same mutex. The first refused lease ends the loop and gives the one lease
        // result; a request without leases passes.
        if (!state->lease_is_current(lease)) {
          ++state->lease_refusals;
          gn::NavigateToAnchorResponse refused;
          refused.set_status(gn::NavigateToAnchorResponse::STATUS_UNKNOWN);
          auto* result = refused.add_lease_use_results();
          result->set_status(bosdyn::api::LeaseUseResult::STATUS_OLDER);
          return RobotDouble::Reply::Of(refused);
        }
      }
    }
    // Works on a copy, so the script stays as set. Only a STATUS_OK answer takes an id: accepted,
    // refused, accepted gives ids 1, none, 2. An id in the scripted response is overwritten when
    // the status is STATUS_OK and sent as it is otherwise.
    gn::NavigateToAnchorResponse response = state->navigate;
    if (response.status() == gn::NavigateToAnchorResponse::STATUS_OK) {
      response.set_command_id(state->next_command_id++);
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kGraphNavNavigationFeedback, [state](const RobotDouble::Call& call) {
    gn::NavigationFeedbackRequest request;
    (void)call.Request(request);
    state->feedback_requests.Record(request);
    // The command id in the request is not matched: each poll takes the next answer, whichever
    // command it asks about. The empty response is only the fallback for when Take has nothing.
    return RobotDouble::Reply::Of(
        state->feedback.Take(kGraphNavNavigationFeedback).value_or(gn::NavigationFeedbackResponse{}));
  });
  robot.Handle(kGraphNavSetLocalization, [state](const RobotDouble::Call& call) {
    gn::SetLocalizationRequest request;
    (void)call.Request(request);
    core::MutexLock held(state->mu);
    state->localization_requests.Record(request);
    return RobotDouble::Reply::Of(state->localization_answer);
  });
  robot.Handle(kGraphNavGetLocalizationState, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    return RobotDouble::Reply::Of(state->localization_state);
  });
  robot.Handle(kRecordingStart, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    gn::StartRecordingResponse response;
    response.set_status(static_cast<gn::StartRecordingResponse::Status>(state->start_status));
    // A scripted failure leaves the flag as it was, so a recording already running goes on.
    if (state->start_status == gn::StartRecordingResponse::STATUS_OK) {
      state->recording = true;
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kRecordingStop, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    // Only Once is used for this key, so an empty queue falls through to STATUS_OK. With one
    // failure queued, the first stop keeps the recording running and the second ends it. A stop
    // with no recording running is answered the same way.
    const int status = state->stop_statuses.Take(kRecordingStop).value_or(gn::StopRecordingResponse::STATUS_OK);
    if (status == gn::StopRecordingResponse::STATUS_OK) {
      state->recording = false;
    }
    gn::StopRecordingResponse response;
    response.set_status(static_cast<gn::StopRecordingResponse::Status>(status));
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kRecordingStatus, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    gn::GetRecordStatusResponse response;
    response.set_is_recording(state->recording);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kRecordingCreateWaypoint, [state](const RobotDouble::Call&) {
    core::MutexLock held(state->mu);
    gn::CreateWaypointResponse response;
    // Does not look at the recording flag, so a waypoint can be answered STATUS_OK while nothing
    // is recorded.
    response.set_status(static_cast<gn::CreateWaypointResponse::Status>(state->create_status));
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle(kRecordingSetEnvironment,
               [](const RobotDouble::Call&) { return RobotDouble::Reply::Of(gn::SetRecordingEnvironmentResponse{}); });
  return std::make_shared<NavigationModel>(state);
}

// Replaces the whole response, the STATUS_OK from Install included, so the caller has to set the
// status as well as other fields.
void NavigationModel::SetNavigateStatus(gn::NavigateToAnchorResponse response) {
  core::MutexLock held(state_->mu);
  state_->navigate = std::move(response);
}

std::vector<gn::NavigateToAnchorRequest> NavigationModel::Commands() const { return state_->commands.All(); }

void NavigationModel::QueueFeedback(gn::NavigationFeedbackResponse response) {
  state_->feedback.Once(kGraphNavNavigationFeedback, std::move(response));
}

// Changes only the standing answer; answers already queued are still given first.
void NavigationModel::SetFeedback(gn::NavigationFeedbackResponse response) {
  state_->feedback.Always(kGraphNavNavigationFeedback, std::move(response));
}

std::vector<gn::NavigationFeedbackRequest> NavigationModel::FeedbackRequests() const {
  return state_->feedback_requests.All();
}

void NavigationModel::SetLocalizationAnswer(gn::SetLocalizationResponse response) {
  core::MutexLock held(state_->mu);
  state_->localization_answer = std::move(response);
}

void NavigationModel::SetLocalizationState(gn::GetLocalizationStateResponse response) {
  core::MutexLock held(state_->mu);
  state_->localization_state = std::move(response);
}

std::vector<gn::SetLocalizationRequest> NavigationModel::LocalizationRequests() const {
  return state_->localization_requests.All();
}

void NavigationModel::SetStartRecordingStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->start_status = status;
}

void NavigationModel::QueueStopRecordingStatus(int status) { state_->stop_statuses.Once(kRecordingStop, status); }

void NavigationModel::SetCreateWaypointStatus(int status) {
  core::MutexLock held(state_->mu);
  state_->create_status = status;
}

// Sets the flag directly, without using up a queued stop status or looking at the start status.
void NavigationModel::SetRecording(bool recording) {
  core::MutexLock held(state_->mu);
  state_->recording = recording;
}

bool NavigationModel::Recording() const {
  core::MutexLock held(state_->mu);
  return state_->recording;
}

// An empty function turns the check off again; the refusal count is kept.
void NavigationModel::FollowLease(std::function<bool(const bosdyn::api::Lease&)> lease_is_current) {
  const core::MutexLock held(state_->mu);
  state_->lease_is_current = std::move(lease_is_current);
}

// Counts refused commands, not leases: a command with two old leases adds 1, as the handler
// returns at the first.
int NavigationModel::LeaseRefusals() const {
  const core::MutexLock held(state_->mu);
  return state_->lease_refusals;
}

}  // namespace tarvo::testing
