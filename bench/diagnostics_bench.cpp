// The diagnostics hot paths, each beside its baseline in one run:
//
//   BM_StatusSet        1,000,000 sets spread over 100 contributors of the
//                       robot status manager (recompute, queue, dispatch to
//                       two watchers), against a bare loop that stores the
//                       value and takes the largest of 100 under a mutex
//   BM_StatusRule       messages through one status polling rule (delivery,
//                       decode, evaluation, set), against the bare evaluation
//                       of the same expression on the same value
//   BM_LogFullHook      log calls through a logger with the diagnostics log
//                       hook attached, its buffer full and unread, against
//                       the same logger without a hook
//
// The "ratio" counters say how many times longer the first path takes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/mutex.h"
#include "corelib/js/js.h"
#include "internal/diag/robot-status/robot_status.h"
#include "internal/diag/status-polling/status_polling.h"
#include "internal/shared/agent-status/log_hook.h"

namespace tarvo {
namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

class Discard final : public logging::Output {
 public:
  void write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
};

void BM_StatusSet(benchmark::State& state) {
  constexpr int kSets = 1'000'000;
  constexpr int kContributors = 100;
  double set_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto [ctx, end] = WithCancel(Context::Background());
    diag::StatusManager manager(ctx);
    std::vector<types::SetRobotHealth> setters;
    std::vector<CancelFunc> ends;
    for (int c = 0; c < kContributors; ++c) {
      auto [cc, cancel] = WithCancel(ctx);
      ends.push_back(cancel);
      std::string name = "c";
      name += std::to_string(c);  // GCC 12 warns falsely of "c" + std::to_string(c)
      setters.push_back(manager.ContributeHealth(cc, name));
    }
    // Two watchers that read everything dispatched until the run ends; the
    // run is over for them when readiness turns busy, which only the final
    // set below does.
    std::atomic<std::int64_t> received{0};
    std::atomic<int> finished{0};
    std::vector<std::jthread> watchers;
    for (int w = 0; w < 2; ++w) {
      auto q = manager.WatchRobotStatus(ctx);
      watchers.emplace_back([q, c = ctx, &received, &finished] {
        while (auto status = q->receive(c)) {
          received.fetch_add(1, std::memory_order_relaxed);
          if ((*status)->Readiness() == types::RobotReadinessBusy) {
            finished.fetch_add(1);
          }
        }
      });
    }
    // Each round of 100 sets moves the aggregate: every contributor takes
    // the round's value, so the largest changes once per round.
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSets; ++i) {
      const int round = i / kContributors;
      setters[i % kContributors](static_cast<types::RobotHealth>(1 + round % 3), "");
    }
    manager.SetNamedReadiness("done", types::RobotReadinessBusy, "");
    while (finished.load() < 2) {
      std::this_thread::yield();
    }
    set_seconds += Seconds(start);
    end();
    watchers.clear();
    manager.Wait();
    state.counters["dispatched_to_watchers"] = static_cast<double>(received.load());

