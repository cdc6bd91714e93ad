// The kind "telemetry-router-in": the mandatory inward telemetry router, an
// older-generation component run through the manager's adaptor. It keeps the
// component's context for its registry lookups.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::telemetry_router_in {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::telemetry_router_in
