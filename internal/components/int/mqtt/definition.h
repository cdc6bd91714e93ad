// The factory definition of the kind "mqtt".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::mqtt {

// Declares the groups "agent-settings" (the settings schema, "$id" "mqtt")
// and "credentials" (where the device credential "broker" is kept).
factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::mqtt
