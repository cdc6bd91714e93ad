// The component kind "telemetry-gateway": the on-site telemetry gateway.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::telemetry_gateway {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::telemetry_gateway
