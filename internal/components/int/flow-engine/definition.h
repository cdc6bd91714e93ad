// The kind "flow-engine": always created, one live instance; the flow
// definitions, runs, restarts, topics and services of the flow runtime.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::flow_engine {

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::flow_engine
