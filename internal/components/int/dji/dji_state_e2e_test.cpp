// The dock's and the aircraft's state in the whole agent: the state
// properties and the device topology in the DJI component, fed by the dock
// double over a private mosquitto broker, seen by the platform double
// through the telemetry sender, and read through the getters.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "internal/dji/messaging/v1/router/dispatcher.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji_e2e::state {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace sys = ::tarvo::dji::system;

using testutil::kTelemetryRegister;

// Every output of the state properties.
const std::vector<std::string> kPropertyTopics = {
    "system/stats/activationTime", "system/stats/firstPowerOnTime", "system/aircraft/isDocked",
    "system/aircraft/isConnected", "system/aircraft/isPaired", "system/aircraft/batteryHeatState",
    "system/aircraft/batteryHeatState/desc", "system/aircraft/batteries", "system/aircraft/payloads",
    "system/cover/state", "system/cover/state/desc", "system/putter/state", "system/putter/state/desc",
    "system/spotlight/isOn", "system/charger/isOn", "system/charger/mode", "system/charger/mode/desc",
    "system/charger/capacity", "system/alarm/isOn", "system/eStop/isOn", "system/power/supplyVoltage",
    "system/power/workingVoltage", "system/power/workingCurrent", "system/power/backup/isOn",
    "system/power/backup/voltage", "system/power/backup/temperature", "system/network/mode",
    "system/network/mode/desc", "system/network/quality", "system/network/quality/desc", "system/network/rate",
    "system/network/remainFileUpload", "system/storage/aircraft/total", "system/storage/aircraft/used",
    "system/storage/aircraft/free", "system/storage/dock/total", "system/storage/dock/used",
    "system/storage/dock/free", "system/aircon/state", "system/aircon/state/desc", "system/aircon/switchDuration",
    "system/localization/isCalibrated", "system/localization/fixing", "system/localization/fixing/desc",
    "system/localization/quality", "system/localization/quality/desc", "system/localization/isRtkFixed",
    "system/localization/gpsNum", "system/localization/rtkNum", "system/position", "system/dockState",
    "system/dockState/desc", "system/debug/isOn", "system/quietMode/isOn", "system/info/aircraft/model/key",
    "system/info/aircraft/model/name", "system/info/dock/model/key", "system/info/dock/model/name"};
// Outputs of the device topology. They form a list of their own because they follow a different
// rule: some are sent before the dock has reported anything, while every topic in kPropertyTopics
// must stay silent until then. A topic put in the wrong list breaks the test of the defaults.
const std::vector<std::string> kStatusTopics = {
    "system/aircraft/isOn",        "system/info/dock/secret",    "system/info/dock/nonce",
    "system/info/dock/thingVersion", "system/info/aircraft/secret", "system/info/aircraft/nonce",
    "system/info/aircraft/thingVersion", "system/info/aircraft/dockControlChannel"};

