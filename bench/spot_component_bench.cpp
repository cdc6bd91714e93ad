// The Spot component's path from the robot to the platform: the time from
// the robot double's answer with the robot state (stamped into its power
// state) to the platform double's receipt of the telemetry message on
// "robot_state/power_state", through the whole component, the telemetry
// sender and the uplink, beside the test kind "feed" publishing on the same
// uplink at the same rate (5 messages a second; its message is a small
// {"n"} record where the power state is about 80 bytes: the size does not
// matter on loopback at this rate), timed from the call of its "publish"
// service to the receipt. Receipts are seen by polling the platform double
// every 0.2 ms. Figures are printed, never asserted.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/harness_agent.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/clock.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/feed/definition.h"

namespace tarvo {
namespace {

using nlohmann::json;
using ::tarvo::testing::RobotDouble;

constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kPowerSource = "/spot/robot_state/power_state";
constexpr const char* kFeedSource = "/feed/data";
constexpr int kMessages = 25;
constexpr auto kPeriod = std::chrono::milliseconds(200);

std::int64_t WallNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch()).count();
}

// The messages the platform has received on the source, in order.
std::vector<std::string> Received(::tarvo::testing::AgentHarness& agent, const std::string& source) {
  std::vector<std::string> out;
  for (const auto& m : agent.platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
    if (m.source().substr(0, m.source().find('?')) == source) {
      out.push_back(m.payload());
    }
  }
  return out;
}

// Waits until more than n messages arrived on the source; the receipt time
// (wall nanoseconds) of the first new one, or 0 after 5 s.
std::int64_t NextReceipt(::tarvo::testing::AgentHarness& agent, const std::string& source, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (Received(agent, source).size() > n) {
      return WallNanos();
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}

void BM_SpotPowerStateToPlatform(benchmark::State& state) {
  kinds::spot::testutil::Robot robot;
  kinds::spot::testutil::StartRobot(robot);
  if (robot.robot == nullptr) {
    state.SkipWithError("robot double did not start");
    return;
  }
  // Each answer carries the moment it was made.
  robot.robot->Handle(::tarvo::testing::kGetRobotState, [](const RobotDouble::Call&) {
    bosdyn::api::RobotStateResponse response;
    auto* power = response.mutable_robot_state()->mutable_power_state();
    power->set_motor_power_state(bosdyn::api::PowerState::STATE_OFF);
    const std::int64_t now = WallNanos();
    power->mutable_timestamp()->set_seconds(now / 1000000000);
    power->mutable_timestamp()->set_nanos(static_cast<std::int32_t>(now % 1000000000));
    return RobotDouble::Reply::Of(response);
  });
  kinds::spot::SetRobotRootForTests(robot.robot->root_pem());
  auto agent = bench::StartHarnessAgent(state, {.kinds = {kinds::feed::Definition()}, .timing = {}});
  if (agent == nullptr) {
    return;
  }
  const json items = json::array(
      {{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent->platform().grpc_address()}}}},
       {{"id", "spot"}, {"enabled", true}, {"settings", kinds::spot::testutil::SettingsFor(*robot.robot)}},
       {{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", json::array({"data"})}}}}});
  if (!agent->PushSettings(items, "1") || !agent->WaitForLogged({"spot is ready"}) ||
      !agent->WaitForState("feed:feed", "running") ||
      !agent->platform().WaitForOpenStreams("/marmalade.v1.TelemetryGateway/RegisterSender", 1,
                                            ::tarvo::testing::kTestWait) ||
      !agent->platform().PushTelemetryConfig(
          "subscribe", {std::string(kPowerSource) + "?dqp=FIFO&ttl=1m", std::string(kFeedSource) + "?dqp=FIFO&ttl=1m"})) {
    state.SkipWithError("agent not ready");
    return;
  }
  if (NextReceipt(*agent, kPowerSource, 0) == 0) {
    state.SkipWithError("no power state reached the platform");
    return;
  }

  double spot_ms = 0;
  double feed_ms = 0;
  for (auto _ : state) {
    // The robot's side: from each answer's stamp to its receipt.
    double spot_total = 0;
    int spot_n = 0;
    for (int i = 0; i < kMessages; ++i) {
      const std::size_t n = Received(*agent, kPowerSource).size();
      const std::int64_t receipt = NextReceipt(*agent, kPowerSource, n);
      const auto payloads = Received(*agent, kPowerSource);
      if (receipt == 0 || payloads.size() <= n) {
        break;
      }
      const json record = json::parse(payloads[n], nullptr, false);
      const json& stamp = record["timestamp"];
      if (!stamp.is_object()) {
        continue;
      }
      const std::int64_t made = stamp.value("seconds", std::int64_t{0}) * 1000000000 + stamp.value("nanos", std::int64_t{0});
      spot_total += static_cast<double>(receipt - made) / 1e6;
      ++spot_n;
    }
    // The feed's side: from the call of its publish service to the receipt.
    double feed_total = 0;
    int feed_n = 0;
    for (int i = 0; i < kMessages; ++i) {
      const std::size_t n = Received(*agent, kFeedSource).size();
      const std::int64_t sent = WallNanos();
      (void)agent->Call("feed", "publish", json{{"topic", "data"}, {"n", i}}.dump());
      const std::int64_t receipt = NextReceipt(*agent, kFeedSource, n);
      if (receipt == 0) {
        break;
      }
      feed_total += static_cast<double>(receipt - sent) / 1e6;
      ++feed_n;
      std::this_thread::sleep_for(kPeriod);
    }
    spot_ms = spot_n > 0 ? spot_total / spot_n : 0;
    feed_ms = feed_n > 0 ? feed_total / feed_n : 0;
  }
  state.counters["spot_latency_ms"] = spot_ms;
  state.counters["feed_latency_ms"] = feed_ms;
  state.counters["spot_to_feed_latency_ratio"] = feed_ms > 0 ? spot_ms / feed_ms : 0;
  agent.reset();
  kinds::spot::SetRobotRootForTests("");
}

BENCHMARK(BM_SpotPowerStateToPlatform)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo
