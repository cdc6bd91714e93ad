#include "main/agent_setup.h"

#include "internal/components/component-manager/agent-components/agent_components.h"

namespace tarvo::entry {

void installComponentKinds() { component_manager::SetFactoryRegistryFunc(agent_components::GetFactoryRegistry); }

Result<std::shared_ptr<component_manager::ComponentManager>> newAgentComponentManager(
    const Context& ctx, const std::vector<component_manager::Option>& options) {
  std::vector<component_manager::Option> all = {
      component_manager::WithRegistryOptions({factory::WithBlacklist({"diag-tenant"})})};
  all.insert(all.end(), options.begin(), options.end());
  return component_manager::New(ctx, all);
}

}  // namespace tarvo::entry
