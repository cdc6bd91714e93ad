// The firmware manager in the whole agent: the dock double's reports over a
// private mosquitto broker become the firmware topics the platform double
// receives; upgrades called by the platform reach the dock double, which
// downloads each package from the loopback firmware store, checks it and
// reports its progress.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/manual_clock.h"
#include "internal/shared/embedded-types/sourcer.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/cloud_store.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_firmware.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::dji_e2e::firmware_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using dji::testing::OtaProgressData;
using dji::testing::ProgressData;
using dji::testing::Received;

// PutPackages and the store answer test file their objects under this bucket. The stable upgrade
// test spells the same text out in its expected URLs, so the two have to change together.
constexpr const char* kBucket = "zur-adid-edarazaz";

// Run subscribes the platform to these twelve topics, and the last test expects each to be defined
// while the host runs and gone afterwards. The progress topic stays apart because it carries a
// message per upgrade event, which tests count, rather than a current value.
const std::vector<std::string> kOutputs = {
    "firmware/dock/version",          "firmware/dock/isSupported",          "firmware/dock/isConsistent",
    "firmware/dock/upgrade/isUpgrading", "firmware/dock/isInstalling",      "firmware/dock/wpmz",
    "firmware/aircraft/version",      "firmware/aircraft/isSupported",      "firmware/aircraft/isConsistent",
    "firmware/aircraft/upgrade/isUpgrading", "firmware/aircraft/isInstalling", "firmware/aircraft/wpmz"};
// The last test looks these up with a query for everything, which is why the list can hold
// services that a path query hides by default.
const std::vector<std::string> kServices = {
    "firmware/dock/getSupportedVersion", "firmware/aircraft/getSupportedVersion", "firmware/upgrade/start",
    "firmware/upgrade/start/advanced",   "firmware/dock/upgrade/start",            "firmware/aircraft/upgrade/start"};
constexpr const char* kProgress = "firmware/upgrade/progress";

// The events the double plays when the aircraft is powered on. An upgrade sends its ota_create
// only after this step, so the sequence has to end in "ok".
const std::vector<json> kPoweredOn = {ProgressData("in_progress", 50), ProgressData("ok", 100)};

