// The ROS bridge component's telemetry road beside a roscpp subscriber, in
// the same run under one Debian rosmaster on loopback: one roscpp publisher
// (tarvo_roscpp_topic_peer) sends N messages back to back to the bridge's
// subscriber and to a roscpp subscriber at once. The bridge's rate is the
// telemetry messages of the topic that reached the platform double over
// the time between the first and the last one's creation (the bridge's
// subscriber keeps only the newest message, so a slower bridge loses
// messages rather than queueing them); roscpp's is the messages its
// callback got over the time from its first to its last
// (bridge_msgs_per_s, roscpp_msgs_per_s, bridge_to_roscpp_ratio). A third
// subscriber, roscpp's with a queue of one message as the bridge's
// subscriber has (queue_size 1: a message its callback has not taken when
// the next comes is dropped), gives roscpp_newest_msgs_per_s and
// handover_to_roscpp_newest_ratio. All receive the same burst, so none goes
// first; a burst before the timed one warms them up. A 1 KiB
// std_msgs/String and a 640x480 sensor_msgs/PointCloud2. A cloud's JSON
// form (6.5 MB, its bytes in base64) is larger than the uplink's 4 MiB gRPC
// message limit and never reaches the platform: bridge_handover_msgs_per_s
// is the rate at which the bridge's subscriber hands messages to the
// telemetry road (first to last hand-over, with handover_to_roscpp_ratio),
// for both kinds. The share of the burst each side took
// (handover_share, roscpp_share, roscpp_newest_share: messages taken over
// messages sent) tells a side that dropped messages from one that was
// slow. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/harness_agent.h"
#include "bench/ros_bench_util.h"
#include "internal/components/int/ros/component.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"

namespace tarvo::bench {
namespace {

using nlohmann::json;

constexpr const char* kSource = "/ros/bench";

// The creation times of the topic's messages the platform has received.
std::vector<std::int64_t> Created(::tarvo::testing::AgentHarness& agent) {
  std::vector<std::int64_t> out;
  for (const auto& m : ::tarvo::testing::ReceivedFrom(agent.platform(), ::tarvo::testing::kTelemetryStream, kSource)) {
    out.push_back(m.created());
  }
  return out;
}

// Waits until the platform's count of the topic stays still for half a
// second (the burst has drained through the uplink).
std::vector<std::int64_t> Settled(::tarvo::testing::AgentHarness& agent) {
  std::vector<std::int64_t> seen = Created(agent);
  auto still_since = std::chrono::steady_clock::now();
  const auto limit = still_since + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < limit &&
         std::chrono::steady_clock::now() - still_since < std::chrono::milliseconds(500)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<std::int64_t> now = Created(agent);
    if (now.size() != seen.size()) {
      seen = std::move(now);
      still_since = std::chrono::steady_clock::now();
    }
  }
  return seen;
}

// What a subscriber took of a burst: the messages and their rate.
struct Taken {
  double rate = 0;
  std::uint64_t n = 0;
};

// The rate and count of "count TOPIC N FIRST LAST" of the roscpp
// subscriber's report (its lines up to "end").
Taken RoscppTaken(Child& subscriber) {
  subscriber.Say("report");
  Taken taken;
  for (std::string text = subscriber.Line(); text != "end" && !text.empty(); text = subscriber.Line()) {
    std::istringstream line(text);
    std::string word, topic;
    std::int64_t n = 0, first = 0, last = 0;
    line >> word >> topic >> n >> first >> last;
    if (topic == "/bench" && n > 0) {
      taken.n = static_cast<std::uint64_t>(n);
    }
    if (topic == "/bench" && n > 1 && last > first) {
      taken.rate = static_cast<double>(n - 1) / (static_cast<double>(last - first) / 1e9);
    }
  }
  return taken;
}

// Watches the bridge's count of messages its subscriber handed over (on a
// thread of its own, every 200 us): the times of the first and the last
// change.
class HandOvers {
 public:
  explicit HandOvers(std::shared_ptr<kinds::ros::C> bridge)
      : bridge_(std::move(bridge)), base_(bridge_->MessagesReceived()), watcher_([this] { Watch(); }) {}
  ~HandOvers() {
    done_ = true;
    if (watcher_.joinable()) {
      watcher_.join();
    }
  }
  double Rate() {
    done_ = true;
    if (watcher_.joinable()) {
      watcher_.join();
    }
    const std::uint64_t n = last_n_ - base_;
    return n > 1 && last_ > first_ ? static_cast<double>(n - 1) / (static_cast<double>(last_ - first_) / 1e9) : 0;
  }
  // The messages handed over since the start; after Rate.
  std::uint64_t Count() const { return last_n_ > base_ ? last_n_ - base_ : 0; }

