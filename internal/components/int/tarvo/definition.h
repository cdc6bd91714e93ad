// The kind "tarvo": the mandatory agent status component, an older-generation
// component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::tarvo {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::tarvo
