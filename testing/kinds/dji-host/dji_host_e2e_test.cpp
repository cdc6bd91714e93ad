// The DJI messaging layer in the whole agent: the test host kind run by the
// component manager against a private mosquitto broker and the dock double,
// its "probe/call" service called as the inward service router calls it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/dji/broker.h"
#include "testing/dji/dock_double.h"
#include "testing/kinds/dji-host/definition.h"
#include "testing/kinds/dji-host/e2e_setup.h"

namespace tarvo::kinds::dji_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kTelemetryStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

class DjiHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    auto started = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
  }

  // Runs the host with the credentials in the old settings keys (none when
  // empty). A new version with other settings restarts it.
  void RunHost(const std::string& user, const std::string& pass, const std::string& version = "1",
               int reconnect_ms = 200, const json& extra = json::object(), bool with_platform = false) {
    json mqtt = {{"endpoint", broker_->url()}, {"dockSn", "DOCK1"}, {"aircraftSn", "AIR1"}};
    if (!user.empty()) {
      mqtt["user"] = user;
      mqtt["pass"] = pass;
    }
    json settings = {{"mqtt", mqtt}, {"reconnectMs", reconnect_ms}};
    settings.update(extra);
    json items = json::array({{{"id", kKind}, {"enabled", true}, {"settings", settings}}});
    if (with_platform) {
      agent_->RegisterIdentity("token-1");
      items.push_back({{"id", "telemetry-sender"},
                       {"enabled", true},
                       {"settings", {{"address", agent_->platform().grpc_address()}}}});
    }
    ASSERT_TRUE(agent_->PushSettings(items, version).has_value());
    ASSERT_TRUE(agent_->WaitForState("dji-host:dji-host", "running"));
    if (with_platform) {
      ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
      ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    }
  }

  // The host with the test manager (and the platform's telemetry sender),
  // logging at trace level, connected to the broker.
  void RunManagers(const json& probe = json::object(), const json& extra = json::object()) {
    json settings = {{"probe", probe}, {"traceLogs", true}};
    settings.update(extra);
    RunHost("agent", "pw", "1", 200, settings, true);
    ASSERT_TRUE(AgentSubscribed()) << broker_->Log();
  }

  // The platform subscribes to the host's topics.
  void Subscribe(const std::vector<std::string>& topics) {
    std::vector<std::string> sources;
    for (const auto& topic : topics) {
      sources.push_back("/" + std::string(kKind) + "/" + topic + "?dqp=FIFO&ttl=1m");
    }
    ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", sources).has_value());
  }

  // The payloads the platform has received on the topic, in order.
  std::vector<std::string> Received(const std::string& topic) {
    std::vector<std::string> out;
    const std::string source = "/" + std::string(kKind) + "/" + topic;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetryStream)) {
      if (m.source().substr(0, m.source().find('?')) == source) {
        out.push_back(m.payload());
      }
    }
    return out;
  }

  // Publishes the dock's OSD until the platform has a first message on the
  // topic (the subscription takes effect asynchronously).
  bool OsdUntilReceived(const json& data, const std::string& topic) {
    return Eventually([&] {
      (void)dock_->PublishOsd(data);
      return Eventually([&] { return !Received(topic).empty(); }, 200ms);
    });
  }

  // The host's "mqtt" entry in the credentials group.
  Status PushCredentials(const std::string& user, const std::string& pass, const std::string& version) {
    return agent_->PushGroup(
        "credentials", {{"credentials", {{"credentials", {{kKind, {{"mqtt", {{"id", user}, {"key", pass}}}}}}}}}},
        version);
  }

  // The broker's log since the given length.
  std::string LogSince(std::size_t from) const {
    const std::string log = broker_->Log();
    return from < log.size() ? log.substr(from) : std::string();
  }

  // The agent has connected and subscribed after the broker's log reached
  // the given length.
  bool AgentSubscribedSince(std::size_t from) {
    return Eventually(
        [&] {
          const std::string log = LogSince(from);
          return log.find(std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign) != std::string::npos &&
                 log.find("thing/product/AIR1/drc/up") != std::string::npos;
        },
        kTestWait);
  }

  bool AgentSubscribed() {
    return Eventually(
        [&] {
          const std::string log = broker_->Log();
          return log.find(std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign) != std::string::npos &&
                 log.find("thing/product/AIR1/drc/up") != std::string::npos;
        },
        kTestWait);
  }

  std::unique_ptr<dji::testing::Broker> broker_;
  std::unique_ptr<dji::testing::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(DjiHostEndToEnd, ProbeCallPassesProgressOnThenSucceeds) {
  RunHost("agent", "pw");
  // The old keys serve, with their warning.
  EXPECT_TRUE(agent_->WaitForLogged({"'user' and 'pass' fields in 'mqtt' settings are deprecated"}));
  ASSERT_TRUE(AgentSubscribed()) << broker_->Log();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& name : agent_->Callables()) {
      if (name == kKind) {
        return true;
      }
    }
    return false;
  }));

  auto call = agent_->StartCall(kKind, "probe/call", R"({"service":"cover_open"})");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  ASSERT_TRUE(dock_->WaitFor("/services").has_value());
  // The dock reports its progress as events of the service's own name.
  ASSERT_TRUE(Eventually([&] { return dock_->Model().CoverState == 1; }));
  ASSERT_TRUE(dock_->PublishEvent("cover_open", dji::testing::ProgressData("in_progress", 30)).has_value());
  std::vector<types::CallableResponse> responses;
  bool saw_progress = false;
  while (!saw_progress) {
    auto r = call->queue->receive(WithTimeout(Context::Background(), kTestWait).first);
    ASSERT_TRUE(r.has_value()) << "no progress";
    responses.push_back(*r);
    saw_progress = r->Status == types::CallableStatusProgress && r->Msg.find("\nin_progress 30%") != std::string::npos;
  }
  EXPECT_TRUE(responses.back().Msg.starts_with("probe call"));
  ASSERT_TRUE(dock_->PublishEvent("cover_open", dji::testing::ProgressData("ok", 100)).has_value());
  std::optional<types::CallableResponse> last;
  while (auto r = call->queue->receive(WithTimeout(Context::Background(), kTestWait).first)) {
    last = *r;
  }
  call->end();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->Status, types::CallableStatusSuccess) << last->Msg;
  // Every progress event asked for a reply, and got one.
  ASSERT_TRUE(Eventually([&] { return dock_->CountReceived("/events_reply") == 2; }));
}

