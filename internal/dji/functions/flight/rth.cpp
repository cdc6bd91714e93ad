/*
 * Sends the aircraft home and waits until the return ends, fails or is cancelled. Two kinds of
 * report go into one watch: aircraft states from a property subscription, and notifications parsed
 * from a device event. A report says whether it is the last and which status it stands for;
 * standby is the one that means success. Both sources are connected before the service is called,
 * so early reports are not missed, and disconnected before the result is handled. If the caller's
 * context ends first, a cancel request goes out under a context of its own.
 */
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/functions/flight/manager_imp.h"
#include "internal/dji/functions/flight/watch.h"

namespace tarvo::dji::flight {

using nlohmann::json;

namespace {

using namespace std::chrono_literals;
using properties::AircraftState;


// Landing still counts as under way. A state outside these four ends the return, kUnknown and
// kForcedLanding included.
bool FlyingHome(AircraftState s) {
  return s == AircraftState::kManualFlight || s == AircraftState::kWaylineFlight ||
         s == AircraftState::kAutomaticReturn || s == AircraftState::kAutomaticLanding;
}

// The aircraft's state during a return.
class aircraftState final : public integration::Progress {
 public:
  explicit aircraftState(AircraftState s) : s_(s) {}
  // Fails for kAutomaticReturn too, although the flight is then still going on, so the status
  // counts only when IsLast is true.
  Status Error() const override {
    if (s_ == AircraftState::kStandby) {
      return Ok();
    }
    return Fail("unexpected aircraft state while returning to home; state: {}", properties::String(s_));
  }
  bool IsLast() const override { return !FlyingHome(s_); }
  std::string Print() const override { return "state: " + properties::String(s_); }

 private:
  AircraftState s_;
};

// A notification that the aircraft entered or left its return.
class rthExit final : public integration::Progress {
 public:
  rthExit(properties::RthExitAction action, properties::RthExitReason reason) : action_(action), reason_(reason) {}
  // An exit notification ends the return as a failure with its reason as the text, whatever the
  // reason is.
  Status Error() const override { return Fail("{}", properties::String(reason_)); }
  bool IsLast() const override { return action_ == properties::RthExitAction::kExit; }
  std::string Print() const override {
    return properties::String(action_) + " because " + properties::String(reason_);
  }

 private:
  properties::RthExitAction action_;
  properties::RthExitReason reason_;
};

}  // namespace

namespace internal {

Result<integration::ProgressPtr> ParseRthExit(const std::string& data) {
  try {
    const json j = json::parse(data);
    if (!j.is_object()) {
      return Fail("json: cannot unmarshal {} into rthExit", j.type_name());
    }
    auto code = [&](const char* key) -> Result<std::uint8_t> {
      auto it = j.find(key);
      // An absent or null field reads as 0; for the action that is kEnter, which does not end the
      // return.
      if (it == j.end() || it->is_null()) {
        return 0;
      }
      // The range is tested on 64 bits before narrowing, so 256 is refused and does not wrap to 0.
      // 1.0 fails too, as the library keeps it as a float. An unsigned number too large for int64
      // turns negative in get and is caught by the first comparison.
      if (!it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > 255) {
        return Fail("json: cannot unmarshal {} into \"{}\" of type uint8", it->dump(), key);
      }
      return static_cast<std::uint8_t>(it->get<std::int64_t>());
    };
    auto action = code("action");
    if (!action) {
      return Fail(std::move(action.error()));
    }
    auto reason = code("reason");
    if (!reason) {
      return Fail(std::move(reason.error()));
    }
    return integration::ProgressPtr(std::make_shared<rthExit>(static_cast<properties::RthExitAction>(*action),
                                                         static_cast<properties::RthExitReason>(*reason)));
  } catch (const json::exception& e) {
    return Fail("json: {}", canonical_json::BoundedErrorText(e.what()));
  }
}

}  // namespace internal

Status managerImp::ReturnToHome(const Context& ctx, const integration::ProgressQueue& progress) {
  const logging::Logger log = log_.with({{"method", "returnToHome"}});
  log.info("returning to home...");
  // Both sources feed one watch: the first state that is not one of flying
  // home, or an exit notification, ends the return. Each state report also
  // restarts the silence limit, so a long return that sends no exit
  // notification goes on.
  internal::Watch watch(ctx, log, progress);
  auto id = randomid::NewUUID();
  if (!id) {
    return Fail(std::move(id.error()), "failed to listen for RTH progress");
  }
  // The callback holds only a weak reference, so a state that arrives after the watch is gone, or
  // once its context is done, is dropped.
  const core::WeakRef<internal::Watch> weak = watch.GetWeak();
  if (auto s = properties_->AircraftStateSubscribe(*id,
                                                   [weak](AircraftState state) {
                                                     if (auto w = weak.lock(); w && !w->ctx().done()) {
                                                       w->Offer(std::make_shared<aircraftState>(state));
                                                     }
                                                   });
      !s) {
    return Fail(std::move(s.error()), "failed to listen for RTH progress");
  }
  auto props = properties_;
  const std::string stateId = *id;
  auto unsubscribeStates = [props, stateId] { (void)props->AircraftStateUnsubscribe(stateId); };
  if (auto s = watch.Follow(*router_, types::EventTypeFromString("device_exit_homing_notify"), internal::ParseRthExit);
      !s) {
    // The state subscription is already active here, so this early exit has to undo it.
    unsubscribeStates();
    return Fail(std::move(s.error()), "failed to listen for RTH progress");
  }
  auto stop = [&] {
    watch.Stop();
    unsubscribeStates();
  };
  if (auto r = router_->CallService(ctx, types::ServiceTypeFromString("return_home"), ""); !r) {
    stop();
    return Fail(std::move(r.error()), "failed to call RTH service");
  }
  log.debug("RTH service called");
  auto outcome = watch.Wait(ctx, kProgressLimit);
  stop();
  // There are two layers: an empty outcome is taken as ctx being cancelled, while a filled one
  // holds the status of the return itself, good or bad.
  if (outcome) {
    if (!*outcome) {
      return *outcome;
    }
    log.info("successfully returned to home");
    return Ok();
  }
  log.info("ctx cancelled; cancelling RTH task...");
  // ctx is already cancelled, so the cancel request needs a fresh context, bounded by kStopLimit.
  auto [cancelCtx, cancel] = WithTimeout(Context::Background(), kStopLimit);
  if (auto r = router_->CallService(cancelCtx, types::ServiceTypeFromString("return_home_cancel"), ""); !r) {
    // A failed cancel request is only logged; the caller gets the status of ctx either way.
    log.error("failed to cancel RTH task", {{"err", r.error()}});
  } else {
    log.info("RTH task cancelled");
  }
  cancel();
  return ctx.status();
}

}  // namespace tarvo::dji::flight
