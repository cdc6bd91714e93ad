#include "internal/components/component-manager/agent-components/agent_components.h"

#include <utility>

// The kinds' own headers, one per kind, in table order.

namespace tarvo::agent_components {
namespace {

using factory::DefinitionPtr;

// Every build. One line per kind, in table order, such as
//   subscription_manager::Definition(),
std::vector<DefinitionPtr> always() {
  return {};
}

// The edge build for a Linux host.
std::vector<DefinitionPtr> edgeLinux() {
  std::vector<DefinitionPtr> set;
#if defined(TARVO_EDGE_BUILD) && defined(__linux__)
  set = {};
#endif
  return set;
}

// The edge build for a POSIX host.
std::vector<DefinitionPtr> edgePosix() {
  std::vector<DefinitionPtr> set;
#if defined(TARVO_EDGE_BUILD) && defined(__unix__)
  set = {};
#endif
  return set;
}

// The edge build.
std::vector<DefinitionPtr> edge() {
  std::vector<DefinitionPtr> set;
#if defined(TARVO_EDGE_BUILD)
  set = {};
#endif
  return set;
}

}  // namespace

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

const std::vector<DefinitionPtr>& AgentComponents() {
  static const std::vector<DefinitionPtr> agentComponents = AppendSets(always(), edgeLinux(), edgePosix(), edge());
  return agentComponents;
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

Result<factory::RegistryPtr> GetFactoryRegistry(const std::vector<factory::RegistryOption>& options) {
  return FillRegistry(AgentComponents(), options);
}

}  // namespace tarvo::agent_components
