// What the gateway's routing and subscription management need of a
// receiver: its identity, whether it has stopped, the hand-over of one
// message (which only queues it and never waits), and the split of sources
// into those its channel can deliver and those it cannot.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "corelib/core/context.h"
#include "marmalade/message/message.h"
#include "marmalade/registry/registry.h"

namespace tarvo::marmalade::receiver {

class RoutableReceiver : public registry::RegisteredReceiver {
 public:
  virtual bool Stopped() const = 0;
  virtual void Send(const Context& ctx, const message::Telemetry& msg) = 0;
  // The sources the channel can deliver and those it cannot, each in order.
  virtual std::pair<std::vector<std::string>, std::vector<std::string>> ValidateSources(
      const Context& ctx, const std::vector<std::string>& sources) = 0;
};

}  // namespace tarvo::marmalade::receiver
