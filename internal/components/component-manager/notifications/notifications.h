// Notifications of component instances that could not be created or ended
// for good with an error.
//
// The component manager reports each such failure; once a second (at the
// manager's status tick, which calls SendQueued) the notifier turns every
// report into a control message to the local topic "/events/notify", which
// the events component republishes to the platform:
//
//   payload "{}", metadata
//     "event.action.notify.level"   = "error"
//     "event.action.notify.target"  = "app"
//     "event.action.notify.title"   = "Error Starting Component: " + key text
//     "event.action.notify.content" = error text + "\n${$robot.project}.${$robot.callsign}"
//
// Messages go to the outward control router without an acknowledgement
// handler; with no router live they are lost, as the router's proxy drops
// them.
#pragma once

#include <memory>
#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::notifications {

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends the queued reports every period until ctx ends; reports still
  // queued then are not sent.
  virtual void NotifyComponentErrors(const Context& ctx) = 0;
  // Sends every queued report now, in the order reported: for an owner that
  // ticks at the notifier's period already.
  virtual void SendQueued() = 0;
  // Queues a report of the instance (kind ":" name) and returns at once.
  virtual void ReportComponentError(const std::string& component, const Error& err) = 0;
};

// A notifier whose messages are addressed through the URI builder and sent
// through the outward control router found in ctx's dependency registry,
// reporting every second.
std::shared_ptr<Notifier> NewNotifier(const Context& ctx, const logging::Logger& log);

}  // namespace tarvo::notifications
