// The table of every component kind the agent can run, and GetFactoryRegistry,
// which turns the table into a factory registry for one component manager.
//
// The table is kind_table.txt beside this file: one line per kind, naming its
// set and its folder, in table order. The kinds come in four sets, appended
// in the order always, edgeLinux, edgePosix, edge (each in its own order) to
// make agentComponents: always is in every build; the three edge sets only in
// the edge build (the CMake option TARVO_EDGE_BUILD, on by default),
// edgeLinux only for a Linux host and edgePosix only for a POSIX host.
//
// Each kind's folder declares its own definition (name, factory type, create
// function) next to its component; the table only lists the definitions.
// Adding a kind is its folder (internal/components/int/<kind> or
// ext/<kind>, built by tarvo_component_kind) and its one line in the table.
#pragma once

#include <string>
#include <vector>

#include "corelib/core/error.h"
#include "internal/components/component-manager/agent-components/fill_registry.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::agent_components {

// The kinds of this build, in table order. Complete before anything calls
// GetFactoryRegistry; never changes afterwards.
const std::vector<factory::DefinitionPtr>& AgentComponents();

// A new registry with the options, holding a new factory for every kind of
// the table. Registries share nothing but the immutable definitions, so each
// has its own one-instance limits.
Result<factory::RegistryPtr> GetFactoryRegistry(const std::vector<factory::RegistryOption>& options);

}  // namespace tarvo::agent_components
