// The "teltonika-rest" kind's line of the factory table.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::teltonika_rest {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::teltonika_rest
