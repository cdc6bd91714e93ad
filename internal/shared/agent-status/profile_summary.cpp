#include "internal/shared/agent-status/profile_summary.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include "corelib/diagnostics/profile.h"
#include "corelib/strings/strings.h"

namespace tarvo::agent_status {

using nlohmann::json;

json ToJSON(const profilingResults& results) {
  json top = json::array();
  for (const auto& f : results.Top) {
    top.push_back({{"name", f.SystemName}, {"percent", f.Percent}, {"percentCum", f.PercentCumulative}});
  }
  json j = {{"top", std::move(top)}, {"raw", strings::Base64Encode(results.Raw)}};
  if (results.Mem) {
    j["mem"] = *results.Mem;
  }
  return j;
}

json HeapFiguresJSON(const diagnostics::HeapFigures& figures) {
  return json{{"Allocator", figures.allocator},
              {"HeapInuse", figures.in_use},
              {"HeapSys", figures.heap},
              {"HeapIdle", figures.free},
              {"HeapReleased", figures.released}};
}

Result<profilingResults> processProfilingResults(const logging::Logger& log, std::string_view buffer) {
  profilingResults results;
  results.Raw = std::string(buffer);
  auto profile = diagnostics::ParseProfile(buffer);
  if (!profile) {
    log.error("unable to parse profiling results", {{logging::kErrorFieldName, profile.error()}});
    return results;
  }
  log.debug("collating samples...", {{"samples", profile->samples.size()}});
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < profile->sample_types.size(); ++i) {
    if (profile->strings[static_cast<std::size_t>(profile->sample_types[i].type)] == "samples") {
      index = i;
      break;
    }
  }
  if (!index) {
    return results;
  }
  log.trace("found value index for sample count", {{"index", *index}});
  std::unordered_map<std::uint64_t, const diagnostics::ProfileMessage::Location*> locations;
  for (const auto& l : profile->locations) {
    locations[l.id] = &l;
  }
  std::unordered_map<std::uint64_t, const std::string*> function_names;
  for (const auto& f : profile->functions) {
    function_names[f.id] = &profile->strings[static_cast<std::size_t>(f.system_name)];
  }
  std::unordered_map<std::string, funcStats> stats;
  std::int64_t grand_total = 0;
  for (const auto& sample : profile->samples) {
    if (*index >= sample.values.size()) {
      continue;
    }
    const std::int64_t v = sample.values[*index];
    for (std::size_t depth = 0; depth < sample.location_ids.size(); ++depth) {
      auto location = locations.find(sample.location_ids[depth]);
      if (location == locations.end()) {
        continue;
      }
      for (const auto& line : location->second->lines) {
        auto name = function_names.find(line.function_id);
        if (name == function_names.end()) {
          continue;
        }
        funcStats& entry = stats[*name->second];
        entry.SystemName = *name->second;
        entry.totalCount += v;
        if (depth == 0) {
          entry.selfCount += v;
        }
      }
    }
    grand_total += v;
  }
  log.debug("sorting results...", {{"totalCount", grand_total}});
  for (auto& [name, entry] : stats) {
    if (grand_total != 0) {
      entry.Percent = 100.0 * static_cast<double>(entry.selfCount) / static_cast<double>(grand_total);
      entry.PercentCumulative = static_cast<double>(entry.totalCount) * 100.0 / static_cast<double>(grand_total);
    }
    results.Top.push_back(std::move(entry));
  }
  std::sort(results.Top.begin(), results.Top.end(),
            [](const funcStats& a, const funcStats& b) { return a.selfCount > b.selfCount; });
  if (results.Top.size() > kTopFunctions) {
    results.Top.resize(kTopFunctions);
  }
  return results;
}

}  // namespace tarvo::agent_status
