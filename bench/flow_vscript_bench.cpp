// Visual-script port hops beside the bare work they stand for:
//
//   BM_VisualScriptBlockingHops     a chain of 50 delay nodes (duration 0)
//                                   joined by blocking connections, entered
//                                   through the root graph's input, against
//                                   a plain chain of 50 nested C++ calls that
//                                   each do the delay's check and call on.
//   BM_VisualScriptNonBlockingHops  a for loop whose every tick hops to a
//                                   delay node (duration 0) through a
//                                   non-blocking connection (a new flow
//                                   thread each), against TaskGroup::spawn of
//                                   the same check, both waited for.
//   BM_VisualScriptHeldThreads/N    a for loop of N ticks whose delays wait
//                                   until the flow ends: how many flow
//                                   threads are alive at once, and how long
//                                   starting them all took.
//
// "*_to_bare_time_ratio" says how many times longer a hop takes than its
// bare form.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/task.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/native/native.h"
#include "internal/flow/providers/visualscript/visualscript.h"
#include "internal/flow/types/thread_context.h"

namespace {

using Clock = std::chrono::steady_clock;
using tarvo::Context;
namespace ft = tarvo::flow::types;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Provider and runtime share one name, so a source made with "native" or "visualscript" names the
// runtime instance that LoadedFlow creates under that same name.
class Source final : public ft::FlowSourceDefinition {
 public:
  Source(std::string path, std::string provider) : path_(std::move(path)), provider_(std::move(provider)) {}
  std::string Path() override { return path_; }
  std::string Provider() override { return provider_; }
  std::string Runtime() override { return provider_; }
  ft::ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
  std::string provider_;
};

// A fragment without its outer braces, to be spliced into the "nodes" object of each document by
// plain concatenation, which is why its braces are not doubled as in the fmt strings below. The
// default duration of 0 is what makes the delays in the two hop benchmarks return without waiting;
// a node's own "defaults" override these values.
constexpr const char* kSchemas = R"(
  "Delay": {"namespace": "flow-control", "construct": "construct_node_delay",
            "fi": {"delay": {"entry": "delay", "args": ["duration"]}}, "fo": {"done": {}},
            "bi": {"duration": {"kind": "Duration", "default": 0}}},
  "For": {"namespace": "flow-control", "construct": "construct_ForNode",
          "fi": {"run": {"entry": "run", "args": ["count"]}}, "fo": {"tick": {}, "done": {}},
          "bi": {"count": {"kind": "uint64", "default": 1}}})";

// A loader with the native runtime and one visual-script runtime holding doc.
std::shared_ptr<tarvo::flow::loader::Loader> LoadedFlow(const std::string& doc) {
  // The order matters: a provider is registered before its runtime instance is created, and the
  // instance exists before a source is loaded into it. The native side comes first, ahead of the
  // document.
  auto loader = tarvo::flow::loader::Loader::New({});
  (void)loader->RegisterProvider("native", std::make_shared<tarvo::flow::providers::native::Provider>());
  (void)loader->RegisterProvider("visualscript", std::make_shared<tarvo::flow::providers::visualscript::Provider>());
  (void)loader->CreateRuntimeInstance(Context(), "native", "native", {});
  (void)loader->LoadSource(Context(), {std::make_shared<Source>("<native>", "native"), ""});
  (void)loader->CreateRuntimeInstance(Context(), "visualscript", "visualscript", {});
  // The results of the set-up steps above are discarded, so this load alone decides between a
  // loader and nullptr.
  if (auto s = loader->LoadSource(Context(), {std::make_shared<Source>("main.graph", "visualscript"), doc}); !s) {
    return nullptr;
  }
  return loader;
}

// The document's "main.start" entry on a loader from LoadedFlow; fails when
// the document did not load.
tarvo::Result<std::shared_ptr<ft::CallableSymbol>> MainStart(const std::shared_ptr<tarvo::flow::loader::Loader>& loader) {
  // Accepting a null loader lets each benchmark chain LoadedFlow and MainStart and test one result
  // for both kinds of failure.
  if (loader == nullptr) {
    return tarvo::Fail("no flow");
  }
  return loader->LookupCallableWithPath(nullptr, "main.start");
}

