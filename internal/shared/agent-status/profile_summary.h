// The summary of a pprof profile that the agent's profile captures answer
// with: the ten functions with the most samples of their own, and the whole
// profile in base64.
//
//   auto results = agent_status::processProfilingResults(Log, profile_bytes);
//   helper->ReportResult(canonical_json::LenientDump(agent_status::ToJSON(*results)));
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/error.h"
#include "corelib/diagnostics/profile.h"

namespace tarvo::agent_status {

// One function of a profile's summary.
struct funcStats {
  std::string SystemName;        // "name"
  std::int64_t totalCount = 0;   // not written
  std::int64_t selfCount = 0;    // not written
  double Percent = 0;            // "percent"
  double PercentCumulative = 0;  // "percentCum"
};

// A capture's payload: "top" (never null), "raw" (standard base64) and, for
// heap captures, "mem".
struct profilingResults {
  std::vector<funcStats> Top;
  std::string Raw;
  std::optional<nlohmann::json> Mem;
};
nlohmann::json ToJSON(const profilingResults& results);

// The allocator's figures as a heap capture's "mem".
nlohmann::json HeapFiguresJSON(const diagnostics::HeapFigures& figures);

// The longest "top" kept.
inline constexpr std::size_t kTopFunctions = 10;

// The summary of one profile: the functions with the most samples of their
// own, highest first. Only the first sample type named "samples" is counted;
// a function's total is counted over every line of every location of a
// sample, its own count over the lines of the first location. A profile that
// does not parse gives an empty "top" (after an error line); one without the
// sample type "samples" as well.
Result<profilingResults> processProfilingResults(const logging::Logger& log, std::string_view buffer);

}  // namespace tarvo::agent_status
