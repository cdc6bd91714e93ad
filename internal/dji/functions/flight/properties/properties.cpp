/*
 * Publishes the state of the aircraft and its dock as one property object per value, and lets some
 * of those values be set. The constructor builds them all: each joins a topic suffix, the message
 * it comes from (aircraft or dock), the JSON path or reader function that extracts the value, and
 * a type. The getters then return the latest value held by the property or a fallback, and the
 * setters hand a new value to the property's Set. All objects share one logger, component and
 * router, and are also kept in a single list, which StartProperties runs until its context ends.
 * The values that combine several keys, such as home or speed, have small readers of their own.
 */
#include "internal/dji/functions/flight/properties/properties.h"

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/dji/functions/system/readers.h"
#include "internal/dji/shared/property/owner.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::dji::flight::properties {

void to_json(nlohmann::json& j, const Home& h) { j = {{"latitude", h.Latitude}, {"longitude", h.Longitude}}; }
// Both keys are required: at() throws on a missing key and get<double>() on a value that is not a
// number. Latitude is assigned first, so after a throw on the longitude h may be half updated.
void from_json(const nlohmann::json& j, Home& h) {
  h.Latitude = j.at("latitude").get<double>();
  h.Longitude = j.at("longitude").get<double>();
}
void to_json(nlohmann::json& j, const Speed& s) { j = {{"horizontal", s.Horizontal}, {"vertical", s.Vertical}}; }
// Throws on a missing or non-numeric key, as for Home. These are the keys of the published form;
// the aircraft's own message uses other names, which ReadSpeed handles.
void from_json(const nlohmann::json& j, Speed& s) {
  s.Horizontal = j.at("horizontal").get<double>();
  s.Vertical = j.at("vertical").get<double>();
}
void to_json(nlohmann::json& j, const Distance& d) { j = {{"horizontal", d.Horizontal}, {"vertical", d.Vertical}}; }
// As strict as the reader for Speed, and likewise for the published form only; ReadDistance reads
// the aircraft's keys.
void from_json(const nlohmann::json& j, Distance& d) {
  d.Horizontal = j.at("horizontal").get<double>();
  d.Vertical = j.at("vertical").get<double>();
}

