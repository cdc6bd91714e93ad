// The agent's wiring, shared by the daemon and the in-process harness of the
// tests that run the agent: the kind table as the component manager's
// factory-registry builder and the agent's own component manager. The
// registry entries of the robot identity are tenant::registerAgentEntries
// (internal/setup/tenant).
//
//   installComponentKinds();
//   tenant::registerAgentEntries(ctx, {.project = ..., .configManager = ...});
//   auto manager = newAgentComponentManager(ctx);
//   (*manager)->Start(ctx);
#pragma once

#include <memory>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/component-manager/component_manager.h"

namespace tarvo::entry {

// Installs the kind table as the component manager's factory-registry
// builder; only the first call in a process has an effect.
void installComponentKinds();

// The agent's own component manager, registered in ctx's registry: the kind
// "diag-tenant" refused, then the options.
Result<std::shared_ptr<component_manager::ComponentManager>> newAgentComponentManager(
    const Context& ctx, const std::vector<component_manager::Option>& options = {});

}  // namespace tarvo::entry
