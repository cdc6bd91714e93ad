// The component kind "shell": terminal sessions over WebRTC data channels
// and the one-shot command service.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::shell {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::shell
