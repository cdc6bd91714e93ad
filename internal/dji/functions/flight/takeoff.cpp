/*
 * Sends the dock a take-off command and follows it to its end, and separately republishes the
 * dock's take-off events as telemetry. TakeOffDo checks the parameters, stores the flight areas,
 * builds the payload and subscribes to progress before it calls the service. The flight id
 * obtained early on ties the areas, the payload and the progress events together. Raw events pass
 * through ParseToPointProgress into a Watch, whose outcome becomes the method's result. When the
 * context ends after the command went out, stopToPointTask asks the dock to stop. The telemetry
 * path has its own listener and takes no part in that outcome.
 */
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/dji/functions/flight/manager_imp.h"
#include "internal/dji/functions/flight/watch.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/dji/shared/whole_number.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::flight {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;


// One take-off or fly-to progress event as the operation's progress.
class toPointProgress final : public integration::Progress {
 public:
  toPointProgress(properties::ToPointStatus status, jobs::Result result)
      : status_(std::move(status)), result_(result) {}
  // A non-zero result is the dock's error; a last status of failure or
  // cancellation is one too, whatever the result says.
  Status Error() const override {
    // Tested before the status, so an event with both a result code and "wayline_failed" reports
    // the code's error, which says more than the bare status.
    if (result_ != 0) {
      return jobs::ResultToError(result_);
    }
    if (status_.Value() == "wayline_failed" || status_.Value() == "wayline_cancel") {
      return Fail("DJI reported status: {}", status_.Value());
    }
    return Ok();
  }
  // Decides when the operation ends: Watch::Offer reads Error only from a progress for which this
  // is true, so "task_finish" with result 0 ends it with success.
  bool IsLast() const override {
    const std::string& s = status_.Value();
    return s == "wayline_ok" || s == "task_finish" || s == "wayline_cancel" || s == "wayline_failed";
  }
  std::string Print() const override { return "status: " + status_.Value(); }

 private:
  properties::ToPointStatus status_;
  jobs::Result result_;
};

}  // namespace

namespace internal {

// The event's progress when its identifier under key is id; a null progress
// (logged at debug level) for another operation's event.
Result<integration::ProgressPtr> ParseToPointProgress(const logging::Logger& log, const std::string& data,
                                                 const char* key, const std::string& id) {
  try {
    const json j = json::parse(data);
    if (!j.is_object()) {
      return Fail("json: cannot unmarshal {} into progress", j.type_name());
    }
    std::string got;
    // A missing or null identifier leaves got empty, which then counts as another operation's
    // event. One that isn't a string makes get throw, and the catch below turns that into a parse
    // error.
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      got = it->get<std::string>();
    }
    auto status = properties::ToPointStatus::FromJson(j.value("status", json()));
    if (!status) {
      return Fail(std::move(status.error()));
    }
    // A missing or null result counts as 0, that is, no error.
    jobs::Result result = 0;
    if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
      // Refuses floats too: 0 passes, 0.0 doesn't.
      if (!it->is_number_integer()) {
        return Fail("json: \"result\" must be a whole number");
      }
      auto whole = shared::WholeNumber<jobs::Result>(*it);
      if (!whole) {
        return Fail(whole.error(), "json: \"result\"");
      }
      result = *whole;
    }
    // Compared only after status and result were read, so a malformed event is a parse error even
    // when it belongs to another operation.
    if (got != id) {
      log.debug("progress event of another operation; skipping", {{key, got}});
      return integration::ProgressPtr();
    }
    return integration::ProgressPtr(std::make_shared<toPointProgress>(std::move(*status), result));
  } catch (const json::exception& e) {
    return Fail("json: {}", canonical_json::BoundedErrorText(e.what()));
  }
}

}  // namespace internal

