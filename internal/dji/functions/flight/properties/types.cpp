/*
 * Turns the aircraft's DJI codes into typed values, the values into English text, and some values
 * back into codes. A code table gives the value for a code; a description function then unwraps
 * that value, and the matching String overload finds its text through TextAt. The text arrays are
 * indexed by the value, not by the code, so where a table shifts by one the array has an extra
 * slot 0. A new code therefore needs the table and the array changed together.
 */
#include "internal/dji/functions/flight/properties/types.h"

#include <array>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::dji::flight::properties {

using property::ErrTypeConversion;

namespace {

// Codes 0..n-1 to the values first..first+n-1.
template <class E>
property::IntEnumTable<E> Range(std::int64_t n, std::int64_t first) {
  // With n = 21 and first = 1 the entries run from 0 -> 1 to 20 -> 21. A code outside 0..n-1 gets
  // no entry, and that absence lets a lookup refuse it: the tests see code 21 fail as out of
  // bound.
  property::IntEnumTable<E> table;
  for (std::int64_t code = 0; code < n; ++code) {
    table.emplace(code, static_cast<E>(code + first));
  }
  return table;
}

// The text of a value from a list indexed by value; "unknown" outside it.
template <class E, std::size_t N>
std::string TextAt(E value, const std::array<const char*, N>& texts, const char* fallback = "unknown") {
  const auto i = static_cast<std::int64_t>(value);
  // The sign is tested before the cast to an unsigned size, where -1 would become a huge index.
  // The null test comes last, once the index is known to be in range, and keeps a null pointer
  // from reaching the std::string constructor. It also covers an array given fewer texts than N,
  // since the remaining slots are null.
  if (i < 0 || static_cast<std::size_t>(i) >= N || texts[static_cast<std::size_t>(i)] == nullptr) {
    return fallback;
  }
  return texts[static_cast<std::size_t>(i)];
}

// As gives null unless the value holds an E, so a plain integer is refused even when its number
// matches an enumerator. An E without a text of its own still succeeds, with the fallback text.
template <class E>
Result<Value> Describe(const Value& v) {
  const E* e = v.As<E>();
  if (e == nullptr) {
    return Fail(ErrTypeConversion);
  }
  return Value::Of(String(*e));
}

constexpr std::array<const char*, 22> kAircraftStateTexts = {
    "unknown",
    "standby",
    "takeoff preparation",
    "takeoff preparation finished",
    "manual flight",
    "automatic takeoff",
    "wayline flight",
    "panoramic shooting",
    "intelligent follow",
    "ADS-B avoidance",
    "automatic return",
    "automatic landing",
    "forced landing",
    "three-bladed landing",
    "firmware upgrading",
    "no connection",
    "advanced pilot assistance system",
    "virtual stick mode",
    "live flight controls",
    "airborne RTK fixing mode",
    "dock address selection",
    "POI mode",
};

// Indexed by the DJI code itself, with no shift. The text on the 0.7m limit is two adjacent
// literals joined into one entry, number 13; a comma between them would make 25 entries and no
// longer compile.
constexpr std::array<const char*, 24> kReasonTexts = {
    nullptr,
    "low battery power (returning to home, landing)",
    "low battery voltage (returning to home, landing)",
    "serious low voltage (returning to home, landing)",
    "request from remote controller button (taking off, returning to home, landing)",
    "app request (taking off, returning to home, landing)",
    "remote controller signal is lost (returning to home, landing, hovering)",
    "triggered by external device like navigation and SDK (taking off, returning to home, landing)",
    "enter the dock GEO zone (landing)",
    "triggered Return to home but is too closed to the home point (landing)",
    "triggered Return to home but is too far from the home point (landing)",
    "executing waypoint mission (taking off)",
    "arrive above the home point in the return to home period (landing)",
    "when the drone height is reaching 0.7m (second low limit of landing), the drone height continues to drop "
    "(landing)",
    "devices like App and SDK forcibly break the low limit protection (landing)",
    "there is plane passing by around the drone (returning, landing)",
    "fail to control the height (returning, landing)",
    "return to home because of critically low battery (landing)",
    "AP control flight mode (manual flight)",
    "hardware abnormal (returning, landing)",
    "touching ground avoidance protection is finished (landing)",
    "cancel the Return to home (hovering)",
    "obstacle appears when the drone is Return to home (landing)",
    "high wind trigger in dock scenario (returning to home)",
};

constexpr std::array<const char*, 7> kTaskStateTexts = {
    nullptr, "task preparation", "task operation", "state recovery", "flight area update", "obstacle update", "idle"};
constexpr std::array<const char*, 7> kRadioQualityTexts = {nullptr, "no signal", "bad", "limited",
                                                           "okay",  "good",      "excellent"};
constexpr std::array<const char*, 3> kControlSourceTexts = {nullptr, "dock", "pilot"};
constexpr std::array<const char*, 11> kGearTexts = {nullptr, "A", "P", "NAV", "FPV", "FARM", "S", "F", "M", "G", "T"};
constexpr std::array<const char*, 3> kHeightModeTexts = {nullptr, "optimal height", "preset height"};
constexpr std::array<const char*, 4> kRcLostExitActionTexts = {nullptr, "hover", "land", "return to home"};
constexpr std::array<const char*, 3> kRcLostStrategyTexts = {nullptr, "continue", "exit"};
// The two return-to-home exit arrays have no empty slot, so value 0 of either is a real action or
// reason, not an unread one.
constexpr std::array<const char*, 2> kRthExitActionTexts = {"enter RTH", "exit RTH"};
constexpr std::array<const char*, 11> kRthExitReasonTexts = {
    "added joystick throttle",
    "added joystick pitch",
    "initialization of behavior tree failed",
    "surrounded by obstacles",
    "flight restriction triggered",
    "an obstacle is too close",
    "no GPS signal",
    "the output flag of GPS and VIO location is false",
    "the error of GPS and VIO fusion position is too large",
    "backtracking in close proximity to home",
    "RTH called in close proximity to home",
};

// Entries have to be lower case, because Parse compares them with text it has already lowered.
constexpr std::array<const char*, 8> kToPointStatuses = {"task_ready",      "wayline_ok",      "task_finish",
                                                         "wayline_cancel",  "wayline_failed",  "landing_prepare",
                                                         "takeoff_prepare", "wayline_progress"};

}  // namespace

