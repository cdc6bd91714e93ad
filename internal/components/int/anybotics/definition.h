// The component kind "anybotics": one legged robot over its gRPC API.
#pragma once

#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/anybotics/component.h"

namespace tarvo::kinds::anybotics {

// The kind with the installation's static resource directory.
factory::DefinitionPtr Definition();
// The same with the default client pair looked for elsewhere (tests).
factory::DefinitionPtr Definition(C::Options options);

}  // namespace tarvo::kinds::anybotics
