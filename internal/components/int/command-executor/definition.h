// The kind "command-executor": always created, one live instance, the
// provider of the registry's Commandable.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::command_executor {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::command_executor
