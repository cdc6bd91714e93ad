// The flow engine in the whole agent: definitions pushed in "cadencia" as
// the configuration stream does, a source file served by the platform
// double's REST side, flows started, waited for and stopped by the platform
// through the service receiver's stream (and through the engine's callables
// where a test looks at what the wire does not carry), and the flow topics
// reaching the double through the telemetry sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/components/int/flow-engine/flow_e2e_test_util.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/flow/instance/test_packages.h"
#include "internal/flow/types/value.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"

namespace tarvo::kinds::flow_engine {
namespace {

namespace rx = ::tarvo::kinds::service_receiver::testutil;
using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Sha256Hex;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::HttpRequest;
using ::tarvo::testing::HttpResponse;
using ::tarvo::testing::kTestWait;

constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr const char* kToken = "token-e2e";

struct Published {
  json payload;
  std::map<std::string, std::string> meta;
};

class FlowEngineEndToEnd : public ::testing::Test {
 protected:
  const std::string source_ = "module.exports = () => 42;";

  void SetUp() override {
    flow::testpackages::AddTestPackages();
    auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity(kToken);
    std::filesystem::create_directories(agent_->directory().file("cache"));
    agent_->platform().rest().Handle("GET", "/flows/main.js", [this](const HttpRequest&) {
      HttpResponse response;
      response.body = source_;
      response.content_type = "application/octet-stream";
      return response;
    });
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}},
                                      {{"id", kKind}, {"enabled", true}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(agent_->WaitForState("service-receiver:rx", "running"));
    ASSERT_TRUE(agent_->WaitForState("flow-engine:flow-engine", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(rx::kRegister, 1, kTestWait));
    ASSERT_TRUE(rx::KeepServiceStreamAlive(*agent_));
  }

  void TearDown() override { agent_.reset(); }

  // A flow whose manifest is inline, with a source the double serves for a
  // provider the engine does not have: it is skipped.
  json Definition(const std::string& main, const json& arguments = json::object(),
                  const std::vector<std::string>& main_args = {}) {
    const std::string manifest =
        json{{"signals", {{"main", {{"entry", json::array({"test", main})}, {"args", main_args}}}}},
             {"arguments", arguments},
             {"options", {{"allowMultipleInstances", true}}},
             {"resources", json::array({{{"path", "main.js"}, {"provider", "no-such-provider"}}})}}
            .dump();
    return {{"name", "flow " + main},
            {"resources",
             {{"manifest.json",
               {{"hash", Sha256Hex(manifest)}, {"path", "manifest.json"}, {"type", "Manifest"}, {"data", manifest}}},
              {"main.js",
               {{"hash", Sha256Hex(source_)}, {"path", "main.js"}, {"contentLink", "/flows/main.js"}, {"size", source_.size()},
                {"type", "js"}}}}}};
  }

  // Pushes the definitions and waits until the engine holds them. (A
  // definition whose manifest is inline never reads as ready to the
  // resource manager, so readiness is not what is waited for.)
  void PushFlows(const json& flows, const std::string& version) {
    testutil::PushFlowGroup(*agent_, kKind, flows, version);
  }

  void Subscribe(const std::vector<std::string>& topics) {
    std::vector<std::string> sources;
    for (const auto& t : topics) {
      sources.push_back("/flow-engine/" + t);
    }
    ASSERT_TRUE(testutil::SubscribeAhead(agent_->platform(), sources));
  }

  std::vector<Published> On(const std::string& topic) {
    std::vector<Published> out;
    for (const auto& m : ::tarvo::testing::ReceivedFrom(agent_->platform(), kStream, "/flow-engine/" + topic)) {
      out.push_back({json::parse(m.payload(), nullptr, false), {m.meta().begin(), m.meta().end()}});
    }
    return out;
  }

  std::vector<std::string> States(const std::string& topic) {
    std::vector<std::string> out;
    for (const auto& p : On(topic)) {
      out.push_back(p.payload.value("state", ""));
    }
    return out;
  }

  // Every response of a call, which must end in time.
  std::vector<types::CallableResponse> Call(const std::string& service, const std::string& payload) {
    auto responses = agent_->Call(kKind, service, payload);
    EXPECT_TRUE(responses.has_value()) << (responses ? "" : responses.error().what());
    return responses ? *responses : std::vector<types::CallableResponse>{};
  }

  // A fresh transaction id for a call the platform makes.
  std::string Tx(const std::string& service) { return service + "-" + std::to_string(++calls_); }

  // The platform calls the engine's service on the service stream: every
  // summary of the call once it has ended.
  std::vector<std::string> PlatformCalls(const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOfAFlow(*agent_, Tx(service), kKind, service, payload);
  }
  // The call's last summary and the payload it returned, if any.
  std::pair<std::string, std::string> PlatformCall(const std::string& service, const std::string& payload) {
    std::pair<std::string, std::string> out;
    for (const auto& s : PlatformCalls(service, payload)) {
      if (s.starts_with("return ")) {
        out.second = s.substr(7);
      }
      out.first = s;
    }
    return out;
  }

  // The platform starts the flow; the instance id it was answered.
  std::string StartFlow(const json& request) {
    auto [result, payload] = PlatformCall("startFlow", request.dump());
    if (result != "result COMPLETE_SUCCESS") {
      ADD_FAILURE() << result;
      return "";
    }
    auto answer = json::parse(payload, nullptr, false);
    if (!answer.is_object() || !answer.contains("instance") || !answer.at("instance").is_string()) {
      ADD_FAILURE() << payload;
      return "";
    }
    return answer.at("instance").get<std::string>();
  }

  std::shared_ptr<C> Engine() { return ::tarvo::testing::FindInstance<C>(agent_->context(), kKind); }

  std::unique_ptr<AgentHarness> agent_;
  int calls_ = 0;
};

TEST_F(FlowEngineEndToEnd, AStartedFlowReportsItsStatesLogsGlobalsAndTracesToThePlatform) {
  PushFlows({{"f1", Definition("value", {{"x", {{"type", "string"}, {"default", "hi"}}}})}}, "1");
  const std::string instance = "0123456789abcdef0123456789abcdef";
  const std::string inst = "flows/f1/" + instance + "/";
  Subscribe({"flows", "flows/agg/state", "flows/f1/agg/state", inst + "state", "flows/agg/logs", inst + "logs",
             "flows/agg/globals", inst + "globals", "flows/agg/snapshot", "flows/agg/registry", inst + "return",
             "flows/agg/history", "flows/f1/agg/snapshot", inst + "snapshot"});
  ASSERT_TRUE(Eventually([&] { return On("flows").size() >= 2; }, kTestWait));
  // Nothing runs yet: an empty dictionary every second.
  EXPECT_EQ(On("flows").front().payload, json::object());
  EXPECT_TRUE(On("flows").front().meta.empty() || !On("flows").front().meta.contains("flow.id"));

  EXPECT_EQ(StartFlow({{"id", "f1"}, {"instance", instance}, {"settings", {{"tracing", true}}}}), instance);
  const std::vector<std::string> want = {"starting", "running", "completed"};
  for (const std::string& topic : std::vector<std::string>{"flows/agg/state", "flows/f1/agg/state", inst + "state"}) {
    ASSERT_TRUE(Eventually([&] { return States(topic).size() >= 3; }, kTestWait)) << topic;
    EXPECT_EQ(States(topic), want) << topic;
    for (const auto& p : On(topic)) {
      EXPECT_EQ(p.meta.at("flow.id"), "f1");
      EXPECT_EQ(p.meta.at("flow.instanceid"), instance);
      EXPECT_EQ(p.payload.at("id"), "f1");
      EXPECT_EQ(p.payload.at("instance_id"), instance);
    }
  }
  ASSERT_TRUE(Eventually([&] { return !On(inst + "return").empty(); }, kTestWait));
  EXPECT_EQ(On(inst + "return").size(), 1U);
  EXPECT_EQ(On(inst + "return").front().payload, (json{{"val", "done"}, {"err", nullptr}}));
  EXPECT_TRUE(Eventually([&] { return !On("flows/agg/snapshot").empty() && !On("flows/agg/registry").empty(); },
                         kTestWait));
  EXPECT_TRUE(Eventually([&] { return !On("flows/agg/history").empty(); }, kTestWait));
  // A tracing feed's containers on the aggregate topics wrap what the
  // instance's own topic carries bare (the last of each is the same
  // publication once the flow has ended).
  EXPECT_TRUE(Eventually([&] {
    if (On(inst + "snapshot").empty()) {
      return false;
    }
    const json bare = On(inst + "snapshot").back().payload;
    return std::ranges::all_of(std::vector<std::string>{"flows/agg/snapshot", "flows/f1/agg/snapshot"},
                               [&](const std::string& topic) {
                                 return !On(topic).empty() && On(topic).back().payload.value("trace", json()) == bare;
                               });
  }, kTestWait));
  EXPECT_TRUE(On(inst + "snapshot").back().payload.is_object());
  for (const std::string topic : {"flows/agg/snapshot", "flows/f1/agg/snapshot", "flows/agg/registry"}) {
    for (const auto& p : On(topic)) {
      EXPECT_EQ(p.meta.at("flow.id"), "f1") << topic;
      EXPECT_EQ(p.meta.at("flow.instanceid"), instance) << topic;
      EXPECT_EQ(p.payload.at("id"), "f1") << topic;
      EXPECT_EQ(p.payload.at("instance_id"), instance) << topic;
    }
  }
  // The registry holds the native packages the start loaded.
  const json tree = On("flows/agg/registry").back().payload.at("registry");
  EXPECT_EQ(tree.at("id"), "registry");
  EXPECT_FALSE(tree.at("children").empty());
  EXPECT_TRUE(Eventually([&] { return !On("flows/agg/logs").empty() && !On(inst + "logs").empty(); }, kTestWait));
  EXPECT_TRUE(Eventually([&] { return !On("flows/agg/globals").empty(); }, kTestWait));
  // The source of a provider the engine does not have is skipped, and the
  // flow still completed.
  EXPECT_TRUE(agent_->WaitForLogged({"ignoring unknown provider", "no-such-provider"}));
  // The running flow was listed in "flows" while it ran or at its end.
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : On("flows")) {
      if (p.payload.contains(instance)) {
        return p.payload.at(instance).at("id") == "f1";
      }
    }
    return false;
  }, kTestWait));
}