// Blocks the caller until the dock reports a last status, the progress falls silent for
// kProgressLimit, or ctx ends. Everything up to the service call can fail without a command having
// been sent.
Status managerImp::TakeOffDo(const Context& ctx, const TakeOffParams& params, const integration::ProgressQueue& progress) {
  const logging::Logger log = log_.with({{"method", "takeOff"}});
  log.info("taking off...");
  if (system_ && system_->IsLockModeOn()) {
    return Fail("cannot take off while lock mode is on");
  }
  log.debug("take off params", {{"takeOffParams", logging::RawJson{json(params).dump()}}});
  auto flightId = GenerateFlightId(params.FlightId, params.FlightIdPrefix);
  if (!flightId) {
    return Fail(std::move(flightId.error()), "failed to generate flight ID");
  }
  // An areas object counts as supplied once it has a checksum or data; one with both empty is
  // treated like none.
  const bool supplied =
      params.CustomFlightAreas && (!params.CustomFlightAreas->MD5.empty() || !params.CustomFlightAreas->Data.empty());
  // An unset flag means false here, so a caller who says nothing about the refresh must supply
  // areas. Setting it to true and supplying areas contradict each other and are refused.
  if (params.DisableAreasRefresh.value_or(false)) {
    if (supplied) {
      return Fail(Error("custom flight area isn't supported when disableAreasRefresh is true"),
                  "invalid custom flight areas parameters");
    }
  } else if (!supplied) {
    return Fail(Error("custom flight areas are required when disableAreasRefresh is false"),
                "invalid custom flight areas parameters");
  }
  // Done before the command goes out, under the same flight id the payload carries, so a failure
  // to store the areas ends the attempt on the ground.
  if (auto s = storeAreasIfProvided(ctx, log, params, *flightId); !s) {
    return Fail(std::move(s.error()), "failed to store custom flight areas");
  }
  auto payload = buildTakeOffPayload(log, params, *flightId);
  if (!payload) {
    return Fail(std::move(payload.error()), "failed to build take off payload");
  }

  internal::Watch watch(ctx, log, progress);
  const std::string id = *flightId;
  const logging::Logger monitorLog = log;
  // Subscribed before the service call, because the dock may report progress as soon as it accepts
  // the command. The callback holds the logger and the id by value, since the router keeps it
  // beyond this statement.
  if (auto s = watch.Follow(*router_, types::EventTypeFromString("takeoff_to_point_progress"),
                             [monitorLog, id](const std::string& data) {
                               return internal::ParseToPointProgress(monitorLog, data, "flight_id", id);
                             });
      !s) {
    return Fail(std::move(s.error()), "failed to listen for take off progress");
  }
  if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("takeoff_to_point"), *payload); !r) {
    watch.Stop();
    if (ctx.done()) {
      // Cancelled while awaiting the dock's reply: the request went out and
      // the dock may be carrying it out.
      log.info("ctx cancelled; stopping task...");
      stopToPointTask(log, "failed to stop take-off task", "take off task stopped successfully");
    }
    return Fail(std::move(r.error()), "failed to call take off service");
  }
  log.debug("take off service called");
  auto outcome = watch.Wait(ctx, kProgressLimit);
  watch.Stop();
  // An outcome is the operation's own end, a success, a failure or the silence timeout. No outcome
  // means that ctx ended first, which is handled below.
  if (outcome) {
    if (!*outcome) {
      return *outcome;
    }
    log.info("successfully took off");
    return Ok();
  }
  log.info("ctx cancelled; stopping task...");
  stopToPointTask(log, "failed to stop take-off task", "take off task stopped successfully");
  return ctx.status();
}

// Asks the dock to abandon the current to-point task. The callers are already returning an error
// of their own, so a failed stop is logged and not returned; they pass the two log texts to suit
// their operation.
void managerImp::stopToPointTask(const logging::Logger& log, std::string_view failed, std::string_view stopped) {
  // Built on the background context because the operation's own has ended by now and would cancel
  // this call at once. kStopLimit keeps the caller from waiting on it for ever.
  auto [stop, cancel] = WithTimeout(Context::Background(), kStopLimit);
  if (auto r = router_->CallService(stop, types::ServiceTypeFromString("fly_to_point_stop"), ""); !r) {
    log.error(failed, {{"err", r.error()}});
  } else {
    log.info(stopped);
  }
  cancel();
}

