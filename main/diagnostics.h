// The instrumentation hub and the diagnostics page as the daemon needs them:
// named internal values handed to publishers, the latest value of each topic
// kept for the page, and the diagnostics HTTP server on the debug port.
//
//   auto page = NewDiagnostics();
//   auto hub = NewInstrumentation(ctx, {page});       // flushes every second
//   registry::Register(ctx, hub);
//   StartDiagnostics(ctx, log, port, page, std::cout);  // nothing with an empty port
//
// The server offers the instrumentation list under "/instrumentation/"
// ("/instrumentation/raw" as compact JSON); other methods than GET get 405.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::entry {

// The diagnostics page: the latest published value of every topic, with the
// agent-clock time it arrived. Entries are never removed.
class Diagnostics : public instrumentation::Publisher {
 public:
  // "GET" of a path: the status, content type and body of the answer.
  struct Answer {
    int status = 200;
    std::string content_type;
    std::string body;
  };
  virtual Answer Serve(const std::string& method, const std::string& path) = 0;
};

std::shared_ptr<Diagnostics> NewDiagnostics();

// The hub: values given to Sync are published once at the next flush (every
// period; only the latest per topic), values given to Async at once, on the
// hub's task. Each goes to the live members of the registry's Publisher group
// of ctx and then to the hub's own publishers. The hub's task ends with ctx.
std::shared_ptr<instrumentation::Instrumentation> NewInstrumentation(
    const Context& ctx, std::vector<std::shared_ptr<instrumentation::Publisher>> publishers,
    std::chrono::nanoseconds period = std::chrono::seconds(1));

// The diagnostics server. With an empty port nothing happens. Otherwise it
// listens on every interface on that port (0: one the system chooses) and,
// once listening, writes "diagnostics on <address>" in the result style to
// out. A port that cannot be opened is logged ("failed to serve port") and the
// agent goes on without the server. The server lives until the process ends.
void StartDiagnostics(const Context& ctx, const logging::Logger& log, const std::string& port,
                      std::shared_ptr<Diagnostics> page, std::ostream& out);

}  // namespace tarvo::entry