// The platform subscribes to the state topic of an instance it is about to
// start, as it does before each start it watches: the subscription waits for
// the topic, and the first state the topic carries is "starting". Started
// again and again, every start's states arrive in full.
TEST_F(FlowEngineEndToEnd, AStateTopicSubscribedBeforeTheStartCarriesEveryStateFromTheFirst) {
  PushFlows({{"f1", Definition("value")}}, "1");
  for (int round = 0; round < 20; ++round) {
    const std::string instance = fmt::format("{:032x}", 0x5000 + round);
    SCOPED_TRACE(instance);
    const std::string topic = "flows/f1/" + instance + "/state";
    ASSERT_TRUE(
        agent_->platform().PushTelemetryConfig("subscribe", {"/flow-engine/" + topic + "?dqp=FIFO&ttl=30s"}).has_value());
    // The subscription manager holds it until the topic is defined.
    ASSERT_TRUE(agent_->WaitForLogged({"deferring subscription", instance}));
    EXPECT_EQ(StartFlow({{"id", "f1"}, {"instance", instance}}), instance);
    ASSERT_TRUE(Eventually([&] { return States(topic).size() >= 3; }, kTestWait)) << ::testing::PrintToString(States(topic));
    EXPECT_EQ(States(topic), (std::vector<std::string>{"starting", "running", "completed"}));
  }
}

