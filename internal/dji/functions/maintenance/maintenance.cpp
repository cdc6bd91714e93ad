#include "internal/dji/functions/maintenance/maintenance.h"

#include <functional>
#include <map>
#include <string_view>
#include <utility>

#include "corelib-shared/logging/logging.h"
#include "internal/dji/shared/property/owner.h"
#include "internal/dji/shared/property/property.h"

namespace tarvo::dji::maintenance {

namespace {

using nlohmann::json;
using property::PropertyR;
using property::RunAllLogged;
using property::ValueOr;
using property::Source;
using property::Value;
using PropertyPtr = std::shared_ptr<PropertyR>;

struct TypeRow {
  std::int64_t code;
  std::string_view text;
};
const std::map<Type, TypeRow> kTypes = {
    {Type::kNone, {0, "no maintenance"}},
    {Type::kDockBasic, {17, "dock basic maintenance"}},
    {Type::kDockDeep, {18, "dock deep maintenance"}},
    {Type::kAircraftBasic, {1, "aircraft basic maintenance"}},
    {Type::kAircraftRoutine, {2, "aircraft routine maintenance"}},
    {Type::kAircraftDeep, {3, "aircraft deep maintenance"}},
};

const std::map<std::int64_t, std::string_view> kBatteryTexts = {
    {1, "no maintenance"}, {2, "need maintenance"}, {3, "under maintenance"}};

// The list a record property holds. Its published form of an empty list is
// null, as the dock's consumers have always seen it.
template <class R>
struct Records {
  std::vector<R> items;
  friend bool operator==(const Records&, const Records&) = default;
};
template <class R>
void to_json(json& j, const Records<R>& r) {
  if (r.items.empty()) {
    j = nullptr;
    return;
  }
  j = json::array();
  for (const R& item : r.items) {
    j.push_back(item);
  }
}

// The published form with each record's keys in their order.
nlohmann::ordered_json OrderedType(Type t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["code"] = Code(t);
  j["description"] = Description(t);
  return j;
}
nlohmann::ordered_json OrderedRecord(const Dock& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = OrderedType(d.Type);
  j["isInProgress"] = d.IsInProgress;
  j["time"] = d.Time;
  j["opsCount"] = d.OpsCount;
  return j;
}
nlohmann::ordered_json OrderedRecord(const Aircraft& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["type"] = OrderedType(a.Type);
  j["isInProgress"] = a.IsInProgress;
  j["time"] = a.Time;
  j["flightCount"] = a.FlightCount;
  j["flightTime"] = a.FlightTime;
  return j;
}
template <class R>
nlohmann::ordered_json OrderedForm(const Records<R>& r) {
  if (r.items.empty()) {
    return nullptr;
  }
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const R& item : r.items) {
    j.push_back(OrderedRecord(item));
  }
  return j;
}

// The integer under key, read as IntFromJSON reads one; a missing key is a
// conversion failure.
Result<std::int64_t> IntAt(const json& element, const char* key) {
  const auto it = element.find(key);
  if (it == element.end()) {
    return Fail(property::ErrTypeConversion);
  }
  auto v = property::IntFromJSON(Value::Of(*it));
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return *v->As<std::int64_t>();
}

// The parts both records share, in their order.
struct Common {
  Type type = Type::kUnknown;
  bool in_progress = false;
  std::int64_t time = 0;
};
Result<Common> ParseCommon(const json& element) {
  if (!element.is_object()) {
    return Fail(property::ErrTypeConversion);
  }
  auto type = IntAt(element, "last_maintain_type");
  if (!type) {
    return Fail(std::move(type.error()));
  }
  auto state = IntAt(element, "state");
  if (!state) {
    return Fail(std::move(state.error()));
  }
  auto time = IntAt(element, "last_maintain_time");
  if (!time) {
    return Fail(std::move(time.error()));
  }
  return Common{.type = TypeFromCode(*type), .in_progress = *state != 0, .time = *time};
}

// The device's "maintain_status" → "maintain_status_array", every element
// parsed; the first bad element rejects the whole array.
template <class R>
Result<Value> ReadRecords(const json* data, Source source, Source wanted,
                          const std::function<Result<R>(const json&)>& parse) {
  if (source != wanted) {
    return Fail(property::ErrValueNotFound);
  }
  auto found = property::GetValueFromMap(data, {"maintain_status", "maintain_status_array"});
  if (!found) {
    return Fail(std::move(found.error()));
  }
  const json& array = **found;
  if (!array.is_array()) {
    return Fail(property::ErrTypeConversion);
  }
  Records<R> out;
  out.items.reserve(array.size());
  for (const json& element : array) {
    if (!element.is_object()) {
      return Fail(property::ErrTypeConversion);
    }
    auto record = parse(element);
    if (!record) {
      return Fail(std::move(record.error()));
    }
    out.items.push_back(std::move(*record));
  }
  return Value::Of(std::move(out));
}

class ManagerImp final : public Manager {
 public:
  ManagerImp(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router)
      : log_(cmpt->GetLogger("maintenance")), cmpt_(std::move(cmpt)), router_(std::move(router)) {
    auto New = [this](const char* topic) { return property::New(log_, cmpt_, router_, topic); };
    auto Add = [this](PropertyPtr p) {
      all_.push_back(p);
      return p;
    };
    dock_ = Add(New("maintenance/dock")
                    .Telemetry("", nullptr)
                    .BuildReadOnlyCustom(
                        [](const Value&, const json* data, Source source) {
                          return ReadRecords<maintenance::Dock>(data, source, Source::kDock, ParseDock);
                        },
                        Value::Of(Records<maintenance::Dock>{})));
    aircraft_ = Add(New("maintenance/aircraft")
                        .Telemetry("", nullptr)
                        .BuildReadOnlyCustom(
                            [](const Value&, const json* data, Source source) {
                              return ReadRecords<maintenance::Aircraft>(data, source, Source::kAircraft,
                                                                        ParseAircraft);
                            },
                            Value::Of(Records<maintenance::Aircraft>{})));
    batteryState_ = Add(New("maintenance/battery/state")
                            .Telemetry("", nullptr)
                            .Telemetry("desc", BatteryStateDescription)
                            .ReadSimple(Source::kDock, {"drone_battery_maintenance_info", "maintenance_state"})
                            .AsEnum(BatteryState::kUnknown)
                            .FromInt(batteryStateEnums)
                            .BuildReadOnly());
    batteryDuration_ = Add(New("maintenance/battery/duration")
                               .Telemetry("", nullptr)
                               .ReadSimple(Source::kDock, {"drone_battery_maintenance_info", "maintenance_time_left"})
                               .AsInt()
                               .FromInt()
                               .BuildReadOnly());
  }

