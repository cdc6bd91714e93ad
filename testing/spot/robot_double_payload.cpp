/*
 * Serves two groups of robot calls from scripted state: the payload list with its registration
 * calls, and the SpotCheck and camera calibration routines. Each model's Install shares one
 * mutex-guarded State between its handlers and the model it returns. Registration calls go through
 * one template that asks State::Script for the header code and status, then runs the call's own
 * effect only on success. For the routines, a START copies the script into a running list, and the
 * feedback polls step through that copy.
 */
#include "testing/spot/robot_double_payload.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bosdyn/api/header.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/payload_registration.pb.h"
#include "bosdyn/api/spot/spot_check.pb.h"
#include "corelib/core/mutex.h"
#include "testing/spot/robot_double.h"

namespace tarvo::testing {

namespace api = bosdyn::api;
namespace sp = bosdyn::api::spot;

struct PayloadModel::State {
  mutable core::Mutex mu;
  std::vector<api::Payload> payloads TARVO_GUARDED_BY(mu);
  // By RPC name; absent: STATUS_OK and CODE_OK.
  std::map<std::string, int, std::less<>> statuses TARVO_GUARDED_BY(mu);
  std::map<std::string, int, std::less<>> codes TARVO_GUARDED_BY(mu);
  std::string token TARVO_GUARDED_BY(mu) = "payload-token";

  // The answer's header code and status for rpc.
  std::pair<int, int> Script(std::string_view rpc) const {
    // Takes mu itself and releases it on return, so the caller must not hold it. That also lets
    // the done callbacks of Registration lock mu afterwards.
    const core::MutexLock held(mu);
    const auto code = codes.find(rpc);
    const auto status = statuses.find(rpc);
    // No response type is known here, so the default status is a plain number shared by all the
    // registration calls. Code and status are scripted independently: setting one leaves the other
    // at its default.
    return {code == codes.end() ? api::CommonError::CODE_OK : code->second,
            status == statuses.end() ? 1 : status->second};
  }
};

namespace {

// Serves one registration RPC: the scripted header and status, then done()
// for a request the register accepts.
template <class Request, class Response>
void Registration(RobotDouble& robot, const std::shared_ptr<PayloadModel::State>& state, const std::string& rpc,
                  std::function<void(const Request&, Response&)> done) {
  // The bare rpc name is both the end of the path and the key into the scripts, so SetStatus and
  // SetHeaderCode take "RegisterPayload", not the full path.
  robot.Handle("/bosdyn.api.PayloadRegistrationService/" + rpc, [state, rpc, done](const RobotDouble::Call& call) {
    Request request;
    (void)call.Request(request);
    const auto [code, status] = state->Script(rpc);
    Response response;
    response.mutable_header()->mutable_error()->set_code(static_cast<api::CommonError::Code>(code));
    response.set_status(static_cast<typename Response::Status>(status));
    // Both must be OK: with a scripted failure in either, RegisterPayload stores nothing and
    // GetPayloadAuthToken sends no token. Testing done matters too, as calling an empty
    // std::function throws.
    if (code == api::CommonError::CODE_OK && status == Response::STATUS_OK && done) {
      done(request, response);
    }
    return RobotDouble::Reply::Of(response);
  });
}

}  // namespace

std::shared_ptr<PayloadModel> PayloadModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle("/bosdyn.api.PayloadService/ListPayloads", [state](const RobotDouble::Call&) {
    api::ListPayloadsResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    // This call does not go through Registration, so a status or header code scripted for
    // "ListPayloads" has no effect.
    const core::MutexLock held(state->mu);
    for (const auto& payload : state->payloads) {
      *response.add_payloads() = payload;
    }
    return RobotDouble::Reply::Of(response);
  });
  Registration<api::RegisterPayloadRequest, api::RegisterPayloadResponse>(
      robot, state, "RegisterPayload", [state](const api::RegisterPayloadRequest& request, auto&) {
        api::Payload payload = request.payload();
        // Whatever the request claims, a new payload starts unauthorised and disabled; SetPayloads
        // is the way to list it as authorised. Entries are appended without a look at the existing
        // ones, so registering twice lists the payload twice.
        payload.set_is_authorized(false);
        payload.set_is_enabled(false);
        const core::MutexLock held(state->mu);
        state->payloads.push_back(std::move(payload));
      });
  // With no done callback the call is only answered: the version in the payload list stays as it
  // was.
  Registration<api::UpdatePayloadVersionRequest, api::UpdatePayloadVersionResponse>(robot, state,
                                                                                    "UpdatePayloadVersion", nullptr);
  Registration<api::GetPayloadAuthTokenRequest, api::GetPayloadAuthTokenResponse>(
      robot, state, "GetPayloadAuthToken", [state](const auto&, api::GetPayloadAuthTokenResponse& response) {
        const core::MutexLock held(state->mu);
        // Read at call time, so a SetToken after Install counts. The request is not looked at.
        response.set_token(state->token);
      });
  Registration<api::UpdatePayloadAttachedRequest, api::UpdatePayloadAttachedResponse>(robot, state,
                                                                                      "UpdatePayloadAttached", nullptr);
  return std::make_shared<PayloadModel>(state);
}

