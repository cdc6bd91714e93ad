/*
 * Turns fields of dock and aircraft messages into eight read-only properties and serves their
 * latest values through getters. The constructor builds the properties into one list, and Start
 * hands that list to the property runner. From then on a message passes through a property's
 * reader, which yields a value or an error. The combined wind speed also depends on another
 * property: its reader takes the dock's speed from the message and looks up the aircraft
 * property's latest value.
 */
#include "internal/dji/functions/weather/weather.h"

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/dji/functions/system/readers.h"
#include "internal/dji/shared/property/owner.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::weather {

namespace {

using nlohmann::json;
using property::PropertyR;
using property::RunAllLogged;
using property::ValueOr;
using property::Source;
using property::Value;
using PropertyPtr = std::shared_ptr<PropertyR>;

using Texts = std::map<std::int64_t, std::string_view>;

// Keyed by the enum's value, not by the device's number: a dock "rainfall" of 0 has already become
// kNone (1) when it is looked up here. 0 has no entry, so Describe turns it into "unknown".
const Texts kRainfallTexts = {{1, "no rain"}, {2, "light rain"}, {3, "moderate rain"}, {4, "heavy rain"}};
const Texts kDirectionTexts = {{1, "north"}, {2, "north east"}, {3, "east"},       {4, "south east"},
                               {5, "south"}, {6, "south west"}, {7, "west"},       {8, "north west"}};

// The type decides before the number does: a value that does not hold an E is refused, even a
// plain integer 1 that would have a text. An E without an entry is not an error and reads
// "unknown".
template <class E>
Result<Value> Describe(const Value& v, const Texts& texts) {
  const E* e = v.As<E>();
  if (e == nullptr) {
    return Fail(property::ErrTypeConversion);
  }
  const auto it = texts.find(static_cast<std::int64_t>(*e));
  return Value::Of(std::string(it == texts.end() ? std::string_view("unknown") : it->second));
}

// The message's "wind_speed" when the message comes from the device and the
// value is a JSON number (a text or a boolean is refused here).
Result<double> WindSpeedOf(const json* data, Source source, Source wanted) {
  // Both devices use the key "wind_speed", so the sender is checked before the data. A message of
  // the other device counts as one without a reading, not as a bad one.
  if (source != wanted) {
    return Fail(property::ErrValueNotFound);
  }
  auto found = property::GetValueFromMap(data, {"wind_speed"});
  if (!found) {
    return Fail(std::move(found.error()));
  }
  // get<double>() throws on a JSON text, so the kind is checked first and a mismatch becomes an
  // error result. Whole numbers pass: 57 gives 57.0.
  if (!(*found)->is_number()) {
    return Fail(property::ErrTypeConversion);
  }
  return (*found)->get<double>();
}

class ManagerImp final : public Manager {
 public:
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
             std::shared_ptr<system::Manager> system)
      : log_(cmpt->GetLogger("weather")), cmpt_(std::move(cmpt)), router_(std::move(router)), system_(std::move(system)) {
    // Uses the members through this, because the constructor's parameters have been moved from by
    // now and are null.
    auto New = [this](const char* topic) { return property::New(log_, cmpt_, router_, topic); };
    // Each property must go through here: Start runs only what is in all_, so one left out would
    // never be begun and its getter would keep giving the fallback.
    auto Add = [this](PropertyPtr p) {
      all_.push_back(p);
      return p;
    };
    // For dock readings published as they come. Unlike WindSpeedOf this path takes a number
    // written as text: the tests expect a humidity of "55.5" to read as 55.5.
    auto dockReal = [&](const char* topic, const char* key) {
      return Add(New(topic).Telemetry("", nullptr).ReadSimple(Source::kDock, {key}).AsFloat().FromFloat().BuildReadOnly());
    };

    // One reading feeds two topics: a dock value of 0 becomes kNone and goes out as 1, and
    // RainfallDescription makes "no rain" of the same value for "/desc".
    rainfall_ = Add(New("weather/rainfall")
                        .Telemetry("", nullptr)
                        .Telemetry("desc", RainfallDescription)
                        .ReadSimple(Source::kDock, {"rainfall"})
                        .AsEnum(weather::Rainfall::kUnknown)
                        .FromInt(rainfallEnums)
                        .BuildReadOnly());
    windSpeedDock_ = dockReal("weather/wind/dock", "wind_speed");
    // Needs a reader of its own for the scaling: 57 from the aircraft becomes 5.7. It must be
    // built before the combined wind speed, whose reader copies this pointer.
    windSpeedAircraft_ = Add(New("weather/wind/aircraft")
                                 .Telemetry("", nullptr)
                                 .BuildReadOnlyCustom(
                                     [](const Value&, const json* data, Source source) -> Result<Value> {
                                       auto speed = WindSpeedOf(data, source, Source::kAircraft);
                                       if (!speed) {
                                         return Fail(std::move(speed.error()));
                                       }
                                       // The aircraft reports tenths of the dock's unit.
                                       return Value::Of(*speed * 0.1);
                                     },
                                     Value::Of(0.0)));
    // The reader holds the aircraft's property and the system manager, never
    // this object.
    windSpeedAgg_ = Add(New("weather/wind")
                            .Telemetry("", nullptr)
                            .BuildReadOnlyCustom(
                                [aircraft = windSpeedAircraft_, sys = system_](
                                    const Value&, const json* data, Source source) -> Result<Value> {
                                  // The dock's speed is required. An aircraft message, or a dock
                                  // message without the key, ends here, so an aircraft reading
                                  // alone publishes no combined value.
                                  auto dock = WindSpeedOf(data, source, Source::kDock);
                                  if (!dock) {
                                    return Fail(std::move(dock.error()));
                                  }
                                  // The docked flag's own property reads this message on
                                  // its own queue, so a flag carried here wins over it.
                                  const bool docked = system::DockedFor(
                                      data, source, [&] { return sys != nullptr && sys->AircraftIsDocked(); });
                                  // While docked the aircraft's reading is ignored even when it is
                                  // greater: dock 4.0 and aircraft 5.7 give 4.0.
                                  if (docked) {
                                    return Value::Of(*dock);
                                  }
                                  // However old the aircraft's reading is.
                                  const double air = ValueOr(aircraft, 0.0);
                                  // With the dock at 4.0, an aircraft at 5.7 gives 5.7, while 3.0,
                                  // or 0.0 for no report yet, gives 4.0.
                                  return Value::Of(air > *dock ? air : *dock);
                                },
                                Value::Of(0.0)));
    // The table holds 0 as well, so a reported 0 is a reading and publishes 0 and "unknown". A 9
    // has no entry and is a failed reading.
    windDirection_ = Add(New("weather/wind/direction")
                             .Telemetry("", nullptr)
                             .Telemetry("desc", DirectionDescription)
                             .ReadSimple(Source::kAircraft, {"wind_direction"})
                             .AsEnum(Direction::kUnknown)
                             .FromInt(directionEnums)
                             .BuildReadOnly());
    temperatureExternal_ = dockReal("weather/temperature/external", "environment_temperature");
    temperatureInternal_ = dockReal("weather/temperature/internal", "temperature");
    humidity_ = dockReal("weather/humidity", "humidity");
  }

