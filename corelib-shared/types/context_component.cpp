#include "corelib-shared/types/context_component.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tarvo::types::v1 {

ContextKeepingComponent::ContextKeepingComponent(std::string kind, std::string what)
    : kind_(std::move(kind)), what_(std::move(what)) {}

Status ContextKeepingComponent::SetConfig(const ComponentConfig& config) {
  if (auto configurable = CheckConfigurable(); !configurable) {
    return configurable;
  }
  configured_ = false;
  SetComponentID(kind_);
  if (config.Settings && config.Settings->is_object()) {
    if (auto name = config.Settings->find("name");
        name != config.Settings->end() && name->is_string() && !name->get<std::string>().empty()) {
      SetInstanceName(name->get<std::string>());
    }
  }
  configured_ = true;
  return Ok();
}

Status ContextKeepingComponent::Start(const Context& ctx) {
  auto begin = BeginStart(configured_);
  if (!begin || !*begin) {
    return begin ? Ok() : Fail(begin.error());
  }
  Log.debug("starting " + what_ + "...");
  {
    const std::lock_guard lock(ctx_mu_);
    ctx_ = ctx;
  }
  SetState(ComponentStarted);
  return Ok();
}

Status ContextKeepingComponent::Stop() {
  if (auto begin = BeginStop(); !begin) {
    return begin;
  }
  Log.debug("stopping " + what_ + "...");
  {
    const std::lock_guard lock(ctx_mu_);
    ctx_ = Context();
  }
  SetState(ComponentStopped);
  Log.debug("stopped " + what_);
  return Ok();
}

Context ContextKeepingComponent::RunContext() {
  const std::lock_guard lock(ctx_mu_);
  return ctx_;
}

}  // namespace tarvo::types::v1
