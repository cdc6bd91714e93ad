// The kind "control-receiver": any number of configured instances, each
// holding one robot-control stream to the platform.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::control_receiver {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::control_receiver
