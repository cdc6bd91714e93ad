// The dock's maintenance and weather reports in the whole agent: the two
// managers in the DJI component, fed by the dock double over a private
// mosquitto broker, seen by the platform double through the telemetry
// sender, and read through the getters.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_maint.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "internal/dji/messaging/v1/router/dispatcher.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji_e2e::maintenance {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace dt = ::tarvo::dji::testing;
namespace mt = ::tarvo::dji::maintenance;
namespace wt = ::tarvo::dji::weather;

using testutil::kTelemetryRegister;

const std::vector<std::string> kTopics = {
    "maintenance/dock",          "maintenance/aircraft",         "maintenance/battery/state",
    "maintenance/battery/state/desc", "maintenance/battery/duration", "weather/rainfall",
    "weather/rainfall/desc",     "weather/wind/dock",            "weather/wind/aircraft",
    "weather/wind",              "weather/wind/direction",       "weather/wind/direction/desc",
    "weather/temperature/external", "weather/temperature/internal", "weather/humidity"};

constexpr const char* kMaintenance = R"("sub-component":"maintenance")";

class DjiMaintenanceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    auto system = [this](std::shared_ptr<dji::system::Manager> m) {
      const core::MutexLock lock(mu_);
      system_ = std::move(m);
    };
    auto reports = [this](std::shared_ptr<mt::Manager> m, std::shared_ptr<wt::Manager> w) {
      const core::MutexLock lock(mu_);
      maintenance_ = std::move(m);
      weather_ = std::move(w);
    };
    observers_ = {.system = system, .reports = reports};
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    const json settings = {{"mqtt", mqtt}, {"system", json::object()}};
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::HandManagers(agent_->context(), observers_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), kTopics));
    ASSERT_NE(Maintenance(), nullptr);
    ASSERT_NE(Weather(), nullptr);
    ASSERT_NE(System(), nullptr);
  }

  std::shared_ptr<mt::Manager> Maintenance() {
    const core::MutexLock lock(mu_);
    return maintenance_;
  }
  std::shared_ptr<wt::Manager> Weather() {
    const core::MutexLock lock(mu_);
    return weather_;
  }
  std::shared_ptr<dji::system::Manager> System() {
    const core::MutexLock lock(mu_);
    return system_;
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  // The values the platform received on the topic, in order.
  std::vector<json> Received(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // Waits until the topic has had n values and gives the last; null when
  // they do not come in time.
  json Nth(const std::string& topic, std::size_t n) {
    json found;
    (void)Eventually(
        [&] {
          const auto values = Received(topic);
          if (values.size() >= n) {
            found = values[n - 1];
            return true;
          }
          return false;
        },
        kTestWait);
    return found;
  }
  // Lines of the maintenance manager's own: other managers of the component
  // read the same reports.
  bool LoggedIngest(std::size_t n) { return agent_->WaitForLogged({"failed to ingest data", kMaintenance}, n); }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dt::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  testutil::Observers observers_;
  core::Mutex mu_;
  std::shared_ptr<mt::Manager> maintenance_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<wt::Manager> weather_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<dji::system::Manager> system_ TARVO_GUARDED_BY(mu_);
};

TEST_F(DjiMaintenanceEndToEnd, BeforeAnyReadingTheGettersGiveInitialValuesAndNothingIsSent) {
  auto m = Maintenance();
  auto w = Weather();
  EXPECT_TRUE(m->Dock().empty());
  EXPECT_TRUE(m->Aircraft().empty());
  EXPECT_EQ(m->BatteryState(), mt::BatteryState::kUnknown);
  EXPECT_EQ(m->BatteryDuration(), 0);
  EXPECT_EQ(w->Rainfall(), wt::Rainfall::kUnknown);
  EXPECT_EQ(w->WindDirection(), wt::Direction::kUnknown);
  for (double v : {w->WindSpeed(), w->WindSpeedDock(), w->WindSpeedAircraft(), w->TemperatureExternal(),
                   w->TemperatureInternal(), w->Humidity()}) {
    EXPECT_EQ(v, 0.0);
  }
  // A message with one reading sends that one only. The weather manager
  // reads the dock's reports once it listens to them, which may come after
  // the component runs: the report goes until it is read.
  ASSERT_TRUE(testutil::RepeatUntilSeen([&] { (void)dock_->PublishOsd(dt::DockWeatherOsd({.humidity = 61.5})); },
                                        [&] { return w->Humidity() == 61.5; }));
  EXPECT_EQ(Nth("weather/humidity", 1), 61.5);
  EXPECT_EQ(w->Humidity(), 61.5);
  for (const auto& topic : kTopics) {
    if (topic != "weather/humidity") {
      EXPECT_TRUE(Received(topic).empty()) << topic;
    }
  }
}

TEST_F(DjiMaintenanceEndToEnd, RecordListsAreSentWholeForTheirOwnDevice) {
  auto m = Maintenance();
  const json record = dt::DockMaintainRecord(0, 17, 300, 12);
  ASSERT_TRUE(dock_->PublishOsd(dt::MaintainStatus({record})).has_value());
  EXPECT_EQ(Nth("maintenance/dock", 1), json::parse(R"([{"type":{"code":17,"description":"dock basic maintenance"},
      "isInProgress":false,"time":300,"opsCount":12}])"));
  ASSERT_EQ(m->Dock().size(), 1u);

  // The same element from the aircraft lacks the flight counters.
  ASSERT_TRUE(dock_->PublishAircraftOsd(dt::MaintainStatus({record})).has_value());
  ASSERT_TRUE(LoggedIngest(1));
  ASSERT_TRUE(
      dock_->PublishAircraftOsd(dt::MaintainStatus({dt::AircraftMaintainRecord(0, 17, 300, 4, 90)})).has_value());
  const json aircraft = Nth("maintenance/aircraft", 1);
  ASSERT_TRUE(aircraft.is_array()) << aircraft;
  EXPECT_EQ(aircraft[0]["flightCount"], 4);
  EXPECT_EQ(aircraft[0]["flightTime"], 90);
  EXPECT_EQ(aircraft[0]["type"]["description"], "dock basic maintenance");
  EXPECT_EQ(Received("maintenance/aircraft").size(), 1u) << "the refused message sent nothing";
  EXPECT_EQ(Received("maintenance/dock").size(), 1u) << "the aircraft's lists never reach the dock's topic";

  // Times as reals and texts.
  struct Case {
    json time;
    std::int64_t want;
  };
  std::size_t sent = 1;
  for (const Case& c : std::vector<Case>{{12.9, 12}, {-3.5, -3}, {"120", 120}}) {
    ASSERT_TRUE(dock_->PublishOsd(dt::MaintainStatus({dt::DockMaintainRecord(0, 17, c.time, 12)})).has_value());
    EXPECT_EQ(Nth("maintenance/dock", ++sent)[0]["time"], c.want) << c.time;
  }
  // A text with a letter is logged, the number 65535 silent, a third element
  // without "state" logged: none of them is sent, and the list stays.
  ASSERT_TRUE(dock_->PublishOsd(dt::MaintainStatus({dt::DockMaintainRecord(0, 17, "12a", 12)})).has_value());
  ASSERT_TRUE(LoggedIngest(2));
  ASSERT_TRUE(dock_->PublishOsd(dt::MaintainStatus({dt::DockMaintainRecord(0, 17, 65535, 12)})).has_value());
  json third = record;
  third.erase("state");
  ASSERT_TRUE(dock_->PublishOsd(dt::MaintainStatus({record, record, third})).has_value());
  ASSERT_TRUE(LoggedIngest(3));
  // An empty list is sent as null; it shows that the messages before it
  // were all taken, and what they left.
  EXPECT_EQ(m->Dock().at(0).Time, 120);
  ASSERT_TRUE(dock_->PublishOsd(dt::MaintainStatus({})).has_value());
  EXPECT_TRUE(Nth("maintenance/dock", sent + 1).is_null());
  EXPECT_EQ(Received("maintenance/dock").size(), sent + 1);
  EXPECT_EQ(agent_->Logged({"failed to ingest data", kMaintenance}), 3u);
  EXPECT_TRUE(m->Dock().empty());
  EXPECT_EQ(m->Aircraft().size(), 1u);
}

