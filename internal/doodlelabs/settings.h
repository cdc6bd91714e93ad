// The "doodlelabs-ubus" kind's settings, declared once: the decoder of the
// instance's "settings" object and the document the kind publishes for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::doodlelabs {

inline constexpr std::chrono::milliseconds kDefaultInterval{2500};
inline constexpr std::chrono::seconds kDefaultScanTimeout{30};
inline constexpr std::int64_t kDefaultFairSignalDbm = -70;
inline constexpr char kDefaultPathTarget[] = "8.8.8.8";

// The Wi-Fi station of the radio, under "wifi".
struct wifiSettings {
  std::string device;
  std::chrono::nanoseconds scanTimeout{0};
  std::int64_t fairSignalDbm = 0;
  std::string pathTarget;
};

struct configSettings {
  // Zero or negative: 2.5 s, applied where each is used.
  std::chrono::nanoseconds radioPollingInterval{0};
  std::chrono::nanoseconds telemetryInterval{0};
  std::string radioIP;
  std::string model;
  // Absent: no Wi-Fi station features. Its defaults are written while it is
  // read.
  std::optional<wifiSettings> wifi;
  // A PEM file of the roots the radio's certificate is checked against in
  // place of the host's store.
  std::string caCertPath;
  // The SHA-256 of the radio's own certificate as 64 hexadecimal digits:
  // when given, exactly that certificate is accepted, without a chain or
  // name check, for radios whose certificate names no usable host.
  std::string certificateFingerprint;
  // The manufacturer's login, used while the credentials store holds no
  // "radio" entry for the instance.
  std::string defaultUsername;
  std::string defaultPassword;
};

const settings::Spec<configSettings>& SettingsSpec();

// The settings of a "settings" object (null or absent: none): a value of the
// wrong type, or a duration that is neither a number nor a duration text,
// fails with "failed to unmarshal settings: " and the problem.
Result<configSettings> ParseSettings(const std::shared_ptr<const nlohmann::json>& settings,
                                     const logging::Logger& log = logging::Nop());

// The period of the device reader and of the telemetry loop: 2.5 s for zero
// or less.
std::chrono::nanoseconds effectiveInterval(std::chrono::nanoseconds configured);

}  // namespace tarvo::doodlelabs
