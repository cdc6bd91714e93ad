// The settings of the "tunnel" kind: the instance name, the log level (read
// and not used), one tunnel client per entry of "clients", and the bound of
// every host's channels, "maxChannelsPerHost".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "internal/components/int/tunnel/client.h"
#include "internal/components/int/tunnel/host.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::tunnel {

struct Settings {
  std::string name;
  double logLevel = 0;
  std::map<std::string, ClientConfig> clients;
  // The TCP connections to its target one host carries at most.
  std::uint64_t maxChannelsPerHost = kDefaultMaxChannels;
};

// Every value of the wrong JSON type refuses the settings: "failed to
// unmarshal config: <path>: <reason>".
const settings::Spec<Settings>& SettingsSpec();

}  // namespace tarvo::kinds::tunnel
