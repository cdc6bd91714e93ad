// The logger of one registration module ("component" = its name), set up
// again at the start of every registration and read by every call.
#pragma once

#include <mutex>
#include <string>

#include "corelib-shared/logging/logging.h"

namespace tarvo::prompt {

class ModuleLog {
 public:
  explicit ModuleLog(std::string component)
      : component_(std::move(component)), log_(logging::Root().with({{"component", component_}})) {}

  // The module's logger becomes a child of root.
  void Initialize(const logging::Logger& root) {
    std::lock_guard lock(mu_);
    log_ = root.with({{"component", component_}});
  }
  logging::Logger Get() const {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  const std::string component_;
  mutable std::mutex mu_;
  logging::Logger log_;
};

}  // namespace tarvo::prompt