property::IntEnumTable<AircraftState> AircraftStateEnums() { return Range<AircraftState>(21, 1); }
// AircraftStateEnums builds its table when called, but these tables are filled during this file's
// static initialisation, so a static initialiser in another file must not count on them being
// ready.
const property::IntEnumTable<AircraftStateReason> aircraftStateReasonEnums = Range<AircraftStateReason>(24, 0);
const property::IntEnumTable<TaskState> taskStateEnums = Range<TaskState>(6, 1);
const property::IntEnumTable<RadioQuality> radioQualityEnums = Range<RadioQuality>(6, 1);
const property::StringEnumTable<ControlSource> controlSourceEnums = {
    {"A", ControlSource::kDock}, {"B", ControlSource::kPilot}, {"", ControlSource::kUnknown}};
const property::IntEnumTable<Gear> gearEnums = Range<Gear>(10, 1);
// The pairs written out here and below are repeated in reverse in the Code functions; a change to
// one side has to be made in the other, or a value that was read goes back as a different code.
const property::IntEnumTable<HeightMode> rthModeEnums = {{0, HeightMode::kOptimal}, {1, HeightMode::kPreset}};
const property::IntEnumTable<RcLostExitAction> rcLostExitActionEnums = {
    {0, RcLostExitAction::kHover}, {1, RcLostExitAction::kLand}, {2, RcLostExitAction::kReturnToHome}};
const property::IntEnumTable<RcLostStrategy> rcLostStrategyEnums = {{0, RcLostStrategy::kContinue},
                                                                    {1, RcLostStrategy::kExit}};

