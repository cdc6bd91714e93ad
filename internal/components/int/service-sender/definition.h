// The kind "service-sender": calls to services of other robots through a
// service gateway, an older-generation component run through the manager's
// adaptor; any number of instances, each towards one gateway.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::service_sender {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::service_sender
