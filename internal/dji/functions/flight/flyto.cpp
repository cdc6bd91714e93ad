/*
 * Flies the aircraft to a requested point and republishes flight progress as telemetry. FlyToDo
 * validates the request, fills in whatever was left at zero, subscribes to progress, calls the
 * dock's service and then waits for an outcome, sending a stop if the context ends first. For a
 * height-only request it may first lower the height preset through enterVerticalMode, and a scope
 * guard puts the preset back on return. The telemetry path is separate: it turns typed dock events
 * into Progress objects, whether or not FlyToDo is running.
 */
#include <chrono>
#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/dji/functions/flight/manager_imp.h"
#include "internal/dji/functions/flight/watch.h"
#include "internal/shared/telemetryhelpers/ordered_payload.h"

namespace tarvo::dji::flight {

using nlohmann::json;


namespace {

using namespace std::chrono_literals;

constexpr double kMinimumHeight = 20;

// Runs the step when the scope ends.
class OnReturn {
 public:
  explicit OnReturn(std::function<void()>& step) : step_(step) {}
  ~OnReturn() {
    // An empty step means there is nothing to undo; calling an empty std::function would throw,
    // and a throw from a destructor ends the process.
    if (step_) {
      step_();
    }
  }
  // A copy would run the same step a second time, when its own scope ended.
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  // Held by reference because the step is assigned after the guard is built. The function object
  // must therefore outlive the guard.
  std::function<void()>& step_;
};

}  // namespace

// Leaves restore empty when the preset was not changed or an error is returned. When restore is
// set, the caller must run it exactly once, since the verticalMode_ slot stays taken until then.
Status managerImp::enterVerticalMode(const logging::Logger& log, const Context& ctx, const FlyToParams& params,
                                     double elevation, std::function<void()>& restore) {
  // One vertical flight at a time holds the preset: a second one would read
  // the lowered preset and restore that.
  if (!verticalMode_.send(ctx, 0)) {
    return ctx.status();
  }
  const core::WeakRef<managerImp> weak = weak_.GetWeak();
  auto release = [weak] {
    if (auto self = weak.lock()) {
      (void)self->verticalMode_.try_receive();
    }
  };
  const double preset = properties_->FlyToHeightPreset();
  // The preset is lowered only if both the current elevation and any given height are below it.
  // With a preset of 100, elevation 40 and height 60 it becomes 40; with height 120 it stays at
  // 100 and the slot is freed at once.
  if (elevation >= preset || (params.Height != 0 && params.Height >= preset)) {
    release();
    return Ok();
  }
  if (auto s = properties_->SetFlyToHeightPreset(ctx, elevation); !s) {
    release();
    return Fail(std::move(s.error()), "failed to adjust fly-to height preset for vertical flight");
  }
  restore = [weak, log, preset, release] {
    if (auto self = weak.lock()) {
      // Uses a fresh context, since the flight's own may already be cancelled by the time this
      // runs, and bounds the call with kStopLimit.
      auto [c, cancel] = WithTimeout(Context::Background(), kStopLimit);
      if (auto s = self->properties_->SetFlyToHeightPreset(c, preset); !s) {
        log.error("failed to revert fly-to height preset after vertical flight", {{"err", s.error()}});
      } else {
        log.debug("fly-to height preset reverted after vertical flight");
      }
      cancel();
    }
    // Freed after the revert, so that the next vertical flight reads the original preset. It is
    // freed even when the revert failed, or later vertical flights would block.
    release();
  };
  return Ok();
}

Status managerImp::FlyToDo(const Context& ctx, const FlyToParams& in, const integration::ProgressQueue& progress) {
  const logging::Logger log = log_.with({{"method", "flyTo"}, {"flyToId", in.FlyToId}});
  log.info("flying to...");
  const property::Position position = properties_->Position();
  const double elevation = properties_->Distance().Vertical;
  if (in.FlyToId.empty()) {
    return Fail(Error(ErrEmptyFlyToId), "invalid fly-to params");
  }
  // Zero stands for "not given", so a request needs a position or a height.
  if (in.Latitude == 0 && in.Longitude == 0 && in.Height == 0) {
    return Fail(Error(ErrEmptyTarget), "invalid fly-to params");
  }
  // Fails only when both values are under the minimum: height 10 at elevation 15 is refused, while
  // height 30 at elevation 5 passes.
  if (in.Height < kMinimumHeight && elevation < kMinimumHeight) {
    return Fail(Error(ErrMinimumHeight), "invalid fly-to params");
  }
  // Declared before everything it must outlast: the preset comes back last.
  std::function<void()> restore;
  // Declared after restore, so it is destroyed first and the function it refers to still exists.
  // From here on, each return path runs the step if one was set.
  OnReturn restoreOnReturn(restore);
  if (in.Latitude == 0 && in.Longitude == 0) {
    if (auto s = enterVerticalMode(log, ctx, in, elevation, restore); !s) {
      return Fail(std::move(s.error()), "failed to enter vertical flight mode");
    }
  }

  FlyToParams p = in;
  if (p.Latitude == 0 && p.Longitude == 0) {
    p.Latitude = position.Latitude;
    p.Longitude = position.Longitude;
    log.debug("no target lat/lon specified; flying strictly vertically",
              {{"latitude", p.Latitude}, {"longitude", p.Longitude}});
  }
  // Using the elevation here cancels it out of the sum below, so the target keeps the aircraft's
  // current altitude.
  if (p.Height == 0) {
    p.Height = elevation;
    log.debug("no target height specified; flying strictly horizontally", {{"height", p.Height}});
  }
  if (p.MaxSpeed == 0) {
    p.MaxSpeed = 15;
    log.debug("no max speed specified; using default", {{"maxSpeed", p.MaxSpeed}});
  }
  // The height above the take-off point in the aircraft's altitude reference.
  const double altitude = p.Height + position.Altitude - elevation;
  // The height sent is the converted altitude, not the requested height: for height 50 with
  // altitude 130 and elevation 30, take-off lies at 100 and the point is sent as 150.
  const json payload = {{"fly_to_id", p.FlyToId},
                        {"max_speed", p.MaxSpeed},
                        {"points", json::array({{{"latitude", p.Latitude},
                                                 {"longitude", p.Longitude},
                                                 {"height", altitude}}})}};
  log.debug("built fly-to payload", {{"payload", logging::RawJson{payload.dump()}}});
  std::string data;
  try {
    data = payload.dump();
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "error marshalling fly-to payload to raw data");
  }
  log.debug("fly-to payload marshalled");

