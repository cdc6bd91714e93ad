// The kind "control-sender": any number of configured instances, each a
// member of the registry's ControlSender group.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::control_sender {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::control_sender