// Every test gets its own broker, dock, store and agent from SetUp, then calls Run itself, because
// the "system" settings decide whether the aircraft model is known from the start.
class DjiFirmwareEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT inside a helper only leaves that helper. The wrapper makes the caller stop as
    // well, so later lines never use a broker or dock that failed to start.
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    auto store = dji::testing::CloudStore::Start();
    ASSERT_TRUE(store.has_value()) << store.error().what();
    store_ = std::move(*store);
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
    // The store's addresses, as a deployment sets them in the static
    // configuration.
    auto config = dependency::Get<tarvo::types::Config>(agent_->context());
    ASSERT_NE(config, nullptr);
    // The address exists only once the store has started, and it has to be in the configuration
    // before Run pushes the settings that bring up the firmware manager.
    ASSERT_TRUE(config->Set("dji-firmware-api-url", store_->url()).has_value());
    ASSERT_TRUE(config->Set("dji-firmware-download-url", store_->url()).has_value());
    // Scripted for the whole fixture, since the stable and model-waiting upgrades power on the
    // aircraft first. Tests then add only their own ota_create script.
    dock_->Script("drone_open", {.ProgressEvents = kPoweredOn});
  }

  // Runs the host with these "system" settings and the firmware manager,
  // the platform subscribed to every firmware topic.
  void Run(json system = json::object()) {
    // The steps go from settings to running instance, to broker subscriptions, to the platform's
    // stream, to definitions, and only then to subscribing. A test that publishes after Run
    // returns therefore doesn't race the start-up.
    auto& platform = agent_->platform();
    const json mqtt = testutil::MqttSettings(*broker_);
    // The "system" object is moved in from the caller. With the default empty object no model hint
    // is given, and the model has to come from the dock's reports.
    const json settings = {{"mqtt", mqtt}, {"system", std::move(system)}, {"firmware", json::object()}};
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(platform.WaitForOpenStreams(testutil::kTelemetryRegister, 1, kTestWait));
    // A running instance doesn't yet mean that its managers have added their services. One
    // firmware service, one system service and the progress topic stand for the rest, and the host
    // is looked up again on each try because it may still be null.
    ASSERT_TRUE(Eventually(
        [&] {
          auto host = Host();
          return host != nullptr && host->GetCallableDefinitions(All()).contains("firmware/aircraft/upgrade/start") &&
                 host->GetCallableDefinitions(All()).contains("system/lock/off") &&
                 host->GetSourceDefinitions(All()).contains(kProgress);
        },
        kTestWait));
    std::vector<std::string> topics = kOutputs;
    topics.emplace_back(kProgress);
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), topics));
  }

  static tarvo::types::TreelikeQuery All() {
    tarvo::types::TreelikeQuery all;
    all.Type = tarvo::types::kTreelikeQueryAll;
    return all;
  }
  static tarvo::types::TreelikeQuery ByPath(const std::string& path, bool hidden) {
    tarvo::types::TreelikeQuery q;
    q.Type = tarvo::types::kTreelikeQueryByPath;
    q.Data = std::make_shared<const json>(json{{"path", path}, {"showHidden", hidden}});
    return q;
  }

  std::shared_ptr<embedded_types::DefaultSourcer> Host() { return testutil::FindHost(agent_->context()); }

  // A call can give several responses, and only the last one is returned. A failed call marks the
  // test failed and yields a default response. An empty list yields the same default without a
  // failure of its own, so callers still have to check Status or Msg. EXPECT is used because
  // ASSERT can't be used in a function that returns a value.
  tarvo::types::CallableResponse CallFinal(const std::string& service, std::string payload = "",
                                           std::chrono::milliseconds within = 30s) {
    auto responses = agent_->Call(kKind, service, std::move(payload), within);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    return responses && !responses->empty() ? responses->back() : tarvo::types::CallableResponse{};
  }

  // The dock services the double received, in order.
  std::vector<Received> Services(const std::string& method = "") {
    // Filters everything the double has received down to the service topic of DOCK1. An empty
    // method keeps every service, which lets a test prove that the dock was asked for nothing at
    // all. The Seq of the entries shows which request came first.
    std::vector<Received> out;
    for (const Received& r : dock_->AllReceived()) {
      if (r.Topic == "thing/product/DOCK1/services" && (method.empty() || r.Json().value("method", "") == method)) {
        out.push_back(r);
      }
    }
    return out;
  }

  // Returns the whole history of the topic, oldest first, so that tests can check the count and
  // order as well as the latest value.
  std::vector<json> Telemetry(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // Compares only the newest value, so it passes at once when that value already holds. It can't
  // show that a new message arrived.
  bool WaitForLast(const std::string& topic, const json& want) {
    return Eventually(
        [&] {
          const auto values = Telemetry(topic);
          return !values.empty() && values.back() == want;
        },
        kTestWait);
  }

  // The sizes and fill letters are repeated in the stable upgrade test, which works out the
  // expected MD5 and file size from them. They differ between the two packages so that a swap
  // would show.
  void PutPackages() {
    store_->PutPackage(kBucket, "dock1/10.01.0205.zip", std::string(3000, 'd'));
    store_->PutPackage(kBucket, "m30/10.01.0504.zip", std::string(5000, 'a'));
  }

  // Members are destroyed in reverse order: the agent goes first, then the store, the dock and the
  // broker. The agent thus never outlives the services it talks to, so keep it declared last.
  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<dji::testing::CloudStore> store_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(DjiFirmwareEndToEnd, TheDocksReportsBecomeItsFirmwareTopics) {
  // The hint gives the model before any report, so the first version can be judged as supported
  // straight away.
  ASSERT_NO_FATAL_FAILURE(Run({{"aircraftModelHint", "M30"}}));
  ASSERT_TRUE(dock_->PublishOsd({{"firmware_version", "10.01.0205"}, {"compatible_status", 0}}).has_value());
  EXPECT_TRUE(WaitForLast("firmware/dock/version", "10.01.0205"));
  EXPECT_TRUE(WaitForLast("firmware/dock/isSupported", true));
  EXPECT_TRUE(WaitForLast("firmware/dock/isConsistent", true));

  // A number is accepted as a version and published as the text "10", which isn't a supported one.
  // The single upgrade status of 1 drives both the isUpgrading and the isInstalling topic.
  ASSERT_TRUE(dock_->PublishOsd({{"firmware_version", 10}, {"firmware_upgrade_status", 1}}).has_value());
  EXPECT_TRUE(WaitForLast("firmware/dock/version", "10"));
  EXPECT_TRUE(WaitForLast("firmware/dock/isSupported", false));
  EXPECT_TRUE(WaitForLast("firmware/dock/upgrade/isUpgrading", true));
  EXPECT_TRUE(WaitForLast("firmware/dock/isInstalling", true));

  // 2 is out of bound and logged; 65535 is the dock not knowing; a text
  // counts as its number.
  ASSERT_TRUE(dock_->PublishOsd({{"compatible_status", 2}}).has_value());
  // Waiting for the log line proves the bad report has been handled. Without it, the check that
  // the value is still true could pass before the report was even read.
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "enum value out of bound"}));
  EXPECT_EQ(Telemetry("firmware/dock/isConsistent").back(), true);
  ASSERT_TRUE(dock_->PublishOsd({{"compatible_status", 65535}}).has_value());
  ASSERT_TRUE(dock_->PublishOsd({{"compatible_status", "1"}}).has_value());
  EXPECT_TRUE(WaitForLast("firmware/dock/isConsistent", false));
  // Reports are read in order: the 65535 before the "1" logged nothing.
  EXPECT_EQ(agent_->Logged({"failed to ingest data"}), 1u);

  // The aircraft's report is the aircraft's alone.
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"firmware_version", "10.01.0504"}, {"wpmz_version", "1.0.2"}}).has_value());
  EXPECT_TRUE(WaitForLast("firmware/aircraft/version", "10.01.0504"));
  EXPECT_TRUE(WaitForLast("firmware/aircraft/isSupported", true));
  EXPECT_TRUE(WaitForLast("firmware/aircraft/wpmz", "1.0.2"));
  // The aircraft's values have arrived by now, so a dock version overwritten by the aircraft's
  // report would show here as "10.01.0504".
  EXPECT_TRUE(WaitForLast("firmware/dock/version", "10"));
  EXPECT_TRUE(Telemetry("firmware/dock/wpmz").empty()) << "nothing is sent before a first value";
}

