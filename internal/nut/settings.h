// The "nut" kind's settings, declared once: the decoder of the instance's
// "settings" object and the document the kind publishes for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::nut {

inline constexpr char kDefaultHost[] = "127.0.0.1";
inline constexpr std::int32_t kDefaultPort = 3493;
inline constexpr std::chrono::seconds kDefaultInterval{5};
inline constexpr std::chrono::seconds kMinInterval{1};
inline constexpr std::int32_t kDefaultMaxUnits = 256;

struct Settings {
  std::string Host = kDefaultHost;
  std::int32_t Port = kDefaultPort;
  // Empty: the units are discovered from the server's listing.
  std::vector<std::string> UPSNames;
  // The topics' default interval, each client's per-line time-out, the
  // shortest discovery pause and the producers' skip floor.
  std::chrono::nanoseconds Interval = kDefaultInterval;
  bool UseAuth = false;
  // The most discovered units one instance keeps (and advertises) at once.
  std::int32_t MaxUnits = kDefaultMaxUnits;
};

const settings::Spec<Settings>& SettingsSpec();

// The settings of a "settings" object (null or absent: none): every key
// given replaces its default, a value of the wrong type fails with "failed to
// unmarshal settings: " and the reason, as does a unit bound below 1; then an
// empty host is the default host, port 0 the default port and an interval
// below 1 s is 1 s.
Result<Settings> ParseSettings(const std::shared_ptr<const nlohmann::json>& settings,
                               const logging::Logger& log = logging::Nop());

}  // namespace tarvo::nut
