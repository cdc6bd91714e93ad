// Simulated flight, custom flight areas and direct remote control in the
// whole agent: the platform calls the managers' services, the dock double on
// a private mosquitto broker answers and pushes, the S3 peer keeps the areas,
// and the platform double receives the telemetry.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/manual_clock.h"
#include "corelib/strings/strings.h"
#include "internal/components/component-manager/managed_config.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/dji/dock_double_areas.h"
#include "testing/dji/s3_peer.h"
#include "internal/dji/functions/drc/drc.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"

namespace tarvo::dji_e2e::sim_e2e {
namespace {

using kinds::dji::kKind;
namespace testutil = kinds::dji::testutil;

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using dji::testing::Received;

class DjiSimEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(
        agent_,
        {.kinds = {}, .timing = {component_manager::WithRetryCooldownPeriod(std::chrono::milliseconds(200))}}));
  }

  // Runs the host with the managers' members beside the broker's, and waits
  // until the service and topics are there and the platform subscribes.
  void Run(json members, const std::string& service, const std::vector<std::string>& topics) {
    auto& platform = agent_->platform();
    json settings = {{"mqtt", testutil::MqttSettings(*broker_)}};
    settings.update(members);
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    if (settings.contains("areas")) {
      ASSERT_TRUE(testutil::PushStoreCredentials(*agent_));
    }
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_TRUE(platform.WaitForOpenStreams(testutil::kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {service}));
    ASSERT_TRUE(testutil::SubscribeTo(platform, agent_->context(), topics));
    ASSERT_TRUE(dock_->PublishOsd().has_value());  // the router learns the serial numbers
  }

  types::CallableResponse CallFinal(const std::string& service, std::string payload) {
    auto responses = agent_->Call(kKind, service, std::move(payload), 40s);
    EXPECT_TRUE(responses.has_value()) << responses.error().what();
    return responses && !responses->empty() ? responses->back() : types::CallableResponse{};
  }

  // What take-off and mission start put into their dock requests.
  json SimulationParams() {
    auto host = testutil::FindHost(agent_->context());
    auto simulation = host ? host->SimulationManager() : nullptr;
    return simulation ? json(simulation->ServiceParams()) : json();
  }

  std::vector<json> ReceivedOn(const std::string& topic) { return testutil::ReceivedOn(agent_->platform(), topic); }
  // Waits until the topic has received more than `after` values; the last.
  json WaitForNext(const std::string& topic, std::size_t after) {
    EXPECT_TRUE(Eventually([&] { return ReceivedOn(topic).size() > after; }, kTestWait)) << topic;
    auto all = ReceivedOn(topic);
    return all.empty() ? json() : all.back();
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
};

// ---- Simulation ----

