// The settings of the "subscription-manager" instance, from its
// configuration's "settings" map:
//
//   "name"                the instance name, when given and not empty
//   "definitionsTimeout"  seconds (default 60); kept and logged, read by
//                         nothing else
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::subscription_manager {

struct Settings {
  std::string name;
  double definitionsTimeout = 60;

  bool operator==(const Settings&) const = default;
};

const settings::Spec<Settings>& SettingsSpec();

}  // namespace tarvo::kinds::subscription_manager
