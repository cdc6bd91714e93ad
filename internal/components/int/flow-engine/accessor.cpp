#include "internal/components/int/flow-engine/accessor.h"

#include "agentkit/dependency/dependency.h"

namespace tarvo::kinds::flow_engine {

C::Accessor::Accessor(C* c, const Context& run_ctx)
    : c_(c), caller_(tarvo::types::NewCaller(run_ctx)), controller_(tarvo::types::NewController(run_ctx)) {}

std::shared_ptr<tarvo::types::Commandable> C::Accessor::GetCommandExecutor() {
  auto registry = dependency::FromContext(c_->ctx_);
  return registry != nullptr ? dependency::GetFromRegistry<tarvo::types::Commandable>(*registry) : nullptr;
}

std::shared_ptr<tarvo::types::Platformer> C::Accessor::GetHostAsPlatformer() {
  // Not owning: the engine outlives its runs.
  return std::shared_ptr<tarvo::types::Platformer>(std::shared_ptr<void>(), static_cast<tarvo::types::Platformer*>(c_));
}

std::shared_ptr<tarvo::types::Subscriber> C::Accessor::GetHostAsSubscriber() {
  return tarvo::types::NewSubscriber(c_->ctx_);
}

}  // namespace tarvo::kinds::flow_engine
