// Visual-script flows in the whole agent: definitions pushed in "cadencia"
// whose resource is a graph document, started and stopped by the platform
// through the service receiver's stream. The graph chains a for loop, an
// embedded graph with a delay and a notification (blocking inside, one new
// flow thread per tick outside) and node defaults; the events component
// publishes the notifications, and the flow's states, logs and, with tracing
// on, its snapshots reach the platform double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/flow-engine/flow_e2e_test_util.h"
#include "internal/flow/providers/visualscript/visualscript.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"

namespace tarvo::flow::providers::visualscript {
namespace {

namespace rx = ::tarvo::kinds::service_receiver::testutil;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::Sha256Hex;

constexpr const char* kKind = "flow-engine";
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// The node schemas of the built-in nodes the documents use.
const json kNodes = json::parse(R"({
  "For": {"namespace": "flow-control", "construct": "construct_ForNode",
          "fi": {"run": {"entry": "run", "args": ["count"]}}, "fo": {"tick": {}, "done": {}},
          "bi": {"count": {"kind": "uint64", "default": 1}}},
  "BareFor": {"namespace": "flow-control", "construct": "construct_ForNode",
              "fi": {"run": {"entry": "run", "args": ["count"]}}, "fo": {"done": {}},
              "bi": {"count": {"kind": "uint64", "default": 1}}},
  "Delay": {"namespace": "flow-control", "construct": "construct_node_delay",
            "fi": {"delay": {"entry": "delay", "args": ["duration"]}}, "fo": {"done": {}},
            "bi": {"duration": {"kind": "Duration", "default": 5}}},
  "Notify": {"namespace": "notification", "construct": "construct_node_notification_warn",
             "fi": {"emit": {"entry": "emit", "args": ["title", "content", "app"]}}, "fo": {"done": {}},
             "bi": {"title": {"kind": "string"}, "content": {"kind": "string", "default": "schema content"},
                    "app": {"kind": "string", "default": "app"}}},
  "Step": {"graph": "step"}})");

// "start" runs a loop of `count` ticks; each tick enters the embedded step
// on a new flow thread; after the loop a bare loop without a tick output
// fails on a thread of its own.
json NotifyingDoc(int count) {
  return {{"nodes", kNodes},
          {"graphs", json::parse(R"({
    "main": {"n": {"loop": {"name": "For", "defaults": {"count": )" + std::to_string(count) + R"(}},
                   "step": {"name": "Step", "defaults": {"title": "Battery"}}, "bare": {"name": "BareFor"}},
             "fi": {"start": {}},
             "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}], "b": true},
                    {"i": {"node": "step", "port": "go"}, "o": [{"node": "loop", "port": "tick"}], "b": false},
                    {"i": {"node": "bare", "port": "run"}, "o": [{"node": "loop", "port": "done"}], "b": false}]},
    "step": {"n": {"wait": {"name": "Delay"}, "note": {"name": "Notify", "defaults": {"content": "low"}}},
             "fi": {"go": {}}, "fo": {"out": {}}, "bi": {"title": {}},
             "fc": [{"i": {"node": "wait", "port": "delay"}, "o": [{"fi": "go"}], "b": true},
                    {"i": {"node": "note", "port": "emit"}, "o": [{"node": "wait", "port": "done"}], "b": true},
                    {"i": {"fo": "out"}, "o": [{"node": "note", "port": "done"}], "b": true}],
             "bc": [{"i": [{"node": "note", "port": "title"}], "o": {"bi": "title"}}]}})")}};
}

class VisualScriptEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start({.kinds = {}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-vs");
    std::filesystem::create_directories(agent_->directory().file("cache"));
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}},
                                      {{"id", kKind}, {"enabled", true}}})
                    .has_value());
    // The platform's calls reach the engine through the inward service
    // router.
    for (const char* key : {"telemetry-sender:telemetry-sender", "service-receiver:rx", "flow-engine:flow-engine",
                            "events:events", "service-router-in:service-router-in"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(rx::kRegister, 1, kTestWait));
    ASSERT_TRUE(rx::KeepServiceStreamAlive(*agent_));
  }
  void TearDown() override { agent_.reset(); }

  static json Definition(const std::string& name, const std::string& doc) {
    const std::string manifest = json{{"main", json::array({"main", "start"})},
                                      {"options", {{"allowMultipleInstances", true}}},
                                      {"resources", json::array({{{"path", "main.graph"}, {"provider", "visualscript"}}})}}
                                     .dump();
    return {{"name", name},
            {"resources",
             {{"manifest.json",
               {{"hash", Sha256Hex(manifest)}, {"path", "manifest.json"}, {"type", "Manifest"}, {"data", manifest}}},
              {"main.graph", {{"hash", Sha256Hex(doc)}, {"path", "main.graph"}, {"data", doc}}}}}};
  }

  void PushFlows(const json& flows) { kinds::flow_engine::testutil::PushFlowGroup(*agent_, kKind, flows, "1"); }

  void Subscribe(const std::vector<std::string>& sources) {
    ASSERT_TRUE(kinds::flow_engine::testutil::SubscribeAhead(agent_->platform(), sources));
  }

  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    return ::tarvo::testing::ReceivedFrom(agent_->platform(), kStream, source);
  }
  std::vector<std::string> States(const std::string& instance) {
    std::vector<std::string> out;
    for (const auto& m : Received("/flow-engine/flows/agg/state")) {
      const json p = json::parse(m.payload(), nullptr, false);
      if (p.value("instance_id", "") == instance) {
        out.push_back(p.value("state", ""));
      }
    }
    return out;
  }

  // The platform calls an engine service; the call's last summary.
  std::string PlatformCall(const std::string& service, const json& request) {
    const auto summaries = kinds::flow_engine::testutil::PlatformCallsOfAFlow(
        *agent_, service + "-" + std::to_string(++calls_), kKind, service, request.dump());
    return summaries.empty() ? std::string() : summaries.back();
  }

  std::unique_ptr<AgentHarness> agent_;
  int calls_ = 0;
};

