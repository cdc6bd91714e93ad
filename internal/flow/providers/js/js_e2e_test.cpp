// JavaScript and map flows in the whole agent: definitions pushed in
// "cadencia", flows started and stopped through the engine's services, a
// static map archive fetched from the platform, imported into the map
// component and loaded into its dynamic map "site", and the flow
// topics reaching the platform double through the telemetry sender.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/components/int/flow-engine/flow_e2e_test_util.h"
#include "internal/flow/instance/test_packages.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "internal/maps/resources/archive_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"

namespace tarvo::flow::providers::js {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Sha256Hex;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;

constexpr const char* kEngine = "flow-engine";
// SetUp takes one open stream on this method as the sign that the sender has connected. The topic
// messages themselves arrive on the SendTelemetry method below, which is where On reads them.
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// A resource carried in the definition itself.
json Inline(const std::string& path, const std::string& data, const std::string& type) {
  // The hash is computed from the very data it describes, so a test can change a source's text
  // without touching anything else.
  return {{"hash", Sha256Hex(data)}, {"path", path}, {"type", type}, {"data", data}};
}

// A resource the platform serves at "/flows/" + path (a map archive, which
// is no text).
json Linked(const std::string& path, const std::string& data, const std::string& type) {
  // The path serves both as the resource's name and as the tail of its link: "site.map" is asked
  // for at "/flows/site.map". A test that uses such a resource has to install a handler for that
  // address before it pushes the flow.
  return {{"hash", Sha256Hex(data)}, {"path", path}, {"type", type}, {"contentLink", "/flows/" + path},
          {"size", data.size()}};
}

// A definition whose manifest names the sources, each as (path, provider,
// runtime, data); extra resources are only there to be required.
json Definition(const std::vector<std::vector<std::string>>& sources, const std::map<std::string, std::string>& extra = {},
                const json& arguments = json::object()) {
  // The array keeps the sources in the order given and becomes the manifest's list. The object
  // holds the contents by path, so two entries with one path would leave only the later content.
  json resources = json::array();
  json files = json::object();
  for (const auto& s : sources) {
    resources.push_back({{"path", s[0]}, {"provider", s[1]}, {"runtime", s[2]}});
    // The provider name doubles as the resource type. Map bytes go by link because a JSON string
    // could not carry them unchanged.
    files[s[0]] = s[1] == "map" ? Linked(s[0], s[3], s[1]) : Inline(s[0], s[3], s[1]);
  }
  // These go among the contents but not into the manifest's list, so "helpers.js" is available to
  // require('helpers') without being a source that the flow loads by itself.
  for (const auto& [path, data] : extra) {
    files[path] = Inline(path, data, "js");
  }
  // The manifest travels as text inside a resource, hence the dump. Its "main" signal enters at
  // app and main, so a script that is to run must register a callable named 'app.main'.
  const std::string manifest = json{{"signals", {{"main", {{"entry", json::array({"app", "main"})}, {"args", json::array()}}}}},
                                    {"arguments", arguments},
                                    {"options", {{"allowMultipleInstances", true}}},
                                    {"resources", resources}}
                                   .dump();
  // The manifest can only be added here, since its text and hash depend on the list of sources
  // gathered above.
  files["manifest.json"] = Inline("manifest.json", manifest, "Manifest");
  return {{"name", "js flow"}, {"resources", files}};
}

// Each test gets an agent of its own with the sender, the flow engine and the map component
// already running. The helpers push definitions, start and stop runs, and read back what the
// platform double received.
class FlowJsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The packages are added before the agent starts, so the native nodes the scripts look up are
    // there by the time a flow is built.
    flow::testpackages::AddTestPackages();
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-e2e");
    std::filesystem::create_directories(agent_->directory().file("cache"));
    // The sender's address is known only once the harness runs, so the settings are built here
    // rather than kept as a constant. The single dynamic map "site" is the one the first test's
    // flow loads.
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", kEngine}, {"enabled", true}},
                                      {{"id", "map"},
                                       {"enabled", true},
                                       {"settings", {{"dynamicMaps", {{"site", json::object()}}}}}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("telemetry-sender:telemetry-sender", "running"));
    ASSERT_TRUE(agent_->WaitForState("flow-engine:flow-engine", "running"));
    ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
    ASSERT_TRUE(agent_->WaitForState("service-router-out:service-router-out", "running"));
    // A running component may not have connected yet. Waiting for the registration stream lets a
    // test subscribe to topics as its first step.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  void TearDown() override { agent_.reset(); }

