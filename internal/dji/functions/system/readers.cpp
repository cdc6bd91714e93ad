/*
 * Each reader turns one dock or aircraft message into a property's next value in the same order:
 * check the source, find the JSON at a key path, convert it, wrap it in a Value. A failed step
 * returns its error at once, so a caller gets either a complete value or an error. The file keeps
 * no state of its own; what a reader must remember comes in as the current value, and whether the
 * aircraft is docked comes in as a flag, which DockedFor can work out. The Parse functions hold
 * the record formats and know nothing of sources, while the Read functions decide whose data
 * counts.
 */
#include "internal/dji/functions/system/readers.h"

#include <utility>

#include <fmt/format.h>

#include "internal/dji/functions/system/models.h"

namespace tarvo::dji::system {

namespace {

using nlohmann::json;
using property::Source;
using property::Value;

// A key of a record through the converter; a missing key is a conversion
// failure naming it, a failing conversion is returned as it is.
template <class T>
Result<T> Field(const json& record, const char* key, const property::Converter& conv) {
  const auto it = record.find(key);
  if (it == record.end()) {
    return Fail(Error(fmt::format("missing \"{}\"", key), Error(property::ErrTypeConversion)));
  }
  auto v = conv(Value::Of(*it));
  if (!v) {
    return Fail(std::move(v.error()));
  }
  // T must be the type the converter stores, since the pointer from As is dereferenced unchecked.
  // The pairs used here are int64 with IntFromJSON, double with FloatFromJSON and string with
  // StringFromJSON.
  return *v->As<T>();
}

// Lookup and conversion errors both go back unchanged, so a reader that forwards them keeps the
// distinction between an absent key and a bad value.
Result<std::int64_t> IntAt(const json* data, const std::vector<std::string>& path) {
  auto found = property::GetValueFromMap(data, path);
  if (!found) {
    return Fail(std::move(found.error()));
  }
  auto v = property::IntFromJSON(Value::Of(**found));
  if (!v) {
    return Fail(std::move(v.error()));
  }
  return *v->As<std::int64_t>();
}

// A list of the message's records at path, each handed to merge; one that is
// no object fails the whole list.
template <class F>
Status EachRecord(const json* data, const std::vector<std::string>& path, F merge) {
  auto found = property::GetValueFromMap(data, path);
  if (!found) {
    return Fail(std::move(found.error()));
  }
  const json& list = **found;
  if (!list.is_array()) {
    // The message names the last key of the path, so path must not be empty.
    return Fail(Error(fmt::format("\"{}\" is not a list", path.back()), Error(property::ErrTypeConversion)));
  }
  // Records before a bad one have already been merged when the error returns, so merge must write
  // to something the caller can throw away. An empty array succeeds without calling merge.
  for (const json& element : list) {
    if (!element.is_object()) {
      return Fail(Error("a battery is not an object", Error(property::ErrTypeConversion)));
    }
    if (auto s = merge(element); !s) {
      return s;
    }
  }
  return Ok();
}

// Returns the first entry with this index, or end(). A push_back on the list can invalidate the
// iterator, so the merges look it up again for each record.
std::vector<AircraftBattery>::iterator FindIndex(std::vector<AircraftBattery>& list, AircraftBatteryIndex index) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->Index == index) {
      return it;
    }
  }
  return list.end();
}

}  // namespace

namespace {

// The published names differ from the message keys the parsers read: "loop_times" comes in and
// "cycles" goes out, "capacity_percent" comes in and "capacity" goes out.
nlohmann::ordered_json Ordered(const AircraftBattery& b) {
  return nlohmann::ordered_json{{"index", b.Index},
                                {"capacity", b.Capacity},
                                {"voltage", b.Voltage},
                                {"temperature", b.Temperature},
                                {"highVoltageStorageDays", b.HighVoltageStorageDays},
                                {"cycles", b.Cycles},
                                {"firmware", b.Firmware},
                                {"sn", b.SerialNumber},
                                {"type", b.Type},
                                {"subType", b.SubType}};
}

nlohmann::ordered_json Ordered(const AircraftPayload& p) {
  return nlohmann::ordered_json{{"sn", p.SerialNumber}, {"index", p.Index}, {"controlSource", p.ControlSource}};
}

template <class R>
nlohmann::ordered_json OrderedList(const std::vector<R>& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const R& r : list) {
    j.push_back(Ordered(r));
  }
  return j;
}

}  // namespace