Status managerImp::storeAreasIfProvided(const Context& ctx, const logging::Logger& log, const TakeOffParams& params,
                                        const std::string& flightId) {
  if (!params.CustomFlightAreas) {
    return Ok();
  }
  log.debug("storing custom flight areas for takeoff...");
  // A copy, because params is const and ProcessAndSetAreas takes a pointer to a file it may
  // change; the checksum logged below is read from this copy.
  areas::File file = *params.CustomFlightAreas;
  if (!areas_) {
    return Fail(Error("no custom flight areas manager"), "failed to process and set custom flight areas");
  }
  if (auto s = areas_->ProcessAndSetAreas(ctx, flightId, &file); !s) {
    return Fail(std::move(s.error()), "failed to process and set custom flight areas");
  }
  log.info("custom flight areas stored for takeoff", {{"flightId", flightId}, {"areasMD5", file.MD5}});
  return Ok();
}

// Takes params by value so that the defaults are filled into a copy and the caller's parameters
// stay as they were. Fails when no starting position is known.
Result<std::string> managerImp::buildTakeOffPayload(const logging::Logger& log, TakeOffParams params,
                                                    const std::string& flightId) {
  // Zero stands for "not given" in the heights and the speed, so a caller can't ask for an actual
  // 0; it becomes the default.
  if (params.Height == 0) {
    params.Height = 60;
    log.info("no take off height specified; using default", {{"takeOffHeight", params.Height}});
  }
  if (params.MaxSpeed == 0) {
    params.MaxSpeed = 15;
    log.info("no max speed specified; using default", {{"maxSpeed", params.MaxSpeed}});
  }
  if (params.RthHeight == 0) {
    params.RthHeight = 60;
    log.info("no RTH height specified; using default", {{"rthHeight", params.RthHeight}});
  }
  if (params.RcLostStrategy == properties::RcLostStrategy::kUnknown) {
    params.RcLostStrategy = properties::RcLostStrategy::kExit;
    log.info("no RC lost strategy specified; using default",
             {{"rcLostStrategy", static_cast<std::int64_t>(params.RcLostStrategy)}});
  }
  if (params.RcLostExitAction == properties::RcLostExitAction::kUnknown) {
    params.RcLostExitAction = properties::RcLostExitAction::kReturnToHome;
    log.info("no RC lost action specified; using default",
             {{"rcLostExitAction", static_cast<std::int64_t>(params.RcLostExitAction)}});
  }
  // Without a simulator the default parameters are used, so the simulate_mission object below is
  // still written in full.
  const simulation::ServiceParams sim = simulator_ ? simulator_->ServiceParams() : simulation::ServiceParams{};
  property::Position at;
  // The simulator's position wins over the real one while simulation is enabled. The aircraft's
  // own position is used only while it is docked, as the target is meant to lie above the dock.
  if (simulator_ && simulator_->IsEnabled()) {
    at = {.Latitude = sim.Latitude, .Longitude = sim.Longitude, .Altitude = sim.Altitude};
  } else if (system_ && system_->AircraftIsDocked()) {
    at = system_->Position();
  }
  // Latitude and longitude both at 0 are read as "no position". Just one of them at 0 is accepted,
  // since points on the equator or the prime meridian are real.
  if (at.Latitude == 0 && at.Longitude == 0) {
    return Fail("cannot get current position; please turn the aircraft on on the dock and try again");
  }
  if (!params.DisableAreasRefresh) {
    log.info("no disable area refresh field is specified; enabled by default");
  }
  // An ordered object, so the payload's keys are written in the order they are assigned here.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["target_latitude"] = at.Latitude;
  o["target_longitude"] = at.Longitude;
  // The target height is absolute and the heights below are relative to the start: at altitude
  // 12.5 with the default height of 60 the target is 72.5, while security_takeoff_height stays 60.
  o["target_height"] = at.Altitude + params.Height;
  o["security_takeoff_height"] = params.Height;
  o["rth_altitude"] = params.RthHeight;
  o["rth_mode"] = 1;
  o["rc_lost_action"] = properties::Code(params.RcLostExitAction);
  o["commander_mode_lost_action"] = properties::Code(params.RcLostStrategy);
  o["commander_flight_height"] = params.Height;
  o["commander_flight_mode"] = 1;
  o["flight_id"] = flightId;
  o["max_speed"] = params.MaxSpeed;
  nlohmann::ordered_json s = nlohmann::ordered_json::object();
  s["is_enable"] = sim.IsEnabled;
  s["latitude"] = sim.Latitude;
  s["longitude"] = sim.Longitude;
  s["altitude"] = sim.Altitude;
  o["simulate_mission"] = std::move(s);
  // The flag is inverted on the way out: refresh disabled sends 0, while false or unset sends 1.
  o["flight_safety_advance_check"] = params.DisableAreasRefresh.value_or(false) ? 0 : 1;
  log.debug("built take off payload", {{"payload", logging::RawJson{o.dump()}}});
  try {
    return o.dump();
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "error marshalling take off payload to raw data");
  }
}

