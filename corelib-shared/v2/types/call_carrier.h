#pragma once
// What a call that arrived on a component's own stream (the service receiver's
// stream to the gateway) carries in its context: the instance whose stream
// carries it, and a context that ends once the call's last answer has gone out
// on that stream, or never can.
//
// A service that stops or restarts that very instance answers first and waits
// for `delivered` before it does, or its answer would go with the stream:
//
//   if (auto carrier = ctx.value<types::CallCarrier>(); carrier && carrier->instance == name) { ... }

#include <string>

#include "corelib/core/context.h"

namespace tarvo::types {

struct CallCarrier {
  std::string instance;  // "kind:instance name"
  Context delivered;
};

}  // namespace tarvo::types
