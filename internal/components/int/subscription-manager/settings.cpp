/*
 * Builds the table that ties each settings key to its field of Settings, once, on the first call;
 * later calls return a reference to that same static object.
 */
#include "internal/components/int/subscription-manager/settings.h"

namespace tarvo::kinds::subscription_manager {

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name).Describe("The instance name; the kind when empty."),
      settings::Number("definitionsTimeout", &Settings::definitionsTimeout)
          .Default(60)
          .Describe("Seconds to wait for source definitions.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace tarvo::kinds::subscription_manager
