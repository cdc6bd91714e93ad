/*
 * Turns clock readings, protobuf records and JSON values into the plain results Spot clients work
 * with, reporting failures as error values. Most functions here are straight conversions. The dock
 * id functions try their sources in order and stop at the first id other than 0, asking the finder
 * last. The timeout is the one part with shared mutable state: a scheduler entry and a context
 * callback both reach one mutex-guarded record, and whichever locks it first decides whether the
 * signal closes. The stored robot facts are written and read by a matching pair of functions that
 * must agree on member names.
 */
#include "internal/spot/common/common.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/header.pb.h"
#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/thread_annotations.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {

// The extern declaration in the header gives this const object external linkage, so every file
// that includes it refers to this one kind.
const ErrorKind ErrCommandOverridden("command overridden");

bosdyn::api::RequestHeader MakeHeader() {
  const auto now = time::Now();
  const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // Whole seconds since the epoch and the nanoseconds within that second
  // (floor division, so a time before 1970 still has nanos in [0, 1e9)).
  std::int64_t seconds = since_epoch / 1'000'000'000;
  std::int64_t nanos = since_epoch % 1'000'000'000;
  // C++ division truncates toward zero, so one nanosecond before the epoch gives seconds 0 and
  // nanos -1. Borrowing a second turns that into seconds -1 and nanos 999999999.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --seconds;
  }
  bosdyn::api::RequestHeader header;
  header.mutable_request_timestamp()->set_seconds(seconds);
  header.mutable_request_timestamp()->set_nanos(static_cast<std::int32_t>(nanos));
  header.set_client_name(std::string(kClientName));
  return header;
}

Status VerifyResponseHeaderErrorCode(const bosdyn::api::ResponseHeader* header) {
  // Starting from CODE_UNSPECIFIED lets a null header and a header without an error record fall
  // through to the failure below with no branch of their own.
  auto code = bosdyn::api::CommonError::CODE_UNSPECIFIED;
  if (header != nullptr && header->has_error()) {
    code = header->error().code();
  }
  if (code == bosdyn::api::CommonError::CODE_OK) {
    return Ok();
  }
  std::string name = bosdyn::api::CommonError::Code_Name(code);
  // A protobuf enum field can hold a number its enum doesn't define, and Code_Name gives an empty
  // string for it. The number itself is then reported, so code 42 reads "status: 42".
  if (name.empty()) {
    name = std::to_string(static_cast<int>(code));
  }
  return Fail("status code not ok; status: {}", name);
}

namespace {

// One pending timeout. The scheduler's entry owns it; the context's
// cancellation callback only reaches it weakly.
struct TimeoutState {
  core::Mutex mu;
  TimeoutSignal signal;  // set before the state is shared
  core::Scheduler::Id id = 0;
  bool ended TARVO_GUARDED_BY(mu) = false;  // the context ended first: never close
  // Kept here so that the context callback stays registered as long as the state lives, and is
  // released with it.
  CancelCallback registration TARVO_GUARDED_BY(mu);
};

}  // namespace

