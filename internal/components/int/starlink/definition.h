// The factory definition of the "starlink" kind.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::starlink {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::starlink
