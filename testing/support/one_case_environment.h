#pragma once

// The environment for a case of this test program run again in a child
// process (/proc/self/exe --gtest_filter=<one case>): this process's own,
// less GoogleTest's sharding variables. A program run as several ctest
// entries (tarvo_tests SHARDS) gets them from ctest, and a child that kept
// them would run only its shard's part of the one case it was given:
// nothing at all in every shard but the first.

#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace tarvo::testing {

inline std::vector<std::string> OneCaseEnvironment() {
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    if (var.starts_with("GTEST_TOTAL_SHARDS=") || var.starts_with("GTEST_SHARD_INDEX=") ||
        var.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      continue;
    }
    vars.emplace_back(var);
  }
  return vars;
}

}  // namespace tarvo::testing