TEST_F(DjiMaintenanceEndToEnd, BatteryMaintenanceStateAndTimeLeft) {
  auto m = Maintenance();
  ASSERT_TRUE(dock_->PublishOsd(dt::BatteryMaintenance({{"maintenance_state", 0}, {"maintenance_time_left", 7}}))
                  .has_value());
  EXPECT_EQ(Nth("maintenance/battery/state", 1), 1);
  EXPECT_EQ(Nth("maintenance/battery/state/desc", 1), "no maintenance");
  EXPECT_EQ(Nth("maintenance/battery/duration", 1), 7);
  ASSERT_TRUE(dock_->PublishOsd(dt::BatteryMaintenance({{"maintenance_state", 65535}})).has_value());
  ASSERT_TRUE(dock_->PublishOsd(dt::BatteryMaintenance({{"maintenance_state", 3}})).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "maintenance/battery/state"}));
  // The aircraft's report of the same keys changes nothing.
  ASSERT_TRUE(
      dock_->PublishAircraftOsd(dt::BatteryMaintenance({{"maintenance_state", 1}, {"maintenance_time_left", 99}}))
          .has_value());
  ASSERT_TRUE(dock_->PublishOsd(dt::BatteryMaintenance({{"maintenance_state", 2}, {"maintenance_time_left", 7}}))
                  .has_value());
  EXPECT_EQ(Nth("maintenance/battery/state", 2), 3);
  EXPECT_EQ(Nth("maintenance/battery/state/desc", 2), "under maintenance");
  EXPECT_EQ(Nth("maintenance/battery/duration", 2), 7) << "a repeat is sent again";
  EXPECT_EQ(Received("maintenance/battery/state").size(), 2u);
  EXPECT_EQ(Received("maintenance/battery/duration").size(), 2u);
  EXPECT_EQ(agent_->Logged({"failed to ingest data"}), 1u) << "65535 was silent";
  EXPECT_EQ(m->BatteryState(), mt::BatteryState::kUnderMaintenance);
  EXPECT_EQ(m->BatteryDuration(), 7);
}

