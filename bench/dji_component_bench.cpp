// The whole "dji" component beside a bare libmosquitto subscriber on the same
// private mosquitto broker, in one run: 20,000 dock and aircraft OSD
// messages of about 3 KB published at once, through the component with every
// manager running (the agent's harness, the S3 peer for the store, the
// platform subscribed to one topic of each manager), and to a bare
// subscriber that parses each message. Each side's time runs from the first
// publish to its last message: for the component, until the system manager
// holds the last message's position (the router may drop old OSD data for a
// manager that lags; only the latest matters).
// Counters: component_ms, bare_ms and component_vs_bare_ratio.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "internal/components/int/dji/component.h"
#include "testing/agent_harness.h"
#include "testing/dji/bare_client.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/s3_peer.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace dt = tarvo::dji::testing;

constexpr int kMessages = 20000;
constexpr std::size_t kBytes = 3 * 1024;
const std::string kDockOsd = "thing/product/DOCK1/osd";
const std::string kAircraftOsd = "thing/product/AIR1/osd";

// One topic of each manager that reads the reports.
const std::vector<std::string> kTopics = {"system/position",      "maintenance/dock",         "weather/humidity",
                                          "firmware/dock/version", "flight/isFlying",          "network/isConnected/dock",
                                          "cameras/controls/mode", "simulation/isEnabled",     "drc/state",
                                          "hms/dock",              "airsense",                 "media/progress",
                                          "logs/upload",           "areas/alarms",             "wayline/progress"};

std::shared_ptr<tarvo::kinds::dji::C> Find(const tarvo::Context& agent) {
  std::shared_ptr<tarvo::kinds::dji::C> found;
  tarvo::dependency::group::GetAll<tarvo::types::Sourcer>(agent)([&](const std::shared_ptr<tarvo::types::Sourcer>& s) {
    if (s->Root() == tarvo::kinds::dji::kKind) {
      found = std::dynamic_pointer_cast<tarvo::kinds::dji::C>(s);
      return false;
    }
    return true;
  });
  return found;
}

// Each message the device's header and "data" padded to about 3 KB; dock
// messages carry a position, the run's own in the last.
std::vector<std::pair<std::string, std::string>> Messages(int run) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    const bool dock = i % 2 == 0 || i == kMessages - 1;
    const double latitude = i == kMessages - 1 ? 10.0 + run : 1.0 + (i % 7);
    json data = dock ? json{{"latitude", latitude}, {"longitude", 2.0}, {"height", 3.0}, {"mode_code", 0}}
                     : json{{"mode_code", 0}, {"height", 3.0}};
    data["seq"] = i;
    data["run"] = run;
    json msg = {{"tid", fmt::format("t{}", i)},
                {"bid", fmt::format("b{}", i)},
                {"timestamp", 1700000000000 + i},
                {"gateway", "DOCK1"},
                {"data", data}};
    const std::string base = msg.dump();
    msg["data"]["pad"] = std::string(kBytes > base.size() + 10 ? kBytes - base.size() - 10 : 0, 'x');
    out.emplace_back(dock ? kDockOsd : kAircraftOsd, msg.dump());
  }
  return out;
}

