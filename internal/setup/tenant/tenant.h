// The configuration system of one robot identity (a tenant): its
// configuration manager, made when a registration finishes and when the
// daemon starts; and the registry entries of one identity, which the daemon
// registers for the agent's own robot and a tenant component for its tenant.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::auth {
class RobotAuth;
}  // namespace tarvo::auth
namespace tarvo::instrumentation {
class Instrumentation;
}  // namespace tarvo::instrumentation

namespace tarvo::tenant {

// A new configuration manager for ctx's tenant, logging with "component" =
// "config-manager"; the groups it manages remotely are pushed over the
// configuration stream, and in local mode groups whose management is
// automatic are not managed by the platform. It lives as long as ctx.
std::shared_ptr<config::ConfigManager> SetupTenant(const Context& ctx, const logging::Logger& log, bool local);

// What registerAgentEntries registers.
struct AgentEntries {
  // The robot identity.
  std::string project;
  std::string callsign;
  std::string subsystem;
  // The instrumentation hub: the provider of the registry's proxy.
  std::shared_ptr<instrumentation::Instrumentation> instrumentation;
  // The identity holder, registered as RobotAuth and Auther; none when null.
  std::shared_ptr<auth::RobotAuth> robotAuth;
  std::shared_ptr<types::Paths> paths;
  // The static configuration.
  std::shared_ptr<types::Config> config;
  // Makes the tenant's configuration manager; called with the tenant's root
  // logger once that is the registry's logger entry.
  std::function<std::shared_ptr<config::ConfigManager>(const Context& ctx, const logging::Logger& tenant_log)>
      configManager;
};

// Registers in ctx's registry, in this order: the tenant record {project,
// callsign, subsystem}; the URI builder defaults (the identity's project and
// callsign, nothing else); the instrumentation; the identity holder; the
// directories; the static configuration; the tenant logger and its root
// logger, which replaces the logger entry; the configuration manager.
void registerAgentEntries(const Context& ctx, const AgentEntries& entries);

}  // namespace tarvo::tenant
