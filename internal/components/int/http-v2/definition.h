// The component kind "http-v2".
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::http_v2 {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::http_v2