// Converting to plain json sorts the keys, so code that needs the written order has to go through
// OrderedForm.
void to_json(json& j, const AircraftBattery& b) { j = json(Ordered(b)); }

void to_json(json& j, const AircraftPayload& p) { j = json(Ordered(p)); }

nlohmann::ordered_json OrderedForm(const std::vector<AircraftBattery>& list) { return OrderedList(list); }

nlohmann::ordered_json OrderedForm(const std::vector<AircraftPayload>& list) { return OrderedList(list); }

// A dock message with "drone_in_dock" 1 gives true and 0 gives false without calling known. A
// value such as 2, a failed conversion, a missing key or an aircraft message falls through to
// known, which must therefore hold a callable.
bool DockedFor(const json* data, Source source, const std::function<bool()>& known) {
  if (source == Source::kDock && data != nullptr && data->is_object()) {
    if (const auto it = data->find("drone_in_dock"); it != data->end()) {
      auto v = property::IntFromJSON(Value::Of(*it));
      if (v && (*v->As<std::int64_t>() == 0 || *v->As<std::int64_t>() == 1)) {
        return *v->As<std::int64_t>() == 1;
      }
    }
  }
  return known();
}

Result<Value> ReadChargerCapacity(const Value& current, const json* data, Source source, bool docked) {
  const Source wanted = docked ? Source::kDock : Source::kAircraft;
  // Only one source counts at a time, so the dock's and the aircraft's figures never alternate in
  // the property while both are sending.
  if (source != wanted) {
    return Fail(property::ErrValueNotFound);
  }
  auto capacity = IntAt(data, docked ? std::vector<std::string>{"drone_charge_state", "capacity_percent"}
                                     : std::vector<std::string>{"battery", "capacity_percent"});
  if (!capacity) {
    return Fail(std::move(capacity.error()));
  }
  // A dock briefly reports 0 while it settles; a real drop passes through
  // the low values first.
  if (*capacity == 0 && current.Get<std::int64_t>().value_or(0) > 5) {
    return Fail(property::ErrValueNotFound);
  }
  return Value::Of(*capacity);
}

// All four keys are required. The result is filled only after every field has converted, so no
// half-read record gets out.
Result<aircraftBattery_CommonData> ParseAircraftBattery_FromDock(const json& record) {
  aircraftBattery_CommonData out;
  auto index = Field<std::int64_t>(record, "index", property::IntFromJSON);
  if (!index) {
    return Fail(std::move(index.error()));
  }
  auto capacity = Field<std::int64_t>(record, "capacity_percent", property::IntFromJSON);
  if (!capacity) {
    return Fail(std::move(capacity.error()));
  }
  auto voltage = Field<std::int64_t>(record, "voltage", property::IntFromJSON);
  if (!voltage) {
    return Fail(std::move(voltage.error()));
  }
  auto temperature = Field<double>(record, "temperature", property::FloatFromJSON);
  if (!temperature) {
    return Fail(std::move(temperature.error()));
  }
  out.Index = *index;
  out.Capacity = *capacity;
  out.Voltage = *voltage;
  out.Temperature = *temperature;
  return out;
}

