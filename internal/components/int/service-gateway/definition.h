// The component kind "service-gateway": the on-site service-call gateway.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::service_gateway {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::service_gateway
