// Navigation over the stored map: one command, or a command followed to its
// end by its feedback (limited by its time to live, or renewed until it
// ends), goals in a waypoint's frame, and the navigation-status publisher.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "bosdyn/api/lease.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/clock.h"
#include "internal/spot/client/commands/command_client_impl.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/common.h"
#include "internal/spot/common/enum_text.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/grpc_call.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using FeedbackStatus = graph_nav_api::NavigationFeedbackResponse;

std::string FeedbackStatusName(int status) {
  return EnumText(graph_nav_api::NavigationFeedbackResponse::Status_descriptor(), status);
}

// Whether the operation ended because the caller's context did.
bool EndedWithContext(const Context& ctx, const Status& result) {
  // Two things must hold: the caller's context has ended, and the result's error is that end. A
  // navigation that fails for its own reason just as the context ends, say an override, is not
  // counted, so the blocking call sends no stop for it.
  return !result && ctx.done() && (result.error().is(core::ErrCanceled) || result.error().is(core::ErrDeadlineExceeded));
}

// A time to live that is no duration text fails before anything is sent,
// the motors' power included.
Status CheckTTL(const NavigateToAnchorParams& params, const logging::Logger& log) {
  // With the timeout disabled the TTL text is not read, so an empty or malformed one passes here;
  // NavigateOnce then takes two resend intervals instead.
  if (params.DisableTimeout) {
    return Ok();
  }
  // The parsed value is dropped. NavigateOnce parses the text again when it builds the request, so
  // the end time is counted from the send and not from this check.
  if (auto parsed = commands_detail::ParseDurationText(params.TTL); !parsed) {
    log.error("failed to calculate end time for navigate to anchor request", {{"err", parsed.error()}});
    return Fail(std::move(parsed.error()));
  }
  return Ok();
}

}  // namespace

// Puts the impaired status first, then service, behavior and system faults in that order, each led
// by "; ". An unset status with a service fault "no camera" and a system fault "hot" reads
// "IMPAIRED_STATUS_UNKNOWN; service fault: no camera; system fault: hot". A null state reads like
// an empty message, which leaves the status name alone.
std::string GetImpairedStateErrorMsg(const bosdyn::api::RobotImpairedState* state) {
  const bosdyn::api::RobotImpairedState empty;
  const auto& s = state != nullptr ? *state : empty;
  std::string text = EnumText(bosdyn::api::RobotImpairedState::ImpairedStatus_descriptor(), s.impaired_status());
  for (const auto& fault : s.service_faults()) {
    text += "; service fault: " + fault.error_message();
  }
  for (const auto& fault : s.behavior_faults()) {
    // A behavior fault is written out whole, while the other two kinds give just their
    // error_message.
    text += "; behavior fault: " + TextForm(fault);
  }
  for (const auto& fault : s.system_faults()) {
    text += "; system fault: " + fault.error_message();
  }
  return text;
}

