// The settings of a "plugin" instance:
//
//   "plugin"            the executable's path (the factory reads it)
//   "name"              the instance name; mandatory for plug-ins
//   "envVariables"      a map of environment entries for the plug-in: texts,
//                       booleans and numbers (numbers in their shortest
//                       general form: 1000000 gives 1e+06)
//   "logLevel"          a number: the verbosity (0 panic to 6 trace) of the
//                       component's own lines
//   "operationTimeout"  a duration text bounding the plug-in's answers (5s)
//
// The last three are read by the component with their own rules and log
// lines; their declarations carry them as they come.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::plugin {

struct Settings {
  std::string plugin;
  std::string name;
  nlohmann::json envVariables;
  nlohmann::json logLevel;
  nlohmann::json operationTimeout;
};

// The one declaration of the settings: their decoder and their schema.
const settings::Spec<Settings>& SettingsSpec();

}  // namespace tarvo::kinds::plugin
