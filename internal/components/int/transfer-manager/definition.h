// The kind "transfer-manager": the mandatory component that admits, orders,
// throttles, retries and reports the agent's bulk transfers under named
// policies (manager.h).
#pragma once

#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::kinds::transfer_manager {

// A mandatory kind of the current generation, configured in "agent-settings".
factory::DefinitionPtr Definition();

}  // namespace tarvo::kinds::transfer_manager
