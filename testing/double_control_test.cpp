// The double's control interface against the agent in the test process: an
// operator's requests reach the agent through the platform's streams, and
// the answers are the agent's.
#include "testing/double_control.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/auth/auth.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/dependency/registry/registry.h"
#include "testing/agent_harness.h"
#include "testing/kinds/echo/definition.h"
#include "testing/support/temp_dir.h"

namespace tarvo::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using ::tarvo::testing::Eventually;

constexpr char kToken[] = "control-token-for-the-test";
constexpr char kServiceStream[] = "/placemat.v1.ServiceReceiver/RegisterReceiver";

// The robot identity the harness leaves to its tests: the harness's robot,
// which the service stream announces to the double.
class HarnessAuther final : public auth::Auther {
 public:
  void ForceTokenExpire() override {}
  Result<std::shared_ptr<auth::RobotIdentity>> GetID() override { return std::shared_ptr<auth::RobotIdentity>(id_); }
  void RefreshTokenCB(auth::TokenRefresher) override {}

 private:
  std::shared_ptr<auth::DefaultRobotIdentity> id_ =
      auth::NewRobotIdentity(AgentHarness::kCallsign, AgentHarness::kProject, "", "token", "");
};

struct DoubleControlTest : ::testing::Test {
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {kinds::echo::Definition()}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent = std::move(*started);
    registry::Register(agent->context(), std::shared_ptr<auth::Auther>(std::make_shared<HarnessAuther>()));
    DoubleControl::Mount(agent->platform(), kToken);
    client = std::make_unique<httplib::Client>(agent->platform().rest().base_url());
    client->set_read_timeout(DoubleControl::kAnswerWait.count() + 5, 0);
  }

  // The answer's status and JSON body (null when the body is not JSON).
  std::pair<int, json> Request(const std::string& method, const std::string& path, const std::string& body = "",
                               const std::string& token = kToken) {
    httplib::Headers headers;
    if (!token.empty()) {
      headers.emplace("Authorization", "Bearer " + token);
    }
    auto result = method == "GET" ? client->Get(path, headers) : client->Post(path, headers, body, "application/json");
    if (!result) {
      return {-1, nullptr};
    }
    return {result->status, json::parse(result->body, nullptr, false)};
  }

  std::unique_ptr<AgentHarness> agent;
  std::unique_ptr<httplib::Client> client;
};

// The double keeps the agent's streams alive as the platform does: with it,
// healthy service (both ways), control, command and telemetry streams stay
// open for a minute of the agent clock, none of the watchdogs on the
// platform's silence strikes and none is opened again (without the
// platform's heartbeats, or its "noop" on the telemetry stream, each would
// be given up every 10 s).
TEST_F(DoubleControlTest, TheDoublesHeartbeatsKeepHealthyStreamsOpen) {
  // The agent clock is the test's from before the receivers start, so that
  // every timer of theirs (attempts, heartbeats, watchdogs) and the double's
  // heartbeats move only with it.
  ScopedManualClock clock;
  ASSERT_TRUE(agent->platform().KeepAgentStreamsAlive().has_value());
  ASSERT_TRUE(agent->PushSettings({{{"id", "service-receiver"}, {"enabled", true}},
                                   {{"id", "control-receiver"}, {"enabled", true}},
                                   {{"id", "command-receiver"}, {"enabled", true}},
                                   {{"id", "service-sender"}, {"enabled", true}},
                                   {{"id", "telemetry-sender"},
                                    {"enabled", true},
                                    {"settings", {{"address", agent->platform().grpc_address()}}}}})
                  .has_value());
  const std::vector<std::string> streams = {kServiceStream, "/quoits.v1.RobotControl/ConnectRobotWithAckStream",
                                            "/tusker.v1.CommandReceiver/RegisterReceiver",
                                            "/placemat.v1.ServiceCaller/CallServices", kTelemetrySenderStream};
  // Their first attempts wait a back-off of at most 200 ms.
  ASSERT_TRUE(Eventually(
      [&] {
        clock.Advance(50ms);
        for (const std::string& stream : streams) {
          if (agent->platform().OpenStreams(stream) != 1) {
            return false;
          }
        }
        return true;
      },
      kTestWait));
  // Two seconds at a time: each step waits for the control receiver's next
  // heartbeat up its stream (it sends one every 2 s of the agent clock from
  // the moment its stream listens), so the agent and the double have handled
  // the step before the next. Its first one, in steps of 100 ms.
  const std::string control = streams[1];
  ASSERT_TRUE(Eventually(
      [&] {
        if (!agent->platform().ReceivedMessages(control).empty()) {
          return true;
        }
        clock.Advance(100ms);
        return false;
      },
      kTestWait));
  for (int step = 0; step < 30; ++step) {
    const std::size_t before = agent->platform().ReceivedMessages(control).size();
    clock.Advance(2s);
    ASSERT_TRUE(Eventually([&] { return agent->platform().ReceivedMessages(control).size() > before; }, kTestWait))
        << "step " << step;
  }
  EXPECT_EQ(agent->Logged({"watchdog strike"}), 0u);
  for (const std::string& stream : streams) {
    EXPECT_EQ(agent->platform().Calls(stream).size(), 1u) << stream;
    EXPECT_EQ(agent->platform().OpenStreams(stream), 1u) << stream;
  }
}

