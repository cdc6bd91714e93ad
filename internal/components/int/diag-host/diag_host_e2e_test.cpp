// The host diagnostics component end to end on the agent harness: its
// topics through the telemetry sender's stream to the platform double, its
// services as the inward service router calls them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "agentkit/dependency/group/group.h"
#include "internal/components/int/diag-host/component.h"
#include "internal/shared/agent-status/log_hook.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/feed/definition.h"
#include "testing/support/child_agent.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::diag_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

// Full gRPC method names by which the platform double tells its streams apart: tests wait for the
// first to be open before pushing telemetry configs, and read the received messages from the
// second.
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
// Kind and instance joined by a colon, the form that state waits, log lines and the reset service
// use for a component.
constexpr const char* kKey = "diag-host:diagnostics";

// Until the component's run has registered everything: its services go in
// after the manager reports it running, and "host/diagnostics/proc" is the
// last topic it advertises, after every service.
bool ServicesUp(AgentHarness& agent) {
  return Eventually(
      [&] {
        // Each attempt is bounded to one second, so a call made before the component can answer
        // costs one poll and not the whole test wait.
        auto r = agent.Call("diagnostics", "getTelemetry", R"({"query":{"type":1}})", 1s);
        // The order of the conditions matters: back() may be called only on a list known to hold a
        // response. The listing is searched as plain text, which is enough because the topic name
        // is distinctive.
        return r && !r->empty() && r->back().Status == types::CallableStatusSuccess &&
               r->back().Payload.find("host/diagnostics/proc") != std::string::npos;
      },
      kTestWait);
}

// Gives each test a running agent with a telemetry sender aimed at the platform double and a
// diagnostics component on default settings. Tests change the settings through Push and look at
// the effects through Received and Call.
class DiagHostEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(Push({}));
    ASSERT_TRUE(agent_->WaitForState(kKey, "running"));
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    // Tests push subscriptions as soon as SetUp is done, and these need the sender's register
    // stream to be open. The component being "running" does not yet mean its services are there,
    // hence the separate wait below.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    ASSERT_TRUE(ServicesUp(*agent_));
  }

  // The settings of the telemetry sender and of diag-host.
  bool Push(const json& diag, const std::string& version = "1") {
    // Both components go into each push, so a test that changes only the diagnostics settings
    // still sends the sender's address along. SetUp uses version "1"; later pushes in a test pass
    // "2" and upwards.
    return agent_
        ->PushSettings({{{"id", "telemetry-sender"},
                         {"enabled", true},
                         {"settings", {{"address", agent_->platform().grpc_address()}}}},
                        {{"id", "diag-host"}, {"enabled", true}, {"settings", diag}}},
                       version)
        .has_value();
  }

  // Collects what the stream has received from one source since the agent started, so front() is
  // the oldest payload and back() the latest. The history is never cleared: a test waiting for a
  // change must look at back(), since older values stay in the list.
  std::vector<json> Received(const std::string& source) {
    std::vector<json> payloads;
    for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
      if (message.source() == source) {
        payloads.push_back(json::parse(message.payload()));
      }
    }
    return payloads;
  }

  // The final response of a call: its status and message or payload.
  std::pair<types::CallableResultStatus, std::string> Call(const std::string& service, const std::string& payload) {
    auto responses = agent_->Call("diagnostics", service, payload);
    EXPECT_TRUE(responses.has_value()) << service;
    if (!responses || responses->empty()) {
      return {types::CallableStatusFailed, "no response"};
    }
    const auto& last = responses->back();
    return {last.Status, last.Status == types::CallableStatusSuccess ? last.Payload : last.Msg};
  }

  std::unique_ptr<AgentHarness> agent_;
};

