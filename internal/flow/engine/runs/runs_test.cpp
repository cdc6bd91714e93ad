#include "internal/flow/engine/runs/runs.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::flow::engine::runs {
namespace {

using types::RestartFlowPolicy;

TEST(FlowRunsTest, TheFinalStateIsCancelledOnlyForExactlyTheCancellationError) {
  const Error cancelled(core::ErrCanceled);
  struct Case {
    std::string name;
    Status ctx;
    std::optional<Error> main;
    std::string state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"main returned", Ok(), std::nullopt, "completed", ""},
      {"main failed", Ok(), Error("boom"), "failed", "boom"},
      {"context cancelled", Fail(cancelled), std::nullopt, "cancelled", ""},
      {"main returned the cancellation", Ok(), cancelled, "cancelled", ""},
      {"a wrapped cancellation is a failure", Ok(), cancelled.wrap("step"), "failed", "step: context canceled"},
      {"the context's error comes first", Fail(Error(core::ErrDeadlineExceeded)), Error("boom"), "failed",
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FinalState f = DecideFinalState(c.ctx, c.main);
    EXPECT_EQ(f.State, c.state);
    EXPECT_EQ(f.Err.has_value() ? f.Err->what() : "", c.error);
  }
}

TEST(FlowRunsTest, RestartPoliciesDecideByStateAndError) {
  struct Case {
    RestartFlowPolicy policy;
    std::string state;
    bool error;
    bool restart;
  };
  const std::vector<Case> cases = {
      {RestartFlowPolicy::kAlways, "cancelled", false, false}, {RestartFlowPolicy::kAlways, "failed", true, true},
      {RestartFlowPolicy::kAlways, "completed", false, true},  {RestartFlowPolicy::kOnFailure, "failed", true, true},
      {RestartFlowPolicy::kOnFailure, "completed", false, false}, {RestartFlowPolicy::kOnFailure, "", true, true},
      {RestartFlowPolicy::kOnSuccess, "completed", false, true}, {RestartFlowPolicy::kOnSuccess, "failed", false, false},
      {RestartFlowPolicy::kOnSuccess, "completed", true, false}, {RestartFlowPolicy::kNo, "completed", false, false},
      {RestartFlowPolicy::kUnknown, "failed", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(types::RestartFlowPolicyString(c.policy) + " " + c.state);
    EXPECT_EQ(ShouldRestart(c.policy, c.state, c.error), c.restart);
  }
}

}  // namespace
}  // namespace tarvo::flow::engine::runs
