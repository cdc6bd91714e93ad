// The maintenance manager: what the dock reports about maintenance. Four
// read-only properties follow the dock's and the aircraft's OSD and state
// messages:
//
//   "maintenance/dock"             the dock's maintenance records
//   "maintenance/aircraft"         the aircraft's maintenance records
//   "maintenance/battery/state"    the battery maintenance state (and "/desc")
//   "maintenance/battery/duration" the time the battery maintenance has left
//
// Each reading is sent whenever a message yields one, changed or not; there
// is no echo, and nothing is sent before the first reading. Times and counts
// are published in the dock's own units. Entering and leaving the battery
// maintenance mode are services of the system manager, not of this one.
//
// Threads: none of its own. Start begins the four properties, waits for its
// context and ends them, all in the calling task; readings run on the
// router's dispatcher. The getters may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::maintenance {

// The kind of the last maintenance. Every value has a DJI code and a text;
// 0 and any value not listed here read as code -1, "unknown".
enum class Type : std::int64_t {
  kUnknown = 0,
  kNone = 1,              // DJI 0
  kDockBasic = 2,         // DJI 17
  kDockDeep = 3,          // DJI 18
  kAircraftBasic = 4,     // DJI 1
  kAircraftRoutine = 5,   // DJI 2
  kAircraftDeep = 6,      // DJI 3
};

std::int64_t Code(Type t);
std::string Description(Type t);
// The Type of a DJI code; kUnknown for a code not listed above. Either
// device's record may carry any of the six codes.
Type TypeFromCode(std::int64_t code);
// {"code": Code(t), "description": Description(t)}; never a bare number.
void to_json(nlohmann::json& j, Type t);

// One maintenance record of the dock.
struct Dock {
  maintenance::Type Type = maintenance::Type::kUnknown;  // "type"
  bool IsInProgress = false;                             // "isInProgress"
  std::int64_t Time = 0;                                 // "time"
  std::int64_t OpsCount = 0;                             // "opsCount"
  friend bool operator==(const Dock&, const Dock&) = default;
};
void to_json(nlohmann::json& j, const Dock& d);

// One maintenance record of the aircraft.
struct Aircraft {
  maintenance::Type Type = maintenance::Type::kUnknown;  // "type"
  bool IsInProgress = false;                             // "isInProgress"
  std::int64_t Time = 0;                                 // "time"
  std::int64_t FlightCount = 0;                          // "flightCount"
  std::int64_t FlightTime = 0;                           // "flightTime"
  friend bool operator==(const Aircraft&, const Aircraft&) = default;
};
void to_json(nlohmann::json& j, const Aircraft& a);

// One element of a "maintain_status_array" turned into a record. The keys
// are read in order ("last_maintain_type", "state", "last_maintain_time",
// then "last_maintain_work_sorties" for the dock, "last_maintain_flight_sorties"
// and "last_maintain_flight_time" for the aircraft), each as an integer the
// way IntFromJSON reads one; the first that fails ends the parse with its
// error: a missing key is ErrTypeConversion, the number 65535 is
// ErrValueUnknown. "state" other than 0 means in progress.
Result<Dock> ParseDock(const nlohmann::json& element);
Result<Aircraft> ParseAircraft(const nlohmann::json& element);

// The battery maintenance state: the DJI "maintenance_state" plus one, so
// that 0 means "not reported yet". Sent as its number.
enum class BatteryState : std::int64_t {
  kUnknown = 0,
  kNoMaintenance = 1,
  kNeedMaintenance = 2,
  kUnderMaintenance = 3,
};
// DJI value to BatteryState.
extern const property::IntEnumTable<BatteryState> batteryStateEnums;
// The text of a BatteryState ("unknown" outside 1 to 3); ErrTypeConversion
// for a value of another type.
Result<property::Value> BatteryStateDescription(const property::Value& v);

// Operations in the byte order of their names. Before the first reading a
// getter gives the initial value: empty lists, kUnknown and 0.
class Manager {
 public:
  virtual ~Manager() = default;
  virtual std::vector<maintenance::Aircraft> Aircraft() = 0;
  virtual std::int64_t BatteryDuration() = 0;
  virtual maintenance::BatteryState BatteryState() = 0;
  virtual std::vector<maintenance::Dock> Dock() = 0;
  // Runs the properties until ctx ends and returns once all of them have
  // stopped and removed their topics; never fails.
  virtual Status Start(const Context& ctx) = 0;
};

// Nothing is subscribed or defined before Start. Never fails.
std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router);

}  // namespace tarvo::dji::maintenance