  std::vector<maintenance::Aircraft> Aircraft() override {
    return ValueOr(aircraft_, Records<maintenance::Aircraft>{}).items;
  }
  std::int64_t BatteryDuration() override { return ValueOr<std::int64_t>(batteryDuration_, 0); }
  maintenance::BatteryState BatteryState() override {
    return ValueOr(batteryState_, maintenance::BatteryState::kUnknown);
  }
  std::vector<maintenance::Dock> Dock() override { return ValueOr(dock_, Records<maintenance::Dock>{}).items; }

  // The properties need no task of their own: they are begun here, read on
  // the router's dispatcher while ctx lasts, and ended here, last first.
  // End returns once a property's deliveries are over and its topics and
  // subscriptions removed.
  Status Start(const Context& ctx) override { return RunAllLogged(log_, ctx, all_); }

 private:
  const logging::Logger log_;
  const std::shared_ptr<shared::Component> cmpt_;
  const std::shared_ptr<router::Router> router_;
  std::vector<PropertyPtr> all_;
  PropertyPtr dock_;
  PropertyPtr aircraft_;
  PropertyPtr batteryState_;
  PropertyPtr batteryDuration_;
};

}  // namespace

std::int64_t Code(Type t) {
  const auto it = kTypes.find(t);
  return it == kTypes.end() ? -1 : it->second.code;
}

std::string Description(Type t) {
  const auto it = kTypes.find(t);
  return std::string(it == kTypes.end() ? std::string_view("unknown") : it->second.text);
}

Type TypeFromCode(std::int64_t code) {
  for (const auto& [type, row] : kTypes) {
    if (row.code == code) {
      return type;
    }
  }
  return Type::kUnknown;
}

void to_json(json& j, Type t) { j = json{{"code", Code(t)}, {"description", Description(t)}}; }

void to_json(json& j, const Dock& d) {
  j = json{{"type", d.Type}, {"isInProgress", d.IsInProgress}, {"time", d.Time}, {"opsCount", d.OpsCount}};
}

void to_json(json& j, const Aircraft& a) {
  j = json{{"type", a.Type},
           {"isInProgress", a.IsInProgress},
           {"time", a.Time},
           {"flightCount", a.FlightCount},
           {"flightTime", a.FlightTime}};
}

Result<Dock> ParseDock(const json& element) {
  auto common = ParseCommon(element);
  if (!common) {
    return Fail(std::move(common.error()));
  }
  auto ops = IntAt(element, "last_maintain_work_sorties");
  if (!ops) {
    return Fail(std::move(ops.error()));
  }
  return maintenance::Dock{
      .Type = common->type, .IsInProgress = common->in_progress, .Time = common->time, .OpsCount = *ops};
}

Result<Aircraft> ParseAircraft(const json& element) {
  auto common = ParseCommon(element);
  if (!common) {
    return Fail(std::move(common.error()));
  }
  auto count = IntAt(element, "last_maintain_flight_sorties");
  if (!count) {
    return Fail(std::move(count.error()));
  }
  auto time = IntAt(element, "last_maintain_flight_time");
  if (!time) {
    return Fail(std::move(time.error()));
  }
  return maintenance::Aircraft{.Type = common->type,
                               .IsInProgress = common->in_progress,
                               .Time = common->time,
                               .FlightCount = *count,
                               .FlightTime = *time};
}

const property::IntEnumTable<BatteryState> batteryStateEnums = {
    {0, BatteryState::kNoMaintenance}, {1, BatteryState::kNeedMaintenance}, {2, BatteryState::kUnderMaintenance}};

Result<Value> BatteryStateDescription(const Value& v) {
  const auto* s = v.As<BatteryState>();
  if (s == nullptr) {
    return Fail(property::ErrTypeConversion);
  }
  const auto it = kBatteryTexts.find(static_cast<std::int64_t>(*s));
  return Value::Of(std::string(it == kBatteryTexts.end() ? std::string_view("unknown") : it->second));
}

std::shared_ptr<Manager> New(std::shared_ptr<shared::Component> cmpt, std::shared_ptr<router::Router> router) {
  return std::make_shared<ManagerImp>(std::move(cmpt), std::move(router));
}

}  // namespace tarvo::dji::maintenance
