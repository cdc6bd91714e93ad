// The agent in a benchmark's own process, on the test harness
// (testing/agent_harness.h) against the platform double, with the identity
// the double hands out registered: what the end-to-end benchmarks start
// before pushing their components' settings.
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <utility>

#include "corelib/logging/logging.h"
#include "testing/agent_harness.h"

namespace tarvo::bench {

// Nothing, with state skipped with failure, when the agent does not start.
// The process-wide log level goes back to its default (every line passes)
// first: a benchmark earlier in the run may have raised it for its own
// figures, and the waits on the agent ("spot is ready") read its lines.
inline std::unique_ptr<testing::AgentHarness> StartHarnessAgent(benchmark::State& state,
                                                                testing::AgentHarness::Options options = {},
                                                                const char* failure = "agent did not start") {
  logging::SetGlobalLevel(logging::Severity::kTrace);
  auto started = testing::AgentHarness::Start(std::move(options));
  if (!started) {
    state.SkipWithError(failure);
    return nullptr;
  }
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  return agent;
}

}  // namespace tarvo::bench
