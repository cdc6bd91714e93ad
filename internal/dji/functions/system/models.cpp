#include "internal/dji/functions/system/models.h"

#include <array>
#include <cctype>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"
#include "internal/dji/shared/property/convert.h"

namespace tarvo::dji::system {

namespace {

struct AircraftRow {
  std::string_view key;
  std::string_view name;
  std::string_view dock;
  std::string_view payload;
  std::string_view fpv;
};

constexpr std::array<AircraftRow, 6> kAircraft = {{
    {"0-67-0", "M30", "3-1-0", "52-0-0", "39-0-7"},
    {"0-67-1", "M30T", "3-1-0", "53-0-0", "39-0-7"},
    {"0-91-0", "M3D", "3-2-0", "80-0-0", "176-0-0"},
    {"0-91-1", "M3TD", "3-2-0", "81-0-0", "176-0-0"},
    {"0-100-0", "M4D", "3-3-0", "98-0-0", "176-0-0"},
    {"0-100-1", "M4TD", "3-3-0", "99-0-0", "176-0-0"},
}};

struct NameRow {
  std::string_view key;
  std::string_view name;
};

constexpr std::array<NameRow, 3> kDocks = {{{"3-1-0", "Dock1"}, {"3-2-0", "Dock2"}, {"3-3-0", "Dock3"}}};

constexpr std::array<NameRow, 9> kCameras = {{
    {"39-0-7", "M30 FPV"},
    {"52-0-0", "M30"},
    {"53-0-0", "M30T"},
    {"80-0-0", "M3D"},
    {"81-0-0", "M3TD"},
    {"98-0-0", "M4D"},
    {"99-0-0", "M4TD"},
    {"165-0-7", "Dock"},
    {"176-0-0", "M3D/M4D FPV"},
}};

constexpr std::string_view kUnknown = "Unknown";
constexpr std::string_view kDockCamera = "165-0-7";

const AircraftRow* FindAircraft(const std::string& key) {
  for (const auto& row : kAircraft) {
    if (row.key == key) {
      return &row;
    }
  }
  return nullptr;
}

template <std::size_t N>
std::string NameOf(const std::array<NameRow, N>& rows, const std::string& key) {
  for (const auto& row : rows) {
    if (row.key == key) {
      return std::string(row.name);
    }
  }
  return std::string(kUnknown);
}

template <class F>
Result<property::Value> OfAircraft(const property::Value& v, F f) {
  const AircraftModel* m = v.As<AircraftModel>();
  if (m == nullptr) {
    return Fail(property::ErrTypeConversion);
  }
  return property::Value::Of(f(*m));
}

}  // namespace

std::string CameraModel::Name() const { return NameOf(kCameras, key_); }

std::string DockModel::Name() const { return NameOf(kDocks, key_); }

CameraModel DockModel::CameraModel() const { return system::CameraModel(std::string(kDockCamera)); }

std::string AircraftModel::Name() const {
  const AircraftRow* row = FindAircraft(key_);
  return std::string(row != nullptr ? row->name : kUnknown);
}

DockModel AircraftModel::DockModel() const {
  const AircraftRow* row = FindAircraft(key_);
  return system::DockModel(row != nullptr ? std::string(row->dock) : std::string());
}

CameraModel AircraftModel::PayloadCameraModel() const {
  const AircraftRow* row = FindAircraft(key_);
  return system::CameraModel(row != nullptr ? std::string(row->payload) : std::string());
}

CameraModel AircraftModel::FpvCameraModel() const {
  const AircraftRow* row = FindAircraft(key_);
  return system::CameraModel(row != nullptr ? std::string(row->fpv) : std::string());
}

void to_json(nlohmann::json& j, const AircraftModel& m) { j = m.Key(); }

Result<AircraftModel> ParseAircraftModel(const std::string& name) {
  for (const auto& row : kAircraft) {
    if (strings::EqualFold(row.name, name)) {
      return AircraftModel(std::string(row.key));
    }
  }
  return Fail("unknown model");
}

Result<property::Value> AircraftModelKeyDescription(const property::Value& v) {
  return OfAircraft(v, [](const AircraftModel& m) { return m.Key(); });
}
Result<property::Value> AircraftModelNameDescription(const property::Value& v) {
  return OfAircraft(v, [](const AircraftModel& m) { return m.Name(); });
}
Result<property::Value> DockModelKeyDescription(const property::Value& v) {
  return OfAircraft(v, [](const AircraftModel& m) { return m.DockModel().Key(); });
}
Result<property::Value> DockModelNameDescription(const property::Value& v) {
  return OfAircraft(v, [](const AircraftModel& m) { return m.DockModel().Name(); });
}

}  // namespace tarvo::dji::system
