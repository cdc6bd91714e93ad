// The "teltonika-rest" kind's settings, declared once: the decoder of the
// instance's "settings" object and the document the kind publishes for it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::teltonika {

inline constexpr std::chrono::seconds kDefaultPollInterval{2};
inline constexpr std::chrono::milliseconds kMinPollInterval{250};
// The router's factory login, used while the credentials store holds no
// "router" entry for the instance.
inline constexpr char kFactoryUsername[] = "admin";
inline constexpr char kFactoryPassword[] = "fjord52";

struct Config {
  // The modem the "mobile" topic reports; empty: the router's primary one.
  std::string modemId;
  std::string address;
  std::chrono::nanoseconds pollInterval{0};
  // A PEM file of the roots the router's certificate is checked against in
  // place of the host's store.
  std::string caCertPath;
  // The SHA-256 of the router's own certificate as 64 hexadecimal digits:
  // when given, exactly that certificate is accepted, without a chain or
  // name check, for routers whose certificate names no usable host.
  std::string certificateFingerprint;
  std::string defaultUsername = kFactoryUsername;
  std::string defaultPassword = kFactoryPassword;
};

const settings::Spec<Config>& SettingsSpec();

// The settings of a "settings" object (null or absent: none): a value of the
// wrong type, or a "pollInterval" that is neither a number nor a duration
// text, fails with "failed to unmarshal settings: " and the problem.
Result<Config> ParseSettings(const std::shared_ptr<const nlohmann::json>& settings,
                             const logging::Logger& log = logging::Nop());

// 2 s for zero or less, then at least 250 ms.
std::chrono::nanoseconds effectivePollInterval(std::chrono::nanoseconds configured);

}  // namespace tarvo::teltonika
