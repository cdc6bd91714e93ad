// The logger of one registration module ("component" = its name), set up
// again at the start of every registration and read by every call.
#pragma once

#include <string>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"

namespace tarvo::prompt {

class ModuleLog {
 public:
  explicit ModuleLog(std::string component)
      : component_(std::move(component)), log_(logging::Root().with({{"component", component_}})) {}

  // The module's logger becomes a child of root.
  void Initialize(const logging::Logger& root) {
    core::MutexLock lock(mu_);
    log_ = root.with({{"component", component_}});
  }
  logging::Logger Get() const {
    core::MutexLock lock(mu_);
    return log_;
  }

 private:
  const std::string component_;
  mutable core::Mutex mu_;
  logging::Logger log_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::prompt
