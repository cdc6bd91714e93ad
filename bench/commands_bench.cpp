// Commands through the command executor, each beside its baseline on the
// same in-process registry:
//
//   BM_CommandsToLocalEcho   a "callService" command to a component's echo
//                            service (parameters typed, template rendered,
//                            job, outward and inward service routers) until
//                            its final response, against the bare service
//                            call of the same echo through the same routers,
//                            its answers read until the echo closes the call
//   BM_TemplateRendering     a template rendered by a fresh helper (a new
//                            interpreter and compilation: the first run of a
//                            command after a reload), against the helper a
//                            definition keeps (its program cached)
//
// The "ratio" counters say how many times longer the first takes than its
// baseline. The per-operation processor time and voluntary context switches
// (of the whole process, every thread counted) tell the cost of the hand-offs
// apart from the machine's load, which the times include.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <string>
#include <utility>

#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/js/js.h"
#include "corelib/js/render.h"
#include "internal/components/int/command-executor/executor_test_util.h"

namespace {

using namespace std::chrono_literals;
using tarvo::kinds::command_executor::testutil::Command;
using tarvo::kinds::command_executor::testutil::ExecutorEnv;
using tarvo::kinds::command_executor::testutil::json;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The process's processor time (user and system) and voluntary context
// switches so far, every thread counted.
struct Usage {
  double cpu_seconds = 0;
  double switches = 0;

  static Usage Now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return {seconds(ru.ru_utime) + seconds(ru.ru_stime), static_cast<double>(ru.ru_nvcsw)};
  }
  Usage operator-(const Usage& since) const { return {cpu_seconds - since.cpu_seconds, switches - since.switches}; }
  Usage& operator+=(const Usage& more) {
    cpu_seconds += more.cpu_seconds;
    switches += more.switches;
    return *this;
  }
};

// Waits for each command's final response.
class Finals {
 public:
  tarvo::types::CommandResultCallback Callback() {
    return [this](const tarvo::types::CommandResponse& r) {
      if (!tarvo::types::IsIntermediateCommandStatus(r.Status)) {
        const tarvo::core::MutexLock lock(mu_);
        ++finals_;
        cv_.notify_all();
      }
    };
  }
  bool WaitFor(std::size_t n) {
    tarvo::core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, 10s, [&]() TARVO_REQUIRES(mu_) { return finals_ >= n; });
  }

 private:
  tarvo::core::Mutex mu_;
  std::condition_variable cv_;
  std::size_t finals_ = 0;
};

// The bare call's part of a command's work: the call, its answers until the
// callee closes the call (a command's final response waits for that close,
// which tells success from a failure still to come), a success among them.
bool CallToTheEnd(tarvo::types::Caller& caller, const tarvo::Context& ctx,
                  std::shared_ptr<tarvo::types::CallableRequest> request) {
  auto queue = caller.Call(ctx, std::move(request));
  if (!queue) {
    return false;
  }
  bool success = false;
  while (auto answer = (*queue)->receive(ctx)) {
    if (answer->Status == tarvo::types::CallableStatusSuccess) {
      success = true;
    } else if (answer->Status != tarvo::types::CallableStatusProgress) {
      return false;
    }
  }
  return success && (*queue)->closed();
}

