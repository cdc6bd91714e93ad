#include "internal/shared/embedded-types/instrumented.h"


#include "agentkit/dependency/dependency.h"

namespace tarvo::embedded_types {

void DefaultInstrumented::DefaultInstrumentedInit(const Context& ctx) {
  const core::WriterLock lock(lock_);
  provider_ = dependency::GetFunc<instrumentation::Instrumentation>(ctx);
}

std::shared_ptr<instrumentation::Instrumentation> DefaultInstrumented::Instrumentation() {
  const core::ReaderLock lock(lock_);
  return provider_ ? provider_() : instrumentation::NoopInstrumentation();
}

void DefaultSpotGrapher::DefaultSpotGrapherInit(const Context& ctx) {
  provider_ = dependency::GetFunc<types::SpotGraphProvider>(ctx);
}

std::shared_ptr<types::SpotGraphProvider> DefaultSpotGrapher::SpotGraphProvider() {
  return provider_ ? provider_() : nullptr;
}

}  // namespace tarvo::embedded_types
