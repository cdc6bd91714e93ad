// The simulation manager: one switch for the whole component, whether the
// flights the agent sends to the dock are flown as the dock's simulated
// flights, and from which position the simulated aircraft takes off. Take-off
// and mission start put its ServiceParams into their requests under
// "simulate_mission". It offers "simulation/enable" and "simulation/disable"
// and publishes "simulation/isEnabled" every period and at once after each
// change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/dji/functions/system/manager.h"
#include "internal/dji/shared/component.h"
#include "internal/dji/shared/property/convert.h"

namespace tarvo::dji::simulation {

// The parsed "simulation" section. Positions are read only with auto start.
struct Config {
  bool AutoStartEnabled = false;
  std::optional<double> AutoStartLatitude;   // -90..90; none: the dock's
  std::optional<double> AutoStartLongitude;  // -180..180; none: the dock's
  std::optional<double> AutoStartAltitude;   // none: the dock's
};
void to_json(nlohmann::json& j, const Config& c);

// The request of "simulation/enable"; absent and null members count as not
// given.
struct EnableParams {
  std::optional<double> Latitude;
  std::optional<double> Longitude;
  std::optional<double> Altitude;
};
void to_json(nlohmann::json& j, const EnableParams& p);
void from_json(const nlohmann::json& j, EnableParams& p);

// The simulation block of the dock's take-off and mission requests.
struct ServiceParams {
  std::uint8_t IsEnabled = 0;  // "is_enable"
  double Latitude = 0;         // "latitude"
  double Longitude = 0;        // "longitude"
  double Altitude = 0;         // "altitude"
  friend bool operator==(const ServiceParams&, const ServiceParams&) = default;
};
void to_json(nlohmann::json& j, const ServiceParams& p);

class Manager {
 public:
  virtual ~Manager() = default;
  // Switches simulation off and clears the position override.
  virtual void Disable() = 0;
  // Switches simulation on; the given position (none: the dock's) replaces
  // the override. A rejected position changes nothing.
  virtual Status Enable(const std::optional<EnableParams>& params) = 0;
  virtual bool IsEnabled() = 0;
  // The block for a dock request, made now: each part of the position not
  // overridden is the dock's current one. All zero while off.
  virtual simulation::ServiceParams ServiceParams() = 0;
  // Runs the telemetry and the services until ctx ends.
  virtual Status Start(const Context& ctx) = 0;
};

// Where the dock's position comes from.
using PositionSource = std::function<property::Position()>;

// Fails on positions out of range or given without their pair.
Result<Config> Configure(shared::Component& cmpt, const nlohmann::json& settings);

// A period of zero or less sends the topic every second.
std::shared_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<system::Manager> sys, std::chrono::steady_clock::duration period);
std::shared_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt, PositionSource position,
                             std::chrono::steady_clock::duration period);

}  // namespace tarvo::dji::simulation
