// The outward service router: the one place through which a component calls
// a service by its URI.
//
// RouteOutward gives the call the router's registry and decides where it
// goes: an endpoint of this robot (no authority; project, callsign and
// subsystem empty or this robot's) goes to the registry's inward service
// router; any other to the first member of the ServiceSender group one of
// whose reachable receivers (GetEndpoints) fits the endpoint. Whatever that
// router or sender answers (its queue or its error) is returned unchanged;
// no other sender is tried after one took or refused the call. Nothing is
// cached: every call to another robot asks the senders afresh.
//
// The run context is let go of at Stop: it carries the registry, whose proxy
// holds the router.
#pragma once

#include <memory>

#include "corelib-shared/types/context_component.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"

namespace tarvo::kinds::service_router_out {

inline constexpr const char* kKind = "service-router-out";

class Router final : public types::v1::ContextKeepingComponent, public types::OutwardServiceRouter {
 public:
  Router() : ContextKeepingComponent(kKind, "outward service router") {}

  Result<types::CallableResponseQueue> RouteOutward(const Context& ctx,
                                                    std::shared_ptr<types::CallableRequest> request) override;
};

}  // namespace tarvo::kinds::service_router_out
