// The system manager in the whole agent: the dock's actions called by the
// platform as services, run in the dock double's debug mode with its
// scripted progress events over a private mosquitto broker; lock mode, the
// charger mode kept on the dock, and the serial numbers seen by the platform
// double through the telemetry sender.
#include <gtest/gtest.h>

#include <utility>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/dji/messaging/v1/jobs/jobs.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji_e2e::system_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using dji::testing::ProgressData;
using dji::testing::Received;
namespace sys = ::tarvo::dji::system;

using testutil::kTelemetryRegister;

const std::vector<std::string> kTopics = {"system/info/dock/sn", "system/info/aircraft/sn", "system/lock/isOn"};
const std::vector<std::string> kServices = {
    "system/reboot", "system/aircraft/on", "system/aircraft/off", "system/cover/open", "system/cover/open/force",
    "system/cover/close", "system/cover/close/force", "system/putter/open", "system/putter/close",
    "system/charger/on", "system/charger/off", "system/spotlight/on", "system/spotlight/off", "system/alarm/on",
    "system/alarm/off", "system/aircon/switchMode", "system/charger/mode/set", "system/storage/aircraft/format",
    "system/storage/dock/format", "/maintenance/battery/state/on", "/maintenance/battery/state/off",
    "system/debug/on", "system/debug/off", "system/lock/on", "system/lock/off"};

// A platform call in progress, its responses collected as they come.
class Call {
 public:
  explicit Call(AgentHarness::OpenCall call) : call_(std::move(call)) {
    reader_ = std::jthread([this] {
      while (auto r = call_.queue->receive(call_.context)) {
        const core::MutexLock lock(mu_);
        responses_.push_back(*r);
      }
      const core::MutexLock lock(mu_);
      closed_ = true;
    });
  }
  ~Call() {
    call_.end();
    reader_.join();
  }
  // The platform ends the call, as a caller that gives up does.
  void Cancel() { call_.end(); }
  bool Ended() {
    const core::MutexLock lock(mu_);
    return closed_;
  }
  // Waits for the call to end and gives its last response.
  types::CallableResponse Final(std::chrono::milliseconds within = kTestWait) {
    (void)Eventually([&] { return Ended(); }, within);
    const core::MutexLock lock(mu_);
    return responses_.empty() ? types::CallableResponse{} : responses_.back();
  }
  std::vector<types::CallableResponse> Responses() {
    const core::MutexLock lock(mu_);
    return responses_;
  }

 private:
  AgentHarness::OpenCall call_;
  core::Mutex mu_;
  std::vector<types::CallableResponse> responses_ TARVO_GUARDED_BY(mu_);
  bool closed_ TARVO_GUARDED_BY(mu_) = false;
  std::jthread reader_;
};

class DjiSystemEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    auto observer = [this](std::shared_ptr<sys::Manager> m) {
      const core::MutexLock lock(mu_);
      manager_ = std::move(m);
    };
    observers_ = {.system = observer};
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
  }

  // Runs the component with these "system" settings and the other settings
  // given, the platform subscribed to the manager's topics.
  void Run(json system = json::object(), const json& extra = json::object()) {
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    json settings = {{"mqtt", mqtt}, {"system", std::move(system)}};
    settings.update(extra);
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::HandManagers(agent_->context(), observers_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    // Every service is offered once the last one is.
    ASSERT_TRUE(Eventually(
        [&] {
          auto host = Host();
          return host != nullptr && host->GetCallableDefinitions(All()).contains("system/lock/off");
        },
        kTestWait));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), kTopics));
    ASSERT_NE(Manager(), nullptr);
  }

  static types::TreelikeQuery All() {
    types::TreelikeQuery all;
    all.Type = types::kTreelikeQueryAll;
    return all;
  }

  std::shared_ptr<sys::Manager> Manager() {
    const core::MutexLock lock(mu_);
    return manager_;
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  std::unique_ptr<Call> Start(const std::string& service, std::string payload = "",
                              std::chrono::milliseconds within = 60s) {
    auto call = agent_->StartCall(kKind, service, std::move(payload), within);
    EXPECT_TRUE(call.has_value()) << call.error().what();
    return call ? std::make_unique<Call>(std::move(*call)) : nullptr;
  }
  types::CallableResponse CallFinal(const std::string& service, std::string payload = "") {
    auto responses = agent_->Call(kKind, service, std::move(payload), 30s);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    return responses && !responses->empty() ? responses->back() : types::CallableResponse{};
  }

  // The dock services the double received, in order.
  std::vector<Received> Services() {
    std::vector<Received> out;
    for (const Received& r : dock_->AllReceived()) {
      if (r.Topic == "thing/product/DOCK1/services") {
        out.push_back(r);
      }
    }
    return out;
  }
  std::vector<std::string> Methods() {
    std::vector<std::string> out;
    for (const Received& r : Services()) {
      out.push_back(r.Json().value("method", ""));
    }
    return out;
  }
  // The n-th (from 0) received service of the method.
  std::optional<Received> Service(const std::string& method, std::size_t n = 0) {
    for (const Received& r : Services()) {
      if (r.Json().value("method", "") == method && n-- == 0) {
        return r;
      }
    }
    return std::nullopt;
  }
  bool WaitForMethods(std::size_t n) {
    return Eventually([&] { return Services().size() >= n; }, kTestWait);
  }
  // The n-th event of the method the double published, final or not.
  std::optional<Received> Event(const std::string& method, std::size_t n = 0) {
    for (const Received& r : dock_->AllPublished()) {
      if (r.Topic == "thing/product/DOCK1/events" && r.Json().value("method", "") == method && n-- == 0) {
        return r;
      }
    }
    return std::nullopt;
  }

  // The values the platform received on the topic, in order.
  std::vector<json> Telemetry(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  bool WaitForLast(const std::string& topic, const json& want) {
    return Eventually(
        [&] {
          const auto values = Telemetry(topic);
          return !values.empty() && values.back() == want;
        },
        kTestWait);
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
  testutil::Observers observers_;
  core::Mutex mu_;
  std::shared_ptr<sys::Manager> manager_ TARVO_GUARDED_BY(mu_);
};

const std::vector<json> kDone = {ProgressData("in_progress", 50), ProgressData("ok", 100)};

TEST_F(DjiSystemEndToEnd, CoverOpenSendsEachStepAfterThePreviousFinalEventAndPassesProgressOn) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("drone_open", {.ProgressEvents = kDone});
  dock_->Script("cover_open", {.ProgressEvents = kDone});
  auto call = Start("system/cover/open");
  const auto last = call->Final();
  EXPECT_EQ(last.Status, types::CallableStatusSuccess) << last.Msg;
  ASSERT_TRUE(WaitForMethods(4));
  EXPECT_EQ(Methods(), (std::vector<std::string>{"debug_mode_open", "drone_open", "cover_open", "debug_mode_close"}));
  // Each request leaves only after the dock's last word on the previous one.
  const auto droneDone = Event("drone_open", 1);
  const auto coverDone = Event("cover_open", 1);
  ASSERT_TRUE(droneDone && coverDone);
  EXPECT_GT(Service("cover_open")->Seq, droneDone->Seq);
  EXPECT_GT(Service("debug_mode_close")->Seq, coverDone->Seq);
  EXPECT_GT(Service("drone_open")->Seq, Service("debug_mode_open")->Seq);
  // Every progress event asked for a reply, and got one.
  for (const char* method : {"drone_open", "cover_open"}) {
    for (std::size_t n = 0; n < kDone.size(); ++n) {
      const auto event = Event(method, n);
      ASSERT_TRUE(event.has_value()) << method << " " << n;
      const std::string tid = event->Json().value("tid", "");
      EXPECT_TRUE(dock_->WaitFor("/events_reply", [&](const Received& r) { return r.Json().value("tid", "") == tid; }))
          << "no reply to " << method << " event " << n;
    }
  }
  // The dock's model followed debug mode in and out.
  EXPECT_EQ(dock_->Model().ModeCode, 0);
  std::size_t halfway = 0;
  for (const auto& r : call->Responses()) {
    if (r.Status == types::CallableStatusProgress) {
      EXPECT_EQ(r.Msg.rfind("open cover", 0), 0u) << r.Msg;
      halfway += r.Msg.find("\nstatus: in_progress; progress:  50%") != std::string::npos ? 1 : 0;
    }
  }
  EXPECT_GE(halfway, 2u);
}

TEST_F(DjiSystemEndToEnd, AFailedFirstStepSendsNoSecondButStillLeavesDebugMode) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("drone_open", {.ProgressEvents = {ProgressData("in_progress", 20), ProgressData("failed", 100, 316001)}});
  dock_->Script("cover_open", {.ProgressEvents = kDone});
  const auto last = CallFinal("system/cover/open");
  EXPECT_EQ(last.Status, types::CallableStatusFailed);
  EXPECT_EQ(last.Msg, "failed to open cover; err: DJI returned an error: " + dji::jobs::ResultString(316001));
  ASSERT_TRUE(WaitForMethods(3));
  EXPECT_EQ(Methods(), (std::vector<std::string>{"debug_mode_open", "drone_open", "debug_mode_close"}));
}