// Each test gets its own broker, dock double and agent. The dock double publishes reports, the
// system manager inside the agent turns them into state, and a test reads the result in two ways:
// through the manager's getters and through the values the platform received. The two ways run at
// different speeds, so a test waits on each one it checks.
class DjiStateEndToEnd : public ::testing::Test {
 protected:
  // The order matters. The broker must exist before its settings can be pushed to the agent, and
  // the topics are subscribed before a test publishes, so that an empty topic means nothing was
  // sent rather than nobody was listening.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    // One manager serves both roles. The pointer is copied into props_ first and moved into
    // status_ last; the other way round would leave props_ empty.
    auto observer = [this](std::shared_ptr<sys::Manager> m) {
      const core::MutexLock lock(mu_);
      props_ = m;
      status_ = std::move(m);
    };
    // Only the observer is stored here. It is handed over further down, by HandManagers, once the
    // component runs.
    observers_ = {.system = observer};
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    json settings = {{"mqtt", mqtt}, {"system", {{"aircraftModelHint", "m30t"}}}};
    // Read once, while the settings are built, so changing traced_ later in a test has no effect.
    if (traced_) {
      settings["logLevel"] = 6;
    }
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::HandManagers(agent_->context(), observers_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    std::vector<std::string> topics = kPropertyTopics;
    topics.insert(topics.end(), kStatusTopics.begin(), kStatusTopics.end());
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), topics));
    // The tests use the manager without a null check, so a missing one has to stop the test here.
    ASSERT_NE(Props(), nullptr);
  }

  // Returns a copy of the shared pointer made under the lock. The caller then works on the manager
  // without holding mu_, and the copy keeps the manager alive meanwhile.
  std::shared_ptr<sys::Manager> Props() {
    const core::MutexLock lock(mu_);
    return props_;
  }
  // Gives the same object as Props; tests of the topology use this name, tests of the properties
  // the other.
  std::shared_ptr<sys::Manager> Status() {
    const core::MutexLock lock(mu_);
    return status_;
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  // The values the platform received on the topic, in order.
  std::vector<json> Received(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // The last value on the topic once the predicate accepts it; null when
  // none arrives in time.
  json WaitForLast(const std::string& topic, const std::function<bool(const json&)>& accept) {
    // The null given on a timeout doubles as the failure signal: compared with the expected value
    // it fails the check, so callers need no separate test for a timeout.
    return testutil::WaitForLast(agent_->platform(), topic, accept);
  }
  // Capturing want by reference is enough, since the predicate is used only while this call waits.
  json WaitForLast(const std::string& topic, const json& want) {
    return WaitForLast(topic, [&](const json& v) { return v == want; });
  }

  // The component logs every line, trace lines too, when set before SetUp.
  bool traced_ = false;
  // Members are destroyed in reverse order, so the agent goes before the dock double and the
  // broker it talks to. Keep agent_ declared after them.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  testutil::Observers observers_;
  // Guards the two manager pointers only, not the manager's own state.
  core::Mutex mu_;
  std::shared_ptr<sys::Manager> props_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<sys::Manager> status_ TARVO_GUARDED_BY(mu_);
};

// For the tests that look for what must never be logged: every line is
// written, down to the trace lines that carry the dock's payloads.
class DjiStateTracedEndToEnd : public DjiStateEndToEnd {
 protected:
  // The constructor is the right place: GoogleTest builds the fixture before it calls SetUp, where
  // the flag is read.
  DjiStateTracedEndToEnd() { traced_ = true; }
};

TEST_F(DjiStateEndToEnd, BeforeAnyMessageTheGettersGiveTheirDefaultsAndNoStateIsSent) {
  auto p = Props();
  EXPECT_EQ(p->CoverState(), sys::OpenCloseState::kUnknown);
  EXPECT_EQ(p->ChargerCapacity(), 0);
  EXPECT_TRUE(p->AircraftBatteries().empty());
  // The hint "m30t" from the settings resolves to this key, so a model is known before the dock
  // reports one.
  EXPECT_EQ(p->AircraftModel().Key(), "0-67-1") << "the configured hint";
  // The topology is sent every second from the start; the state is not.
  EXPECT_EQ(WaitForLast("system/aircraft/isOn", json(false)), false);
  // Waiting for topology values first shows that telemetry already flows to the platform. Without
  // that, the checks for empty topics below could pass merely because nothing had arrived yet.
  EXPECT_EQ(WaitForLast("system/info/dock/thingVersion", json(0)), 0);
  // The exception among the status topics: with no aircraft announced, its secret is not sent at
  // all, not even as an empty value.
  EXPECT_TRUE(Received("system/info/aircraft/secret").empty());
  for (const auto& topic : kPropertyTopics) {
    EXPECT_TRUE(Received(topic).empty()) << topic;
  }
}

// Two equal reports must give two sends, so values are not filtered for change. The second half
// sends a value that is refused and one that is skipped, and shows that neither disturbs the
// state.
TEST_F(DjiStateEndToEnd, CoverStatesAreSentForEveryMessageAndBadOnesChangeNothing) {
  auto p = Props();
  ASSERT_TRUE(dock_->PublishOsd({{"cover_state", 1}}).has_value());
  ASSERT_TRUE(dock_->PublishOsd({{"cover_state", 1}}).has_value());
  // The number and its description travel on separate topics and may arrive at different times, so
  // each is awaited on its own.
  ASSERT_TRUE(Eventually([&] { return Received("system/cover/state/desc").size() == 2; }));
  ASSERT_TRUE(Eventually([&] { return Received("system/cover/state").size() == 2; }));
  // The dock's raw 1 leaves as 2: the platform's numbers are not the dock's.
  EXPECT_EQ(Received("system/cover/state"), (std::vector<json>{2, 2}));
  EXPECT_EQ(Received("system/cover/state/desc"), (std::vector<json>{"open", "open"}));
  EXPECT_EQ(p->CoverState(), sys::OpenCloseState::kOpen);

  ASSERT_TRUE(dock_->PublishOsd({{"cover_state", 9}}).has_value());
  // Besides checking that the log names the topic and the raw payload, this wait makes sure the
  // bad report has been dealt with before the state is compared.
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "system/cover/state", "\"raw\":{\"cover_state\":9}"}));
  ASSERT_TRUE(dock_->PublishOsd({{"network_state", {{"rate", 65535}}}}).has_value());
  // The 5 serves as a marker. Once it has arrived, the report of 65535 sent before it has had its
  // turn, and a count of one shows that it produced no value.
  ASSERT_TRUE(dock_->PublishOsd({{"network_state", {{"rate", 5}}}}).has_value());
  EXPECT_EQ(WaitForLast("system/network/rate", json(5)), 5);
  EXPECT_EQ(Received("system/network/rate").size(), 1u);
  EXPECT_EQ(p->CoverState(), sys::OpenCloseState::kOpen);
  EXPECT_EQ(Received("system/cover/state").size(), 2u);
  // The one failure is the cover state 9. The rate 65535 is dropped without being logged as a
  // failed ingest.
  EXPECT_EQ(agent_->Logged({"failed to ingest data"}), 1u);
}

