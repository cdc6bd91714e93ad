/*
 * Picks one target for an outward call and passes the request on under a context that also carries
 * the router's registry. The state check comes first, then the test for a local endpoint, then a
 * walk over the senders, and each step returns as soon as it has decided. The target's answer goes
 * straight back to the caller.
 */
#include "internal/components/int/service-router-out/router.h"

#include <string>
#include <string_view>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/services.h"

namespace tarvo::kinds::service_router_out {
namespace {

constexpr std::string_view kNotStarted = "can't route; component not started";
constexpr std::string_view kNotRouted = "service call could not be routed";

}  // namespace

Result<types::CallableResponseQueue> Router::RouteOutward(const Context& ctx,
                                                          std::shared_ptr<types::CallableRequest> request) {
  // Read once, so that the check below and the later lookups work on the same context.
  const Context own = RunContext();
  if (State() != types::v1::ComponentStarted || dependency::FromContext(own) == nullptr) {
    Log.debug(kNotStarted);
    return Fail(Error(std::string(kNotStarted)));
  }
  // A null request or a missing endpoint gives an empty URI, so the log line for an unrouted call
  // still has something to print.
  const types::TarvoURIPtr given = request ? request->Endpoint() : nullptr;
  const types::TarvoURI endpoint = given ? *given : types::TarvoURI{};
  const Context shared = dependency::Share(ctx, own);
  const std::unique_ptr<types::TarvoURIBuilder> builder = dependency::Get<types::TarvoURIBuilder>(shared)->Copy();

  if (request != nullptr && builder->IsLocal(endpoint)) {
    Log.trace("routing local call directly", {{"endpoint", endpoint.ToCanonical()}});
    return dependency::Get<types::InwardServiceRouter>(own)->RouteInward(shared, std::move(request));
  }
  std::shared_ptr<types::ServiceSender> chosen;
  if (request != nullptr) {
    dependency::group::GetAll<types::ServiceSender>(own)([&](const std::shared_ptr<types::ServiceSender>& sender) {
      for (const auto& receiver : sender->GetEndpoints()) {
        if (receiver.CouldFit(endpoint)) {
          chosen = sender;
          // False ends the walk at the first sender that fits; true goes on to the next.
          return false;
        }
      }
      return true;
    });
  }
  if (chosen == nullptr) {
    Log.error(kNotRouted, {{"endpoint", endpoint.ToCanonical()}});
    return Fail(Error(std::string(kNotRouted)));
  }
  Log.trace("routing service call via sender",
            {{"endpoint", endpoint.ToCanonical()}, {"sender", chosen->ComponentID() + ":" + chosen->InstanceName()}});
  return chosen->Call(shared, std::move(request));
}

}  // namespace tarvo::kinds::service_router_out
