// Direct remote control of the aircraft. "drc/control/start" grabs the
// flight authority and puts the dock into direct control mode, naming the
// broker of the fast link and the rates of the aircraft's pushes; while it is
// on, the latest stick command of the control endpoint "drc/control" goes to
// the aircraft at a fixed rate as "stick_control", beside a heartbeat every
// second. "drc/control/stop" ends both and leaves the mode. The aircraft's
// pushes (state, obstacle sensing, link delay, heartbeat) and the dock's link
// state become telemetry under "drc/".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/config/helpers/credentials.h"
#include "internal/dji/messaging/v1/router/router.h"
#include "internal/dji/mqtt/socket.h"
#include "internal/dji/shared/component.h"

namespace tarvo::dji::drc {

inline constexpr int kDefaultControlFrequency = 10;
inline constexpr int kMaxControlFrequency = 50;

struct ControlConfig {
  mqtt::Config Mqtt;  // the broker handed to the dock for the link
  int OsdFrequency = 10;
  int HsiFrequency = 5;
  int ControlFrequency = kDefaultControlFrequency;  // stick messages a second, 1 to 50
  // The longest a command holds, whatever its duration asks: a command
  // outlives the operator's link by no more than this.
  std::chrono::nanoseconds MaxHold{std::chrono::seconds(2)};
};

struct Config {
  bool Enabled = false;
  ControlConfig Control;
};

// Never fails; numbers are truncated toward zero.
Config Configure(shared::Component& cmpt, const nlohmann::json& settings, const config::helpers::Credentials& creds);
// As Configure, with the broker's user and password given directly.
Config Configure(shared::Component& cmpt, const nlohmann::json& settings, std::string user, std::string password);

// Stick deflections, -1 to 1.
struct StickControlDown {
  double Yaw = 0;
  double Pitch = 0;
  double Roll = 0;
  double Throttle = 0;
  double GimbalPitch = 0;
  std::int64_t Seq = 0;  // left out when 0
};

// A command of "drc/control": the sticks, held for Duration nanoseconds.
struct StickControlRequest : StickControlDown {
  std::int64_t Duration = 0;
};
void from_json(const nlohmann::json& j, StickControlRequest& r);

// A deflection as the aircraft reads it: 364 (-1) to 1684 (1), 1024 at rest.
// Values outside -1 to 1 count as full deflection.
int StickValue(double deflection);
// The "stick_control" data of a command.
std::string StickControlData(const StickControlDown& sticks);

// The broker address without its scheme, and whether the link uses TLS.
std::string BrokerAddress(std::string_view endpoint);
bool BrokerTls(std::string_view endpoint);
// The "drc_mode_enter" data; expire is in Unix seconds.
std::string DrcModeEnterData(const ControlConfig& cfg, const std::string& aircraftSn, std::int64_t expire);

// The aircraft's state pushed over the link.
struct OsdInfo {
  double AttitudeHead = 0, Elevation = 0, GimbalPitch = 0, GimbalRoll = 0, GimbalYaw = 0, Height = 0,
         HomeDistance = 0, Latitude = 0, Longitude = 0, HorizontalSpeed = 0, SpeedX = 0, SpeedY = 0, SpeedZ = 0,
         UltrasonicHeight = 0, VerticalSpeed = 0, WindDirection = 0, WindSpeed = 0;
};
void to_json(nlohmann::json& j, const OsdInfo& o);
void from_json(const nlohmann::json& j, OsdInfo& o);
// The published form: the dock's keys in the order of the fields above (a
// JSON tree would sort them).
nlohmann::ordered_json OrderedForm(const OsdInfo& o);

struct HeartbeatInfo {
  std::int64_t Seq = 0;
  std::int64_t Timestamp = 0;  // Unix milliseconds
};
void to_json(nlohmann::json& j, const HeartbeatInfo& h);
void from_json(const nlohmann::json& j, HeartbeatInfo& h);

// The dock's link state.
enum class State : std::int64_t { kDisconnected = 1, kConnecting = 2, kConnected = 3 };
std::string_view StateDescription(State s);

struct Options {
  std::chrono::steady_clock::duration HeartbeatPeriod{std::chrono::seconds(1)};
  std::chrono::steady_clock::duration HeartbeatWatchdog{std::chrono::seconds(2)};
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Runs the parts until ctx ends; returns at once when not enabled.
  virtual Status Start(const Context& ctx) = 0;
  // Runs the dock's link-state property until ctx ends.
  virtual void StartProperties(const Context& ctx) = 0;
};

std::shared_ptr<Manager> New(const Config& cfg, std::shared_ptr<shared::Component> cmpt,
                             std::shared_ptr<router::Router> router, Options options = {});

}  // namespace tarvo::dji::drc