// Both devices report under the same "storage" key, so the sending device decides which total
// changes: the dock's 500 must survive the aircraft's 700.
TEST_F(DjiStateEndToEnd, StorageFollowsEachDeviceAndOnlyTheAircraftsIsEchoed) {
  // With time standing still, a repeated send can come only from the Advance calls below, which
  // makes exact counts possible.
  ScopedManualClock clock;
  auto p = Props();
  ASSERT_TRUE(dock_->PublishOsd({{"storage", {{"total", 500}}}}).has_value());
  ASSERT_TRUE(Eventually([&] { return p->StorageDockTotal() == 500; }));
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"storage", {{"total", 700}}}}).has_value());
  ASSERT_TRUE(Eventually([&] { return p->StorageAircraftTotal() == 700; }));
  EXPECT_EQ(p->StorageDockTotal(), 500);
  // Both first sends must have arrived before the counting starts; a late one would be taken for
  // an echo.
  EXPECT_EQ(WaitForLast("system/storage/aircraft/total", json(700)), 700);
  EXPECT_EQ(WaitForLast("system/storage/dock/total", json(500)), 500);
  for (int second = 1; second <= 2; ++second) {
    const std::size_t aircraft = Received("system/storage/aircraft/total").size();
    clock.Advance(1s);
    // Waiting for exactly one more value before the next step keeps the two seconds apart, so each
    // advance is matched with its own echo.
    ASSERT_TRUE(Eventually([&] { return Received("system/storage/aircraft/total").size() == aircraft + 1; }))
        << "second " << second;
    EXPECT_EQ(Received("system/storage/aircraft/total").back(), 700);
  }
  // After two seconds the dock's total has still been sent just once, by its own report.
  EXPECT_EQ(Received("system/storage/dock/total").size(), 1u);
  EXPECT_EQ(p->StorageDockTotal(), 500);
}

