// The component kind "conversion".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::conversion {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::conversion