void BM_DjiComponentOsdVsBareSubscriber(benchmark::State& state) {
  // Anyone may connect: the bare clients log in without a user.
  auto broker = ::tarvo::testing::mqtt::Broker::Start({.MaxQueuedMessages = 100000, .QuietLog = true});
  if (!broker) {
    state.SkipWithError(broker.error().what().c_str());
    return;
  }
  auto agent = tarvo::testing::AgentHarness::Start();
  if (!agent) {
    state.SkipWithError(agent.error().what().c_str());
    return;
  }
  (*agent)->RegisterIdentity("token-1");
  auto peer = dt::S3Peer::Start({.dir = (*agent)->directory().path() + "/s3",
                                 .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
  if (!peer) {
    state.SkipWithError(peer.error().what().c_str());
    return;
  }
  const json settings = {
      {"mqtt",
       {{"endpoint", (*broker)->url()}, {"dockSn", "DOCK1"}, {"aircraftSn", "AIR1"}, {"user", "agent"}, {"pass", "pw"}}},
      {"objectstorage",
       {{"endpoint", "http://" + (*peer)->endpoint()},
        {"keyId", "dock-key"},
        {"keySecret", "dock-secret"},
        {"privateCreds", {{"keyId", "agent-key"}, {"keySecret", "agent-secret"}}}}},
      {"cameras", {{"streamUser", "su"}, {"streamPass", "sp"}}},
      {"logs", {{"bucketName", "dock-logs"}, {"targetDirectory", (*agent)->directory().path() + "/logs"}}},
      {"drc", {{"enabled", true}}}};
  if (!(*agent)
           ->PushSettings({{{"id", tarvo::kinds::dji::kKind}, {"enabled", true}, {"settings", settings}},
                           {{"id", "telemetry-sender"},
                            {"enabled", true},
                            {"settings", {{"address", (*agent)->platform().grpc_address()}}}}})
           .has_value()) {
    state.SkipWithError("the settings were refused");
    return;
  }
  std::shared_ptr<tarvo::kinds::dji::C> component;
  for (const auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
    component = Find((*agent)->context());
    if (component && component->State() == tarvo::types::v1::ComponentStarted && component->SystemManager() &&
        component->GetSourceDefinition("system/position") != nullptr) {
      break;
    }
    component.reset();
  }
  if (!component) {
    state.SkipWithError("the component did not start");
    return;
  }
  std::vector<std::string> sources;
  for (const auto& topic : kTopics) {
    sources.push_back("/dji/" + topic + "?dqp=FIFO&ttl=1m");
  }
  (void)(*agent)->platform().PushTelemetryConfig("subscribe", sources);

  std::atomic<int> bare_run{0};
  std::atomic<std::int64_t> bare_end_ns{0};
  std::atomic<int> parsed{0};
  auto bare = dt::BareClient::Connect((*broker)->port(), "bare-subscriber", [&](std::string_view, std::string_view p) {
    const json msg = json::parse(p, nullptr, false);
    parsed.fetch_add(1, std::memory_order_relaxed);
    if (msg.is_object() && msg.contains("data") && msg["data"].value("seq", -1) == kMessages - 1 &&
        msg["data"].value("run", -1) == bare_run.load()) {
      bare_end_ns = Clock::now().time_since_epoch().count();
    }
  });
  if (!bare || !(*bare)->Subscribe(kDockOsd) || !(*bare)->Subscribe(kAircraftOsd)) {
    state.SkipWithError("bare subscriber did not subscribe");
    return;
  }
  auto publisher = dt::BareClient::Connect((*broker)->port(), "osd-publisher", nullptr);
  if (!publisher) {
    state.SkipWithError(publisher.error().what().c_str());
    return;
  }

  int run = 0;
  double component_ms = 0;
  double bare_ms = 0;
  auto system = component->SystemManager();
  for (auto _ : state) {
    state.PauseTiming();
    ++run;
    const auto msgs = Messages(run);
    bare_run = run;
    bare_end_ns = 0;
    state.ResumeTiming();
    const auto start = Clock::now();
    for (const auto& [topic, m] : msgs) {
      if (auto s = (*publisher)->Publish(topic, m); !s) {
        state.SkipWithError(s.error().what().c_str());
        return;
      }
    }
    Clock::time_point component_end{};
    const double want = 10.0 + run;
    for (const auto until = Clock::now() + 300s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
      if (component_end == Clock::time_point{} && system->Position().Latitude == want) {
        component_end = Clock::now();
      }
      if (component_end != Clock::time_point{} && bare_end_ns.load() != 0) {
        break;
      }
    }
    if (component_end == Clock::time_point{} || bare_end_ns.load() == 0) {
      state.SkipWithError("not every side saw the last message within 300 s");
      return;
    }
    component_ms += std::chrono::duration<double, std::milli>(component_end - start).count();
    bare_ms += std::chrono::duration<double, std::milli>(Clock::time_point(Clock::duration(bare_end_ns.load())) - start)
                   .count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["component_ms"] = component_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["component_vs_bare_ratio"] = bare_ms > 0 ? component_ms / bare_ms : 0;
  state.counters["bare_parsed"] = static_cast<double>(parsed.load());
}
BENCHMARK(BM_DjiComponentOsdVsBareSubscriber)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace
