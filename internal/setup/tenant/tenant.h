// The configuration system of one robot identity (a tenant): its
// configuration manager, made when a registration finishes and when the
// daemon starts.
#pragma once

#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/config/group/config_manager.h"

namespace tarvo::tenant {

// A new configuration manager for ctx's tenant, logging with "component" =
// "config-manager"; the groups it manages remotely are pushed over the
// configuration stream, and in local mode groups whose management is
// automatic are not managed by the platform. It lives as long as ctx.
std::shared_ptr<config::ConfigManager> SetupTenant(const Context& ctx, const logging::Logger& log, bool local);

}  // namespace tarvo::tenant