// Every trace node of a snapshot tree, depth first.
void Nodes(const json& node, const std::function<void(const json&)>& visit) {
  if (!node.is_object()) {
    return;
  }
  visit(node);
  if (node.contains("children") && node.at("children").is_array()) {
    for (const auto& c : node.at("children")) {
      Nodes(c, visit);
    }
  }
}

TEST_F(VisualScriptEndToEnd, AGraphFlowNotifiesThroughItsNodesAndReportsItsThreads) {
  PushFlows({{"vs", Definition("vs flow", NotifyingDoc(2).dump())}});
  const std::string instance = "0123456789abcdef0123456789abcdef";
  const std::string inst = "/flow-engine/flows/vs/" + instance + "/";
  Subscribe({"/flow-engine/flows", "/events/notify", "/flow-engine/flows/agg/state", inst + "logs",
             "/flow-engine/flows/agg/snapshot", "/flow-engine/flows/agg/history"});
  // The subscriptions are live once the engine's list of runs arrives.
  ASSERT_TRUE(Eventually([&] { return Received("/flow-engine/flows").size() >= 2; }, kTestWait));
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "vs"}, {"instance", instance}, {"settings", {{"tracing", true}}}}),
            "result COMPLETE_SUCCESS");

  ASSERT_TRUE(Eventually([&] { return States(instance).size() >= 3; }, kTestWait));
  EXPECT_EQ(States(instance), (std::vector<std::string>{"starting", "running", "completed"}));
  // One notification per tick, with the embedding node's and the inner
  // node's defaults.
  ASSERT_TRUE(Eventually([&] { return Received("/events/notify").size() >= 2; }, kTestWait));
  EXPECT_EQ(Received("/events/notify").size(), 2U);
  for (const auto& note : Received("/events/notify")) {
    EXPECT_EQ(note.meta().at("event.action.notify.level"), "warning");
    EXPECT_EQ(note.meta().at("event.action.notify.title"), "Battery");
    EXPECT_EQ(note.meta().at("event.action.notify.content"), "low\n${$robot.project}.${$robot.callsign}");
  }
  // The bare loop's error, on a thread of its own, shows on the instance's logs.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& m : Received(inst + "logs")) {
      if (m.payload().find("vs entrypoint returned err") != std::string::npos &&
          m.payload().find("no $tick function defined") != std::string::npos) {
        return true;
      }
    }
    return false;
  }, kTestWait));
  // Each tick entered the step on a new thread whose parent is the thread
  // that entered the main graph and runs the loop. (The snapshots show the
  // calls running; a call's thread ids are recorded when it ends, in the
  // call graph.)
  EXPECT_TRUE(Eventually([&] {
    std::int64_t loopThread = -1;
    std::vector<std::pair<std::int64_t, std::int64_t>> entries;  // (tid, ptid) of "go"
    for (const auto& m : Received("/flow-engine/flows/agg/history")) {
      Nodes(json::parse(m.payload(), nullptr, false).value("trace", json()), [&](const json& n) {
        if (n.value("name", "") == "start" && n.value("node", "") == "main") {
          loopThread = n.value("tid", std::int64_t{-1});
        }
        if (n.value("name", "") == "go" && n.value("node", "") == "step") {
          entries.emplace_back(n.value("tid", std::int64_t{-1}), n.value("ptid", std::int64_t{-1}));
        }
      });
    }
    if (loopThread < 0 || entries.empty()) {
      return false;
    }
    for (const auto& [tid, ptid] : entries) {
      if (ptid != loopThread || tid == loopThread) {
        return false;
      }
    }
    return true;
  }, kTestWait));
  EXPECT_FALSE(Received("/flow-engine/flows/agg/snapshot").empty());
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 1, .fds = 1}));
}

