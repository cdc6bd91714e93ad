#include "internal/components/component-manager/agent-components/fill_registry.h"

namespace tarvo::agent_components {

using factory::DefinitionPtr;

std::vector<DefinitionPtr> AppendSets(const std::vector<DefinitionPtr>& always,
                                      const std::vector<DefinitionPtr>& edgeLinux,
                                      const std::vector<DefinitionPtr>& edgePosix,
                                      const std::vector<DefinitionPtr>& edge) {
  std::vector<DefinitionPtr> all;
  for (const auto* set : {&always, &edgeLinux, &edgePosix, &edge}) {
    all.insert(all.end(), set->begin(), set->end());
  }
  return all;
}

Result<factory::RegistryPtr> FillRegistry(const std::vector<DefinitionPtr>& definitions,
                                          const std::vector<factory::RegistryOption>& options) {
  auto registry = factory::NewRegistry(options);
  for (const auto& definition : definitions) {
    if (auto registered = registry->Register(definition->ID(), definition->Factory()); !registered) {
      return Fail(registered.error());
    }
  }
  return registry;
}

}  // namespace tarvo::agent_components