TEST_F(DjiHostEndToEnd, ProbeCallFailsWithTheDocksResultText) {
  RunHost("agent", "pw");
  ASSERT_TRUE(AgentSubscribed()) << broker_->Log();
  dock_->Script("cover_open", {.Result = 314000});
  auto responses = agent_->Call(kKind, "probe/call", R"({"service":"cover_open"})");
  ASSERT_TRUE(responses.has_value()) << responses.error().what();
  ASSERT_FALSE(responses->empty());
  EXPECT_EQ(responses->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(responses->back().Msg,
            "failed to probe call; err: service call failed: DJI returned an error: operation not supported; check "
            "device status");
}

TEST_F(DjiHostEndToEnd, WrongCredentialsAreRefusedLoggedAndRetried) {
  RunHost("agent", "not-the-password");
  EXPECT_TRUE(agent_->WaitForLogged({"mqtt connection error"}, 2));
  EXPECT_EQ(agent_->Logged({"not-the-password"}), 0u);
}

// The old keys log in only while the credentials group has no entry for the
// host; an entry, right or wrong, is what the login uses.
TEST_F(DjiHostEndToEnd, CredentialsEntryIsUsedForTheLoginBeforeTheOldKeys) {
  constexpr std::string_view kDeprecated = "'user' and 'pass' fields in 'mqtt' settings are deprecated";
  // No entry: the old keys serve, with their warning.
  RunHost("agent", "pw");
  EXPECT_TRUE(agent_->WaitForLogged({kDeprecated}));
  ASSERT_TRUE(AgentSubscribedSince(0)) << broker_->Log();
  EXPECT_EQ(agent_->Logged({"mqtt connection error"}), 0u);

  // A wrong entry beats the right old keys: refused, logged and retried.
  ASSERT_TRUE(PushCredentials("agent", "entry-is-wrong", "1").has_value());
  std::size_t mark = broker_->Log().size();
  RunHost("agent", "pw", "2", 201);
  EXPECT_TRUE(agent_->WaitForLogged({"mqtt connection error"}, 3));
  EXPECT_EQ(LogSince(mark).find("thing/product/AIR1/drc/up"), std::string::npos) << LogSince(mark);
  EXPECT_EQ(agent_->Logged({"entry-is-wrong"}), 0u);

  // A right entry beats wrong old keys, and no old keys are needed at all.
  ASSERT_TRUE(PushCredentials("agent", "pw", "2").has_value());
  dock_->Script("cover_open", {.ProgressEvents = {dji::testing::ProgressData("ok", 100)}});
  for (const auto& [user, pass, version] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"agent", "old-keys-are-wrong", "3"}, {"", "", "4"}}) {
    SCOPED_TRACE(version);
    mark = broker_->Log().size();
    RunHost(user, pass, version, 200 + std::stoi(version));
    ASSERT_TRUE(AgentSubscribedSince(mark)) << LogSince(mark);
    auto responses = agent_->Call(kKind, "probe/call", R"({"service":"cover_open"})");
    ASSERT_TRUE(responses.has_value()) << responses.error().what();
    ASSERT_FALSE(responses->empty());
    EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  }
  EXPECT_EQ(agent_->Logged({"old-keys-are-wrong"}), 0u);
}