// Subscribes to one topic of each group and checks the first payload that arrives at the platform,
// then the schemas in the topic listing, and last the bandwidth topic, which appears later than
// the others.
TEST_F(DiagHostEndToEnd, IdentityClockProcessAndNetworkTopicsReachThePlatform) {
  const std::vector<std::string> sources = {"/diagnostics/host/version",      "/diagnostics/robot/id",
                                            "/diagnostics/robot/token",       "/diagnostics/clock/realTime",
                                            "/diagnostics/host/diagnostics/proc",
                                            "/diagnostics/host/diagnostics/numGoRoutines",
                                            "/diagnostics/host/diagnostics/heapAlloc",
                                            "/diagnostics/robot/status"};
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", sources).has_value());
  // Waits until each source has delivered at least once, because the checks below call front()
  // without testing for an empty list.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& s : sources) {
          if (Received(s).empty()) {
            return false;
          }
        }
        return true;
      },
      kTestWait));
  EXPECT_EQ(Received("/diagnostics/host/version").front(),
            (json{{"version", "0.0.0"}, {"build", "harness"}, {"release", "local"}}));
  EXPECT_EQ(Received("/diagnostics/robot/id").front()["callsign"], agent_->callsign());
  EXPECT_TRUE(Received("/diagnostics/robot/token").front()["expiry"].is_string());
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The topic's value is in nanoseconds since the epoch and was taken before "now", by as long as
  // the other topics needed to arrive. 30 s leaves room for that on a slow machine.
  EXPECT_LT(std::abs(now - Received("/diagnostics/clock/realTime").front().get<std::int64_t>()),
            std::chrono::nanoseconds(30s).count());
  const auto proc = Received("/diagnostics/host/diagnostics/proc").front();
  // The harness runs the agent inside the test process, so the reported pid is the test's own.
  EXPECT_EQ(proc["pid"], static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(proc["mem"].get<std::uint64_t>(), 0u);
  const auto threads = Received("/diagnostics/host/diagnostics/numGoRoutines").front().get<std::int64_t>();
  // Threads come and go between the topic's reading and this one, so the two counts need only lie
  // within 40 of each other.
  EXPECT_NEAR(static_cast<double>(threads), static_cast<double>(ThreadCount()), 40.0);
  // The C library's figures; the sanitizers' allocator of the test build
  // gives it none, so only the form is checked here.
  EXPECT_TRUE(Received("/diagnostics/host/diagnostics/heapAlloc").front().is_number_unsigned());
  // With no contributors and no configured defaults the status is 1 for both; the settings test
  // shows readiness 1 to be "idle".
  EXPECT_EQ(Received("/diagnostics/robot/status").front(), (json{{"health", 1}, {"readiness", 1}}));

  // The clock topics carry their bare topic as "$id", the others the
  // component's path.
  auto listing = [&] {
    auto [status, payload] = Call("getTelemetry", R"({"query":{"type":1}})");
    // A failed call gives an empty object, so a poll on contains() simply sees false and tries
    // again.
    return status == types::CallableStatusSuccess ? json::parse(payload) : json::object();
  };
  const auto topics = listing();
  ASSERT_TRUE(topics.contains("clock/timezone")) << topics.dump();
  // The schema is a string inside the listing, so dump() writes its quotes escaped. The raw
  // literal therefore holds the backslashes: it looks for \"$id\" and not "$id".
  EXPECT_NE(topics["clock/timezone"].dump().find(R"(\"$id\":\"clock/timezone\")"), std::string::npos)
      << topics["clock/timezone"].dump();
  EXPECT_NE(topics["robot/status"].dump().find(R"(\"$id\":\"/diagnostics/robot/status\")"), std::string::npos)
      << topics["robot/status"].dump();

  // The bandwidth the base measures, republished from the instrumentation.
  ASSERT_TRUE(Eventually([&] { return listing().contains("network/bandwidth"); }, kTestWait));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/diagnostics/network/bandwidth"}).has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = Received("/diagnostics/network/bandwidth");
        // Looks at the latest measurement because an early one may have been taken before the
        // sender had any traffic to count.
        return !got.empty() && got.back()["components"].contains("telemetry-sender:telemetry-sender");
      },
      kTestWait));
}

// How many of the process's threads bear the name.
std::size_t ThreadsNamed(const std::string& name) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    // Linux keeps at most 15 bytes of a thread's name in "comm", so callers must pass the cut
    // form: "subscription-ma" is exactly 15 characters. A thread that ends between the listing and
    // this read gives an empty line and is not counted.
    std::ifstream comm(entry.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
  return n;
}

