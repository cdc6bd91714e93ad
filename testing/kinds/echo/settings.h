// The settings of an "echo" instance, read from its configuration's
// "settings" map before the component runs:
//
//   "prefix"    text put before every echoed request (default "")
//   "interval"  duration text between two "ticks" messages (default "1s";
//               zero or negative means the default)
//
// Both are optional: a missing one takes its default silently; a value of the
// wrong type or an unreadable duration is replaced by its default with the
// warning "invalid setting, using its default".
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::echo {

struct Settings {
  std::string prefix;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);

  bool operator==(const Settings&) const = default;
};

// The one declaration of the settings: their decoder and their schema.
const settings::Spec<Settings>& SettingsSpec();

}  // namespace tarvo::kinds::echo