// The same right after the engine has (re)started: the subscription manager
// follows a new component within about a second and hears its definitions
// only from then on, while a run started at once has sent its states. The
// states that went out unheard are sent to the subscription once it comes.
TEST_F(FlowEngineEndToEnd, AStateTopicSubscribedBeforeAStartRightAfterTheEngineStartsCarriesEveryState) {
  const auto settings = [&](bool engine) {
    return json{{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}},
                {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}},
                {{"id", kKind}, {"enabled", engine}}};
  };
  for (int round = 0; round < 3; ++round) {
    const std::string instance = fmt::format("{:032x}", 0x7000 + round);
    SCOPED_TRACE(instance);
    const std::string topic = "flows/f1/" + instance + "/state";
    ASSERT_TRUE(agent_->PushSettings(settings(false), std::to_string(100 + 2 * round)).has_value());
    ASSERT_TRUE(agent_->WaitForGone("flow-engine:flow-engine"));
    ASSERT_TRUE(
        agent_->platform().PushTelemetryConfig("subscribe", {"/flow-engine/" + topic + "?dqp=FIFO&ttl=30s"}).has_value());
    ASSERT_TRUE(agent_->WaitForLogged({"deferring subscription", instance}));
    ASSERT_TRUE(agent_->PushSettings(settings(true), std::to_string(101 + 2 * round)).has_value());
    ASSERT_TRUE(agent_->WaitForState("flow-engine:flow-engine", "running"));
    PushFlows({{"f1", Definition("value")}}, std::to_string(round + 1));
    auto started = agent_->Call(kKind, "startFlow", json{{"id", "f1"}, {"instance", instance}}.dump());
    ASSERT_TRUE(started.has_value()) << started.error().what();
    ASSERT_TRUE(Eventually([&] { return States(topic).size() >= 3; }, kTestWait)) << ::testing::PrintToString(States(topic));
    EXPECT_EQ(States(topic), (std::vector<std::string>{"starting", "running", "completed"}));
  }
}

