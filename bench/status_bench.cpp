// The agent status hot paths, each beside its baseline in one run:
//
//   BM_LogCallWithStatusHook  log calls through a logger with the status
//                             component's log hook, against the same logger
//                             without it (both write to a discarding output)
//   BM_InstrumentationSync    Sync on a hub endpoint, against a bare store of
//                             the same value into a locked map
//
// The "ratio" counters say how many times longer the first path takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/tarvo/loghook.h"
#include "internal/instrumentation/hub.h"

namespace tarvo {
namespace {

class Discard final : public logging::Output {
 public:
  void write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_LogCallWithStatusHook(benchmark::State& state) {
  constexpr int kCalls = 20000;
  const auto plain = logging::Nop().with_output(std::make_shared<Discard>()).with_level(logging::Severity::kInfo);
  auto hook = std::make_shared<kinds::tarvo::TarvoLogHook>();
  const auto hooked = plain.with_hook(hook->AsHook());
  double hooked_seconds = 0;
  double plain_seconds = 0;
  double pop_seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      hooked.info("a status line", {{"component", "bench"}, {"n", i}});
    }
    hooked_seconds += Seconds(start);
    state.PauseTiming();
    start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(hook->PopEntries());  // as the log tick does, off the logging threads
    pop_seconds += Seconds(start);
    state.ResumeTiming();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      plain.info("a status line", {{"component", "bench"}, {"n", i}});
    }
    plain_seconds += Seconds(start);
    calls += kCalls;
  }
  state.counters["hooked_ns_per_call"] = hooked_seconds * 1e9 / static_cast<double>(calls);
  state.counters["plain_ns_per_call"] = plain_seconds * 1e9 / static_cast<double>(calls);
  state.counters["hook_to_plain_time_ratio"] = hooked_seconds / plain_seconds;
  // What the log tick pays per entry when it takes the batch.
  state.counters["tick_ns_per_entry"] = pop_seconds * 1e9 / static_cast<double>(calls);
}
BENCHMARK(BM_LogCallWithStatusHook)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_InstrumentationSync(benchmark::State& state) {
  constexpr int kCalls = 50000;
  const Context ctx = registry::ContextWithRegistry(Context::Background(), nullptr);
  auto hub = instrumentation::New(ctx);
  auto endpoint = hub->Endpoint("services/bench/wiresizeUp");
  core::Mutex mu;
  std::map<std::string, nlohmann::json> bare;
  const std::string topic = endpoint->Topic();
  double sync_seconds = 0;
  double map_seconds = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      endpoint->Sync(i);
    }
    sync_seconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      const core::MutexLock lock(mu);
      bare[topic] = i;
    }
    map_seconds += Seconds(start);
    calls += kCalls;
  }
  state.counters["sync_ns_per_call"] = sync_seconds * 1e9 / static_cast<double>(calls);
  state.counters["map_ns_per_call"] = map_seconds * 1e9 / static_cast<double>(calls);
  state.counters["sync_to_map_time_ratio"] = sync_seconds / map_seconds;
}
BENCHMARK(BM_InstrumentationSync)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
