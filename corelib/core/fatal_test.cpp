/*
 * Runs Fatal in death-test child processes and matches what they leave on standard error and the
 * signal that ends them.
 */
#include "corelib/core/fatal.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

namespace tarvo::core {
namespace {

void ReportToStderr(std::string_view message) noexcept {
  std::string line = "reported <";
  line.append(message).append(">\n");
  std::fputs(line.c_str(), stderr);
}

TEST(FatalDeathTest, WritesTheMessageThenReportsThenAborts) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(Fatal("unable to share from non-existent registry"),
               "^unable to share from non-existent registry\n");
  // The reporter is installed inside the statement, so only the child has it.
  EXPECT_DEATH(
      {
        SetFatalReporter(&ReportToStderr);
        Fatal("engine failed");
      },
      "^engine failed\nreported <engine failed>\n");
  EXPECT_EXIT(Fatal("x"), ::testing::KilledBySignal(SIGABRT), "") << "an abort, not an exit";
}

}  // namespace
}  // namespace tarvo::core
