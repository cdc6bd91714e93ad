#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::plugin {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::plugin