// The store-and-forward sender keeps the two status topics subscribed for
// their changes alone ("?diff.hb="), so their producer waits for a change,
// on no thread of the subscriptions'. A platform's plain subscription beside
// it still gets the current value at once, and each change after.
TEST_F(DiagHostEndToEnd, APlainSubscriptionOfTheStatusTopicsBesideTheAlwaysOnOnesGetsTheValueAndEachChange) {
  // Repeats the fixture's settings with "persistent-sender" added; that component brings the
  // always-on subscriptions this test is about.
  ASSERT_TRUE(agent_
                  ->PushSettings({{{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                  {{"id", "persistent-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                  {{"id", "diag-host"}, {"enabled", true}, {"settings", json::object()}}},
                                 "2")
                  .has_value());
  auto registry = dependency::FromContext(agent_->context());
  ASSERT_NE(registry, nullptr);
  const std::string status = "/diagnostics/robot/status";
  const std::string contributors = "/diagnostics/robot/status/contributors";
  // Logged once its always-on subscriptions are made.
  ASSERT_TRUE(agent_->WaitForLogged({"no items in storage stream config"}));
  // Polled rather than checked once, as threads from the start-up may still be ending. Both counts
  // must be zero at the same moment, before the platform's own subscription is made below.
  EXPECT_TRUE(Eventually([] { return ThreadsNamed("subscription-ma") == 0 && ThreadsNamed("diag-topic") == 0; },
                         kTestWait))
      << ThreadsNamed("subscription-ma") << " subscription and " << ThreadsNamed("diag-topic") << " topic threads";

  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {status, contributors}).has_value());
  // An EXPECT with both counts in its message, so that a failure shows which topic stayed silent.
  // The ASSERT after it then guards the back() call.
  EXPECT_TRUE(Eventually([&] { return !Received(status).empty() && !Received(contributors).empty(); }, kTestWait))
      << "status " << Received(status).size() << ", contributors " << Received(contributors).size();
  ASSERT_FALSE(Received(status).empty());
  EXPECT_EQ(Received(status).back(), (json{{"health", 1}, {"readiness", 1}}));

  auto manager = dependency::GetFromRegistry<types::RobotStatusManager>(*registry);
  ASSERT_NE(manager, nullptr);
  // The contribution is made under a context of its own, so the end() call at the bottom can
  // finish it without touching the agent's context.
  auto [contribution, end] = WithCancel(agent_->context());
  // ContributeHealth returns a function, which is called at once with the level and the reason.
  // Critical is 3 in the JSON, which is the value the next check waits for.
  manager->ContributeHealth(contribution, "battery")(types::RobotHealthCritical, "low");
  EXPECT_TRUE(Eventually([&] { return !Received(status).empty() && Received(status).back()["health"] == 3; }, kTestWait));
  EXPECT_TRUE(Eventually(
      [&] {
        const auto got = Received(contributors);
        // Before anyone contributes, "health" may be null instead of a list, so its type and size
        // are tested before element 0 is read.
        return !got.empty() && got.back()["health"].is_array() && !got.back()["health"].empty() &&
               got.back()["health"][0]["reason"] == "low";
      },
      kTestWait));
  end();
}

// Runs a table of service calls against one agent, then checks the health that one of its rows
// left behind, and ends with the component resetting itself through its own service.
TEST_F(DiagHostEndToEnd, LivenessStatusAndResetServices) {
  struct Case {
    const char* service;
    const char* payload;
    types::CallableResultStatus status;
    const char* text;  // the payload of a success, the message of a failure; null: not compared
  };
  // The rows share one agent and run in order. The first setHealth row leaves "door" critical,
  // which later checks depend on; the rejected rows must not change that. "false" fails with its
  // payload as the message, or with "false" when the payload is empty. A self-test of an unknown
  // name still succeeds with an empty result: {} in the default format, an empty JSON string for
  // "TEXT".
  const Case cases[] = {
      {"echo", R"({"a":1})", types::CallableStatusSuccess, R"({"a":1})"},
      {"false", "", types::CallableStatusFailed, "false"},
      {"false", "oops", types::CallableStatusFailed, "oops"},
      {"robot/status/setHealth", R"({"id": "door", "health": "CRITICAL"})", types::CallableStatusSuccess, ""},
      {"robot/status/setHealth", R"({"id": "door", "health": -1})", types::CallableStatusFailed,
       "robot health: -1 out of range [0,3]"},
      {"robot/status/setHealth", R"({"id": "door", "health": "bad"})", types::CallableStatusFailed,
       R"(robot health: unknown string "bad")"},
      {"robot/status/setHealth", R"({"health": 2})", types::CallableStatusFailed, "id is required"},
      {"component-manager/reset", "{", types::CallableStatusFailed, nullptr},
      {"component-manager/reset", R"({"name": "nosuch:nosuch"})", types::CallableStatusFailed, nullptr},
      {"network/selfTest", R"({"tests": ["nosuch"]})", types::CallableStatusSuccess, "{}"},
      {"network/selfTest", R"({"format": "TEXT", "tests": ["nosuch"]})", types::CallableStatusSuccess, R"("")"},
      // The harness registers no robot identity: the refresh fails.
      {"robot/token/refresh", "", types::CallableStatusFailed, nullptr},
  };
  for (const auto& c : cases) {
    auto [status, text] = Call(c.service, c.payload);
    // EXPECT and not ASSERT, so one wrong row doesn't hide the rest; the service and payload in
    // the message tell which row it was.
    EXPECT_EQ(status, c.status) << c.service << " " << c.payload << ": " << text;
    if (c.text != nullptr) {
      EXPECT_EQ(text, c.text) << c.service << " " << c.payload;
    }
  }
  // Kept out of the table because the answer holds a timestamp, so only its form can be checked.
  auto [pingStatus, ping] = Call("ping", "");
  ASSERT_EQ(pingStatus, types::CallableStatusSuccess);
  EXPECT_TRUE(json::parse(ping)["timestamp"].is_number_unsigned());
  auto [unmarshal, text] = Call("component-manager/reset", "{");
  // rfind with position 0 matches at the start only, making this a prefix test. What follows the
  // prefix is the parser's own text and is left unchecked.
  EXPECT_EQ(text.rfind("failed to unmarshal request: ", 0), 0u) << text;

  // The door's critical health is the robot's, with the contributors topic.
  const std::string contributors = "/diagnostics/robot/status/contributors";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/diagnostics/robot/status", contributors}).has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = Received("/diagnostics/robot/status");
        // 3 is CRITICAL, set by the table's first setHealth row. The subscription is made after
        // that call, so this also shows that the state outlives the call that set it.
        return !got.empty() && got.back()["health"] == 3;
      },
      kTestWait));
  ASSERT_TRUE(Eventually([&] { return !Received(contributors).empty(); }, kTestWait));
  const auto list = Received(contributors).back();
  // Exactly one contributor is expected although the table calls setHealth four times: the rows
  // that failed must leave no entry.
  ASSERT_EQ(list["health"].size(), 1u);
  EXPECT_EQ(list["health"][0]["id"], "door");
  // The entry is credited to the diagnostics component, whose service made the contribution, while
  // "door" is only the id given in the request.
  EXPECT_EQ(list["health"][0]["component"], kKey);
  // No row contributed a readiness, and an empty side is reported as null and not as an empty
  // list.
  EXPECT_TRUE(list["readiness"].is_null());

  // A reset of the component through its own service: answered, then run.
  auto [resetStatus, resetText] = Call("component-manager/reset", R"({"name": "diag-host:diagnostics"})");
  EXPECT_EQ(resetStatus, types::CallableStatusSuccess) << resetText;
  // The instance stops (its stop waits for its calls: not for this one,
  // which has returned) and comes back with its services.
  ASSERT_TRUE(agent_->WaitForLogged({"stopping component", kKey}, 1));
  // Two starts are counted because the first belongs to SetUp; waiting for one would pass at once,
  // before the reset had taken place.
  ASSERT_TRUE(agent_->WaitForLogged({"starting component", kKey}, 2));
  ASSERT_TRUE(ServicesUp(*agent_));
}

