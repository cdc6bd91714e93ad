// Filling a factory registry from a list of kind definitions: the step that
// GetFactoryRegistry runs over the kind table, also for tables of tests.
#pragma once

#include <vector>

#include "corelib/core/error.h"
#include "internal/components/component-manager/factory/factory.h"

namespace tarvo::agent_components {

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