// One raw field feeds three topics and two getters: mode code 2 becomes state 3, the text "remote
// debugging" and a debug flag that is on.
TEST_F(DjiStateEndToEnd, ModeCodeTwoIsRemoteDebugging) {
  auto p = Props();
  ASSERT_TRUE(dock_->PublishOsd({{"mode_code", 2}}).has_value());
  EXPECT_EQ(WaitForLast("system/dockState", json(3)), 3);
  EXPECT_EQ(WaitForLast("system/dockState/desc", json("remote debugging")), "remote debugging");
  EXPECT_EQ(WaitForLast("system/debug/isOn", json(true)), true);
  EXPECT_EQ(p->DockState(), sys::ModeCode::kRemoteDebugging);
  EXPECT_TRUE(p->IsDebugModeOn());
}

TEST_F(DjiStateEndToEnd, BatteriesMergeTheDockAndTheAircraftDockedAndThenAway) {
  auto p = Props();
  // The dock's reading has no cycles, serial number or firmware. Every field it shares with the
  // aircraft's reading differs in value, apart from the index, so the source of each merged value
  // can be told.
  const json dock_battery = {{"index", 0}, {"capacity_percent", 90}, {"voltage", 25000}, {"temperature", 24.5}};
  json aircraft_battery = {{"index", 0},
                           {"capacity_percent", 70},
                           {"voltage", 24000},
                           {"temperature", 28.5},
                           {"high_voltage_storage_days", 0},
                           {"loop_times", 12},
                           {"firmware_version", "01.00"},
                           {"sn", "BAT1"},
                           {"type", 0},
                           {"sub_type", 0}};
  // The docked flag and the battery go in one report, so no moment exists in which the battery is
  // known but the aircraft is still taken to be away.
  ASSERT_TRUE(dock_->PublishOsd({{"drone_in_dock", 1},
                                 {"drone_battery_maintenance_info", {{"batteries", json::array({dock_battery})}}}})
                  .has_value());
  ASSERT_TRUE(Eventually([&] { return p->AircraftBatteries().size() == 1 && p->AircraftIsDocked(); }));
  EXPECT_EQ(p->AircraftBatteries()[0].Capacity, 90);
  // Zero stands for a count the dock did not supply.
  EXPECT_EQ(p->AircraftBatteries()[0].Cycles, 0);

  ASSERT_TRUE(dock_->PublishAircraftOsd({{"battery", {{"batteries", json::array({aircraft_battery})}}}}).has_value());
  // Cycles is the field to wait for, because the capacity must not change here: it stays at the
  // dock's 90 although the aircraft reports 70.
  ASSERT_TRUE(Eventually([&] { return p->AircraftBatteries()[0].Cycles == 12; }));
  EXPECT_EQ(p->AircraftBatteries()[0].Capacity, 90) << "the dock's while docked";
  // An earlier send may hold the dock's reading alone, with zero cycles, so the wait picks the
  // merged one.
  const json sent = WaitForLast("system/aircraft/batteries", [](const json& v) { return v[0]["cycles"] == 12; });
  // Capacity, voltage and temperature are the dock's 90, 25000 and 24.5; the cycles, firmware,
  // serial number and types come from the aircraft. Both readings have index 0, which is why they
  // make one battery and not two.
  EXPECT_EQ(sent, json::parse(R"([{"index":0,"capacity":90,"voltage":25000,"temperature":24.5,
      "highVoltageStorageDays":0,"cycles":12,"firmware":"01.00","sn":"BAT1","type":0,"subType":0}])"));

  // A bad element rejects the whole report.
  json broken = aircraft_battery;
  broken.erase("voltage");
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"battery", {{"batteries", json::array({broken})}}}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "system/aircraft/batteries"}));

  ASSERT_TRUE(dock_->PublishOsd({{"drone_in_dock", 0}}).has_value());
  // The flag must be known as off before the aircraft reports again. A report that came earlier
  // would still be merged as docked, and the capacity would stay at 90.
  ASSERT_TRUE(Eventually([&] { return !p->AircraftIsDocked(); }));
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"battery", {{"batteries", json::array({aircraft_battery})}}}}).has_value());
  ASSERT_TRUE(Eventually([&] { return p->AircraftBatteries()[0].Capacity == 70; }));
  // Leaving the dock replaces the readings of battery 0 and adds no second entry.
  EXPECT_EQ(p->AircraftBatteries().size(), 1u);
  EXPECT_EQ(p->AircraftBatteries()[0].Voltage, 24000);
}

