// Construction, dialling, the injected functions, state, info, questions,
// and the play loop with its pause, stop and restart.
#include "internal/spot/client/missions/mission_client.h"

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <grpcpp/channel.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/lease.pb.h"
#include "corelib/core/clock.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/missions/mission_impl.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"
#include "spotapi/authorities.h"

namespace tarvo::spot {

// Runs a mission on the robot by renewing a play request at a steady interval and reading the
// state after each one until the run ends. A play or restart claims a per-client singleton flag,
// then a sublease, and both pass down to the play loop, which reports the result and clears the
// flag. Pause and stop come in from other threads: they raise a second flag that the loop checks,
// then take a sublease of their own. The robot's calls share one stub behind a reader-writer lock,
// which dialling replaces. The rest builds the client and describes the JSON shape of its topics.
const ErrorKind ErrMissionAlreadyInProgress("mission already in progress");
const ErrorKind ErrNoMissionName("no mission name provided");
const ErrorKind ErrNoMissionLoadedOnSpot("no mission loaded on spot");

namespace {

using nlohmann::json;
using Stub = mission_api::MissionService::Stub;
namespace gn = bosdyn::api::graph_nav;

}  // namespace

std::string MissionStatusName(int status) { return EnumText(mission_api::State::Status_descriptor(), status); }

// Differs from a default-constructed PlayMissionSettings, where AvoidGroundClutter is false. These
// defaults apply only when the caller passes no settings; a struct that is passed in is used as it
// stands, so leaving AvoidGroundClutter unset there turns clutter avoidance off.
PlayMissionSettings DefaultPlayMissionSettings() {
  PlayMissionSettings settings;
  settings.AvoidGroundClutter = true;
  return settings;
}

DefaultMissionClient::DefaultMissionClient(LeaseClient* lease, TimeClient* time,
                                           CommandClient* command, DialFunc dial,
                                           std::shared_ptr<SpotSourcer> sourcer, logging::Logger log)
    : ClientBase(std::move(dial)),
      lease_(std::move(lease)),
      time_(std::move(time)),
      command_(std::move(command)),
      sourcer_(std::move(sourcer)),
      log_(std::move(log)) {
  core::WriterLock held(mission_report_lock_);
  mission_report_ = MissionReport{};
}

// Gets the channel before taking the lock, so a failed dial leaves the previous channel and stub
// in place. NewMissionClient calls this once; a later call swaps in a new stub.
Status DefaultMissionClient::Dial() {
  log_.debug("dialing spot mission service client...");
  auto channel = Connection(spotapi::AuthorityOf("bosdyn.api.mission.MissionService"));
  if (!channel) {
    log_.error("failed to get robot-mission conn", {{"err", channel.error()}});
    return Fail(std::move(channel.error()));
  }
  {
    // The channel and its stub change together under the writer lock. The robot calls below hand
    // this same lock to CallUnary with the stub, so the two must stay paired.
    core::WriterLock held(mission_service_client_lock_);
    channel_ = *channel;
    mission_service_client_ = mission_api::MissionService::NewStub(*channel);
  }
  log_.debug("successfully dialed spot mission service client...");
  return Ok();
}

void DefaultMissionClient::SetGetMetresTravelledFunc(MetresTravelledFunc f) {
  core::MutexLock held(wiring_mu_);
  get_metres_travelled_ = std::move(f);
}

void DefaultMissionClient::SetGetDurationInMotionFunc(DurationInMotionFunc f) {
  core::MutexLock held(wiring_mu_);
  get_duration_in_motion_ = std::move(f);
}

// Reports the first gap found, so with both functions unset only the metres-travelled one is
// named. An empty function handed to a setter is stored without complaint and shows up here.
Status DefaultMissionClient::VerifyCallbacks() {
  core::MutexLock held(wiring_mu_);
  if (!get_metres_travelled_) {
    return Fail("nil getMetresTravelledFunc");
  }
  if (!get_duration_in_motion_) {
    return Fail("nil getDurationInMotionFunc");
  }
  return VerifyDialled();
}

void DefaultMissionClient::SetSpotModel(SpotModel model) {
  core::WriterLock held(spot_model_lock_);
  spot_model_ = std::move(model);
}

// Returns a copy made under the reader lock, so the caller can keep it while SetSpotModel replaces
// the stored one.
SpotModel DefaultMissionClient::GetSpotModel() const {
  core::ReaderLock held(spot_model_lock_);
  return spot_model_;
}

// On success the response is sure to hold a state, so callers use state() without testing for it.
// Each good reading also refreshes is_mission_in_progress_ as a side effect; a failed one leaves
// the flag at its last value.
Result<mission_api::GetStateResponse> DefaultMissionClient::GetState(const Context& ctx) {
  auto response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::GetState,
                            mission_api::GetStateRequest(), Redial().get());
  if (!response) {
    log_.error("failed to get mission state", {{"err", response.error()}, {"response", ""}});
    return Fail(std::move(response.error()));
  }
  if (!response->has_state()) {
    Error err("nil state returned from get state");
    log_.error("failed to get mission state", {{"err", err}, {"response", TextForm(*response)}});
    return Fail(std::move(err));
  }
  // Only RUNNING counts as in progress: a paused mission stores false here even while the play
  // loop is still renewing it.
  is_mission_in_progress_.store(response->state().status() == mission_api::State::STATUS_RUNNING);
  return response;
}

