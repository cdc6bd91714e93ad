// The "doodlelabs-ubus" kind's line of the factory table.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::doodlelabs_ubus {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::doodlelabs_ubus
