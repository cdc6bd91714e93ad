/*
 * Declares both settings in a function-local static, built on the first call and then shared by
 * reference.
 */
#include "testing/kinds/echo/settings.h"

namespace tarvo::kinds::echo {

using namespace std::chrono_literals;

// The defaults here repeat the member initializers of Settings; change both together, since the
// tests compare them.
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

}  // namespace tarvo::kinds::echo