// Replaces the whole list, payloads added by registration included, and keeps the authorised and
// enabled flags as given.
void PayloadModel::SetPayloads(std::vector<api::Payload> payloads) {
  const core::MutexLock held(state_->mu);
  state_->payloads = std::move(payloads);
}

// Stays in force for every later call of rpc until it is set again; it is not used up by one
// answer.
void PayloadModel::SetStatus(std::string_view rpc, int status) {
  const core::MutexLock held(state_->mu);
  state_->statuses[std::string(rpc)] = status;
}

void PayloadModel::SetHeaderCode(std::string_view rpc, int code) {
  const core::MutexLock held(state_->mu);
  state_->codes[std::string(rpc)] = code;
}

void PayloadModel::SetToken(std::string token) {
  const core::MutexLock held(state_->mu);
  state_->token = std::move(token);
}

std::vector<api::Payload> PayloadModel::Payloads() const {
  const core::MutexLock held(state_->mu);
  return state_->payloads;
}

// Keeps what is scripted apart from what is running, for both routines. Setting a new script
// therefore does not disturb the feedback of a routine already started.
struct SpotCheckModel::State {
  mutable core::Mutex mu;
  std::vector<sp::SpotCheckFeedbackResponse> check_script TARVO_GUARDED_BY(mu);
  std::vector<sp::CameraCalibrationFeedbackResponse> calibration_script TARVO_GUARDED_BY(mu);
  // The feedback of the routine started last; nothing before a START.
  std::vector<sp::SpotCheckFeedbackResponse> check_running TARVO_GUARDED_BY(mu);
  std::size_t check_next TARVO_GUARDED_BY(mu) = 0;
  std::vector<sp::CameraCalibrationFeedbackResponse> calibration_running TARVO_GUARDED_BY(mu);
  std::size_t calibration_next TARVO_GUARDED_BY(mu) = 0;
  std::vector<sp::SpotCheckCommandRequest> check_commands TARVO_GUARDED_BY(mu);
  std::vector<sp::CameraCalibrationCommandRequest> calibration_commands TARVO_GUARDED_BY(mu);
  std::function<bool(const api::Lease&)> lease_is_current TARVO_GUARDED_BY(mu);

  // The robot's check of a command's lease: its lease result, and whether
  // the command is carried out.
  bool LeaseTaken(const api::Lease& lease, api::LeaseUseResult* result) TARVO_REQUIRES(mu) {
    // Without a callback the command is carried out and result gets no status. With one, it is
    // called under mu, so it must not call back into the model.
    if (!lease_is_current) {
      return true;
    }
    const bool current = lease_is_current(lease);
    result->set_status(current ? api::LeaseUseResult::STATUS_OK : api::LeaseUseResult::STATUS_OLDER);
    return current;
  }
};

namespace {

// The next answer of a running script: one per call, the last repeating.
template <class Feedback>
Feedback Next(const std::vector<Feedback>& running, std::size_t& next) {
  // With three answers, next = 0, 1, 2, 3 picks index 0, 1, 2, 2. running must not be empty:
  // size() - 1 would wrap round to a huge value and the index would run past the end. Both callers
  // check for that first.
  Feedback answer = running[std::min(next, running.size() - 1)];
  ++next;
  return answer;
}

}  // namespace

