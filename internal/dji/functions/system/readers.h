// The state values that need more than one key path: the aircraft's
// batteries and payloads, the charger capacity, the dock's position, the
// free storage, the RTK fix and the aircraft model, each read from one dock
// or aircraft OSD or state message's data. A reader returns the property's
// new value or an error; ErrValueNotFound, ErrUnexpectedSource and
// ErrValueUnknown make the property drop the message without a log line.
// None of them logs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/dji/shared/property/convert.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::system {

using AircraftBatteryIndex = std::int64_t;

// What the dock and the aircraft both report of a battery.
struct aircraftBattery_CommonData {
  AircraftBatteryIndex Index = 0;  // "index"
  std::int64_t Capacity = 0;       // "capacity_percent"
  std::int64_t Voltage = 0;        // "voltage"
  double Temperature = 0;          // "temperature"
  friend bool operator==(const aircraftBattery_CommonData&, const aircraftBattery_CommonData&) = default;
};

// What only the aircraft reports.
struct aircraftBattery_AircraftData {
  std::int64_t HighVoltageStorageDays = 0;  // "high_voltage_storage_days"
  std::int64_t Cycles = 0;                  // "loop_times"
  std::string Firmware;                     // "firmware_version"
  std::string SerialNumber;                 // "sn"
  std::int64_t Type = 0;                    // "type"
  std::int64_t SubType = 0;                 // "sub_type"
  friend bool operator==(const aircraftBattery_AircraftData&, const aircraftBattery_AircraftData&) = default;
};

struct AircraftBattery : aircraftBattery_CommonData, aircraftBattery_AircraftData {
  friend bool operator==(const AircraftBattery&, const AircraftBattery&) = default;
};
// One flat record: "index", "capacity", "voltage", "temperature",
// "highVoltageStorageDays", "cycles", "firmware", "sn", "type", "subType".
void to_json(nlohmann::json& j, const AircraftBattery& b);

struct AircraftPayload {
  std::string SerialNumber;   // "sn"
  std::string Index;          // "payload_index"
  std::string ControlSource;  // "control_source"
  friend bool operator==(const AircraftPayload&, const AircraftPayload&) = default;
};
// "sn", "index", "controlSource".
void to_json(nlohmann::json& j, const AircraftPayload& p);

// The published lists, each record's keys in the order above (a JSON tree
// would sort them); the property model sends a list in this form.
nlohmann::ordered_json OrderedForm(const std::vector<AircraftBattery>& list);
nlohmann::ordered_json OrderedForm(const std::vector<AircraftPayload>& list);

// Whether the aircraft sits in the dock for a reading of this message: the
// message's own "drone_in_dock" when a dock message carries a valid one
// (each property reads its messages on its own queue, so the flag's own
// property may not have taken this message yet), otherwise known().
bool DockedFor(const nlohmann::json* data, property::Source source, const std::function<bool()>& known);

// While docked the dock's "drone_charge_state" → "capacity_percent", while
// away the aircraft's "battery" → "capacity_percent"; a new 0 is dropped
// while the current value is above 5.
Result<property::Value> ReadChargerCapacity(const property::Value& current, const nlohmann::json* data,
                                            property::Source source, bool docked);
// Merges the message's batteries into a copy of the current list (a list of
// AircraftBattery): while docked the dock's common data wins, while away the
// aircraft's; only the aircraft gives its own data; entries are never
// removed. One bad element rejects the whole message.
Result<property::Value> ReadAircraftBatteries(const property::Value& current, const nlohmann::json* data,
                                              property::Source source, bool docked);
// The aircraft's "payloads", replacing the list.
Result<property::Value> ReadAircraftPayloads(const property::Value& current, const nlohmann::json* data,
                                             property::Source source);
// The dock's "latitude", "longitude" and "height" as a Position.
Result<property::Value> ReadPosition(const property::Value& current, const nlohmann::json* data,
                                     property::Source source);
Result<property::Value> ReadStorageAircraftFree(const property::Value& current, const nlohmann::json* data,
                                                property::Source source);
Result<property::Value> ReadStorageDockFree(const property::Value& current, const nlohmann::json* data,
                                            property::Source source);
// The dock's ParseIsRtkFixed.
Result<property::Value> ReadIsRtkFixed(const property::Value& current, const nlohmann::json* data,
                                       property::Source source);
// The dock's "sub_device" → "device_model_key", any text, as an AircraftModel.
Result<property::Value> ReadAircraftModelKey(const property::Value& current, const nlohmann::json* data,
                                             property::Source source);

// "storage" → "total" minus "storage" → "used", not clamped.
Result<std::int64_t> computeFreeStorage(const nlohmann::json* data);
Result<aircraftBattery_CommonData> ParseAircraftBattery_FromDock(const nlohmann::json& record);
Result<AircraftBattery> ParseAircraftBattery_FromAircraft(const nlohmann::json& record);
Result<std::vector<AircraftPayload>> ParseAircraftPayloads(const nlohmann::json& value);
// "position_state" → "quality" is a JSON number equal to 10.
Result<bool> ParseIsRtkFixed(const nlohmann::json* data);

}  // namespace tarvo::dji::system
