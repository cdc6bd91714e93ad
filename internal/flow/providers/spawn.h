// The spawning of a provider's runtime instance, as the flow runtimes do it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/types/interfaces.h"

namespace tarvo::flow::providers {

// A new InstanceT of the runtime under the loader: its provider log carries
// the debug entries under logTag and traces spawnTrace naming the runtime,
// then its flow log and context are set and the options applied in order
// (the first refusal, unwrapped).
template <class InstanceT>
Result<std::shared_ptr<InstanceT>> SpawnProviderInstance(const Context& ctx, const std::string& runtime,
                                                         types::FlowLoader& loader,
                                                         const std::vector<types::RuntimeOption>& options,
                                                         const char* logTag, const char* spawnTrace) {
  auto instance = std::make_shared<InstanceT>(runtime, loader);
  instance->ProviderLog = loader.WithDebugEntries(loader.GetLogger(), logTag, logTag);
  instance->ProviderLog.trace(spawnTrace, {{"name", runtime}});
  instance->Log = loader.GetLogger();
  instance->Ctx = ctx;
  if (Status s = ApplyRuntimeOptions(*instance, options); !s) {
    return Fail(s.error());
  }
  return instance;
}

}  // namespace tarvo::flow::providers
