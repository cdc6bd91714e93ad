// The lines a test's logger wrote to a MemoryOutput, parsed as the JSON
// entries they are.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/memory_output.h"

namespace tarvo::testing {

// Every entry written so far, in order.
inline std::vector<nlohmann::json> LogEntries(const logging::MemoryOutput& out) {
  std::vector<nlohmann::json> entries;
  for (const auto& line : out.lines()) {
    entries.push_back(nlohmann::json::parse(line));
  }
  return entries;
}

// The entries whose message ("msg") is msg, in order.
inline std::vector<nlohmann::json> LogEntriesWith(const logging::MemoryOutput& out, std::string_view msg) {
  std::vector<nlohmann::json> found;
  for (auto& entry : LogEntries(out)) {
    if (entry.value("msg", "") == msg) {
      found.push_back(std::move(entry));
    }
  }
  return found;
}

}  // namespace tarvo::testing
