// Native flow calls: a native function called through its callable (the
// wait-group count, the span, the call's logger and the mapping of its
// arguments and results) against a direct call of the same function.
//
//   BM_FlowNativeCall/0   arguments of the declared kinds (int64)
//   BM_FlowNativeCall/1   text arguments that convert to the declared kind
//   BM_FlowNativeCall/2   fitting arguments with the call-stack tracer on
//
// "calls_per_second" is the rate through the callable,
// "direct_calls_per_second" the direct one, and "ratio" how many times longer
// one call through the callable takes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "internal/flow/debugging/callstack_tracer.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/native/native.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace native = tarvo::flow::providers::native;
using tarvo::flow::types::Value;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

std::int64_t Add(std::int64_t a, std::int64_t b) { return a + b; }

void AddBenchPackage() {
  static const bool added = [] {
    native::AddNativeEntrypoint({"bench", [] {
                                   return std::make_shared<native::SingleEntryDefinition>(
                                       "bench", "bench.add", [](native::SingleEntryDefinition&) {
                                         return tarvo::flow::providers::Native(
                                             [](const tarvo::Context&, std::int64_t a, std::int64_t b) {
                                               return Add(a, b);
                                             });
                                       });
                                 }});
    return true;
  }();
  benchmark::DoNotOptimize(added);
}

class NativeSource final : public tarvo::flow::types::FlowSourceDefinition {
 public:
  std::string Path() override { return "<native>"; }
  std::string Provider() override { return "native"; }
  std::string Runtime() override { return "native"; }
  tarvo::flow::types::ValueList RuntimeOpts() override { return {}; }
};

void BM_FlowNativeCall(benchmark::State& state) {
  const auto mode = state.range(0);
  constexpr int kCalls = 20000;
  AddBenchPackage();
  auto tracer = tarvo::flow::debugging::FlowCallstackTracer::New(true);
  tracer->SetMaxTraceSize(10000);
  tarvo::flow::loader::LoaderOptions options;
  options.tracing = mode == 2;
  options.tracerProvider = mode == 2 ? tracer->GetTracerProvider() : nullptr;
  auto loader = tarvo::flow::loader::Loader::New(std::move(options));
  (void)loader->RegisterProvider("native", std::make_shared<native::Provider>());
  (void)loader->CreateRuntimeInstance(tarvo::Context(), "native", "native", {});
  (void)loader->LoadSource(tarvo::Context(), {std::make_shared<NativeSource>(), ""});
  auto add = loader->LookupCallableWithPath(nullptr, "bench.add");
  if (!add) {
    state.SkipWithError(add.error().what().c_str());
    return;
  }
  const tarvo::flow::types::ValueList args =
      mode == 1 ? tarvo::flow::types::ValueList{Value::Of("20"), Value::Of("22")}
                : tarvo::flow::types::ValueList{Value::Of(std::int64_t{20}), Value::Of(std::int64_t{22})};
  const tarvo::Context ctx;
  double native_seconds = 0;
  double direct_seconds = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      auto r = (*add)->Call(ctx, args);
      sum += r ? r->get<std::int64_t>() : 0;
    }
    native_seconds += Seconds(begun);
    begun = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      std::int64_t a = 20;
      std::int64_t b = 22;
      benchmark::DoNotOptimize(a);
      benchmark::DoNotOptimize(b);
      sum += Add(a, b);
    }
    direct_seconds += Seconds(begun);
  }
  benchmark::DoNotOptimize(sum);
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  state.counters["calls_per_second"] = calls / native_seconds;
  state.counters["direct_calls_per_second"] = calls / direct_seconds;
  state.counters["ratio"] = native_seconds / direct_seconds;
}
BENCHMARK(BM_FlowNativeCall)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