TEST_F(DjiFirmwareEndToEnd, SupportFollowsTheModelAtTheNextEcho) {
  ASSERT_NO_FATAL_FAILURE(Run());
  ASSERT_TRUE(dock_->PublishOsd({{"firmware_version", "10.01.0205"}}).has_value());
  EXPECT_TRUE(WaitForLast("firmware/dock/version", "10.01.0205"));
  EXPECT_TRUE(WaitForLast("firmware/dock/isSupported", false)) << "no model yet";
  // Created after Run, so that start-up isn't held up by a clock that moves only when the test
  // advances it.
  ScopedManualClock clock;
  // No new firmware report: the echo within the second sends the new
  // answer. The system's properties read the dock's reports once they
  // listen to them, which may come after the component runs: the model's
  // report goes with every step until the answer changes.
  EXPECT_TRUE(Eventually([&] {
    (void)dock_->PublishOsd({{"sub_device", {{"device_model_key", "0-67-1"}}}});
    // The polled condition also drives the test: each try publishes the model and moves time on by
    // one second, enough for one echo. The version isn't reported again, so the change from false
    // to true can only come from the model.
    clock.Advance(1s);
    const auto values = Telemetry("firmware/dock/isSupported");
    return !values.empty() && values.back() == true;
  }));
}