// Reads the kernel's status text word by word until the word "Threads:" and returns the number
// after it, so "Threads: 12" gives 12. Where /proc cannot be opened, as on systems other than
// Linux, the loop never runs and the result is 0.
int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "Threads:") {
      int n = 0;
      status >> n;
      return n;
    }
  }
  return 0;
}

void BM_VisualScriptBlockingHops(benchmark::State& state) {
  constexpr int kChain = 50;
  constexpr int kRuns = 200;
  std::string nodes;
  // The first of the 50 connections, from the graph's input into d0. The loop adds the other 49,
  // from "done" of d(i-1) to "delay" of d(i), and the "done" of the last node leads nowhere.
  std::string fc = R"({"i": {"node": "d0", "port": "delay"}, "o": [{"fi": "start"}], "b": true})";
  for (int i = 0; i < kChain; ++i) {
    // The doubled braces are fmt escapes for single ones. The comma is left out before d0 only, as
    // JSON allows none at the start of an object.
    nodes += fmt::format(R"({}"d{}": {{"name": "Delay"}})", i == 0 ? "" : ",", i);
    if (i > 0) {
      fc += fmt::format(R"(, {{"i": {{"node": "d{}", "port": "delay"}}, "o": [{{"node": "d{}", "port": "done"}}], "b": true}})",
                        i, i - 1);
    }
  }
  const std::string doc = std::string(R"({"nodes": {)") + kSchemas + R"(}, "graphs": {"main": {"n": {)" + nodes +
                          R"(}, "fi": {"start": {}}, "fc": [)" + fc + "]}}}";
  auto loader = LoadedFlow(doc);
  auto start = MainStart(loader);
  if (!start) {
    state.SkipWithError("the document did not load");
    return;
  }
  // The call is made from the benchmark's own thread, so the flow root and thread info are put on
  // the context by hand. The bare chain gets the same context, which makes both sides check the
  // same one for its end.
  const Context ctx = ft::ContextWithThreadInfo(ft::WithFlowRoot(Context::Background()), 1, 1);
  // The plain chain: each link checks the context as the delay does and
  // calls the next one.
  std::vector<std::function<void(const Context&)>> chain(kChain);
  std::int64_t reached = 0;
  for (int i = 0; i < kChain; ++i) {
    chain[i] = [&chain, &reached, i](const Context& c) {
      if (c.done()) {
        return;
      }
      if (i + 1 < kChain) {
        chain[i + 1](c);
      } else {
        // Only the last link counts, once per full run. Together with DoNotOptimize below, this
        // gives the bare chain a result that has to be computed.
        ++reached;
      }
    };
  }
  double hopSeconds = 0;
  double bareSeconds = 0;
  std::int64_t hops = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    for (int r = 0; r < kRuns; ++r) {
      if (!(*start)->Call(ctx, {})) {
        state.SkipWithError("a run failed");
        break;
      }
    }
    hopSeconds += Seconds(begun);
    begun = Clock::now();
    for (int r = 0; r < kRuns; ++r) {
      chain[0](ctx);
    }
    bareSeconds += Seconds(begun);
    // Both sides make 200 * 50 = 10,000 steps per iteration, so one count serves both rates.
    hops += static_cast<std::int64_t>(kRuns) * kChain;
  }
  benchmark::DoNotOptimize(reached);
  state.SetItemsProcessed(hops);
  state.counters["hops_per_s"] = hopSeconds > 0 ? static_cast<double>(hops) / hopSeconds : 0;
  state.counters["bare_calls_per_s"] = bareSeconds > 0 ? static_cast<double>(hops) / bareSeconds : 0;
  state.counters["hop_to_bare_time_ratio"] = bareSeconds > 0 ? hopSeconds / bareSeconds : 0;
  // Waits for flow threads still running before the runtimes they use are shut down.
  loader->WG()->Wait();
  loader->ShutdownRuntimes();
}
BENCHMARK(BM_VisualScriptBlockingHops)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VisualScriptNonBlockingHops(benchmark::State& state) {
  constexpr int kTicks = 500;
  // The connection into the loop is blocking, so the loop runs within the call itself; only the
  // one from "tick" to the delay is non-blocking and gives each tick its own flow thread.
  const std::string doc = std::string(R"({"nodes": {)") + kSchemas + R"(}, "graphs": {"main": {
      "n": {"loop": {"name": "For", "defaults": {"count": )" + std::to_string(kTicks) + R"(}}, "d": {"name": "Delay"}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "d", "port": "delay"}, "o": [{"node": "loop", "port": "tick"}], "b": false}]}}})";
  auto loader = LoadedFlow(doc);
  auto start = MainStart(loader);
  if (!start) {
    state.SkipWithError("the document did not load");
    return;
  }
  const Context ctx = ft::ContextWithThreadInfo(ft::WithFlowRoot(Context::Background()), 1, 1);
  double hopSeconds = 0;
  double bareSeconds = 0;
  std::int64_t hops = 0;
  for (auto _ : state) {
    auto begun = Clock::now();
    if (!(*start)->Call(ctx, {})) {
      state.SkipWithError("a run failed");
      break;
    }
    // The call may return while delays are still running, so the wait belongs to the measured
    // time, just as group.wait() does on the bare side.
    loader->WG()->Wait();
    hopSeconds += Seconds(begun);
    begun = Clock::now();
    {
      // The inner scope puts the making and the destruction of the group inside the bare time as
      // well.
      tarvo::TaskGroup group(Context::Background(), "bench-bare");
      for (int i = 0; i < kTicks; ++i) {
        group.spawn([](const Context& c) { benchmark::DoNotOptimize(c.done()); });
      }
      group.wait();
    }
    bareSeconds += Seconds(begun);
    // One hop per tick; the single connection into the loop is not counted.
    hops += kTicks;
  }
  state.SetItemsProcessed(hops);
  state.counters["hops_per_s"] = hopSeconds > 0 ? static_cast<double>(hops) / hopSeconds : 0;
  state.counters["bare_spawns_per_s"] = bareSeconds > 0 ? static_cast<double>(hops) / bareSeconds : 0;
  state.counters["hop_to_bare_time_ratio"] = bareSeconds > 0 ? hopSeconds / bareSeconds : 0;
  loader->ShutdownRuntimes();
}
BENCHMARK(BM_VisualScriptNonBlockingHops)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VisualScriptHeldThreads(benchmark::State& state) {
  const auto kTicks = state.range(0);
  const std::string doc = std::string(R"({"nodes": {)") + kSchemas + R"(}, "graphs": {"main": {
      "n": {"loop": {"name": "For", "defaults": {"count": )" + std::to_string(kTicks) + R"(}},
            "d": {"name": "Delay", "defaults": {"duration": 3600000}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "d", "port": "delay"}, "o": [{"node": "loop", "port": "tick"}], "b": false}]}}})";
  auto loader = LoadedFlow(doc);
  auto start = MainStart(loader);
  if (!start) {
    state.SkipWithError("the document did not load");
    return;
  }
  int before = 0;
  int held = 0;
  double startSeconds = 0;
  for (auto _ : state) {
    before = ProcessThreads();
    // The flow's context derives from run, so cancel reaches every delay started under it. Without
    // that the wait below would last as long as the delays do.
    auto [run, cancel] = tarvo::WithCancel(Context::Background());
    const Context ctx = ft::ContextWithThreadInfo(ft::WithFlowRoot(run), 1, 1);
    const auto begun = Clock::now();
    if (!(*start)->Call(ctx, {})) {
      state.SkipWithError("a run failed");
      // Threads started before the failure are released here too, since the break skips the cancel
      // below.
      cancel();
      break;
    }
    // Taken before the threads are counted, so that reading /proc adds nothing to the start time.
    startSeconds = Seconds(begun);
    // Has to be read before cancel, while the delays still hold their threads. Subtracting the
    // earlier count leaves out threads the process already had.
    held = ProcessThreads() - before;
    cancel();
    loader->WG()->Wait();
  }
  state.counters["held_flow_threads"] = held;
  state.counters["process_threads_before"] = before;
  state.counters["seconds_to_start_all"] = startSeconds;
  loader->ShutdownRuntimes();
}
// One iteration per argument, because before, held and startSeconds are overwritten on each pass
// and would show only the last one.
BENCHMARK(BM_VisualScriptHeldThreads)->Arg(1000)->Arg(5000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
