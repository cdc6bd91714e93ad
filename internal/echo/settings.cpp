/*
 * Binds the two settings fields to their names, limits and defaults in one spec.
 */
#include "internal/echo/settings.h"

namespace tarvo::echo {

using namespace std::chrono_literals;

const settings::Spec<Settings>& SettingsSpec() {
  // Built on the first call and shared afterwards, so the returned reference stays valid for later
  // callers.
  static const settings::Spec<Settings> spec{
      settings::String("address", &Settings::address)
          .Describe("The echo device's TCP address, host:port.")
          .MinLength(1)
          .Required(),
      settings::Duration("timeout", &Settings::timeout)
          .Default(5s)
          .Min(1ms)
          .Describe("How long one request to the device may take.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace tarvo::echo
