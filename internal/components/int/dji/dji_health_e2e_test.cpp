// The dock's health in the whole agent: the HMS, AirSense and connectivity
// managers in the DJI component, fed by the dock double over a private
// mosquitto broker, seen by the platform double through the telemetry
// sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "internal/dji/messaging/v1/router/dispatcher.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/instrumentation/instrumentation.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji_e2e::health {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

using testutil::kTelemetryRegister;
const std::vector<std::string> kTopics = {"hms/dock", "hms/aircraft", "airsense", "network/isConnected/dock",
                                          "network/isConnected/aircraft", "network/lastConnected/dock",
                                          "network/lastConnected/aircraft"};

// A member of the agent's instrumentation publishers: the latest value of
// each topic.
class LatestInstrumentation final : public instrumentation::Publisher {
 public:
  void PublishInstrumentation(const instrumentation::EndpointPtr& endpoint, const instrumentation::Value& value) override {
    const core::MutexLock lock(mu_);
    latest_[endpoint->Topic()] = value;
  }
  json Latest(const std::string& topic) const {
    const core::MutexLock lock(mu_);
    auto it = latest_.find(topic);
    return it == latest_.end() ? json() : it->second;
  }

 private:
  mutable core::Mutex mu_;
  std::map<std::string, json> latest_ TARVO_GUARDED_BY(mu_);
};

class DjiHealthEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, {{"mqtt", mqtt}}));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), kTopics));
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  // The values the platform received on the topic, in order.
  std::vector<json> Received(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // The first value received on the topic since `after` values that the
  // predicate accepts; null when none arrives in time.
  json WaitForValue(const std::string& topic, std::size_t after, const std::function<bool(const json&)>& accept,
                    std::chrono::milliseconds within = kTestWait) {
    json found;
    (void)Eventually(
        [&] {
          const auto values = Received(topic);
          for (std::size_t i = after; i < values.size(); ++i) {
            if (accept(values[i])) {
              found = values[i];
              return true;
            }
          }
          return false;
        },
        within);
    return found;
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(DjiHealthEndToEnd, BeforeAnyEventTheListsAreEmptyAndNothingIsConnected) {
  for (const char* topic : {"hms/dock", "hms/aircraft", "airsense"}) {
    EXPECT_EQ(WaitForValue(topic, 0, [](const json& v) { return v.is_array(); }), json::array()) << topic;
  }
  for (const char* topic : {"network/isConnected/dock", "network/isConnected/aircraft"}) {
    EXPECT_EQ(WaitForValue(topic, 0, [](const json& v) { return v.is_boolean(); }), false) << topic;
  }
  EXPECT_TRUE(Received("network/lastConnected/dock").empty());
}

TEST_F(DjiHealthEndToEnd, AnHmsEventIsAnsweredAndItsAlarmsReachThePlatformWithTheirTexts) {
  const json alarms = json::array(
      {{{"level", 1}, {"module", 3}, {"in_the_sky", 0}, {"code", "0x19110025"}, {"device_type", "3-1-0"},
        {"imminent", 0}, {"args", {{"component_index", 0}, {"sensor_index", 0}}}},
       {{"level", 2}, {"module", 0}, {"in_the_sky", 0}, {"code", "0x1c100405"}, {"device_type", "0-67-0"},
        {"imminent", 1}, {"args", {{"component_index", 0}, {"sensor_index", 0}}}}});
  const auto tid = dock_->PublishEvent("hms", {{"list", alarms}});
  ASSERT_TRUE(tid.has_value()) << tid.error().what();
  const json sent = WaitForValue("hms/dock", 0, [](const json& v) { return v.is_array() && v.size() == 2; });
  ASSERT_TRUE(sent.is_array());
  EXPECT_EQ(sent[0]["copyKey"], "dock_tip_0x19110025");
  EXPECT_EQ(sent[0]["message"], "Front driving rod short-circuited");
  EXPECT_EQ(sent[0]["module"], "HMS");
  EXPECT_EQ(sent[1]["copyKey"], "fpv_tip_0x1c100405");
  EXPECT_EQ(sent[1]["message"], nullptr);
  EXPECT_EQ(sent[1]["imminent"], true);
  // The router answers an event that asks for a reply.
  EXPECT_TRUE(dock_->WaitFor("events_reply", [&](const auto& r) { return r.Json().value("tid", "") == *tid; }))
      << "no events_reply for " << *tid;

  // Refused whole: the list before it is still sent every second.
  const std::size_t before = Received("hms/dock").size();
  json refused = alarms;
  refused[0]["in_the_sky"] = 2;
  ASSERT_TRUE(dock_->PublishEvent("hms", {{"list", refused}}).has_value());
  ASSERT_TRUE(Eventually([&] { return Received("hms/dock").size() >= before + 2; }, kTestWait));
  EXPECT_EQ(Received("hms/dock").back(), sent);
}

TEST_F(DjiHealthEndToEnd, AirsenseWarningsPassThroughAndAnEmptyArrayClearsThem) {
  const json alert = {{"icao", "ABC123"},      {"warning_level", 2}, {"latitude", 22.5}, {"longitude", 113.9},
                      {"altitude", 1200},      {"altitude_type", 1}, {"heading", 90},   {"relative_altitude", 150},
                      {"vert_trend", 2},       {"distance", 2000}};
  ASSERT_TRUE(dock_->PublishEvent("airsense_warning", json::array({alert}), 0).has_value());
  const json sent = WaitForValue("airsense", 0, [](const json& v) { return v.is_array() && v.size() == 1; });
  ASSERT_TRUE(sent.is_array());
  EXPECT_EQ(sent[0]["verticalDistance"], 150);
  EXPECT_EQ(sent[0]["horizontalDistance"], 2000);
  EXPECT_EQ(sent[0]["altitudeType"], "amsl");
  EXPECT_EQ(sent[0]["verticalTrend"], "decrease");

  const std::size_t before = Received("airsense").size();
  ASSERT_TRUE(dock_->PublishEvent("airsense_warning", json::array(), 0).has_value());
  EXPECT_EQ(WaitForValue("airsense", before, [](const json& v) { return v.is_array() && v.empty(); }),
            json::array());
}

TEST_F(DjiHealthEndToEnd, TheDocksOsdConnectsItAndManyMessagesCostNoThreads) {
  ASSERT_TRUE(dock_->PublishOsd().has_value());
  EXPECT_EQ(WaitForValue("network/isConnected/dock", 0, [](const json& v) { return v == true; }), true);
  const json last = WaitForValue("network/lastConnected/dock", 0, [](const json& v) { return v.is_number_integer(); });
  ASSERT_TRUE(last.is_number_integer());
  const auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  EXPECT_LT(now_ns - last.get<std::int64_t>(), std::chrono::nanoseconds(kTestWait).count());
  EXPECT_EQ(WaitForValue("network/isConnected/aircraft", 0, [](const json& v) { return v.is_boolean(); }), false);

  // Every manager of the component reads the dock's reports: the workers
  // they start for the first ones are there before the count.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  // The most threads seen while the reports come and are read: a task per
  // report (or per report and manager) would show here, however soon each
  // of them ended.
  std::size_t peak = baseline.threads;
  const auto sample = [&] { peak = std::max(peak, ::tarvo::testing::ProcessResources::Now().threads); };
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(dock_->PublishOsd(json{{"mode_code", 0}}).has_value());
    if (i % 20 == 0) {
      sample();
    }
  }
  // An event published after them arrives after them on the one connection.
  const std::size_t before = Received("airsense").size();
  ASSERT_TRUE(dock_->PublishEvent("airsense_warning", json::array({{{"icao", "LAST"}}}), 0).has_value());
  // Every manager reads each of them first: the wait is the backlog's, whose
  // length is the agent's share of the machine (each report is a callback
  // for every property of the component). The dock's last connection, sent
  // every second, is the time of the latest report the agent has read: while
  // it moves, the backlog is being read; once it has stood still for a whole
  // wait, the event would have come.
  const auto one_alert = [](const json& v) { return v.is_array() && v.size() == 1; };
  const auto last_read = [&] {
    const auto values = Received("network/lastConnected/dock");
    return values.empty() ? json() : values.back();
  };
  EXPECT_TRUE(::tarvo::testing::EventuallyWhileProgressing(
      [&] {
        sample();
        return WaitForValue("airsense", before, one_alert, 0ms).is_array();
      },
      last_read))
      << "the event did not come once the reports were read";
  // The router's callback threads are all the burst may add, whatever the
  // number of reports.
  EXPECT_LE(peak, baseline.threads + dji::router::DispatcherOptions{}.MaxThreads + 2)
      << "baseline " << baseline.threads << " threads";
  // The router's pool of callback threads is all they may cost: with every
  // manager's periodic work on it, its threads stay warm.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20),
                                               {.threads = dji::router::DispatcherOptions{}.MaxThreads, .fds = 2}));
  EXPECT_TRUE(Received("network/lastConnected/aircraft").empty()) << "the aircraft was never heard from";
}

