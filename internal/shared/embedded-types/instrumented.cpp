#include "internal/shared/embedded-types/instrumented.h"

#include <mutex>

#include "agentkit/dependency/dependency.h"

namespace tarvo::embedded_types {

void DefaultInstrumented::DefaultInstrumentedInit(const Context& ctx) {
  const std::unique_lock lock(lock_);
  provider_ = dependency::GetFunc<instrumentation::Instrumentation>(ctx);
}

std::shared_ptr<instrumentation::Instrumentation> DefaultInstrumented::Instrumentation() {
  const std::shared_lock lock(lock_);
  return provider_ ? provider_() : instrumentation::NoopInstrumentation();
}

void DefaultSpotGrapher::DefaultSpotGrapherInit(const Context& ctx) {
  provider_ = dependency::GetFunc<types::SpotGraphProvider>(ctx);
}

std::shared_ptr<types::SpotGraphProvider> DefaultSpotGrapher::SpotGraphProvider() {
  return provider_ ? provider_() : nullptr;
}

}  // namespace tarvo::embedded_types
