// The flight manager: it flies the dock's aircraft for the platform. It owns
// the aircraft state properties ("flight/..."), keeps the aircraft's
// horizontal distance limit at a wanted state, reports whether the aircraft
// is flying ("flight/isFlying"), and offers take-off to a point, fly to a
// point and return to home as platform services that follow each operation
// on the dock until it ends. A cancelled call stops the operation on the
// dock with a request of its own (30 s).
//
// Threads: Start runs seven tasks (properties, settings, services, two
// progress telemetries, the older fly-to service, "flight/isFlying"); the
// 1 s topic is a scheduler ticker. The operations run on the task of the
// platform call; the dock's events and the aircraft's states reach them on
// the router's ordered queues, and every monitor an operation starts is
// stopped before the operation returns.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/areas/areas.h"
#include "internal/dji/functions/flight/dock/client.h"
#include "internal/dji/functions/flight/properties/properties.h"
#include "internal/dji/functions/simulation/simulation.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/shared/integration/progress.h"

namespace tarvo::dji::flight {

// The "flight" settings.
struct Config {
  // The wanted state of the horizontal distance limit; none: leave it.
  std::optional<bool> DistanceLimitHorizontalIsOn;  // "limitDistance"
};
void to_json(nlohmann::json& j, const Config& c);

// "invalid height; must be at least 20.0 meters"
extern const ErrorKind ErrMinimumHeight;
extern const ErrorKind ErrEmptyFlyToId;  // "empty fly-to id"
extern const ErrorKind ErrEmptyTarget;   // "empty target point"

struct TakeOffParams {
  std::string FlightId;        // "flightId"
  std::string FlightIdPrefix;  // "flightIdPrefix"; left out when empty
  double Height = 0;           // "height": 0 means 60
  std::int64_t MaxSpeed = 0;   // "maxSpeed": 0 means 15
  std::int64_t RthHeight = 0;  // "rthHeight": 0 means 60
  properties::RcLostStrategy RcLostStrategy{};      // "rcLostStrategy": 0 means exit
  properties::RcLostExitAction RcLostExitAction{};  // "rcLostExitAction": 0 means return to home
  std::optional<bool> DisableAreasRefresh;          // "disableAreasRefresh"
  std::optional<areas::File> CustomFlightAreas;     // "customFlightAreas"; left out when absent
};
void to_json(nlohmann::json& j, const TakeOffParams& p);
void from_json(const nlohmann::json& j, TakeOffParams& p);

struct FlyToParams {
  std::string FlyToId;        // "flyToId"
  double Latitude = 0;        // "latitude"
  double Longitude = 0;       // "longitude"
  double Height = 0;          // "height": above the take-off point; 0 means the current one
  std::int64_t MaxSpeed = 0;  // "maxSpeed": 0 means 15
};
void to_json(nlohmann::json& j, const FlyToParams& p);
void from_json(const nlohmann::json& j, FlyToParams& p);

// One point of a planned path.
struct Waypoint {
  double Latitude = 0;   // "latitude"
  double Longitude = 0;  // "longitude"
  double Height = 0;     // "height"
};

// A take-off progress event as the platform sees it ("flight/takeOff/progress"
// and "flight/result"), and the same record of a fly-to ("flight/flyTo/progress",
// whose identifier key is "flyToId").
struct TakeOffProgress {
  std::string FlightId;
  std::string Status;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
  std::int64_t WaypointIdx = 0;
  double WaypointDistance = 0;
  double WaypointDuration = 0;
  std::vector<Waypoint> WaypointList;  // never null
  bool IsLast() const { return Status == "failed" || Status == "success" || Status == "canceled"; }
};
void to_json(nlohmann::json& j, const TakeOffProgress& p);
struct Progress {
  std::string FlyToId;
  std::string Status;
  std::int64_t ResultCode = 0;
  std::string ResultMsg;
  std::int64_t WaypointIdx = 0;
  double WaypointDistance = 0;
  double WaypointDuration = 0;
  std::vector<Waypoint> WaypointList;  // never null
};
void to_json(nlohmann::json& j, const Progress& p);
// The published forms, with the members in the order of the fields above
// and each waypoint's "latitude", "longitude", "height" (a JSON tree would
// sort them).
nlohmann::ordered_json OrderedForm(const TakeOffProgress& p);
nlohmann::ordered_json OrderedForm(const Progress& p);

// The agent's outcome of a DJI to-point status, for the telemetries: the
// take-off's table counts "task_finish" as success, the fly-to's
// "wayline_ok"; any other status is "unknown (<status>)".
std::string TakeOffStatus(const std::string& dji);
std::string FlyToStatus(const std::string& dji);

// A given identifier as it is; else the prefix, "-" and the agent clock's
// time as 14 digits (year to second); neither fails.
Result<std::string> GenerateFlightId(const std::string& id, const std::string& prefix);

class Settings {
 public:
  virtual ~Settings() = default;
  // Makes the state the wanted one and pushes it at once.
  virtual Status SetDistanceLimitHorizontalIsOn(const Context& ctx, bool on) = 0;
  virtual void StartSettings(const Context& ctx) = 0;
};

std::shared_ptr<Settings> NewSettings(const logging::Logger& log, const Config& cfg,
                                      std::shared_ptr<properties::Properties> props);

class Manager {
 public:
  virtual ~Manager() = default;
  virtual Status FlyToDo(const Context& ctx, const FlyToParams& params, const integration::ProgressQueue& progress) = 0;
  virtual bool IsFlying() = 0;
  virtual std::shared_ptr<properties::Properties> Properties() = 0;
  virtual Status ReturnToHome(const Context& ctx, const integration::ProgressQueue& progress) = 0;
  virtual std::shared_ptr<flight::Settings> Settings() = 0;
  virtual Status Start(const Context& ctx) = 0;
  virtual Status TakeOffDo(const Context& ctx, const TakeOffParams& params, const integration::ProgressQueue& progress) = 0;
};

// Whether the aircraft counts as flying in the state; the dock's docked flag
// decides for the unknown state.
bool IsFlyingIn(properties::AircraftState state, bool docked);

// Never fails.
Config Configure(shared::Component& cmpt, const nlohmann::json& settings);

std::unique_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, std::shared_ptr<dock::Client> dji,
                             std::shared_ptr<system::Manager> sys, std::shared_ptr<simulation::Manager> simulator,
                             std::shared_ptr<areas::Manager> areas);

}  // namespace tarvo::dji::flight
