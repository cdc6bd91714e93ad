// The agent's wiring for one robot identity, shared by the daemon and the
// in-process harness of the tests that run the agent: the registry entries
// that follow the program entry's, the kind table as the component manager's
// factory-registry builder, and the agent's own component manager.
//
//   installComponentKinds();
//   registerAgentEntries(ctx, {.project = ..., .configManager = ...});
//   auto manager = newAgentComponentManager(ctx);
//   (*manager)->Start(ctx);
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/components/component-manager/component_manager.h"

namespace tarvo::auth {
class RobotAuth;
}  // namespace tarvo::auth
namespace tarvo::config {
class ConfigManager;
}  // namespace tarvo::config
namespace tarvo::instrumentation {
class Instrumentation;
}  // namespace tarvo::instrumentation

namespace tarvo::entry {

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

// Installs the kind table as the component manager's factory-registry
// builder; only the first call in a process has an effect.
void installComponentKinds();

// The agent's own component manager, registered in ctx's registry: the kind
// "diag-tenant" refused, then the options.
Result<std::shared_ptr<component_manager::ComponentManager>> newAgentComponentManager(
    const Context& ctx, const std::vector<component_manager::Option>& options = {});

}  // namespace tarvo::entry
