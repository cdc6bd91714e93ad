// The logger of one tenant (one robot identity the agent serves).
//
// Every component of the tenant writes through loggers derived from Root(),
// so hooks added with AddRootHook reach the lines of loggers derived before
// the hook was added too.
//
//   auto tenant = tenant_logger::NewTenantLogger("rover7", "p-alpha");
//   auto log = tenant->Root().with({{"component", "gnss"}});   // "tenant":"rover7.p-alpha"
//   tenant->AddRootHook(collector);                            // sees log's lines from now on
#pragma once

#include <memory>
#include <string>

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

// A tenant logger whose root is a copy of the process root logger as it is
// now (its output, level and fields) with the field "tenant" = callsign + "."
// + project. Hooks run in the order added, under a reader lock, on the task
// that writes the line; AddRootHook waits for the hooks running at that
// moment.
std::shared_ptr<TenantLogger> NewTenantLogger(const std::string& callsign, const std::string& project);

}  // namespace tarvo::tenant_logger