// Sends one command and does not follow it. The sublease is advanced in place, so a caller that
// passes the same object again sends a higher sequence the next time. A returned response has
// STATUS_OK; every other status becomes an error, so callers use command_id without a check of
// their own. command_ must not be null here; both public forms refuse that before they call.
Result<graph_nav_api::NavigateToAnchorResponse> DefaultGraphNavClient::NavigateOnce(
    const Context& ctx, const NavigateToAnchorParams& params, bosdyn::api::Lease& sublease) {
  // Checked on every send and not just at the start, so a pause during a renewed navigation ends
  // it at the next renewal.
  if (command_->IsMotionPaused()) {
    return Fail(Error(ErrMotionPaused));
  }
  // Without a time limit a command lives for two resend intervals. At 15 s an interval that is 30
  // s: the renewal due at 15 s comes with about 15 s to spare, and if renewals cease the command
  // runs out by itself.
  std::chrono::nanoseconds ttl = 2 * kResendNavigationCommandInterval;
  if (!params.DisableTimeout) {
    auto parsed = commands_detail::ParseDurationText(params.TTL);
    if (!parsed) {
      log_.error("failed to calculate end time for navigate to anchor request", {{"err", parsed.error()}});
      return Fail(std::move(parsed.error()));
    }
    ttl = *parsed;
  }
  graph_nav_api::NavigateToAnchorRequest request;
  *request.mutable_seed_tform_goal() = params.AnchorGoal;
  // Optional fields that the caller left out stay unset in the request, and do not go out as zero
  // values.
  if (params.Tolerance) {
    *request.mutable_goal_waypoint_rt_seed_ewrt_seed_tolerance() = *params.Tolerance;
  }
  if (params.TravelParams) {
    *request.mutable_travel_params() = *params.TravelParams;
  }
  *request.mutable_end_time() = time_->GenerateTimestampInRobotTimeFromTTL(ttl);
  // The end time above is in the robot's time, so the identifier of the clock synchronisation it
  // rests on goes with it.
  request.set_clock_identifier(time_->TimeClockID());
  // Zero asks for a new command and not the continuation of an earlier one. The id to poll
  // therefore comes from the response, and a renewal brings a different one.
  request.set_command_id(0);
  log_.debug("navigate to anchor request built", {{"request", TextForm(request)}});

  // Advanced last, once the request is otherwise complete. If another operation has taken a newer
  // sublease, this fails and the command is not sent.
  if (auto advanced = lease_->AdvanceSublease(&sublease); !advanced) {
    return Fail(std::move(advanced.error()));
  }
  *request.add_leases() = sublease;
  auto response = CallUnary(ctx, service_clients_lock_, service_client_,
                            &graph_nav_api::GraphNavService::Stub::NavigateToAnchor, std::move(request), Redial().get());
  if (!response) {
    return Fail(std::move(response.error()));
  }
  log_.trace("navigate to anchor response received", {{"response", TextForm(*response)}});
  // CallUnary's error covers a call that failed; a robot that answers but refuses shows up here,
  // in the status.
  if (response->status() == graph_nav_api::NavigateToAnchorResponse::STATUS_OK) {
    return response;
  }
  const std::string status =
      EnumText(graph_nav_api::NavigateToAnchorResponse::Status_descriptor(), response->status());
  std::string lease_results;
  // The lease results go to the log alone; the returned error names just the status.
  for (const auto& r : response->lease_use_results()) {
    lease_results += TextForm(r);
  }
  log_.error("received not ok status for navigate to anchor", {{"status", status}, {"lease_use_results", lease_results}});
  if (response->status() == graph_nav_api::NavigateToAnchorResponse::STATUS_ROBOT_IMPAIRED) {
    return Fail("received impaired status for navigate to anchor: {}",
                GetImpairedStateErrorMsg(response->has_impaired_state() ? &response->impaired_state() : nullptr));
  }
  return Fail("received not ok status for navigate to anchor; status: {}", status);
}

// Sends one command and returns the robot's acceptance, not the arrival. Following it with
// GetNavigationFeedback is left to the caller, and no stop is sent from here. With DisableTimeout
// the command is not renewed, so it lasts two resend intervals at most. The checks run from the
// cheapest to the one that acts on the robot: TTL text, command client, pause, then motor power.
Result<graph_nav_api::NavigateToAnchorResponse> DefaultGraphNavClient::NavigateToAnchor_NonBlocking(
    const Context& ctx, const NavigateToAnchorParams& params) {
  if (auto checked = CheckTTL(params, log_); !checked) {
    return Fail(std::move(checked.error()));
  }
  if (command_ == nullptr) {
    return Fail("no command client to move the robot");
  }
  // A paused robot is refused before its motors are powered: powering them
  // on is itself a command that acts on the robot.
  if (command_->IsMotionPaused()) {
    return Fail(Error(ErrMotionPaused));
  }
  if (auto on = command_->MotorPowerOn(ctx); !on) {
    log_.error("error powering motors on before non-blocking navigate to anchor call", {{"err", on.error()}});
    return Fail(std::move(on.error()));
  }
  // Taking a sublease outdates the one a running navigation holds, which then fails at its next
  // advance. It is therefore taken after the checks above, so a refused call does not disturb that
  // navigation.
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  return NavigateOnce(ctx, params, *sublease);
}