TEST_F(FlowEngineEndToEnd, ThePlatformsStartAnswersAGeneratedIdAndItsStopCancelsTheFlow) {
  PushFlows({{"block", Definition("block")}}, "1");
  const std::string instance = StartFlow({{"id", "block"}});
  EXPECT_TRUE(std::regex_match(instance, std::regex("[0-9a-f]{32}"))) << instance;
  // The flow outlives the call that started it.
  ASSERT_TRUE(Eventually([] { return flow::testpackages::blocked.load() == 1; }, kTestWait));
  EXPECT_EQ(PlatformCall("startFlow", json{{"id", "block"}, {"instance", instance}}.dump()).first,
            "result COMPLETE_ERROR failed to start flow: failed to prep and start flow: unable to insert new running "
            "flow: instance id already exists");
  const auto stopped = PlatformCalls("stopFlow", json{{"instance", instance}}.dump());
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back(), "result COMPLETE_SUCCESS");
  EXPECT_EQ(std::count_if(stopped.begin(), stopped.end(), [](const std::string& s) { return s.starts_with("result "); }),
            1);
  EXPECT_EQ(flow::testpackages::blocked.load(), 0);
  EXPECT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"cancelled")"}));
  EXPECT_EQ(PlatformCall("stopFlow", json{{"instance", instance + "x"}}.dump()).first,
            "result COMPLETE_ERROR failed to stop flow: flow instance id not found");
}

TEST_F(FlowEngineEndToEnd, ThePlatformsStartFlowAndWaitReportsEachSecondThenOneFinalResult) {
  PushFlows({{"block", Definition("block")}, {"value", Definition("value")}}, "1");
  auto results = [](const std::vector<std::string>& summaries) {
    std::vector<std::string> out;
    std::copy_if(summaries.begin(), summaries.end(), std::back_inserter(out),
                 [](const std::string& s) { return s.starts_with("result "); });
    return out;
  };
  {
    const auto done = PlatformCalls("startFlowAndWait", json{{"id", "value"}}.dump());
    EXPECT_EQ(results(done), std::vector<std::string>{"result COMPLETE_SUCCESS"});
    EXPECT_TRUE(agent_->WaitForLogged({"update flow state", R"("state":"completed")"}));
  }

  ScopedManualClock clock;
  const std::string instance = "feedfacefeedfacefeedfacefeedface";
  const std::string tx = Tx("startFlowAndWait");
  auto sent = [&] { return rx::PlatformCallSummaries(*agent_, tx); };
  auto has = [&](const std::string& summary) {
    const auto all = sent();
    return std::find(all.begin(), all.end(), summary) != all.end();
  };
  // The flow's loading is held, so the call is still starting: the helper's
  // "starting flow..." progress comes once a second of the clock has passed.
  flow::testpackages::loadGate.Close();
  ASSERT_TRUE(
      rx::PushPlatformCall(*agent_, tx, kKind, "startFlowAndWait", json{{"id", "block"}, {"instance", instance}}.dump()));
  const bool loading = Eventually([] { return flow::testpackages::loadsHeld.load() == 1; }, kTestWait);
  bool starting = false;
  for (int second = 0; loading && second < 5 && !starting; ++second) {
    clock.Advance(1s);
    starting = Eventually([&] { return has("ack PROGRESS starting flow"); }, 200ms);
  }
  flow::testpackages::loadGate.Open();
  ASSERT_TRUE(loading);
  EXPECT_TRUE(starting) << ::testing::PrintToString(sent());
  ASSERT_TRUE(Eventually([] { return flow::testpackages::blocked.load() == 1; }, kTestWait));

  // Running: one progress message per second of the clock, in whole seconds.
  for (int second = 1; second <= 3; ++second) {
    clock.Advance(1s);
    const std::string want = fmt::format("ack PROGRESS Flow Instance ID {} running... ({})", instance, second);
    ASSERT_TRUE(Eventually([&] { return has(want); }, kTestWait)) << want << ::testing::PrintToString(sent());
  }
  EXPECT_TRUE(results(sent()).empty());

  // The platform cancels the call: the flow is cancelled, and the call ends
  // with one final result.
  ASSERT_TRUE(rx::CancelPlatformCall(*agent_, tx));
  EXPECT_TRUE(Eventually([&] { return rx::PlatformCallEnded(sent()); }, kTestWait));
  EXPECT_TRUE(Eventually([] { return flow::testpackages::blocked.load() == 0; }, kTestWait));
  EXPECT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"cancelled")"}));
  clock.Advance(2s);
  EXPECT_TRUE(Eventually([&] { return !Engine()->IsFlowRunning("block"); }, kTestWait));
  const auto all = sent();
  EXPECT_EQ(results(all), std::vector<std::string>{"result CANCELLED cancelled"}) << ::testing::PrintToString(all);
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const std::string& s) { return s.starts_with("return "); }), 0);
  // No progress after the end.
  EXPECT_TRUE(all.back().starts_with("result ")) << ::testing::PrintToString(all);
}

