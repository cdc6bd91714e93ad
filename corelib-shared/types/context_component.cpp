/*
 * Fills in three LifecycleComponent hooks so that the context given to Start is kept, under a
 * mutex, until Stop.
 */
#include "corelib-shared/types/context_component.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace tarvo::types::v1 {

// The text for a finished start is empty, so no line is logged at that point.
ContextKeepingComponent::ContextKeepingComponent(std::string kind, const std::string& what)
    : LifecycleComponent(std::move(kind),
                         LifecycleOptions().Logs("starting " + what + "...", "", "stopping " + what + "...",
                                                 "stopped " + what)) {}

Status ContextKeepingComponent::OnConfigure(const ComponentConfig& config) {
  if (config.Settings && config.Settings->is_object()) {
    // A missing, empty or non-text name is passed over without an error, and a name set earlier is
    // not cleared here.
    if (auto name = config.Settings->find("name");
        name != config.Settings->end() && name->is_string() && !name->get<std::string>().empty()) {
      SetInstanceName(name->get<std::string>());
    }
  }
  return Ok();
}

Status ContextKeepingComponent::OnStart(const Context& ctx) {
  const core::MutexLock lock(ctx_mu_);
  ctx_ = ctx;
  return Ok();
}

void ContextKeepingComponent::OnStop() {
  const core::MutexLock lock(ctx_mu_);
  ctx_ = Context();
}

Context ContextKeepingComponent::RunContext() {
  // The caller gets a copy made under the lock, so a Stop on another thread cannot change it.
  const core::MutexLock lock(ctx_mu_);
  return ctx_;
}

}  // namespace tarvo::types::v1