Result<mission_api::GetInfoResponse> DefaultMissionClient::GetInfo(const Context& ctx) {
  auto response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::GetInfo,
                            mission_api::GetInfoRequest(), Redial().get());
  if (!response) {
    log_.error("failed to get mission info", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  return response;
}

// Fails both when the call itself fails and when the robot answers with a status other than the
// two accepted below.
Status DefaultMissionClient::AnswerQuestion(const Context& ctx, std::int64_t question_id, std::int64_t code) {
  mission_api::AnswerQuestionRequest request;
  request.set_question_id(question_id);
  request.set_code(code);
  auto response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::AnswerQuestion,
                            std::move(request), Redial().get());
  if (!response) {
    log_.error("failed to answer mission question", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  // An already answered question counts as success, so sending an answer twice, or losing a race
  // with another operator, is not an error. Success therefore does not prove that this code was
  // the one the robot took.
  if (response->status() != mission_api::AnswerQuestionResponse::STATUS_OK &&
      response->status() != mission_api::AnswerQuestionResponse::STATUS_ALREADY_ANSWERED) {
    Error err(fmt::format("state is not ok from answer question request; err: {}",
                          EnumText(mission_api::AnswerQuestionResponse::Status_descriptor(), response->status())));
    log_.error("failed to answer mission question successfully", {{"err", err}});
    return Fail(std::move(err));
  }
  return Ok();
}

// --- play loop ---

Status DefaultMissionClient::EnsureSingletonMission() {
  core::WriterLock held(is_mission_run_by_agent_lock_);
  if (is_mission_run_by_agent_) {
    return Fail(Error(ErrMissionAlreadyInProgress));
  }
  is_mission_run_by_agent_ = true;
  return Ok();
}

void DefaultMissionClient::SetMissionStartedByAgentToFalse() {
  core::WriterLock held(is_mission_run_by_agent_lock_);
  is_mission_run_by_agent_ = false;
}

bool DefaultMissionClient::IsMissionRunByAgent() const {
  core::ReaderLock held(is_mission_run_by_agent_lock_);
  return is_mission_run_by_agent_;
}

void DefaultMissionClient::SetManuallyStopped(bool stopped) {
  core::WriterLock held(is_mission_manually_stopped_lock_);
  is_mission_manually_stopped_ = stopped;
}

bool DefaultMissionClient::ManuallyStopped() const {
  core::ReaderLock held(is_mission_manually_stopped_lock_);
  return is_mission_manually_stopped_;
}

// Blocks for the whole run. Claims the flag, takes the sublease, then lets the robot's present
// state decide between a plain play and a restart.
Status DefaultMissionClient::PlayMission(const Context& ctx, std::optional<PlayMissionSettings> settings) {
  log_.debug("playing blocking mission...");
  if (!settings) {
    log_.trace("generating default play mission settings");
    settings = DefaultPlayMissionSettings();
  }
  // The singleton test comes before the sublease: a refused play must not
  // take a sublease, which would make the running loop's outdated and end it.
  if (auto single = EnsureSingletonMission(); !single) {
    log_.error("error ensuring singleton mission when attempting to play mission", {{"err", single.error()}});
    return single;
  }
  // From here on the flag is held, so a failed sublease has to give it back before returning.
  // After a success, PlayOrRestartMission takes over that duty.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    SetMissionStartedByAgentToFalse();
    log_.error("unable to play blocking mission due to lease error", {{"err", sublease.error()}});
    return Fail(std::move(sublease.error()));
  }
  return PlayOrRestartMission(ctx, *settings, std::move(*sublease));
}

// Works like PlayMission but skips the state check and sends the restart request whatever the
// mission is doing. It is held to the same singleton rule, so it cannot restart a run that this
// client's loop is still playing.
Status DefaultMissionClient::RestartMission(const Context& ctx, std::optional<PlayMissionSettings> settings) {
  if (!settings) {
    log_.trace("generating default play mission settings");
    settings = DefaultPlayMissionSettings();
  }
  log_.info("restarting mission...");
  if (auto single = EnsureSingletonMission(); !single) {
    log_.error("error ensuring singleton mission when attempting to restart mission", {{"err", single.error()}});
    return single;
  }
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    SetMissionStartedByAgentToFalse();
    log_.error("unable to restart mission due to lease error", {{"err", sublease.error()}});
    return Fail(std::move(sublease.error()));
  }
  return RestartMissionWithLease(ctx, *settings, std::move(*sublease));
}

