// Two small access parts: DefaultInstrumented hands out the instrumentation
// registry, DefaultSpotGrapher the Spot component's map operations. Both look
// their provider up in the component's registry at every call, so a provider
// that registers later is found from the moment it is live.
#pragma once

#include <functional>
#include <memory>

#include "corelib-shared/v2/types/services.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "internal/instrumentation/instrumentation.h"
#include "internal/shared/embedded-types/init.h"

namespace tarvo::embedded_types {

class DefaultInstrumented : public DefaultInstrumentedInitializer {
 public:
  // Stores the lookup of the registry's instrumentation.
  void DefaultInstrumentedInit(const Context& ctx) override;
  // The registry's instrumentation; one that does nothing before the part is
  // initialised. Safe to call from any task.
  std::shared_ptr<instrumentation::Instrumentation> Instrumentation();

 private:
  core::SharedMutex lock_;
  std::function<std::shared_ptr<instrumentation::Instrumentation>()> provider_ TARVO_GUARDED_BY(lock_);
};

class DefaultSpotGrapher : public DefaultSpotGrapherInitializer {
 public:
  // Stores the lookup of the registry's Spot map operations.
  void DefaultSpotGrapherInit(const Context& ctx) override;
  // The registry's Spot map operations; null before the part is initialised.
  std::shared_ptr<types::SpotGraphProvider> SpotGraphProvider();

 private:
  std::function<std::shared_ptr<types::SpotGraphProvider>()> provider_;
};

}  // namespace tarvo::embedded_types
