// The component kind "provisioner": recipes applied at boot and on request.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::provisioner {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::provisioner
