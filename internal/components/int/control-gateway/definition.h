// The component kind "control-gateway": the on-site robot-control gateway.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::control_gateway {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::control_gateway