// The dock sends large reports faster than the agent reads them: the
// oldest go (the receive queue holds tens of MiB, not the whole burst), the
// loss reaches the agent's instrumentation, and an event sent in the middle
// of the burst is handled.
TEST_F(DjiHealthEndToEnd, ABurstOfLargeReportsIsCutToTheQueueAndTheLossIsPublished) {
  auto latest = std::make_shared<LatestInstrumentation>();
  registry::Register(agent_->context(), std::static_pointer_cast<instrumentation::Publisher>(latest));
  const auto dropped = [&] {
    const json v = latest->Latest("dji/dji/droppedReports");
    return v.is_number_unsigned() ? v.get<std::uint64_t>() : std::uint64_t{0};
  };
  // The two counters are published one after the other: wait for both.
  ASSERT_TRUE(Eventually(
      [&] {
        return latest->Latest("dji/dji/droppedReports").is_number() &&
               latest->Latest("dji/dji/droppedDeliveries").is_number();
      },
      kTestWait));
  EXPECT_EQ(dropped(), 0u);
  EXPECT_EQ(latest->Latest("dji/dji/droppedDeliveries"), 0u);

  const std::size_t before = Received("airsense").size();
  const std::string pad(3 * 1024 * 1024, 'x');
  constexpr int kReports = 40;
  for (int i = 0; i < kReports; ++i) {
    ASSERT_TRUE(dock_->PublishOsd(json{{"mode_code", 0}, {"pad", pad}}).has_value());
    if (i == kReports / 2) {
      ASSERT_TRUE(dock_->PublishEvent("airsense_warning", json::array({{{"icao", "MID"}}}), 0).has_value());
    }
  }
  // The reports queued before the event are read first, at the agent's
  // share of the machine: the wait lasts while the dock's last connection
  // (the time of the latest report read) moves.
  const auto one_alert = [](const json& v) { return v.is_array() && v.size() == 1; };
  const auto last_read = [&] {
    const auto values = Received("network/lastConnected/dock");
    return values.empty() ? json() : values.back();
  };
  EXPECT_TRUE(::tarvo::testing::EventuallyWhileProgressing(
      [&] { return WaitForValue("airsense", before, one_alert, 0ms).is_array(); }, last_read));
  const json alert = WaitForValue("airsense", before, one_alert, 0ms);
  ASSERT_TRUE(alert.is_array()) << "the event in the burst was not handled";
  EXPECT_EQ(alert[0]["icao"], "MID");
  EXPECT_TRUE(Eventually([&] { return dropped() > 0; }, kTestWait)) << "no loss was published";
  EXPECT_LT(dropped(), static_cast<std::uint64_t>(kReports));
}

}  // namespace
}  // namespace tarvo::dji_e2e::health