namespace {

using namespace std::chrono_literals;
using property::ErrValueNotFound;
using property::PropertyR;
using property::PropertyRW;
using property::Source;
using property::ValueOr;

using PropertyPtr = std::shared_ptr<PropertyR>;
using WritablePtr = std::shared_ptr<PropertyRW>;

// One echo time for all the properties below that ask for one, so a change here alters them
// together.
constexpr auto kEcho = 1s;

// A number stored as a whole number (read, or set by a service) or as a
// real (set by a setter).
double NumberOf(const PropertyPtr& p) {
  // The local copy keeps the value alive while i points into it. A stored whole 120 gives 120.0
  // and a stored 120.5 is returned as it is; a value that is neither kind gives 0.0, so a caller
  // cannot tell that case from a real zero.
  const Value v = p->Get();
  if (const auto* i = v.As<std::int64_t>()) {
    return static_cast<double>(*i);
  }
  return v.Get<double>().value_or(0.0);
}

// A whole real goes to the dock as a whole number, as the aircraft reports it.
Value NumberValue(double v) {
  // 120.0 becomes the whole number 120, while 120.5, infinities and NaN stay reals. The bound
  // keeps the cast within the range of a 64-bit integer, outside of which it is undefined, and
  // lies below 2^53, up to which a double holds whole numbers exactly.
  if (std::isfinite(v) && std::trunc(v) == v && std::fabs(v) < 9.0e15) {
    return Value::Of(static_cast<std::int64_t>(v));
  }
  return Value::Of(v);
}

// The top-level numbers of an aircraft message; ErrValueNotFound when the
// message is the dock's, or a key is missing or not a number.
Result<std::vector<double>> AircraftNumbers(const nlohmann::json* data, Source source,
                                            std::initializer_list<const char*> keys) {
  // All or nothing: if one key is missing or not a number, the whole read fails, so a pair such as
  // latitude and longitude is never made up of one new and one absent number. The source is
  // checked first, as dock messages go through the same readers.
  if (source != Source::kAircraft || data == nullptr || !data->is_object()) {
    return Fail(ErrValueNotFound);
  }
  std::vector<double> out;
  out.reserve(keys.size());
  for (const char* key : keys) {
    auto it = data->find(key);
    // is_number() accepts whole and real numbers alike, so a speed sent as 3 is read as 3.0.
    if (it == data->end() || !it->is_number()) {
      return Fail(ErrValueNotFound);
    }
    // Results stand in the order of the keys given, and the callers index them by that order.
    out.push_back(it->get<double>());
  }
  return out;
}

// The unnamed first argument is not needed, as the result depends on the message alone. Index 0 is
// the latitude because its key is listed first; reordering the keys would swap the coordinates
// without any error.
Result<Value> ReadHome(const Value&, const nlohmann::json* data, Source source) {
  auto n = AircraftNumbers(data, source, {"home_latitude", "home_longitude"});
  if (!n) {
    return Fail(std::move(n.error()));
  }
  return Value::Of(Home{.Latitude = (*n)[0], .Longitude = (*n)[1]});
}

// Both speeds must be in the same message; one with only "horizontal_speed" gives
// ErrValueNotFound.
Result<Value> ReadSpeed(const Value&, const nlohmann::json* data, Source source) {
  auto n = AircraftNumbers(data, source, {"horizontal_speed", "vertical_speed"});
  if (!n) {
    return Fail(std::move(n.error()));
  }
  return Value::Of(Speed{.Horizontal = (*n)[0], .Vertical = (*n)[1]});
}

// The horizontal part is the distance from home and the vertical part is the message's
// "elevation", so the two come from unrelated key names.
Result<Value> ReadDistance(const Value&, const nlohmann::json* data, Source source) {
  auto n = AircraftNumbers(data, source, {"home_distance", "elevation"});
  if (!n) {
    return Fail(std::move(n.error()));
  }
  return Value::Of(Distance{.Horizontal = (*n)[0], .Vertical = (*n)[1]});
}

// Checks only the source and that there is a message; the keys are left to ParsePosition, whose
// error is passed on unchanged. The null test must come before the dereference.
Result<Value> ReadPosition(const Value&, const nlohmann::json* data, Source source) {
  if (source != Source::kAircraft || data == nullptr) {
    return Fail(ErrValueNotFound);
  }
  auto p = property::ParsePosition(*data);
  if (!p) {
    return Fail(std::move(p.error()));
  }
  return Value::Of(*p);
}

// Same pattern as ReadPosition, with the aircraft's orientation parser.
Result<Value> ReadOrientation(const Value&, const nlohmann::json* data, Source source) {
  if (source != Source::kAircraft || data == nullptr) {
    return Fail(ErrValueNotFound);
  }
  auto o = property::ParseAircraftOrientation(*data);
  if (!o) {
    return Fail(std::move(o.error()));
  }
  return Value::Of(*o);
}

// Of the readers here this is the one that takes the dock's messages and turns the aircraft's
// away, as the alternate landing point is reported by the dock.
Result<Value> ReadHomeAlt(const Value&, const nlohmann::json* data, Source source) {
  if (source != Source::kDock || data == nullptr) {
    return Fail(ErrValueNotFound);
  }
  auto p = property::ParseHomeAlt(*data);
  if (!p) {
    return Fail(std::move(p.error()));
  }
  return Value::Of(*p);
}

Result<Value> ReadIsRtkFixed(const Value&, const nlohmann::json* data, Source source) {
  if (source != Source::kAircraft) {
    return Fail(ErrValueNotFound);
  }
  // ParseIsRtkFixed takes the pointer itself, so data is passed on without a dereference, and only
  // the source is tested here.
  auto fixed = system::ParseIsRtkFixed(data);
  if (!fixed) {
    return Fail(std::move(fixed.error()));
  }
  return Value::Of(*fixed);
}

// Holds each property under its own typed member and again in all_. The constructor sets every
// member, and nothing reassigns them afterwards, so getters and setters dereference them without a
// check. A new property needs a member, an entry built in the constructor and an accessor.
class PropertiesImp final : public Properties {
 public:
  PropertiesImp(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                std::shared_ptr<router::Router> router, const std::string& prefix)
      : log_(log), cmpt_(std::move(cmpt)), router_(std::move(router)) {
    // Uses the members log_, cmpt_ and router_, since the cmpt and router parameters have been
    // moved from by now. The prefix goes in front: "flight" and "/stats/duration" make
    // "flight/stats/duration". The lambdas here capture by reference and must not outlive the
    // constructor.
    auto New = [&](const std::string& suffix) { return property::New(log_, cmpt_, router_, prefix + suffix); };
    // Records the property and returns it with its own pointer type, so one call serves read-only
    // and writable ones; taking a PropertyPtr instead would lose Set. A property built without Add
    // would not be run by StartProperties.
    auto Add = [this](auto p) {
      all_.push_back(p);
      return p;
    };
    // One schema object shared by all the numeric set services below.
    const auto number = std::make_shared<const schema::JsonNum>(schema::JsonNum());
    constexpr Source kAircraft = Source::kAircraft;
    constexpr Source kDock = Source::kDock;

    // A whole number at the topic itself.
    auto Int = [&](const char* suffix, Source from, std::vector<std::string> path) {
      // The path is a list of nested keys: {"battery", "capacity_percent"} means the
      // "capacity_percent" inside the "battery" object. The path is moved on, as each call has its
      // own copy.
      return Add(New(suffix).Telemetry("", nullptr).ReadSimple(from, std::move(path)).AsInt().FromInt().BuildReadOnly());
    };
    // Int with an echo time; the two must otherwise be kept in step.
    auto IntEcho = [&](const char* suffix, Source from, std::vector<std::string> path) {
      return Add(New(suffix)
                     .Telemetry("", nullptr)
                     .Echo(kEcho)
                     .ReadSimple(from, std::move(path))
                     .AsInt()
                     .FromInt()
                     .BuildReadOnly());
    };
    // Takes a sub-topic as well, so that several values can sit under one suffix, as
    // "safeLandHeight" does under "/homeAlt". An empty one means the suffix itself.
    auto Float = [&](const char* suffix, const char* sub, Source from, std::vector<std::string> path) {
      return Add(New(suffix).Telemetry(sub, nullptr).ReadSimple(from, std::move(path)).AsFloat().FromFloat().BuildReadOnly());
    };
    // For states the message gives as on or off but readers want as a bool. The sub-topic works as
    // in Float.
    auto OnOff = [&](const char* suffix, const char* sub, Source from, std::vector<std::string> path) {
      return Add(New(suffix).Telemetry(sub, nullptr).ReadSimple(from, std::move(path)).AsBoolFromOnOff().BuildReadOnly());
    };
    // An on/off value with "…/on" and "…/off".
    auto OnOffRW = [&](const char* suffix, std::vector<std::string> path) {
      // Toggle adds the two services, and Build, not BuildReadOnly, returns the writable type that
      // the class's setters need. The source is fixed to the aircraft, so a dock value cannot use
      // this helper.
      return Add(New(suffix)
                     .Telemetry("isOn", nullptr)
                     .ReadSimple(kAircraft, std::move(path))
                     .AsBoolFromOnOff()
                     .Toggle(std::nullopt, std::nullopt, "", "")
                     .Build());
    };

    // Total flight time is a whole number but total distance a real, hence Int here and Float on
    // the next line; the getters StatsDuration and StatsDistance use matching types.
    statsDuration_ = Int("/stats/duration", kAircraft, {"total_flight_time"});
    statsDistance_ = Float("/stats/distance", "", kAircraft, {"total_flight_distance"});
    statsCount_ = Int("/stats/count", kAircraft, {"total_flight_sorties"});
    statsActivationTime_ = Int("/stats/activationTime", kAircraft, {"activation_time"});
    // Published twice: the state itself at the topic, and its text from AircraftStateDescription
    // under "desc". The manager's IsFlying rests on this value, and kUnknown makes it ask the dock
    // instead.
    aircraftState_ = Add(New("/aircraftState")
                             .Telemetry("", nullptr)
                             .Telemetry("desc", AircraftStateDescription)
                             .ReadSimple(kAircraft, {"mode_code"})
                             .AsEnum(AircraftState::kUnknown)
                             .FromInt(AircraftStateEnums())
                             .BuildReadOnly());
    // The enum needs its properties:: prefix because this class has a method of the same name,
    // which hides it. AircraftState::kUnknown above does without one, as a name before :: is
    // looked up among types and namespaces only. Empty braces give the enumerator numbered zero.
    aircraftStateReason_ = Add(New("/aircraftState/reason")
                                   .Telemetry("", nullptr)
                                   .Telemetry("desc", AircraftStateReasonDescription)
                                   .Echo(kEcho)
                                   .ReadSimple(kAircraft, {"mode_code_reason"})
                                   .AsEnum(properties::AircraftStateReason{})
                                   .FromInt(aircraftStateReasonEnums)
                                   .BuildReadOnly());
    // Comes from the dock's message, unlike the aircraft state above, so the two can change at
    // different moments.
    taskState_ = Add(New("/taskState")
                         .Telemetry("", nullptr)
                         .Telemetry("desc", TaskStateDescription)
                         .ReadSimple(kDock, {"flighttask_step_code"})
                         .AsEnum(properties::TaskState{})
                         .FromInt(taskStateEnums)
                         .BuildReadOnly());
    // The two alert thresholds are echoed, while the battery readings that follow are plain.
    batteryAlertLow_ = IntEcho("/battery/alertThreshold/low", kAircraft, {"low_battery_warning_threshold"});
    batteryAlertCritical_ =
        IntEcho("/battery/alertThreshold/critical", kAircraft, {"serious_low_battery_warning_threshold"});
    batteryTotalPower_ = Int("/battery/totalPower", kAircraft, {"battery", "capacity_percent"});
    batteryFlightTime_ = Int("/battery/flightTime", kAircraft, {"battery", "remain_flight_time"});
    batteryRthPower_ = Int("/battery/rthPower", kAircraft, {"battery", "return_home_power"});
    batteryLandingPower_ = Int("/battery/landingPower", kAircraft, {"battery", "landing_power"});
    // The radio link is read from the dock's "wireless_link" object, so these three values do not
    // depend on an aircraft message.
    radioBand_ = Float("/radio/band", "", kDock, {"wireless_link", "sdr_freq_band"});
    radioIsConnected_ = OnOff("/radio/isConnected", "", kDock, {"wireless_link", "sdr_link_state"});
    radioQuality_ = Add(New("/radio/quality")
                            .Telemetry("", nullptr)
                            .Telemetry("desc", RadioQualityDescription)
                            .ReadSimple(kDock, {"wireless_link", "sdr_quality"})
                            .AsEnum(properties::RadioQuality{})
                            .FromInt(radioQualityEnums)
                            .BuildReadOnly());
    // The source arrives as text, so the table maps strings and not numbers to the enum.
    controlSource_ = Add(New("/controlSource")
                             .Telemetry("", nullptr)
                             .Telemetry("desc", ControlSourceDescription)
                             .Echo(kEcho)
                             .ReadSimple(kAircraft, {"control_source"})
                             .AsEnum(ControlSource::kUnknown)
                             .FromString(controlSourceEnums)
                             .BuildReadOnly());
    countryCode_ = Add(
        New("/countryCode").Telemetry("", nullptr).ReadSimple(kDock, {"country"}).AsString().FromString().BuildReadOnly());
    ridIsNormal_ =
        Add(New("/ridIsNormal").Telemetry("", nullptr).ReadSimple(kDock, {"rid_state"}).AsBool().FromBool().BuildReadOnly());
    gear_ = Add(New("/gear")
                    .Telemetry("", nullptr)
                    .Telemetry("desc", GearDescription)
                    .ReadSimple(kAircraft, {"gear"})
                    .AsEnum(properties::Gear{})
                    .FromInt(gearEnums)
                    .BuildReadOnly());
    // Home needs two keys at once, which a single path cannot express, so a reader function builds
    // the value. The second argument is an empty Home, with the same type that ReadHome returns,
    // which the getter relies on.
    home_ = Add(New("/home").Telemetry("", nullptr).Echo(kEcho).BuildReadOnlyCustom(ReadHome, Value::Of(properties::Home{})));
    // Three properties share the "/homeAlt" topic: the position at the topic itself, and "isSet"
    // and "safeLandHeight" below it. They are separate objects, so one can be updated while
    // another finds no value.
    homeAlt_ = Add(New("/homeAlt").Telemetry("", nullptr).BuildReadOnlyCustom(ReadHomeAlt, Value::Of(property::Position{})));
    homeAltIsSet_ = OnOff("/homeAlt", "isSet", kDock, {"alternate_land_point", "is_configured"});
    homeAltSafeLandHeight_ = Float("/homeAlt", "safeLandHeight", kDock, {"alternate_land_point", "safe_land_height"});
    // Readings are whole numbers, but SetDistanceLimitHorizontal may store a real, so the getter
    // goes through NumberOf. The reset value is typed as std::int64_t to match the readings.
    distanceLimitHorizontal_ = Add(New("/distanceLimit/horizontal")
                                       .Telemetry("", nullptr)
                                       .ReadSimple(kAircraft, {"distance_limit_status", "distance_limit"})
                                       .AsInt()
                                       .FromInt()
                                       .Set(number)
                                       .Reset(Value::Of(std::int64_t{200}))
                                       .Build());
    // Built by hand and not with OnOffRW, which would also add "…/on" and "…/off" services: the
    // flight manager defines those two names for this topic itself. Switching to the helper would
    // define them twice.
    distanceLimitHorizontalIsOn_ = Add(New("/distanceLimit/horizontal")
                                           .Telemetry("isOn", nullptr)
                                           .ReadSimple(kAircraft, {"distance_limit_status", "state"})
                                           .AsBoolFromOnOff()
                                           .Build());
    // Sits below the same topic as the limit and its switch, through the sub-topic argument.
    distanceLimitHorizontalIsNear_ =
        OnOff("/distanceLimit/horizontal", "isNear", kAircraft, {"distance_limit_status", "is_near_distance_limit"});
    // Built like the horizontal limit, with a reset value of its own, but with no on/off switch
    // beside it.
    distanceLimitVertical_ = Add(New("/distanceLimit/vertical")
                                     .Telemetry("", nullptr)
                                     .ReadSimple(kAircraft, {"height_limit"})
                                     .AsInt()
                                     .FromInt()
                                     .Set(number)
                                     .Reset(Value::Of(std::int64_t{100}))
                                     .Build());
    // Here "isNear" is part of the suffix and the sub-topic is empty, the other way round from the
    // horizontal one. The key also stands at the top of the aircraft message, not inside a status
    // object.
    distanceLimitVerticalIsNear_ = OnOff("/distanceLimit/vertical/isNear", "", kAircraft, {"is_near_height_limit"});
    // The three directions are fields of the same "obstacle_avoidance" object, but each has its
    // own property and pair of services, so setting one is a separate request from setting
    // another.
    obstacleAvoidanceHorizonIsOn_ = OnOffRW("/obstacleAvoidance/horizon", {"obstacle_avoidance", "horizon"});
    obstacleAvoidanceUpsideIsOn_ = OnOffRW("/obstacleAvoidance/upside", {"obstacle_avoidance", "upside"});
    obstacleAvoidanceDownsideIsOn_ = OnOffRW("/obstacleAvoidance/downside", {"obstacle_avoidance", "downside"});
    // The set service takes a number, while SetRcLostExitAction stores the enum itself, so a
    // stored value may be of either kind of origin.
    rcLostExitAction_ = Add(New("/rcLost/action")
                                .Telemetry("", nullptr)
                                .Telemetry("desc", RcLostExitActionDescription)
                                .ReadSimple(kAircraft, {"rc_lost_action"})
                                .AsEnum(RcLostExitAction::kUnknown)
                                .FromInt(rcLostExitActionEnums)
                                .Set(number)
                                .Build());
    rcLostStrategy_ = Add(New("/rcLost/strategy")
                              .Telemetry("", nullptr)
                              .Telemetry("desc", RcLostStrategyDescription)
                              .Echo(kEcho)
                              .ReadSimple(kAircraft, {"commander_mode_lost_action"})
                              .AsEnum(RcLostStrategy::kUnknown)
                              .FromInt(rcLostStrategyEnums)
                              .Set(number)
                              .Build());
    // Shares its number table and description function with "/flyToHeight/mode" below; a mode
    // added for one shows up for the other.
    rthHeightMode_ = Add(New("/rthHeight/mode")
                             .Telemetry("", nullptr)
                             .Telemetry("desc", HeightModeDescription)
                             .Echo(kEcho)
                             .ReadSimple(kAircraft, {"current_rth_mode"})
                             .AsEnum(HeightMode::kUnknown)
                             .FromInt(rthModeEnums)
                             .BuildReadOnly());
    // Whole number with a reset value, and echoed. Its setter turns whole reals into integers
    // first, so 60.0 is sent as 60.
    rthHeightPreset_ = Add(New("/rthHeight/preset")
                               .Telemetry("", nullptr)
                               .Echo(kEcho)
                               .ReadSimple(kAircraft, {"rth_altitude"})
                               .AsInt()
                               .FromInt()
                               .Set(number)
                               .Reset(Value::Of(std::int64_t{60}))
                               .Build());
    flyToHeightMode_ = Add(New("/flyToHeight/mode")
                               .Telemetry("", nullptr)
                               .Telemetry("desc", HeightModeDescription)
                               .Echo(kEcho)
                               .ReadSimple(kAircraft, {"current_commander_flight_mode"})
                               .AsEnum(HeightMode::kUnknown)
                               .FromInt(rthModeEnums)
                               .BuildReadOnly());
    // A real, unlike the return-to-home preset, and without a reset value. Its setter passes the
    // number on as a real without NumberValue. The manager's vertical fly-to lowers this preset
    // for a while and then restores it.
    flyToHeightPreset_ = Add(New("/flyToHeight/preset")
                                 .Telemetry("", nullptr)
                                 .Echo(kEcho)
                                 .ReadSimple(kAircraft, {"commander_flight_height"})
                                 .AsFloat()
                                 .FromFloat()
                                 .Set(number)
                                 .Build());
    // The enum, its table and its descriptions belong to the system functions, so a change there
    // reaches this topic too.
    localizationFixing_ = Add(New("/localization/fixing")
                                  .Telemetry("", nullptr)
                                  .Telemetry("desc", system::LocalizationFixingStateDescription)
                                  .ReadSimple(kAircraft, {"position_state", "is_fixed"})
                                  .AsEnum(system::LocalizationFixingState::kUnknown)
                                  .FromInt(system::LocalizationFixingStateEnums())
                                  .BuildReadOnly());
    localizationQuality_ = Add(New("/localization/quality")
                                   .Telemetry("", nullptr)
                                   .Telemetry("desc", system::LocalizationQualityDescription)
                                   .ReadSimple(kAircraft, {"position_state", "quality"})
                                   .AsEnum(system::LocalizationQuality::kUnknown)
                                   .FromInt(system::LocalizationQualityEnums())
                                   .BuildReadOnly());
    // A reader function decides this from the message as a whole through the system functions'
    // parser. Until it has a value the answer is false, the cautious reading.
    localizationIsRtkFixed_ =
        Add(New("/localization/isRtkFixed").Telemetry("", nullptr).BuildReadOnlyCustom(ReadIsRtkFixed, Value::Of(false)));
    localizationGpsNum_ = Int("/localization/gpsNum", kAircraft, {"position_state", "gps_number"});
    localizationRtkNum_ = Int("/localization/rtkNum", kAircraft, {"position_state", "rtk_number"});
    position_ = Add(New("/position").Telemetry("", nullptr).BuildReadOnlyCustom(ReadPosition, Value::Of(property::Position{})));
    // The suffix is empty, so with the prefix "flight" the topics are "flight/orientation" and
    // "flight/heading". Both come from one value: the heading is derived from the orientation, so
    // the two cannot disagree.
    orientation_ = Add(New("")
                           .Telemetry("orientation", nullptr)
                           .Telemetry("heading", property::OrientationHeading)
                           .BuildReadOnlyCustom(ReadOrientation, Value::Of(property::Orientation{})));
    speed_ = Add(New("/speed").Telemetry("", nullptr).BuildReadOnlyCustom(ReadSpeed, Value::Of(properties::Speed{})));
    distance_ =
        Add(New("/distance").Telemetry("", nullptr).BuildReadOnlyCustom(ReadDistance, Value::Of(properties::Distance{})));
    strobe_ = OnOffRW("/strobe", {"night_lights_state"});
  }

