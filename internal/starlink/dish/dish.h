// The dish client: the agent's one link to a dish's local gRPC API
// ("/SpaceX.API.Device.Device/Handle", plain text). Each operation is one
// request envelope carrying one body and one response envelope; the answer's
// body is copied field by field into the agent's own records (absent
// sub-messages read as zeros). No retry, no cache, no state beyond the
// channel: several tasks may call one Client at once.
//
//   auto client = dish::Dial("127.0.0.1:9200");
//   auto status = (*client)->GetStatus(ctx);   // "starlink: Handle: ..." on failure
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace grpc {
class Channel;
}

namespace tarvo::kinds::starlink::dish {

inline constexpr char kDefaultAddress[] = "192.168.100.1:9200";
// The longest one request may take, whatever the caller's deadline.
inline constexpr std::chrono::seconds kRequestLimit{5};

struct Obstruction {
  bool CurrentlyObstructed = false;
  float FractionObstructed = 0;
  float TimeObstructed = 0;
  float ValidS = 0;
  float AvgProlongedObstructionDurationS = 0;
};

struct GPS {
  bool Valid = false;
  std::uint32_t Sats = 0;
};

struct Alerts {
  bool MotorsStuck = false;
  bool ThermalThrottle = false;
  bool ThermalShutdown = false;
  bool MastNotNearVertical = false;
  bool UnexpectedLocation = false;
  bool SlowEthernetSpeeds = false;
  bool Roaming = false;
  bool InstallPending = false;
  bool IsHeating = false;
};

struct Status {
  std::string DeviceID;
  std::string HardwareVersion;
  std::string SoftwareVersion;
  std::string CountryCode;
  std::uint64_t UptimeS = 0;
  float DownlinkThroughputBps = 0;
  float UplinkThroughputBps = 0;
  float PopPingLatencyMs = 0;
  float PopPingDropRate = 0;
  bool SNRAboveNoiseFloor = false;
  bool SNRPersistentlyLow = false;
  float SecondsToFirstNonemptySlot = 0;
  std::int32_t EthSpeedMbps = 0;
  float BoresightAzimuthDeg = 0;
  float BoresightElevationDeg = 0;
  bool StowRequested = false;
  dish::Obstruction Obstruction;
  dish::GPS GPS;
  dish::Alerts Alerts;
};

struct History {
  std::uint64_t Current = 0;
  std::vector<float> PopPingDropRate;
  std::vector<float> PopPingLatencyMs;
  std::vector<float> DownlinkThroughputBps;
  std::vector<float> UplinkThroughputBps;
};

struct Location {
  double Latitude = 0;
  double Longitude = 0;
  double AltitudeM = 0;
  double SigmaM = 0;
  double HorizontalSpeedMps = 0;
  double VerticalSpeedMps = 0;
};

struct DeviceInfo {
  std::string ID;
  std::string HardwareVersion;
  std::string SoftwareVersion;
  std::string CountryCode;
  std::int64_t GenerationNumber = 0;
  std::int32_t BootCount = 0;
};

struct DiagAlerts {
  bool DishIsHeating = false;
  bool DishThermalThrottle = false;
  bool DishThermalShutdown = false;
  bool PowerSupplyThermalThrottle = false;
  bool MotorsStuck = false;
  bool MastNotNearVertical = false;
  bool SlowEthernetSpeeds = false;
  bool SoftwareInstallPending = false;
  bool Obstructed = false;
};

struct DiagLocation {
  bool Enabled = false;
  double Latitude = 0;
  double Longitude = 0;
  double AltitudeM = 0;
  bool UncertaintyMetersValid = false;
  double UncertaintyMeters = 0;
  double GPSTimeS = 0;
};

struct DiagAlignment {
  float BoresightAzimuthDeg = 0;
  float BoresightElevationDeg = 0;
  float DesiredBoresightAzimuthDeg = 0;
  float DesiredBoresightElevationDeg = 0;
};

struct Diagnostics {
  std::string ID;
  std::string HardwareVersion;
  std::string SoftwareVersion;
  bool Stowed = false;
  DiagAlerts Alerts;
  DiagLocation Location;
  DiagAlignment Alignment;
};

// A record's JSON tree, members in field order; 32-bit floats hold the
// double nearest to their shortest text, so they encode as "0.1".
nlohmann::ordered_json ToJSON(const Status& record);
nlohmann::ordered_json ToJSON(const History& record);
nlohmann::ordered_json ToJSON(const Location& record);
nlohmann::ordered_json ToJSON(const DeviceInfo& record);
nlohmann::ordered_json ToJSON(const Diagnostics& record);

// The JSON text of a tree made by ToJSON; a number that is not finite fails
// ("json: unsupported value: NaN").
Result<std::string> EncodeJSON(const nlohmann::ordered_json& tree);

// A record as a payload value, encoded on demand (JSON in field order, CBOR
// with the same names).
std::shared_ptr<const types::PayloadObject> NewRecordValue(nlohmann::ordered_json tree);

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  tarvo::Status Close();

  Result<dish::Status> GetStatus(const Context& ctx);
  Result<dish::DeviceInfo> GetDeviceInfo(const Context& ctx);
  Result<dish::History> GetHistory(const Context& ctx);
  Result<dish::Location> GetLocation(const Context& ctx);
  Result<dish::Diagnostics> GetDiagnostics(const Context& ctx);
  // A dropped connection (Unavailable) counts as success: the dish goes down
  // to reboot before it answers.
  tarvo::Status Reboot(const Context& ctx);
  tarvo::Status Stow(const Context& ctx);
  tarvo::Status Unstow(const Context& ctx);

  class Impl;

 private:
  friend Result<std::unique_ptr<Client>> Dial(std::string_view address);
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Makes the client for address ("" is kDefaultAddress), plain text, without
// connecting: the first request opens the connection. Fails only for a
// target gRPC cannot use: "starlink: dial <address>: <cause>".
Result<std::unique_ptr<Client>> Dial(std::string_view address);

// The gRPC status code an error of the client carries anywhere in its chain.
std::optional<int> GrpcCodeOf(const Error& error);

}  // namespace tarvo::kinds::starlink::dish
