#include "internal/components/int/service-router-in/router.h"

#include <string>
#include <string_view>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib/core/saturating.h"
#include "corelib/duration/duration.h"

namespace tarvo::kinds::service_router_in {
namespace {

constexpr std::string_view kNotStarted = "can't route; component not started";
constexpr std::string_view kNoRoute = "no route to service endpoint";

// The root without its leading and trailing slashes.
std::string StripSlashes(std::string_view root) {
  const auto first = root.find_first_not_of('/');
  if (first == std::string_view::npos) {
    return {};
  }
  const auto last = root.find_last_not_of('/');
  return std::string(root.substr(first, last - first + 1));
}

// A context that never ends and carries the registry of from and its call
// metadata.
Context Detached(const Context& from) {
  Context detached = dependency::Share(Context(), from);
  if (auto outgoing = ctxmeta::FromOutgoingContext(from)) {
    detached = ctxmeta::NewOutgoingContext(detached, std::move(*outgoing));
  }
  if (auto incoming = ctxmeta::FromIncomingContext(from)) {
    detached = ctxmeta::NewIncomingContext(detached, std::move(*incoming));
  }
  return detached;
}

}  // namespace

Result<Context> CallContext(const Context& base, const types::TarvoURI& endpoint) {
  const bool nohup = endpoint.Query && endpoint.Query->contains("nohup");
  Context ctx = nohup ? Detached(base) : base;
  if (!endpoint.Query) {
    return ctx;
  }
  auto ttl = endpoint.Query->find("ttl");
  if (ttl == endpoint.Query->end()) {
    return ctx;
  }
  if (ttl->second.empty()) {
    return Fail("no values provided with ttl query");
  }
  auto parsed = duration::Parse(ttl->second.back());
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  // The cancel function is not kept: the call's context ends when the
  // time-out passes or the base ends.
  return WithDeadline(ctx, core::SaturatingAdd(Context::Clock::now(), *parsed)).first;
}

Result<types::CallableResponseQueue> Router::RouteInward(const Context& ctx,
                                                         std::shared_ptr<types::CallableRequest> request) {
  const Context own = RunContext();
  if (State() != types::v1::ComponentStarted || dependency::FromContext(own) == nullptr) {
    Log.debug(kNotStarted);
    return Fail(Error(std::string(kNotStarted)));
  }
  const types::TarvoURIPtr given = request ? request->Endpoint() : nullptr;
  const types::TarvoURI endpoint = given ? given->Copy() : types::TarvoURI{};
  const Context shared = dependency::Share(ctx, own);
  std::unique_ptr<types::TarvoURIBuilder> builder = dependency::Get<types::TarvoURIBuilder>(shared)->Copy();
  builder->SetDefaultScheme("svc");

  std::shared_ptr<types::Callable> owner;
  dependency::group::GetAll<types::Callable>(own)([&](const std::shared_ptr<types::Callable>& member) {
    builder->SetDefaultComponent(StripSlashes(member->Root()));
    if (builder->CouldFit(endpoint)) {
      owner = member;
      return false;
    }
    return true;
  });
  if (owner == nullptr || request == nullptr) {
    Log.warn(kNoRoute, {{"endpoint", endpoint.ToCanonical()}});
    return Fail(Error(std::string(kNoRoute)));
  }
  auto call = CallContext(shared, endpoint);
  if (!call) {
    Log.error("error extracting ttl from uri query", {{"err", call.error()}});
    return Fail(std::move(call.error()));
  }
  return owner->HandleCall(*call, std::move(request));
}

}  // namespace tarvo::kinds::service_router_in
