// Flows that build flows, in the whole agent: a JavaScript flow pushed in
// "cadencia" builds a visual-script graph of native nodes with the
// visualscript classes, compiles it with a node library into a flow folder
// with the flow builder and publishes the folder to the stand-in "platform"
// component; the folder, pushed back as a definition, runs on the
// visual-script runtime to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/components/int/flow-engine/flow_e2e_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/platform/component.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::flow_engine {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::Sha256Hex;

constexpr const char* kEngine = "flow-engine";
constexpr const char* kRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr const char* kStream = "/marmalade.v1.TelemetryGateway/SendTelemetry";

// The node schemas of the built flow, compiled in as a library document of
// their own (the builder writes schemas only for embedded graphs).
const char* kLibrary = R"({"nodes":{
  "Delay":{"namespace":"flow-control","construct":"construct_node_delay",
           "fi":{"delay":{"entry":"delay","args":["duration"]}},"fo":{"done":{}},
           "bi":{"duration":{"kind":"Duration","default":5}}},
  "Notify":{"namespace":"notification","construct":"construct_node_notification_warn",
            "fi":{"emit":{"entry":"emit","args":["title","content","app"]}},"fo":{"done":{}},
            "bi":{"title":{"kind":"string"},"content":{"kind":"string"},"app":{"kind":"string","default":"app"}}}},
  "graphs":{}})";

// start -> delay -> notify -> done, built by the script; `graph` names it
// and `publish` says whether the script publishes what it compiled.
std::string BuilderScript(const std::string& graph, bool publish) {
  return fmt::format(R"(
    const {{ $ld, $ConstructClass }} = require('loader');
    const make = (ctx, cls) => $ConstructClass(ctx, 'visualscript.construct_class_' + cls, null);
    $ld.registerCallable(null, 'app.main', (ctx) => {{
      const g = make(ctx, 'Graph');
      g.Init(ctx, '{0}');
      const start = make(ctx, 'Port');
      start.Init(ctx, 'start');
      g.AddForwardInput(ctx, start);
      const done = make(ctx, 'Port');
      done.Init(ctx, 'done');
      g.AddForwardOutput(ctx, done);
      const wait = make(ctx, 'Node');
      wait.Init(ctx, 'Delay');
      wait.Default(ctx, 'duration', 1);
      g.AddNode(ctx, wait);
      const note = make(ctx, 'Node');
      note.Init(ctx, 'Notify');
      note.Default(ctx, 'title', 'Built');
      note.Default(ctx, 'content', 'by a flow');
      note.Position(ctx, 400, 0);
      g.AddNode(ctx, note);
      g.ConnectForward(ctx, start, wait.Port(ctx, 'delay'));
      g.ConnectForward(ctx, wait.Port(ctx, 'done'), note.Port(ctx, 'emit'));
      g.ConnectForward(ctx, note.Port(ctx, 'done'), done);
      const spec = make(ctx, 'Specification');
      spec.AddGraph(ctx, g);

      const fb = $ConstructClass(ctx, 'flow-builder.construct_class_FlowBuilder', null);
      fb.addFile(ctx, fb.createFile(ctx, 'nodes.graph', 'visualscript', {1}));
      fb.addFile(ctx, spec);
      fb.flowName(ctx, 'Built Flow');
      let folder;
      try {{
        folder = fb.compile(ctx, '{0}/start');
      }} catch (e) {{
        return 'compile: ' + e.message;
      }}
      if (!{2}) return folder;
      try {{
        return fb.publish(ctx, folder) + ' ' + folder;
      }} catch (e) {{
        return 'publish: ' + e.message;
      }}
    }});
  )",
                     graph, json(kLibrary).dump(), publish ? "true" : "false");
}

json Inline(const std::string& path, const std::string& data, const std::string& type) {
  return {{"hash", Sha256Hex(data)}, {"path", path}, {"type", type}, {"data", data}};
}