TEST_F(VisualScriptEndToEnd, StopEndsTheHopsAndBadDocumentsFailOnlyTheirFlow) {
  json endless = NotifyingDoc(1000000);
  // Every tick waits for its step here: blocking hops, one thread.
  endless["graphs"]["main"]["fc"][1]["b"] = true;
  // Two loops whose ticks run each other, blocking: unbounded nesting. (A
  // loop without a "done" output hands its tick's error back.)
  json nodes = kNodes;
  nodes["TickOnly"] = kNodes["For"];
  nodes["TickOnly"]["fo"].erase("done");
  const json cyclic = {{"nodes", nodes},
                       {"graphs", json::parse(R"({"main": {"n": {"a": {"name": "TickOnly"}, "b": {"name": "TickOnly"}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "a", "port": "run"}, "o": [{"fi": "start"}, {"node": "b", "port": "tick"}], "b": true},
             {"i": {"node": "b", "port": "run"}, "o": [{"node": "a", "port": "tick"}], "b": true}]}})")}};
  const json handingDoc = {{"nodes", kNodes},
                        {"graphs", json::parse(R"({"main": {"n": {"wait": {"name": "Delay", "defaults": {"duration": 0}},
                                                                 "note": {"name": "Notify", "defaults": {"title": "t"}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "wait", "port": "delay"}, "o": [{"fi": "start"}, {"node": "note", "port": "done"}], "b": true},
             {"i": {"node": "note", "port": "emit"}, "o": [{"node": "wait", "port": "done"}], "b": true}]}})")}};
  PushFlows({{"endless", Definition("endless", endless.dump())},
             {"cyclic", Definition("cyclic", cyclic.dump())},
             {"handing", Definition("handing", handingDoc.dump())},
             {"broken", Definition("broken", R"({"graphs": {"main": [)")}});
  Subscribe({"/events/notify", "/flow-engine/flows/agg/state"});
  // The cyclic flow's states come at once: none may go before the
  // subscription has taken. (The notification topic is defined with the
  // first notification, which its deferred subscription then follows.)
  ASSERT_TRUE(::tarvo::testing::WaitForSubscribers(agent_->context(), {"/flow-engine/flows/agg/state"}));

  const std::string cycle = "c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0";
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "cyclic"}, {"instance", cycle}}), "result COMPLETE_SUCCESS");
  // The flow fails once the nesting has unwound. The loop that found the
  // failure logs it; the loops it passes through on the way out do not log
  // it again, and the levels are bounded.
  const auto levels = [&] { return agent_->Logged({"error calling symbol", cycle}); };
  const auto most = static_cast<std::size_t>(kMaxPortNesting);
  // Past the bound the mark stands still, and the wait ends.
  ASSERT_TRUE(::tarvo::testing::EventuallyWhileProgressing([&] { return States(cycle).size() >= 3; },
                                                           [&] { return std::min(levels(), most + 1); }));
  EXPECT_LE(levels(), most);
  EXPECT_EQ(States(cycle).back(), "failed");
  EXPECT_TRUE(agent_->WaitForLogged({"port operations nested too deep", "at node ("}));

  // A delay of no time and a notification that hand on to each other: a
  // cycle without a wait, cut off however the nodes between pass errors on.
  const std::string handing = "d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0";
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "handing"}, {"instance", handing}}), "result COMPLETE_SUCCESS");
  // Its hops notify and its levels log on the way out, as many as the
  // bound allows: the wait goes on while they come.
  const auto hops = [&] {
    return std::min(Received("/events/notify").size() + agent_->Logged({handing}), 4 * most + 1);
  };
  ASSERT_TRUE(::tarvo::testing::EventuallyWhileProgressing([&] { return States(handing).size() >= 3; }, hops));
  EXPECT_EQ(States(handing).back(), "failed");
  EXPECT_TRUE(agent_->WaitForLogged({"port operations nested too deep", handing}));

  const std::string bad = "b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0";
  (void)PlatformCall("startFlow", {{"id", "broken"}, {"instance", bad}});
  EXPECT_TRUE(agent_->WaitForLogged(
      {"failed to load sources; could not create dependency graph: could not unmarshal source (main.graph): json:"}));
  ASSERT_TRUE(Eventually([&] { return !States(bad).empty() && States(bad).back() == "failed"; }, kTestWait));

  // The agent still runs flows: the endless one notifies until stopped.
  const std::string run = "e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0e0";
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "endless"}, {"instance", run}}), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(Eventually([&] { return Received("/events/notify").size() >= 2; }, kTestWait));
  EXPECT_EQ(PlatformCall("stopFlow", {{"instance", run}}), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(Eventually([&] { return !States(run).empty() && States(run).back() == "cancelled"; }, kTestWait));
  // Once cancelled the run has ended with all its threads: no hop follows.
  const std::size_t notes = Received("/events/notify").size();
  auto defs = agent_->Call(kKind, "getDefinitions", "");
  ASSERT_TRUE(defs.has_value());
  EXPECT_EQ(json::parse(defs->back().Payload, nullptr, false).size(), 4U);
  EXPECT_TRUE(agent_->WaitForLogged({"update flow state", run, R"("state":"cancelled")"}));
  EXPECT_EQ(Received("/events/notify").size(), notes);
}

