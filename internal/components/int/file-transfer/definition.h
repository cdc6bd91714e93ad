// The component kind "file-transfer": the agent's side of the platform's
// cloud file service.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::file_transfer {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::file_transfer