json ScriptFlow(const std::string& script) {
  const std::string manifest =
      json{{"signals", {{"main", {{"entry", json::array({"app", "main"})}, {"args", json::array()}}}}},
           {"options", {{"allowMultipleInstances", true}}},
           {"resources", json::array({{{"path", "main.js"}, {"provider", "js"}, {"runtime", "scripts"}}})}}
          .dump();
  return {{"name", "builder"},
          {"resources", {{"manifest.json", Inline("manifest.json", manifest, "Manifest")},
                         {"main.js", Inline("main.js", script, "js")}}}};
}

class FlowBuilderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    flow::testpackages::AddTestPackages();
    record_ = std::make_shared<platform::Record>();
    auto started = AgentHarness::Start({.kinds = {platform::Definition(record_)}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-fb");
    std::filesystem::create_directories(agent_->directory().file("cache"));
    ASSERT_TRUE(agent_->PushSettings({{{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", kEngine}, {"enabled", true}},
                                      {{"id", "platform"}, {"enabled", true}}})
                    .has_value());
    for (const char* key : {"telemetry-sender:telemetry-sender", "flow-engine:flow-engine", "platform:platform",
                            "service-router-out:service-router-out", "events:events"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }
  void TearDown() override { agent_.reset(); }

  void PushFlows(const json& flows) { testutil::PushFlowGroup(*agent_, kEngine, flows, std::to_string(++version_)); }
  void Subscribe(const std::vector<std::string>& sources) {
    ASSERT_TRUE(testutil::SubscribeAhead(agent_->platform(), sources));
  }
  std::vector<marmalade::v1::TelemetryMessage> Received(const std::string& source) {
    return ::tarvo::testing::ReceivedFrom(agent_->platform(), kStream, source);
  }
  // Starts a run (traced, so its return is published) and waits for it to
  // complete; what its main entry returned.
  json Run(const std::string& flow, const std::string& instance) {
    const std::string topic = "/flow-engine/flows/" + flow + "/" + instance + "/return";
    Subscribe({topic});
    auto r = testutil::CallOfAFlowOnceSubscribed(
        *agent_, kEngine, "startFlow",
        json{{"id", flow}, {"instance", instance}, {"settings", {{"tracing", true}}}}.dump(), {topic});
    if (!r || r->empty() || r->back().Status != ::tarvo::types::CallableStatusSuccess) {
      ADD_FAILURE() << (r ? (r->empty() ? "no response" : r->back().Msg) : r.error().what());
      return nullptr;
    }
    // A run is compute-bound (the builder's scripts run under the
    // sanitizers), so its end is waited for while it goes on logging.
    EXPECT_TRUE(::tarvo::testing::EventuallyWhileProgressing(
        [&] { return agent_->Logged({"update flow state", instance, R"("state":"completed")"}) > 0; },
        [&] { return agent_->Logged({instance}); }))
        << instance;
    if (!Eventually([&] { return !Received(topic).empty(); }, kTestWait)) {
      ADD_FAILURE() << "no return of " << instance;
      return nullptr;
    }
    return json::parse(Received(topic).front().payload(), nullptr, false);
  }

  std::shared_ptr<platform::Record> record_;
  std::unique_ptr<AgentHarness> agent_;
  int version_ = 0;
};

TEST_F(FlowBuilderEndToEnd, AFlowBuildsCompilesAndPublishesAGraphFlowThatRuns) {
  tarvo::testing::TempDir tmp;
  const tarvo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  PushFlows({{"builder", ScriptFlow(BuilderScript("built", true))}});
  const json ret = Run("builder", "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(ret.is_object()) << ret;
  EXPECT_TRUE(ret["err"].is_null()) << ret;
  const std::string val = ret.value("val", "");
  ASSERT_TRUE(val.starts_with("Built Flow " + tmp.path() + "/")) << val;
  const std::string folder = val.substr(11);

  // The platform got the request, and the folder was there to read.
  const auto requests = record_->Requests();
  ASSERT_EQ(requests.size(), 1U);
  const json payload = json::parse(requests[0].payload);
  EXPECT_EQ(payload["name"], "Built Flow");
  EXPECT_EQ(payload["flowId"], "built-flow");
  EXPECT_TRUE(payload["description"].get<std::string>().starts_with("Generated by builder on ")) << payload;
  EXPECT_EQ(payload["path"], folder);
  EXPECT_EQ(payload["templateType"], "blank");
  EXPECT_EQ(requests[0].entries, (std::vector<std::string>{"built.graph", "manifest.json", "nodes.graph"}));
  const json manifest = json::parse(requests[0].manifest);
  EXPECT_EQ(manifest["main"], json::array({"built", "start"}));
  EXPECT_EQ(manifest["resources"],
            json::parse(R"([{"path":"nodes.graph","provider":"visualscript","runtime":"","options":[]},
                            {"path":"built.graph","provider":"visualscript","runtime":"","options":[]}])"));
  const std::string doc = tarvo::testing::ReadFile(folder + "/built.graph");
  ASSERT_TRUE(doc.ends_with("}\n"));
  EXPECT_EQ(json::parse(doc)["graphs"]["built"]["fc"].size(), 3U);

  // The compiled folder as a definition of its own: the graph runs to its
  // end and its notification node speaks.
  // The subscriptions are live once the engine's list of runs arrives.
  Subscribe({"/events/notify", "/flow-engine/flows"});
  ASSERT_TRUE(Eventually([&] { return Received("/flow-engine/flows").size() >= 2; }, kTestWait));
  json resources = json::object();
  for (const std::string name : {"manifest.json", "nodes.graph", "built.graph"}) {
    resources[name] = Inline(name, tarvo::testing::ReadFile(folder + "/" + name),
                             name == "manifest.json" ? "Manifest" : "visualscript");
  }
  PushFlows({{"builder", ScriptFlow(BuilderScript("built", true))},
             {"built-flow", {{"name", "Built Flow"}, {"resources", resources}}}});
  const json built = Run("built-flow", "fedcba9876543210fedcba9876543210");
  ASSERT_TRUE(built.is_object()) << built;
  EXPECT_TRUE(built["err"].is_null()) << built;
  ASSERT_TRUE(Eventually([&] { return !Received("/events/notify").empty(); }, kTestWait));
  const auto note = Received("/events/notify").front();
  EXPECT_EQ(note.meta().at("event.action.notify.title"), "Built");
  EXPECT_EQ(note.meta().at("event.action.notify.content"), "by a flow\n${$robot.project}.${$robot.callsign}");
}

TEST_F(FlowBuilderEndToEnd, ARefusingPlatformAndANameOutsideTheFolderFailTheScriptsCall) {
  tarvo::testing::TempDir tmp;
  const tarvo::testing::ScopedEnv tmpdir("TMPDIR", tmp.path());
  record_->Refuse("platform says no");
  PushFlows({{"refused", ScriptFlow(BuilderScript("built", true))},
             {"escape", ScriptFlow(BuilderScript("../x", false))}});
  const json refused = Run("refused", "00000000000000000000000000000001");
  ASSERT_TRUE(refused.is_object()) << refused;
  EXPECT_TRUE(refused.value("val", "").starts_with("publish: flow publish failed to call the publish service: "))
      << refused;
  EXPECT_EQ(record_->Requests().size(), 1U);

  // A run that compiles leaves no thread or descriptor behind.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const json escaped = Run("escape", "00000000000000000000000000000002");
  ASSERT_TRUE(escaped.is_object()) << escaped;
  EXPECT_TRUE(escaped.value("val", "").starts_with(
      "compile: flow compilation failed to save filespec: failed to create specification file "))
      << escaped;
  // Nothing outside the compile folders: only folders below TMPDIR, and no
  // "x.graph" in any of them or beside them.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp.path())) {
    EXPECT_NE(entry.path().filename(), "x.graph") << entry.path();
  }
  for (const auto& entry : std::filesystem::directory_iterator(tmp.path())) {
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/../x.graph"));
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 1, .fds = 1}));
}

}  // namespace
}  // namespace tarvo::kinds::flow_engine
