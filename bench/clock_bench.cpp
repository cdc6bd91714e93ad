// The agent clock is read for every log line, message and deadline: Now()
// must stay a clock read plus one atomic load, also while other threads read
// it and while the offset changes.
#include <benchmark/benchmark.h>

#include <chrono>

#include "corelib-shared/time/clock.h"
#include "corelib/core/clock.h"

namespace {

void BM_AgentClockNow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::time::Now());
  }
}
BENCHMARK(BM_AgentClockNow)->ThreadRange(1, 8);

void BM_SystemClockNow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::system_clock::now());
  }
}
BENCHMARK(BM_SystemClockNow);

// The steady time behind every timer and deadline: with no manual clock
// installed, one atomic load on top of the standard clock's read.
void BM_CoreSteadyClockNow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvo::core::SteadyClock::now());
  }
}
BENCHMARK(BM_CoreSteadyClockNow)->ThreadRange(1, 8);

void BM_StdSteadyClockNow(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::chrono::steady_clock::now());
  }
}
BENCHMARK(BM_StdSteadyClockNow);

// Reads while one thread keeps storing new offsets, as a synchronisation does.
void BM_AgentClockNowWhileOffsetChanges(benchmark::State& state) {
  auto& offset = tarvo::time::internal::DefaultClockOffset();
  for (auto _ : state) {
    if (state.thread_index() == 0) {
      offset.store(offset.load() + 1);
    }
    benchmark::DoNotOptimize(tarvo::time::Now());
  }
  if (state.thread_index() == 0) {
    offset.store(0);
  }
}
BENCHMARK(BM_AgentClockNowWhileOffsetChanges)->Threads(4);

}  // namespace
