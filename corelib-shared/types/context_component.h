#pragma once
// ContextKeepingComponent: the lifecycle of a first-generation component
// whose only run is the context it was started with.

#include <mutex>
#include <string>

#include "corelib-shared/types/component.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"

namespace tarvo::types::v1 {

// A first-generation component whose only run is the context it was started
// with: SetConfig takes the kind and, when it is a non-empty text, the setting
// "name" as the instance name; Start keeps the context; Stop lets go of it.
// The debug lines say "starting <what>...", "stopping <what>..." and
// "stopped <what>".
class ContextKeepingComponent : public LifecycleComponent {
 protected:
  ContextKeepingComponent(std::string kind, const std::string& what);

  // The context given to Start; the empty context before a start and after a
  // stop.
  Context RunContext();

 private:
  Status OnConfigure(const ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  core::Mutex ctx_mu_;  // guards ctx_
  Context ctx_ TARVO_GUARDED_BY(ctx_mu_);
};

}  // namespace tarvo::types::v1
