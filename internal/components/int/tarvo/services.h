// Helpers of the "tarvo" component's services that stand on their own: the
// self-test's text report, the Go-style quoting of the crash report, and the
// summary of a profile.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "internal/selftest/selftest.h"
#include "internal/shared/agent-status/self_reset.h"

namespace tarvo::kinds::tarvo {

// One block per suite (its name, a line feed, then "%s %-40s %s" of
// "[PASS]"/"[FAIL]", the name and the details per result, joined by line
// feeds), blocks sorted and joined by line feeds, no final line feed.
using agent_status::selfTestResultsToString;

// One function of a profile's summary.
struct funcStats {
  std::string SystemName;       // "name"
  std::int64_t totalCount = 0;  // not written
  std::int64_t selfCount = 0;   // not written
  double Percent = 0;           // "percent"
  double PercentCumulative = 0; // "percentCum"
};

// A capture's payload: "top" (never null), "raw" (standard base64) and, for
// heap captures, "mem".
struct profilingResults {
  std::vector<funcStats> Top;
  std::string Raw;
  std::optional<nlohmann::json> Mem;
};
nlohmann::json ToJSON(const profilingResults& results);

// The longest "top" kept.
inline constexpr std::size_t kTopFunctions = 10;

// The summary of one profile: the functions with the most samples of their
// own, highest first. A profile that does not parse gives an empty "top"
// (after an error line); one without the sample type "samples" as well.
Result<profilingResults> processResults(const logging::Logger& log, std::string_view buffer);

}  // namespace tarvo::kinds::tarvo
