/*
 * Builds a tenant's configuration manager and fills a context's registry with the entries of one
 * robot identity. Registering and creating are interleaved: the tenant logger goes in before the
 * manager is made, because the caller's factory receives the logger read back from that same
 * registry. SetupTenant only returns its manager and leaves registering it to the caller.
 */
#include "internal/setup/tenant/tenant.h"

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/auth/robot_auth.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/config/internal/remote/edmund.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/tenant-logger/tenant_logger.h"

namespace tarvo::tenant {

std::shared_ptr<config::ConfigManager> SetupTenant(const Context& ctx, const logging::Logger& log, bool local) {
  const logging::Logger manager_log = log.with({{"component", "config-manager"}});
  manager_log.trace("starting config system...");
  auto manager = config::NewManager(
      ctx, manager_log, {config::WithLocalMode(local), config::WithRemoteManager(config::remote::EdmundManagerFactory())});
  manager_log.trace("started config system");
  return manager;
}

void registerAgentEntries(const Context& ctx, const AgentEntries& entries) {
  registry::Register(ctx, types::NewTenant(entries.project, entries.callsign, entries.subsystem));
  registry::Register(ctx, std::shared_ptr<types::TarvoURIBuilder>(types::NewTarvoURIBuilder(
                              {.Project = entries.project, .Callsign = entries.callsign})));
  registry::Register(ctx, entries.instrumentation);
  // A null holder is skipped, so that no entry holding a null pointer is registered.
  if (entries.robotAuth != nullptr) {
    registry::Register(ctx, entries.robotAuth);
  }
  registry::Register(ctx, entries.paths);
  registry::Register(ctx, entries.config);

  auto tenant = tenant_logger::NewTenantLogger(entries.callsign, entries.project);
  registry::Register(ctx, tenant);
  registry::Register(ctx, std::make_shared<logging::Logger>(tenant->Root()));

  // The factory runs last because it gets the same ctx and may look up what was registered above.
  // An empty configManager makes the call below throw std::bad_function_call.
  const logging::Logger tenant_log = *dependency::Get<logging::Logger>(ctx);
  registry::Register(ctx, entries.configManager(ctx, tenant_log));
}

}  // namespace tarvo::tenant
