// The DJI messaging layer inside the "dji" component, in the whole agent,
// against a private mosquitto broker and the dock double: the broker login
// from the credentials group or the older settings keys, the raw
// pass-through's topics and services with the router's checks, and the
// organisation binding's local answers with the robot's callsign.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/dji/component.h"
#include "internal/components/int/dji/e2e_setup_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/mqtt/broker.h"
#include "testing/dji/dock_double.h"

namespace tarvo::kinds::dji {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
namespace dt = ::tarvo::dji::testing;

// The component's broker client id: the robot's project and callsign.
const std::string kClient = std::string(AgentHarness::kProject) + "." + AgentHarness::kCallsign;

class DjiMessagingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartBrokerAndDock(broker_, dock_));
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, {.kinds = {}, .timing = {}}));
  }

  // The component with the broker's settings (the login in the older keys)
  // and the others given, every line logged, the platform's sender running
  // and the component's subscriptions on the broker.
  void RunComponent(const json& extra = json::object()) {
    json settings = {{"mqtt", testutil::MqttSettings(*broker_)}, {"logLevel", 6}};
    settings.update(extra);
    ASSERT_TRUE(testutil::PushHostSettings(*agent_, settings));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(testutil::kTelemetryRegister, 1, kTestWait));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForAgentSubscriptions(*broker_));
    ASSERT_TRUE(SubscribedSince(0)) << broker_->Log();
    // The raw manager defines its service as it starts.
    ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {"raw/services"}));
  }

  // The broker's log from the given length on.
  std::string LogSince(std::size_t from) const {
    const std::string log = broker_->Log();
    return from < log.size() ? log.substr(from) : std::string();
  }

  // The component has connected as its own client and subscribed (the last
  // topic of its set) after the broker's log reached the given length.
  bool SubscribedSince(std::size_t from) const {
    return Eventually(
        [&] {
          const std::string log = LogSince(from);
          return log.find(" as " + kClient + " ") != std::string::npos &&
                 log.find("thing/product/AIR1/drc/up") != std::string::npos;
        },
        kTestWait);
  }

  // The payload texts the platform received on the topic, in order.
  std::vector<std::string> Texts(const std::string& topic) {
    std::vector<std::string> out;
    const std::string source = "/" + std::string(kKind) + "/" + topic;
    for (const auto& m : agent_->platform().Received<marmalade::v1::TelemetryMessage>(testutil::kTelemetryStream)) {
      if (m.source().substr(0, m.source().find('?')) == source) {
        out.push_back(m.payload());
      }
    }
    return out;
  }

  // The credentials group's records of the instance: the stream's and the
  // store's, and the broker's login when a user is given.
  Status PushCredentials(const std::string& user, const std::string& key, const std::string& version) {
    json records = {{"media-dock", {{"id", "dock-key"}, {"key", "dock-secret"}}},
                    {"media-agent", {{"id", "agent-key"}, {"key", "agent-secret"}}},
                    {"rtmp", {{"id", "stream-user"}, {"key", "stream-pass"}}}};
    if (!user.empty()) {
      records["mqtt"] = {{"id", user}, {"key", key}};
    }
    return agent_->PushGroup("credentials", {{"credentials", {{"credentials", {{kKind, records}}}}}}, version);
  }

  // Runs the component anew (a settings version of its own) with the older
  // login keys, none when the user is empty.
  void Rerun(const std::string& user, const std::string& pass, const std::string& version) {
    json mqtt = {{"endpoint", broker_->url()}, {"dockSn", "DOCK1"}, {"aircraftSn", "AIR1"}};
    if (!user.empty()) {
      mqtt["user"] = user;
      mqtt["pass"] = pass;
    }
    // The version in the settings too: changed settings restart the instance.
    const json settings = {{"mqtt", mqtt},
                           {"objectstorage", testutil::LoopbackStore()},
                           {"org", {{"dockName", "dock " + version}}}};
    ASSERT_TRUE(agent_->PushSettings({{{"id", kKind}, {"enabled", true}, {"settings", settings}},
                                      {{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                     version)
                    .has_value());
    ASSERT_NO_FATAL_FAILURE(testutil::WaitUntilRunning(*agent_));
  }

  std::unique_ptr<::tarvo::testing::mqtt::Broker> broker_;
  std::unique_ptr<dt::DockDouble> dock_;
  std::unique_ptr<AgentHarness> agent_;
};

// The older keys log in only while the credentials group has no "mqtt"
// entry for the instance; an entry, right or wrong, is what the login uses,
// and no password reaches a log line.
TEST_F(DjiMessagingEndToEnd, TheCredentialsEntryIsUsedForTheLoginBeforeTheOlderKeys) {
  constexpr std::string_view kDeprecated = "'user' and 'pass' fields in 'mqtt' settings are deprecated";
  // No entry: the older keys serve, with their warning.
  ASSERT_NO_FATAL_FAILURE(RunComponent());
  EXPECT_TRUE(agent_->WaitForLogged({kDeprecated}));
  EXPECT_EQ(agent_->Logged({"mqtt connection error"}), 0u);

  // A wrong entry beats the right older keys: refused and logged.
  ASSERT_TRUE(PushCredentials("agent", "entry-is-wrong", "2").has_value());
  const std::size_t errors = agent_->Logged({"mqtt connection error"});
  ASSERT_NO_FATAL_FAILURE(Rerun("agent", "pw", "2"));
  EXPECT_TRUE(agent_->WaitForLogged({"mqtt connection error"}, errors + 1));
  // Once the instance with the entry runs and was refused, nothing of it
  // gets in (an instance restarted before the entry arrived may have logged
  // in with the older keys before it went).
  std::size_t mark = broker_->Log().size();
  EXPECT_FALSE(Eventually([&] { return LogSince(mark).find("thing/product/AIR1/drc/up") != std::string::npos; }, std::chrono::seconds(2)))
      << LogSince(mark);

  // A right entry beats wrong older keys, and no older keys are needed.
  ASSERT_TRUE(PushCredentials("agent", "pw", "3").has_value());
  dock_->Script("cover_open", {});
  for (const auto& [user, pass, version] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"agent", "old-keys-are-wrong", "3"}, {"", "", "4"}}) {
    SCOPED_TRACE(version);
    mark = broker_->Log().size();
    ASSERT_NO_FATAL_FAILURE(Rerun(user, pass, version));
    ASSERT_TRUE(SubscribedSince(mark)) << LogSince(mark);
    ASSERT_TRUE(testutil::WaitForHostServices(agent_->context(), {"raw/services"}));
    // The login serves the component's calls to the dock.
    auto responses = agent_->Call(kKind, "raw/services", R"({"method":"cover_open","data":{}})");
    ASSERT_TRUE(responses.has_value()) << responses.error().what();
    ASSERT_FALSE(responses->empty());
    EXPECT_EQ(responses->back().Status, types::CallableStatusSuccess) << responses->back().Msg;
  }
  for (const char* secret : {"entry-is-wrong", "old-keys-are-wrong", "\"pw\""}) {
    EXPECT_EQ(agent_->Logged({secret}), 0u) << secret;
  }
}