TEST_F(DjiStateEndToEnd, TheFullOsdsFillTheStateAndTheModelReachesItsListeners) {
  auto p = Props();
  struct Heard {
    core::Mutex mu;
    std::vector<std::string> keys TARVO_GUARDED_BY(mu);
  };
  // Shared with the callback, so the list stays valid for as long as the listener holds it, even
  // past the end of the test body.
  auto heard = std::make_shared<Heard>();
  ASSERT_TRUE(p->SubscribeAircraftModel("test", [heard](const dji::property::Value& v) {
                 const core::MutexLock lock(heard->mu);
                 heard->keys.push_back(v.As<sys::AircraftModel>()->Key());
               }).has_value());
  // The properties read the dock's reports once they listen to them, which
  // may come after the component runs: the dock's full report goes until
  // both the docked flag and the model are read. The aircraft's reports
  // are judged by the docked flag known when they arrive.
  ASSERT_TRUE(testutil::RepeatUntilSeen([&] { (void)dock_->PublishOsd(); },
                                        [&] { return p->AircraftIsDocked() && p->AircraftModel().Key() == "0-91-1"; }));
  ASSERT_TRUE(dock_->PublishAircraftOsd().has_value());
  EXPECT_EQ(WaitForLast("system/info/aircraft/model/key", json("0-91-1")), "0-91-1");
  EXPECT_EQ(WaitForLast("system/info/aircraft/model/name", json("M3TD")), "M3TD");
  EXPECT_EQ(WaitForLast("system/info/dock/model/key", json("3-2-0")), "3-2-0");
  EXPECT_EQ(WaitForLast("system/info/dock/model/name", json("Dock2")), "Dock2");
  ASSERT_TRUE(Eventually([&] {
    const core::MutexLock lock(heard->mu);
    // Exactly one key: the hint's "0-67-1" is not replayed to a new listener, and further reports
    // of the same model must not call it again.
    return heard->keys == std::vector<std::string>{"0-91-1"};
  }));
  // Each property reads the reports once it listens to them, and they start
  // one after another: both reports go until every value they carry is
  // read (the dock's report keeps the aircraft docked).
  const auto filled = [&] {
    // Values from both devices are combined, so one report alone cannot satisfy this. The check
    // for an empty battery list must stay ahead of the access to its first element.
    return p->AircraftPayloads().size() == 1 && !p->AircraftBatteries().empty() &&
           p->AircraftBatteries()[0].Cycles == 42 && p->AircraftSn().value_or("") == "AIR1" &&
           p->ChargerCapacity() == 88 && p->NetworkMode() == sys::NetworkMode::kEthernet &&
           p->LocalizationQuality() == sys::LocalizationQuality::kExcellent &&
           p->StorageDockFree() == 64000000 - 1200000 && p->StorageAircraftFree() == 32000000 - 4000000 &&
           p->PowerSupplyVoltage() == 220.0 && p->Position().Latitude == 22.5431;
  };
  ASSERT_TRUE(testutil::RepeatUntilSeen(
      [&] {
        // Checked again before sending, so no further pair goes out once all values are in.
        if (!filled()) {
          (void)dock_->PublishOsd();
          (void)dock_->PublishAircraftOsd();
        }
      },
      filled));
  EXPECT_EQ(p->AircraftModel().Key(), "0-91-1");
  EXPECT_EQ(p->AircraftSn().value_or(""), "AIR1");
  EXPECT_EQ(p->ChargerCapacity(), 88);
  EXPECT_EQ(p->AircraftBatteries()[0].Capacity, 88) << "docked: the dock's";
  EXPECT_EQ(p->NetworkMode(), sys::NetworkMode::kEthernet);
  EXPECT_EQ(p->LocalizationQuality(), sys::LocalizationQuality::kExcellent);
  EXPECT_FALSE(p->LocalizationIsRtkFixed());
  // The free space is derived as total minus used: 62800000 for the dock here, and 28000000 for
  // the aircraft below.
  EXPECT_EQ(p->StorageDockFree(), 64000000 - 1200000);
  EXPECT_EQ(p->StorageAircraftFree(), 32000000 - 4000000);
  EXPECT_EQ(p->PowerSupplyVoltage(), 220.0);
  // The text is compared because JSON numbers 220 and 220.0 count as equal; only the dump shows
  // that a whole value is written without a decimal part.
  EXPECT_EQ(WaitForLast("system/power/supplyVoltage", json(220)).dump(), "220");
  EXPECT_EQ(p->Position().Latitude, 22.5431);
  EXPECT_EQ(WaitForLast("system/localization/quality/desc", json("excellent")), "excellent");
  // The counterpart of the test of the defaults: after the two full reports, each topic that was
  // silent there must have a value. Null means that none came.
  for (const auto& topic : kPropertyTopics) {
    EXPECT_FALSE(WaitForLast(topic, [](const json&) { return true; }).is_null()) << topic;
  }
  ASSERT_TRUE(p->UnsubscribeAircraftModel("test").has_value());

  // Many whole reports cost the 45 properties no threads of their own (the
  // platform's sender has a stream for each topic by now); every manager of
  // the component reads them, on the router's pool of callback threads,
  // which stays warm.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(dock_->PublishOsd().has_value());
    ASSERT_TRUE(dock_->PublishAircraftOsd().has_value());
  }
  // A marker behind the hundred reports, with a cover state that the loop's reports must not leave
  // behind. When the getter shows it, the cover property has worked through that backlog, hence
  // the longer wait.
  ASSERT_TRUE(dock_->PublishOsd({{"cover_state", 2}}).has_value());
  ASSERT_TRUE(Eventually([&] { return p->CoverState() == sys::OpenCloseState::kHalfOpen; }, 3 * kTestWait));
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20),
                                               {.threads = dji::router::DispatcherOptions{}.MaxThreads, .fds = 2}));
}

