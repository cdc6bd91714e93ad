// DeleteCache: the removal of the persistent sender's store file, which the
// registration set-up runs on the cache directory. Kept apart from the
// component so that the set-up links no gRPC.
#pragma once

#include <string>

#include "corelib/core/error.h"

namespace tarvo::kinds::persistent_sender {

// Removes "telemetry.db" from the directory: true when it was removed, false
// when there was none, an error for any other failure.
Result<bool> DeleteCache(const std::string& directory);

}  // namespace tarvo::kinds::persistent_sender