TEST_F(DjiSimEndToEnd, SimulationSwitchesWithPositionsAndPublishesItsState) {
  ASSERT_NO_FATAL_FAILURE(Run({{"system", json::object()}, {"simulation", json::object()}}, "simulation/disable",
                              {"simulation/isEnabled"}));
  auto params = [&] { return SimulationParams(); };
  EXPECT_EQ(params(), json({{"is_enable", 0}, {"latitude", 0.0}, {"longitude", 0.0}, {"altitude", 0.0}}));

  ScopedManualClock clock;
  const std::size_t before = ReceivedOn("simulation/isEnabled").size();
  auto on = CallFinal("simulation/enable", R"({"latitude":1.5,"longitude":2.5,"altitude":3.5})");
  ASSERT_EQ(on.Status, types::CallableStatusSuccess) << on.Msg;
  // Sent at once, then every second from then on.
  EXPECT_EQ(WaitForNext("simulation/isEnabled", before), true);
  clock.Advance(1s);
  EXPECT_EQ(WaitForNext("simulation/isEnabled", before + 1), true);
  EXPECT_EQ(params(), json({{"is_enable", 1}, {"latitude", 1.5}, {"longitude", 2.5}, {"altitude", 3.5}}));

  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"latitude":90.5,"longitude":0})", "failed to enter simulation mode; err: invalid latitude; must be between -90 and 90"},
      {R"({"latitude":1})", "failed to enter simulation mode; err: longitude is required when latitude is provided"},
  };
  for (const auto& [payload, msg] : refused) {
    auto r = CallFinal("simulation/enable", payload);
    EXPECT_EQ(r.Status, types::CallableStatusFailed);
    EXPECT_EQ(r.Msg, msg);
  }
  EXPECT_EQ(params()["latitude"], 1.5);

  // Without a position the dock's own counts, read when asked: a report not
  // yet taken when the enable came leaves the old one, so the report goes
  // again, and the enable with it, until the enable has read it.
  const json dock_position = {{"is_enable", 1}, {"latitude", 22.5}, {"longitude", 113.5}, {"altitude", 40.25}};
  EXPECT_TRUE(Eventually([&] {
    if (!dock_->PublishOsd({{"latitude", 22.5}, {"longitude", 113.5}, {"height", 40.25}}).has_value() ||
        CallFinal("simulation/enable", "{}").Status != types::CallableStatusSuccess) {
      return false;
    }
    return Eventually([&] { return params() == dock_position; }, 500ms);
  }, kTestWait)) << params();

  // The enable's own report may still be on its way: the disable's is the
  // last one.
  const std::size_t on_count = ReceivedOn("simulation/isEnabled").size();
  ASSERT_EQ(CallFinal("simulation/disable", "").Status, types::CallableStatusSuccess);
  EXPECT_TRUE(Eventually([&] {
    const auto reports = ReceivedOn("simulation/isEnabled");
    return reports.size() > on_count && reports.back() == json(false);
  }, kTestWait)) << json(ReceivedOn("simulation/isEnabled")).dump();
  EXPECT_EQ(params()["is_enable"], 0);
}

TEST_F(DjiSimEndToEnd, SimulationStartsOnFromTheSettings) {
  ASSERT_NO_FATAL_FAILURE(Run({{"system", json::object()},
                               {"simulation", {{"autoStartEnabled", true}, {"autoStartLatitude", 45}, {"autoStartLongitude", -7}}}},
                              "simulation/disable", {"simulation/isEnabled"}));
  const json p = SimulationParams();
  EXPECT_EQ(p["is_enable"], 1);
  EXPECT_EQ(p["latitude"], 45.0);
  EXPECT_EQ(p["longitude"], -7.0);
  EXPECT_EQ(WaitForNext("simulation/isEnabled", 0), true);
}

// ---- Custom flight areas ----

class DjiAreasEndToEnd : public DjiSimEndToEnd {
 protected:
  void SetUp() override {
    DjiSimEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    auto peer = dji::testing::S3Peer::Start({.dir = agent_->directory().path() + "/s3",
                                             .keys = {{"dock-key", "dock-secret", ""}, {"agent-key", "agent-secret", ""}}});
    ASSERT_TRUE(peer.has_value()) << peer.error().what();
    peer_ = std::move(*peer);
    ASSERT_NO_FATAL_FAILURE(Run({{"objectstorage", {{"endpoint", "http://" + peer_->endpoint()}}},
                                 {"areas", {{"objectPrefix", "/pfx/"}}}},
                                "flight/takeOff/do", {"areas/deploy/progress", "areas/alarms"}));
  }

  // Hands the flight's areas to the manager as take-off and mission start
  // do; the answer as a service of the description "set custom flight
  // areas" gives it: the md5 on success.
  types::CallableResponse Set(const std::string& flight, const json& file) {
    types::CallableResponse out;
    auto host = testutil::FindHost(agent_->context());
    auto areas = host ? host->AreasManager() : nullptr;
    if (areas == nullptr) {
      out.Status = types::CallableStatusFailed;
      out.Msg = "no areas manager";
      return out;
    }
    auto f = file.get<dji::areas::File>();
    if (auto s = areas->ProcessAndSetAreas(agent_->context(), flight, &f); !s) {
      out.Status = types::CallableStatusFailed;
      out.Msg = "failed to set custom flight areas; err: " + std::string(s.error().what());
      return out;
    }
    out.Status = types::CallableStatusSuccess;
    out.Payload = json(f.MD5).dump();
    return out;
  }
  // The paths of the objects written into the peer.
  std::vector<std::string> Puts() {
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) {
      const std::string path = r.value("path", "");
      // Objects only, not the bucket's creation.
      if (r.value("method", "") == "PUT" && r.value("status", 0) == 200 && path.starts_with("/dock-areas/")) {
        out.push_back(path);
      }
    }
    return out;
  }

  std::unique_ptr<dji::testing::S3Peer> peer_;
};

