/*
 * Looks up the one firmware version supported for a model's key in a fixed table, and compares a
 * reported version with it.
 */
#include <array>
#include <string>
#include <typeinfo>

#include "internal/dji/functions/firmware/firmware.h"

namespace tarvo::dji::firmware {

namespace {

struct Row {
  bool dock;
  const char* key;
  const char* version;
};

// The one firmware version the agent supports per dock and aircraft model.
constexpr std::array<Row, 9> kSupported = {{
    {true, "3-1-0", "10.01.0205"},
    {false, "0-67-0", "10.01.0504"},
    {false, "0-67-1", "10.01.0504"},
    {true, "3-2-0", "14.03.0915"},
    {false, "0-91-0", "14.03.0915"},
    {false, "0-91-1", "14.03.0915"},
    {true, "3-3-0", "17.02.0521"},
    {false, "0-100-0", "17.02.0521"},
    {false, "0-100-1", "17.02.0521"},
}};

}  // namespace

std::string SupportedVersion(const system::DeviceModel& model) {
  // The exact type is compared, so a class derived from DockModel or AircraftModel matches neither
  // and gets the empty string.
  const bool dock = typeid(model) == typeid(system::DockModel);
  const bool aircraft = typeid(model) == typeid(system::AircraftModel);
  if (!dock && !aircraft) {
    return {};
  }
  const std::string key = model.Key();
  for (const Row& row : kSupported) {
    if (row.dock == dock && key == row.key) {
      return row.version;
    }
  }
  return {};
}

bool IsSupported(const system::DeviceModel& model, const std::string& version) {
  // An unknown model yields an empty string below, so without this check an empty version would
  // count as supported for it.
  if (version.empty()) {
    return false;
  }
  return version == SupportedVersion(model);
}

bool IsBeta(const std::string& version) { return version.starts_with("99"); }

}  // namespace tarvo::dji::firmware