TEST_F(DjiMaintenanceEndToEnd, RainfallAndWindDirectionWithTheirTexts) {
  auto w = Weather();
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.rainfall = 0})).has_value());
  EXPECT_EQ(Nth("weather/rainfall", 1), 1);
  EXPECT_EQ(Nth("weather/rainfall/desc", 1), "no rain");
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.rainfall = 65535})).has_value());
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.rainfall = 4})).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "weather/rainfall"}));
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.rainfall = 3})).has_value());
  EXPECT_EQ(Nth("weather/rainfall", 2), 4);
  EXPECT_EQ(Nth("weather/rainfall/desc", 2), "heavy rain");
  EXPECT_EQ(Received("weather/rainfall").size(), 2u);
  EXPECT_EQ(agent_->Logged({"failed to ingest data"}), 1u) << "65535 was silent";
  EXPECT_EQ(w->Rainfall(), wt::Rainfall::kHeavy);

  // The direction is the aircraft's: the dock's key is not read.
  ASSERT_TRUE(dock_->PublishOsd({{"wind_direction", 5}}).has_value());
  ASSERT_TRUE(dock_->PublishAircraftOsd(dt::AircraftWeatherOsd(nullptr, 3)).has_value());
  EXPECT_EQ(Nth("weather/wind/direction", 1), 3);
  EXPECT_EQ(Nth("weather/wind/direction/desc", 1), "east");
  EXPECT_EQ(Received("weather/wind/direction").size(), 1u);
  EXPECT_EQ(w->WindDirection(), wt::Direction::kEast);
}