TEST_F(DjiAreasEndToEnd, TheDockGetsTheCurrentFlightsFileByPresignedAddress) {
  // Nothing mapped yet: result 1 alone. The manager answers once its
  // bucket is open; until then the router leaves the request unanswered.
  Result<json> none = Fail("not asked");
  ASSERT_TRUE(Eventually([&] {
    none = dji::testing::RequestFlightAreas(*dock_, 1s);
    return none.has_value();
  }, kTestWait));
  EXPECT_EQ(*none, json({{"result", 1}, {"output", nullptr}}));

  const std::string data = R"({"type":"FeatureCollection","features":[{"type":"Feature","id":"zone-1"}]})";
  const std::string md5 = strings::Md5Hex(data);
  auto set = Set("f1", {{"data", data}});
  ASSERT_EQ(set.Status, types::CallableStatusSuccess) << set.Msg;
  EXPECT_EQ(set.Payload, json(md5).dump());  // the md5 filled in
  EXPECT_EQ(Puts(), (std::vector<std::string>{"/dock-areas/pfx/areas/" + md5 + ".json",
                                              "/dock-areas/pfx/areasMappings/f1.json"}));

  auto got = dji::testing::RequestFlightAreas(*dock_);
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_EQ((*got)["result"], 0) << got->dump();
  const json& file = (*got)["output"]["files"][0];
  EXPECT_EQ(file["name"], "geofence_" + md5 + ".json");
  EXPECT_EQ(file["checksum"], ::tarvo::testing::Sha256Hex(data));
  EXPECT_EQ(file["size"], data.size());
  auto downloaded = dji::testing::DownloadWithCurl(file["url"].get<std::string>());
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().what();
  EXPECT_EQ(*downloaded, data);

  // A file of 42 bytes holds no area: no file.
  ASSERT_EQ(Set("f2", {{"data", std::string(42, ' ')}}).Status, types::CallableStatusSuccess);
  auto small = dji::testing::RequestFlightAreas(*dock_);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->dump(), R"({"output":{"files":[]},"result":0})");

  // An upper-case md5 does not match: the file is stored, the flight not mapped.
  const std::string other = data + " ";
  auto upper = Set("f3", {{"md5", strings::ToUpper(strings::Md5Hex(other))}, {"data", other}});
  EXPECT_EQ(upper.Status, types::CallableStatusFailed);
  EXPECT_EQ(upper.Msg, fmt::format(R"(failed to set custom flight areas; err: provided md5 value "{}" and custom flight areas' hash "{}" don't match)",
                                   strings::ToUpper(strings::Md5Hex(other)), strings::Md5Hex(other)));
  EXPECT_EQ(Puts().back(), "/dock-areas/pfx/areas/" + strings::Md5Hex(other) + ".json");

  // Flight ids and md5s that would address other objects: nothing written.
  const std::size_t puts = Puts().size();
  auto escape = Set("../x", {{"data", data}});
  EXPECT_EQ(escape.Msg, "failed to set custom flight areas; err: invalid flightId");
  auto short_md5 = Set("f4", {{"md5", std::string(31, 'a')}});
  EXPECT_EQ(short_md5.Msg, "failed to set custom flight areas; err: invalid md5");
  EXPECT_EQ(Puts().size(), puts);
  auto still = dji::testing::RequestFlightAreas(*dock_);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ((*still)["output"]["files"], json::array());  // f2 is still current
}