TEST_F(DjiHostEndToEnd, PropertiesFollowTheDocksOsd) {
  RunManagers();
  Subscribe({"probe/quiet", "probe/mode", "probe/mode/desc", "probe/count", "probe/position"});
  ASSERT_TRUE(OsdUntilReceived({{"silent_mode", 1}, {"mode_code", 2}, {"count", 7}}, "probe/count"));
  // Each topic reaches the platform on its own time.
  ASSERT_TRUE(Eventually([&] {
    return !Received("probe/quiet").empty() && !Received("probe/mode").empty() &&
           !Received("probe/mode/desc").empty();
  }));
  EXPECT_EQ(Received("probe/quiet").back(), "true");
  EXPECT_EQ(Received("probe/mode").back(), "2");
  EXPECT_EQ(Received("probe/mode/desc").back(), R"("debug")");

  // Unknown values and the other device's messages change nothing and log
  // nothing; a mistyped value is logged.
  ASSERT_TRUE(dock_->PublishOsd({{"count", 65535}, {"mode_code", 65535}}).has_value());
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"silent_mode", 0}, {"count", 3}}).has_value());
  ASSERT_TRUE(dock_->PublishOsd({{"mode_code", "two"}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"failed to ingest data", "probe/mode", "\"raw\":{\"mode_code\":\"two\"}"}));
  // The aircraft's position, by the custom reader.
  ASSERT_TRUE(dock_->PublishAircraftOsd({{"latitude", 1.5}, {"longitude", 2.5}, {"height", 3}}).has_value());
  ASSERT_TRUE(Eventually([&] { return !Received("probe/position").empty(); }));
  EXPECT_EQ(json::parse(Received("probe/position").back()),
            json::parse(R"({"latitude":1.5,"longitude":2.5,"altitude":3.0})"));
  EXPECT_EQ(agent_->Logged({"failed to ingest data"}), 1u);
  // The aircraft's "silent_mode" 0 is not the dock's: the flag stays. (Its
  // count is no measure: the first message may have been sent more than
  // once, and a repeat can arrive this late.)
  for (const auto& v : Received("probe/quiet")) {
    EXPECT_EQ(v, "true");
  }
  for (const auto& v : Received("probe/count")) {
    EXPECT_EQ(v, "7");  // the first reading and its echoes only
  }
  // Quiet for over a second: the integer is echoed.
  const std::size_t counts = Received("probe/count").size();
  ASSERT_TRUE(Eventually([&] { return Received("probe/count").size() > counts; }, 3s));
}