TEST_F(DjiStateEndToEnd, QuietModeIsSwitchedOffThroughThePlatform) {
  auto p = Props();
  ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 1}}).has_value());
  ASSERT_TRUE(Eventually([&] { return p->IsQuietModeOn(); }));
  auto off = agent_->Call(kKind, "system/quietMode/off", "");
  ASSERT_TRUE(off.has_value()) << off.error().what();
  EXPECT_EQ(off->back().Status, types::CallableStatusSuccess) << off->back().Msg;
  // The getter changes when the call succeeds, without a new report. The dock double's last report
  // still said silent_mode 1.
  EXPECT_FALSE(p->IsQuietModeOn()) << "at once, before the dock's next report";
  auto set = dock_->WaitFor("/property/set");
  ASSERT_TRUE(set.has_value());
  // Switching goes out as a property set on the dock, with 0 for off.
  EXPECT_EQ(set->Json()["data"], json({{"silent_mode", 0}}));
  EXPECT_EQ(WaitForLast("system/quietMode/isOn", json(false)), false);

  // A reply that names another property fails the call; the value stays.
  dock_->ScriptPropertyReply("silent_mode", "x");
  auto on = agent_->Call(kKind, "system/quietMode/on", "");
  ASSERT_TRUE(on.has_value()) << on.error().what();
  ASSERT_FALSE(on->empty());
  // The call reports failure only after the request went out, so the reply's property name is what
  // decides, not the sending.
  EXPECT_EQ(on->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(on->back().Msg,
            "failed to toggle on; err: unexpected name in property-set reply; expected: [silent_mode], got: [x]");
  EXPECT_FALSE(p->IsQuietModeOn());

  // A dock that never answers: the call ends when its context does.
  dock_->ScriptPropertyReply("silent_mode", "", true);
  // Requests from the two calls above have been counted already, so the new one is recognised by
  // the count going up.
  const std::size_t sets = dock_->CountReceived("/property/set");
  auto call = agent_->StartCall(kKind, "system/quietMode/on", "");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  // The call may be ended only after its request has reached the dock. Ended sooner, it could stop
  // before sending, and the wait for a reply would not be tested.
  ASSERT_TRUE(Eventually([&] { return dock_->CountReceived("/property/set") == sets + 1; }));
  call->end();
  {
    auto [wait, cancel] = WithTimeout(Context::Background(), kTestWait);
    // Drains the responses until the queue gives no more. That happens when the call has ended or
    // when the time runs out, and the check on the context afterwards tells the two apart.
    while (call->queue->receive(wait)) {
    }
    EXPECT_FALSE(wait.done()) << "the call's responses never ended";
    cancel();
  }
  EXPECT_TRUE(agent_->WaitForLogged({"failed to toggle on", "context"}));
  EXPECT_FALSE(p->IsQuietModeOn());
}