TEST_F(DoubleControlTest, RequestsWithoutTheTokenAreRefusedAndChangeNothing) {
  ASSERT_TRUE(agent->PushSettings({{{"id", "service-receiver"}, {"enabled", true}},
                                   {{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}}})
                  .has_value());
  ASSERT_TRUE(agent->platform().WaitForOpenStreams(kServiceStream, 1, kTestWait));
  const std::size_t pushed_before = agent->platform().ReceivedMessages(kServiceStream).size();
  for (const std::string& token : std::vector<std::string>{"", "wrong", std::string(kToken) + "x", std::string(kToken).substr(1)}) {
    for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/ctl/streams"}, {"POST", "/ctl/call/echo/echo"}, {"POST", "/ctl/subscribe"},
             {"POST", "/ctl/push/agent-settings"}}) {
      const auto [status, body] = Request(method, path, "{}", token);
      EXPECT_EQ(status, 401) << method << " " << path << " with \"" << token << "\"";
      EXPECT_EQ(body.value("ok", true), false);
    }
  }
  // No call went down to the agent, so it answered nothing more.
  EXPECT_EQ(agent->platform().ReceivedMessages(kServiceStream).size(), pushed_before);
}

TEST_F(DoubleControlTest, ACallReachesTheAgentsServiceAndAnswersItsResponses) {
  // Before the service receiver runs there is no stream to call through.
  auto [early_status, early] = Request("POST", "/ctl/call/echo/echo", "hi");
  EXPECT_EQ(early_status, 409) << early.dump();
  EXPECT_EQ(early["ok"], false);

  ASSERT_TRUE(agent->PushSettings({{{"id", "service-receiver"}, {"enabled", true}},
                                   {{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}}})
                  .has_value());
  ASSERT_TRUE(agent->WaitForState("echo:echo", "running"));
  ASSERT_TRUE(agent->platform().WaitForOpenStreams(kServiceStream, 1, kTestWait));

  const auto [streams_status, streams] = Request("GET", "/ctl/streams");
  EXPECT_EQ(streams_status, 200);
  EXPECT_EQ(streams["streams"].value(kServiceStream, 0), 1) << streams.dump();

  const auto [status, answer] = Request("POST", "/ctl/call/echo/echo", "hi");
  ASSERT_EQ(status, 200) << answer.dump();
  EXPECT_EQ(answer["ok"], true);
  std::vector<std::string> returned;
  bool result = false;
  for (const auto& response : answer["responses"]) {
    if (response.contains("payload_text")) {
      returned.push_back(response["payload_text"]);
    }
    result = result || response.contains("result");
  }
  EXPECT_EQ(returned, std::vector<std::string>{"> hi"}) << answer.dump();
  EXPECT_TRUE(result) << answer.dump();

  // A service the component does not have: the agent's failure comes back
  // as the call's result, and the request still ends.
  const auto [missing_status, missing] = Request("POST", "/ctl/call/echo/no-such-service", "");
  EXPECT_EQ(missing_status, 200) << missing.dump();
  ASSERT_FALSE(missing["responses"].empty()) << missing.dump();
  EXPECT_TRUE(missing["responses"].back().contains("result")) << missing.dump();
  EXPECT_NE(missing["responses"].back()["result"].value("status", std::string("STATUS_OK")), "COMPLETE_SUCCESS")
      << missing.dump();
}