TEST_F(DjiMaintenanceEndToEnd, TheCombinedWindIsTheGreaterWhileAwayAndTheDocksOnceDocked) {
  auto w = Weather();
  auto s = System();
  ASSERT_TRUE(dock_->PublishOsd({{"drone_in_dock", 0}}).has_value());
  ASSERT_TRUE(dock_->PublishAircraftOsd(dt::AircraftWeatherOsd(57)).has_value());
  EXPECT_NEAR(Nth("weather/wind/aircraft", 1).get<double>(), 5.7, 1e-9);
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.wind_speed = 4.0})).has_value());
  EXPECT_NEAR(Nth("weather/wind", 1).get<double>(), 5.7, 1e-9);
  EXPECT_EQ(Nth("weather/wind/dock", 1), 4.0);
  EXPECT_FALSE(s->AircraftIsDocked());

  // The message that docks the aircraft is judged by the flag it carries.
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.wind_speed = 4.0, .drone_in_dock = 1})).has_value());
  EXPECT_EQ(Nth("weather/wind", 2), 4.0);
  ASSERT_TRUE(Eventually([&] { return s->AircraftIsDocked(); }));
  // Later messages without the flag ask the system manager.
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.wind_speed = 4.0})).has_value());
  EXPECT_EQ(Nth("weather/wind", 3), 4.0);
  EXPECT_EQ(w->WindSpeed(), 4.0);

  // Away again, with the aircraft at the dock's value: the dock's.
  ASSERT_TRUE(dock_->PublishOsd({{"drone_in_dock", 0}}).has_value());
  ASSERT_TRUE(Eventually([&] { return !s->AircraftIsDocked(); }));
  ASSERT_TRUE(dock_->PublishAircraftOsd(dt::AircraftWeatherOsd(40)).has_value());
  EXPECT_NEAR(Nth("weather/wind/aircraft", 2).get<double>(), 4.0, 1e-9);
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.wind_speed = 4.0})).has_value());
  EXPECT_EQ(Nth("weather/wind", 4), 4.0);

  // A text wind from the aircraft is refused; from the dock it is the
  // dock's reading but no combined one.
  ASSERT_TRUE(dock_->PublishAircraftOsd(dt::AircraftWeatherOsd("57")).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "weather/wind/aircraft"}));
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.wind_speed = "4.5"})).has_value());
  EXPECT_EQ(Nth("weather/wind/dock", 5), 4.5);
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "\"property\":\"weather/wind\""}));
  EXPECT_EQ(Received("weather/wind").size(), 4u);
  EXPECT_EQ(w->WindSpeed(), 4.0);
  EXPECT_EQ(w->WindSpeedDock(), 4.5);
}

TEST_F(DjiMaintenanceEndToEnd, ManyWholeReportsCostNoThreads) {
  auto w = Weather();
  // Every topic has had a value, so the platform's sender has its streams.
  const json dock_report = [] {
    json d = dt::DockWeatherOsd({.rainfall = 1, .wind_speed = 3.0, .environment_temperature = 12.5,
                                 .temperature = 25.0, .humidity = 40.0});
    d.update(dt::MaintainStatus({dt::DockMaintainRecord(1, 18, 100, 2)}));
    d.update(dt::BatteryMaintenance({{"maintenance_state", 1}, {"maintenance_time_left", 30}}));
    return d;
  }();
  json aircraft_report = dt::AircraftWeatherOsd(20, 7);
  aircraft_report.update(dt::MaintainStatus({dt::AircraftMaintainRecord(0, 2, 100, 3, 50)}));
  ASSERT_TRUE(dock_->PublishOsd(dock_report).has_value());
  ASSERT_TRUE(dock_->PublishAircraftOsd(aircraft_report).has_value());
  for (const auto& topic : kTopics) {
    EXPECT_FALSE(Nth(topic, 1).is_null()) << topic;
  }

  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(dock_->PublishOsd(dock_report).has_value());
    ASSERT_TRUE(dock_->PublishAircraftOsd(aircraft_report).has_value());
  }
  ASSERT_TRUE(dock_->PublishOsd(dt::DockWeatherOsd({.humidity = 99.0})).has_value());
  ASSERT_TRUE(Eventually([&] { return w->Humidity() == 99.0; }, 3 * kTestWait));
  EXPECT_EQ(Nth("weather/humidity", 52), 99.0);
  // Every manager of the component reads them, on the router's pool of
  // callback threads, which stays warm.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20),
                                               {.threads = dji::router::DispatcherOptions{}.MaxThreads, .fds = 2}));
  EXPECT_EQ(agent_->Logged({"failed to ingest data"}), 0u);
}

}  // namespace
}  // namespace tarvo::dji_e2e::maintenance