// The singleton flag is held on entry.
Status DefaultMissionClient::PlayOrRestartMission(const Context& ctx, const PlayMissionSettings& settings,
                                                  bosdyn::api::Lease sublease) {
  // A failure before the loop starts clears the flag but hands nothing to the report; the caller
  // learns of it from the returned status alone.
  auto state = GetState(ctx);
  if (!state) {
    SetMissionStartedByAgentToFalse();
    log_.error("error getting state to play or restart mission", {{"err", state.error()}});
    return Fail(std::move(state.error()));
  }
  const auto status = state->state().status();
  // These four states mean the run has ended, so it has to be started over. In any other state the
  // loop's play request is sent directly: a PAUSED mission, for example, is carried on and not
  // begun again.
  const bool restart = status == mission_api::State::STATUS_SUCCESS || status == mission_api::State::STATUS_STOPPED ||
                       status == mission_api::State::STATUS_ERROR || status == mission_api::State::STATUS_FAILURE;
  if (restart) {
    log_.debug("mission status requires restarting mission instead of playing mission directly",
               {{"state", MissionStatusName(status)}});
    log_.info("restarting mission...");
    return RestartMissionWithLease(ctx, settings, std::move(sublease));
  }
  return PlayLoop(ctx, settings, std::move(sublease));
}