std::string String(AircraftState s) { return TextAt(s, kAircraftStateTexts); }
// Code 0 is a valid reason with no text, so it gives the same "no meaning" as an unlisted value
// such as 40.
std::string String(AircraftStateReason r) { return TextAt(r, kReasonTexts, "no meaning"); }
std::string String(TaskState s) { return TextAt(s, kTaskStateTexts); }
std::string String(RadioQuality q) { return TextAt(q, kRadioQualityTexts); }
std::string String(ControlSource s) { return TextAt(s, kControlSourceTexts); }
std::string String(Gear g) { return TextAt(g, kGearTexts); }
std::string String(HeightMode m) { return TextAt(m, kHeightModeTexts); }
std::string String(RcLostExitAction a) { return TextAt(a, kRcLostExitActionTexts); }
std::string String(RcLostStrategy s) { return TextAt(s, kRcLostStrategyTexts); }
std::string String(RthExitAction a) { return TextAt(a, kRthExitActionTexts); }
std::string String(RthExitReason r) { return TextAt(r, kRthExitReasonTexts); }

std::int64_t Code(HeightMode m) {
  switch (m) {
    case HeightMode::kOptimal:
      return 0;
    case HeightMode::kPreset:
      return 1;
    default:
      // Reached by kUnknown and by a number cast to the enum that is no enumerator. Valid codes
      // start at 0, so -1 cannot be mistaken for one.
      return -1;
  }
}

std::int64_t Code(RcLostExitAction a) {
  switch (a) {
    case RcLostExitAction::kHover:
      return 0;
    case RcLostExitAction::kLand:
      return 1;
    case RcLostExitAction::kReturnToHome:
      return 2;
    default:
      return -1;
  }
}

// Numbered differently from Code: return to home, hover and land are 0, 1, 2 here but 2, 0, 1
// there. Mixing up the two functions still yields a valid code, only for another action: 0 is
// return to home here and hover there.
std::int64_t CodeWayline(RcLostExitAction a) {
  switch (a) {
    case RcLostExitAction::kHover:
      return 1;
    case RcLostExitAction::kLand:
      return 2;
    case RcLostExitAction::kReturnToHome:
      return 0;
    default:
      return -1;
  }
}

std::int64_t Code(RcLostStrategy s) {
  switch (s) {
    case RcLostStrategy::kContinue:
      return 0;
    case RcLostStrategy::kExit:
      return 1;
    default:
      return -1;
  }
}

Result<Value> AircraftStateDescription(const Value& v) { return Describe<AircraftState>(v); }
Result<Value> AircraftStateReasonDescription(const Value& v) { return Describe<AircraftStateReason>(v); }
Result<Value> TaskStateDescription(const Value& v) { return Describe<TaskState>(v); }
Result<Value> RadioQualityDescription(const Value& v) { return Describe<RadioQuality>(v); }
Result<Value> ControlSourceDescription(const Value& v) { return Describe<ControlSource>(v); }
Result<Value> GearDescription(const Value& v) { return Describe<Gear>(v); }
Result<Value> HeightModeDescription(const Value& v) { return Describe<HeightMode>(v); }
Result<Value> RcLostExitActionDescription(const Value& v) { return Describe<RcLostExitAction>(v); }
Result<Value> RcLostStrategyDescription(const Value& v) { return Describe<RcLostStrategy>(v); }

Result<ToPointStatus> ToPointStatus::Parse(const std::string& text) {
  const std::string lower = tarvo::strings::ToLower(text);
  for (const char* name : kToPointStatuses) {
    if (lower == name) {
      // The lowered text is stored, so statuses received in different letter case compare equal.
      return ToPointStatus(lower);
    }
  }
  return Fail("invalid to-point status: {}", text);
}

Result<ToPointStatus> ToPointStatus::FromJson(const nlohmann::json& j) {
  try {
    // get throws for a JSON value that is not a string, and the handler turns that into a failure.
    // An unknown status throws nothing: Parse's own failure passes through unchanged.
    return Parse(j.get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: {}", e.what());
  }
}

}  // namespace tarvo::dji::flight::properties
