// The telemetry gateway's routing: RouteMessage of one message whose source
// has 10 receivers (each Send counts) among 10,000 routes of 100 callsigns,
// through the route manager with its direct and receiver-group routers,
// timed beside a bare std::unordered_map lookup of the same key followed by
// the same 10 calls, in the same run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "corelib-shared/logging/ctxlogging.h"
#include "marmalade/router/direct_router.h"
#include "marmalade/router/receiver-group/rg_router.h"

namespace {

namespace marmalade = tarvo::marmalade;
using tarvo::Context;

// Sends the same message by two paths to the same ten receivers and compares the time taken. The
// setup fills the route manager and a plain map with the same subscriptions, then each iteration
// times 256 RouteMessage calls followed by 256 map lookups with direct Send calls. Both paths
// raise the same counters, so one sum at the end checks them together. The counters are plain
// integers read right after the loop, which relies on each Send having finished by the time its
// path returns.
class CountingReceiver final : public marmalade::receiver::RoutableReceiver {
 public:
  explicit CountingReceiver(std::string id) : id_(std::move(id)) {}
  std::string ProjectID() const override { return "p-bench"; }
  std::string SubscriberID() const override { return id_; }
  bool Stopped() const override { return false; }
  void Stop(const Context&) override {}
  void Send(const Context&, const marmalade::message::Telemetry&) override { ++count; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ValidateSources(
      const Context&, const std::vector<std::string>& sources) override {
    return {sources, {}};
  }
  std::int64_t count = 0;

 private:
  std::string id_;
};

void BM_RouteMessageBesideMapLookup(benchmark::State& state) {
  const Context ctx = tarvo::logging::Insert(Context::Background(), tarvo::logging::Nop());
  auto direct = std::make_shared<marmalade::router::DirectRouter>(
      std::vector<marmalade::router::SourceFilter>{marmalade::router::NotContainsReceiverGroup});
  marmalade::router::RouteManager routes({direct, std::make_shared<marmalade::router::rg::AgentRGRouter>()});
  std::vector<std::shared_ptr<CountingReceiver>> receivers;
  // 100 callsigns of 100 sources, one receiver each.
  for (int c = 0; c < 100; ++c) {
    auto rx = std::make_shared<CountingReceiver>("rx-" + std::to_string(c));
    std::vector<std::string> sources;
    for (int s = 0; s < 100; ++s) {
      sources.push_back("/bench/topic" + std::to_string(s));
    }
    // The 100 source names repeat under every callsign, so only the callsign tells one receiver's
    // /bench/topic7 from another's. The call comes before the move below, which leaves rx empty.
    routes.AddSubscriptions(ctx, rx, {"rover" + std::to_string(c)}, sources, {});
    receivers.push_back(std::move(rx));
  }
  // The routed source has 9 more receivers.
  std::vector<std::shared_ptr<CountingReceiver>> targets = {receivers[42]};
  for (int i = 0; i < 9; ++i) {
    auto rx = std::make_shared<CountingReceiver>("target-" + std::to_string(i));
    routes.AddSubscriptions(ctx, rx, {"rover42"}, {"/bench/topic7"}, {});
    targets.push_back(rx);
  }
  // Holds raw pointers; receivers and targets own the objects and live until the function ends.
  std::unordered_map<std::string, std::vector<marmalade::receiver::RoutableReceiver*>> bare;
  for (int c = 0; c < 100; ++c) {
    for (int s = 0; s < 100; ++s) {
      // The key is project, callsign and source, in the order the timed lookup joins them. A hex
      // escape takes in every hex digit that follows it, so this literal works because 'r' and '/'
      // are not hex digits.
      bare["p-bench\x1frover" + std::to_string(c) + "\x1f/bench/topic" + std::to_string(s)].push_back(
          receivers[c].get());
    }
  }
  // Starts at 1 because targets[0] is receivers[42], which the loop above already put under this
  // key; from 0 it would be called twice a message.
  for (int i = 1; i < 10; ++i) {
    bare["p-bench\x1frover42\x1f/bench/topic7"].push_back(targets[i].get());
  }

  marmalade::message::Telemetry msg;
  msg.Uri.emplace();
  // Has to match the subscriptions of rover42 to /bench/topic7, as the bare lookup uses its result
  // without comparing it with end().
  msg.Uri->Path = {.Project = "p-bench", .Callsign = "rover42", .Component = "bench", .Topic = "topic7"};
  msg.Payload = std::make_shared<const std::string>(1024, 'x');
  msg.Uid = "0123456789abcdef0123456789abcdef";

  const auto secondsSince = [](std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  };
  constexpr int kPerIteration = 256;
  std::int64_t rounds = 0;
  double routeS = 0;
  double mapS = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      if (!routes.RouteMessage(ctx, &msg)) {
        state.SkipWithError("a message was not routed");
        return;
      }
    }
    routeS += secondsSince(start);
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPerIteration; ++i) {
      const auto& path = msg.Uri->Path;
      // The key is built inside the timed part, so the map's figure includes joining the strings
      // as well as hashing and finding.
      const auto it = bare.find(path.Project + "\x1f" + path.Callsign + "\x1f" + msg.Source());
      for (auto* rx : it->second) {
        rx->Send(ctx, msg);
      }
    }
    mapS += secondsSince(start);
    rounds += kPerIteration;
  }
  std::int64_t delivered = 0;
  for (const auto& rx : targets) {
    delivered += rx->count;
  }
  // Two paths and ten receivers: one iteration of 256 messages must leave a sum of 5,120. The
  // other 99 receivers are not summed.
  if (delivered != rounds * 2 * 10) {
    state.SkipWithError("a receiver missed messages");
    return;
  }
  state.SetItemsProcessed(rounds);
  state.counters["route_per_s"] = routeS > 0 ? static_cast<double>(rounds) / routeS : 0;
  state.counters["map_per_s"] = mapS > 0 ? static_cast<double>(rounds) / mapS : 0;
  // A ratio of times, not of rates: 3 s of routing beside 1 s of map lookups gives 3, so higher
  // means slower routing.
  state.counters["route_to_map_ratio"] = mapS > 0 ? routeS / mapS : 0;
}
BENCHMARK(BM_RouteMessageBesideMapLookup);

}  // namespace