TEST_F(FlowEngineEndToEnd, AStartFlowAndWaitStoppedElsewhereAnswersOneCancelledResponse) {
  // The callable's own statuses, which the service stream does not carry
  // as such: progress while the flow runs, then one final Cancelled.
  PushFlows({{"block", Definition("block")}}, "1");
  ScopedManualClock clock;
  const std::string instance = "feedfacefeedfacefeedfacefeedface";
  auto call = agent_->StartCall(kKind, "startFlowAndWait", json{{"id", "block"}, {"instance", instance}}.dump());
  ASSERT_TRUE(call.has_value()) << call.error().what();
  ASSERT_TRUE(Eventually([] { return flow::testpackages::blocked.load() == 1; }, kTestWait));
  clock.Advance(1s);
  auto progress = call->queue->receive(WithTimeout(Context::Background(), kTestWait).first);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(progress->Status, types::CallableStatusProgress);
  EXPECT_EQ(progress->Msg, fmt::format("Flow Instance ID {} running... (1)", instance));
  // Stopped from elsewhere: the call ends with one final response.
  std::thread stopper([&] { Call("stopFlow", json{{"instance", instance}}.dump()); });
  std::vector<types::CallableResponse> rest;
  while (auto r = call->queue->receive(WithTimeout(Context::Background(), kTestWait).first)) {
    rest.push_back(*r);
  }
  stopper.join();
  call->end();
  ASSERT_EQ(rest.size(), 1U);
  EXPECT_EQ(rest.back().Status, types::CallableStatusCancelled);

  // Ending the call cancels its flow.
  auto second = agent_->StartCall(kKind, "startFlowAndWait", json{{"id", "block"}}.dump());
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(Eventually([] { return flow::testpackages::blocked.load() == 1; }, kTestWait));
  second->end();
  EXPECT_TRUE(Eventually([] { return flow::testpackages::blocked.load() == 0; }, kTestWait));
  while (second->queue->receive(WithTimeout(Context::Background(), kTestWait).first)) {
  }
}

TEST_F(FlowEngineEndToEnd, ARestartAfterTheCooldownKeepsTheInstanceAndAStopDuringItEndsAtOnce) {
  PushFlows({{"value", Definition("value")}}, "1");
  ScopedManualClock clock;
  const std::string instance = StartFlow({{"id", "value"}, {"settings", {{"restart", "on-success"}}}});
  ASSERT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"restarting")"}));
  EXPECT_EQ(agent_->Logged({"update flow state", instance, R"("state":"completed")"}), 1U);
  // The cooldown began once "restarting" was out: the second run starts
  // 60 s of the clock after it, not before. The clock stood still since, so
  // the cooldown's wait falls due 60 s from now; the clock moves once it is
  // armed.
  auto started = [&] { return agent_->Logged({"update flow state", instance, R"("state":"starting")"}) == 2; };
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 60s)) << "no cooldown of 60 s";
  clock.Advance(59s);
  ASSERT_FALSE(Eventually(started, 30ms)) << "restarted before the cooldown's 60 s";
  clock.Advance(1s);
  ASSERT_TRUE(Eventually(started, kTestWait)) << "not restarted 60 s after the first run";
  ASSERT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"completed")"}, 2));
  EXPECT_EQ(agent_->Logged({"update flow state", instance, R"("state":"starting")"}), 2U);
  EXPECT_EQ(agent_->Logged({"update flow state", instance, R"("state":"running")"}), 2U);
  ASSERT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"restarting")"}, 2));
  // Stopped in the cooldown: no new run, and the instance goes.
  auto stopped = Call("stopFlow", json{{"instance", instance}}.dump());
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back().Status, types::CallableStatusSuccess);
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(Eventually([&] { return !engine->IsFlowRunning("value"); }, kTestWait));
  clock.Advance(60s);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(agent_->Logged({"update flow state", instance, R"("state":"starting")"}), 2U);
}