TEST_F(DjiSystemEndToEnd, TwoActionsAtOnceShareDebugModeUntilTheSecondEnds) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("cover_close", {});
  dock_->Script("charge_open", {});
  auto close = Start("system/cover/close");
  auto charge = Start("system/charger/on");
  ASSERT_TRUE(WaitForMethods(4));
  ASSERT_TRUE(dock_->PublishEvent("charge_open", ProgressData("ok", 100)).has_value());
  EXPECT_EQ(charge->Final().Status, types::CallableStatusSuccess);
  ASSERT_TRUE(dock_->PublishEvent("cover_close", ProgressData("ok", 100)).has_value());
  EXPECT_EQ(close->Final().Status, types::CallableStatusSuccess);
  ASSERT_TRUE(WaitForMethods(5));
  const auto methods = Methods();
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "debug_mode_open"), 2);
  EXPECT_EQ(std::count(methods.begin(), methods.end(), "debug_mode_close"), 1);
  EXPECT_EQ(methods.back(), "debug_mode_close");
  EXPECT_GT(Service("debug_mode_close")->Seq, Event("cover_close")->Seq);
}

TEST_F(DjiSystemEndToEnd, TheManualHoldKeepsDebugModeUntilItsOwnExit) {
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_EQ(CallFinal("system/debug/on").Status, types::CallableStatusSuccess);
  EXPECT_EQ(CallFinal("system/spotlight/off").Status, types::CallableStatusSuccess);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"debug_mode_open", "debug_mode_open", "supplement_light_close"}));
  EXPECT_EQ(CallFinal("system/debug/off").Status, types::CallableStatusSuccess);
  ASSERT_TRUE(WaitForMethods(4));
  EXPECT_EQ(Methods().back(), "debug_mode_close");
  EXPECT_EQ(dock_->CountReceived("/services"), 4u);
}

TEST_F(DjiSystemEndToEnd, ACallThePlatformCancelsStillLeavesDebugMode) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("cover_close", {});  // no progress comes
  auto call = Start("system/cover/close");
  ASSERT_TRUE(WaitForMethods(2));
  call->Cancel();
  ASSERT_TRUE(WaitForMethods(3));
  EXPECT_EQ(Methods(), (std::vector<std::string>{"debug_mode_open", "cover_close", "debug_mode_close"}));
  EXPECT_TRUE(agent_->WaitForLogged({"failed to close cover", "context canceled"}));
}

TEST_F(DjiSystemEndToEnd, AFailedStatusFailsAnEventWithoutOutputIsSkippedAndSilenceTimesOut) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("cover_close", {.ProgressEvents = {json{{"result", 0}}, ProgressData("failed", 100, 0)}});
  const auto failed = CallFinal("system/cover/close");
  EXPECT_EQ(failed.Msg, "failed to close cover; err: DJI reported job status: failed");
  EXPECT_TRUE(agent_->WaitForLogged({"failed to parse event msg", "no progress in event msg"}));

  // From here the agent clock and new deadlines are the test's.
  ScopedManualClock clock;
  dock_->Script("putter_close", {});
  auto call = Start("system/putter/close", "", 1h);
  ASSERT_TRUE(Eventually([&] { return Service("putter_close").has_value(); }));
  ASSERT_TRUE(agent_->WaitForLogged({"running debug method...", "putter_close"}));
  clock.Advance(299s);
  EXPECT_FALSE(Eventually([&] { return call->Ended(); }, 300ms));
  clock.Advance(1s);
  EXPECT_EQ(call->Final().Msg, "failed to close putter; err: progress update timeout");
  EXPECT_TRUE(Eventually([&] { return Service("debug_mode_close", 1).has_value(); }));
}