std::shared_ptr<SpotCheckModel> SpotCheckModel::Install(RobotDouble& robot) {
  auto state = std::make_shared<State>();
  robot.Handle("/bosdyn.api.spot.SpotCheckService/SpotCheckCommand", [state](const RobotDouble::Call& call) {
    sp::SpotCheckCommandRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    // Logged before the lease check, so SpotCheckCommands() includes refused commands.
    state->check_commands.push_back(request);
    sp::SpotCheckCommandResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    if (!state->LeaseTaken(request.lease(), response.mutable_lease_use_result())) {
      // Returns before the START step, so a refused command leaves a running routine and its
      // position alone.
      response.set_status(sp::SpotCheckCommandResponse::STATUS_ERROR);
      return RobotDouble::Reply::Of(response);
    }
    if (request.command() == sp::SpotCheckCommandRequest::COMMAND_START) {
      // A second START begins again at the first answer, with the script as it is now. Other
      // commands are answered with success but change nothing here; an empty script makes feedback
      // report waiting for a command.
      state->check_running = state->check_script;
      state->check_next = 0;
    }
    response.set_status(sp::SpotCheckCommandResponse::STATUS_SUCCESS);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.spot.SpotCheckService/SpotCheckFeedback", [state](const RobotDouble::Call&) {
    sp::SpotCheckFeedbackResponse response;
    {
      const core::MutexLock held(state->mu);
      if (state->check_running.empty()) {
        response.set_state(sp::SpotCheckFeedbackResponse::STATE_WAITING_FOR_COMMAND);
      } else {
        response = Next(state->check_running, state->check_next);
      }
    }
    // Set after the block because the assignment from Next replaces the whole message, header
    // included; a code set earlier would be lost.
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.spot.SpotCheckService/CameraCalibrationCommand", [state](const RobotDouble::Call& call) {
    sp::CameraCalibrationCommandRequest request;
    (void)call.Request(request);
    const core::MutexLock held(state->mu);
    state->calibration_commands.push_back(request);
    sp::CameraCalibrationCommandResponse response;
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    if (!state->LeaseTaken(request.lease(), response.mutable_lease_use_result())) {
      // No status is set on this response, so the lease result alone tells the refusal apart from
      // an accepted command.
      return RobotDouble::Reply::Of(response);
    }
    if (request.command() == sp::CameraCalibrationCommandRequest::COMMAND_START) {
      state->calibration_running = state->calibration_script;
      state->calibration_next = 0;
    }
    return RobotDouble::Reply::Of(response);
  });
  robot.Handle("/bosdyn.api.spot.SpotCheckService/CameraCalibrationFeedback", [state](const RobotDouble::Call&) {
    sp::CameraCalibrationFeedbackResponse response;
    {
      const core::MutexLock held(state->mu);
      // Empty before the first accepted START, and also after a START with an empty script; both
      // read as never run.
      if (state->calibration_running.empty()) {
        response.set_status(sp::CameraCalibrationFeedbackResponse::STATUS_NEVER_RUN);
      } else {
        response = Next(state->calibration_running, state->calibration_next);
      }
    }
    response.mutable_header()->mutable_error()->set_code(api::CommonError::CODE_OK);
    return RobotDouble::Reply::Of(response);
  });
  return std::make_shared<SpotCheckModel>(state);
}

// One callback serves both routines; an empty function turns the check off.
void SpotCheckModel::FollowLease(std::function<bool(const api::Lease&)> lease_is_current) {
  const core::MutexLock held(state_->mu);
  state_->lease_is_current = std::move(lease_is_current);
}

// Takes effect at the next accepted START, so it has to be called before the command whose
// feedback it scripts.
void SpotCheckModel::ScriptSpotCheck(std::vector<sp::SpotCheckFeedbackResponse> feedback) {
  const core::MutexLock held(state_->mu);
  state_->check_script = std::move(feedback);
}

void SpotCheckModel::ScriptCalibration(std::vector<sp::CameraCalibrationFeedbackResponse> feedback) {
  const core::MutexLock held(state_->mu);
  state_->calibration_script = std::move(feedback);
}

std::vector<sp::SpotCheckCommandRequest> SpotCheckModel::SpotCheckCommands() const {
  const core::MutexLock held(state_->mu);
  return state_->check_commands;
}

std::vector<sp::CameraCalibrationCommandRequest> SpotCheckModel::CalibrationCommands() const {
  const core::MutexLock held(state_->mu);
  return state_->calibration_commands;
}

}  // namespace tarvo::testing
