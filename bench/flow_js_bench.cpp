// JavaScript flow runtimes: script calls from flow threads beside bare jobs
// on the same interpreter's loop, and the resident memory one runtime
// instance costs.
//
//   BM_ScriptCallsFromFlowThreads   4 flow threads call a registered script
//                                   function through its flow callable (wait
//                                   group, span, per-call logger, argument
//                                   conversion, the queued loop job), against
//                                   4 threads posting bare RunOnLoop jobs
//                                   that call the same function on the same
//                                   helper and wait for them; "ratio" is how
//                                   many times longer the flow call takes
//   BM_ResidentMemoryPerRuntime     20 runtime instances spawned on one
//                                   loader, each with one small source
//                                   loaded; the resident set's growth per
//                                   instance
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "internal/flow/loader/loader.h"
#include "internal/flow/providers/js/js.h"
#include "internal/flow/types/thread_context.h"

namespace {

using tarvo::flow::providers::js::Instance;
using tarvo::flow::providers::js::Provider;
namespace types = tarvo::flow::types;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Source final : public types::FlowSourceDefinition {
 public:
  std::string Path() override { return "main.js"; }
  std::string Provider() override { return "js"; }
  std::string Runtime() override { return "js"; }
  types::ValueList RuntimeOpts() override { return {}; }
};

std::shared_ptr<tarvo::flow::loader::Loader> NewLoader() {
  return tarvo::flow::loader::Loader::New({.host = nullptr,
                                           .definition = nullptr,
                                           .log = tarvo::logging::Nop(),
                                           .instanceID = "bench",
                                           .flowID = "bench",
                                           .tracing = false,
                                           .tracerProvider = nullptr});
}

const char* kSource =
    "const { $ld } = require('loader');"
    "function add(ctx, x) { return x + 1; }"
    "globalThis.add = add;"
    "$ld.registerCallable(null, 'add', add);";

std::shared_ptr<Instance> Spawn(types::FlowLoader& loader, const tarvo::Context& ctx, const std::string& name) {
  Provider p;
  auto spawned = p.SpawnInstance(ctx, name, loader, {});
  if (!spawned) {
    return nullptr;
  }
  auto i = std::dynamic_pointer_cast<Instance>(*spawned);
  if (!i->LoadSource(ctx, {std::make_shared<Source>(), kSource})) {
    return nullptr;
  }
  return i;
}

// Runs n calls on each of threads threads; false when one failed.
bool OnThreads(int threads, int n, const std::function<bool(int thread)>& call) {
  std::atomic<bool> ok = true;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (int k = 0; k < n && ok; ++k) {
        if (!call(t)) {
          ok = false;
        }
      }
    });
  }
  for (auto& w : workers) {
    w.join();
  }
  return ok;
}

void BM_ScriptCallsFromFlowThreads(benchmark::State& state) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 500;
  auto loader = NewLoader();
  const tarvo::Context root = types::WithFlowRoot(tarvo::Context::Background());
  auto instance = Spawn(*loader, types::ContextWithThreadInfo(root, 1, 1), "js");
  auto callable = loader->LookupCallableWithPath(nullptr, "add");
  if (instance == nullptr || !callable) {
    state.SkipWithError("no runtime");
    return;
  }
  std::vector<tarvo::Context> threadCtx;
  for (int t = 0; t < kThreads; ++t) {
    threadCtx.push_back(types::ContextWithThreadInfo(root, 1, 100 + t));
  }
  const types::ValueList args{types::Value::Of(std::int64_t{41})};
  auto helper = instance->Helper();
  double flowSeconds = 0;
  double bareSeconds = 0;
  for (auto _ : state) {
    auto begun = std::chrono::steady_clock::now();
    if (!OnThreads(kThreads, kCalls, [&](int t) { return (*callable)->Call(threadCtx[t], args).has_value(); })) {
      state.SkipWithError("a call failed");
      return;
    }
    flowSeconds += Seconds(begun);
    begun = std::chrono::steady_clock::now();
    const bool bare = OnThreads(kThreads, kCalls, [&](int) {
      std::promise<bool> done;
      auto posted = helper->RunOnLoop([&](tarvo::vm::Runtime& rt) {
        auto fn = rt.Global().GetValue("add");
        auto x = rt.ToScript(41);
        bool ok = false;
        if (fn && x) {
          auto r = rt.Call(*fn, rt.Undefined(), {rt.Undefined(), *x});
          ok = r.has_value() && r->Export() == tarvo::vm::HostValue(42);
        }
        done.set_value(ok);
      });
      return posted && done.get_future().get();
    });
    if (!bare) {
      state.SkipWithError("a bare job failed");
      return;
    }
    bareSeconds += Seconds(begun);
  }
  helper.reset();
  instance->Shutdown();
  const double calls = static_cast<double>(state.iterations()) * kThreads * kCalls;
  state.counters["calls_per_s"] = calls / flowSeconds;
  state.counters["bare_jobs_per_s"] = calls / bareSeconds;
  state.counters["call_to_bare_time_ratio"] = flowSeconds / bareSeconds;
}
BENCHMARK(BM_ScriptCallsFromFlowThreads)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The resident set in KiB.
double ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

void BM_ResidentMemoryPerRuntime(benchmark::State& state) {
  constexpr int kInstances = 20;
  const tarvo::Context root = types::WithFlowRoot(tarvo::Context::Background());
  // One instance first: what the process makes once (the engine, the
  // transpiler's tables) is not counted.
  {
    auto warm = NewLoader();
    auto first = Spawn(*warm, types::ContextWithThreadInfo(root, 1, 1), "warm");
    if (first == nullptr) {
      state.SkipWithError("no runtime");
      return;
    }
    first->Shutdown();
  }
  double perInstance = 0;
  for (auto _ : state) {
    auto loader = NewLoader();
    const double before = ResidentKiB();
    std::vector<std::shared_ptr<Instance>> instances;
    for (int n = 0; n < kInstances; ++n) {
      auto i = Spawn(*loader, types::ContextWithThreadInfo(root, 1, 1), "js" + std::to_string(n));
      if (i == nullptr) {
        state.SkipWithError("no runtime");
        return;
      }
      instances.push_back(std::move(i));
    }
    perInstance += (ResidentKiB() - before) / kInstances;
    for (auto& i : instances) {
      i->Shutdown();
    }
  }
  state.counters["rss_kib_per_instance"] = perInstance / static_cast<double>(state.iterations());
  state.counters["instances"] = kInstances;
}
BENCHMARK(BM_ResidentMemoryPerRuntime)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