// Bypasses the platform and hands control messages straight to the component, so that the
// acknowledgement can be read from the callback.
TEST_F(DiagHostEndToEnd, ControlsAnswerWithTheirAcknowledgements) {
  std::shared_ptr<types::Controllable> diagnostics;
  // Finds the component among the registered Controllable members by its root, the instance name.
  // Returning true keeps the walk going through the other members.
  dependency::group::GetAll<types::Controllable>(agent_->context())(
      [&](const std::shared_ptr<types::Controllable>& member) {
        if (member->Root() == "diagnostics") {
          diagnostics = member;
        }
        return true;
      });
  ASSERT_NE(diagnostics, nullptr);
  // Sends one control message and returns its acknowledgement. If there are several, the last one
  // wins, since each overwrites "acked"; if none comes, the default-made value is returned and the
  // callers' checks compare against that.
  auto control = [&](const std::string& topic, const std::string& payload) {
    auto endpoint = std::make_shared<types::TarvoURI>();
    // The topic in the endpoint's path is what selects the handler; the transaction id is derived
    // from it, "tx-ping" for "ping".
    endpoint->Path = {.Project = "proj-harness", .Callsign = agent_->callsign(), .Component = "diagnostics", .Topic = topic};
    auto message = types::agent::NewControlMessage(payload, {}, endpoint, "tx-" + topic);
    types::ControlAck acked;
    (void)diagnostics->HandleControl(message, [&](const types::ControlAck* ack) {
      acked = *ack;
      return Status();
    });
    return acked;
  };
  const auto ping = control("ping", "");
  EXPECT_TRUE(ping.Success);
  EXPECT_EQ(ping.Stage, "final");
  EXPECT_TRUE(json::parse(ping.Message)["timestamp"].is_number_unsigned());
  struct Case {
    const char* topic;
    const char* payload;
    bool success;
    const char* message;
  };
  // "echo" and "test" both return the payload. "false" is acknowledged as unsuccessful, with its
  // payload as the message or "false" when that is empty, just as the service of that name does.
  for (const Case& c : {Case{"echo", R"({"a":1})", true, R"({"a":1})"}, Case{"test", "hi", true, "hi"},
                        Case{"true", "", true, "true"}, Case{"false", "", false, "false"},
                        Case{"false", "oops", false, "oops"}}) {
    const auto ack = control(c.topic, c.payload);
    EXPECT_EQ(ack.Success, c.success) << c.topic << " " << c.payload;
    EXPECT_EQ(ack.Message, c.message) << c.topic << " " << c.payload;
  }
  // The count of two matches the "echo" row and the "test" row above.
  EXPECT_TRUE(agent_->WaitForLogged({"received message at test/echo endpoint"}, 2));
}

