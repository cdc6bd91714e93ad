// The weather manager: the weather the dock and its aircraft measure. Eight
// read-only properties follow the dock's and the aircraft's OSD and state
// messages:
//
//   "weather/rainfall"             the dock's "rainfall" (and "/desc")
//   "weather/wind/dock"            the dock's "wind_speed"
//   "weather/wind/aircraft"        the aircraft's "wind_speed", in tenths: ×0.1
//   "weather/wind"                 one wind speed of the two (below)
//   "weather/wind/direction"       the aircraft's "wind_direction" (and "/desc")
//   "weather/temperature/external" the dock's "environment_temperature"
//   "weather/temperature/internal" the dock's "temperature"
//   "weather/humidity"             the dock's "humidity"
//
// The combined wind speed is worked out on each dock message with a
// "wind_speed": while the aircraft is docked it is the dock's value,
// otherwise the aircraft's latest value when that is strictly greater, else
// the dock's. Each reading is sent whenever a message yields one, changed or
// not; there is no echo, and nothing is sent before the first reading.
//
// Threads: none of its own. Start begins the eight properties, waits for its
// context and ends them, all in the calling task; readings run on the
// router's dispatcher. The getters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::weather {

// The dock's "rainfall" plus one, so that 0 means "not reported yet".
enum class Rainfall : std::int64_t { kUnknown = 0, kNone = 1, kLight = 2, kModerate = 3, kHeavy = 4 };
// The aircraft's "wind_direction" as it is; 0 is "unknown".
enum class Direction : std::int64_t {
  kUnknown = 0,
  kNorth = 1,
  kNorthEast = 2,
  kEast = 3,
  kSouthEast = 4,
  kSouth = 5,
  kSouthWest = 6,
  kWest = 7,
  kNorthWest = 8,
};

// DJI value to the agent's value.
extern const property::IntEnumTable<Rainfall> rainfallEnums;
extern const property::IntEnumTable<Direction> directionEnums;

// The text of a value ("unknown" for one without a text, 0 included);
// ErrTypeConversion for a value of another type.
Result<property::Value> RainfallDescription(const property::Value& v);
Result<property::Value> DirectionDescription(const property::Value& v);

// Operations in the byte order of their names (Start among them). Before
// the first reading a getter gives 0.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual double Humidity() = 0;
  virtual weather::Rainfall Rainfall() = 0;
  // Runs the properties until ctx ends and returns once all of them have
  // stopped and removed their topics; never fails.
  virtual Status Start(const Context& ctx) = 0;
  virtual double TemperatureExternal() = 0;
  virtual double TemperatureInternal() = 0;
  virtual Direction WindDirection() = 0;
  virtual double WindSpeed() = 0;
  virtual double WindSpeedAircraft() = 0;
  virtual double WindSpeedDock() = 0;
};

// system tells whether the aircraft is docked. Nothing is subscribed or
// defined before Start. Never fails.
std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<system::Manager> system);

}  // namespace tarvo::dji::weather