TEST_F(DjiHostEndToEnd, ToggleServicesWriteThroughThePropertySet) {
  RunManagers();
  Subscribe({"probe/quiet"});
  ASSERT_TRUE(OsdUntilReceived({{"silent_mode", 0}}, "probe/quiet"));
  const std::size_t before = Received("probe/quiet").size();

  auto on = agent_->Call(kKind, "probe/quiet/on", "");
  ASSERT_TRUE(on.has_value()) << on.error().what();
  EXPECT_EQ(on->back().Status, types::CallableStatusSuccess) << on->back().Msg;
  EXPECT_TRUE(on->back().Payload.empty());
  auto set = dock_->WaitFor("/property/set");
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->Json()["data"], json({{"silent_mode", 1}}));
  // Published at once, before the dock's next OSD.
  ASSERT_TRUE(Eventually([&] { return Received("probe/quiet").size() == before + 1; }));
  EXPECT_EQ(Received("probe/quiet").back(), "true");

  dock_->ScriptPropertyReply("silent_mode", "x");
  auto off = agent_->Call(kKind, "probe/quiet/off", "");
  ASSERT_TRUE(off.has_value()) << off.error().what();
  EXPECT_EQ(off->back().Status, types::CallableStatusFailed);
  EXPECT_EQ(off->back().Msg,
            "failed to toggle off; err: unexpected name in property-set reply; expected: [silent_mode], got: [x]");

  // A dock that never answers: the call ends when its context does.
  dock_->ScriptPropertyReply("silent_mode", "", true);
  const std::size_t sets = dock_->CountReceived("/property/set");
  auto call = agent_->StartCall(kKind, "probe/quiet/on", "");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  ASSERT_TRUE(Eventually([&] { return dock_->CountReceived("/property/set") == sets + 1; }));
  call->end();
  while (call->queue->receive(WithTimeout(Context::Background(), kTestWait).first)) {
  }
  EXPECT_TRUE(agent_->WaitForLogged({"failed to toggle on", "context"}));
  EXPECT_EQ(Received("probe/quiet").back(), "true");
}

TEST_F(DjiHostEndToEnd, DesiredQuietModeIsPushedAgainAfterTheBackoff) {
  RunManagers({{"quietTarget", false}});
  // From here the agent clock and new deadlines are the test's.
  ScopedManualClock clock;
  auto sets = [&] { return dock_->CountReceived("/property/set"); };
  ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 1}}).has_value());
  ASSERT_TRUE(Eventually([&] { return sets() == 1; })) << sets();
  auto first = dock_->WaitFor("/property/set");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Json()["data"], json({{"silent_mode", 0}}));
  // The attempt's time is taken once the dock has answered.
  ASSERT_TRUE(agent_->WaitForLogged({"setting pushed"}));

  // The dock keeps reporting the other value: not again after 1 s, again
  // after 5 s.
  clock.Advance(1s);
  ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 1}}).has_value());
  ASSERT_TRUE(agent_->WaitForLogged({"pushed recently; backing off"}));
  clock.Advance(4s);
  ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 1}}).has_value());
  ASSERT_TRUE(Eventually([&] { return sets() == 2; })) << sets();
  ASSERT_TRUE(agent_->WaitForLogged({"setting pushed"}, 2));

  // Never while the reports agree.
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(10s);
    ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 0}}).has_value());
    ASSERT_TRUE(agent_->WaitForLogged({"setting has not changed; skipping"}, i));
  }
  EXPECT_EQ(sets(), 2u);

  // A dock that never answers: the push made from a report gives up after
  // 30 s, and the reports after it are handled again.
  dock_->ScriptPropertyReply("silent_mode", "", true);
  clock.Advance(10s);
  ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 1}}).has_value());
  ASSERT_TRUE(Eventually([&] { return sets() == 3; })) << sets();
  clock.Advance(29s);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent_->Logged({"failed to push setting"}), 0u);
  clock.Advance(1s);
  ASSERT_TRUE(agent_->WaitForLogged({"failed to push setting", "context"}));
  ASSERT_TRUE(dock_->PublishOsd({{"silent_mode", 0}}).has_value());
  EXPECT_TRUE(agent_->WaitForLogged({"setting has not changed; skipping"}, 4));
}

