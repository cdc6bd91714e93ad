// Helpers of the "tarvo" component's services that stand on their own: the
// self-test's text report, the Go-style quoting of the crash report, and the
// summary of a profile.
#pragma once

#include <string_view>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/selftest/selftest.h"
#include "internal/shared/agent-status/profile_summary.h"
#include "internal/shared/agent-status/self_reset.h"

namespace tarvo::kinds::tarvo {

// One block per suite (its name, a line feed, then "%s %-40s %s" of
// "[PASS]"/"[FAIL]", the name and the details per result, joined by line
// feeds), blocks sorted and joined by line feeds, no final line feed.
using agent_status::selfTestResultsToString;

// The summary of a profile, shared with the host diagnostics component.
using agent_status::funcStats;
using agent_status::kTopFunctions;
using agent_status::profilingResults;
using agent_status::ToJSON;
inline Result<profilingResults> processResults(const logging::Logger& log, std::string_view buffer) {
  return agent_status::processProfilingResults(log, buffer);
}

}  // namespace tarvo::kinds::tarvo
