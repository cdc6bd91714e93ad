// The factory definition of the "system" kind.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::system {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::system
