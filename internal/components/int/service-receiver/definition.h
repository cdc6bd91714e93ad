// The kind "service-receiver": the platform's service-call stream, an
// older-generation component run through the manager's adaptor; any number
// of instances, each with its own name and gateway.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::service_receiver {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::service_receiver
