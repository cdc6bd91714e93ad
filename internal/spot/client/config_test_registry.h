// The config registry of the fixtures whose clients keep records in config
// groups on disk.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::spot {

// Ends the previous scope (end_scope), then makes ctx the context of a new
// scope carrying a registry whose ConfigManager, manager, keeps its groups
// in directory; end_scope ends the new scope.
inline void MakeConfigRegistry(const std::string& directory, std::function<void()>& end_scope, Context& ctx,
                               std::shared_ptr<config::ConfigManager>& manager) {
  end_scope();
  auto [scope, end] = WithCancel(Context::Background());
  end_scope = [end] { end(); };
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  dependency::Register<types::Paths>(*registry, types::NewPaths(directory, directory, directory),
                                     dependency::TenantScope);
  ctx = dependency::WithRegistry(scope, registry);
  manager = config::NewManager(ctx, logging::Nop());
  dependency::Register<config::ConfigManager>(*registry, config::NewWeakManager(manager), dependency::TenantScope);
}

}  // namespace tarvo::spot