TEST_F(FlowEngineEndToEnd, ArgumentsAreCheckedAndConvertedBeforeAnyRecordExists) {
  PushFlows({{"echo", Definition("echo", {{"x", {{"type", "int32"}, {"default", 1}}}}, {"x"})}}, "1");
  struct Case {
    json arguments;
    std::string message;  // empty: started
  };
  const std::vector<Case> cases = {
      {{{"x", "5"}}, ""},
      {{{"x", 7}}, ""},
      {{{"x", true}},
       "failed to start flow: failed to prep and start flow: bad type for value (true) of argument with name (x) : "
       "want (int32) got (bool)"},
      {{{"y", 1}}, "failed to start flow: failed to prep and start flow: argument with name 'y' not found in manifest"},
      {{{"x", "five"}}, "failed to start flow: failed to prep and start flow: can't convert type for value (five)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    auto responses = Call("startFlow", json{{"id", "echo"}, {"settings", {{"arguments", c.arguments}}}}.dump());
    ASSERT_FALSE(responses.empty());
    if (c.message.empty()) {
      EXPECT_EQ(responses.back().Status, types::CallableStatusSuccess) << responses.back().Msg;
    } else {
      EXPECT_EQ(responses.back().Status, types::CallableStatusFailed);
      EXPECT_EQ(responses.back().Msg.substr(0, c.message.size()), c.message);
    }
  }
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(Eventually([&] { return engine->GetRunningFlowData().empty(); }, kTestWait));
}

TEST_F(FlowEngineEndToEnd, BadRequestsAreAnsweredWithTheServicesFailureTexts) {
  PushFlows({{"block", Definition("block")}}, "1");
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    std::string service;
    std::string payload;
    std::string message;  // the answer's beginning
  };
  std::vector<Case> cases = {
      {"startFlow", "not json", "failed to unmarshal payload: "},
      {"startFlow", R"({"id":)" + deep + "}", "failed to unmarshal payload: "},
      {"startFlow", R"({"id":5})", "failed to unmarshal payload: "},
      {"startFlow", R"({"id":"block","settings":{"restart":"sometimes"}})",
       "failed to start flow: failed to create restart config: invalid restart policy"},
      {"startFlow", R"({"id":"nothing"})", "failed to start flow: failed to get flow definition"},
      {"stopFlow", "[1]", "failed to unmarshal payload"},
      {"startFlowAndWait", "{", "failed to unmarshal payload"},
      {"startFlowAndWait", R"({"id":"nothing"})", "no such flow with ID 'nothing'"},
      {"removeDefinition", deep, "failed to unmarshal payload: "},
      {"removeDefinition", R"({"id":"nothing"})", "failed to remove definition: "},
      {"getManifest", R"({"id":"nothing"})", "could not find flow with ID 'nothing'"},
      {"loadDefinitions", R"({"x":null})", "definition for id 'x' is null"},
      {"blackboard/set", "", "invalid request"},
      {"blackboard/set", "null", "invalid request"},
      {"blackboard/set", R"({"instance":"i","key":"k","val":1})",
       "failed to set blackboard variable: unable to set blackboard variable; unknown flow instance: i"},
      {"blackboard/get", "null", "invalid request"},
      {"blackboard/get", R"({"instance":3})", "failed to unmarshal request: err: "},
  };
  // Ids and instance names that would not stay one segment of the engine's
  // topics, or would take its aggregate topics.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"agg/state", "'agg/state' holds '/', which a topic's name can not"},
      {"agg", "'agg' is reserved for the flow engine's own topics"},
      {"../../x", "'../../x' holds '/', which a topic's name can not"},
      {"a/b", "'a/b' holds '/', which a topic's name can not"},
      {"x?y=1", "'x?y=1' holds '?', which a topic's name can not"},
      {"x#", "'x#' holds '#', which a topic's name can not"},
      {"..", "'..' is a path element, not a name"},
  };
  for (const auto& [name, why] : hostile) {
    cases.push_back({"loadDefinitions", json{{name, Definition("block")}}.dump(), "invalid flow definition id: " + why});
    cases.push_back({"startFlow", json{{"id", "block"}, {"instance", name}}.dump(),
                     "failed to start flow: failed to prep and start flow: invalid flow instance id: " + why});
    cases.push_back({"removeDefinition", json{{"id", name}}.dump(), "failed to remove definition: definition does not exist"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.payload.substr(0, 40));
    auto responses = Call(c.service, c.payload);
    ASSERT_EQ(responses.size(), 1U);
    EXPECT_EQ(responses.back().Status, types::CallableStatusFailed);
    EXPECT_EQ(responses.back().Msg.substr(0, c.message.size()), c.message) << responses.back().Msg;
  }
  // Nothing changed: the one definition is still there, nothing runs.
  auto defs = Call("getDefinitions", "");
  ASSERT_EQ(defs.size(), 1U);
  EXPECT_EQ(json::parse(defs.back().Payload), json::array({{{"id", "block"}}}));
  EXPECT_TRUE(Engine()->GetRunningFlowData().empty());
  // The engine's aggregate topics are all still its own.
  for (const char* topic : {"flows/agg/state", "flows/agg/globals", "flows/agg/logs", "flows/agg/snapshot"}) {
    EXPECT_NE(Engine()->GetSourceDefinition(topic), nullptr) << topic;
  }
  // A flow started after them reaches the platform on the aggregate topic.
  ASSERT_TRUE(::tarvo::testing::SubscribeTo(agent_->platform(), agent_->context(), kKind, {"flows/agg/state"}));
  const std::string instance = StartFlow({{"id", "block"}});
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : On("flows/agg/state")) {
      if (p.payload.value("instance_id", "") == instance) {
        return true;
      }
    }
    return false;
  }, kTestWait));
  Call("stopFlow", json{{"instance", instance}}.dump());
}