    core::Mutex mu;
    std::array<std::uint32_t, kContributors> values{};
    std::uint32_t largest = 0;
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kSets; ++i) {
      const core::MutexLock lock(mu);
      values[static_cast<std::size_t>(i % kContributors)] = static_cast<std::uint32_t>(1 + (i / kContributors) % 3);
      largest = *std::max_element(values.begin(), values.end());
      benchmark::DoNotOptimize(largest);
    }
    bare_seconds += Seconds(start);
  }
  const double sets = static_cast<double>(kSets) * static_cast<double>(state.iterations());
  state.counters["set_ns"] = set_seconds * 1e9 / sets;
  state.counters["bare_max_ns"] = bare_seconds * 1e9 / sets;
  state.counters["status_set_to_bare_max_ratio"] = set_seconds / bare_seconds;
}
BENCHMARK(BM_StatusSet)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_StatusRule(benchmark::State& state) {
  constexpr int kMessages = 20000;
  const std::string expression = "msg.battery < 10 ? 3 : 1";
  const std::string payload = R"({"battery": 5, "voltage": 24.1, "charging": false})";
  double rule_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    auto [ctx, end] = WithCancel(Context::Background());
    diag::StatusManager manager(ctx);
    types::TelemetryCallback deliver;
    diag::StatusPollingDeps deps;
    deps.instanceName = "diagnostics";
    deps.builder = types::NewTarvoURIBuilder({.Project = "p", .Callsign = "r"});
    deps.subscribe = [&](const Context&, const std::string&, const types::TarvoURI&, types::TelemetryCallback cb) {
      deliver = std::move(cb);
      return Status();
    };
    deps.log = logging::Nop();
    diag::StatusPollConfig rule;
    rule.healthSource = "/feed/level";
    rule.healthValue = expression;
    diag::StatusPolling polling(ctx, manager, std::move(deps), {{"battery", rule}});
    auto message = types::NewTelemetryMessage(types::NewEncodedPayload(payload, types::JSONPayloadCodec));
    deliver(message);  // the interpreter is made at the first message
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      deliver(types::NewTelemetryMessage(types::NewEncodedPayload(payload, types::JSONPayloadCodec)));
    }
    rule_seconds += Seconds(start);
    if (manager.GetRobotStatus()->Health() != types::RobotHealthCritical) {
      state.SkipWithError("the rule did not set the health");
    }
    polling.Stop();
    end();
    manager.Wait();

    auto helper = js::NewPureJSHelper(std::make_shared<js::SimpleJSTransformCache>());
    const vm::HostValue value =
        vm::HostMap{{"battery", std::int64_t{5}}, {"voltage", 24.1}, {"charging", false}};
    (void)helper->Import("msg", value);
    (void)helper->Eval(Context::Background(), expression)->AsInterface();
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kMessages; ++i) {
      (void)helper->Import("msg", value);
      auto [limited, cancel] = WithTimeout(Context::Background(), diag::kStatusEvalDeadline);
      benchmark::DoNotOptimize(helper->Eval(limited, expression)->AsInterface());
      cancel();
    }
    bare_seconds += Seconds(start);
  }
  const double n = static_cast<double>(kMessages) * static_cast<double>(state.iterations());
  state.counters["rule_us_per_message"] = rule_seconds * 1e6 / n;
  state.counters["bare_eval_us"] = bare_seconds * 1e6 / n;
  state.counters["status_rule_to_bare_eval_ratio"] = rule_seconds / bare_seconds;
}
BENCHMARK(BM_StatusRule)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LogFullHook(benchmark::State& state) {
  constexpr int kCalls = 200000;
  const auto plain = logging::Nop().with_output(std::make_shared<Discard>()).with_level(logging::Severity::kInfo);
  double hooked_seconds = 0;
  double plain_seconds = 0;
  for (auto _ : state) {
    auto hook = std::make_shared<agent_status::LogHook>(Context::Background());
    const auto hooked = plain.with_hook(
        [hook](const logging::Event& e, logging::Severity s, std::string_view m) { hook->Run(e, s, m); });
    for (std::size_t i = 0; i <= agent_status::kMaxLogEntries; ++i) {
      hooked.info("filling");  // full, and nobody takes a batch
    }
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      hooked.info("a status line", {{"component", "bench"}, {"n", i}});
    }
    hooked_seconds += Seconds(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) {
      plain.info("a status line", {{"component", "bench"}, {"n", i}});
    }
    plain_seconds += Seconds(start);
    state.counters["kept_entries"] = static_cast<double>(hook->PopAvailable().entries.size());
  }
  const double n = static_cast<double>(kCalls) * static_cast<double>(state.iterations());
  state.counters["hooked_ns_per_call"] = hooked_seconds * 1e9 / n;
  state.counters["plain_ns_per_call"] = plain_seconds * 1e9 / n;
  state.counters["log_with_full_hook_to_plain_ratio"] = hooked_seconds / plain_seconds;
}
BENCHMARK(BM_LogFullHook)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