// The singleton flag is held on entry.
Status DefaultMissionClient::RestartMissionWithLease(const Context& ctx, const PlayMissionSettings& settings,
                                                     bosdyn::api::Lease sublease) {
  // The restart request carries the sublease as it was taken. The play loop advances it before its
  // own first request, so the same lease value is not sent twice.
  if (auto sent = SendRestartMissionRequest(ctx, settings, sublease); !sent) {
    SetMissionStartedByAgentToFalse();
    return sent;
  }
  // An accepted restart request does not show that the mission is under way, so the state is read
  // back before entering the loop.
  auto state = GetState(ctx);
  if (!state) {
    SetMissionStartedByAgentToFalse();
    return Fail(std::move(state.error()));
  }
  PublishMissionQuestions(state->state());
  const auto status = state->state().status();
  // PAUSED and SUCCESS are let through as well as RUNNING. The loop's next play request renews a
  // paused mission, and a mission that has already succeeded is settled by the loop's own state
  // check, which also delivers the result to the report.
  if (status == mission_api::State::STATUS_RUNNING || status == mission_api::State::STATUS_SUCCESS ||
      status == mission_api::State::STATUS_PAUSED) {
    log_.info("successfully restarted mission");
    return PlayLoop(ctx, settings, std::move(sublease));
  }
  Error err(fmt::format("mission state is not ok from restart mission request; state: {}, error_msg: {}",
                        MissionStatusName(status), state->state().error()));
  log_.error("failed to restart mission", {{"err", err}, {"error_msg", state->state().error()}});
  SetMissionStartedByAgentToFalse();
  return Fail(std::move(err));
}

// Built anew for each request, so a velocity limit changed during a run takes effect at the next
// renewal.
Result<mission_api::PlaySettings> DefaultMissionClient::MakePlaySettings(const PlayMissionSettings& settings) const {
  auto limits = command_->GetVelocityLimits();
  if (!limits) {
    return Fail(std::move(limits.error()));
  }
  mission_api::PlaySettings play;
  // A null pointer means that no limit is set. The field is then left out of the message, which
  // differs from sending an empty limit.
  if (*limits != nullptr) {
    *play.mutable_velocity_limit() = **limits;
  }
  play.set_disable_directed_exploration(settings.DisableDirectedExploration);
  play.set_disable_alternate_route_finding(settings.DisableAlternateRouteFinding);
  play.set_path_following_mode(settings.FollowStrictPath ? gn::Edge::Annotations::PATH_MODE_STRICT
                                                         : gn::Edge::Annotations::PATH_MODE_DEFAULT);
  play.set_ground_clutter_mode(settings.AvoidGroundClutter ? gn::Edge::Annotations::GROUND_CLUTTER_FROM_FOOTFALLS
                                                           : gn::Edge::Annotations::GROUND_CLUTTER_OFF);
  return play;
}

