// The inward service router: hands a service call addressed to this robot to
// the component that offers the service.
//
// RouteInward walks the live members of the registry's Callable group and
// takes the first whose root fits the call's endpoint (the agent's URI
// builder with the member's root as its default component and "svc" as its
// default scheme). The call's context comes from the caller's, with the
// router's registry, and two query keys of the endpoint:
//
//   "ttl"    a duration text; the last value is the call's time-out
//   "nohup"  present (whatever its value): the call no longer ends with the
//            caller; it keeps the registry and the caller's call metadata
//            (both sides) but not its cancellation or deadline
//
// and the member's answer queue is returned unchanged. The router keeps no
// state about calls and routes only while it is started.
//
// The run context is let go of at Stop: it carries the registry, whose proxy
// holds the router.
#pragma once

#include <memory>

#include "corelib-shared/types/context_component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"

namespace tarvo::kinds::service_router_in {

inline constexpr const char* kKind = "service-router-in";

class Router final : public types::v1::ContextKeepingComponent, public types::InwardServiceRouter {
 public:
  Router() : ContextKeepingComponent(kKind, "inward service router") {}

  Result<types::CallableResponseQueue> RouteInward(const Context& ctx,
                                                   std::shared_ptr<types::CallableRequest> request) override;
};

// The context of a call from the base context (which carries the registry)
// and the endpoint's query (see above); fails for a "ttl" without values or
// one that is not a duration. A time-out beyond the clock's range saturates.
Result<Context> CallContext(const Context& base, const types::TarvoURI& endpoint);

}  // namespace tarvo::kinds::service_router_in
