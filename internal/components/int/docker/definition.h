// The component kind "docker": the robot's Docker Engine as telemetry and
// services.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::docker {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::docker