TEST_F(FlowEngineEndToEnd, TheBlackboardIsTheRunningInstancesGlobals) {
  PushFlows({{"block", Definition("block")}}, "1");
  const std::string instance = StartFlow({{"id", "block"}});
  auto set = Call("blackboard/set", json{{"instance", instance}, {"key", "k"}, {"val", {{"a", 1}}}}.dump());
  ASSERT_EQ(set.size(), 1U);
  EXPECT_EQ(set.back().Status, types::CallableStatusSuccess) << set.back().Msg;
  auto get = Call("blackboard/get", json{{"instance", instance}, {"key", "k"}}.dump());
  ASSERT_EQ(get.size(), 1U);
  EXPECT_EQ(json::parse(get.back().Payload), (json{{"a", 1}}));
  auto missing = Call("blackboard/get", json{{"instance", instance}, {"key", "nope"}}.dump());
  ASSERT_EQ(missing.size(), 1U);
  EXPECT_EQ(missing.back().Msg, "failed to get blackboard variable: global value for key 'nope' not found");
  auto removed = Call("removeDefinition", json{{"id", "block"}}.dump());
  ASSERT_EQ(removed.size(), 1U);
  EXPECT_EQ(removed.back().Msg, "failed to remove definition: flow is still running");
  Call("stopFlow", json{{"instance", instance}}.dump());
}

// A global without a JSON form goes out as null: the others still reach the
// platform, on the globals topic and with the final state.
TEST_F(FlowEngineEndToEnd, AGlobalWithoutAJSONFormIsPublishedAsNullBesideTheOthers) {
  PushFlows({{"block", Definition("block")}}, "1");
  const std::string instance = "5123456789abcdef0123456789abcdef";
  const std::string inst = "flows/block/" + instance + "/";
  Subscribe({inst + "globals", inst + "state"});
  EXPECT_EQ(StartFlow({{"id", "block"}, {"instance", instance}}), instance);
  ASSERT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"running")"}));
  ASSERT_TRUE(::tarvo::testing::WaitForSubscribers(agent_->context(), {"/flow-engine/" + inst + "globals"}));
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  ASSERT_TRUE(engine->SetBlackboardVariable(instance, "zone", flow::types::Value::Of(std::string("east"))));
  static const flow::types::Type kUnwritable = flow::types::NewOpaqueType("unwritable", "struct");
  ASSERT_TRUE(engine->SetBlackboardVariable(instance, "handle",
                                            flow::types::Value::OfOpaque(kUnwritable, std::make_shared<int>(1))));
  const json want = {{"zone", "east"}, {"handle", nullptr}};
  ASSERT_TRUE(Eventually([&] {
    auto got = On(inst + "globals");
    return !got.empty() && got.back().payload == want;
  }, kTestWait)) << (On(inst + "globals").empty() ? "nothing" : On(inst + "globals").back().payload.dump());
  EXPECT_TRUE(agent_->WaitForLogged({"global has no JSON form, published as null", "handle"}));
  Call("stopFlow", json{{"instance", instance}}.dump());
  ASSERT_TRUE(Eventually([&] {
    auto got = On(inst + "state");
    return !got.empty() && got.back().payload.value("state", "") == "cancelled";
  }, kTestWait));
  EXPECT_EQ(On(inst + "state").back().payload.at("globals"), want);
}

