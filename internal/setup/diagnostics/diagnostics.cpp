/*
 * Assembles the route handlers, built-in ones first and then those the options append, starts a
 * server with the finished list, and parks it in a process-wide holder so that it outlives the
 * call that made it.
 */
#include "internal/setup/diagnostics/diagnostics.h"


#include <fmt/format.h>

#include "corelib/colour/colour.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::setup_diagnostics {
namespace {

// The running servers. They serve until the process ends, so their holder is
// never destroyed.
struct Servers {
  core::Mutex mu;
  std::vector<std::unique_ptr<diagnostics::Server>> servers TARVO_GUARDED_BY(mu);
};

Servers& Running() {
  static auto* servers = new Servers();
  return *servers;
}

}  // namespace

Option WithInstrumentation(std::shared_ptr<instrumentation::Diagnostics> page) {
  return [page = std::move(page)](Handlers& handlers) { handlers.h.push_back(instrumentation::DiagnosticsHandler(page)); };
}

std::string Start(const Context& ctx, const logging::Logger& log, const std::string& port,
                  const std::vector<Option>& options, std::ostream& out) {
  if (port.empty()) {
    return "";
  }
  Handlers handlers{{diagnostics::WithLogLevel(), diagnostics::WithPprof()}};
  for (const auto& option : options) {
    option(handlers);
  }
  auto server = diagnostics::NewServer(log, handlers.h);
  const std::string address = server->Start(ctx, port);
  if (address.empty()) {
    return "";
  }
  {
    // The move is what keeps the server alive: left in the local pointer, it would be destroyed
    // when Start returns. The block ends the lock before anything is written to out.
    Servers& running = Running();
    const core::MutexLock lock(running.mu);
    running.servers.push_back(std::move(server));
  }
  out << colour::Result(fmt::format("diagnostics on {}", address)) << std::endl;
  return address;
}

}  // namespace tarvo::setup_diagnostics
