// The settings of the outward telemetry router, read from its
// configuration's "settings" map:
//
//   "name"          the instance name (only a non-empty text is taken)
//   "queueSize"     the most messages that may wait to be routed; when a new
//                   message finds the queue full, the oldest waiting one is
//                   dropped, and the newest always gets in. Absent (or -1):
//                   the queue is unbounded.
//   "queueTimeout"  a duration text ("500ms", "10s"): a message still waiting
//                   that long after it was queued is dropped. Absent, zero
//                   or negative: no deadline. A text that does not parse
//                   warns "could not parse queueTimeout" and sets no deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::telemetry_router_out {

struct Settings {
  std::string name;
  std::int64_t queueSize = -1;  // -1: unbounded
  std::chrono::nanoseconds queueTimeout{0};

  bool operator==(const Settings&) const = default;
};

const settings::Spec<Settings>& SettingsSpec();

// The settings of the map (anything but an object reads as {}).
Settings ReadSettings(const nlohmann::json& settings, const logging::Logger& log);

}  // namespace tarvo::kinds::telemetry_router_out