Result<AircraftBattery> ParseAircraftBattery_FromAircraft(const json& record) {
  // The aircraft uses the same keys for the common fields, so the dock's parser reads them here
  // too. A change to its required keys affects both sources.
  auto common = ParseAircraftBattery_FromDock(record);
  if (!common) {
    return Fail(std::move(common.error()));
  }
  AircraftBattery out;
  // The cast limits the assignment to the common base; the aircraft-only fields are filled below.
  static_cast<aircraftBattery_CommonData&>(out) = *common;
  struct IntKey {
    const char* key;
    std::int64_t* field;
  };
  // The table pairs each key with a pointer into out, so one loop does the lookup, the error
  // return and the store. Supporting another integer key takes one more entry.
  for (const IntKey& k : {IntKey{"high_voltage_storage_days", &out.HighVoltageStorageDays},
                          IntKey{"loop_times", &out.Cycles}}) {
    auto v = Field<std::int64_t>(record, k.key, property::IntFromJSON);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    *k.field = *v;
  }
  for (const auto& [key, field] : {std::pair<const char*, std::string*>{"firmware_version", &out.Firmware},
                                   std::pair<const char*, std::string*>{"sn", &out.SerialNumber}}) {
    auto v = Field<std::string>(record, key, property::StringFromJSON);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    *field = std::move(*v);
  }
  for (const IntKey& k : {IntKey{"type", &out.Type}, IntKey{"sub_type", &out.SubType}}) {
    auto v = Field<std::int64_t>(record, k.key, property::IntFromJSON);
    if (!v) {
      return Fail(std::move(v.error()));
    }
    *k.field = *v;
  }
  return out;
}

Result<Value> ReadAircraftBatteries(const Value& current, const json* data, Source source, bool docked) {
  const auto* held = current.As<std::vector<AircraftBattery>>();
  // The current value must already hold a battery list, even an empty one; without it there is
  // nothing to merge into.
  if (held == nullptr) {
    return Fail(property::ErrTypeConversion);
  }
  // Merging into a copy means a bad record halfway through leaves the held list untouched.
  std::vector<AircraftBattery> list = *held;
  Status merged = Ok();
  if (source == Source::kDock) {
    merged = EachRecord(data, {"drone_battery_maintenance_info", "batteries"}, [&](const json& element) -> Status {
      auto parsed = ParseAircraftBattery_FromDock(element);
      if (!parsed) {
        return Fail(std::move(parsed.error()));
      }
      auto it = FindIndex(list, parsed->Index);
      // The docked flag guards only entries already held. While away, a dock record for an unknown
      // index 1 is added, but one for a held index 0 changes nothing.
      if (it == list.end()) {
        // The aircraft-only fields keep their defaults until an aircraft message brings this
        // index.
        AircraftBattery fresh;
        static_cast<aircraftBattery_CommonData&>(fresh) = *parsed;
        list.push_back(std::move(fresh));
      } else if (docked) {
        static_cast<aircraftBattery_CommonData&>(*it) = *parsed;
      }
      return Ok();
    });
  } else if (source == Source::kAircraft) {
    merged = EachRecord(data, {"battery", "batteries"}, [&](const json& element) -> Status {
      auto parsed = ParseAircraftBattery_FromAircraft(element);
      if (!parsed) {
        return Fail(std::move(parsed.error()));
      }
      auto it = FindIndex(list, parsed->Index);
      if (it == list.end()) {
        list.push_back(std::move(*parsed));
        return Ok();
      }
      // While docked, the common fields of a held entry stay as they are, and only the aircraft's
      // own fields below are refreshed.
      if (!docked) {
        static_cast<aircraftBattery_CommonData&>(*it) = static_cast<const aircraftBattery_CommonData&>(*parsed);
      }
      static_cast<aircraftBattery_AircraftData&>(*it) = static_cast<const aircraftBattery_AircraftData&>(*parsed);
      return Ok();
    });
  } else {
    return Fail(property::ErrValueNotFound);
  }
  if (!merged) {
    return Fail(std::move(merged.error()));
  }
  return Value::Of(std::move(list));
}

