// The logger of one tenant (one robot identity the agent serves).
//
// Every component of the tenant writes through loggers derived from Root(),
// so hooks added with AddRootHook reach the lines of loggers derived before
// the hook was added too.
#pragma once

#include "corelib-shared/logging/logging.h"

namespace tarvo::tenant_logger {

class TenantLogger {
 public:
  virtual ~TenantLogger() = default;
  // Adds a hook run for every line written through the tenant's loggers.
  virtual void AddRootHook(logging::Hook hook) = 0;
  // The tenant's root structured logger (a copy).
  virtual logging::Logger Root() = 0;
};

}  // namespace tarvo::tenant_logger
