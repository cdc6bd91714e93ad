// The "mavlink" kind's definition.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::mavlink {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::mavlink
