// The start of the agent's diagnostics server on the debug port: the
// log-level and profiler routes, then the routes of the options.
//
//   setup_diagnostics::Start(ctx, log, port, {setup_diagnostics::WithInstrumentation(page)}, std::cout);
//
// With an empty port nothing happens. Otherwise the server listens on
// 127.0.0.1 (its routes change the log level and show stacks and the command
// line, and check nobody) and, once listening, "diagnostics on <address>" is
// written in the result style to out. A port that cannot be opened is logged
// ("failed to serve port") and the agent goes on without the server. The
// server lives until the process ends.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/diagnostics/server.h"
#include "internal/instrumentation/diagnostics.h"

namespace tarvo::setup_diagnostics {

struct Handlers {
  std::vector<diagnostics::Handler> h;
};
using Option = std::function<void(Handlers&)>;

// Appends the instrumentation page's route.
Option WithInstrumentation(std::shared_ptr<instrumentation::Diagnostics> page);

// The address the server listens on, or "" when none was started.
std::string Start(const Context& ctx, const logging::Logger& log, const std::string& port,
                  const std::vector<Option>& options, std::ostream& out);

}  // namespace tarvo::setup_diagnostics