void BM_CommandsToLocalEcho(benchmark::State& state) {
  constexpr int kCalls = 1000;
  constexpr int kWarmUp = 100;
  ExecutorEnv env(tarvo::logging::Severity::kError);
  env.arm->AddCallableDefinition(
      "echo", tarvo::kinds::service_receiver::testutil::Service(
                  {tarvo::kinds::service_receiver::testutil::Answer(tarvo::types::CallableStatusSuccess, "", "<echo>")}));
  env.Start({{"say", Command("say", "callService", "/arm/echo", "`${$params.text}`", {{"text", {{"type", "string"}}}})}});
  auto caller = tarvo::types::NewCaller(env.ctx);
  std::size_t n = 0;
  // count commands, each waited for to its final response.
  auto commands = [&](int count) {
    Finals finals;
    for (int i = 0; i < count; ++i) {
      tarvo::types::TarvoURI uri;
      uri.Path.Topic = "say";
      const std::string tx = "tx-" + std::to_string(n++);
      if (!env.executor->StartCmd(tx, uri, {{"text", "hello"}}, tarvo::time::Now() + 10s, finals.Callback())) {
        state.SkipWithError("command refused");
        return false;
      }
      if (!finals.WaitFor(static_cast<std::size_t>(i) + 1)) {
        state.SkipWithError("no final response");
        return false;
      }
    }
    return true;
  };
  // count bare calls of the same echo, each read to its end.
  auto calls = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto endpoint = std::make_shared<tarvo::types::TarvoURI>();
      endpoint->Path = {.Project = "p-alpha", .Callsign = "rover7", .Component = "arm", .Topic = "echo"};
      auto request = std::make_shared<tarvo::types::DefaultCallableRequest>(
          endpoint, "hello", "", std::map<std::string, std::string>{}, tarvo::time::Now());
      if (!CallToTheEnd(*caller, env.ctx, request)) {
        state.SkipWithError("call failed");
        return false;
      }
    }
    return true;
  };
  // Untimed: the template's first compilation, the interpreter's and the
  // allocator's first use and the routers' first lookups are paid by
  // whichever side runs first; BM_TemplateRendering measures that first run.
  if (!commands(kWarmUp) || !calls(kWarmUp)) {
    return;
  }
  double command_seconds = 0;
  double call_seconds = 0;
  Usage command_usage;
  Usage call_usage;
  bool commands_first = true;
  auto timed = [](auto&& work, double& seconds, Usage& usage) {
    const auto begun = std::chrono::steady_clock::now();
    const auto used = Usage::Now();
    const bool ok = work(kCalls);
    seconds += Seconds(begun);
    usage += Usage::Now() - used;
    return ok;
  };
  for (auto _ : state) {
    // The two take turns at going first, so that neither inherits what the
    // other warmed up (processor clock, caches) more often.
    for (int side = 0; side < 2; ++side) {
      const bool ok = (side == 0) == commands_first ? timed(commands, command_seconds, command_usage)
                                                     : timed(calls, call_seconds, call_usage);
      if (!ok) {
        return;
      }
    }
    commands_first = !commands_first;
  }
  const double count = static_cast<double>(state.iterations()) * kCalls;
  state.counters["command_cpu_us"] = command_usage.cpu_seconds * 1e6 / count;
  state.counters["bare_call_cpu_us"] = call_usage.cpu_seconds * 1e6 / count;
  state.counters["command_switches"] = command_usage.switches / count;
  state.counters["bare_call_switches"] = call_usage.switches / count;
  state.counters["commands_per_s"] = count / command_seconds;
  state.counters["bare_calls_per_s"] = count / call_seconds;
  state.counters["command_to_call_time_ratio"] = command_seconds / call_seconds;
}
BENCHMARK(BM_CommandsToLocalEcho)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_TemplateRendering(benchmark::State& state) {
  constexpr int kCold = 10;
  constexpr int kCached = 200;
  const std::string script = "`{\"speed\":${$params.speed},\"label\":\"${$params.label}\"}`";
  const tarvo::vm::HostMap values = {{"speed", 1.5}, {"label", "dock"}};
  auto kept = tarvo::js::NewPureJSHelper(std::make_shared<tarvo::js::SimpleJSTransformCache>());
  double cold_seconds = 0;
  double cached_seconds = 0;
  for (auto _ : state) {
    auto begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kCold; ++i) {
      auto fresh = tarvo::js::NewPureJSHelper(std::make_shared<tarvo::js::SimpleJSTransformCache>());
      if (!tarvo::js::RenderTemplate(*fresh, script, "$params", values, 250ms)) {
        state.SkipWithError("render failed");
        return;
      }
    }
    cold_seconds += Seconds(begun);
    begun = std::chrono::steady_clock::now();
    for (int i = 0; i < kCached; ++i) {
      if (!tarvo::js::RenderTemplate(*kept, script, "$params", values, 250ms)) {
        state.SkipWithError("render failed");
        return;
      }
    }
    cached_seconds += Seconds(begun);
  }
  const double cold = cold_seconds / (static_cast<double>(state.iterations()) * kCold);
  const double cached = cached_seconds / (static_cast<double>(state.iterations()) * kCached);
  state.counters["cold_renders_per_s"] = 1 / cold;
  state.counters["cached_renders_per_s"] = 1 / cached;
  state.counters["cold_to_cached_time_ratio"] = cold / cached;
}
BENCHMARK(BM_TemplateRendering)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