  // Every push carries a new version, "1" for the first, so a second push in a test is never
  // mistaken for the first one.
  void PushFlows(const json& flows) {
    kinds::flow_engine::testutil::PushFlowGroup(*agent_, kEngine, flows, std::to_string(++version_));
  }
  // Topics are given without the engine's prefix: "flows/f1/x/logs" is subscribed as
  // "/flow-engine/flows/f1/x/logs". On adds the same prefix when it reads.
  void Subscribe(const std::vector<std::string>& topics) {
    std::vector<std::string> sources;
    for (const auto& t : topics) {
      sources.push_back("/flow-engine/" + t);
    }
    ASSERT_TRUE(kinds::flow_engine::testutil::SubscribeAhead(agent_->platform(), sources));
  }
  // Returns the messages received up to now without waiting, so callers poll it through Eventually
  // when a message may still be on its way.
  std::vector<json> On(const std::string& topic) {
    std::vector<json> out;
    for (const auto& m : ::tarvo::testing::ReceivedFrom(agent_->platform(), kStream, "/flow-engine/" + topic)) {
      // Parsing without exceptions turns a malformed payload into a discarded value instead of
      // ending the test, which is why readers check is_object before they look inside.
      out.push_back(json::parse(m.payload(), nullptr, false));
    }
    return out;
  }
  // The flow's name is there for the reader only; the match rests on the instance id. The quotes
  // in the state text keep one state's name from matching inside a longer word.
  bool StateReached(const std::string& /*flow*/, const std::string& instance, const std::string& state) {
    return agent_->WaitForLogged({"update flow state", instance, fmt::format(R"("state":"{}")", state)});
  }
  // The instance id of a started run; a run that publishes on sources
  // (subscribed ahead) from its first moments starts once they have their
  // subscribers.
  std::string Start(const json& request, const std::vector<std::string>& sources = {}) {
    auto r = sources.empty()
                 ? kinds::flow_engine::testutil::CallOfAFlow(*agent_, kEngine, "startFlow", request.dump())
                 : kinds::flow_engine::testutil::CallOfAFlowOnceSubscribed(*agent_, kEngine, "startFlow",
                                                                           request.dump(), sources);
    // ADD_FAILURE is used because a gtest ASSERT cannot return from a function with a result. The
    // caller gets an empty id, which then fails its own comparison or wait.
    if (!r || r->empty() || r->back().Status != ::tarvo::types::CallableStatusSuccess) {
      ADD_FAILURE() << (r ? (r->empty() ? "no response" : r->back().Msg) : r.error().what());
      return "";
    }
    return json::parse(r->back().Payload).at("instance").get<std::string>();
  }
  void Stop(const std::string& instance) {
    auto r = agent_->Call(kEngine, "stopFlow", json{{"instance", instance}}.dump());
    ASSERT_TRUE(r.has_value()) << r.error().what();
    ASSERT_FALSE(r->empty());
    EXPECT_EQ(r->back().Status, ::tarvo::types::CallableStatusSuccess) << r->back().Msg;
  }
  // Gives the live component inside the agent, for checks that no service answers, such as whether
  // the engine still holds a run.
  std::shared_ptr<kinds::flow_engine::C> Engine() {
    return ::tarvo::testing::FindInstance<kinds::flow_engine::C>(agent_->context(), kEngine);
  }

  std::unique_ptr<AgentHarness> agent_;
  // Counts the pushes of one test; PushFlows raises it before use.
  int version_ = 0;
};

// The one console line checked below gathers a result from each part: the argument, a native node,
// a global shared within a runtime, a call into the other runtime and a required module.
TEST_F(FlowJsEndToEnd, AJavaScriptFlowRunsItsSourcesInTwoRuntimesCallsNativeNodesAndLoadsItsMap) {
  // Setting a property of globalThis shows what sources of one runtime share: main.js can read
  // fromLib since both files name the runtime "scripts".
  const std::string lib = R"(
    globalThis.fromLib = 'lib';
  )";
  const std::string main = R"(
    const { $ld, $parameters, $ConstructClass } = require('loader');
    const helpers = require('helpers');
    $ld.registerCallable(null, 'app.main', (ctx) => {
      const speed = $parameters.get('speed');
      const id = $ld.lookupCallable(null, 'flow-information', 'get_flow_id').call(ctx);
      const globals = $ConstructClass(ctx, 'blackboard.construct_GlobalsClass', null);
      globals.setValue(ctx, 'twice', helpers.twice(speed));
      const shout = $ld.lookupCallable(null, 'other', 'shout').call(ctx, 'hi');
      const maps = $ld.getChildCallables($ld.lookup(null, 'static-maps'));
      maps[0].call(ctx, 'site');
      console.log('main ran: ' + [speed, id, fromLib, shout, globals.getValue(ctx, 'twice')].join(' '));
      return 'done';
    });
  )";
  // typeof on a name that was never declared gives 'undefined' rather than throwing, so the script
  // can report that fromLib does not reach its runtime. For 'hi' it answers 'HI/undefined'.
  const std::string other = R"(
    const { $ld } = require('loader');
    $ld.registerCallable(null, 'other.shout', (ctx, s) => s.toUpperCase() + '/' + typeof fromLib);
  )";
  const auto archive = maps::resources::testutil::MakeStaticMapArchive("site");
  const std::string& site = archive.bytes;
  agent_->platform().rest().Handle("GET", "/flows/site.map", [&](const ::tarvo::testing::HttpRequest&) {
    return ::tarvo::testing::HttpResponse{200, site, "application/octet-stream", {}};
  });
  // lib.js stands before main.js in the same runtime, other.js has a runtime to itself, and the
  // archive goes to the map provider. The default speed of 1.0 differs from the argument used at
  // the start, so the output tells which one was taken.
  PushFlows({{"f1", Definition({{"lib.js", "js", "scripts", lib},
                                {"main.js", "js", "scripts", main},
                                {"other.js", "js", "other", other},
                                {"site.map", "map", "maps", site}},
                               {{"helpers.js", "module.exports = { twice: (x) => 2 * x };"}},
                               {{"speed", {{"type", "float64"}, {"default", 1.0}}}})}});
  // The archive is fetched into the flow resources before the flow starts.
  const std::filesystem::path fetched = std::filesystem::path(dependency::Get<::tarvo::types::Paths>(agent_->context())->Cache()) /
                                        "flow-resources" / Sha256Hex(site);
  // The file is looked for under the hash of its content, not its path. Its presence before any
  // start shows that the push alone brings the archive in.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(fetched); }, kTestWait));
  // The test picks the id itself, because the topics contain it and must be subscribed before the
  // run exists.
  const std::string instance = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> topics = {"flows/f1/" + instance + "/logs", "flows/f1/" + instance + "/state",
                                           "flows/f1/" + instance + "/return"};
  Subscribe(topics);
  // Start wants the full source names, while Subscribe adds the prefix on its own, so the same
  // topics are needed here in their long form.
  std::vector<std::string> sources;
  for (const auto& t : topics) {
    sources.push_back("/flow-engine/" + t);
  }
  // The script may print and finish at once, so the start is held back until the three topics have
  // subscribers. Otherwise the early messages could be lost.
  EXPECT_EQ(Start({{"id", "f1"}, {"instance", instance},
                   {"settings", {{"tracing", true}, {"arguments", {{"speed", 2.5}}}}}},
                  sources),
            instance);
  ASSERT_TRUE(StateReached("f1", instance, "completed"));
  // The console line reached the instance's log topic at the platform.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& e : On("flows/f1/" + instance + "/logs")) {
      // Traced through: speed is 2.5, the flow id is f1, lib comes from the shared global,
      // HI/undefined from the other runtime, and helpers.twice(2.5) is 5, which JavaScript prints
      // without a decimal point.
      if (e.is_object() && e["content"].value("message", "") == "main ran: 2.5 f1 lib HI/undefined 5") {
        return true;
      }
    }
    return false;
  }, kTestWait));
  ASSERT_TRUE(Eventually([&] { return !On("flows/f1/" + instance + "/return").empty(); }, kTestWait));
  EXPECT_EQ(On("flows/f1/" + instance + "/return").front(), (json{{"val", "done"}, {"err", nullptr}}));
  // The map was imported from a file that is gone now, and loaded.
  EXPECT_EQ(agent_->Logged({"successfully imported map"}), 1u);
  // The fetched archive is stored under its hash, so a file still called "site.map" could only be
  // a leftover of the import.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(agent_->directory().path())) {
    EXPECT_NE(entry.path().filename(), "site.map") << entry.path();
  }
  EXPECT_EQ(agent_->Logged({"successfully loaded map", archive.hash}), 1u);
  // Asking the map component, not the flow, shows that the script's load reached it. The three
  // nodes are those the archive helper put in.
  auto got = agent_->Call("map", "dynamicMaps/site/get", R"({"mode": "monolithic"})");
  ASSERT_TRUE(got.has_value() && !got->empty());
  EXPECT_EQ(json::parse(got->back().Payload)["map"]["nodes"].size(), 3u);
}

