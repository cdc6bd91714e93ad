// The kind "telemetry-router-out": the mandatory outward telemetry router,
// an older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::telemetry_router_out {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::telemetry_router_out