TEST_F(DjiMessagingEndToEnd, RawTrafficReachesThePlatformWithoutSecretsInLogs) {
  ASSERT_NO_FATAL_FAILURE(RunComponent());
  ASSERT_TRUE(testutil::SubscribeTo(agent_->platform(), agent_->context(), {"raw/osd/dock", "raw/status"}));
  ASSERT_TRUE(Eventually([&] {
    (void)dock_->PublishOsd({{"cover_state", 1}});
    return Eventually([&] { return !Texts("raw/osd/dock").empty(); }, std::chrono::milliseconds(300));
  }));
  // The record's keys in their fixed order.
  EXPECT_EQ(Texts("raw/osd/dock").back().find(R"({"tid":)"), 0u);
  const json osd = json::parse(Texts("raw/osd/dock").back());
  EXPECT_EQ(osd["data"], json({{"cover_state", 1}}));
  EXPECT_EQ(osd["gateway"], "DOCK1");

  ASSERT_TRUE(dock_->PublishStatus(json::parse(R"({"type":1,"sub_type":2,"device_secret":"gw-s3cret",
      "nonce":"gw-n0nce","version":1,"sub_devices":[{"sn":"AIR1","type":3,"sub_type":4,"index":"A",
      "device_secret":"air-s3cret","nonce":"air-n0nce","version":1}]})")).has_value());
  ASSERT_TRUE(Eventually([&] { return !Texts("raw/status").empty(); }));
  // The platform gets the record whole, secrets included.
  const std::string status = Texts("raw/status").back();
  EXPECT_NE(status.find(R"("method":"update_topo","data":{"type":1,"sub_type":2,"device_secret":"gw-s3cret",)"
                        R"("nonce":"gw-n0nce","version":1,"sub_devices":[{"type":3,"sub_type":4,)"
                        R"("device_secret":"air-s3cret","nonce":"air-n0nce","version":1,"sn":"AIR1","index":"A"}]})"),
            std::string::npos)
      << status;
  EXPECT_EQ(status.find(R"({"tid":)"), 0u) << status;
  ASSERT_TRUE(dock_->WaitFor("/status_reply").has_value());
  // Trace lines were written, those of the raw topics among them, and none
  // holds a secret.
  EXPECT_GT(agent_->Logged({"\"level\":\"trace\"", "raw/status"}), 0u);
  for (const char* secret : {"gw-s3cret", "gw-n0nce", "air-s3cret", "air-n0nce"}) {
    EXPECT_EQ(agent_->Logged({secret}), 0u) << secret;
  }
}

TEST_F(DjiMessagingEndToEnd, RawServicesReachTheDockThroughTheRoutersChecks) {
  ASSERT_NO_FATAL_FAILURE(RunComponent());
  dock_->Script("cover_open", {.Output = json::parse(R"({"z":1,"a":[2]})")});
  auto ok = agent_->Call(kKind, "raw/services", R"({"method":"cover_open","data":{"b":1}})");
  ASSERT_TRUE(ok.has_value()) << ok.error().what();
  ASSERT_FALSE(ok->empty());
  EXPECT_EQ(ok->back().Status, types::CallableStatusSuccess) << ok->back().Msg;
  EXPECT_EQ(json::parse(ok->back().Payload), json::parse(R"({"z":1,"a":[2]})"));
  auto sent = dock_->WaitFor("/services", [](const dt::Received& r) { return r.Json().value("method", "") == "cover_open"; });
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->Json()["data"], json({{"b", 1}}));

  const std::size_t services = dock_->CountReceived("/services");
  const std::size_t drcs = dock_->CountReceived("/drc/down");
  const std::size_t sets = dock_->CountReceived("/property/set");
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
    SCOPED_TRACE(c.payload);
    auto r = agent_->Call(kKind, c.service, c.payload);
    ASSERT_TRUE(r.has_value()) << r.error().what();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().Status, types::CallableStatusFailed);
    EXPECT_EQ(r->back().Msg, c.msg);
  }
  // Nothing refused reached the dock.
  EXPECT_EQ(dock_->CountReceived("/services"), services);
  EXPECT_EQ(dock_->CountReceived("/drc/down"), drcs);
  EXPECT_EQ(dock_->CountReceived("/property/set"), sets);
}

TEST_F(DjiMessagingEndToEnd, OrganisationRequestsAreAnsweredLocallyWithTheRobotsCallsign) {
  ASSERT_NO_FATAL_FAILURE(RunComponent({{"org", {{"organizationID", "org-7"}, {"organizationName", "Seven"}}}}));
  // The reply data of one dock request, as the double received it.
  auto ask = [&](const std::string& method, const json& data) -> std::string {
    auto tid = dock_->PublishRequest(method, data);
    if (!tid) {
      return "not sent";
    }
    auto reply = dock_->WaitFor("/requests_reply",
                                [&](const dt::Received& r) { return r.Json().value("tid", "") == *tid; });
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
}  // namespace tarvo::kinds::dji