TEST_F(DjiSystemEndToEnd, TwoForcedOpeningsRunOneAfterTheOtherWithTheirOwnResults) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("cover_open", {});
  auto first = Start("system/cover/open/force");
  ASSERT_TRUE(Eventually([&] { return Service("cover_open").has_value(); }));
  auto second = Start("system/cover/open/force");
  ASSERT_TRUE(agent_->WaitForLogged({"running debug method...", "cover_open"}, 2));
  EXPECT_FALSE(Service("cover_open", 1).has_value());
  auto done = dock_->PublishEvent("cover_open", ProgressData("ok", 100));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(first->Final().Status, types::CallableStatusSuccess) << first->Final().Msg;
  ASSERT_TRUE(Eventually([&] { return Service("cover_open", 1).has_value(); }));
  EXPECT_GT(Service("cover_open", 1)->Seq, Event("cover_open")->Seq);
  EXPECT_FALSE(second->Ended());
  ASSERT_TRUE(dock_->PublishEvent("cover_open", ProgressData("failed", 100, 316001)).has_value());
  EXPECT_EQ(second->Final().Msg,
            "failed to force open cover; err: DJI returned an error: " + dji::jobs::ResultString(316001));
  EXPECT_EQ(first->Final().Status, types::CallableStatusSuccess);
}

TEST_F(DjiSystemEndToEnd, LockModeRefusesTheOpeningActionsUnsentAndIsReportedEverySecond) {
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_TRUE(WaitForLast("system/lock/isOn", false));
  EXPECT_EQ(CallFinal("system/lock/on").Status, types::CallableStatusSuccess);
  EXPECT_TRUE(WaitForLast("system/lock/isOn", true));
  EXPECT_TRUE(Manager()->IsLockModeOn());
  const auto spotlight = CallFinal("system/spotlight/on");
  EXPECT_EQ(spotlight.Status, types::CallableStatusFailed);
  EXPECT_EQ(spotlight.Msg, "failed to turn spotlight on; err: cannot turn spotlight on while lock mode is on");
  EXPECT_EQ(CallFinal("system/cover/open").Msg,
            "failed to open cover; err: cannot open cover and turn on aircraft while lock mode is on");
  EXPECT_EQ(dock_->CountReceived("/services"), 0u);
  EXPECT_EQ(dock_->CountReceived("/property/set"), 0u);
  EXPECT_EQ(CallFinal("system/spotlight/off").Status, types::CallableStatusSuccess);
  EXPECT_EQ(Methods(), (std::vector<std::string>{"debug_mode_open", "supplement_light_close", "debug_mode_close"}));
  EXPECT_EQ(CallFinal("system/lock/off").Status, types::CallableStatusSuccess);
  EXPECT_TRUE(WaitForLast("system/lock/isOn", false));
  EXPECT_EQ(dock_->CountReceived("/services"), 3u) << "lock mode is never sent";
}

TEST_F(DjiSystemEndToEnd, TheBatteryMaintenanceServicesAnswerAtTheAddressTheComponentGivesThem) {
  ASSERT_NO_FATAL_FAILURE(Run());
  for (const auto& [name, action] : std::vector<std::pair<std::string, int>>{
           {"/maintenance/battery/state/on", 1}, {"/maintenance/battery/state/off", 0}}) {
    // The address as the platform writes it: component, "/" and the name.
    auto uri = types::NewTarvoURIBuilder()->FromLocal("/" + std::string(kKind) + "/" + name);
    ASSERT_TRUE(uri.has_value());
    EXPECT_EQ(uri->Path.Component, kKind);
    EXPECT_EQ(CallFinal(uri->Path.Topic).Status, types::CallableStatusSuccess) << name;
    auto sent = Service("battery_maintenance_switch", action == 1 ? 0 : 1);
    ASSERT_TRUE(sent.has_value()) << name;
    EXPECT_EQ(sent->Json()["data"], json({{"action", action}})) << name;
  }
}