// The mission report travels with the other globals to the platform, and
// the blackboard answers it in its JSON form.
TEST_F(FlowJsEndToEnd, AMissionReportReachesThePlatformWithTheOtherGlobals) {
  // The step's success is reported without a name, so it has to land on the step that was started
  // last, 'gauge'. The globals 'zone' and 'count' are written before and after the report to show
  // that neither displaces it.
  const std::string main = R"(
    const { $ld, $ConstructClass } = require('loader');
    $ld.registerCallable(null, 'app.main', (ctx) => {
      const globals = $ConstructClass(ctx, 'blackboard.construct_GlobalsClass', null);
      const report = (name, ...args) => $ld.lookupCallable(null, 'reporting', name).call(ctx, ...args);
      globals.setValue(ctx, 'zone', 'east');
      report('report_mission_start', 'survey');
      report('report_step_start', 'gauge');
      report('report_step_success');
      globals.setValue(ctx, 'count', 3);
      console.log('main ran');
      // Keeps the flow running until it is stopped.
      setInterval(() => {}, 1000);
      return 'reported';
    });
  )";
  PushFlows({{"f1", Definition({{"main.js", "js", "scripts", main}})}});
  const std::string instance = "2123456789abcdef0123456789abcdef";
  const std::string inst = "flows/f1/" + instance + "/";
  Subscribe({inst + "globals", inst + "state"});
  // Unlike the first test, this start does not wait for subscribers, so the first writes may go
  // out unseen. The waits and the extra write below make up for that.
  EXPECT_EQ(Start({{"id", "f1"}, {"instance", instance}}), instance);
  ASSERT_TRUE(StateReached("f1", instance, "running"));
  ASSERT_TRUE(::tarvo::testing::WaitForSubscribers(agent_->context(), {"/flow-engine/" + inst + "globals"}));
  // The script may have reported before the platform's subscription was
  // taken: one more write publishes the whole globals again.
  ASSERT_TRUE(agent_->WaitForLogged({"main ran"}));
  auto poke = agent_->Call(kEngine, "blackboard/set", json{{"instance", instance}, {"key", "poke"}, {"val", 1}}.dump());
  ASSERT_TRUE(poke.has_value()) << poke.error().what();
  // The report as the platform reads it.
  const auto reported = [](const json& globals) {
    if (!globals.is_object() || !globals.contains("missionReport")) {
      return false;
    }
    const json& r = globals["missionReport"];
    return r.is_object() && r.value("name", "") == "survey" && r["steps"].is_array() && r["steps"].size() == 1 &&
           r["steps"][0].value("name", "") == "gauge" && r["steps"][0].value("succeeded", false) &&
           r.contains("missionStartTime") && !r.contains("currentStepTracker") && r["succeeded"] == false;
  };
  ASSERT_TRUE(Eventually([&] {
    // Each message holds the whole globals, so only the latest one counts; earlier ones may lack
    // the report or the count.
    const auto got = On(inst + "globals");
    return !got.empty() && reported(got.back()) && got.back().value("zone", "") == "east" &&
           got.back().value("count", 0) == 3;
  }, kTestWait)) << (On(inst + "globals").empty() ? "nothing" : On(inst + "globals").back().dump());
  auto got = agent_->Call(kEngine, "blackboard/get", json{{"instance", instance}, {"key", "missionReport"}}.dump());
  ASSERT_TRUE(got.has_value()) << got.error().what();
  ASSERT_FALSE(got->empty());
  ASSERT_EQ(got->back().Status, ::tarvo::types::CallableStatusSuccess) << got->back().Msg;
  // The blackboard answers with the bare report, so it is wrapped under its key to fit the same
  // predicate.
  EXPECT_TRUE(reported(json{{"missionReport", json::parse(got->back().Payload, nullptr, false)}}))
      << got->back().Payload;
  Stop(instance);
  ASSERT_TRUE(StateReached("f1", instance, "cancelled"));
  ASSERT_TRUE(Eventually([&] {
    const auto states = On(inst + "state");
    return !states.empty() && states.back().value("state", "") == "cancelled";
  }, kTestWait));
  // The message of the cancelled state carries the globals as they stood at the end, so a stopped
  // flow still delivers its report.
  const json final = On(inst + "state").back()["globals"];
  EXPECT_TRUE(reported(final)) << final.dump();
  EXPECT_EQ(final.value("zone", ""), "east");
}