// Sends one restart request and leaves the singleton flag to the caller. The sublease is read only
// and is not advanced here.
Status DefaultMissionClient::SendRestartMissionRequest(const Context& ctx, const PlayMissionSettings& settings,
                                                       const bosdyn::api::Lease& sublease) {
  // Checked before anything is built or sent, so a restart cannot get the robot moving while its
  // motion is paused.
  if (command_->IsMotionPaused()) {
    return Fail("unable to send restart mission request; spot motion is paused");
  }
  auto play = MakePlaySettings(settings);
  if (!play) {
    return Fail(std::move(play.error()));
  }
  mission_api::RestartMissionRequest request;
  *request.mutable_pause_time() = time_->GenerateTimestampInRobotTimeFromTTL(kMissionPauseTimeAhead);
  *request.add_leases() = sublease;
  *request.mutable_settings() = std::move(*play);
  log_.trace("restart mission request created", {{"request", TextForm(request)}});
  auto response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::RestartMission,
                            std::move(request), Redial().get());
  if (!response) {
    log_.error("failed to restart mission", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  if (response->status() != mission_api::RestartMissionResponse::STATUS_OK) {
    log_.error("failed to restart mission successfully", {{"response", TextForm(*response)}});
    return Fail("status not ok from restart mission request; status: {}",
                EnumText(mission_api::RestartMissionResponse::Status_descriptor(), response->status()));
  }
  return Ok();
}

// Sends one renewal. The sublease is taken by reference so that its advance carries over to the
// next tick; a copy would send the same sequence again. The flag named first only limits the trace
// log to the opening request of a run.
Status DefaultMissionClient::SendPlayMissionRequest(const Context& ctx, const PlayMissionSettings& settings,
                                                    bosdyn::api::Lease& sublease, bool first) {
  // This also runs on each renewal, so pausing the robot's motion during a mission ends the play
  // loop at its next tick with this error.
  if (command_->IsMotionPaused()) {
    return Fail("unable to send play mission request; spot motion is paused");
  }
  auto play = MakePlaySettings(settings);
  if (!play) {
    log_.error("failed to create play mission request", {{"err", play.error()}});
    return Fail(std::move(play.error()));
  }
  // The pause time is worked out afresh for each request and so moves forward with the renewals:
  // one made at 10 s on the robot's clock asks for a pause at 13 s, and one made at 11 s moves
  // that to 14 s.
  mission_api::PlayMissionRequest request;
  *request.mutable_pause_time() = time_->GenerateTimestampInRobotTimeFromTTL(kMissionPauseTimeAhead);
  *request.mutable_settings() = std::move(*play);
  // Must come before the lease is copied into the request below, or the robot would get the old
  // value. It comes after the settings are made, so a failure there uses up no step.
  if (auto advanced = lease_->AdvanceSublease(&sublease); !advanced) {
    return advanced;
  }
  *request.add_leases() = sublease;
  if (first) {
    log_.trace("play mission request created", {{"request", TextForm(request)}});
  }
  auto response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::PlayMission,
                            std::move(request), Redial().get());
  if (!response) {
    log_.error("failed to play mission", {{"err", response.error()}});
    return Fail(std::move(response.error()));
  }
  if (response->status() != mission_api::PlayMissionResponse::STATUS_OK) {
    log_.error("failed to play mission successfully", {{"response", TextForm(*response)}});
    return Fail("status not ok from play mission request; status: {}",
                EnumText(mission_api::PlayMissionResponse::Status_descriptor(), response->status()));
  }
  // An overall OK is not enough: the result for the lease is reported separately, and one that is
  // not OK means this loop no longer holds control and has to end.
  for (const auto& result : response->lease_use_results()) {
    if (result.status() != bosdyn::api::LeaseUseResult::STATUS_OK) {
      Error err(fmt::format("lease status not ok from play mission request; status: {}",
                            EnumText(bosdyn::api::LeaseUseResult::Status_descriptor(), result.status())));
      log_.error("failed to play mission successfully due to lease error", {{"err", err}});
      return Fail(std::move(err));
    }
  }
  return Ok();
}