  // The fallback is the same kUnknown the property was built with, so callers have one "no value"
  // case to handle. The other enum getters follow the same rule.
  properties::AircraftState AircraftState() override { return ValueOr(aircraftState_, AircraftState::kUnknown); }
  properties::AircraftStateReason AircraftStateReason() override {
    return ValueOr(aircraftStateReason_, properties::AircraftStateReason{});
  }
  Status AircraftStateSubscribe(const std::string& id, std::function<void(properties::AircraftState)> cb) override {
    // Wraps the typed callback in one that takes a Value and calls it only when the value really
    // holds an AircraftState. Because the current value is skipped, a subscriber that needs it has
    // to call AircraftState() as well.
    return aircraftState_->Subscribe(
        id,
        [cb = std::move(cb)](const Value& v) {
          if (const auto* s = v.As<properties::AircraftState>()) {
            cb(*s);
          }
        },
        /*skip_current=*/true);
  }
  Status AircraftStateUnsubscribe(const std::string& id) override { return aircraftState_->Unsubscribe(id); }
  std::int64_t BatteryAlertCritical() override { return ValueOr<std::int64_t>(batteryAlertCritical_, 0); }
  std::int64_t BatteryAlertLow() override { return ValueOr<std::int64_t>(batteryAlertLow_, 0); }
  std::int64_t BatteryFlightTime() override { return ValueOr<std::int64_t>(batteryFlightTime_, 0); }
  std::int64_t BatteryLandingPower() override { return ValueOr<std::int64_t>(batteryLandingPower_, 0); }
  std::int64_t BatteryRthPower() override { return ValueOr<std::int64_t>(batteryRthPower_, 0); }
  std::int64_t BatteryTotalPower() override { return ValueOr<std::int64_t>(batteryTotalPower_, 0); }
  properties::ControlSource ControlSource() override { return ValueOr(controlSource_, ControlSource::kUnknown); }
  std::string CountryCode() override { return ValueOr(countryCode_, std::string()); }
  properties::Distance Distance() override { return ValueOr(distance_, properties::Distance{}); }
  // NumberOf and not ValueOr, because the value is a whole number when read and may be a real
  // after a set. The other settable number getters do the same.
  double DistanceLimitHorizontal() override { return NumberOf(distanceLimitHorizontal_); }
  bool DistanceLimitHorizontalIsNear() override { return ValueOr(distanceLimitHorizontalIsNear_, false); }
  bool DistanceLimitHorizontalIsOn() override { return ValueOr(distanceLimitHorizontalIsOn_, false); }
  // Passes the untyped callback straight through, as the flight settings handle the Value
  // themselves. The current value is skipped here too.
  Status DistanceLimitHorizontalIsOnSubscribe(const std::string& id, property::Callback cb) override {
    return distanceLimitHorizontalIsOn_->Subscribe(id, std::move(cb), /*skip_current=*/true);
  }
  Status DistanceLimitHorizontalIsOnUnsubscribe(const std::string& id) override {
    return distanceLimitHorizontalIsOn_->Unsubscribe(id);
  }
  double DistanceLimitVertical() override { return NumberOf(distanceLimitVertical_); }
  bool DistanceLimitVerticalIsNear() override { return ValueOr(distanceLimitVerticalIsNear_, false); }
  HeightMode FlyToHeightMode() override { return ValueOr(flyToHeightMode_, HeightMode::kUnknown); }
  double FlyToHeightPreset() override { return NumberOf(flyToHeightPreset_); }
  properties::Gear Gear() override { return ValueOr(gear_, properties::Gear{}); }
  properties::Home Home() override { return ValueOr(home_, properties::Home{}); }
  property::Position HomeAlt() override { return ValueOr(homeAlt_, property::Position{}); }
  bool HomeAltIsSet() override { return ValueOr(homeAltIsSet_, false); }
  // Zero also stands for "no value yet", so HomeAltIsSet is the better test for whether a landing
  // point exists.
  double HomeAltSafeLandHeight() override { return ValueOr(homeAltSafeLandHeight_, 0.0); }
  system::LocalizationFixingState LocalizationFixing() override {
    return ValueOr(localizationFixing_, system::LocalizationFixingState::kUnknown);
  }
  std::int64_t LocalizationGpsNum() override { return ValueOr<std::int64_t>(localizationGpsNum_, 0); }
  bool LocalizationIsRtkFixed() override { return ValueOr(localizationIsRtkFixed_, false); }
  system::LocalizationQuality LocalizationQuality() override {
    return ValueOr(localizationQuality_, system::LocalizationQuality::kUnknown);
  }
  std::int64_t LocalizationRtkNum() override { return ValueOr<std::int64_t>(localizationRtkNum_, 0); }
  bool ObstacleAvoidanceDownsideIsOn() override { return ValueOr(obstacleAvoidanceDownsideIsOn_, false); }
  bool ObstacleAvoidanceHorizonIsOn() override { return ValueOr(obstacleAvoidanceHorizonIsOn_, false); }
  bool ObstacleAvoidanceUpsideIsOn() override { return ValueOr(obstacleAvoidanceUpsideIsOn_, false); }
  property::Orientation Orientation() override { return ValueOr(orientation_, property::Orientation{}); }
  property::Position Position() override { return ValueOr(position_, property::Position{}); }
  double RadioBand() override { return ValueOr(radioBand_, 0.0); }
  bool RadioIsConnected() override { return ValueOr(radioIsConnected_, false); }
  properties::RadioQuality RadioQuality() override { return ValueOr(radioQuality_, properties::RadioQuality{}); }
  properties::RcLostExitAction RcLostExitAction() override {
    return ValueOr(rcLostExitAction_, RcLostExitAction::kUnknown);
  }
  properties::RcLostStrategy RcLostStrategy() override { return ValueOr(rcLostStrategy_, RcLostStrategy::kUnknown); }
  bool RidIsNormal() override { return ValueOr(ridIsNormal_, false); }
  HeightMode RthHeightMode() override { return ValueOr(rthHeightMode_, HeightMode::kUnknown); }
  double RthHeightPreset() override { return NumberOf(rthHeightPreset_); }

