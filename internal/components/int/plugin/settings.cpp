#include "internal/components/int/plugin/settings.h"

namespace tarvo::kinds::plugin {

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::String("plugin", &Settings::plugin)
          .Default("")
          .Describe("The plug-in executable's path.")
          .OnMissing(settings::Policy::kSilent),
      settings::InstanceName(&Settings::name),
      settings::Json("envVariables", &Settings::envVariables)
          .Describe("Environment entries for the plug-in: a map of texts, booleans and numbers.")
          .OnMissing(settings::Policy::kSilent),
      settings::Json("logLevel", &Settings::logLevel)
          .Describe("The verbosity of the component's own log lines, 0 (panic) to 6 (trace).")
          .OnMissing(settings::Policy::kSilent),
      settings::Json("operationTimeout", &Settings::operationTimeout)
          .Describe("How long the plug-in is given to answer a bounded call, as a duration text such as 5s.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

}  // namespace tarvo::kinds::plugin
