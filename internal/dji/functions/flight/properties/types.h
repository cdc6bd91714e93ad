// The aircraft's state values and their DJI forms: the flight mode and its
// reason, the dock's task step, the radio link quality, who controls the
// aircraft, the gear, the height modes, what the aircraft does when the
// remote-control link is lost, the return-to-home exit notification, and the
// status of a take-off or fly-to progress event.
//
// The integer values start at 1 (for most, the DJI code + 1); 0 is held until
// a first value is read and reads as "unknown". Nothing here keeps state.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::flight::properties {

using property::Value;

enum class AircraftState : std::int64_t {
  kUnknown = 0,
  kStandby = 1,
  kTakeoffPreparation = 2,
  kTakeoffPreparationFinished = 3,
  kManualFlight = 4,
  kAutomaticTakeoff = 5,
  kWaylineFlight = 6,
  kPanoramicShooting = 7,
  kIntelligentFollow = 8,
  kAdsbAvoidance = 9,
  kAutomaticReturn = 10,
  kAutomaticLanding = 11,
  kForcedLanding = 12,
  kThreeBladedLanding = 13,
  kFirmwareUpgrading = 14,
  kNoConnection = 15,
  kAdvancedPilotAssistance = 16,
  kVirtualStick = 17,
  kLiveFlightControls = 18,
  kAirborneRtkFixing = 19,
  kDockAddressSelection = 20,
  kPoi = 21,
};
// The value is the DJI code itself, 0 included.
enum class AircraftStateReason : std::int64_t {};
enum class TaskState : std::int64_t {};
enum class RadioQuality : std::int64_t {};
enum class ControlSource : std::int64_t { kUnknown = 0, kDock = 1, kPilot = 2 };
enum class Gear : std::int64_t {};
enum class HeightMode : std::int64_t { kUnknown = 0, kOptimal = 1, kPreset = 2 };
enum class RcLostExitAction : std::int64_t { kUnknown = 0, kHover = 1, kLand = 2, kReturnToHome = 3 };
enum class RcLostStrategy : std::int64_t { kUnknown = 0, kContinue = 1, kExit = 2 };
enum class RthExitAction : std::uint8_t { kEnter = 0, kExit = 1 };
enum class RthExitReason : std::uint8_t {};

// Built anew on each call: DJI codes 0..20 read as 1..21.
property::IntEnumTable<AircraftState> AircraftStateEnums();
extern const property::IntEnumTable<AircraftStateReason> aircraftStateReasonEnums;
extern const property::IntEnumTable<TaskState> taskStateEnums;
extern const property::IntEnumTable<RadioQuality> radioQualityEnums;
extern const property::StringEnumTable<ControlSource> controlSourceEnums;
extern const property::IntEnumTable<Gear> gearEnums;
extern const property::IntEnumTable<HeightMode> rthModeEnums;
extern const property::IntEnumTable<RcLostExitAction> rcLostExitActionEnums;
extern const property::IntEnumTable<RcLostStrategy> rcLostStrategyEnums;

std::string String(AircraftState s);
std::string String(AircraftStateReason r);
std::string String(TaskState s);
std::string String(RadioQuality q);
std::string String(ControlSource s);
std::string String(Gear g);
std::string String(HeightMode m);
std::string String(RcLostExitAction a);
std::string String(RcLostStrategy s);
std::string String(RthExitAction a);
std::string String(RthExitReason r);

// The DJI codes sent back; -1 for a value without one.
std::int64_t Code(HeightMode m);
std::int64_t Code(RcLostExitAction a);
// The code of a wayline mission's link-loss action.
std::int64_t CodeWayline(RcLostExitAction a);
std::int64_t Code(RcLostStrategy s);

// The text of a value; ErrTypeConversion for a value of another type.
Result<Value> AircraftStateDescription(const Value& v);
Result<Value> AircraftStateReasonDescription(const Value& v);
Result<Value> TaskStateDescription(const Value& v);
Result<Value> RadioQualityDescription(const Value& v);
Result<Value> ControlSourceDescription(const Value& v);
Result<Value> GearDescription(const Value& v);
Result<Value> HeightModeDescription(const Value& v);
Result<Value> RcLostExitActionDescription(const Value& v);
Result<Value> RcLostStrategyDescription(const Value& v);

// The status of a take-off or fly-to progress event, kept in lower case.
class ToPointStatus {
 public:
  ToPointStatus() = default;
  // One of the eight statuses, in any letter case; any other text fails
  // with "invalid to-point status: " and the text as received.
  static Result<ToPointStatus> Parse(const std::string& text);
  // The same of a JSON value, which must be a string (else the decoder's
  // own error).
  static Result<ToPointStatus> FromJson(const nlohmann::json& j);
  const std::string& Value() const { return value_; }
  friend bool operator==(const ToPointStatus&, const ToPointStatus&) = default;

 private:
  explicit ToPointStatus(std::string v) : value_(std::move(v)) {}
  std::string value_;
};

}  // namespace tarvo::dji::flight::properties
