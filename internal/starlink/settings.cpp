/*
 * Declares the kind's two text settings, name and address, in one spec that SettingsSpec hands
 * out.
 */
#include "internal/starlink/settings.h"

#include "internal/starlink/dish/dish.h"

namespace tarvo::kinds::starlink {

const settings::Spec<Settings>& SettingsSpec() {
  using settings::Policy;
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const settings::Spec<Settings> spec(
      settings::String("name", &Settings::Name)
          .Default("")
          .Describe("The instance name.")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kSilent),
      settings::String("address", &Settings::Address)
          .Default("")
          .Describe(std::string("The dish's gRPC target; empty: ") + dish::kDefaultAddress + ".")
          .OnMissing(Policy::kSilent)
          .OnInvalid(Policy::kSilent));
  return spec;
}

}  // namespace tarvo::kinds::starlink
