// The kind "tenant": a further robot identity served by this agent, with its
// own registry, configuration, token and child component manager. The
// instance name is the setting "name", so one agent may run several.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::tenant {

inline constexpr const char* kKind = "tenant";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::tenant
