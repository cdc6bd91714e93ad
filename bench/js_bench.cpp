// JavaScript helpers: evaluations of a cached expression, and the start-up of
// one Node-style helper with and without transpilation.
#include <benchmark/benchmark.h>

#include "corelib/js/js.h"

namespace {

using tarvo::Context;
using namespace tarvo::js;

void BM_PureJSHelperCachedExpression(benchmark::State& state) {
  // One helper and its cache serve the whole run, so creating them and importing $params stay
  // outside the timed loop.
  auto helper = NewPureJSHelper(std::make_shared<SimpleJSTransformCache>());
  (void)helper->Import("$params", tarvo::vm::HostMap{{"speed", 2}});
  const Context ctx;
  for (auto _ : state) {
    // With speed at 2 this evaluates to 2 * 3 + 1 = 7; the text never changes between passes,
    // which lets the cache serve repeats.
    auto value = helper->Eval(ctx, "$params.speed * 3 + 1")->AsInt();
    benchmark::DoNotOptimize(value);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PureJSHelperCachedExpression);

void BM_NodeJSHelperStartup(benchmark::State& state) {
  const bool transpile = state.range(0) != 0;
  std::vector<NodeOptionPtr> options;
  if (transpile) {
    options.push_back(WithTranspilation({"transform-arrow-functions"}));
    (void)Transpile("1", {"transform-arrow-functions"});  // the one-time preparation is not start-up
  }
  const Context ctx;
  for (auto _ : state) {
    // A new helper and an empty cache each pass keep start-up work from carrying over through
    // them. The first Eval is timed too; its result is 2.
    auto helper = NewNodeJSHelper(std::make_shared<SimpleJSTransformCache>(), options);
    auto value = helper->Eval(ctx, "[1, 2].map((x) => x * 2).length")->AsInt();
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_NodeJSHelperStartup)->Arg(0)->Arg(1)->ArgName("transpile")->Unit(benchmark::kMillisecond);

}  // namespace