TEST_F(DjiFirmwareEndToEnd, StableUpgradesTheDockThenTheAircraftWithVerifiedPackages) {
  ASSERT_NO_FATAL_FAILURE(Run({{"aircraftModelHint", "M30"}}));
  PutPackages();
  // Shared between the script, which notes each download the double makes, and the test, which
  // reads the results after the call.
  auto record = std::make_shared<dji::testing::OtaRecord>();
  dock_->Script("ota_create", dji::testing::OtaCreateScript(
                                  record, {OtaProgressData(0, "in_progress", 40, 1), OtaProgressData(0, "ok", 100, 2)}));
  const auto done = CallFinal("firmware/upgrade/start", R"({"dock":"stable","aircraft":"stable"})");
  EXPECT_EQ(done.Status, tarvo::types::CallableStatusSuccess) << done.Msg;

  // The aircraft was powered on first.
  const auto power = Services("drone_open");
  const auto create = Services("ota_create");
  ASSERT_EQ(power.size(), 1u);
  ASSERT_EQ(create.size(), 1u);
  // The sequence numbers prove the order of the two requests, which the separate filtered lists
  // can't.
  EXPECT_GT(create[0].Seq, power[0].Seq);
  const json devices = create[0].Json()["data"]["devices"];
  ASSERT_EQ(devices.size(), 2u);
  const std::string base = store_->url() + "/zur-adid-edarazaz/";
  const std::vector<std::tuple<std::string, std::string, std::string, std::size_t>> want = {
      {"DOCK1", "10.01.0205", "dock1/10.01.0205.zip", 3000}, {"AIR1", "10.01.0504", "m30/10.01.0504.zip", 5000}};
  // The devices are compared by position, the dock first and the aircraft second. Index 0 is
  // therefore the package filled with 'd' and index 1 the one filled with 'a'.
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& [sn, version, object, size] = want[i];
    EXPECT_EQ(devices[i]["sn"], sn);
    EXPECT_EQ(devices[i]["product_version"], version);
    EXPECT_EQ(devices[i]["file_url"], base + object);
    EXPECT_EQ(devices[i]["md5"], dji::testing::Md5Hex(std::string(size, i == 0 ? 'd' : 'a')));
    EXPECT_EQ(devices[i]["file_size"], size);
    // A stable upgrade sends type 3, while the advanced request with consistency set sends type 2
    // in a later test.
    EXPECT_EQ(devices[i]["firmware_upgrade_type"], 3);
    const std::string name = devices[i]["file_name"];
    // The name isn't taken from the stored object: "dock1/10.01.0205.zip" has only 20 characters.
    // Here 36 characters stand before the four of the suffix.
    EXPECT_EQ(name.size(), 40u) << name;
    EXPECT_TRUE(name.ends_with(".zip")) << name;
  }
  // The double fetches the packages on its own, so the downloads may finish after the call has
  // returned. There is one for each device.
  ASSERT_TRUE(Eventually([&] { return record->Downloads().size() == 2; }));
  for (const auto& d : record->Downloads()) {
    EXPECT_TRUE(d.Verified) << d.Url << " " << d.HttpStatus;
  }

  // Every event, in order, the last one too.
  const json progress = {{"error", {{"code", 0}, {"message", "no error"}}},
                         {"status", "progress"},
                         {"percentage", 40},
                         {"step", "download"},
                         {"rate", 0}};
  // The scripted event (0, "ok", 100, 2) comes out as status "success", 100 percent and step
  // "install". The earlier (0, "in_progress", 40, 1) becomes status "progress" and step
  // "download". Code 0 gives the message "no error".
  const json success = {{"error", {{"code", 0}, {"message", "no error"}}},
                        {"status", "success"},
                        {"percentage", 100},
                        {"step", "install"},
                        {"rate", 0}};
  ASSERT_TRUE(Eventually([&] { return Telemetry(kProgress).size() == 2; }, kTestWait));
  // Comparing the full list checks the order and the content of both messages at once. The wait
  // before it is needed because they reach the platform asynchronously.
  EXPECT_EQ(Telemetry(kProgress), (std::vector<json>{progress, success}));
  EXPECT_TRUE(agent_->WaitForLogged({"firmware upgrade completed successfully"}));

  // A failed upgrade is logged and still published.
  ASSERT_TRUE(dock_->PublishEvent("ota_progress", OtaProgressData(1, "failed", 60, 2)).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"firmware upgrade failed", "failed"}));
  ASSERT_TRUE(Eventually([&] { return Telemetry(kProgress).size() == 3; }, kTestWait));
  EXPECT_EQ(Telemetry(kProgress).back(), json({{"error", {{"code", 1}, {"message", "failed"}}},
                                               {"status", "failed"},
                                               {"percentage", 60},
                                               {"step", "install"},
                                               {"rate", 0}}));
}

