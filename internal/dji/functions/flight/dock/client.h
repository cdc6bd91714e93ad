// Typed access to the dock's take-off service and its take-off and fly-to
// progress events, over the narrowed router (methods by name, data as JSON
// text). The client keeps nothing but the router, so one instance serves any
// number of concurrent calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/named/router/router.h"

namespace tarvo::dji::flight::dock {

// A DJI result code.
class result {
 public:
  result() = default;
  explicit result(std::int32_t v) : v_(v) {}
  std::int32_t Value() const { return v_; }
  // The code's text and whether the code is known.
  std::pair<std::string, bool> Message() const;

 private:
  std::int32_t v_ = 0;
};

class Status {
 public:
  virtual ~Status() = default;
  virtual const std::string& Value() const = 0;
};

// A DJI status text.
class status final : public Status {
 public:
  status() = default;
  explicit status(std::string v) : v_(std::move(v)) {}
  const std::string& Value() const override { return v_; }

 private:
  std::string v_;
};

struct PlannedPathPoint {
  double Latitude = 0;   // "latitude"
  double Longitude = 0;  // "longitude"
  double Height = 0;     // "height"
};

struct SimulationParameters {
  std::uint8_t IsEnabled = 0;  // "is_enable"
  double Latitude = 0;         // "latitude"
  double Longitude = 0;        // "longitude"
  double Altitude = 0;         // "altitude"
};

// The data of a "takeoff_to_point" request, every key present, in order.
struct TakeOffParameters {
  double TargetLatitude = 0;                       // "target_latitude"
  double TargetLongitude = 0;                      // "target_longitude"
  double TargetAltitude = 0;                       // "target_height"
  double SecurityTakeOffHeight = 0;                // "security_takeoff_height"
  std::int32_t RthHeight = 0;                      // "rth_altitude"
  std::int32_t RthMode = 0;                        // "rth_mode"
  std::int32_t RcLostExitAction = 0;               // "rc_lost_action"
  std::int32_t RcLostStrategy = 0;                 // "commander_mode_lost_action"
  double FlightHeight = 0;                         // "commander_flight_height"
  std::int32_t FlightMode = 0;                     // "commander_flight_mode"
  std::string FlightId;                            // "flight_id"
  std::int32_t MaxSpeed = 0;                       // "max_speed"
  std::optional<SimulationParameters> Simulation;  // "simulate_mission": null when absent
  bool FlightSafetyAdvancedCheck = false;          // "flight_safety_advance_check"
};
// The request's JSON text, keys in the order above.
std::string Encode(const TakeOffParameters& p);

struct TakeOffProgressEvent {
  status Status;                                    // "status"
  result Result;                                    // "result"
  std::string FlightId;                             // "flight_id"
  std::string TrackId;                              // "track_id"
  std::int32_t WaypointIndex = 0;                   // "way_point_index"
  double RemainingDistance = 0;                     // "remaining_distance"
  double RemainingTime = 0;                         // "remaining_time"
  std::vector<PlannedPathPoint> PlannedPathPoints;  // "planned_path_points"
};

struct FlyToPointProgressEvent {
  std::string FlyToId;                              // "fly_to_id"
  result Result;                                    // "result"
  status Status;                                    // "status"
  std::vector<PlannedPathPoint> PlannedPathPoints;  // "planned_path_points"
  double RemainingDistance = 0;                     // "remaining_distance"
  double RemainingTime = 0;                         // "remaining_time"
  std::int32_t WayPointIndex = 0;                   // "way_point_index"
};

// Lenient: a missing key leaves its field zero, unknown keys are ignored; a
// key of the wrong kind fails the whole event.
Result<TakeOffProgressEvent> DecodeTakeOffProgress(const std::string& data);
Result<FlyToPointProgressEvent> DecodeFlyToPointProgress(const std::string& data);

class Client {
 public:
  virtual ~Client() = default;
  virtual tarvo::Status CallTakeOff(const Context& ctx, const TakeOffParameters& params) = 0;
  // Subscribes under a fresh id and hands every event that decodes to the
  // callback (on the router's queue of the subscription) until ctx ends.
  virtual tarvo::Status ListenFlyToPointProgress(const Context& ctx, const logging::Logger& log,
                                                 std::function<void(const FlyToPointProgressEvent&)> cb) = 0;
  virtual tarvo::Status ListenTakeOffProgress(const Context& ctx, const logging::Logger& log,
                                              std::function<void(const TakeOffProgressEvent&)> cb) = 0;
};

class client final : public Client {
 public:
  std::shared_ptr<named::router::Router> router;

  tarvo::Status CallTakeOff(const Context& ctx, const TakeOffParameters& params) override;
  tarvo::Status ListenFlyToPointProgress(const Context& ctx, const logging::Logger& log,
                                         std::function<void(const FlyToPointProgressEvent&)> cb) override;
  tarvo::Status ListenTakeOffProgress(const Context& ctx, const logging::Logger& log,
                                      std::function<void(const TakeOffProgressEvent&)> cb) override;
};

}  // namespace tarvo::dji::flight::dock