  Status SetDistanceLimitHorizontal(const Context& ctx, double v) override {
    // 150.0 is sent as the whole number 150, and 150.5 as a real.
    return distanceLimitHorizontal_->Set(ctx, NumberValue(v));
  }
  Status SetDistanceLimitHorizontalIsOn(const Context& ctx, bool on) override {
    // The end of two paths: the "on" and "off" services and the configured setting both arrive
    // here through the flight settings.
    return distanceLimitHorizontalIsOn_->Set(ctx, Value::Of(on));
  }
  Status SetDistanceLimitVertical(const Context& ctx, double v) override {
    return distanceLimitVertical_->Set(ctx, NumberValue(v));
  }
  Status SetFlyToHeightPreset(const Context& ctx, double v) override {
    // Left as a real on purpose of type: the property is read with AsFloat, so a whole 100.0 keeps
    // the same kind as its readings.
    return flyToHeightPreset_->Set(ctx, Value::Of(v));
  }
  Status SetObstacleAvoidanceDownsideIsOn(const Context& ctx, bool on) override {
    return obstacleAvoidanceDownsideIsOn_->Set(ctx, Value::Of(on));
  }
  Status SetObstacleAvoidanceHorizonIsOn(const Context& ctx, bool on) override {
    return obstacleAvoidanceHorizonIsOn_->Set(ctx, Value::Of(on));
  }
  Status SetObstacleAvoidanceUpsideIsOn(const Context& ctx, bool on) override {
    return obstacleAvoidanceUpsideIsOn_->Set(ctx, Value::Of(on));
  }
  Status SetRcLostExitAction(const Context& ctx, properties::RcLostExitAction a) override {
    // Stores the enum itself and not its number, which is the type the getter asks for.
    return rcLostExitAction_->Set(ctx, Value::Of(a));
  }
  Status SetRcLostStrategy(const Context& ctx, properties::RcLostStrategy s) override {
    return rcLostStrategy_->Set(ctx, Value::Of(s));
  }
  Status SetRthHeightPreset(const Context& ctx, double v) override {
    // Converts whole reals like the distance limits do, since this preset is read as an integer.
    return rthHeightPreset_->Set(ctx, NumberValue(v));
  }
  Status SetStrobeIsOn(const Context& ctx, bool on) override { return strobe_->Set(ctx, Value::Of(on)); }
  properties::Speed Speed() override { return ValueOr(speed_, properties::Speed{}); }