// Three ways of not finishing are stopped in turn: a main that loops, a timer that outlives its
// main, and a source that loops while it is loaded.
TEST_F(FlowJsEndToEnd, StopFlowEndsScriptsThatNeverReturnAndFlowsWithPendingIntervals) {
  const std::string spin = R"(
    const { $ld } = require('loader');
    $ld.registerCallable(null, 'app.main', (ctx) => { while (true) {} });
  )";
  // The parameter is set after the interval is created, so once 'armed' can be read the timer is
  // known to exist.
  const std::string interval = R"(
    const { $ld, $parameters } = require('loader');
    $ld.registerCallable(null, 'app.main', (ctx) => {
      setInterval(() => {}, 10);
      $parameters.set('armed', true);
      return 'left an interval';
    });
  )";
  // This source has no function to call: the loop is its top-level code, so the run never gets as
  // far as a registered 'app.main'.
  const std::string spinAtLoad = "while (true) {}";
  PushFlows({{"spin", Definition({{"main.js", "js", "scripts", spin}})},
             {"interval", Definition({{"main.js", "js", "scripts", interval}})},
             {"load", Definition({{"main.js", "js", "scripts", spinAtLoad}})}});
  auto engine = Engine();
  ASSERT_NE(engine, nullptr);
  // Taken after the agent and the definitions have settled but before the first start, so the
  // comparison at the end measures only what the three runs leave behind.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();

  const std::string spinning = Start({{"id", "spin"}});
  ASSERT_TRUE(StateReached("spin", spinning, "running"));
  Stop(spinning);
  EXPECT_TRUE(StateReached("spin", spinning, "cancelled"));

  // The interval keeps the flow running after its main has returned, until
  // the flow is stopped.
  const std::string ticking = Start({{"id", "interval"}});
  ASSERT_TRUE(StateReached("interval", ticking, "running"));
  // The running state can be logged before main has got to its last lines, so the value is polled
  // rather than read once.
  ASSERT_TRUE(Eventually([&] {
    auto got = agent_->Call(kEngine, "blackboard/get", json{{"instance", ticking}, {"key", "armed"}}.dump());
    return got && !got->empty() && got->back().Status == ::tarvo::types::CallableStatusSuccess &&
           got->back().Payload.find("true") != std::string::npos;
  }, kTestWait));
  // This wait is meant to run out. Its 300 ms cover about thirty ticks of the 10 ms interval, time
  // enough for a wrongly completed flow to show.
  EXPECT_FALSE(agent_->WaitForLogged({"update flow state", ticking, R"("state":"completed")"}, 1,
                                     std::chrono::milliseconds(300)));
  Stop(ticking);
  EXPECT_TRUE(StateReached("interval", ticking, "cancelled"));

  // A source that never ends its top-level code: the start waits for the
  // load, which the stop interrupts.
  const std::string loading = "fedcba9876543210fedcba9876543210";
  // The call is only begun here, because its answer cannot come while the source loops. For the
  // same reason the id is chosen by the test: there is no response to take it from when the stop
  // is sent.
  auto call = agent_->StartCall(kEngine, "startFlow", json{{"id", "load"}, {"instance", loading}}.dump());
  ASSERT_TRUE(call.has_value()) << call.error().what();
  // The loader names the runtime as it hands it the source.
  ASSERT_TRUE(agent_->WaitForLogged({"loading resources", loading, "scripts"}));
  Stop(loading);
  std::vector<::tarvo::types::CallableResponse> responses;
  // Reading until the queue yields nothing more waits for the interrupted call to finish, and the
  // last response is the one that tells its outcome.
  while (auto r = call->queue->receive(call->context)) {
    responses.push_back(*r);
  }
  call->end();
  ASSERT_FALSE(responses.empty());
  EXPECT_NE(responses.back().Status, ::tarvo::types::CallableStatusSuccess) << responses.back().Msg;
  EXPECT_TRUE(agent_->WaitForLogged({"failed to create flow instance", "failed to load sources"}));
  EXPECT_TRUE(StateReached("load", loading, "cancelled"));
  // Creating the instance did fail, yet because a stop caused it the run must end as cancelled and
  // never be shown as failed.
  EXPECT_EQ(agent_->Logged({"update flow state", loading, R"("state":"failed")"}), 0u);

  // The engine drops its runs after their last state is logged, so the list is polled until it is
  // empty before threads are counted.
  ASSERT_TRUE(Eventually([&] { return engine->GetRunningFlowData().empty(); }, kTestWait));
  // Every interpreter thread of the three flows has ended.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 1, .fds = 1}));
}

}  // namespace
}  // namespace tarvo::flow::providers::js