TimeoutSignal TriggerOnTimeout(const Context& ctx, std::chrono::nanoseconds duration) {
  auto state = std::make_shared<TimeoutState>();
  state->signal = std::make_shared<core::Channel<std::monostate>>(0);
  // Clamping to zero makes a negative duration due now rather than at a time in the past.
  const auto when = core::SteadyClock::now() + std::max(duration, std::chrono::nanoseconds(0));
  // The timer's callback never waits for anything: it only closes the signal
  // unless the context ended first.
  const core::Scheduler::Id id = core::Scheduler::Instance().schedule(when, [state] {
    // The lock settles the race with the context's callback: if that one ran first, ended is
    // already true and the signal stays open.
    core::MutexLock lock(state->mu);
    if (!state->ended) {
      state->signal->close();
    }
  });
  // When the context ends first, the signal stays open and the timer's entry
  // is removed. The removal is posted to the scheduler's own thread, where a
  // cancel never waits: this callback must not wait for the timer's callback,
  // whose end may be what releases this registration.
  std::weak_ptr<TimeoutState> weak = state;
  // The state owns this registration, so capturing the state strongly would form a cycle that
  // never frees either. The call is made without holding mu, because the callback locks mu itself.
  CancelCallback registration = ctx.on_cancel([weak, id] {
    // Copied to the stack because the captures live inside the registration, which goes away with
    // the state once s is released.
    const core::Scheduler::Id entry = id;
    {
      auto s = weak.lock();
      if (!s) {
        return;
      }
      core::MutexLock lock(s->mu);
      // Set before the removal is posted, so a timer that fires in between still finds it and
      // leaves the signal open.
      s->ended = true;
    }
    // Nothing of this callback's own state is used from here on: releasing
    // the last reference above may have destroyed it.
    core::Scheduler::Instance().schedule(core::SteadyClock::now(),
                                         [entry] { core::Scheduler::Instance().cancel(entry); });
  });
  // The timer or the context may already be using the state on another thread, so the registration
  // is stored under the lock. If the timer's entry is already gone, the local pointer is the last
  // owner and the registration is released on return, after the lock.
  core::MutexLock lock(state->mu);
  state->registration = std::move(registration);
  return state->signal;
}

std::optional<DockId> DockIdFromJSON(const nlohmann::json& value) {
  // Must come before the is_number_integer test, which is also true for unsigned values. Read as
  // signed, 18446744073709551615 would become -1 and give 0 instead of the maximum.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    return n > std::numeric_limits<DockId>::max() ? std::numeric_limits<DockId>::max() : static_cast<DockId>(n);
  }
  if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n < 0) {
      return DockId{0};
    }
    return n > std::numeric_limits<DockId>::max() ? std::numeric_limits<DockId>::max() : static_cast<DockId>(n);
  }
  if (value.is_number_float()) {
    const double d = std::trunc(value.get<double>());
    // Converting NaN or an out-of-range double to an integer is undefined, so both are dealt with
    // before the cast. -0.5 truncates to -0.0 and is caught by d <= 0.
    if (std::isnan(d) || d <= 0) {
      return DockId{0};
    }
    if (d >= static_cast<double>(std::numeric_limits<DockId>::max())) {
      return std::numeric_limits<DockId>::max();
    }
    return static_cast<DockId>(d);
  }
  return std::nullopt;
}

Result<DockId> ExtractDockID(const nlohmann::json& params, DockId default_dock_id, const DockIdFinder& finder,
                             const logging::Logger& log) {
  if (params.is_object()) {
    auto it = params.find("dockingStationId");
    if (it != params.end()) {
      // A number that truncates to 0 (0.5, a negative number) counts as 0:
      // not given.
      if (auto id = DockIdFromJSON(*it); id && *id != 0) {
        return *id;
      }
    }
  }
  if (default_dock_id != 0) {
    log.debug("overwriting empty dock id in request with default", {{"dockingStationId", default_dock_id}});
    return default_dock_id;
  }
  static constexpr std::string_view kFindFailed =
      "error finding dock id in graphnav graph to overwrite empty request value";
  // Calling an empty std::function would throw, so a missing finder is reported as an ordinary
  // error with the same wrapping as a failed search.
  if (!finder) {
    Error err("no dock id finder");
    log.error(kFindFailed, {{"err", err}});
    return Fail(std::move(err).wrap(std::string(kFindFailed)));
  }
  auto found = finder();
  if (!found) {
    log.error(kFindFailed, {{"err", found.error()}});
    return Fail(found.error().wrap(std::string(kFindFailed)));
  }
  log.debug("overwriting empty dock id in request with graphnav graph value", {{"dockingStationId", *found}});
  // The finder's answer is not checked against 0: a found 0 is returned as a success.
  return *found;
}

Result<DockId> OverwriteEmptyDockID(DockId dock_id, DockId default_dock_id, const DockIdFinder& finder,
                                    const logging::Logger& log) {
  if (dock_id != 0) {
    return dock_id;
  }
  if (default_dock_id != 0) {
    log.debug("overwriting empty dock id with default", {{"dockingStationId", default_dock_id}});
    return default_dock_id;
  }
  // An empty finder becomes an error result here, so it shares the logging and wrapping of a
  // finder that failed.
  Result<DockId> found = finder ? finder() : Result<DockId>(std::unexpected(Error("no dock id finder")));
  if (!found) {
    log.error("error finding dock id", {{"err", found.error()}});
    return Fail(found.error().wrap("error finding dock id in graphnav graph"));
  }
  log.debug("overwriting empty dock id with graphnav graph value", {{"dockingStationId", *found}});
  return *found;
}