 private:
  void Watch() {
    std::uint64_t seen = base_;
    while (!done_) {
      const std::uint64_t now = bridge_->MessagesReceived();
      if (now != seen) {
        if (seen == base_) {
          first_ = Now();
        }
        last_ = Now();
        last_n_ = now;
        seen = now;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  const std::shared_ptr<kinds::ros::C> bridge_;
  const std::uint64_t base_;
  std::atomic<bool> done_{false};
  std::int64_t first_ = 0, last_ = 0;
  std::uint64_t last_n_ = 0;
  std::thread watcher_;
};

void BridgeBeside(benchmark::State& state, const char* kind, const char* type, int count) {
  RosWorld world("/bench_unused");
  if (!world.ok()) {
    state.SkipWithError("no ROS master");
    return;
  }
  auto agent = StartHarnessAgent(state);
  if (agent == nullptr) {
    return;
  }
  const json items = json::array(
      {{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent->platform().grpc_address()}}}},
       {{"id", "ros"},
        {"enabled", true},
        {"settings", {{"ROS_MASTER_URI", world.uri()}, {"ROS_HOSTNAME", "127.0.0.1"}, {"pollingPeriod", 200}}}}});
  std::unique_ptr<Child> publisher = world.Peer(TARVO_ROSCPP_TOPIC_PEER, {"publish", "/bench", kind, "3"});
  std::unique_ptr<Child> subscriber = world.Peer(TARVO_ROSCPP_TOPIC_PEER, {"subscribe", type, "/bench"});
  std::unique_ptr<Child> newest = world.Peer(TARVO_ROSCPP_TOPIC_PEER, {"subscribe-newest", type, "/bench"});
  if (publisher == nullptr || subscriber == nullptr || newest == nullptr || !agent->PushSettings(items, "1") ||
      !agent->WaitForState("ros:ros", "running") ||
      !agent->platform().WaitForOpenStreams("/marmalade.v1.TelemetryGateway/RegisterSender", 1,
                                            ::tarvo::testing::kTestWait) ||
      !::tarvo::testing::SubscribeTo(agent->platform(), agent->context(), "ros", {"bench"})) {
    state.SkipWithError("the bridge is not subscribed");
    return;
  }
  // Warm-up, untimed: both sides connected and every first use paid.
  publisher->Say("go " + std::to_string(count / 10));
  (void)publisher->Line();
  (void)Settled(*agent);
  (void)RoscppTaken(*subscriber);
  (void)RoscppTaken(*newest);

  auto instance = ::tarvo::testing::FindInstance<kinds::ros::C>(agent->context(), "ros");
  if (instance == nullptr) {
    state.SkipWithError("no bridge instance");
    return;
  }
  double bridge = 0;
  double handed = 0;
  std::uint64_t handed_n = 0;
  Taken roscpp;
  Taken roscpp_newest;
  for (auto _ : state) {
    const std::size_t before = Created(*agent).size();
    HandOvers handovers(instance);
    publisher->Say("go " + std::to_string(count));
    (void)publisher->Line();
    const std::vector<std::int64_t> created = Settled(*agent);
    handed = handovers.Rate();
    handed_n = handovers.Count();
    roscpp = RoscppTaken(*subscriber);
    roscpp_newest = RoscppTaken(*newest);
    const std::size_t got = created.size() - before;
    if (got > 1 && created.back() > created[before]) {
      bridge = static_cast<double>(got - 1) / (static_cast<double>(created.back() - created[before]) / 1e9);
    }
  }
  state.counters["bridge_msgs_per_s"] = bridge;
  state.counters["roscpp_msgs_per_s"] = roscpp.rate;
  state.counters["bridge_to_roscpp_ratio"] = roscpp.rate > 0 ? bridge / roscpp.rate : 0;
  state.counters["bridge_handover_msgs_per_s"] = handed;
  state.counters["handover_to_roscpp_ratio"] = roscpp.rate > 0 ? handed / roscpp.rate : 0;
  state.counters["roscpp_newest_msgs_per_s"] = roscpp_newest.rate;
  state.counters["handover_to_roscpp_newest_ratio"] = roscpp_newest.rate > 0 ? handed / roscpp_newest.rate : 0;
  state.counters["handover_share"] = static_cast<double>(handed_n) / count;
  state.counters["roscpp_share"] = static_cast<double>(roscpp.n) / count;
  state.counters["roscpp_newest_share"] = static_cast<double>(roscpp_newest.n) / count;
  agent.reset();
}

void BM_RosBridgeString1k(benchmark::State& state) { BridgeBeside(state, "string1k", "string", 20000); }
void BM_RosBridgePointCloud640x480(benchmark::State& state) { BridgeBeside(state, "cloud", "cloud", 200); }

BENCHMARK(BM_RosBridgeString1k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RosBridgePointCloud640x480)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::bench