TEST_F(DjiFirmwareEndToEnd, AnUnknownModelIsAwaitedAfterThePowerOnAndBoundedInTime) {
  ASSERT_NO_FATAL_FAILURE(Run());
  PutPackages();
  auto record = std::make_shared<dji::testing::OtaRecord>();
  // The empty event list makes the double accept the request without reporting progress, which
  // this test doesn't look at.
  dock_->Script("ota_create", dji::testing::OtaCreateScript(record, {}));
  tarvo::types::CallableResponse done;
  {
    // The call blocks until the model is known, so it needs its own thread while the test
    // publishes the report. The thread joins at the end of the block, and "done" is declared
    // outside it so that it can be read afterwards without a race.
    std::jthread call([&] { done = CallFinal("firmware/upgrade/start", R"({"dock":"stable"})"); });
    // Leaving debug mode marks the end of the power-on, so from here the upgrade has only the
    // model left to wait for. Checking for ota_create any earlier would prove nothing.
    ASSERT_TRUE(Eventually([&] { return Services("debug_mode_close").size() == 1; }, kTestWait));
    EXPECT_TRUE(Services("ota_create").empty()) << "no model, no request";
    // The system's properties read the dock's reports once they listen to
    // them, which may come after the component runs: the model's report
    // goes until the upgrade is asked for.
    ASSERT_TRUE(testutil::RepeatUntilSeen(
        [&] { (void)dock_->PublishOsd({{"sub_device", {{"device_model_key", "0-67-0"}}}}); },
        [&] { return !Services("ota_create").empty(); }));
  }
  EXPECT_EQ(done.Status, tarvo::types::CallableStatusSuccess) << done.Msg;
  const auto create = Services("ota_create");
  // The model's report may have been sent many times, yet it must lead to a single upgrade
  // request.
  ASSERT_EQ(create.size(), 1u);
  EXPECT_GT(create[0].Seq, Services("drone_open")[0].Seq);
  EXPECT_EQ(create[0].Json()["data"]["devices"].size(), 1u);
  EXPECT_EQ(create[0].Json()["data"]["devices"][0]["product_version"], "10.01.0205");
}

TEST_F(DjiFirmwareEndToEnd, WithoutAModelTheUpgradeGivesUpAfterItsBound) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // With manual time the bound of several minutes passes in moments. It is created after Run so
  // that start-up still uses normal time.
  ScopedManualClock clock;
  tarvo::types::CallableResponse done;
  // Written by the calling thread and polled by the test's thread, hence atomic. It is set after
  // "done", so a true value means that the response is complete.
  std::atomic<bool> returned{false};
  // The call's own limit is far beyond the bound.
  std::jthread call([&] {
    done = CallFinal("firmware/upgrade/start", R"({"aircraft":"stable"})", 1h);
    returned = true;
  });
  // Whatever fails below, time moves on until the upgrade's bound has ended
  // the call, so that the test never waits an hour for it.
  struct MoveOn {
    ScopedManualClock& clock;
    std::atomic<bool>& returned;
    ~MoveOn() {
      // 400 steps of 10 s make 4000 s, more than the call's own limit of 3600 s, so the call ends
      // one way or another. The guard is declared after the thread and so is destroyed before it,
      // which lets time move on before the join. Declared the other way round, a failed assertion
      // would block in the join.
      for (int i = 0; i < 400 && !returned; ++i) {
        clock.Advance(10s);
        (void)Eventually([&] { return returned.load(); }, 20ms);
      }
    }
  } move_on{clock, returned};
  ASSERT_TRUE(Eventually([&] { return Services("debug_mode_close").size() == 1; }, kTestWait));
  // Ten seconds at a time, each step given a moment to show its effect.
  std::chrono::seconds waited{0};
  // The loop stops at the first sign of the failure in the log, and after 60 steps at the latest,
  // so "waited" holds the manual time the upgrade needed to give up.
  while (waited < 600s && agent_->Logged({"failed to start auto firmware upgrade"}) == 0) {
    clock.Advance(10s);
    waited += 10s;
    (void)Eventually([&] { return agent_->Logged({"failed to start auto firmware upgrade"}) > 0; }, 50ms);
  }
  ASSERT_TRUE(Eventually([&] { return returned.load(); }, kTestWait));
  // Joined by hand because the lines below read "done", which the other thread writes.
  call.join();
  // The wait starts once the aircraft is on, about when the dock left debug mode.
  EXPECT_GE(waited, 300s);
  // Time is measured in steps of ten seconds, so the range allows for a few steps that pass before
  // the wait begins or before its end is logged.
  EXPECT_LE(waited, 320s);
  EXPECT_EQ(done.Msg,
            "failed to start auto firmware upgrade; err: failed to initialize aircraft: timed out waiting for aircraft "
            "model");
  EXPECT_TRUE(Services("ota_create").empty());
}

