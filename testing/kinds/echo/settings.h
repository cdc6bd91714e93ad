// The settings of an "echo" instance, read from its configuration's
// "settings" map before the component runs:
//
//   "prefix"    text put before every echoed request (default "")
//   "interval"  duration text between two "ticks" messages (default "1s";
//               zero or negative means the default)
//
// A value of the wrong type or an unreadable duration is replaced by its
// default with a warning "invalid setting, using its default".
#pragma once

#include <chrono>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"

namespace tarvo::kinds::echo {

struct Settings {
  std::string prefix;
  std::chrono::nanoseconds interval = std::chrono::seconds(1);

  bool operator==(const Settings&) const = default;
};

// The settings of the map (null or anything but an object reads as {}).
Settings ReadSettings(const nlohmann::json& settings, const logging::Logger& log);

}  // namespace tarvo::kinds::echo
