/*
 * Checks which policy each source yields and that an unusable value leaves exactly one warning, by
 * running the extraction with a logger that writes to memory.
 */
#include "marmalade/message/receiver_policy.h"

#include <gtest/gtest.h>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::marmalade::message {
namespace {

using namespace std::chrono_literals;

TEST(ReceiverPolicyExtract, TheSourceQueryChoosesPolicyAndTimeoutElseTheDefaults) {
  struct Case {
    const char* source;
    ReceiverPolicy want;
    std::string warning;  // "" when none
    std::string warnField;
    std::string warnValue;
  };
  // A bad value falls back alone: "bulk" leaves the timeout untouched. Policies are
  // case-sensitive, so "Unary" is refused, and a timeout of "5" lacks its unit. A source that does
  // not parse loses its valid rx.p too.
  const std::vector<Case> cases = {
      {"/arm/state", {"ff", 30s}, "", "", ""},
      {"/arm/state?rx.p=unary&rx.timeout=5s", {"unary", 5s}, "", "", ""},
      {"/arm/state?rx.p=stream", {"stream", 30s}, "", "", ""},
      {"/arm/state?rx.timeout=1m30s&rx.p=ff", {"ff", 90s}, "", "", ""},
      {"/arm/state?rx.p=bulk", {"ff", 30s}, "Provided delivery policy type is not supported. Using default ff", "value",
       "bulk"},
      {"/arm/state?rx.p=Unary", {"ff", 30s}, "Provided delivery policy type is not supported. Using default ff",
       "value", "Unary"},
      {"/arm/state?rx.p=unary&rx.p=bulk", {"unary", 30s}, "", "", ""},
      {"/arm/state?rx.timeout=5", {"ff", 30s}, "Provided timeout value policy type is invalid. Using default timeout",
       "timeoutValue", "5"},
      {"/arm/state?rx.timeout=5s&other=1&bad=%zz", {"ff", 5s}, "", "", ""},
      {"/arm/%zz?rx.p=unary", {"ff", 30s}, "Failed to parse message source to url object for ", "msgSource",
       "/arm/%zz?rx.p=unary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto out = std::make_shared<logging::MemoryOutput>();
    // Debug level lets the debug lines through as well, so the warnings have to be picked out
    // below.
    const auto log = logging::Root().with_output(out).with_level(logging::Severity::kDebug);
    EXPECT_EQ(ExtractReceiverPolicy(log, c.source), c.want);
    std::vector<nlohmann::json> warnings;
    for (const auto& entry : tarvo::testing::LogEntries(*out)) {
      if (entry["level"] == "warn") {
        warnings.push_back(entry);
      }
    }
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings.size();
      continue;
    }
    // Stops the test before an empty list is indexed.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["msg"], c.warning);
    // The warning must name the rejected text, under a field that differs between the three
    // warnings.
    EXPECT_EQ(warnings[0][c.warnField], c.warnValue);
  }
}

}  // namespace
}  // namespace tarvo::marmalade::message