TEST_F(DoubleControlTest, ACommandRunsTheAgentsDefinitionAndAnswersItsResponses) {
  ASSERT_TRUE(agent->PushSettings({{{"id", "command-receiver"}, {"enabled", true}},
                                   {{"id", "echo"}, {"enabled", true}, {"settings", {{"prefix", "> "}}}}})
                  .has_value());
  ASSERT_TRUE(agent
                  ->PushGroup("commands-v2",
                              {{"say",
                                {{"id", "say"},
                                 {"schemaVersion", 1},
                                 {"type", "callService"},
                                 {"settings", {{"target", "/echo/echo"}, {"payloadTemplate", "`${$params.text}`"}}},
                                 {"parameters", {{"text", {{"type", "string"}}}}}}}},
                              "1")
                  .has_value());
  ASSERT_TRUE(agent->WaitForState("echo:echo", "running"));
  ASSERT_TRUE(agent->platform().WaitForOpenStreams("/tusker.v1.CommandReceiver/RegisterReceiver", 1, kTestWait));

  // The echo service offers itself once its run has begun: the command is
  // sent again until the service answers it.
  json answer;
  ASSERT_TRUE(Eventually([&] {
    auto [status, body] = Request("POST", "/ctl/command/say", R"({"text": "hello"})");
    answer = body;
    return status == 200 && body.value("ok", false) &&
           body["responses"].back()["result"].value("status", std::string()) == "COMPLETE_SUCCESS";
  })) << answer.dump();
  std::vector<std::string> returned;
  for (const auto& response : answer["responses"]) {
    if (response.contains("payload_text")) {
      returned.push_back(response["payload_text"]);
    }
  }
  EXPECT_EQ(returned, std::vector<std::string>{"> hello"}) << answer.dump();

  // A command the agent has no definition of fails, and says so.
  const auto [unknown_status, unknown] = Request("POST", "/ctl/command/no-such-command", "{}");
  ASSERT_EQ(unknown_status, 200) << unknown.dump();
  ASSERT_FALSE(unknown["responses"].empty()) << unknown.dump();
  EXPECT_NE(unknown["responses"].back()["result"].value("status", std::string()), "COMPLETE_SUCCESS")
      << unknown.dump();
}

TEST_F(DoubleControlTest, AControlMessageIsAcknowledgedByTheAgent) {
  ASSERT_TRUE(agent->PushSettings({{{"id", "control-receiver"}, {"enabled", true}}}).has_value());
  ASSERT_TRUE(agent->platform().WaitForOpenStreams("/quoits.v1.RobotControl/ConnectRobotWithAckStream", 1, kTestWait));
  // No component of this agent takes control messages for "arm": the
  // agent's final acknowledgement says it failed.
  const auto [status, answer] = Request("POST", "/ctl/control/arm/move", "left");
  ASSERT_EQ(status, 200) << answer.dump();
  ASSERT_FALSE(answer["acks"].empty()) << answer.dump();
  const json& last = answer["acks"].back();
  EXPECT_EQ(last["stage"], "final") << answer.dump();
  EXPECT_EQ(last["success"], false) << answer.dump();
  EXPECT_NE(last.value("message", std::string()), "") << answer.dump();
}

TEST_F(DoubleControlTest, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
  const struct {
    const char* path;
    const char* body;
    int status;
  } cases[] = {
      {"/ctl/push/agent-settings", "not json", 400},
      {"/ctl/push/agent-settings", R"({"configitems": []})", 400},
      {"/ctl/push/", "{}", 400},
      {"/ctl/call/echo", "", 400},
      {"/ctl/call//echo", "", 400},
      {"/ctl/subscribe", "", 400},
      {"/ctl/command/", "{}", 400},
      {"/ctl/control/arm", "", 400},
      {"/ctl/control/arm/move", "", 409},
      {"/ctl/command/say", "[1]", 400},
      {"/ctl/command/say", "{}", 409},
      {"/ctl/subscribe", "/two topics", 400},
      // The harness's agent keeps no configuration stream open.
      {"/ctl/push/agent-settings", R"({"configitems": {}})", 409},
  };
  for (const auto& c : cases) {
    const auto [status, body] = Request("POST", c.path, c.body);
    EXPECT_EQ(status, c.status) << c.path << " " << c.body << ": " << body.dump();
    EXPECT_EQ(body.value("ok", true), false) << c.path;
  }
}

}  // namespace
}  // namespace tarvo::testing