namespace {

std::vector<Waypoint> WaypointsOf(const std::vector<dock::PlannedPathPoint>& points) {
  std::vector<Waypoint> out;
  out.reserve(points.size());
  for (const auto& p : points) {
    out.push_back({.Latitude = p.Latitude, .Longitude = p.Longitude, .Height = p.Height});
  }
  return out;
}

// The text is returned for unknown codes as well; those are only logged in addition.
std::string ResultText(const logging::Logger& log, const dock::result& r) {
  auto [text, known] = r.Message();
  if (!known) {
    log.warn("unknown result received", {{"result", r.Value()}});
  }
  return text;
}

}  // namespace

// Converts a dock event to the telemetry form and routes it by status: "progress" goes to the
// progress telemetry, a last status to flight/result, and other statuses are not sent.
void managerImp::onTakeOffProgress(const dock::TakeOffProgressEvent& e) {
  TakeOffProgress p{.FlightId = e.FlightId,
                    .Status = TakeOffStatus(e.Status.Value()),
                    .ResultCode = e.Result.Value(),
                    .ResultMsg = ResultText(log_, e.Result),
                    .WaypointIdx = e.WaypointIndex,
                    .WaypointDistance = e.RemainingDistance,
                    .WaypointDuration = e.RemainingTime,
                    .WaypointList = WaypointsOf(e.PlannedPathPoints)};
  // A prefix test: rfind from position 0 can match only at the start of the text. The raw status
  // is logged, as it is what the dock really sent.
  if (p.Status.rfind("unknown (", 0) == 0) {
    log_.warn("unknown takeoff status", {{"status", e.Status.Value()}});
  }
  if (p.ResultCode != 0) {
    log_.error("takeoff operation failed",
               {{"flightId", p.FlightId}, {"resultCode", p.ResultCode}, {"resultMsg", p.ResultMsg}});
  }
  auto line = [&](std::string_view msg) {
    log_.debug(msg, {{"flightId", p.FlightId},
                     {"status", p.Status},
                     {"waypointIdx", p.WaypointIdx},
                     {"waypointDistance", p.WaypointDistance},
                     {"waypointDuration", p.WaypointDuration}});
  };
  if (p.Status == "progress") {
    line("received takeoff point progress update");
    cmpt_->SendTelemetryObject("flight/takeOff/progress", telemetryhelpers::NewOrderedPayload(OrderedForm(p)));
  } else if (p.IsLast()) {
    line("received takeoff point final update");
    cmpt_->SendTelemetryObject("flight/result", telemetryhelpers::NewOrderedPayload(OrderedForm(p)));
  }
}

// Keeps the two telemetries defined just as long as ListenTakeOffProgress runs. They are defined
// before listening, so that no event arrives for an undefined name, and removed when it returns,
// whether it ended or failed.
void managerImp::advertiseTakeOffProgressTelemetry(const Context& ctx) {
  cmpt_->DefineTelemetry("flight/result", false);
  cmpt_->DefineTelemetry("flight/takeOff/progress", false);
  // The callback holds the manager weakly, so an event that arrives after the manager is gone is
  // dropped and the listener doesn't keep the manager alive.
  const core::WeakRef<managerImp> weak = weak_.GetWeak();
  if (auto s = dji_ ? dji_->ListenTakeOffProgress(ctx, log_,
                                                  [weak](const dock::TakeOffProgressEvent& e) {
                                                    if (auto self = weak.lock()) {
                                                      self->onTakeOffProgress(e);
                                                    }
                                                  })
                    : Status(Fail("no flight client"));
      !s) {
    log_.error("failed to listen to takeoff progress events", {{"err", s.error()}});
  }
  cmpt_->RemoveTelemetry("flight/takeOff/progress");
  cmpt_->RemoveTelemetry("flight/result");
}

}  // namespace tarvo::dji::flight
