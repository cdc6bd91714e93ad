// The in-memory backend: a configuration group kept in memory only, without
// a file, layers or a watch. Of the backend options it takes only
// WithCallback.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/config/internal/backend/backend.h"

namespace tarvo::config::backend {

// Never fails; an empty name is accepted. Options it cannot apply are skipped.
std::shared_ptr<ConfigBackend> NewMemoryBackend(std::string name, const std::vector<ConfigBackendOption>& options);

}  // namespace tarvo::config::backend
