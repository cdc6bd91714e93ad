// The kind "service-router-out": the mandatory outward service router, an
// older-generation component run through the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::service_router_out {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::service_router_out