// Pushes settings four times and checks after each what changed: the default readiness, then the
// hook count, then the spacing of the log batches, and last the error for a malformed value.
TEST_F(DiagHostEndToEnd, SettingsDefaultsAndRestartsKeepOneLogHook) {
  ASSERT_TRUE(Push({{"status", {{"defaultReadiness", "busy"}}}, {"minLogBackoff", "2s"}}, "2"));
  const std::string status = "/diagnostics/robot/status";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {status}).has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = Received(status);
        // "busy" is readiness 2 in the JSON, and the next push's "idle" is 1. Both waits look at
        // the latest value, because the history keeps the earlier ones.
        return !got.empty() && got.back()["readiness"] == 2;
      },
      kTestWait));
  // Waits for the run with version "2" to be up before replacing its settings, so that the two
  // changes are not mixed.
  ASSERT_TRUE(agent_->WaitForState(kKey, "running"));
  ASSERT_TRUE(Push({{"status", {{"defaultReadiness", "idle"}}}}, "3"));
  ASSERT_TRUE(Eventually(
      [&] {
        auto got = Received(status);
        return !got.empty() && got.back()["readiness"] == 1;
      },
      kTestWait));
  auto registry = dependency::FromContext(agent_->context());
  ASSERT_NE(registry, nullptr);
  auto tenant = dependency::GetFromRegistry<tenant_logger::TenantLogger>(*registry);
  ASSERT_NE(tenant, nullptr);
  // Each run makes a new hook, so after the settings changes above a hook left attached by an
  // earlier run would bring this count above one.
  EXPECT_EQ(agent_status::AttachedRootHooks(tenant), 1u);

  // Batches of "host/logs" come no closer than the back-off.
  ASSERT_TRUE(Push({{"minLogBackoff", "2s"}}, "4"));
  ASSERT_TRUE(ServicesUp(*agent_));
  const std::string logs = "/diagnostics/host/logs";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {logs}).has_value());
  std::vector<std::chrono::steady_clock::time_point> arrivals;
  // Calls a service on each poll to give the logger something to send. Three batches are needed:
  // the first gap is not checked, and the second takes at least the 2 s back-off, well within the
  // 20 s limit.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)Call("echo", "{}");  // a log line for every batch
        const auto n = Received(logs).size();
        // Stamps one arrival time per message not yet seen. The steady clock is used so that an
        // adjustment of the wall clock can't distort the gaps.
        while (arrivals.size() < n) {
          arrivals.push_back(std::chrono::steady_clock::now());
        }
        return arrivals.size() >= 3;
      },
      20s));
  for (std::size_t i = 2; i < arrivals.size(); ++i) {
    // The first batch may have waited for the subscription; later ones for
    // the back-off (the poll above sees them up to 10 ms late, never early).
    EXPECT_GE(arrivals[i] - arrivals[i - 1], 1900ms);
  }
  const auto batch = Received(logs).back();
  ASSERT_TRUE(batch["entries"].is_array());
  EXPECT_FALSE(batch["entries"].empty());

  // Settings of the wrong form end the run with the reader's text.
  ASSERT_TRUE(Push({{"minLogBackoff", true}}, "5"));
  ASSERT_TRUE(agent_->WaitForLogged({"failed to unmarshal settings: invalid duration"}));
}