// Cycles without a wait through a loop with a "done" output: a loop whose
// tick runs a delay of no time that runs the loop again, and a loop whose
// tick runs the same loop. The platform's start-and-wait answers the flow's
// failure, not its completion. The failure passes up through every level of
// the cycle, each wrapping it once more: it is logged once, and the answer
// holds the chain's first and last parts, so neither the log nor the answer
// grows with the depth (each was some tens of MiB and KiB).
TEST_F(VisualScriptEndToEnd, ACycleThroughALoopFailsItsFlowWithABoundedLogAndAnswer) {
  const json looping = {{"nodes", kNodes},
                        {"graphs", json::parse(R"({"main": {"n": {"loop": {"name": "For", "defaults": {"count": 1}},
                                                                 "wait": {"name": "Delay", "defaults": {"duration": 0}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}, {"node": "wait", "port": "done"}], "b": true},
             {"i": {"node": "wait", "port": "delay"}, "o": [{"node": "loop", "port": "tick"}], "b": true}]}})")}};
  const json self = {{"nodes", kNodes},
                     {"graphs", json::parse(R"({"main": {"n": {"loop": {"name": "For", "defaults": {"count": 1}}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}, {"node": "loop", "port": "tick"}], "b": true}]}})")}};
  PushFlows({{"looping", Definition("looping", looping.dump())}, {"self", Definition("self", self.dump())}});
  constexpr std::size_t kFewKiB = 8 * 1024;
  for (const auto& [flow, instance] : {std::pair<std::string, std::string>{"looping", "a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1a1"},
                                       {"self", "a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2a2"}}) {
    SCOPED_TRACE(flow);
    const std::string answer = PlatformCall("startFlowAndWait", {{"id", flow}, {"instance", instance}});
    EXPECT_TRUE(answer.starts_with("result COMPLETE_ERROR")) << answer.substr(0, 1024);
    EXPECT_NE(answer.find("port operations nested too deep"), std::string::npos) << answer.substr(0, 1024);
    EXPECT_LE(answer.size(), kFewKiB) << answer.substr(0, 1024);
    EXPECT_EQ(agent_->Logged({"error calling symbol", instance}), 1U);
    EXPECT_LE(agent_->LoggedBytes({instance}), kFewKiB);
  }
}

}  // namespace
}  // namespace tarvo::flow::providers::visualscript