// The singleton flag is held on entry; every exit after the loop starts
// hands the result to the report and clears the flag.
Status DefaultMissionClient::PlayLoop(const Context& ctx, const PlayMissionSettings& settings,
                                      bosdyn::api::Lease sublease) {
  log_.info("playing mission...");
  // Clears what an earlier pause or stop left behind; otherwise the new loop would end at its
  // first tick.
  SetManuallyStopped(false);
  // Hands over the result before clearing the flag. The handover can block up to
  // report_send_timeout, and a new play is refused for that time, so two runs cannot offer results
  // at once.
  const auto finish = [this](Status result) {
    SendMissionErrorForReporting(result ? MissionResult() : MissionResult(result.error()));
    SetMissionStartedByAgentToFalse();
    return result;
  };
  // A pause or stop sets its flag before it takes its sublease and acts on
  // the robot, so a tick under way when it arrives may fail on its outdated
  // sublease or read the stopped state: such an end is the manual one.
  const auto manual_stop = [this, &finish]() -> std::optional<Status> {
    if (!ManuallyStopped()) {
      return std::nullopt;
    }
    Error err("mission manually stopped or paused");
    log_.error("mission manually stopped or paused; exiting play mission loop", {{"err", err}});
    return finish(Fail(std::move(err)));
  };
  bool first = true;
  // The first request goes out one interval after entry, not at once. After a restart, the pause
  // time sent with the restart request covers that gap.
  auto next = core::SteadyClock::now() + timings_.play_check_in;
  for (;;) {
    // When the context ends, no pause or stop is sent. The renewals just cease, and the robot
    // pauses at the last pause time it was given.
    if (!ctx.wait_until(next)) {
      log_.info("context cancelled; exiting play mission loop");
      return finish(Fail(Error(core::ErrCanceled)));
    }
    // Steps from the previous deadline and not from the present time, so the time spent on calls
    // does not add up: with a 1 s interval and 0.3 s of calls, ticks still fall at 1, 2 and 3 s.
    next += timings_.play_check_in;
    // Tested before sending, so a tick that starts after a pause or stop does not ask the robot to
    // play again.
    if (auto stopped = manual_stop()) {
      return *stopped;
    }
    if (auto sent = SendPlayMissionRequest(ctx, settings, sublease, first); !sent) {
      if (auto stopped = manual_stop()) {
        return *stopped;
      }
      log_.error("error sending play mission request; returning from play mission loop", {{"err", sent.error()}});
      return finish(sent);
    }
    first = false;
    auto state = GetState(ctx);
    if (!state) {
      log_.error("error getting state; returning from play mission loop", {{"err", state.error()}});
      return finish(Fail(std::move(state.error())));
    }
    PublishMissionQuestions(state->state());
    const auto status = state->state().status();
    // A pause asked for through this client is recognised by its flag at the next tick, not by
    // this status. Ending here would drop a mission that the next play request can renew.
    if (status == mission_api::State::STATUS_PAUSED) {
      log_.trace("ignoring spurious mission paused status");
      continue;
    }
    if (status == mission_api::State::STATUS_RUNNING) {
      continue;
    }
    // Tested before the manual flag, so a mission that finishes just as someone presses stop still
    // counts as completed.
    if (status == mission_api::State::STATUS_SUCCESS) {
      log_.info("successfully completed mission");
      return finish(Ok());
    }
    // After StopMission the state may read STOPPED. Without this test that would be reported as a
    // mission failure and not as a manual stop.
    if (auto stopped = manual_stop()) {
      return *stopped;
    }
    Error err(fmt::format("received not ok status response; status: {}, missionError: {}", MissionStatusName(status),
                          state->state().error()));
    log_.debug("not ok status response received during play mission", {{"response", TextForm(*state)}});
    log_.error("failed to successfully complete mission",
               {{"err", err}, {"status", MissionStatusName(status)}, {"missionQuestions", state->state().questions_size()}});
    return finish(Fail(std::move(err)));
  }
}

// An empty MissionResult stands for success and a filled one holds the error. If nobody takes it
// before the deadline, the result is dropped with a log line, and the play still returns its own
// status to the caller.
void DefaultMissionClient::SendMissionErrorForReporting(MissionResult result) {
  log_.trace("sending mission error for reporting...");
  // Starts from a background context because the play's own may already have been cancelled, and
  // that ending has to be reported too.
  auto [wait, cancel] = WithDeadline(Context::Background(), core::SteadyClock::now() + timings_.report_send_timeout);
  if (mission_report_error_chan_.send(wait, std::move(result))) {
    log_.trace("successfully sent mission error for reporting");
  } else {
    log_.error("timed out before sending mission error for reporting");
  }
  cancel();
}

