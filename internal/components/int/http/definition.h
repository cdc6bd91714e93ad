// The component kind "http".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::http {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::http
