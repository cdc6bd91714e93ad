// The dock's and the aircraft's enumerations as the platform sees them: each
// DJI value is mapped to the agent's own value (most shift by one, so that 0
// always means "not reported yet"), each value has the text published on the
// "/desc" topics, and the three kinds of dock action have the integer a dock
// service request carries.
#pragma once

#include <concepts>
#include <cstdint>

#include "corelib/core/error.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::system {

enum class OpenCloseState : std::int64_t { kUnknown = 0, kClose = 1, kOpen = 2, kHalfOpen = 3, kAbnormal = 4 };
enum class ChargerMode : std::int64_t { kUnknown = 0, kScheduled = 1, kStandby = 2 };
enum class NetworkMode : std::int64_t { kUnknown = 0, k4G = 1, kEthernet = 2 };
enum class NetworkQuality : std::int64_t { kUnknown = 0, kBad = 1, kModerate = 2, kGood = 3 };
enum class AircraftBatteryHeatState : std::int64_t { kUnknown = 0, kIdle = 1, kHeating = 2, kInsulation = 3 };
// 1 to 16: the DJI air-conditioner states 0 to 15.
enum class AirconState : std::int64_t {
  kUnknown = 0,
  kIdle = 1,
  kCooling = 2,
  kHeating = 3,
  kDehumidifying = 4,
  kExitCooling = 5,
  kExitHeating = 6,
  kExitDehumidifying = 7,
  kEnterCooling = 8,
  kEnterHeating = 9,
  kEnterDehumidifying = 10,
  kPreparingCooling = 11,
  kCoolingInProgress = 12,
  kStoppingCooling = 13,
  kPreparingDefogging = 14,
  kDefoggingInProgress = 15,
  kStoppingDefogging = 16,
};
enum class ModeCode : std::int64_t {
  kUnknown = 0,
  kIdle = 1,
  kOnSiteDebugging = 2,
  kRemoteDebugging = 3,
  kFirmwareUpgrading = 4,
  kInOperation = 5,
  kNotCalibrated = 6,
};
enum class LocalizationFixingState : std::int64_t { kUnknown = 0, kIdle = 1, kInProgress = 2, kFixed = 3, kFailed = 4 };
enum class LocalizationQuality : std::int64_t {
  kUnknown = 0,
  kNoLocalization = 1,
  kBad = 2,
  kLimited = 3,
  kOkay = 4,
  kGood = 5,
  kExcellent = 6,
};

// DJI value to the agent's value.
extern const property::IntEnumTable<OpenCloseState> openCloseStateEnums;
extern const property::IntEnumTable<ChargerMode> chargerModeEnums;
extern const property::IntEnumTable<NetworkMode> networkModeEnums;
extern const property::IntEnumTable<NetworkQuality> networkQualityEnums;
extern const property::IntEnumTable<AircraftBatteryHeatState> aircraftBatteryHeatStateEnums;
extern const property::IntEnumTable<AirconState> airconStateEnums;
extern const property::IntEnumTable<ModeCode> modeCodeEnums;
// Built anew on each call. DJI's qualities 5 and 10 both read as excellent.
property::IntEnumTable<LocalizationFixingState> LocalizationFixingStateEnums();
property::IntEnumTable<LocalizationQuality> LocalizationQualityEnums();

// The text of a value of the enumeration, "unknown" for a value without one
// (0 included); ErrTypeConversion for a value of another type.
Result<property::Value> OpenCloseStateDescription(const property::Value& v);
Result<property::Value> ChargerModeDescription(const property::Value& v);
Result<property::Value> NetworkModeDescription(const property::Value& v);
Result<property::Value> NetworkQualityDescription(const property::Value& v);
Result<property::Value> AircraftBatteryHeatStateDescription(const property::Value& v);
Result<property::Value> AirconStateDescription(const property::Value& v);
Result<property::Value> ModeCodeDescription(const property::Value& v);
Result<property::Value> LocalizationFixingStateDescription(const property::Value& v);
Result<property::Value> LocalizationQualityDescription(const property::Value& v);
// Of a ModeCode: true in remote debugging, false in the other five modes,
// ErrEnumOutOfBound for any other value; ErrTypeConversion for another type.
Result<property::Value> IsDebugModeOnDescription(const property::Value& v);

// What a dock action asks for.
enum class ToggleAction : std::int64_t { kUnknown = 0, kOff = 1, kOn = 2 };  // off/stop/exit, on/start/enter
// The four air-conditioner modes a platform call can ask for.
enum class AirconAction : std::int64_t { kUnknown = 0, kIdle = 1, kCooling = 2, kHeating = 3, kDehumidifying = 4 };

// The integer a DJI service request carries for the action; -1 for a value
// that is no action.
std::int64_t Int(ChargerMode mode);      // 1 and 2 as they are
std::int64_t Int(ToggleAction action);   // off 0, on 1
std::int64_t Int(AirconAction action);   // 1..4 as 0..3

// An action of a dock service.
template <class T>
concept Action = requires(T a) {
  { Int(a) } -> std::same_as<std::int64_t>;
};

}  // namespace tarvo::dji::system