// Shared body of PauseMission and StopMission. The Request type picks the robot call, while the
// pause argument only changes the log and error texts, so the two must agree. The manual flag
// stays raised even if a later step fails; the next play loop lowers it.
template <class Request, class Response>
Status DefaultMissionClient::PauseOrStop(const Context& ctx, bool pause) {
  const char* verb = pause ? "pause" : "stop";
  log_.info(pause ? "pausing mission..." : "stopping mission...");
  // Before anything can fail: a running play loop ends at its next tick.
  SetManuallyStopped(true);
  // Taking a new sublease also makes the play loop's own outdated, so a renewal already on its way
  // cannot override this request.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    log_.error(fmt::format("unable to {} mission due to lease error", verb), {{"err", sublease.error()}});
    return Fail(std::move(sublease.error()));
  }
  Request request;
  *request.mutable_lease() = *sublease;
  Result<Response> response;
  // Chosen at compile time, because each stub method accepts only its own request and response
  // types and the unused branch would not compile.
  if constexpr (std::is_same_v<Request, mission_api::PauseMissionRequest>) {
    response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::PauseMission,
                         std::move(request), Redial().get());
  } else {
    response = CallUnary(ctx, mission_service_client_lock_, mission_service_client_, &Stub::StopMission,
                         std::move(request), Redial().get());
  }
  if (!response) {
    log_.error(fmt::format("failed to {} mission", verb), {{"err", response.error()}, {"response", ""}});
    return Fail(std::move(response.error()));
  }
  if (response->status() != Response::STATUS_OK) {
    Error err(fmt::format("status not ok from {} mission request; status: {}", verb,
                          EnumText(Response::Status_descriptor(), response->status())));
    log_.error(fmt::format("failed to {} mission", verb), {{"err", err}});
    return Fail(std::move(err));
  }
  // The mission has already been paused or stopped by now; this brings the robot itself to a halt.
  // An error from here therefore does not mean that the mission is still playing.
  if (auto stopped = command_->Stop(ctx); !stopped) {
    log_.error(fmt::format("failed to stop robot following {} mission request", verb), {{"err", stopped.error()}});
    return stopped;
  }
  log_.info(pause ? "successfully paused mission" : "successfully stopped mission");
  return Ok();
}

Status DefaultMissionClient::PauseMission(const Context& ctx) {
  return PauseOrStop<mission_api::PauseMissionRequest, mission_api::PauseMissionResponse>(ctx, true);
}

Status DefaultMissionClient::StopMission(const Context& ctx) {
  return PauseOrStop<mission_api::StopMissionRequest, mission_api::StopMissionResponse>(ctx, false);
}

// Runs after a restart and at each tick of the play loop that gets a state. An empty list is
// published too, which lets subscribers see that a question has gone away.
void DefaultMissionClient::PublishMissionQuestions(const mission_api::State& state) {
  for (const auto& question : state.questions()) {
    log_.warn("question needs to be answered before mission can continue",
              {{"questionID", question.id()}, {"question", question.text()}});
  }
  json questions = json::array();
  for (const auto& question : state.questions()) {
    auto text = MarshalJSON(question);
    // A question that cannot be turned into JSON becomes null, so the array keeps its length and
    // order and the other questions still get through.
    questions.push_back(text ? json::parse(*text) : json(nullptr));
  }
  Publish(kQuestionsToAnswerTopic, json{{"questions", std::move(questions)}});
}

// Without a sourcer or a subscriber the value is dropped, not kept for later, so a late subscriber
// has to wait for the next publication.
void DefaultMissionClient::Publish(std::string_view topic, const json& value) {
  if (sourcer_ != nullptr && sourcer_->IsSubscribed({topic})) {
    sourcer_->SendPlainValue(topic, value);
  }
}

void DefaultMissionClient::PublishMissionComplete(const MissionResult& result) {
  // The test reads the opposite way to a Status: a MissionResult that holds something is a
  // failure. Failure publishes the error text and success publishes true, matching the string and
  // boolean types given in MissionTopics.
  if (result) {
    log_.debug("publishing that mission failed due to specified error", {{"err", *result}});
    Publish(kMissionFailedTopic, result->what());
    return;
  }
  log_.debug("publishing mission success");
  Publish(kMissionSuccessTopic, true);
}