TEST_F(DjiAreasEndToEnd, DeployProgressAndAlarmsReachThePlatform) {
  // Events before the manager subscribes are lost: the first is sent until
  // one arrives.
  ASSERT_TRUE(Eventually([&] {
    (void)dock_->PublishEvent("flight_areas_sync_progress", {{"status", "synchronized"}, {"reason", 0}});
    return Eventually([&] { return !ReceivedOn("areas/deploy/progress").empty(); }, 200ms);
  }, kTestWait));
  EXPECT_EQ(ReceivedOn("areas/deploy/progress")[0], json({{"status", "completed"}, {"reason", "no reason"}}));
  ASSERT_TRUE(Eventually([&] {
    (void)dock_->PublishEvent("flight_areas_drone_location", {{"drone_locations", json::array()}});
    return Eventually([&] { return !ReceivedOn("areas/alarms").empty(); }, 200ms);
  }, kTestWait));
  EXPECT_EQ(ReceivedOn("areas/alarms")[0], json::array());
  const std::size_t progress = ReceivedOn("areas/deploy/progress").size();
  const std::size_t alarms = ReceivedOn("areas/alarms").size();
  ASSERT_TRUE(dock_->PublishEvent("flight_areas_sync_progress", {{"status", "fail"}, {"reason", 12}}).has_value());
  EXPECT_EQ(WaitForNext("areas/deploy/progress", progress),
            json({{"status", "deploy failed"}, {"reason", "checksum verification failed"}}));
  ASSERT_TRUE(dock_->PublishEvent("flight_areas_drone_location",
                                  {{"drone_locations", {{{"area_id", "z1"}, {"area_distance", 12.5}, {"is_in_area", true}}}}})
                  .has_value());
  EXPECT_EQ(WaitForNext("areas/alarms", alarms), json::array({{{"areaId", "z1"}, {"distance", 12.5}, {"isInside", true}}}));
}

// ---- Direct remote control ----

class DjiDrcEndToEnd : public DjiSimEndToEnd {
 protected:
  void SetUp() override {
    DjiSimEndToEnd::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Run({{"drc", {{"enabled", true}}}}, "drc/control/stop",
                                {"drc/osd", "drc/heartbeat", "drc/state", "drc/state/desc", "drc/control"}));
  }

  // Sends a control message to the host as the inward control router does.
  Status Control(const json& payload) {
    std::shared_ptr<types::Controllable> host;
    dependency::group::GetAll<types::Controllable>(agent_->context())(
        [&](const std::shared_ptr<types::Controllable>& c) {
          if (c->Root() == kKind) {
            host = c;
            return false;
          }
          return true;
        });
    if (!host) return Fail("no host");
    types::TarvoURI endpoint;
    endpoint.Path.Topic = "drc/control";
    return host->HandleControl(types::NewControlMessage(payload.dump(), {}, endpoint, "tx"), nullptr);
  }

  // What went out on the dock's DRC down topic, of one method.
  std::vector<json> Down(const std::string& method) {
    std::vector<json> out;
    for (const Received& r : dock_->AllReceived()) {
      if (r.Topic == "thing/product/DOCK1/drc/down" && r.Json().value("method", "") == method) out.push_back(r.Json());
    }
    return out;
  }
  std::vector<std::string> Services() {
    std::vector<std::string> out;
    for (const Received& r : dock_->AllReceived()) {
      if (r.Topic == "thing/product/DOCK1/services") out.push_back(r.Json().value("method", ""));
    }
    return out;
  }
  // The threads of the DJI managers' task runners (named after their
  // folder): counting them alone keeps the other threads of a busy process
  // from hiding the two of a control period.
  static std::size_t RunnerThreads() {
    return ::tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "shared"; });
  }
  // The control task and the heartbeat broadcast run once control is on:
  // their two threads are there before the clock moves. Under a manual
  // clock, their tickers too: the control period's (100 ms) and the
  // heartbeat's (1 s), armed as the tasks begin, after their threads start;
  // a clock moved before would shift every tick after it.
  void StartControl(ScopedManualClock* clock = nullptr) {
    const std::size_t threads = RunnerThreads();
    auto r = CallFinal("drc/control/start", "");
    ASSERT_EQ(r.Status, types::CallableStatusSuccess) << r.Msg;
    ASSERT_TRUE(Eventually([&] { return RunnerThreads() >= threads + 2; }, kTestWait));
    if (clock != nullptr) {
      ASSERT_TRUE(clock->WaitForArmed(clock->steady_now() + 100ms)) << "the control period";
      ASSERT_TRUE(clock->WaitForArmed(clock->steady_now() + 1s)) << "the heartbeat";
    }
  }
  // Waits until the control task and the heartbeat broadcast have ended:
  // their two threads are gone.
  bool ControlStopped(std::size_t threads_while_on) {
    return Eventually([&] { return RunnerThreads() + 2 <= threads_while_on; }, kTestWait);
  }
  // One control period on the manual clock, and its stick message's data.
  json Tick(ScopedManualClock& clock) {
    const std::size_t before = Down("stick_control").size();
    clock.Advance(100ms);
    EXPECT_TRUE(Eventually([&] { return Down("stick_control").size() > before; }, kTestWait));
    auto all = Down("stick_control");
    return all.empty() ? json() : all.back()["data"];
  }
};

