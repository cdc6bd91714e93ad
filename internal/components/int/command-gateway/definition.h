// The component kind "command-gateway": the on-site command gateway.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::command_gateway {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::command_gateway