TEST_F(DjiSystemEndToEnd, SerialNumbersComeEverySecondAndTheDocksAircraftComesFirst) {
  ASSERT_NO_FATAL_FAILURE(Run());
  EXPECT_TRUE(WaitForLast("system/info/dock/sn", "DOCK1"));
  EXPECT_TRUE(WaitForLast("system/info/aircraft/sn", "AIR1")) << "the router's, until the dock reports one";
  // The system manager reads the dock's reports once it listens to them,
  // which may come after the first serial numbers: the report goes until
  // it is read.
  EXPECT_TRUE(testutil::RepeatUntilSeen([&] { (void)dock_->PublishOsd({{"sub_device", {{"device_sn", "AIR7"}}}}); },
                                        [&] { return Manager()->AircraftSn().value_or("") == "AIR7"; }, kTestWait));
  EXPECT_TRUE(WaitForLast("system/info/aircraft/sn", "AIR7"));
  EXPECT_EQ(Manager()->AircraftSn().value_or(""), "AIR7");
  EXPECT_EQ(Manager()->DockSn().value_or(""), "DOCK1");
}

TEST_F(DjiSystemEndToEnd, ActionsGiveBackTheThreadsTheyUse) {
  ASSERT_NO_FATAL_FAILURE(Run());
  dock_->Script("drone_open", {.ProgressEvents = kDone});
  dock_->Script("cover_open", {.ProgressEvents = kDone});
  dock_->Script("cover_close", {});
  auto session = [&] {
    EXPECT_EQ(CallFinal("system/cover/open").Status, types::CallableStatusSuccess);
    EXPECT_EQ(CallFinal("system/spotlight/off").Status, types::CallableStatusSuccess);
    // A call given up while it awaits its progress. Only the action's own
    // requests count: the cameras stop the streams nobody demands once they
    // listen, which on a slow machine may be now.
    const auto own = [&] {
      std::size_t n = 0;
      for (const std::string& m : Methods()) {
        n += m == "debug_mode_open" || m == "cover_close" || m == "debug_mode_close" ? 1 : 0;
      }
      return n;
    };
    const std::size_t closes = own();
    auto call = Start("system/cover/close");
    ASSERT_TRUE(Eventually([&] { return own() >= closes + 2; }));
    call->Cancel();
    ASSERT_TRUE(Eventually([&] { return own() == closes + 3; }));
    call.reset();
  };
  // Counted: every thread but those that come and go with the dock's
  // traffic and the agent's start, not with the actions: the MQTT
  // dispatcher's pool (a worker per message handled at once, each retiring
  // after 2 s idle while the dock reports every second), the telemetry
  // sender's cache task (it runs while messages wait) and the cameras'
  // demand listeners (they start once the aircraft's model is known, which
  // may come after the first session).
  const ::tarvo::testing::ThreadFilter counted = [](std::string_view name) {
    return name != "router" && name != "sender-cache" && !name.starts_with("demand-");
  };
  session();  // one run first: what is made once
  const auto baseline = ::tarvo::testing::ProcessResources::Now(counted);
  for (int i = 0; i < 5; ++i) {
    session();
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20), {}, counted));
}

