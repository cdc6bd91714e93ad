// The component kind "leica": one laser scanner over its gRPC API.
#pragma once

#include "internal/components/component-manager/factory/factory.h"
#include "internal/components/int/leica/component.h"

namespace tarvo::kinds::leica {

// The kind with the installation's static resource directory.
factory::DefinitionPtr Definition();
// The same with the integrator pair looked for elsewhere (tests).
factory::DefinitionPtr Definition(C::Options options);

}  // namespace tarvo::kinds::leica
