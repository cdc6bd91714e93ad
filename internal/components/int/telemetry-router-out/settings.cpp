#include "internal/components/int/telemetry-router-out/settings.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::kinds::telemetry_router_out {

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name),
      settings::Int("queueSize", &Settings::queueSize)
          .Default(-1)
          .Range(-1, std::numeric_limits<std::int64_t>::max())
          .Describe("The most messages waiting to be routed (the oldest is dropped for a new one); -1: unbounded.")
          .OnMissing(settings::Policy::kSilent),
      // Its problems get the router's own warning below.
      settings::Duration("queueTimeout", &Settings::queueTimeout)
          .Default(std::chrono::nanoseconds(0))
          .Describe("How long a message may wait to be routed; zero: no limit.")
          .OnMissing(settings::Policy::kSilent)
          .OnInvalid(settings::Policy::kSilent),
  };
  return spec;
}

Settings ReadSettings(const nlohmann::json& settings, const logging::Logger& log) {
  if (!settings.is_object()) {
    return SettingsSpec().Read(settings, log);
  }
  auto decoded = SettingsSpec().Decode(settings, log);
  for (const auto& problem : decoded.problems) {
    if (problem.path == "queueTimeout" && !problem.missing) {
      const auto& value = settings["queueTimeout"];
      log.warn("could not parse queueTimeout",
               {{"err", problem.reason}, {"queueTimeout", value.is_string() ? value.get<std::string>() : canonical_json::LenientDump(value)}});
    }
  }
  return decoded.value;
}

}  // namespace tarvo::kinds::telemetry_router_out