// "payload_index" and "control_source" are required texts, and one bad element fails the whole
// list.
Result<std::vector<AircraftPayload>> ParseAircraftPayloads(const json& value) {
  if (!value.is_array()) {
    return Fail(Error("\"payloads\" is not a list", Error(property::ErrTypeConversion)));
  }
  std::vector<AircraftPayload> out;
  out.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_object()) {
      return Fail(Error("a payload is not an object", Error(property::ErrTypeConversion)));
    }
    AircraftPayload p;
    // The serial number is optional: a missing or non-text "sn" leaves it empty and the payload is
    // kept.
    if (const auto it = element.find("sn"); it != element.end() && it->is_string()) {
      p.SerialNumber = it->get<std::string>();
    }
    for (const auto& [key, field] : {std::pair<const char*, std::string*>{"payload_index", &p.Index},
                                     std::pair<const char*, std::string*>{"control_source", &p.ControlSource}}) {
      const auto it = element.find(key);
      if (it == element.end() || !it->is_string()) {
        return Fail(Error(fmt::format("\"{}\" is not a text", key), Error(property::ErrTypeConversion)));
      }
      *field = it->get<std::string>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

// Nothing is merged with the current value, so an empty "payloads" array clears the list.
Result<Value> ReadAircraftPayloads(const Value&, const json* data, Source source) {
  if (source != Source::kAircraft) {
    return Fail(property::ErrValueNotFound);
  }
  auto found = property::GetValueFromMap(data, {"payloads"});
  if (!found) {
    return Fail(std::move(found.error()));
  }
  auto payloads = ParseAircraftPayloads(**found);
  if (!payloads) {
    return Fail(std::move(payloads.error()));
  }
  return Value::Of(std::move(*payloads));
}

Result<Value> ReadPosition(const Value&, const json* data, Source source) {
  // The null check is needed here because data is dereferenced directly below.
  if (source != Source::kDock || data == nullptr) {
    return Fail(property::ErrValueNotFound);
  }
  auto position = property::ParsePosition(*data);
  if (!position) {
    // The parser's own error is replaced, so a message without a usable position counts as
    // carrying none.
    return Fail(property::ErrValueNotFound);
  }
  return Value::Of(*position);
}

// Both numbers must be present. A total of 100 with 30 used gives 70, and 120 used gives -20.
Result<std::int64_t> computeFreeStorage(const json* data) {
  auto total = IntAt(data, {"storage", "total"});
  if (!total) {
    return Fail(std::move(total.error()));
  }
  auto used = IntAt(data, {"storage", "used"});
  if (!used) {
    return Fail(std::move(used.error()));
  }
  return *total - *used;
}

Result<Value> ReadStorageAircraftFree(const Value&, const json* data, Source source) {
  // Both storage readers use the same key path, so the source check alone keeps the aircraft's
  // figure apart from the dock's.
  if (source != Source::kAircraft) {
    return Fail(property::ErrValueNotFound);
  }
  auto free = computeFreeStorage(data);
  if (!free) {
    return Fail(std::move(free.error()));
  }
  return Value::Of(*free);
}

Result<Value> ReadStorageDockFree(const Value&, const json* data, Source source) {
  if (source != Source::kDock) {
    return Fail(property::ErrValueNotFound);
  }
  auto free = computeFreeStorage(data);
  if (!free) {
    return Fail(std::move(free.error()));
  }
  return Value::Of(*free);
}

Result<bool> ParseIsRtkFixed(const json* data) {
  auto found = property::GetValueFromMap(data, {"position_state", "quality"});
  if (!found) {
    return Fail(std::move(found.error()));
  }
  // A quality given as text, even "10", is an error, whereas a number other than 10 is a valid
  // false.
  if (!(*found)->is_number()) {
    return Fail(Error("\"quality\" is not a number", Error(property::ErrTypeConversion)));
  }
  // Reading as double lets 10 and 10.0 both match, while 10.5 does not, as it would after
  // truncation to an integer.
  return (*found)->get<double>() == 10;
}

Result<Value> ReadIsRtkFixed(const Value&, const json* data, Source source) {
  if (source != Source::kDock) {
    return Fail(property::ErrValueNotFound);
  }
  auto fixed = ParseIsRtkFixed(data);
  if (!fixed) {
    return Fail(std::move(fixed.error()));
  }
  return Value::Of(*fixed);
}

Result<Value> ReadAircraftModelKey(const Value&, const json* data, Source source) {
  if (source != Source::kDock) {
    return Fail(property::ErrValueNotFound);
  }
  auto found = property::GetValueFromMap(data, {"sub_device", "device_model_key"});
  if (!found) {
    return Fail(std::move(found.error()));
  }
  if (!(*found)->is_string()) {
    return Fail(Error("\"device_model_key\" is not a text", Error(property::ErrTypeConversion)));
  }
  // The text is wrapped as an AircraftModel first, so the property does not receive a plain
  // string. An empty text passes too.
  return Value::Of(AircraftModel((*found)->get<std::string>()));
}

}  // namespace tarvo::dji::system
