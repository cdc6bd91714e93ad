// The kind "telemetry-receiver": other robots' telemetry for local
// subscribers, through the platform's telemetry gateway. A base kind (one
// instance per configured item), an older-generation component run through
// the manager's adaptor.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::telemetry_receiver {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::telemetry_receiver
