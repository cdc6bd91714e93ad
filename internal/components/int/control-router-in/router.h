// The inward control router: hands a control message addressed to this robot
// to the one component that handles it.
//
// RouteInward compares the component part of the destination, byte for byte,
// with the root of every live member of the registry's Controllable group and
// calls HandleControl of the first that equals it, in the caller's task, with
// the caller's acknowledgement callback unchanged. The router acknowledges
// only what it cannot deliver, once, unsuccessfully, at stage "final":
//
//   not started    "can't route; router component not started: <destination>"
//   no such root   "no route to control endpoint: <destination>"
//
// (the destination in canonical form). An error of the handler is logged
// only: its acknowledgement is the handler's business. Nothing is kept about
// messages.
#pragma once

#include <memory>

#include "corelib-shared/types/context_component.h"
#include "corelib-shared/v2/types/control.h"

namespace tarvo::kinds::control_router_in {

inline constexpr const char* kKind = "control-router-in";

class Router final : public types::v1::ContextKeepingComponent, public types::InwardControlRouter {
 public:
  Router() : ContextKeepingComponent(kKind, "inward control router") {}

  void RouteInward(std::shared_ptr<types::ControlMessage> message, types::ControlAckCallback ack) override;
};

}  // namespace tarvo::kinds::control_router_in