TEST_F(DjiFirmwareEndToEnd, RefusedRequestsReachNeitherTheDockNorTheStore) {
  ASSERT_NO_FATAL_FAILURE(Run({{"aircraftModelHint", "M30"}}));
  // An empty object, a JSON null and an empty payload are three separate failures, and the last is
  // already refused by the parser. A version becomes part of an object name, as "1" leads to
  // "dock1/1.zip", so "../x" has to be refused before the store is asked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"dock":"99.01.0001"})", "failed to start auto firmware upgrade; err: beta firmware is not allowed"},
      {R"({"dock":"../x"})", "failed to start auto firmware upgrade; err: invalid firmware version"},
      {"{}", "failed to start auto firmware upgrade; err: request is empty"},
      {"null", "failed to start auto firmware upgrade; err: request is nil"},
      {"", "failed to parse request; err: empty payload"},
  };
  for (const auto& [payload, text] : cases) {
    const auto r = CallFinal("firmware/upgrade/start", payload);
    EXPECT_EQ(r.Status, tarvo::types::CallableStatusFailed) << payload;
    EXPECT_EQ(r.Msg, text);
  }
  // Parsing stops at the first missing part: no devices, then no file, then a size of 0, which
  // counts as empty.
  const std::vector<std::pair<std::string, std::string>> advanced = {
      {"[]", "failed to parse request: devices is empty"},
      {R"([{"sn":"DOCK1"}])", "failed to parse request: failed to parse device: file is nil"},
      {R"([{"sn":"DOCK1","file":{"url":"u","md5":"m","size":0,"name":"n"}}])",
       "failed to parse request: failed to parse device: file size is empty"},
  };
  for (const auto& [payload, text] : advanced) {
    EXPECT_EQ(CallFinal("firmware/upgrade/start/advanced", payload).Msg,
              "failed to start advanced firmware upgrade; err: " + text);
  }
  // No method is given, so this also rules out a power-on: the requests are refused before the
  // aircraft is touched.
  EXPECT_TRUE(Services().empty());
  EXPECT_TRUE(store_->Requests().empty());

  // The advanced upgrade passes the caller's file on; consistency is type 2.
  dock_->Script("ota_create", {});
  const auto ok = CallFinal("firmware/upgrade/start/advanced",
                            R"([{"sn":"DOCK1","version":"v1","consistency":true,
                                 "file":{"url":"https://x/f.zip","md5":"m","size":9,"name":"f.zip"}}])");
  EXPECT_EQ(ok.Status, tarvo::types::CallableStatusSuccess) << ok.Msg;
  const auto create = Services("ota_create");
  ASSERT_EQ(create.size(), 1u);
  // The whole data object is compared, so an extra field would fail too. The caller's url, size
  // and name become file_url, file_size and file_name, and version becomes product_version.
  EXPECT_EQ(create[0].Json()["data"], json::parse(R"({"devices":[{"sn":"DOCK1","product_version":"v1",
      "file_url":"https://x/f.zip","md5":"m","file_size":9,"file_name":"f.zip","firmware_upgrade_type":2}]})"));
}

