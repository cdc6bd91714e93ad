#include "main/agent_setup.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/component-manager/agent-components/agent_components.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/group/config_manager.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::entry {

void registerAgentEntries(const Context& ctx, const AgentEntries& entries) {
  registry::Register(ctx, types::NewTenant(entries.project, entries.callsign, entries.subsystem));
  registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(types::NewTarvoURIBuilder(
                              {.Project = entries.project, .Callsign = entries.callsign})));
  registry::Register(ctx, entries.instrumentation);
  if (entries.robotAuth != nullptr) {
    registry::Register(ctx, entries.robotAuth);
  }
  registry::Register(ctx, entries.paths);
  registry::Register(ctx, entries.config);

  auto tenant = tenant_logger::NewTenantLogger(entries.callsign, entries.project);
  registry::Register(ctx, tenant);
  registry::Register(ctx, std::make_shared<logging::Logger>(tenant->Root()));

  const logging::Logger tenant_log = *dependency::Get<logging::Logger>(ctx);
  registry::Register(ctx, entries.configManager(ctx, tenant_log));
}

void installComponentKinds() { component_manager::SetFactoryRegistryFunc(agent_components::GetFactoryRegistry); }

Result<std::shared_ptr<component_manager::ComponentManager>> newAgentComponentManager(
    const Context& ctx, const std::vector<component_manager::Option>& options) {
  std::vector<component_manager::Option> all = {
      component_manager::WithRegistryOptions({factory::WithBlacklist({"diag-tenant"})})};
  all.insert(all.end(), options.begin(), options.end());
  return component_manager::New(ctx, all);
}

}  // namespace tarvo::entry
