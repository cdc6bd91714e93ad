// The kind "spot-host": the Spot connection's sub-clients hosted as the Spot
// component will host them, for tests only and never in the agent's kind
// table. Each Spot issue adds the sub-clients it builds; the Spot component
// kind replaces it.
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::spot_host {

inline constexpr const char* kKind = "spot-host";

factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::spot_host
