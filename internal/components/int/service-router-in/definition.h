// The kind "service-router-in": the mandatory inward service router, an
// older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::service_router_in {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::service_router_in
