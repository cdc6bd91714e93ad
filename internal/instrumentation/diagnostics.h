// The diagnostics page: the latest published value of every instrumentation
// topic, with the agent-clock time it arrived, served under
// "/instrumentation/" on the diagnostics server.
//
//   auto page = instrumentation::NewDiagnostics();          // a Publisher of the hub
//   diagnostics::NewServer(log, {..., instrumentation::DiagnosticsHandler(page)});
//
// GET "/instrumentation/raw" answers the list as compact JSON
// ("application/json"), any other path below "/instrumentation/" the same
// list indented with tabs ("text/plain"); both sorted by topic, each entry
// {"topic", "value", "last_sent" (nanoseconds since it was published)}.
// Other methods get 405 {"error":"Only GET is supported."}. Entries are never
// removed.
#pragma once

#include <memory>

#include "corelib/diagnostics/server.h"
#include "internal/instrumentation/instrumentation.h"

namespace tarvo::instrumentation {

class Diagnostics : public Publisher, public diagnostics::HttpHandler {};

std::shared_ptr<Diagnostics> NewDiagnostics();

// Registers the page for "/instrumentation/" with the description "Agent Instrumentation".
diagnostics::Handler DiagnosticsHandler(std::shared_ptr<Diagnostics> page);

}  // namespace tarvo::instrumentation
