// The transfer manager's scans with a long queue, beside their baseline:
//
//   BM_TransferManagerTick   with 10,000 queued transfers: the scan of one
//                            tick and of the activation that follows it (the
//                            concurrency test, then the eligibility of every
//                            candidate and the choice of the smallest
//                            weight) and one build of the queue list (every
//                            transfer's status and eligibility, sorted by
//                            id), against popping the same 10,000 weights
//                            from a plain binary heap
//
// Activations are capped at ten a second by design, so transfers per second
// is not the figure: the "ratio" counter says how many times longer one
// tick's scan and one queue list take than emptying the heap.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/components/int/transfer-manager/manager.h"

namespace {

namespace tm = tarvo::transfer_manager;
using tarvo::kinds::transfer_manager::C;

constexpr int kQueued = 10000;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void BM_TransferManagerTick(benchmark::State& state) {
  auto [root, cancel] = tarvo::WithCancel(tarvo::Context::Background());
  auto tenant = tarvo::registry::ContextWithRegistry(root, std::make_shared<tarvo::logging::Logger>());
  auto caller = tarvo::dependency::Inherit(tenant);
  tarvo::dependency::Register<tarvo::types::ComponentName>(*tarvo::dependency::FromContext(caller),
                                                           tarvo::types::NewComponentName("bench", "bench"),
                                                           tarvo::dependency::ComponentScope);
  auto manager = std::make_shared<C>(tenant, tarvo::logging::Logger());
  auto cfg = tarvo::kinds::transfer_manager::ReadConfig(nlohmann::json::object());
  manager->Configure(std::move(*cfg));

  std::mt19937 rng(7);
  std::uniform_int_distribution<int> weight(0, 1000);
  std::vector<int> weights;
  for (int i = 0; i < kQueued; ++i) {
    weights.push_back(weight(rng));
    auto item = manager->Enqueue(
        caller, fmt::format("transfer-{:05}", i),
        tm::NewTransferCharacteristics(std::string(tm::TransferDirectionUpload))
            .WithExactBytesScale(1000000)
            .WithChunking(1, 65536, 65536)
            .WithExactPriority(weights.back()),
        [](const tarvo::Context&, const tm::TransferConstraints&, const std::any&, tm::TransferProgressFn) {
          return tm::TransferRunOutcome{tm::TransferRunResult::Complete(), tarvo::Ok()};
        },
        {});
    if (!item) {
      state.SkipWithError("enqueue failed");
      return;
    }
  }

  double manager_seconds = 0;
  double heap_seconds = 0;
  for (auto _ : state) {
    auto begun = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(manager->ProbeNextActivation());
    auto list = manager->QueueList();
    benchmark::DoNotOptimize(list.Count);
    manager_seconds += Seconds(begun);

    begun = std::chrono::steady_clock::now();
    std::priority_queue<int, std::vector<int>, std::greater<>> heap(std::greater<>(), weights);
    while (!heap.empty()) {
      benchmark::DoNotOptimize(heap.top());
      heap.pop();
    }
    heap_seconds += Seconds(begun);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["tick_and_list_ms"] = 1e3 * manager_seconds / n;
  state.counters["heap_pop_all_ms"] = 1e3 * heap_seconds / n;
  state.counters["tick_and_list_to_heap_ratio"] = manager_seconds / heap_seconds;
  manager->Stop();
  cancel();
}
BENCHMARK(BM_TransferManagerTick)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
