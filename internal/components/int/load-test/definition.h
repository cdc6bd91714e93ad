// The factory definition of the "load-test" kind.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::load_test {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::load_test