// Powers the motors, takes one sublease for the whole navigation and waits in one of two ways: one
// command with its TTL, or a command renewed until feedback ends it. Success means the robot
// reported the goal reached.
Status DefaultGraphNavClient::NavigateToAnchor_Blocking(const Context& ctx, const NavigateToAnchorParams& params) {
  if (auto checked = CheckTTL(params, log_); !checked) {
    return checked;
  }
  if (command_ == nullptr) {
    return Fail("no command client to move the robot");
  }
  // A paused robot is refused before its motors are powered: powering them
  // on is itself a command that acts on the robot.
  if (command_->IsMotionPaused()) {
    return Fail(Error(ErrMotionPaused));
  }
  if (auto on = command_->MotorPowerOn(ctx); !on) {
    log_.error("error powering motors on before blocking navigate to anchor call", {{"err", on.error()}});
    return on;
  }
  auto sublease = lease_->GetSublease();
  if (!sublease) {
    return Fail(std::move(sublease.error()));
  }
  Status result = Ok();
  {
    // The wait runs on a child context that is cancelled as soon as it returns. The stop decision
    // below looks at ctx for that reason: navigation is done by then in every case, which would
    // say nothing about the caller.
    auto [navigation, cancel] = WithCancel(ctx);
    result = params.DisableTimeout ? NavigateToAnchorWithoutTTL(navigation, params, *sublease)
                                   : NavigateToAnchorWithTTL(navigation, params, *sublease);
    cancel();
  }
  if (!result) {
    log_.error("error navigating to anchor goal", {{"err", result.error()}});
  }
  // The robot is stopped after success and whenever the wait ended because
  // the caller gave up (cancelled or past its deadline), so it does not walk
  // on; after a failure the robot has stopped or another command owns it.
  // The stop goes out on a context of its own: the caller's has ended.
  if (result || EndedWithContext(ctx, result)) {
    auto [stop_ctx, cancel] = WithTimeout(Context::Background(), kUnaryCallLimit);
    // A stop that fails is logged and changes nothing else: the caller still gets the navigation's
    // own result.
    if (auto stopped = command_->Stop(stop_ctx); !stopped) {
      log_.error("failed to send stop command after navigate to anchor completion", {{"err", stopped.error()}});
    }
    cancel();
  }
  return result;
}

// Sends one command and polls it until feedback gives a final answer. No timer here counts the
// TTL: the end time went to the robot with the command, and STATUS_COMMAND_TIMED_OUT in the
// feedback ends the wait as a failure.
Status DefaultGraphNavClient::NavigateToAnchorWithTTL(const Context& ctx, const NavigateToAnchorParams& params,
                                                      bosdyn::api::Lease& sublease) {
  log_.debug("navigating to anchor with ttl", {{"ttl", params.TTL}});
  auto response = NavigateOnce(ctx, params, sublease);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  // Polls fall on a fixed grid from the start: next grows by the interval and is not reset to the
  // current time, so the time a poll takes does not add up. With a 1 s interval they are due at 1,
  // 2 and 3 s. The first comes one interval after the send.
  for (auto next = SteadyClock::now() + kPollNavigationFeedbackInterval;; next += kPollNavigationFeedbackInterval) {
    // A caller that gives up ends the wait with its own error, so the move
    // is not reported as done.
    if (!ctx.wait_until(next)) {
      return Fail(ctx.status().error());
    }
    // One failed poll ends the wait; there is no retry.
    auto finished = GetNavigationCommandStatus(ctx, response->command_id());
    if (!finished) {
      return Fail(std::move(finished.error()));
    }
    if (*finished) {
      return Ok();
    }
  }
}

// One loop serves two deadlines, the next send and the next poll, and sleeps until the earlier
// one. next_send starts at the present, so the first pass sends at once. With 15 s and 1 s
// intervals, sends fall at about 0, 15 and 30 s with polls each second between them.
Status DefaultGraphNavClient::NavigateToAnchorWithoutTTL(const Context& ctx, const NavigateToAnchorParams& params,
                                                         bosdyn::api::Lease& sublease) {
  log_.debug("navigating to anchor without ttl");
  auto next_send = SteadyClock::now();
  auto next_poll = next_send + kPollNavigationFeedbackInterval;
  std::optional<graph_nav_api::NavigateToAnchorResponse> current;
  for (;;) {
    if (!ctx.wait_until(std::min(next_send, next_poll))) {
      return Fail(ctx.status().error());
    }
    const auto now = SteadyClock::now();
    // The send comes before the poll, so when both are due in one pass the poll already asks about
    // the new command and not the one it replaced.
    if (now >= next_send) {
      // A renewal can fail where the first send did not: motion was paused meanwhile, or another
      // operation took a sublease. Either ends the navigation.
      auto sent = NavigateOnce(ctx, params, sublease);
      if (!sent) {
        return Fail(std::move(sent.error()));
      }
      current = std::move(*sent);
      // Counted from the end of the call, unlike the polls, so a slow send pushes the next one
      // back and two sends are not closer than one interval.
      next_send = SteadyClock::now() + kResendNavigationCommandInterval;
    }
    if (now >= next_poll) {
      next_poll += kPollNavigationFeedbackInterval;
      if (current) {
        auto finished = GetNavigationCommandStatus(ctx, current->command_id());
        if (!finished) {
          return Fail(std::move(finished.error()));
        }
        if (*finished) {
          return Ok();
        }
      }
    }
  }
}

