#include "internal/components/component-manager/agent-components/agent_components.h"

#include "internal/components/component-manager/agent-components/table.h"

namespace tarvo::agent_components {

const std::vector<factory::DefinitionPtr>& AgentComponents() {
  static const std::vector<factory::DefinitionPtr> agentComponents =
      AppendSets(table::always(), table::edgeLinux(), table::edgePosix(), table::edge());
  return agentComponents;
}

Result<factory::RegistryPtr> GetFactoryRegistry(const std::vector<factory::RegistryOption>& options) {
  return FillRegistry(AgentComponents(), options);
}

}  // namespace tarvo::agent_components