  internal::Watch watch(ctx, log, progress);
  const std::string id = p.FlyToId;
  // Subscribed before the service call, so that progress reported right after the dock accepts the
  // request is not missed.
  if (auto s = watch.Follow(*router_, types::EventTypeFromString("fly_to_point_progress"),
                             [log, id](const std::string& d) {
                               return internal::ParseToPointProgress(log, d, "fly_to_id", id);
                             });
      !s) {
    return Fail(std::move(s.error()), "failed to listen for fly-to progress");
  }
  log.debug("fly-to progress monitor started");
  if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("fly_to_point"), data); !r) {
    watch.Stop();
    if (ctx.done()) {
      // Cancelled while awaiting the dock's reply: the request went out and
      // the dock may be carrying it out.
      log.info("ctx cancelled; stopping task...");
      stopToPointTask(log, "failed to stop fly-to task", "fly-to task stopped successfully");
    }
    return Fail(std::move(r.error()), "failed to call fly-to service");
  }
  log.debug("fly-to service called");
  auto outcome = watch.Wait(ctx, kProgressLimit);
  watch.Stop();
  // A present outcome is the flight's final status, and its error is returned unchanged. An empty
  // one falls through to the stop request below.
  if (outcome) {
    if (!*outcome) {
      return *outcome;
    }
    log.info("successfully flown to target");
    return Ok();
  }
  log.info("ctx cancelled; stopping task...");
  stopToPointTask(log, "failed to stop fly-to task", "fly-to task stopped successfully");
  return ctx.status();
}

void managerImp::onFlyToProgress(const dock::FlyToPointProgressEvent& e) {
  Progress p{.FlyToId = e.FlyToId,
             .Status = FlyToStatus(e.Status.Value()),
             .ResultCode = e.Result.Value(),
             .ResultMsg = {},
             .WaypointIdx = e.WayPointIndex,
             .WaypointDistance = e.RemainingDistance,
             .WaypointDuration = e.RemainingTime,
             .WaypointList = {}};
  auto [text, known] = e.Result.Message();
  p.ResultMsg = text;
  if (!known) {
    log_.warn("unknown result received", {{"result", e.Result.Value()}});
  }
  // A prefix test: rfind with position 0 can match only at the start. It relies on the wording
  // FlyToStatus gives to unrecognised values.
  if (p.Status.rfind("unknown (", 0) == 0) {
    log_.warn("unknown status received", {{"status", e.Status.Value()}});
  }
  for (const auto& pt : e.PlannedPathPoints) {
    p.WaypointList.push_back({.Latitude = pt.Latitude, .Longitude = pt.Longitude, .Height = pt.Height});
  }
  // The result code outranks the status, so a nonzero code is logged as a failure even if the
  // status reads "success".
  if (p.ResultCode != 0) {
    log_.error("fly to operation failed",
               {{"flyToId", p.FlyToId}, {"resultCode", p.ResultCode}, {"resultMsg", p.ResultMsg}});
  } else if (p.Status == "success") {
    log_.info("fly to operation completed successfully", {{"flyToId", p.FlyToId}});
  } else {
    log_.debug("received fly to point progress update", {{"flyToId", p.FlyToId},
                                                         {"status", p.Status},
                                                         {"waypointIdx", p.WaypointIdx},
                                                         {"waypointDistance", p.WaypointDistance},
                                                         {"waypointDuration", p.WaypointDuration}});
  }
  // Sent for failed and unknown results too, so subscribers see the same events as the log.
  cmpt_->SendTelemetryObject("flight/flyTo/progress", telemetryhelpers::NewOrderedPayload(OrderedForm(p)));
}

void managerImp::advertiseFlyToProgressTelemetry(const Context& ctx) {
  cmpt_->DefineTelemetry("flight/flyTo/progress", false);
  // The callback holds a weak reference, so the subscription does not keep the manager alive;
  // events arriving after it is gone are dropped.
  const core::WeakRef<managerImp> weak = weak_.GetWeak();
  // Without a client the listen step becomes an error status, which is logged before the telemetry
  // definition is removed again.
  if (auto s = dji_ ? dji_->ListenFlyToPointProgress(ctx, log_,
                                                     [weak](const dock::FlyToPointProgressEvent& e) {
                                                       if (auto self = weak.lock()) {
                                                         self->onFlyToProgress(e);
                                                       }
                                                     })
                    : Status(Fail("no flight client"));
      !s) {
    log_.error("failed to listen to fly to point progress events", {{"err", s.error()}});
  }
  cmpt_->RemoveTelemetry("flight/flyTo/progress");
}

}  // namespace tarvo::dji::flight