// Starts its own agent instead of using the fixture, because the "feed" kind has to be given to
// the harness at the start.
TEST(DiagHostPolling, ARuleOnAFeedSetsTheHealthAndGoesStaleInSilence) {
  auto started = AgentHarness::Start({.kinds = {kinds::feed::Definition()}, .timing = {}});
  ASSERT_TRUE(started.has_value()) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  // The rule turns each message of the feed's topic into a health value: n = 9 is over 5 and gives
  // 3 (critical), while n = 5 would give 1. After 2 s without a message the contribution goes
  // stale.
  const json rule = {{"healthSource", "/feed/data"}, {"healthValue", "msg.n > 5 ? 3 : 1"}, {"healthTimeout", "2s"}};
  ASSERT_TRUE(agent
                  ->PushSettings({{{"id", "feed"}, {"enabled", true}, {"settings", {{"topics", {"data"}}}}},
                                  {{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent->platform().grpc_address()}}}},
                                  {{"id", "diag-host"},
                                   {"enabled", true},
                                   {"settings", {{"status", {{"polling", {{"battery", rule}}}}}}}}})
                  .has_value());
  ASSERT_TRUE(agent->WaitForState("feed:feed", "running"));
  ASSERT_TRUE(agent->WaitForState(kKey, "running"));
  ASSERT_TRUE(ServicesUp(*agent));
  // The registry's proxy reads the component's status.
  auto registry = dependency::FromContext(agent->context());
  ASSERT_NE(registry, nullptr);
  auto status = dependency::GetFromRegistry<types::RobotStatusManager>(*registry);
  ASSERT_NE(status, nullptr);
  // Publishes on each poll, since a message sent before the rule has subscribed to the feed could
  // be missed. Publishing stops with this loop, and that begins the silence the second half needs.
  ASSERT_TRUE(Eventually(
      [&] {
        (void)agent->Call("feed", "publish", json{{"topic", "data"}, {"n", 9}}.dump());
        return status->GetRobotStatus()->Health() == types::RobotHealthCritical;
      },
      kTestWait));

  // Silence: after the timeout the contribution is 0 with the stale reason.
  ASSERT_TRUE(agent->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  const std::string contributors = "/diagnostics/robot/status/contributors";
  ASSERT_TRUE(agent->platform().PushTelemetryConfig("subscribe", {contributors}).has_value());
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& m : agent->platform().Received<marmalade::v1::TelemetryMessage>(kStream)) {
          if (m.source() == contributors) {
            const auto list = json::parse(m.payload());
            // Skips the payloads from before the timeout, which carry another reason, and tests
            // for a list first because "health" may be null. Once the stale entry is found, its
            // value decides the result.
            if (list["health"].is_array() && list["health"][0]["reason"] == "battery (stale)") {
              return list["health"][0]["value"] == 0;
            }
          }
        }
        return false;
      },
      kTestWait));
  // A contribution of 0 does not hold the robot at critical: the overall health is normal again
  // although the stale entry is still listed.
  EXPECT_EQ(status->GetRobotStatus()->Health(), types::RobotHealthNormal);
}