TEST_F(DjiSystemEndToEnd, TheConfiguredChargerModeIsPushedWhenTheDockReportsAnother) {
  // Trace lines too: the setting logs its pushes and skips below info.
  ASSERT_NO_FATAL_FAILURE(Run({{"chargerMode", 1}}, {{"logLevel", 6}}));
  ScopedManualClock clock;
  // The charger mode's own requests: the other managers call the dock too
  // (the cameras stop the streams nobody demands).
  auto methods = [&] {
    std::vector<std::string> out;
    for (const std::string& m : Methods()) {
      if (m == "debug_mode_open" || m == "battery_store_mode_switch" || m == "debug_mode_close") {
        out.push_back(m);
      }
    }
    return out;
  };
  auto switches = [&] {
    std::vector<json> out;
    for (const Received& r : Services()) {
      if (r.Json().value("method", "") == "battery_store_mode_switch") {
        out.push_back(r.Json()["data"]);
      }
    }
    return out;
  };
  // Reported until the setting, which subscribes on its own task, hears it
  // (a report a second at most: every manager reads each one); the reports
  // after the first wait for its push, then back off.
  ASSERT_TRUE(Eventually([&] {
    EXPECT_TRUE(dock_->PublishOsd({{"battery_store_mode", 2}}).has_value());
    return Eventually([&] { return switches().size() == 1; }, 1s);
  }, 3 * kTestWait));
  EXPECT_EQ(switches()[0], json({{"action", 1}}));
  ASSERT_TRUE(Eventually([&] { return methods().size() == 3; }));
  EXPECT_EQ(methods(), (std::vector<std::string>{"debug_mode_open", "battery_store_mode_switch", "debug_mode_close"}));
  // The attempt's time is taken once the dock has answered the exit.
  ASSERT_TRUE(agent_->WaitForLogged({"setting pushed", "chargerMode"}));

  // A report of the chosen mode, handled after every report before it.
  ASSERT_TRUE(dock_->PublishOsd({{"battery_store_mode", 1}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"setting has not changed; skipping", "chargerMode"}));

  // Not again within the back-off, again after it.
  clock.Advance(1s);
  const std::size_t backoffs = agent_->Logged({"pushed recently; backing off", "chargerMode"});
  ASSERT_TRUE(dock_->PublishOsd({{"battery_store_mode", 2}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"pushed recently; backing off", "chargerMode"}, backoffs + 1));
  clock.Advance(4s);
  EXPECT_EQ(switches().size(), 1u);
  ASSERT_TRUE(dock_->PublishOsd({{"battery_store_mode", 2}}).has_value());
  ASSERT_TRUE(Eventually([&] { return switches().size() == 2; }));
  ASSERT_TRUE(agent_->WaitForLogged({"setting pushed", "chargerMode"}, 2));

  // The platform's choice is pushed at once.
  ASSERT_TRUE(Eventually([&] { return methods().size() == 6; })) << ::testing::PrintToString(methods());
  auto set = Start("system/charger/mode/set", "2", 1h);
  EXPECT_EQ(set->Final().Status, types::CallableStatusSuccess) << set->Final().Msg;
  ASSERT_EQ(switches().size(), 3u);
  EXPECT_EQ(switches()[2], json({{"action", 2}}));
}

TEST_F(DjiSystemEndToEnd, WhenTheContextEndsTheServicesAndTopicsAreGone) {
  ASSERT_NO_FATAL_FAILURE(Run());
  auto host = Host();
  ASSERT_NE(host, nullptr);
  const auto services = host->GetCallableDefinitions(All());
  for (const std::string& name : kServices) {
    EXPECT_TRUE(services.contains(name)) << name;
  }
  const auto topics = host->GetSourceDefinitions(All());
  for (const std::string& topic : kTopics) {
    EXPECT_TRUE(topics.contains(topic)) << topic;
  }
  ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", false}}}).has_value());
  ASSERT_TRUE(agent_->WaitForGone("dji:dji"));
  // The manager takes its services away as its run ends in the stop.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto after = host->GetCallableDefinitions(All());
        return std::none_of(std::begin(kServices), std::end(kServices),
                            [&](const std::string& name) { return after.contains(name); });
      },
      kTestWait));
  // The host's sourcer withdraws its topics on a task of its own once its
  // context has ended, so they may go a moment after the services.
  const auto none_left = [&] {
    const auto left = host->GetSourceDefinitions(All());
    return std::none_of(std::begin(kTopics), std::end(kTopics),
                        [&](const std::string& topic) { return left.contains(topic); });
  };
  EXPECT_TRUE(Eventually(none_left, kTestWait));
  const auto left = host->GetSourceDefinitions(All());
  for (const std::string& topic : kTopics) {
    EXPECT_FALSE(left.contains(topic)) << topic;
  }
}

}  // namespace
}  // namespace tarvo::dji_e2e::system_e2e