// A command_id of 0 names no particular command and asks about the robot's current one, which is
// how the status publisher uses it.
Result<graph_nav_api::NavigationFeedbackResponse> DefaultGraphNavClient::GetNavigationFeedback(const Context& ctx,
                                                                                              std::int32_t command_id) {
  graph_nav_api::NavigationFeedbackRequest request;
  request.set_command_id(command_id);
  return CallUnary(ctx, service_clients_lock_, service_client_,
                   &graph_nav_api::GraphNavService::Stub::NavigationFeedback, std::move(request), Redial().get());
}

// Turns feedback into three outcomes for both wait loops: false means keep waiting, true means the
// goal is reached, and an error ends the wait.
Result<bool> DefaultGraphNavClient::GetNavigationCommandStatus(const Context& ctx, std::int32_t command_id) {
  auto response = GetNavigationFeedback(ctx, command_id);
  if (!response) {
    return Fail(std::move(response.error()));
  }
  log_.trace("navigation feedback response received", {{"response", TextForm(*response)}});
  switch (response->status()) {
    case FeedbackStatus::STATUS_FOLLOWING_ROUTE:
      log_.debug("navigating to target in progress",
                 {{"waypoints_remaining", response->remaining_route().waypoint_id_size()}});
      return false;
    case FeedbackStatus::STATUS_REACHED_GOAL:
      log_.info("successfully navigated to target");
      return true;
    case FeedbackStatus::STATUS_ROBOT_IMPAIRED:
      log_.error("robot is impaired while navigating to target", {{"response", TextForm(*response)}});
      return Fail("failed to navigate to target; impaired state: {}",
                  GetImpairedStateErrorMsg(response->has_impaired_state() ? &response->impaired_state() : nullptr));
    // Both statuses carry ErrCommandOverridden as the cause, so a caller can tell a takeover from
    // a failed navigation with is() and need not read the text.
    case FeedbackStatus::STATUS_COMMAND_OVERRIDDEN:
    case FeedbackStatus::STATUS_LEASE_ERROR:
      log_.error("navigate to target command was overridden", {{"response", TextForm(*response)}});
      return Fail(Error(fmt::format("navigate to target overridden; status: {}", FeedbackStatusName(response->status())),
                        Error(ErrCommandOverridden)));
    // A status without a case of its own is a failure, not a reason to wait on. This covers
    // STATUS_COMMAND_TIMED_OUT and STATUS_UNKNOWN, and keeps the loops from polling forever on a
    // status they do not know.
    default:
      log_.error("failed to navigate to target", {{"response", TextForm(*response)}});
      return Fail("failed to navigate to target; status: {}", FeedbackStatusName(response->status()));
  }
}

