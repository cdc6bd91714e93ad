/*
 * Turns a take-off request into JSON and calls the dock's service with it, and turns the dock's
 * progress events back into typed records. Both decoders go through Object, Member and Points,
 * which throw json exceptions that the decoder catches and returns as a failed Result. Both
 * listeners share Listen, which blocks the calling thread until the context ends, while the router
 * passes each event's text to a handler that decodes it and calls the callback. A caller therefore
 * needs a thread or task for each listener.
 */
#include "internal/dji/functions/flight/dock/client.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/randomid/randomid.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"

namespace tarvo::dji::flight::dock {

namespace {

using nlohmann::json;

// The member of an event as T; absent and null leave the fallback. The
// decoder's error is thrown for a member of another kind.
template <class T>
T Member(const json& j, const char* key, T fallback = T{}) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return fallback;
  }
  // The kind is checked first so that the error names the key. Any JSON number passes for a
  // numeric T, so 1 is read as 1.0 for a double.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) {
      throw json::type_error::create(302, std::string("\"") + key + "\" must be a string", &*it);
    }
  } else {
    if (!it->is_number()) {
      throw json::type_error::create(302, std::string("\"") + key + "\" must be a number", &*it);
    }
  }
  return it->get<T>();
}

// An absent or null list gives an empty vector, but one bad point throws and so loses the whole
// event. A point that lacks a coordinate gets 0 for it.
std::vector<PlannedPathPoint> Points(const json& j) {
  std::vector<PlannedPathPoint> out;
  auto it = j.find("planned_path_points");
  if (it == j.end() || it->is_null()) {
    return out;
  }
  if (!it->is_array()) {
    throw json::type_error::create(302, "\"planned_path_points\" must be a list", &*it);
  }
  for (const json& p : *it) {
    if (!p.is_object()) {
      throw json::type_error::create(302, "a planned path point must be an object", &p);
    }
    out.push_back({.Latitude = Member<double>(p, "latitude"),
                   .Longitude = Member<double>(p, "longitude"),
                   .Height = Member<double>(p, "height")});
  }
  return out;
}

json Object(const std::string& data) {
  json j = json::parse(data);
  if (!j.is_object()) {
    throw json::type_error::create(302, "event data must be an object", &j);
  }
  return j;
}

// Subscribes, waits for ctx, unsubscribes.
tarvo::Status Listen(named::router::Router& router, const Context& ctx, const char* event,
                     std::function<void(const std::string&)> handler, const char* refused) {
  // Each call makes its own id, and the unsubscribe below must name the same one to remove this
  // subscription and no other.
  auto id = randomid::NewUUID();
  if (!id) {
    return Fail(std::move(id.error()), "{}", refused);
  }
  if (auto s = router.SubscribeDockEvent(event, *id, std::move(handler)); !s) {
    return Fail(std::move(s.error()), "{}", refused);
  }
  // Blocks until the context ends. An already ended context passes straight through, so the
  // subscription is made and then removed.
  ctx.wait();
  (void)router.UnsubscribeDockEvent(event, *id);
  return Ok();
}

}  // namespace

std::pair<std::string, bool> result::Message() const {
  auto [text, known] = jobs::ResultMessage(v_);
  return {std::string(text), known};
}

std::string Encode(const TakeOffParameters& p) {
  // The ordered form keeps keys as they are inserted, where a plain json object would sort them,
  // so the order of these assignments is the order in the text.
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["target_latitude"] = p.TargetLatitude;
  o["target_longitude"] = p.TargetLongitude;
  o["target_height"] = p.TargetAltitude;
  o["security_takeoff_height"] = p.SecurityTakeOffHeight;
  o["rth_altitude"] = p.RthHeight;
  o["rth_mode"] = p.RthMode;
  o["rc_lost_action"] = p.RcLostExitAction;
  o["commander_mode_lost_action"] = p.RcLostStrategy;
  o["commander_flight_height"] = p.FlightHeight;
  o["commander_flight_mode"] = p.FlightMode;
  o["flight_id"] = p.FlightId;
  o["max_speed"] = p.MaxSpeed;
  if (p.Simulation) {
    nlohmann::ordered_json sim = nlohmann::ordered_json::object();
    sim["is_enable"] = p.Simulation->IsEnabled;
    sim["latitude"] = p.Simulation->Latitude;
    sim["longitude"] = p.Simulation->Longitude;
    sim["altitude"] = p.Simulation->Altitude;
    o["simulate_mission"] = std::move(sim);
  } else {
    o["simulate_mission"] = nullptr;
  }
  o["flight_safety_advance_check"] = p.FlightSafetyAdvancedCheck;
  return o.dump();
}

