// The dock aircraft the agent knows, the dock each flies from and the cameras
// each carries, all identified by DJI's model key: three decimal numbers
// joined by hyphens ("0-91-1"), compared as whole texts. A key outside the
// tables is still a model, named "Unknown".
#pragma once

#include <string>
#include <typeinfo>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/error.h"
#include "internal/dji/shared/property/value.h"

namespace tarvo::dji::system {

// A device identified by its model key.
class DeviceModel {
 public:
  virtual ~DeviceModel() = default;
  virtual std::string Key() const = 0;
  virtual std::string Name() const = 0;

  // The same kind of model with the same key.
  friend bool operator==(const DeviceModel& a, const DeviceModel& b) {
    return typeid(a) == typeid(b) && a.Key() == b.Key();
  }
};

class CameraModel {
 public:
  CameraModel() = default;
  explicit CameraModel(std::string key) : key_(std::move(key)) {}
  std::string Key() const { return key_; }
  std::string Name() const;
  friend bool operator==(const CameraModel&, const CameraModel&) = default;

 private:
  std::string key_;
};

class DockModel final : public DeviceModel {
 public:
  DockModel() = default;
  explicit DockModel(std::string key) : key_(std::move(key)) {}
  std::string Key() const override { return key_; }
  std::string Name() const override;
  // The dock's own camera, the same for every dock.
  system::CameraModel CameraModel() const;

 private:
  std::string key_;
};

class AircraftModel final : public DeviceModel {
 public:
  AircraftModel() = default;
  explicit AircraftModel(std::string key) : key_(std::move(key)) {}
  std::string Key() const override { return key_; }
  std::string Name() const override;
  // Empty for an aircraft outside the table.
  system::DockModel DockModel() const;
  system::CameraModel PayloadCameraModel() const;
  system::CameraModel FpvCameraModel() const;

 private:
  std::string key_;
};

// Published as its key.
void to_json(nlohmann::json& j, const AircraftModel& m);

// The model of a configured name ("M30T", in any letter case, not trimmed);
// "unknown model" for a name outside the table.
Result<AircraftModel> ParseAircraftModel(const std::string& name);

// The aircraft model's telemetry: its key and name, and its dock's key and
// name. ErrTypeConversion for a value that is no AircraftModel.
Result<property::Value> AircraftModelKeyDescription(const property::Value& v);
Result<property::Value> AircraftModelNameDescription(const property::Value& v);
Result<property::Value> DockModelKeyDescription(const property::Value& v);
Result<property::Value> DockModelNameDescription(const property::Value& v);

}  // namespace tarvo::dji::system
