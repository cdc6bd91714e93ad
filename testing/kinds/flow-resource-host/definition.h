// The kind "flow-resource-host": the flow engine's side of the flow resource
// manager, for tests only and never in the agent's kind table. It reads the
// flow definitions of its setting "definitions" (flow ID to definition, as
// the engine's "loadDefinitions" service takes them), hands them to a
// resource manager in replace mode and runs the manager's loop, so the
// definitions' files are fetched through the transfer manager and their
// status topics "flows/<id>" published on this component. The flow engine
// kind replaces it.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::flow_resource_host {

inline constexpr const char* kKind = "flow-resource-host";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::flow_resource_host