// A stop that comes while the flow's sources load answers once the run's
// final state is out, not before.
TEST_F(FlowEngineEndToEnd, AStopDuringTheLoadAnswersAfterTheFinalState) {
  PushFlows({{"block", Definition("block")}}, "1");
  const std::string instance = "6123456789abcdef0123456789abcdef";
  flow::testpackages::loadGate.Close();
  auto start = agent_->StartCall(kKind, "startFlow", json{{"id", "block"}, {"instance", instance}}.dump());
  ASSERT_TRUE(start.has_value()) << start.error().what();
  const bool held = Eventually([] { return flow::testpackages::loadsHeld.load() == 1; }, kTestWait);
  auto stop = agent_->StartCall(kKind, "stopFlow", json{{"instance", instance}}.dump());
  std::optional<types::CallableResponse> answer;
  if (held && stop) {
    // The load is held: no answer yet.
    auto [soon, cancel] = WithTimeout(stop->context, 300ms);
    answer = stop->queue->receive(soon);
    cancel();
  }
  const bool answeredWhileLoading = answer.has_value();
  flow::testpackages::loadGate.Open();
  ASSERT_TRUE(held);
  ASSERT_TRUE(stop.has_value()) << stop.error().what();
  if (!answer) {
    answer = stop->queue->receive(stop->context);
  }
  const std::size_t finalStates = agent_->Logged({"update flow state", instance, R"("state":"cancelled")"});
  EXPECT_FALSE(answeredWhileLoading);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->Status, types::CallableStatusSuccess) << answer->Msg;
  EXPECT_EQ(finalStates, 1U);
  while (stop->queue->receive(stop->context)) {
  }
  stop->end();
  while (start->queue->receive(start->context)) {
  }
  start->end();
}

TEST_F(FlowEngineEndToEnd, FlowCodeRunByABlackboardWriteMayCallTheEngine) {
  // The write's update callback stops its own flow through the engine's
  // service: the engine holds no lock while the loader runs it.
  PushFlows({{"watch", Definition("watch")}}, "1");
  const int watching = flow::testpackages::watching.load();
  const int stops = flow::testpackages::watchStops.load();
  const std::string instance = StartFlow({{"id", "watch"}});
  ASSERT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"running")"}));
  // The state runs before the flow's code does: the write must come once
  // the code watches the key.
  ASSERT_TRUE(Eventually([&] { return flow::testpackages::watching.load() > watching; }));
  auto set = Call("blackboard/set", json{{"instance", instance}, {"key", "go"}, {"val", true}}.dump());
  ASSERT_EQ(set.size(), 1U);
  EXPECT_EQ(set.back().Status, types::CallableStatusSuccess) << set.back().Msg;
  EXPECT_EQ(flow::testpackages::watchStops.load(), stops + 1);
  EXPECT_TRUE(agent_->WaitForLogged({"update flow state", instance, R"("state":"cancelled")"}));
}

TEST_F(FlowEngineEndToEnd, FinishedRunsAndTheRemovedEngineGiveBackTheirThreadsAndDescriptors) {
  PushFlows({{"value", Definition("value")}, {"block", Definition("block")}}, "1");
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 5; ++i) {
    StartFlow({{"id", "value"}});
  }
  const std::string blocked = StartFlow({{"id", "block"}});
  Call("stopFlow", json{{"instance", blocked}}.dump());
  ASSERT_TRUE(Eventually([&] { return engine->GetRunningFlowData().empty(); }, kTestWait));
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 1, .fds = 1}));
  engine.reset();
  ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}}},
                                   "2")
                  .has_value());
  ASSERT_TRUE(agent_->WaitForGone("flow-engine:flow-engine"));
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 0, .fds = 1}));
}

TEST_F(FlowEngineEndToEnd, StartsRacingTheEngineStopFailCleanly) {
  PushFlows({{"block", Definition("block")}}, "1");
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  std::atomic<int> refused{0};
  for (int i = 0; i < 4; ++i) {
    starters.emplace_back([&] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (int n = 0; n < 20; ++n) {
        flow::types::StartFlowInfo info;
        info.ID = "block";
        if (!engine->StartFlow(Context::Background(), info)) {
          ++refused;
        }
      }
    });
  }
  go = true;
  std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(engine->Stop());
  for (auto& t : starters) {
    t.join();
  }
  // Every flow that got in was stopped with the engine; the rest were refused.
  EXPECT_EQ(flow::testpackages::blocked.load(), 0);
  EXPECT_GT(refused.load(), 0);
  flow::types::StartFlowInfo info;
  info.ID = "block";
  auto late = engine->StartFlow(Context::Background(), info);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().what(), kNotRunning);
  EXPECT_FALSE(engine->StopFlow("x"));
  EXPECT_FALSE(engine->SetBlackboardVariable("x", "k", flow::types::Value::Of(1.0)));
}

}  // namespace
}  // namespace tarvo::kinds::flow_engine
