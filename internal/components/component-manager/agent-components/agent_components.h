// The table of every component kind the agent can run, and GetFactoryRegistry,
// which turns the table into a factory registry for one component manager.
//
// The kinds come in four sets, appended in the order always, edgeLinux,
// edgePosix, edge (each in its own order) to make agentComponents: always is
// in every build; the three edge sets only in the edge build (the CMake
// option TARVO_EDGE_BUILD, on by default), edgeLinux only for a Linux host
// and edgePosix only for a POSIX host.
//
// Each kind's module declares its own definition (name, factory type, create
// function) next to its component; the table only lists the definitions.
// Adding a kind is one line in its set in agent_components.cpp (with the
// include of the kind's header) and its own folder, whose CMakeLists.txt
// links its library into tarvo_agent_components.
#pragma once

#include <vector>

#include "corelib/core/error.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::agent_components {

// The kinds of this build, in table order. Complete before anything calls
// GetFactoryRegistry; never changes afterwards.
const std::vector<factory::DefinitionPtr>& AgentComponents();

// A new registry with the options, holding a new factory for every kind of
// the table. Registries share nothing but the immutable definitions, so each
// has its own one-instance limits.
Result<factory::RegistryPtr> GetFactoryRegistry(const std::vector<factory::RegistryOption>& options);

// A new registry with the options, filled with a new factory of each
// definition in list order. The first registration error ends it: no
// registry, that error.
Result<factory::RegistryPtr> FillRegistry(const std::vector<factory::DefinitionPtr>& definitions,
                                          const std::vector<factory::RegistryOption>& options);

// The sets appended in table order.
std::vector<factory::DefinitionPtr> AppendSets(const std::vector<factory::DefinitionPtr>& always,
                                               const std::vector<factory::DefinitionPtr>& edgeLinux,
                                               const std::vector<factory::DefinitionPtr>& edgePosix,
                                               const std::vector<factory::DefinitionPtr>& edge);

}  // namespace tarvo::agent_components