  void StartProperties(const Context& ctx) override {
    // Hands the whole list over in one call; the flight manager runs this as its
    // "flight-properties" task. The constructor has finished by then, so the list no longer
    // changes.
    property::RunAll(ctx, all_);
  }

  std::int64_t StatsActivationTime() override { return ValueOr<std::int64_t>(statsActivationTime_, 0); }
  std::int64_t StatsCount() override { return ValueOr<std::int64_t>(statsCount_, 0); }
  double StatsDistance() override { return ValueOr(statsDistance_, 0.0); }
  std::int64_t StatsDuration() override { return ValueOr<std::int64_t>(statsDuration_, 0); }
  bool StrobeIsOn() override { return ValueOr(strobe_, false); }
  properties::TaskState TaskState() override { return ValueOr(taskState_, properties::TaskState{}); }

 private:
  // These three are declared before the properties and are initialised before the constructor body
  // runs, which uses them for each property it builds.
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  // Every property in creation order.
  std::vector<PropertyPtr> all_;

  // From here on, the pointer type tells what can be done: a PropertyPtr can be read and
  // subscribed to, while a WritablePtr also has Set. Each points to the same object as its entry
  // in all_.
  PropertyPtr statsDuration_;
  PropertyPtr statsDistance_;
  PropertyPtr statsCount_;
  PropertyPtr statsActivationTime_;
  PropertyPtr aircraftState_;
  PropertyPtr aircraftStateReason_;
  PropertyPtr taskState_;
  PropertyPtr batteryAlertLow_;
  PropertyPtr batteryAlertCritical_;
  PropertyPtr batteryTotalPower_;
  PropertyPtr batteryFlightTime_;
  PropertyPtr batteryRthPower_;
  PropertyPtr batteryLandingPower_;
  PropertyPtr radioBand_;
  PropertyPtr radioIsConnected_;
  PropertyPtr radioQuality_;
  PropertyPtr controlSource_;
  PropertyPtr countryCode_;
  PropertyPtr ridIsNormal_;
  PropertyPtr gear_;
  PropertyPtr home_;
  PropertyPtr homeAlt_;
  PropertyPtr homeAltIsSet_;
  PropertyPtr homeAltSafeLandHeight_;
  // Writable, so it must come from Build; the result of BuildReadOnly would not fit this type.
  WritablePtr distanceLimitHorizontal_;
  WritablePtr distanceLimitHorizontalIsOn_;
  PropertyPtr distanceLimitHorizontalIsNear_;
  WritablePtr distanceLimitVertical_;
  PropertyPtr distanceLimitVerticalIsNear_;
  WritablePtr obstacleAvoidanceHorizonIsOn_;
  WritablePtr obstacleAvoidanceUpsideIsOn_;
  WritablePtr obstacleAvoidanceDownsideIsOn_;
  WritablePtr rcLostExitAction_;
  WritablePtr rcLostStrategy_;
  PropertyPtr rthHeightMode_;
  WritablePtr rthHeightPreset_;
  PropertyPtr flyToHeightMode_;
  WritablePtr flyToHeightPreset_;
  PropertyPtr localizationFixing_;
  PropertyPtr localizationQuality_;
  PropertyPtr localizationIsRtkFixed_;
  PropertyPtr localizationGpsNum_;
  PropertyPtr localizationRtkNum_;
  PropertyPtr position_;
  PropertyPtr orientation_;
  PropertyPtr speed_;
  PropertyPtr distance_;
  WritablePtr strobe_;
};

}  // namespace

// Returns the only strong reference, under the interface type. The flight settings keep just a
// weak one, so the caller must hold on to the result or setting a value through them will fail.
std::shared_ptr<Properties> New(const logging::Logger& log, std::shared_ptr<shared::Component> cmpt,
                                std::shared_ptr<router::Router> router, const std::string& prefix) {
  return std::make_shared<PropertiesImp>(log, std::move(cmpt), std::move(router), prefix);
}

}  // namespace tarvo::dji::flight::properties
