#include "internal/setup/tenant/tenant.h"

#include "internal/config/internal/remote/edmund.h"

namespace tarvo::tenant {

std::shared_ptr<config::ConfigManager> SetupTenant(const Context& ctx, const logging::Logger& log, bool local) {
  const logging::Logger manager_log = log.with({{"component", "config-manager"}});
  manager_log.trace("starting config system...");
  auto manager = config::NewManager(
      ctx, manager_log, {config::WithLocalMode(local), config::WithRemoteManager(config::remote::EdmundManagerFactory())});
  manager_log.trace("started config system");
  return manager;
}

}  // namespace tarvo::tenant
