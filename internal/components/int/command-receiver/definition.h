// The kind "command-receiver": any number of configured instances, each
// holding one command stream to the platform.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::command_receiver {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::command_receiver