TEST_F(DjiStateEndToEnd, TheTopologyTellsWhetherTheAircraftIsOnAndKeepsItsSecretsOutOfTheLogs) {
  auto s = Status();
  // Two aircraft are announced, and the topics below must carry the values of the first, AIR1.
  // Each device has secrets of its own, so a value from the wrong device or a leak into the log
  // can be traced to its source.
  const json two = json::parse(R"({"type":3,"sub_type":2,"device_secret":"gw-s3cret","nonce":"gw-n0nce","version":1,
      "sub_devices":[{"sn":"AIR1","type":0,"sub_type":0,"index":"A","device_secret":"air-s3cret","nonce":"air-n0nce","version":2},
                     {"sn":"AIR2","type":0,"sub_type":0,"index":"B","device_secret":"other-s3cret","nonce":"other-n0nce","version":3}]})");
  auto tid = dock_->PublishStatus(two);
  ASSERT_TRUE(tid.has_value());
  EXPECT_EQ(WaitForLast("system/aircraft/isOn", json(true)), true);
  EXPECT_EQ(WaitForLast("system/info/aircraft/secret", json("air-s3cret")), "air-s3cret");
  EXPECT_EQ(WaitForLast("system/info/aircraft/nonce", json("air-n0nce")), "air-n0nce");
  EXPECT_EQ(WaitForLast("system/info/aircraft/thingVersion", json(2)), 2);
  EXPECT_EQ(WaitForLast("system/info/aircraft/dockControlChannel", json("A")), "A");
  EXPECT_EQ(WaitForLast("system/info/dock/secret", json("gw-s3cret")), "gw-s3cret");
  // The agent must answer the announcement under the same tid, which ties the reply to this
  // message.
  EXPECT_TRUE(dock_->WaitFor("/status_reply", [&](const auto& r) { return r.Json().value("tid", "") == *tid; }));
  EXPECT_EQ(s->AircraftInfo().DockControlChannel, "A");
  EXPECT_EQ(s->DockInfo().Nonce, "gw-n0nce");

  // Switched off: the aircraft's topics keep their values.
  json none = two;
  // An empty list of sub-devices is what marks the aircraft as off.
  none["sub_devices"] = json::array();
  ASSERT_TRUE(dock_->PublishStatus(none).has_value());
  EXPECT_EQ(WaitForLast("system/aircraft/isOn", json(false)), false);
  // Counted after the aircraft is known to be off, so that the next value shows the old secret
  // being sent again and not merely left over from before.
  const std::size_t before = Received("system/info/aircraft/secret").size();
  ASSERT_TRUE(Eventually([&] { return Received("system/info/aircraft/secret").size() > before; }));
  EXPECT_EQ(Received("system/info/aircraft/secret").back(), "air-s3cret");
  EXPECT_FALSE(s->AircraftIsOn());

  // Five announcements at once, five passes at once, stored in order: with
  // time standing still the one-second ticker sends nothing, so each pass
  // is an announcement's own.
  ScopedManualClock clock;
  const std::size_t passes = Received("system/aircraft/isOn").size();
  for (int i = 0; i < 5; ++i) {
    json topo = none;
    // Versions 10 to 14 make the order visible: if the announcements were stored out of order, the
    // last version would not be 14.
    topo["version"] = 10 + i;
    ASSERT_TRUE(dock_->PublishStatus(topo).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return Received("system/aircraft/isOn").size() >= passes + 5; }, kTestWait))
      << Received("system/aircraft/isOn").size() - passes;
  EXPECT_EQ(WaitForLast("system/info/dock/thingVersion", json(14)), 14);
  EXPECT_EQ(s->DockInfo().Version, 14);

  // Covers the second aircraft too, whose secrets are sent to no topic checked here but did arrive
  // in the announcement.
  for (const char* secret : {"gw-s3cret", "gw-n0nce", "air-s3cret", "air-n0nce", "other-s3cret", "other-n0nce"}) {
    EXPECT_EQ(agent_->Logged({secret}), 0u) << secret;
  }
}

