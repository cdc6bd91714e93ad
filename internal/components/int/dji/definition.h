// The component kind "dji": one dock and its aircraft over the dock's MQTT
// broker, with every DJI manager, as one component.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::dji {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::dji
