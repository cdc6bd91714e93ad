// The kind "spot": one Spot robot connected to the agent, an older-generation
// component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::spot {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::spot