Result<TakeOffProgressEvent> DecodeTakeOffProgress(const std::string& data) {
  // Parse errors and the type errors thrown by the helpers both derive from json::exception, so
  // one handler covers text that is not JSON and a member of the wrong kind.
  try {
    const json j = Object(data);
    TakeOffProgressEvent e;
    e.Status = status(Member<std::string>(j, "status"));
    e.Result = result(Member<std::int32_t>(j, "result"));
    e.FlightId = Member<std::string>(j, "flight_id");
    e.TrackId = Member<std::string>(j, "track_id");
    e.WaypointIndex = Member<std::int32_t>(j, "way_point_index");
    e.RemainingDistance = Member<double>(j, "remaining_distance");
    e.RemainingTime = Member<double>(j, "remaining_time");
    e.PlannedPathPoints = Points(j);
    return e;
  } catch (const json::exception& e) {
    return Fail("json: {}", canonical_json::BoundedErrorText(e.what()));
  }
}

Result<FlyToPointProgressEvent> DecodeFlyToPointProgress(const std::string& data) {
  try {
    const json j = Object(data);
    FlyToPointProgressEvent e;
    e.FlyToId = Member<std::string>(j, "fly_to_id");
    e.Result = result(Member<std::int32_t>(j, "result"));
    e.Status = status(Member<std::string>(j, "status"));
    e.PlannedPathPoints = Points(j);
    e.RemainingDistance = Member<double>(j, "remaining_distance");
    e.RemainingTime = Member<double>(j, "remaining_time");
    e.WayPointIndex = Member<std::int32_t>(j, "way_point_index");
    return e;
  } catch (const json::exception& e) {
    return Fail("json: {}", canonical_json::BoundedErrorText(e.what()));
  }
}

tarvo::Status client::CallTakeOff(const Context& ctx, const TakeOffParameters& params) {
  std::string data;
  // dump() throws for a string that is not valid UTF-8, which a FlightId could be, so the encoding
  // sits inside the try.
  try {
    data = Encode(params);
  } catch (const json::exception& e) {
    return Fail(Error(e.what()), "error marshalling take off to raw data");
  }
  // The reply's text is dropped. Success means that the service call succeeded, not that the
  // aircraft has taken off; that shows in the progress events.
  if (auto r = router->CallService(ctx, "takeoff_to_point", data); !r) {
    return Fail(std::move(r.error()), "failed to call take off service");
  }
  return Ok();
}

tarvo::Status client::ListenTakeOffProgress(const Context& ctx, const logging::Logger& log,
                                            std::function<void(const TakeOffProgressEvent&)> cb) {
  // The handler holds its own logger and callback, so it does not depend on this call's arguments.
  // An event that fails to decode is logged and dropped, and the subscription goes on.
  return Listen(
      *router, ctx, "takeoff_to_point_progress",
      [log, cb = std::move(cb)](const std::string& data) {
        auto e = DecodeTakeOffProgress(data);
        if (!e) {
          log.error("failed to unmarshal take off progress event", {{"err", e.error()}});
          return;
        }
        cb(*e);
      },
      "failed to subscribe to take off progress events");
}

tarvo::Status client::ListenFlyToPointProgress(const Context& ctx, const logging::Logger& log,
                                               std::function<void(const FlyToPointProgressEvent&)> cb) {
  return Listen(
      *router, ctx, "fly_to_point_progress",
      [log, cb = std::move(cb)](const std::string& data) {
        auto e = DecodeFlyToPointProgress(data);
        if (!e) {
          log.error("failed to unmarshal fly to point progress event", {{"err", e.error()}});
          return;
        }
        cb(*e);
      },
      "failed to subscribe dock event");
}

}  // namespace tarvo::dji::flight::dock
