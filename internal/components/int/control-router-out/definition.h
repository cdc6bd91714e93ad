// The kind "control-router-out": the mandatory outward control router, an
// older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::control_router_out {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::control_router_out