Result<std::unique_ptr<MissionClient>> NewMissionClient(const Context& ctx, LeaseClient* lease,
                                                        TimeClient* time,
                                                        CommandClient* command, DialFunc dial,
                                                        std::shared_ptr<SpotSourcer> sourcer, logging::Logger log) {
  auto client = std::make_unique<DefaultMissionClient>(std::move(lease), std::move(time), std::move(command),
                                                       std::move(dial), std::move(sourcer), log);
  // A missing registry and a missing ConfigManager lead to the same failure below, and no client
  // is made without its configuration group.
  const auto registry = dependency::FromContext(ctx);
  const auto manager = registry ? dependency::GetFromRegistry<config::ConfigManager>(*registry) : nullptr;
  // The default gives the group an empty "configitems" object, so a first run with nothing stored
  // has an object to read and not a missing key.
  auto group = manager != nullptr
                   ? manager->NewConfigGroup(ctx, kMissionsConfigGroup,
                                             {config::WithManagement(config::ManagementNever),
                                              config::WithDefaults(json{{"configitems", json::object()}})})
                   : Result<std::shared_ptr<config::ConfigGroup>>(Fail(Error(std::string(dependency::kGetFailure))));
  if (!group) {
    log.error("failed to create config group receiver for mission client", {{"err", group.error()}});
    return Fail(std::move(group.error()));
  }
  client->SetConfigGroup(std::move(*group));
  // A failed dial discards the whole client, so one that is returned has been dialled at least
  // once.
  if (auto dialled = client->Dial(); !dialled) {
    return Fail(std::move(dialled.error()));
  }
  // A stored entry that does not read fails the list, not the client.
  (void)client->UpdateStoredMissionInfo();
  return std::unique_ptr<MissionClient>(std::move(client));
}

namespace {

// The live and final reports share one list of properties, so a field added here appears in both.
nlohmann::json MissionReportSchema(bool final_report) {
  using namespace schema_parts;
  nlohmann::json properties = {
      {"missionName", Type("string")},
      {"mission_id", Type("integer")},
      {"nodesReport", ArrayOf(Object({{"name", Type("string")}, {"timestamp", Type("string")}}))},
      {"runByAgent", Type("boolean")},
      {"questionsAsked", Type("integer")},
      {"questionsAnswered", Type("integer")},
      {"metresTravelled", Type("number")},
      {"durationInMotion", Type("string")},
      {"startTime", Type("string")},
      {"missionDuration", Type("string")}};
  // The error and the finish time are known only once a run has ended, so the live report's schema
  // leaves them out.
  if (final_report) {
    properties["missionError"] = Type("string");
    properties["finishTime"] = Type("string");
  }
  return Object(std::move(properties));
}

}  // namespace

// These shapes have to follow what is published: changing the JSON of a topic means changing its
// entry here as well.
TopicSchemas MissionTopics() {
  using namespace schema_parts;
  // Shared by nodeStates and errorNodes, whose entries have the same shape; runningNodes lists
  // plain strings.
  const nlohmann::json node = Object({{"name", Type("string")}, {"id", Type("integer")}, {"result", Type("string")},
                                      {"error", Type("string")}});
  return {
      {std::string(kQuestionsToAnswerTopic), NullOrAnyObject()},
      {std::string(kMissionInfoTopic), Object({{"mission_id", Type("integer")},
                                               {"state", Type("string")},
                                               {"nodeStates", ArrayOf(node)},
                                               {"errorNodes", ArrayOf(node)},
                                               {"runningNodes", ArrayOf(Type("string"))}})},
      {std::string(kLiveMissionReportTopic), MissionReportSchema(false)},
      {std::string(kFinalMissionReportTopic), MissionReportSchema(true)},
      {std::string(kMissionStartTopic), Type("boolean")},
      {std::string(kMissionSuccessTopic), Type("boolean")},
      {std::string(kMissionFailedTopic), Type("string")},
      {std::string(kMissionsSavedToDiskTopic),
       Object({{"missions", ArrayOf(Object({{"mission_name", Type("string")},
                                            {"mission_id", Type("integer")},
                                            {"spot_model", SpotModelSchema()}}))}})},
  };
}

}  // namespace tarvo::spot
