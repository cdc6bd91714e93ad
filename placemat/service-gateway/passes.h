// The upkeep of the service gateway's tables, run by its serve loop:
//   MonitorTransactions (every second): ends the calls whose receiver has
//     gone, or that made no progress for kProgressLimit, with a TIMED_OUT
//     result to their callers;
//   PrintStats (every five seconds): logs both tables;
//   HangUpForShutdown (once, when the gateway stops): tells every connected
//     receiver "server is shutting down" and waits briefly for each.
// Each runs under a span of its own, a child of the context it is given, and
// logs through a span logger, so that every line is also an event of it.
#pragma once

#include <chrono>
#include <memory>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/tracer/tracer.h"
#include "placemat/service-gateway/tables.h"

namespace tarvo::placemat::service_gateway {

// A call without progress for this long is ended by the monitor.
inline constexpr std::chrono::seconds kProgressLimit{10};
// How long a final result may wait for its caller: with no receiver left,
// and for a call that timed out.
inline constexpr std::chrono::seconds kFinalNoReceiverLimit{2};
inline constexpr std::chrono::milliseconds kFinalTimedOutLimit{50};

// A copy of log that also adds each line it writes to span, as an event
// "log" at the agent clock's now with the attribute "Log" holding the line's
// log entry as JSON.
logging::Logger createLogWithHook(const tracer::SpanPtr& span, const logging::Logger& log);

struct PassOptions {
  std::shared_ptr<Tables> tables = {};
  logging::Logger log = {};
  std::shared_ptr<tracer::DefaultTraceable> tracing = std::make_shared<tracer::DefaultTraceable>();
  // Its end cuts the monitor's hand-overs short (the gateway is stopping):
  // the results still waiting are dropped as when nobody takes them.
  Context stop = Context::Background();
};

// The ended calls are taken out of the table under its write lock, and their
// final results handed over and their channels closed after it is released:
// a caller that has gone never holds up the other streams.
void MonitorTransactions(const Context& main, const PassOptions& options);

void PrintStats(const Context& main, const PassOptions& options);

// Holds the receivers' write lock for the whole pass: each receiver leaves
// the table by itself meanwhile, without the lock.
void HangUpForShutdown(const Context& main, const PassOptions& options);

}  // namespace tarvo::placemat::service_gateway
