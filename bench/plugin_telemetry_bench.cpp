// Telemetry from a plug-in through the agent's outward-router service to the
// platform double, beside the same messages from a component inside the
// agent, in one agent on the harness. The plug-in (testing/plugin in its
// "flood" mode) sends a round of messages on "counter" as fast as the
// router service takes them once the platform subscribes; the in-process
// component ("feed") sends the same number through its source part once its
// subscription is there. Each round is timed from the subscription's push to
// the double's last receipt, and unsubscribed after; the two sides take
// turns at going first, after an untimed round of each. Figures are
// printed, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/feed/component.h"
#include "testing/kinds/feed/definition.h"

namespace tarvo::bench {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr int kRound = 2000;

// Whether n messages have arrived on the stream by `until`, looked at every
// millisecond.
bool ReceivedBy(testing::PlatformDouble& platform, std::size_t n, std::chrono::steady_clock::time_point until) {
  for (;;) {
    if (platform.WaitForReceived(kStream, n, 0ms)) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(1ms);
  }
}

class Agent {
 public:
  static std::unique_ptr<Agent> Start() {
    auto started = testing::AgentHarness::Start({.kinds = {kinds::feed::Definition()}, .timing = {}});
    if (!started) {
      return nullptr;
    }
    auto agent = std::unique_ptr<Agent>(new Agent(std::move(*started)));
    agent->harness_->RegisterIdentity("token-1");
    const json items = {
        {{"id", "telemetry-sender"},
         {"enabled", true},
         {"settings", {{"address", agent->harness_->platform().grpc_address()}}}},
        {{"id", "feed"}, {"enabled", true}, {"settings", {{"name", "inproc"}, {"topics", {"counter"}}}}},
        {{"id", "plugin"},
         {"enabled", true},
         {"settings",
          {{"plugin", TARVO_TEST_PLUGIN_PROGRAM},
           {"name", "plug"},
           {"envVariables", {{"TEST_PLUGIN_MODE", "flood=" + std::to_string(kRound)}}}}}}};
    if (!agent->harness_->PushSettings(items) ||
        !agent->harness_->platform().WaitForOpenStreams(kRegister, 1, 10s) ||
        !agent->harness_->WaitForState("plugin:plug", "running") ||
        !agent->harness_->WaitForState("feed:inproc", "running")) {
      return nullptr;
    }
    return agent;
  }

  // One round of the plug-in: seconds from the subscription to the last
  // receipt, or a negative number when the messages did not all arrive.
  double PluginRound() {
    return Round("/plug/counter", [] {});
  }
  double InProcessRound() {
    return Round("/inproc/counter", [&] {
      auto feed = testing::FindInstance<kinds::feed::Feed>(harness_->context(), "inproc");
      if (feed == nullptr || !testing::WaitForSubscribers(harness_->context(), {"/inproc/counter"})) {
        return;
      }
      for (int n = 0; n < kRound; ++n) {
        feed->SendTelemetryMessage("counter",
                                   types::NewTelemetryMessage(types::NewValuePayload(json{{"n", n}})));
      }
    });
  }

 private:
  explicit Agent(std::unique_ptr<testing::AgentHarness> harness) : harness_(std::move(harness)) {}

  template <class Produce>
  double Round(const std::string& source, Produce&& produce) {
    auto& platform = harness_->platform();
    const std::size_t before = platform.ReceivedMessages(kStream).size();
    const std::string subscription = source + "?dqp=FIFO&ttl=1m";
    const auto start = std::chrono::steady_clock::now();
    if (!platform.PushTelemetryConfig("subscribe", {subscription})) {
      return -1;
    }
    produce();
    const bool all = ReceivedBy(platform, before + kRound, std::chrono::steady_clock::now() + 60s);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    (void)platform.PushTelemetryConfig("unsubscribe", {subscription});
    // The unsubscription has reached the source before the next round.
    std::this_thread::sleep_for(200ms);
    return all ? seconds : -1;
  }

  std::unique_ptr<testing::AgentHarness> harness_;
};

void BM_PluginTelemetryBesideInProcess(benchmark::State& state) {
  auto agent = Agent::Start();
  if (agent == nullptr) {
    state.SkipWithError("the agent did not start its components");
    return;
  }
  // Untimed: both roads once.
  if (agent->PluginRound() < 0 || agent->InProcessRound() < 0) {
    state.SkipWithError("a warm-up round did not deliver every message");
    return;
  }
  double plugin_s = 0;
  double inprocess_s = 0;
  std::int64_t rounds = 0;
  for (auto _ : state) {
    const bool plugin_first = rounds % 2 == 0;
    const double a = plugin_first ? agent->PluginRound() : agent->InProcessRound();
    const double b = plugin_first ? agent->InProcessRound() : agent->PluginRound();
    if (a < 0 || b < 0) {
      state.SkipWithError("a round did not deliver every message");
      break;
    }
    plugin_s += plugin_first ? a : b;
    inprocess_s += plugin_first ? b : a;
    ++rounds;
  }
  const double messages = static_cast<double>(rounds) * kRound;
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
  state.counters["plugin_msgs_per_s"] = plugin_s > 0 ? messages / plugin_s : 0;
  state.counters["inprocess_msgs_per_s"] = inprocess_s > 0 ? messages / inprocess_s : 0;
  state.counters["plugin_to_inprocess_ratio"] = plugin_s > 0 ? inprocess_s / plugin_s : 0;
}
BENCHMARK(BM_PluginTelemetryBesideInProcess)->Iterations(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarvo::bench