// Only the goal is transformed; tolerance, travel parameters, TTL and the timeout switch pass
// through unchanged.
Result<NavigateToAnchorParams> DefaultGraphNavClient::ConvertToAnchorFrame(const NavigateToParams& params) {
  if (params.Frame.empty()) {
    return Fail("missing frame");
  }
  // Catches just the empty text. A malformed one such as "30" passes here and is refused by
  // CheckTTL later.
  if (!params.DisableTimeout && params.TTL.empty()) {
    return Fail("timeout enabled but empty");
  }
  NavigateToAnchorParams converted{.AnchorGoal = params.Goal,
                                   .Tolerance = params.Tolerance,
                                   .TravelParams = params.TravelParams,
                                   .TTL = params.TTL,
                                   .DisableTimeout = params.DisableTimeout};
  // A seed goal needs no transform, so it works with no graph stored.
  if (params.Frame == "seed") {
    return converted;
  }
  // Starts as a failure, so that a missing transform store and a failed lookup leave by the same
  // path below. The reader lock covers the lookup alone.
  Result<transform::Transform> seed_tform_frame = Fail("no map transforms stored; download a graph first");
  {
    core::ReaderLock held(graph_storage_lock_);
    if (graph_storage_.AnchorToWaypointTransforms != nullptr) {
      seed_tform_frame = graph_storage_.AnchorToWaypointTransforms->LookupTransform("seed", params.Frame,
                                                                                    time::Now());
    }
  }
  if (!seed_tform_frame) {
    log_.error("failed to look up transform",
               {{"err", seed_tform_frame.error()}, {"targetFrame", "seed"}, {"sourceFrame", params.Frame}});
    return Fail(std::move(seed_tform_frame.error()));
  }
  // Frame first, then goal: the order matters. With the frame at (1, 0, 0) turned 90° about z and
  // the goal at (1, 0, 0) in it, the result is (1, 1, 0); the swapped product would give (2, 0,
  // 0).
  converted.AnchorGoal = Matrix4ToSpotPose(seed_tform_frame->Matrix4().Dot(SpotPoseToMatrix4(params.Goal)));
  return converted;
}

Status DefaultGraphNavClient::NavigateTo(const Context& ctx, const NavigateToParams& params) {
  auto converted = ConvertToAnchorFrame(params);
  if (!converted) {
    return Fail(std::move(converted.error()));
  }
  return NavigateToAnchor_Blocking(ctx, *converted);
}

// Runs until ctx ends, with the first round one interval after the start. A round that is skipped
// or fails leaves is_navigating_route_ and the topics at their last values.
void DefaultGraphNavClient::PublishNavigationStatus(const Context& ctx) {
  const std::shared_ptr<types::Suppression> suppression = types::NewSuppression();
  for (auto next = SteadyClock::now() + kGraphNavPublishInterval; ctx.wait_until(next);
       next += kGraphNavPublishInterval) {
    // A subscriber to any one of the four topics is enough to ask the robot, and the first three
    // are then sent together. The route is converted just for its own subscribers, further down.
    if (sourcer_ == nullptr || !sourcer_->IsSubscribed({kNavigationFeedbackTopic, kNavigationInProgressTopic,
                                                        kNavigationStatusTopic, kRemainingRouteGeojsonTopic})) {
      continue;
    }
    auto feedback = GetNavigationFeedback(ctx, 0);
    if (!feedback) {
      log_.error("unable to get navigation status from spot", {{"err", feedback.error()}});
      continue;
    }
    sourcer_->SendValueMessage(kNavigationFeedbackTopic,
                               std::make_shared<graph_nav_api::NavigationFeedbackResponse>(*feedback), {});
    const bool following = feedback->status() == FeedbackStatus::STATUS_FOLLOWING_ROUTE;
    is_navigating_route_ = following;
    sourcer_->SendPlainValue(kNavigationInProgressTopic, following);
    std::string status = FeedbackStatusName(feedback->status());
    if (feedback->status() == FeedbackStatus::STATUS_ROBOT_IMPAIRED) {
      status += "; impaired state: " +
                GetImpairedStateErrorMsg(feedback->has_impaired_state() ? &feedback->impaired_state() : nullptr);
    }
    sourcer_->SendPlainValue(kNavigationStatusTopic, status);
    if (!sourcer_->IsSubscribed({kRemainingRouteGeojsonTopic})) {
      continue;
    }
    auto route = ConvertRemainingRouteToGeojson(feedback->has_remaining_route() ? &feedback->remaining_route() : nullptr);
    if (!route) {
      // The error's text is the key by which the suppression decides whether to log. ResetAll
      // below is reached after a route that converted.
      if (suppression->Do(route.error().what())) {
        log_.error("unable to convert remaining route to geojson", {{"err", route.error()}});
      }
      continue;
    }
    suppression->ResetAll();
    SendOrderedDocument(*sourcer_, kRemainingRouteGeojsonTopic, geojson::ToJSON(*route), {});
  }
}

}  // namespace tarvo::spot