TEST_F(DjiFirmwareEndToEnd, TheStoresAnswersBecomeTheirOwnFailures) {
  ASSERT_NO_FATAL_FAILURE(Run({{"aircraftModelHint", "M30"}}));
  using Metadata = std::map<std::string, std::string>;
  // The three objects differ only in their metadata: none at all, an empty map, and the MD5 key
  // with an empty value. Version 4 is never stored, which makes the fourth case.
  store_->Put(kBucket, "dock1/1.zip", {.Bytes = "x"});
  store_->Put(kBucket, "dock1/2.zip", {.Bytes = "x", .Metadata = Metadata{}});
  store_->Put(kBucket, "dock1/3.zip", {.Bytes = "x", .Metadata = Metadata{{"local-md5", ""}}});
  const std::string prefix =
      "failed to start auto firmware upgrade; err: failed to build upgrade request: failed to get dock device info: "
      "failed to get firmware file info: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"1", "failed to get MD5: metadata is nil"},
      {"2", "failed to get MD5: key not found"},
      {"3", "failed to get MD5: value is empty"},
      {"4", "failed to get object attributes: object doesn't exist"},
  };
  for (const auto& [version, text] : cases) {
    EXPECT_EQ(CallFinal("firmware/upgrade/start", json({{"dock", version}}).dump()).Msg, prefix + text);
  }
  // One request for each of the four cases, so a failed lookup is neither repeated nor followed by
  // a download.
  EXPECT_EQ(store_->Requests().size(), 4u);
  EXPECT_TRUE(Services("ota_create").empty());
}

TEST_F(DjiFirmwareEndToEnd, SupportedVersionsAndTheHiddenServices) {
  ASSERT_NO_FATAL_FAILURE(Run({{"aircraftModelHint", "M4D"}}));
  for (const char* service : {"firmware/dock/getSupportedVersion", "firmware/aircraft/getSupportedVersion"}) {
    const auto r = CallFinal(service);
    EXPECT_EQ(r.Status, tarvo::types::CallableStatusSuccess) << r.Msg;
    // The payload is JSON text, so the quotes belong to the expected value.
    EXPECT_EQ(r.Payload, "\"17.02.0521\"");
  }
  auto host = Host();
  ASSERT_NE(host, nullptr);
  // A hidden service is left out of a path query unless the query asks for it, although it can
  // still be called, as the rest of this test does.
  EXPECT_FALSE(host->GetCallableDefinitions(ByPath("firmware/*/upgrade/start", false)).contains(
      "firmware/dock/upgrade/start"));
  EXPECT_TRUE(host->GetCallableDefinitions(ByPath("firmware/*/upgrade/start", true)).contains(
      "firmware/dock/upgrade/start"));
  EXPECT_TRUE(host->GetCallableDefinitions(ByPath("firmware/*/getSupportedVersion", false)).contains(
      "firmware/dock/getSupportedVersion"));

  // Only the aircraft's package is stored, so an attempt to include the dock as well would fail at
  // the store.
  store_->PutPackage(kBucket, "m4d/17.02.0521.zip", "aircraft");
  dock_->Script("ota_create", {});
  // The payload names the dock, yet the single device in the request is AIR1: the service that is
  // called decides which device is upgraded.
  const auto r = CallFinal("firmware/aircraft/upgrade/start", R"({"dock":"stable"})");
  EXPECT_EQ(r.Status, tarvo::types::CallableStatusSuccess) << r.Msg;
  EXPECT_TRUE(agent_->WaitForLogged({"'firmware/aircraft/upgrade/start' is deprecated; use 'firmware/upgrade/start' instead"}));
  const auto create = Services("ota_create");
  ASSERT_EQ(create.size(), 1u);
  ASSERT_EQ(create[0].Json()["data"]["devices"].size(), 1u);
  EXPECT_EQ(create[0].Json()["data"]["devices"][0]["sn"], "AIR1");
}

