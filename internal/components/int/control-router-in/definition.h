// The kind "control-router-in": the mandatory inward control router, an
// older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::control_router_in {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::control_router_in
