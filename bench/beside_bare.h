// A call through the agent timed beside the bare call it stands for: the
// loop the service benchmarks share.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

namespace tarvo::bench {

// In every iteration of state, per_iteration calls of routed, then as many
// of bare (each returns whether its call succeeded; a failure ends the run
// with an error). Reports "service_calls_per_s", "bare_calls_per_s" and
// "service_to_bare_time_ratio". calls counts the calls each side has made
// so far; routed may read it (to name its transactions, say).
template <class Routed, class Bare>
void TimeServiceBesideBare(benchmark::State& state, int per_iteration, std::int64_t& calls, Routed&& routed,
                           Bare&& bare) {
  const auto seconds_since = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  double routed_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_iteration; ++i) {
      if (!routed()) {
        state.SkipWithError("a routed call failed");
        break;
      }
    }
    routed_s += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < per_iteration; ++i) {
      if (!bare()) {
        state.SkipWithError("a bare call failed");
        break;
      }
    }
    bare_s += seconds_since(start);
    calls += per_iteration;
  }
  state.SetItemsProcessed(calls);
  state.counters["service_calls_per_s"] = routed_s > 0 ? static_cast<double>(calls) / routed_s : 0;
  state.counters["bare_calls_per_s"] = bare_s > 0 ? static_cast<double>(calls) / bare_s : 0;
  state.counters["service_to_bare_time_ratio"] = bare_s > 0 ? routed_s / bare_s : 0;
}

}  // namespace tarvo::bench
