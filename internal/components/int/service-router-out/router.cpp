#include "internal/components/int/service-router-out/router.h"

#include <nlohmann/json.hpp>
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

Status Router::SetConfig(const types::v1::ComponentConfig& config) {
  if (auto configurable = CheckConfigurable(); !configurable) {
    return configurable;
  }
  configured_ = false;
  SetComponentID(kKind);
  if (config.Settings && config.Settings->is_object()) {
    if (auto name = config.Settings->find("name");
        name != config.Settings->end() && name->is_string() && !name->get<std::string>().empty()) {
      SetInstanceName(name->get<std::string>());
    }
  }
  configured_ = true;
  return Ok();
}

Status Router::Start(const Context& ctx) {
  auto begin = BeginStart(configured_);
  if (!begin || !*begin) {
    return begin ? Ok() : Fail(begin.error());
  }
  Log.debug("starting outward service router...");
  {
    const std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
  }
  SetState(types::v1::ComponentStarted);
  return Ok();
}

Status Router::Stop() {
  if (auto begin = BeginStop(); !begin) {
    return begin;
  }
  Log.debug("stopping outward service router...");
  {
    const std::lock_guard lock(ctx_mu_);
    ctx_ = Context();
  }
  SetState(types::v1::ComponentStopped);
  Log.debug("stopped outward service router");
  return Ok();
}

Result<types::CallableResponseQueue> Router::RouteOutward(const Context& ctx,
                                                          std::shared_ptr<types::CallableRequest> request) {
  Context own;
  {
    const std::lock_guard lock(ctx_mu_);
    own = ctx_;
  }
  if (State() != types::v1::ComponentStarted || dependency::FromContext(own) == nullptr) {
    Log.debug(kNotStarted);
    return Fail(Error(std::string(kNotStarted)));
  }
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
