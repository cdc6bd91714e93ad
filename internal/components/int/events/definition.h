// The kind "events": always created, one live instance; telemetry of this
// robot turned into events and local actions.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::events {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::events
