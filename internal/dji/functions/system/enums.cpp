#include "internal/dji/functions/system/enums.h"

#include <map>
#include <string>
#include <string_view>

namespace tarvo::dji::system {

namespace {

using property::IntEnumTable;
using property::Value;

template <class E>
IntEnumTable<E> Shifted(std::int64_t last) {
  IntEnumTable<E> table;
  for (std::int64_t n = 0; n <= last; ++n) {
    table.emplace(n, static_cast<E>(n + 1));
  }
  return table;
}

using Texts = std::map<std::int64_t, std::string_view>;

template <class E>
Result<Value> Describe(const Value& v, const Texts& texts) {
  const E* e = v.As<E>();
  if (e == nullptr) {
    return Fail(property::ErrTypeConversion);
  }
  const auto it = texts.find(static_cast<std::int64_t>(*e));
  return Value::Of(std::string(it == texts.end() ? std::string_view("unknown") : it->second));
}

const Texts kOpenCloseTexts = {{1, "close"}, {2, "open"}, {3, "half open"}, {4, "abnormal"}};
const Texts kChargerModeTexts = {{1, "scheduled"}, {2, "standby"}};
const Texts kNetworkModeTexts = {{1, "4G"}, {2, "ethernet"}};
const Texts kNetworkQualityTexts = {{1, "bad"}, {2, "moderate"}, {3, "good"}};
const Texts kHeatStateTexts = {{1, "battery is not in heating or insulation mode"},
                               {2, "battery is in heating mode"},
                               {3, "battery is in insulation mode"}};
const Texts kAirconTexts = {{1, "idle mode (no cooling, heating, and dehumidification)"},
                            {2, "cooling mode"},
                            {3, "heating mode"},
                            {4, "dehumidifying mode"},
                            {5, "exit cooling mode"},
                            {6, "exit heating mode"},
                            {7, "exit dehumidifying mode"},
                            {8, "enter cooling mode"},
                            {9, "enter heating mode"},
                            {10, "enter dehumidifying mode"},
                            {11, "preparing for cooling"},
                            {12, "cooling in progress"},
                            {13, "stopping cooling"},
                            {14, "preparing for defogging"},
                            {15, "defogging in progress"},
                            {16, "stopping defogging"}};
const Texts kModeCodeTexts = {{1, "idle"},
                              {2, "on-site debugging"},
                              {3, "remote debugging"},
                              {4, "firmware upgrading"},
                              {5, "in operation"},
                              {6, "not calibrated"}};
const Texts kFixingTexts = {{1, "idle"}, {2, "in progress"}, {3, "fixed"}, {4, "failed"}};
const Texts kQualityTexts = {{1, "no localization"}, {2, "bad"},  {3, "limited"},
                             {4, "okay"},            {5, "good"}, {6, "excellent"}};

}  // namespace

const IntEnumTable<OpenCloseState> openCloseStateEnums = Shifted<OpenCloseState>(3);
const IntEnumTable<ChargerMode> chargerModeEnums = {
    {0, ChargerMode::kUnknown}, {1, ChargerMode::kScheduled}, {2, ChargerMode::kStandby}};
const IntEnumTable<NetworkMode> networkModeEnums = {
    {0, NetworkMode::kUnknown}, {1, NetworkMode::k4G}, {2, NetworkMode::kEthernet}};
const IntEnumTable<NetworkQuality> networkQualityEnums = Shifted<NetworkQuality>(2);
const IntEnumTable<AircraftBatteryHeatState> aircraftBatteryHeatStateEnums = Shifted<AircraftBatteryHeatState>(2);
const IntEnumTable<AirconState> airconStateEnums = Shifted<AirconState>(15);
const IntEnumTable<ModeCode> modeCodeEnums = Shifted<ModeCode>(5);

IntEnumTable<LocalizationFixingState> LocalizationFixingStateEnums() { return Shifted<LocalizationFixingState>(3); }

IntEnumTable<LocalizationQuality> LocalizationQualityEnums() {
  IntEnumTable<LocalizationQuality> table = Shifted<LocalizationQuality>(5);
  table.emplace(10, LocalizationQuality::kExcellent);
  return table;
}

Result<Value> OpenCloseStateDescription(const Value& v) { return Describe<OpenCloseState>(v, kOpenCloseTexts); }
Result<Value> ChargerModeDescription(const Value& v) { return Describe<ChargerMode>(v, kChargerModeTexts); }
Result<Value> NetworkModeDescription(const Value& v) { return Describe<NetworkMode>(v, kNetworkModeTexts); }
Result<Value> NetworkQualityDescription(const Value& v) { return Describe<NetworkQuality>(v, kNetworkQualityTexts); }
Result<Value> AircraftBatteryHeatStateDescription(const Value& v) {
  return Describe<AircraftBatteryHeatState>(v, kHeatStateTexts);
}
Result<Value> AirconStateDescription(const Value& v) { return Describe<AirconState>(v, kAirconTexts); }
Result<Value> ModeCodeDescription(const Value& v) { return Describe<ModeCode>(v, kModeCodeTexts); }
Result<Value> LocalizationFixingStateDescription(const Value& v) {
  return Describe<LocalizationFixingState>(v, kFixingTexts);
}
Result<Value> LocalizationQualityDescription(const Value& v) {
  return Describe<LocalizationQuality>(v, kQualityTexts);
}

Result<Value> IsDebugModeOnDescription(const Value& v) {
  const ModeCode* mode = v.As<ModeCode>();
  if (mode == nullptr) {
    return Fail(property::ErrTypeConversion);
  }
  const auto n = static_cast<std::int64_t>(*mode);
  if (n < 1 || n > 6) {
    return Fail(property::ErrEnumOutOfBound);
  }
  return Value::Of(*mode == ModeCode::kRemoteDebugging);
}

std::int64_t Int(ChargerMode mode) {
  switch (mode) {
    case ChargerMode::kScheduled:
      return 1;
    case ChargerMode::kStandby:
      return 2;
    default:
      return -1;
  }
}

std::int64_t Int(ToggleAction action) {
  switch (action) {
    case ToggleAction::kOff:
      return 0;
    case ToggleAction::kOn:
      return 1;
    default:
      return -1;
  }
}

std::int64_t Int(AirconAction action) {
  const auto n = static_cast<std::int64_t>(action);
  return n >= 1 && n <= 4 ? n - 1 : -1;
}

}  // namespace tarvo::dji::system
