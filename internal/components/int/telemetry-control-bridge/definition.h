// The kind "telemetry-control-bridge": configured telemetry sources re-sent
// as control messages. A singleton, an older-generation component run through
// the manager's adaptor; it keeps the component's context for its registry
// lookups.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::telemetry_control_bridge {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::telemetry_control_bridge