TEST_F(DjiFirmwareEndToEnd, UpgradesGiveBackTheThreadsAndFilesTheyUse) {
  ASSERT_NO_FATAL_FAILURE(Run({{"aircraftModelHint", "M30"}}));
  PutPackages();
  auto record = std::make_shared<dji::testing::OtaRecord>();
  dock_->Script("ota_create", dji::testing::OtaCreateScript(record, {OtaProgressData(0, "ok", 100, 2)}));
  std::size_t sessions = 0;
  // One round is an upgrade that succeeds and one that fails because version 4 isn't in the store,
  // so both ways out are covered by the resource count.
  auto session = [&] {
    ++sessions;
    EXPECT_EQ(CallFinal("firmware/upgrade/start", R"({"dock":"stable","aircraft":"stable"})").Status,
              tarvo::types::CallableStatusSuccess);
    EXPECT_EQ(CallFinal("firmware/upgrade/start", R"({"dock":"4"})").Status, tarvo::types::CallableStatusFailed);
    // Each round adds two downloads and one progress message, since the failed call causes
    // neither. Waiting for both totals makes sure the round's work has ended before threads and
    // files are counted.
    ASSERT_TRUE(Eventually([&] { return record->Downloads().size() == 2 * sessions; }));
    ASSERT_TRUE(Eventually([&] { return Telemetry(kProgress).size() == sessions; }));
  };
  session();  // one run first: what is made once
  // The message router's pool follows the dock's traffic, not the upgrades:
  // a thread retires after 2 s without work, which the double's steady
  // messages rarely leave it, so a loaded machine may keep a burst's threads
  // for a while. Its own tests check that it shrinks; it is not counted here.
  const ::tarvo::testing::ThreadFilter counted = [](std::string_view name) { return name != "router"; };
  // Taken after one full round, so that things created once and kept don't count as growth.
  const auto baseline = ::tarvo::testing::ProcessResources::Now(counted);
  for (int i = 0; i < 5; ++i) {
    session();
  }
  // Five more rounds make even one thread or file kept per upgrade visible. Threads end with some
  // delay, hence the 20 seconds to get back to the baseline.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, std::chrono::seconds(20), {}, counted));
}

TEST_F(DjiFirmwareEndToEnd, WhenTheContextEndsTheTopicsAndServicesAreGone) {
  ASSERT_NO_FATAL_FAILURE(Run());
  // The pointer is kept on purpose: it holds the host object alive after the instance has gone, so
  // its definitions can still be queried. A new lookup might find nothing by then.
  auto host = Host();
  ASSERT_NE(host, nullptr);
  const auto services = host->GetCallableDefinitions(All());
  for (const auto& name : kServices) {
    EXPECT_TRUE(services.contains(name)) << name;
  }
  const auto topics = host->GetSourceDefinitions(All());
  for (const auto& topic : kOutputs) {
    EXPECT_TRUE(topics.contains(topic)) << topic;
  }
  // Disabling the kind ends the instance and its context while the agent itself keeps running.
  ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", false}}}).has_value());
  ASSERT_TRUE(agent_->WaitForGone("dji:dji"));
  // The component's stop has ended every manager once the instance is gone;
  // the manager takes its services away as its run ends.
  EXPECT_TRUE(Eventually(
      [&] {
        const auto after = host->GetCallableDefinitions(All());
        return std::none_of(kServices.begin(), kServices.end(), [&](const std::string& n) { return after.contains(n); });
      },
      kTestWait));
  // The progress topic is added here because kOutputs doesn't contain it, and it has to disappear
  // with the others.
  std::vector<std::string> all = kOutputs;
  all.emplace_back(kProgress);
  EXPECT_TRUE(Eventually(
      [&] {
        const auto left = host->GetSourceDefinitions(All());
        return std::none_of(all.begin(), all.end(), [&](const std::string& t) { return left.contains(t); });
      },
      kTestWait));
}

}  // namespace
}  // namespace tarvo::dji_e2e::firmware_e2e