namespace {

// Tuples compare element by element from the left, which gives version order directly: 2.99.99 is
// below 3.0.0 because 2 < 3 settles it.
std::tuple<std::int32_t, std::int32_t, std::int32_t> VersionParts(const bosdyn::api::SoftwareVersion* v) {
  if (v == nullptr) {
    return {0, 0, 0};
  }
  return {v->major_version(), v->minor_version(), v->patch_level()};
}

}  // namespace

std::string SpotVersionToString(const bosdyn::api::SoftwareVersion* version) {
  const auto [major, minor, patch] = VersionParts(version);
  return fmt::format("{}.{}.{}", major, minor, patch);
}

bool MeetsMinimumVersion(const bosdyn::api::SoftwareVersion* version, const bosdyn::api::SoftwareVersion* minimum) {
  return VersionParts(version) >= VersionParts(minimum);
}

Result<std::string> MarshalSpotModel(const SpotModel& model) {
  std::string robot_id = "null";
  if (model.RobotID) {
    auto text = MarshalJSON(*model.RobotID);
    if (!text) {
      return Fail(text.error());
    }
    robot_id = std::move(*text);
  }
  auto flag = [](bool b) { return b ? "true" : "false"; };
  // Formatted by hand because nlohmann::json sorts object keys by default and would lose the
  // member order. Doubled braces print as single ones, and robot_id goes in unquoted since it is
  // already JSON text or null.
  return fmt::format(R"({{"enterprise_model":{},"arm_attached":{},"spot_cam_attached":{},"robot_id":{}}})",
                     flag(model.IsEnterprise), flag(model.IsArmAttached), flag(model.IsSpotCamAttached), robot_id);
}

Result<SpotModel> UnmarshalSpotModel(std::string_view text) {
  constexpr std::size_t kMaxDepth = 64;
  // Checked before parsing, so deeply nested text is refused before a document is built from it.
  // Depth 64 still passes.
  if (canonical_json::NestingDepth(text, kMaxDepth) > kMaxDepth) {
    return Fail("spot model nested too deeply");
  }
  nlohmann::json doc = canonical_json::ParseOrDiscarded(text);
  if (doc.is_discarded()) {
    return Fail("spot model is not valid JSON");
  }
  SpotModel model;
  if (doc.is_null()) {
    return model;
  }
  if (!doc.is_object()) {
    return Fail("cannot unmarshal {} into a spot model", doc.type_name());
  }
  struct Flag {
    const char* key;
    bool SpotModel::*member;
  };
  for (const Flag& f : {Flag{"enterprise_model", &SpotModel::IsEnterprise}, Flag{"arm_attached", &SpotModel::IsArmAttached},
                        Flag{"spot_cam_attached", &SpotModel::IsSpotCamAttached}}) {
    auto it = doc.find(f.key);
    // An absent or null flag keeps its default of false. Members with other names are not looked
    // at.
    if (it == doc.end() || it->is_null()) {
      continue;
    }
    if (!it->is_boolean()) {
      return Fail("cannot unmarshal {} into spot model field {} of type bool", it->type_name(), f.key);
    }
    model.*f.member = it->get<bool>();
  }
  if (auto it = doc.find("robot_id"); it != doc.end() && !it->is_null()) {
    auto id = std::make_shared<bosdyn::api::RobotId>();
    // UnmarshalJSON reads text, so the parsed subtree is written out again for it. The id is
    // filled in completely before the model takes it as a pointer to const.
    auto decoded = UnmarshalJSON(it->dump(), *id);
    if (!decoded) {
      return Fail(decoded.error().wrap("spot model field robot_id"));
    }
    model.RobotID = std::move(id);
  }
  return model;
}

}  // namespace tarvo::spot
