#include "testing/kinds/echo/settings.h"

#include <nlohmann/json.hpp>

namespace tarvo::kinds::echo {

using namespace std::chrono_literals;

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::String("prefix", &Settings::prefix)
          .Default("")
          .Describe("Text put before every echoed request.")
          .OnMissing(settings::Policy::kSilent),
      settings::Duration("interval", &Settings::interval)
          .Default(1s)
          .Describe("Time between two \"ticks\" messages.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

Settings ReadSettings(const nlohmann::json& settings, const logging::Logger& log) {
  // A map that is not an object is the same as no settings: the component
  // manager hands over whatever the document held.
  if (!settings.is_object()) {
    return SettingsSpec().Defaults();
  }
  return SettingsSpec().Decode(settings, log).value;
}

}  // namespace tarvo::kinds::echo