TEST_F(DjiHostEndToEnd, SlowListenerReceivesEveryValueInOrder) {
  RunManagers();
  Subscribe({"probe/count/heard"});
  ASSERT_TRUE(OsdUntilReceived({{"count", 0}}, "probe/count/heard"));
  std::vector<std::string> want;
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(dock_->PublishOsd({{"count", i}}).has_value());
    want.push_back(std::to_string(i));
  }
  auto heard = [&] {
    auto all = Received("probe/count/heard");
    all.erase(all.begin(), std::find(all.begin(), all.end(), "1"));
    return all;
  };
  ASSERT_TRUE(Eventually([&] { return heard().size() >= want.size(); }, kTestWait)) << heard().size();
  EXPECT_EQ(heard(), want);
}

TEST_F(DjiHostEndToEnd, RawTrafficReachesThePlatformWithoutSecretsInLogs) {
  RunManagers();
  Subscribe({"raw/osd/dock", "raw/status"});
  ASSERT_TRUE(OsdUntilReceived({{"cover_state", 1}}, "raw/osd/dock"));
  const json osd = json::parse(Received("raw/osd/dock").back());
  // The record's keys in their fixed order.
  EXPECT_EQ(Received("raw/osd/dock").back().find(R"({"tid":)"), 0u);
  EXPECT_EQ(osd["data"], json({{"cover_state", 1}}));
  EXPECT_EQ(osd["gateway"], "DOCK1");
  ASSERT_TRUE(dock_->PublishStatus(json::parse(R"({"type":1,"sub_type":2,"device_secret":"gw-s3cret",
      "nonce":"gw-n0nce","version":1,"sub_devices":[{"sn":"AIR1","type":3,"sub_type":4,"index":"A",
      "device_secret":"air-s3cret","nonce":"air-n0nce","version":1}]})")).has_value());
  ASSERT_TRUE(Eventually([&] { return !Received("raw/status").empty(); }));
  const std::string status = Received("raw/status").back();
  EXPECT_NE(status.find(R"("method":"update_topo","data":{"type":1,"sub_type":2,"device_secret":"gw-s3cret",)"
                        R"("nonce":"gw-n0nce","version":1,"sub_devices":[{"type":3,"sub_type":4,)"
                        R"("device_secret":"air-s3cret","nonce":"air-n0nce","version":1,"sn":"AIR1","index":"A"}]})"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find(R"({"tid":)"), 0u) << status;
  ASSERT_TRUE(dock_->WaitFor("/status_reply").has_value());
  // Trace lines were written, none with a secret.
  EXPECT_GT(agent_->Logged({"\"level\":\"trace\""}), 0u);
  for (const char* secret : {"gw-s3cret", "gw-n0nce", "air-s3cret", "air-n0nce"}) {
    EXPECT_EQ(agent_->Logged({secret}), 0u) << secret;
  }
}

TEST_F(DjiHostEndToEnd, RawServicesReachTheDockThroughTheRoutersChecks) {
  RunManagers();
  dock_->Script("cover_open", {.Output = json::parse(R"({"z":1,"a":[2]})")});
  auto ok = agent_->Call(kKind, "raw/services", R"({"method":"cover_open","data":{"b":1}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  EXPECT_EQ(ok->back().Status, types::CallableStatusSuccess) << ok->back().Msg;
  EXPECT_EQ(json::parse(ok->back().Payload), json::parse(R"({"z":1,"a":[2]})"));
  auto sent = dock_->WaitFor("/services");
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Json()["data"], json({{"b", 1}}));

  const std::size_t services = dock_->CountReceived("/services");
  struct Case {
    const char* service;
    const char* payload;
    const char* msg;
  };
  for (const Case& c : {Case{"raw/services", R"({"method":"no_such_service","data":{}})",
                             "failed to call service; err: invalid service method"},
                        Case{"raw/services", "", "failed to parse request; err: empty payload"},
                        Case{"raw/drc/down", R"({"method":"no_such_drc","seq":1,"data":{}})",
                             "failed to publish DRC; err: invalid drc method"},
                        Case{"raw/property/set", R"({"name":["silent_mode"],"value":null})",
                             "failed to set property; err: property value is nil"}}) {
    auto r = agent_->Call(kKind, c.service, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error().what();
    EXPECT_EQ(r->back().Status, types::CallableStatusFailed) << c.payload;
    EXPECT_EQ(r->back().Msg, c.msg);
  }
  EXPECT_EQ(dock_->CountReceived("/services"), services);
  EXPECT_EQ(dock_->CountReceived("/drc/down"), 0u);
  EXPECT_EQ(dock_->CountReceived("/property/set"), 0u);
}

TEST_F(DjiHostEndToEnd, OrganisationRequestsAreAnsweredLocally) {
  RunManagers(json::object(), {{"org", {{"organizationID", "org-7"}, {"organizationName", "Seven"}}}});
  // The reply data of one dock request, as the double received it.
  auto ask = [&](const std::string& method, const json& data) -> std::string {
    auto tid = dock_->PublishRequest(method, data);
    if (!tid) {
      return "not sent";
    }
    auto reply = dock_->WaitFor("/requests_reply", [&](const dji::testing::Received& r) {
      return r.Json().value("tid", "") == *tid;
    });
    if (!reply) {
      return "no reply";
    }
    const auto at = reply->Payload.find(R"("data":)");
    return at == std::string::npos ? reply->Payload : reply->Payload.substr(at + 7, reply->Payload.size() - at - 8);
  };
  const json status = json::parse(R"({"devices":[{"sn":"DOCK1"},{"sn":"AIR1"}]})");
  auto bind_status = [](bool bound) {
    const std::string b = bound ? "true" : "false";
    return R"({"result":0,"output":{"bind_status":[{"sn":"DOCK1","is_device_bind_organization":)" + b +
           R"(,"organization_id":"org-7","organization_name":"Seven","device_callsign":")" +
           std::string(AgentHarness::kCallsign) + R"("},{"sn":"AIR1","is_device_bind_organization":)" + b +
           R"(,"organization_id":"org-7","organization_name":"Seven","device_callsign":")" +
           std::string(AgentHarness::kCallsign) + R"( aircraft"}]}})";
  };
  EXPECT_EQ(ask("airport_bind_status", status), bind_status(false));
  EXPECT_EQ(ask("airport_organization_get", {{"device_binding_code", "c"}, {"organization_id", "org-7"}}),
            R"({"result":0,"output":{"organization_name":"Seven"}})");
  EXPECT_EQ(ask("airport_organization_get", {{"device_binding_code", "c"}, {"organization_id", "ORG-7"}}),
            R"({"result":1,"output":null})");
  EXPECT_EQ(ask("airport_organization_bind",
                {{"bind_devices", json::array({{{"sn", "DOCK1"}, {"organization_id", "org-7"}},
                                               {{"sn", "AIR1"}, {"organization_id", "org-7"}}})}}),
            R"({"result":0,"output":{"err_infos":[{"err_code":0,"sn":"DOCK1"},{"err_code":0,"sn":"AIR1"}]}})");
  EXPECT_EQ(ask("airport_bind_status", status), bind_status(true));
}

}  // namespace
}  // namespace tarvo::kinds::dji_host
