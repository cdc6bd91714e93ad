// The flow runtime: call tracing and symbol lookups.
//
//   BM_FlowTracedCalls/<nodes>   span start and end pairs of one call under
//                                a parent, with the call-stack tracer holding
//                                <nodes> nodes at its bound (each new call
//                                trims one leaf), against the same pairs with
//                                tracing off (the no-op provider)
//   BM_FlowLookupWithPath        LookupWithPath of a three-part dotted name
//                                in a registry of 1,000 scopes of 10 symbols,
//                                against a std::unordered_map lookup of the
//                                whole name
//
// "calls_per_second" and "lookups_per_second" are the traced (or registry)
// rates; "ratio" says how many times longer one traced call (or registry
// lookup) takes than the plain one.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>

#include "internal/flow/debugging/callstack_tracer.h"
#include "internal/flow/loader/loader.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Calls(const tarvo::tracer::TracerPtr& tracer, const tarvo::Context& parent, int n) {
  for (int i = 0; i < n; ++i) {
    auto [ctx, span] = tracer->Start(parent, "call", {});
    span->SetAttribute("ThreadID", std::int64_t{i});
    span->End();
  }
}

void BM_FlowTracedCalls(benchmark::State& state) {
  const auto nodes = static_cast<std::size_t>(state.range(0));
  constexpr int kCalls = 10000;
  auto traced = tarvo::flow::debugging::FlowCallstackTracer::New(true);
  traced->SetMaxTraceSize(nodes);
  auto tracer = traced->GetTracerProvider()->GetTracer("flow", {});
  auto off = tarvo::flow::debugging::FlowCallstackTracer::New(false)->GetTracerProvider()->GetTracer("flow", {});
  auto [root_ctx, root] = tracer->Start(tarvo::Context(), "main", {});
  auto [off_ctx, off_root] = off->Start(tarvo::Context(), "main", {});
  // Fill the call graph to its bound.
  Calls(tracer, root_ctx, static_cast<int>(nodes));
  double traced_seconds = 0;
  double off_seconds = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    Calls(tracer, root_ctx, kCalls);
    traced_seconds += Seconds(begun);
    begun = Clock::now();
    Calls(off, off_ctx, kCalls);
    off_seconds += Seconds(begun);
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["calls_per_second"] = calls / traced_seconds;
  state.counters["untraced_calls_per_second"] = calls / off_seconds;
  state.counters["ratio"] = traced_seconds / off_seconds;
  state.counters["nodes"] = static_cast<double>(traced->CallGraphSize());
  root->End();
  off_root->End();
}
BENCHMARK(BM_FlowTracedCalls)->Arg(10000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_FlowLookupWithPath(benchmark::State& state) {
  constexpr int kScopes = 1000;
  constexpr int kNames = 10;
  constexpr int kLookups = 100000;
  auto loader = tarvo::flow::loader::Loader::New({});
  std::unordered_map<std::string, tarvo::flow::types::SymbolPtr> plain;
  std::vector<std::string> paths;
  for (int s = 0; s < kScopes; ++s) {
    for (int n = 0; n < kNames; ++n) {
      const std::string path = "pkg" + std::to_string(s) + ".cls.fn" + std::to_string(n);
      auto symbol = std::make_shared<tarvo::flow::types::DefaultSymbol>();
      (void)loader->Register(nullptr, path, "main.js", symbol);
      plain[path] = symbol;
      paths.push_back(path);
    }
  }
  double registry_seconds = 0;
  double plain_seconds = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      found += loader->LookupWithPath(nullptr, paths[static_cast<std::size_t>(i) % paths.size()]).has_value() ? 1 : 0;
    }
    registry_seconds += Seconds(begun);
    begun = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      found += plain.count(paths[static_cast<std::size_t>(i) % paths.size()]);
    }
    plain_seconds += Seconds(begun);
  }
  benchmark::DoNotOptimize(found);
  const double lookups = static_cast<double>(state.iterations()) * kLookups;
  state.counters["lookups_per_second"] = lookups / registry_seconds;
  state.counters["map_lookups_per_second"] = lookups / plain_seconds;
  state.counters["ratio"] = registry_seconds / plain_seconds;
}
BENCHMARK(BM_FlowLookupWithPath)->Unit(benchmark::kMillisecond);

}  // namespace