TEST_F(DjiDrcEndToEnd, StickCommandsFlyAtTheControlRateWhileControlIsOn) {
  ScopedManualClock clock;
  // A command while control is off is never flown.
  ASSERT_TRUE(Control({{"throttle", 1}, {"duration", 60'000'000'000}}).has_value());
  ASSERT_NO_FATAL_FAILURE(StartControl(&clock));
  EXPECT_EQ(Services(), (std::vector<std::string>{"flight_authority_grab", "drc_mode_enter"}));
  json enter;
  for (const Received& r : dock_->AllReceived()) {
    if (r.Topic == "thing/product/DOCK1/services" && r.Json().value("method", "") == "drc_mode_enter") enter = r.Json()["data"];
  }
  const auto expire = std::chrono::duration_cast<std::chrono::seconds>((WallClock::now() + 24h).time_since_epoch()).count();
  EXPECT_EQ(enter, json({{"osd_frequency", 10},
                         {"hsi_frequency", 5},
                         {"mqtt_broker",
                          {{"address", dji::drc::BrokerAddress(broker_->url())},
                           {"client_id", "drc-AIR1"},
                           {"username", "agent"},
                           {"password", "pw"},
                           {"expire_time", expire},
                           {"enable_tls", dji::drc::BrokerTls(broker_->url())}}}}));
  EXPECT_EQ(enter["mqtt_broker"]["address"].get<std::string>().find("://"), std::string::npos);
  EXPECT_EQ(agent_->Logged({"\"pw\""}), 0u);

  const json neutral = {{"yaw", 1024}, {"pitch", 1024}, {"roll", 1024}, {"throttle", 1024}, {"gimbal_pitch", 1024}};
  EXPECT_EQ(Tick(clock), neutral);
  EXPECT_EQ(Tick(clock), neutral);

  ASSERT_TRUE(Control({{"throttle", 0.5}, {"duration", 500'000'000}}).has_value());
  std::vector<int> throttle;
  for (int i = 0; i < 7; ++i) throttle.push_back(Tick(clock)["throttle"].get<int>());
  EXPECT_EQ(throttle, (std::vector<int>{1354, 1354, 1354, 1354, 1354, 1354, 1024}));

  ASSERT_TRUE(Control({{"throttle", 7}, {"duration", 0}}).has_value());
  EXPECT_EQ(Tick(clock)["throttle"], 1684);
  ASSERT_TRUE(Control({{"yaw", 1}, {"duration", 0}}).has_value());
  ASSERT_TRUE(Control({{"roll", -1}, {"duration", 0}}).has_value());
  const json second = Tick(clock);
  EXPECT_EQ(second["yaw"], 1024);
  EXPECT_EQ(second["roll"], 364);
  EXPECT_FALSE(Control(json("not a command")).has_value());

  auto sticks = Down("stick_control");
  for (std::size_t i = 0; i < sticks.size(); ++i) {
    EXPECT_EQ(sticks[i]["seq"], i);
  }

  // Stop closes the loop; the dock's 514303 as it leaves counts as success.
  dock_->Script("drc_mode_exit", {.Result = 514303});
  const std::size_t threads_while_on = RunnerThreads();
  auto stopped = CallFinal("drc/control/stop", "");
  EXPECT_EQ(stopped.Status, types::CallableStatusSuccess) << stopped.Msg;
  EXPECT_EQ(Services().back(), "drc_mode_exit");
  ASSERT_TRUE(ControlStopped(threads_while_on));
  const std::size_t after = Down("stick_control").size();
  clock.Advance(1s);
  ASSERT_TRUE(Control({{"pitch", 1}, {"duration", 1'000'000'000}}).has_value());
  clock.Advance(1s);
  EXPECT_EQ(Down("stick_control").size(), after);
}

TEST_F(DjiDrcEndToEnd, HeartbeatsGoOutEverySecondAndSilenceOrGapsWarn) {
  ScopedManualClock clock;
  ASSERT_NO_FATAL_FAILURE(StartControl(&clock));
  for (int i = 0; i < 40; ++i) Tick(clock);  // four seconds
  EXPECT_TRUE(Eventually([&] { return Down("heart_beat").size() == 4u; }, kTestWait));
  auto beats = Down("heart_beat");
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i]["seq"], i);
    EXPECT_EQ(beats[i]["data"]["seq"], i);
  }
  EXPECT_TRUE(agent_->WaitForLogged({"no heartbeat received from aircraft"}, 2));

  ASSERT_TRUE(dock_->PublishDrcUp("heart_beat", 5, {{"seq", 5}, {"timestamp", 1}}).has_value());
  ASSERT_TRUE(dock_->PublishDrcUp("heart_beat", 7, {{"seq", 7}, {"timestamp", 2}}).has_value());
  EXPECT_TRUE(agent_->WaitForLogged({"heartbeat sequence out of order: 5 -> 7"}));
  EXPECT_EQ(WaitForNext("drc/heartbeat", 1), json({{"seq", 7}, {"timestamp", 2}}));
}

TEST_F(DjiDrcEndToEnd, EachControlPeriodGivesBackItsTasks) {
  auto cycle = [&] {
    ASSERT_NO_FATAL_FAILURE(StartControl());
    const std::size_t threads_while_on = RunnerThreads();
    ASSERT_EQ(CallFinal("drc/control/stop", "").Status, types::CallableStatusSuccess);
    ASSERT_TRUE(ControlStopped(threads_while_on));
  };
  ASSERT_NO_FATAL_FAILURE(cycle());  // lazily made globals
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 4; ++i) {
    ASSERT_NO_FATAL_FAILURE(cycle());
  }
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline));
}

TEST_F(DjiDrcEndToEnd, PushesAndTheLinkStateReachThePlatform) {
  // Pushes before the listener subscribes are lost: sent until one arrives.
  ASSERT_TRUE(Eventually([&] {
    (void)dock_->PublishDrcUp("osd_info_push", 0, {{"latitude", 1}, {"longitude", 2}, {"height", 3}});
    return Eventually([&] { return !ReceivedOn("drc/osd").empty(); }, 200ms);
  }, kTestWait));
  const json osd = ReceivedOn("drc/osd")[0];
  EXPECT_EQ(osd["latitude"], 1.0);
  EXPECT_EQ(osd["height"], 3.0);
  ASSERT_TRUE(dock_->PublishOsd({{"drc_state", 2}}).has_value());
  EXPECT_TRUE(Eventually([&] { auto v = ReceivedOn("drc/state"); return !v.empty() && v.back() == 3; }, kTestWait));
  EXPECT_TRUE(Eventually([&] { auto v = ReceivedOn("drc/state/desc"); return !v.empty() && v.back() == "connected"; },
                         kTestWait));
}

}  // namespace
}  // namespace tarvo::dji_e2e::sim_e2e