TEST_F(DjiStateTracedEndToEnd, TheDevicesSecretsReachTheirTopicsButNoLogLine) {
  const json topo = json::parse(R"({"type":3,"sub_type":2,"device_secret":"gw-s3cret","nonce":"gw-n0nce","version":1,
      "sub_devices":[{"sn":"AIR1","type":0,"sub_type":0,"index":"A","device_secret":"air-s3cret","nonce":"air-n0nce","version":2}]})");
  auto tid = dock_->PublishStatus(topo);
  ASSERT_TRUE(tid.has_value());
  EXPECT_TRUE(dock_->WaitFor("/status_reply", [&](const auto& r) { return r.Json().value("tid", "") == *tid; }));
  EXPECT_EQ(WaitForLast("system/info/aircraft/secret", json("air-s3cret")), "air-s3cret");
  EXPECT_EQ(WaitForLast("system/info/aircraft/nonce", json("air-n0nce")), "air-n0nce");
  EXPECT_EQ(WaitForLast("system/info/dock/secret", json("gw-s3cret")), "gw-s3cret");
  EXPECT_EQ(WaitForLast("system/info/dock/nonce", json("gw-n0nce")), "gw-n0nce");
  // Trace lines were written, the sends of those topics among them, and
  // none holds a secret.
  EXPECT_GT(agent_->Logged({"\"level\":\"trace\""}), 0u);
  // Keeps the zero counts below from passing for lack of trace lines: the log does mention the
  // secret's topic, so its value could have been written beside it.
  EXPECT_GT(agent_->Logged({"\"level\":\"trace\"", "system/info/aircraft/secret"}), 0u);
  for (const char* secret : {"gw-s3cret", "gw-n0nce", "air-s3cret", "air-n0nce"}) {
    EXPECT_EQ(agent_->Logged({secret}), 0u) << secret;
  }
}

TEST_F(DjiStateEndToEnd, ADockingMessageIsJudgedByTheFlagItCarries) {
  auto p = Props();
  // Starts with the aircraft away, where the charger capacity follows the aircraft's own battery
  // report: 60.
  ASSERT_TRUE(dock_->PublishOsd({{"drone_in_dock", 0}}).has_value());
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"battery", {{"capacity_percent", 60}}}}).has_value());
  ASSERT_TRUE(Eventually([&] { return p->ChargerCapacity() == 60; }));
  // The flag turns to docked in the same message that carries the dock's charge. Judged by the
  // stored flag, still 0, the 80 would be ignored and the capacity would stay at 60.
  ASSERT_TRUE(
      dock_->PublishOsd({{"drone_in_dock", 1}, {"drone_charge_state", {{"capacity_percent", 80}}}}).has_value());
  EXPECT_EQ(WaitForLast("system/charger/capacity", json(80)), 80);
  EXPECT_EQ(p->ChargerCapacity(), 80);
  // The flag's own property reads the message on its own queue.
  EXPECT_TRUE(Eventually([&] { return p->AircraftIsDocked(); }));
}

}  // namespace
}  // namespace tarvo::dji_e2e::state
