// The aircraft's flight state: 48 properties of the property model, read from
// the dock's and the aircraft's OSD and state messages and published under a
// topic prefix ("flight/stats/duration", "flight/aircraftState", ...). Ten of
// them are re-sent every second in which nothing new arrives; eleven are
// written back to the aircraft through the dock's property set, from the
// setters below or from their platform services ("…/set", "…/reset",
// "…/on", "…/off").
//
// Threads: none of its own. StartProperties begins every property, waits for
// its context and ends them, from the calling task; readings and listeners
// run on the router's ordered queues, so the states of one device arrive in
// the order the dock sent them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/flight/properties/types.h"
#include "internal/dji/functions/system/enums.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::flight::properties {

using property::Orientation;
using property::Position;

// The aircraft's home point.
struct Home {
  double Latitude = 0;   // "latitude"
  double Longitude = 0;  // "longitude"
  friend bool operator==(const Home&, const Home&) = default;
};
void to_json(nlohmann::json& j, const Home& h);
void from_json(const nlohmann::json& j, Home& h);

struct Speed {
  double Horizontal = 0;  // "horizontal"
  double Vertical = 0;    // "vertical"
  friend bool operator==(const Speed&, const Speed&) = default;
};
void to_json(nlohmann::json& j, const Speed& s);
void from_json(const nlohmann::json& j, Speed& s);

struct Distance {
  double Horizontal = 0;  // "horizontal": from the home point
  double Vertical = 0;    // "vertical": the elevation above the take-off point
  friend bool operator==(const Distance&, const Distance&) = default;
};
void to_json(nlohmann::json& j, const Distance& d);
void from_json(const nlohmann::json& j, Distance& d);

// The getters give the current value, or the initial one (0, false, "", a
// zero record) before the first accepted reading. The subscriptions hear
// only values read or written after they were made; an id in use is
// refused. The setters block until the dock has answered or ctx ends and
// return the router's error unchanged; on success the value is stored,
// published and handed to the listeners.
class Properties {
 public:
  virtual ~Properties() = default;
  virtual properties::AircraftState AircraftState() = 0;
  virtual properties::AircraftStateReason AircraftStateReason() = 0;
  virtual Status AircraftStateSubscribe(const std::string& id, std::function<void(properties::AircraftState)> cb) = 0;
  virtual Status AircraftStateUnsubscribe(const std::string& id) = 0;
  virtual std::int64_t BatteryAlertCritical() = 0;
  virtual std::int64_t BatteryAlertLow() = 0;
  virtual std::int64_t BatteryFlightTime() = 0;
  virtual std::int64_t BatteryLandingPower() = 0;
  virtual std::int64_t BatteryRthPower() = 0;
  virtual std::int64_t BatteryTotalPower() = 0;
  virtual properties::ControlSource ControlSource() = 0;
  virtual std::string CountryCode() = 0;
  virtual properties::Distance Distance() = 0;
  virtual double DistanceLimitHorizontal() = 0;
  virtual bool DistanceLimitHorizontalIsNear() = 0;
  virtual bool DistanceLimitHorizontalIsOn() = 0;
  virtual Status DistanceLimitHorizontalIsOnSubscribe(const std::string& id, property::Callback cb) = 0;
  virtual Status DistanceLimitHorizontalIsOnUnsubscribe(const std::string& id) = 0;
  virtual double DistanceLimitVertical() = 0;
  virtual bool DistanceLimitVerticalIsNear() = 0;
  virtual HeightMode FlyToHeightMode() = 0;
  virtual double FlyToHeightPreset() = 0;
  virtual properties::Gear Gear() = 0;
  virtual properties::Home Home() = 0;
  virtual property::Position HomeAlt() = 0;
  virtual bool HomeAltIsSet() = 0;
  virtual system::LocalizationFixingState LocalizationFixing() = 0;
  virtual std::int64_t LocalizationGpsNum() = 0;
  virtual bool LocalizationIsRtkFixed() = 0;
  virtual system::LocalizationQuality LocalizationQuality() = 0;
  virtual std::int64_t LocalizationRtkNum() = 0;
  virtual bool ObstacleAvoidanceDownsideIsOn() = 0;
  virtual bool ObstacleAvoidanceHorizonIsOn() = 0;
  virtual bool ObstacleAvoidanceUpsideIsOn() = 0;
  virtual property::Orientation Orientation() = 0;
  virtual property::Position Position() = 0;
  virtual double RadioBand() = 0;
  virtual bool RadioIsConnected() = 0;
  virtual properties::RadioQuality RadioQuality() = 0;
  virtual properties::RcLostExitAction RcLostExitAction() = 0;
  virtual properties::RcLostStrategy RcLostStrategy() = 0;
  virtual bool RidIsNormal() = 0;
  virtual HeightMode RthHeightMode() = 0;
  virtual double RthHeightPreset() = 0;
  virtual Status SetDistanceLimitHorizontal(const Context& ctx, double v) = 0;
  virtual Status SetDistanceLimitHorizontalIsOn(const Context& ctx, bool on) = 0;
  virtual Status SetDistanceLimitVertical(const Context& ctx, double v) = 0;
  virtual Status SetFlyToHeightPreset(const Context& ctx, double v) = 0;
  virtual Status SetObstacleAvoidanceDownsideIsOn(const Context& ctx, bool on) = 0;
  virtual Status SetObstacleAvoidanceHorizonIsOn(const Context& ctx, bool on) = 0;
  virtual Status SetObstacleAvoidanceUpsideIsOn(const Context& ctx, bool on) = 0;
  virtual Status SetRcLostExitAction(const Context& ctx, properties::RcLostExitAction a) = 0;
  virtual Status SetRcLostStrategy(const Context& ctx, properties::RcLostStrategy s) = 0;
  virtual Status SetRthHeightPreset(const Context& ctx, double v) = 0;
  virtual Status SetStrobeIsOn(const Context& ctx, bool on) = 0;
  virtual properties::Speed Speed() = 0;
  virtual void StartProperties(const Context& ctx) = 0;
  virtual std::int64_t StatsActivationTime() = 0;
  virtual std::int64_t StatsCount() = 0;
  virtual double StatsDistance() = 0;
  virtual std::int64_t StatsDuration() = 0;
  virtual bool StrobeIsOn() = 0;
  virtual properties::TaskState TaskState() = 0;
  // Not part of what the flight operations read.
  virtual double HomeAltSafeLandHeight() = 0;
};

// Builds the 48 properties under the prefix; no I/O.
std::shared_ptr<Properties> New(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                                std::shared_ptr<router::Router> router, const std::string& prefix);

}  // namespace tarvo::dji::flight::properties
