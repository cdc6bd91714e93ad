// The outward control router: the one way a component sends a control
// message to a destination URI, on this robot or on another.
//
// RouteOutward, in the caller's task:
//   - a local destination (the agent's URI builder: no authority; project,
//     callsign and subsystem empty or the agent's own) goes to the registry's
//     inward control router with the caller's callback;
//   - any other goes to every live control sender that serves it: each
//     sender's endpoints are tried in order with CouldFit, and the first that
//     fits gets SendWithAck; a sender that fails is tried again with its next
//     fitting endpoint;
//   - when no sender took it, the callback (if any) gets one unsuccessful
//     acknowledgement at stage "final": "control message with ack could not
//     be routed to <destination>".
// Before Start and after Stop messages are dropped without acknowledgement.
#pragma once

#include <memory>

#include "corelib-shared/types/context_component.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::kinds::control_router_out {

inline constexpr const char* kKind = "control-router-out";

class Router final : public types::v1::ContextKeepingComponent, public types::OutwardControlRouter {
 public:
  Router() : ContextKeepingComponent(kKind, "outward control router") {}

  void RouteOutward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override;
};

}  // namespace tarvo::kinds::control_router_out
