// The kind "map": one instance at most; the robot's dynamic maps with their
// adapters, event topics and services.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::map {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::map