// Run by QuitEndsTheProcess in a child process: an agent whose "host/quit"
// service is called; the process is to end on its own.
TEST(DiagHostQuitChild, DISABLED_Run) {
  // The DISABLED_ prefix keeps this body out of an ordinary test run, where quitting would take
  // the whole test process down. Only the child process of the next test is meant to run it.
  auto started = AgentHarness::Start();
  ASSERT_TRUE(started.has_value()) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  ASSERT_TRUE(agent->PushSettings({{{"id", "diag-host"}, {"enabled", true}, {"settings", json::object()}}}).has_value());
  ASSERT_TRUE(agent->WaitForState(kKey, "running"));
  ASSERT_TRUE(ServicesUp(*agent));
  // StartCall is used because a plain Call would wait for a final response, and "host/quit" never
  // gives one.
  auto call = agent->StartCall("diagnostics", "host/quit", "");
  ASSERT_TRUE(call.has_value()) << call.error().what();
  (void)Context::Background().wait_for(60s);
  // Reached only if the process is still alive after 60 s; normally it exits about 2 s into the
  // wait above.
  FAIL() << "the agent did not quit";
}

TEST(DiagHostQuit, QuitEndsTheProcessWithStatusOneTwoSecondsLater) {
  ::tarvo::testing::TempDir dir;
  const std::string log = dir / "child.log";
  std::filesystem::create_directory(dir / "tmp");
  ::tarvo::testing::ChildAgent child("DiagHostQuitChild.DISABLED_Run", dir.path(), {}, log);
  ASSERT_TRUE(child.started());
  const auto status = child.WaitExit(60s);
  ASSERT_TRUE(status.has_value());
  // WIFEXITED tells a regular exit from death by a signal, and WEXITSTATUS has a meaning only
  // after it. Status 1 alone proves little, as a failed test in the child would also exit with 1;
  // the log lines read below settle which it was.
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);

  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  std::optional<json> warned;
  std::optional<json> exiting;
  std::string line;
  while (std::getline(text, line)) {
    if (line.find("handling quit request; the agent will exit in 2s...") != std::string::npos) {
      // With exceptions turned off, a line that isn't valid JSON gives a discarded value instead
      // of throwing out of the loop.
      warned = json::parse(line, nullptr, false);
    } else if (line.find("handling quit request; exiting") != std::string::npos) {
      exiting = json::parse(line, nullptr, false);
    }
  }
  ASSERT_TRUE(warned && exiting) << text.str();
  EXPECT_EQ((*warned)["level"], "error");
  EXPECT_EQ((*exiting)["level"], "fatal");
  // "…THH:MM:SS.fffZ": the seconds of the day.
  auto seconds = [](const json& entry) {
    const std::string t = entry.value("time", "");
    int h = 0;
    int m = 0;
    double sec = 0;
    (void)std::sscanf(t.c_str() + t.find('T') + 1, "%d:%d:%lf", &h, &m, &sec);
    return h * 3600.0 + m * 60.0 + sec;
  };
  const double apart = seconds(*exiting) - seconds(*warned);
  // The lower bound is the 2 s delay less 50 ms for the rounding and timing of the log stamps. The
  // upper one is loose, to allow for a slow machine.
  EXPECT_GE(apart, 1.95) << text.str();
  EXPECT_LT(apart, 10.0) << text.str();
}

}  // namespace
}  // namespace tarvo::kinds::diag_host
