// The factory definition of the "nut" kind.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::nut {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::nut