  // A measured 0.0 and "no reading yet" look the same to the caller, here and in the other getters
  // that return a double.
  double Humidity() override { return ValueOr(humidity_, 0.0); }
  weather::Rainfall Rainfall() override { return ValueOr(rainfall_, weather::Rainfall::kUnknown); }

  // The properties need no task of their own: they are begun here, read on
  // the router's dispatcher while ctx lasts, and ended here, last first.
  // End returns once a property's deliveries are over and its topics and
  // subscriptions removed.
  Status Start(const Context& ctx) override { return RunAllLogged(log_, ctx, all_); }

  double TemperatureExternal() override { return ValueOr(temperatureExternal_, 0.0); }
  double TemperatureInternal() override { return ValueOr(temperatureInternal_, 0.0); }
  Direction WindDirection() override { return ValueOr(windDirection_, Direction::kUnknown); }
  // Gives the result of the last usable dock message. Nothing is worked out at the call, so a
  // newer aircraft speed shows only after the next dock reading.
  double WindSpeed() override { return ValueOr(windSpeedAgg_, 0.0); }
  double WindSpeedAircraft() override { return ValueOr(windSpeedAircraft_, 0.0); }
  double WindSpeedDock() override { return ValueOr(windSpeedDock_, 0.0); }

 private:
  // Must stay declared before cmpt_: members are initialised in this order, and cmpt_ moves from
  // the argument that log_ is made from.
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  const std::shared_ptr<system::Manager> system_;
  // The same objects as the named members below, in the order they were built.
  std::vector<PropertyPtr> all_;
  PropertyPtr rainfall_;
  PropertyPtr windSpeedDock_;
  PropertyPtr windSpeedAircraft_;
  PropertyPtr windSpeedAgg_;
  PropertyPtr windDirection_;
  PropertyPtr temperatureExternal_;
  PropertyPtr temperatureInternal_;
  PropertyPtr humidity_;
};

}  // namespace

// A number outside the table, such as 4, is a failed reading and leaves the last value in place.
const property::IntEnumTable<Rainfall> rainfallEnums = {
    {0, Rainfall::kNone}, {1, Rainfall::kLight}, {2, Rainfall::kModerate}, {3, Rainfall::kHeavy}};

// The device's numbers are the enum's own, so a loop can fill the table. Its bound must follow the
// last enumerator, kNorthWest (8).
const property::IntEnumTable<Direction> directionEnums = [] {
  property::IntEnumTable<Direction> table;
  for (std::int64_t n = 0; n <= 8; ++n) {
    table.emplace(n, static_cast<Direction>(n));
  }
  return table;
}();

Result<Value> RainfallDescription(const Value& v) { return Describe<Rainfall>(v, kRainfallTexts); }
Result<Value> DirectionDescription(const Value& v) { return Describe<Direction>(v, kDirectionTexts); }

// system may be null: the combined wind speed then counts the aircraft as not docked unless the
// message itself carries the flag.
std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router,
                             std::shared_ptr<system::Manager> system) {
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router), std::move(system));
}

}  // namespace tarvo::dji::weather
