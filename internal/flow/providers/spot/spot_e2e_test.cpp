// Autowalk flows in the whole agent: a definition pushed in "cadencia" with
// a static map, an Autowalk graph and a visual script that starts the walk
// node twice in one run (a patrol loop), started and stopped by the platform
// through the service receiver. The stand-in Spot component answers the
// robot's services and records every call; the test plays the robot's part
// by calling the walk's report services through the agent's service router
// and reads the flow's mission report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/autowalk/walks.pb.h"
#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/flow-engine/component.h"
#include "internal/components/int/flow-engine/flow_e2e_test_util.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/flow/providers/native/reporting/reporting.h"
#include "internal/flow/types/value.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "internal/maps/resources/archive_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/kinds/spot-standin/component.h"
#include "testing/support/process_resources.h"
#include "testing/support/sha256.h"

namespace tarvo::flow::providers::spot {
namespace {

namespace aw = bosdyn::api::autowalk;
namespace rx = ::tarvo::kinds::service_receiver::testutil;
using nlohmann::json;
using ::testing::ElementsAre;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::Sha256Hex;

// Serves as the component id in the settings, the target of platform calls and the caller name for
// the service router. The "/flow-engine/" prefix that the tests cut from service URIs has to match
// it.
constexpr const char* kEngine = "flow-engine";
// The stream that SetUp waits for, because the mission report reaches the platform's side through
// telemetry.
constexpr const char* kTelemetryRegister = "/marmalade.v1.TelemetryGateway/RegisterSender";
// The flow's static map: an archive the platform serves at /flows/yard.map.
const maps::resources::testutil::StaticMapArchive& Site() {
  // A function-local static, so one archive backs the served bytes, the size in the definition and
  // both hashes. Building it anew for each call could let them drift apart.
  static const auto site = maps::resources::testutil::MakeStaticMapArchive("yard");
  return site;
}

// Gives the element as base64 of its serialized protobuf, the form the graph's "encoded" default
// takes. The id "gauge-1" comes back later as the key under which the report's Gauge step holds
// its data.
std::string GaugeElement() {
  aw::Element e;
  e.set_name("Gauge");
  e.set_id("gauge-1");
  e.mutable_target()->mutable_navigate_to()->set_destination_waypoint_id("wp-gauge");
  e.mutable_action()->mutable_data_acquisition();
  return strings::Base64Encode(e.SerializeAsString());
}

// The Autowalk: dock 5, a waypoint, then the gauge reading.
std::string PatrolGraph() {
  // In "fc" each entry names one input under "i" and the list of outputs feeding it under "o", so
  // the chain reads start, dock, go, gauge, end. Each input has one source here; the branch case
  // below adds a second one to entry 1. Parsing and dumping again makes a malformed edit of the
  // literal throw at once.
  return json::parse(R"({"nodes": {}, "graphs": {"patrol": {
    "fi": {"start": {}}, "fo": {"end": {}},
    "n": {"dock": {"name": "configureDock",
                   "defaults": {"dockingStationId": 5, "dockedWaypointId": "wp-dock", "dockPrepPoseId": "wp-prep"}},
          "go": {"name": "goTo", "defaults": {"waypointID": "wp-1"}},
          "gauge": {"name": "element", "defaults": {"encoded": ")" + GaugeElement() + R"("}}},
    "fc": [{"i": {"node": "dock", "port": "in"}, "o": [{"fi": "start"}]},
           {"i": {"node": "go", "port": "in"}, "o": [{"node": "dock", "port": "out"}]},
           {"i": {"node": "gauge", "port": "in"}, "o": [{"node": "go", "port": "out"}]},
           {"i": {"fo": "end"}, "o": [{"node": "gauge", "port": "out"}]}]}}})")
      .dump();
}

// The visual script: a loop of two ticks, each starting the walk node, whose
// "done" calls the stand-in's mark (which waits for the test); after the
// loop the flow waits until it is stopped. Without the loop the flow's entry
// starts the walk once and ends with it (a failed start fails the flow).
std::string MainGraph(bool loop) {
  // The position of the entries in "fc" matters to the code below: 0 runs the loop, 1 starts the
  // walk on each tick, 2 calls the mark on "done", 3 enters the delay after the loop. The default
  // count of 2 is what gives the tests their second run.
  json doc = json::parse(R"({
    "nodes": {
      "Walk": {"namespace": "autowalk", "construct": "construct_node_patrol",
               "fi": {"start": {"entry": "start"}}, "fo": {"done": {}}},
      "For": {"namespace": "flow-control", "construct": "construct_ForNode",
              "fi": {"run": {"entry": "run", "args": ["count"]}}, "fo": {"tick": {}, "done": {}},
              "bi": {"count": {"kind": "uint64", "default": 2}}},
      "Mark": {"namespace": "messaging", "construct": "construct_node_call_service_sync",
               "fi": {"call": {"entry": "call_sync", "args": ["uri", "payload", "meta"]}}, "fo": {"done": {}},
               "bi": {"uri": {"kind": "TarvoURI", "default": "/spot/test/mark"},
                      "payload": {"kind": "interface{}"}, "meta": {"kind": "map[string]string"}}},
      "Delay": {"namespace": "flow-control", "construct": "construct_node_delay",
                "fi": {"delay": {"entry": "delay", "args": ["duration"]}}, "fo": {"done": {}},
                "bi": {"duration": {"kind": "Duration", "default": 3600000}}}},
    "graphs": {"main": {
      "n": {"loop": {"name": "For"}, "walk": {"name": "Walk"}, "mark": {"name": "Mark"}, "rest": {"name": "Delay"}},
      "fi": {"start": {}},
      "fc": [{"i": {"node": "loop", "port": "run"}, "o": [{"fi": "start"}], "b": true},
             {"i": {"node": "walk", "port": "start"}, "o": [{"node": "loop", "port": "tick"}], "b": true},
             {"i": {"node": "mark", "port": "call"}, "o": [{"node": "walk", "port": "done"}], "b": true},
             {"i": {"node": "rest", "port": "delay"}, "o": [{"node": "loop", "port": "done"}], "b": true}]}}})");
  // Drops the loop and the delay together with their connections, since a connection may not name
  // a node that is gone. Only walk and mark remain.
  if (!loop) {
    json& main = doc["graphs"]["main"];
    // The new connection list copies entry 2 (walk "done" to mark "call") out of the old list
    // before the assignment replaces it. Moving that entry in the literal above means changing
    // this index too.
    main["n"] = {{"walk", {{"name", "Walk"}}}, {"mark", {{"name", "Mark"}}}};
    main["fc"] = json::array({main["fc"][2], {{"i", {{"node", "walk"}, {"port", "start"}}},
                                              {"o", json::array({{{"fi", "start"}}})}, {"b", true}}});
  }
  return doc.dump();
}

// For resources whose content travels inside the definition. The hash is computed from the same
// data, so changed content always gets a matching hash.
json Inline(const std::string& path, const std::string& data, const std::string& type) {
  return {{"hash", Sha256Hex(data)}, {"path", path}, {"type", type}, {"data", data}};
}

// The walk resource comes first, so its first load finds no static map and
// the loader's next pass loads it.
json Definition(const std::string& walk, bool loop = true) {
  // The option uses the archive's own hash field, which the tests also expect as the walk's map
  // name and in the load log. The resource entry further down uses the SHA-256 of the bytes, which
  // names the fetched file. Keep the two apart when editing.
  const json options = json::array({{{"dynamicMapId", "yard"}, {"staticMapHash", Site().hash}}});
  // The manifest is itself a resource, so it is dumped to text and embedded as data. Its "main"
  // pair selects the graph "main" and its entry "start", both of which MainGraph has to provide in
  // either form.
  const std::string manifest =
      json{{"main", json::array({"main", "start"})},
           {"options", {{"allowMultipleInstances", true}}},
           {"resources", json::array({{{"path", "walks/patrol.graph"}, {"provider", "spot"}, {"runtime", "walks"},
                                       {"options", options}},
                                      {{"path", "yard.map"}, {"provider", "map"}, {"runtime", "maps"}},
                                      {{"path", "main.graph"}, {"provider", "visualscript"}}})}}
          .dump();
  // Unlike its three neighbours, yard.map carries a content link and a size in place of data, so
  // the agent has to fetch it over HTTP from the handler that SetUp installs under the same path.
  return {{"name", "patrol"},
          {"resources",
           {{"manifest.json", Inline("manifest.json", manifest, "Manifest")},
            {"walks/patrol.graph", Inline("walks/patrol.graph", walk, "spot")},
            {"yard.map",
             {{"hash", Sha256Hex(Site().bytes)}, {"path", "yard.map"}, {"type", "map"}, {"contentLink", "/flows/yard.map"},
              {"size", Site().bytes.size()}}},
            {"main.graph", Inline("main.graph", MainGraph(loop), "visualscript")}}}};
}

// What one start causes, in order, when the robot is not docked: control first, then the docking
// question, localization, and the walk itself. The last entry comes from the script's Mark node,
// not from the provider. The compile is missing because it belongs to the load and happens once,
// however often the walk is started.
const std::vector<std::string> kUndockedRun = {"estop/register",
                                               "lease/acquire",
                                               "docking/getDockingState",
                                               "graphnav/localizeToNearestFiducial",
                                               "autowalk/load",
                                               "autowalk/startAutowalk",
                                               "test/mark"};

class SpotFlowEndToEnd : public ::testing::Test {
 protected:
  // Brings the agent up in dependency order: record, harness, identity, map handler, settings,
  // running components, open streams. The fatal assertions end the setup at the first step that
  // fails.
  void SetUp() override {
    robot_ = std::make_shared<kinds::spot_standin::Record>();
    auto started = AgentHarness::Start(
        {.kinds = {kinds::spot_standin::Definition(robot_)}, .timing = {}});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-spot");
    // Installed before any definition is pushed, because the push is what leads the agent to fetch
    // the archive.
    agent_->platform().rest().Handle("GET", "/flows/yard.map", [](const ::tarvo::testing::HttpRequest&) {
      return ::tarvo::testing::HttpResponse{200, Site().bytes, "application/octet-stream", {}};
    });
    std::filesystem::create_directories(agent_->directory().file("cache"));
    ASSERT_TRUE(agent_->PushSettings({{{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}},
                                      {{"id", "telemetry-sender"},
                                       {"enabled", true},
                                       {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                      {{"id", kEngine}, {"enabled", true}},
                                      {{"id", "map"},
                                       {"enabled", true},
                                       {"settings", {{"dynamicMaps", {{"yard", json::object()}}}}}},
                                      {{"id", "spot-standin"}, {"enabled", true}, {"settings", {{"name", "spot"}}}}})
                    .has_value());
    // The keys are component id and instance name, so the renamed ones read "service-receiver:rx"
    // and "spot-standin:spot". The outgoing service router is awaited as well although the
    // settings above do not list it.
    for (const char* key : {"service-receiver:rx", "telemetry-sender:telemetry-sender", "flow-engine:flow-engine",
                            "map:map", "spot-standin:spot", "service-router-out:service-router-out"}) {
      ASSERT_TRUE(agent_->WaitForState(key, "running")) << key;
    }
    // A running component need not have its stream open yet. Platform calls need the receiver's
    // stream and the report check needs the telemetry stream, so both are awaited before a test
    // begins.
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(rx::kRegister, 1, kTestWait));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kTelemetryRegister, 1, kTestWait));
    ASSERT_TRUE(rx::KeepServiceStreamAlive(*agent_));
  }
  void TearDown() override {
    // Whatever still waits in the stand-in's mark may answer.
    for (int i = 0; i < 4; ++i) {
      robot_->marks->send(Context::Background(), 0);
    }
    agent_.reset();
  }

  // Returns once the map archive is on disk, so a following startFlow does not race the download.
  void PushFlows(const json& flows) {
    // Each push carries a new version string: the failure test pushes five times and so sends "1"
    // to "5".
    ASSERT_NO_FATAL_FAILURE(
        kinds::flow_engine::testutil::PushFlowGroup(*agent_, kEngine, flows, std::to_string(++version_)));
    // The map archive is fetched into the flow resources before a flow starts.
    const std::filesystem::path fetched =
        std::filesystem::path(dependency::Get<::tarvo::types::Paths>(agent_->context())->Cache()) / "flow-resources" /
        Sha256Hex(Site().bytes);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(fetched); }, kTestWait));
  }
  // The static map's loads into "yard" so far.
  std::size_t Loads() { return agent_->Logged({"successfully loaded map", Site().hash}); }
  // The counter keeps request ids distinct, as in "startFlow-1" and "stopFlow-2". The returned
  // text only covers the call itself: a startFlow can complete with success and the flow still
  // fail afterwards, which is why tests also wait for the state.
  std::string PlatformCall(const std::string& service, const json& request) {
    return rx::PlatformCall(*agent_, service + "-" + std::to_string(++calls_), kEngine, service, request.dump(), kTestWait)
        .first;
  }
  // Matches on the instance id as well as the state, so each start in a test needs an id of its
  // own; otherwise a state logged for an earlier run would satisfy the wait.
  bool StateReached(const std::string& instance, const std::string& state) {
    return agent_->WaitForLogged({"update flow state", instance, R"("state":")" + state + "\""});
  }
  // Waits until the stand-in has seen n calls.
  bool CallsReach(std::size_t n) {
    // Accepts more than n calls, so it only synchronizes. The tests compare the whole list
    // afterwards to catch an extra or misplaced call.
    return Eventually([&] { return robot_->Services().size() >= n; }, kTestWait);
  }
  // Looked up on each use instead of being kept, so the fixture holds no reference to the engine
  // that could outlast the agent.
  std::shared_ptr<kinds::flow_engine::C> Engine() {
    return ::tarvo::testing::FindInstance<kinds::flow_engine::C>(agent_->context(), kEngine);
  }
  // Null when the engine is not found or the instance has no report variable, so callers assert on
  // the pointer before they read the steps.
  std::unique_ptr<native::reporting::MissionReport> Report(const std::string& instance) {
    auto engine = Engine();
    if (engine == nullptr) {
      return nullptr;
    }
    auto v = engine->GetBlackboardVariable(instance, native::reporting::kMissionReportKey);
    return v ? native::reporting::ReportFromValue(*v) : nullptr;
  }
  // Plays the walk's report elements as the robot does: each report
  // service is called through the agent's service router.
  void PlayReports(const aw::Walk& walk) {
    // Goes in element order, because the reports build on one another: a step's start comes before
    // its data and its success. Elements without a remote call are the robot's real actions and
    // have nothing to play.
    for (const auto& e : walk.elements()) {
      if (!e.action().has_remote_grpc()) {
        continue;
      }
      // The first input of the remote call holds the service URI as a constant string; the robot
      // would hand it back when it reaches the element.
      const std::string uri = e.action().remote_grpc().inputs(0).value().constant().string_value();
      // Guards the cut in the next line, which drops a fixed number of characters:
      // "/flow-engine/a/b" becomes "a/b", the name relative to the engine.
      ASSERT_TRUE(uri.starts_with("/flow-engine/")) << uri;
      auto r = agent_->Call(kEngine, uri.substr(std::string("/flow-engine/").size()), "");
      ASSERT_TRUE(r.has_value()) << e.name() << ": " << r.error().what();
      // The last response decides, and reading it from an empty list would be undefined, hence the
      // fatal check first.
      ASSERT_FALSE(r->empty());
      EXPECT_EQ(r->back().Status, ::tarvo::types::CallableStatusSuccess) << e.name() << ": " << r->back().Msg;
    }
  }
  // Searches from the newest record back, so after a second start it yields that start's walk.
  // With no match it records a failure and returns an empty walk; fatal assertions cannot be used
  // in a function that returns a value.
  aw::Walk LastWalk(const std::string& service) {
    aw::Walk walk;
    const auto walks = robot_->Walks();
    for (auto it = walks.rbegin(); it != walks.rend(); ++it) {
      if (it->service == service) {
        EXPECT_TRUE(walk.ParseFromString(it->payload));
        return walk;
      }
    }
    ADD_FAILURE() << "no walk given to " << service;
    return walk;
  }

  std::shared_ptr<kinds::spot_standin::Record> robot_;
  std::unique_ptr<AgentHarness> agent_;
  // Counts the pushes of one test; the fixture is built anew for each test, so it starts from zero
  // again.
  int version_ = 0;
  int calls_ = 0;
};

// Follows one flow through both ticks. The mark holds the flow after each walk start, which gives
// the test a fixed point at which to inspect the calls, play the reports and then let the loop go
// on.
TEST_F(SpotFlowEndToEnd, APatrolRunsTheWalkTwiceAndItsReportServicesFillTheMissionReportBothTimes) {
  PushFlows({{"patrol", Definition(PatrolGraph())}});
  // The test chooses the instance id itself, so the globals topic is known and can be subscribed
  // to before the flow exists.
  const std::string instance = "0123456789abcdef0123456789abcdef";
  const std::string globalsTopic = "/flow-engine/flows/patrol/" + instance + "/globals";
  ASSERT_TRUE(kinds::flow_engine::testutil::SubscribeAhead(agent_->platform(), {globalsTopic}));
  // Taken with the agent running and the flow pushed but not started, so the comparison at the end
  // measures what the flow itself left behind.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "patrol"}, {"instance", instance}}), "result COMPLETE_SUCCESS");

  // The walk was compiled at load, the first start ran the sequence and
  // "done" reached the mark.
  ASSERT_TRUE(CallsReach(1 + kUndockedRun.size()));
  // One compile from the load plus the seven calls of an undocked run makes the eight awaited
  // above. The flow is now waiting in the mark, so the list no longer grows while it is compared.
  std::vector<std::string> first = {"autowalk/compile"};
  first.insert(first.end(), kUndockedRun.begin(), kUndockedRun.end());
  EXPECT_EQ(robot_->Services(), first);
  const aw::Walk compiled = LastWalk("autowalk/compile");
  const aw::Walk loaded = LastWalk("autowalk/load");
  // The robot must be given exactly the walk that was checked at load, including the URIs of its
  // report services.
  EXPECT_EQ(compiled.SerializeAsString(), loaded.SerializeAsString());
  std::vector<std::string> names;
  for (const auto& e : loaded.elements()) {
    names.push_back(e.name());
  }
  // Three elements for the waypoint, four for the gauge because it also reports data, and three
  // for the dock. The dock node is first in the graph, yet its return leg closes the walk.
  EXPECT_THAT(names, ElementsAre("Go to Waypoint: wp-1 - Report Step Start", "Go to Waypoint: wp-1",
                                 "Go to Waypoint: wp-1 - Report Step Success", "Gauge - Report Step Start", "Gauge",
                                 "Gauge - Report Step Data", "Gauge - Report Step Success",
                                 "Return to Dock 5 - Report Step Start", "Return to Dock 5",
                                 "Return to Dock 5 - Report Step Success"));
  EXPECT_EQ(loaded.map_name(), Site().hash);
  EXPECT_EQ(loaded.mission_name(), "patrol");
  // Fatal, since the next line reads the first dock.
  ASSERT_EQ(loaded.docks_size(), 1);
  EXPECT_EQ(loaded.docks(0).dock_id(), 5u);
  // The static map was loaded into the dynamic map before the run.
  ASSERT_EQ(Loads(), 1u);
  // Asks the map component directly, so the load is proven by the map's content and not only by
  // the log line. The settings declared "yard" empty; the nodes come from the archive.
  auto yard = agent_->Call("map", "dynamicMaps/yard/get", R"({"mode": "monolithic"})");
  ASSERT_TRUE(yard.has_value() && !yard->empty());
  EXPECT_EQ(json::parse(yard->back().Payload)["map"]["nodes"].size(), 3u);

  // The flow's mission report is open (as a flow's script opens it with
  // "reporting.report_mission_start"); the robot then plays the walk.
  native::reporting::MissionReport open;
  open.Name = "patrol";
  // The agent has to know the subscriber before the variables change, so that the change is sent
  // to a reader that is already there.
  ASSERT_TRUE(::tarvo::testing::WaitForSubscribers(agent_->context(), {globalsTopic}));
  // An ordinary global beside the report, to show that publishing the report does not displace the
  // flow's other variables. It only shares its name with the map.
  ASSERT_TRUE(Engine()->SetBlackboardVariable(instance, "yard", types::Value::Of(std::string("east"))));
  ASSERT_TRUE(Engine()->SetBlackboardVariable(instance, native::reporting::kMissionReportKey,
                                              native::reporting::ReportValue(open)));
  ASSERT_NO_FATAL_FAILURE(PlayReports(loaded));
  // The platform reads the report's steps beside the flow's other globals.
  ASSERT_TRUE(Eventually([&] {
    // Looks at the newest message only, as earlier ones may show a report with steps still open.
    // The wait repeats until a message satisfies every condition.
    const auto got = ::tarvo::testing::ReceivedFrom(agent_->platform(), ::tarvo::testing::kTelemetryStream,
                                                   globalsTopic);
    if (got.empty()) {
      return false;
    }
    // Parses without exceptions: unreadable text gives a discarded value, which is no object, and
    // the wait simply goes on.
    const json globals = json::parse(got.back().payload(), nullptr, false);
    if (!globals.is_object() || globals.value("yard", "") != "east" || !globals.contains("missionReport")) {
      return false;
    }
    const json& r = globals["missionReport"];
    std::vector<std::string> steps;
    for (const auto& step : r.value("steps", json::array())) {
      // Steps that have started but not succeeded are left out, so the comparison below holds only
      // once all three steps are finished and in order.
      if (step.value("succeeded", false)) {
        steps.push_back(step.value("name", ""));
      }
    }
    // The order of these conditions matters. The step names are compared first, which proves there
    // are at least three steps before index 1 is read; on a const JSON value a missing index would
    // be undefined behaviour.
    return r.value("name", "") == "patrol" &&
           steps == std::vector<std::string>{"Go to Waypoint: wp-1", "Gauge", "Return to Dock 5"} &&
           r["steps"][1]["dataUUIDs"].contains("gauge-1");
  }, kTestWait));
  // Reads the same report from the blackboard, which checks the stored value independently of its
  // published JSON form.
  auto report = Report(instance);
  ASSERT_NE(report, nullptr);
  ASSERT_EQ(report->Steps.size(), 3u);
  EXPECT_EQ(report->Steps[0].Name, "Go to Waypoint: wp-1");
  EXPECT_EQ(report->Steps[1].Name, "Gauge");
  EXPECT_TRUE(report->Steps[1].DataUUIDs.contains("gauge-1"));
  EXPECT_EQ(report->Steps[2].Name, "Return to Dock 5");
  for (const auto& s : report->Steps) {
    EXPECT_TRUE(s.Succeeded) << s.Name;
  }
  // Each report service answered its one call.
  auto again = agent_->Call(kEngine, loaded.elements(0).action().remote_grpc().inputs(0).value().constant()
                                         .string_value().substr(std::string("/flow-engine/").size()), "");
  // A router error, an empty answer and a non-success status all count as the service being used
  // up; only a successful final response would fail this.
  EXPECT_FALSE(again.has_value() && !again->empty() && again->back().Status == ::tarvo::types::CallableStatusSuccess);

  // The loop's second tick starts the same walk again: its report services
  // are there again for the robot.
  robot_->Clear();
  // Answers the held mark and so lets the loop reach its second tick. The record was cleared
  // beforehand, so the list that follows contains the second run alone.
  robot_->marks->send(Context::Background(), 1);
  // Seven calls this time, not eight: the second start reuses the loaded walk and does not compile
  // again.
  ASSERT_TRUE(CallsReach(kUndockedRun.size()));
  EXPECT_EQ(robot_->Services(), kUndockedRun);
  // Equal bytes mean equal report URIs, so the walk kept from the first run can be played again.
  EXPECT_EQ(LastWalk("autowalk/load").SerializeAsString(), loaded.SerializeAsString());
  ASSERT_NO_FATAL_FAILURE(PlayReports(loaded));
  report = Report(instance);
  ASSERT_NE(report, nullptr);
  // The report was never closed between the runs, so the second playing appends to it: 3 + 3 = 6,
  // with indices 3 to 5 belonging to the second run.
  ASSERT_EQ(report->Steps.size(), 6u);
  EXPECT_EQ(report->Steps[3].Name, "Go to Waypoint: wp-1");
  EXPECT_TRUE(report->Steps[5].Succeeded);

  // No report service of the walk outlives the flow, nor do its threads.
  robot_->marks->send(Context::Background(), 2);
  // The second mark has been answered, so the loop is finished and the flow sits in its delay. It
  // ends only through this call, hence the state "cancelled".
  EXPECT_EQ(PlatformCall("stopFlow", {{"instance", instance}}), "result COMPLETE_SUCCESS");
  EXPECT_TRUE(StateReached(instance, "cancelled"));
  for (const auto& e : loaded.elements()) {
    if (e.action().has_remote_grpc()) {
      auto gone = agent_->Call(
          kEngine, e.action().remote_grpc().inputs(0).value().constant().string_value().substr(std::string("/flow-engine/").size()), "");
      EXPECT_FALSE(gone.has_value() && !gone->empty() &&
                   gone->back().Status == ::tarvo::types::CallableStatusSuccess)
          << e.name();
    }
  }
  // Allows one thread and one file descriptor above the baseline and waits for the counts to
  // settle, since threads may end shortly after the state is logged.
  EXPECT_TRUE(::tarvo::testing::BackToBaseline(baseline, kTestWait, {.threads = 1, .fds = 1}));
}

// Covers the docked branch on the first tick and cancellation in the middle of a start on the
// second.
TEST_F(SpotFlowEndToEnd, ADockedRobotIsUndockedBeforeItLocalizesAndStopFlowEndsAHeldLocalization) {
  PushFlows({{"patrol", Definition(PatrolGraph())}});
  // Set before the start, because the docking state is asked during the run and not at load.
  robot_->SetDocked(true);
  const std::string instance = "1123456789abcdef0123456789abcdef";
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "patrol"}, {"instance", instance}}), "result COMPLETE_SUCCESS");
  // The seven calls of an undocked run, plus the compile, plus the undocking: nine.
  ASSERT_TRUE(CallsReach(9));
  EXPECT_EQ(robot_->Services(),
            (std::vector<std::string>{"autowalk/compile", "estop/register", "lease/acquire", "docking/getDockingState",
                                      "docking/undock", "graphnav/localizeToNearestFiducial", "autowalk/load",
                                      "autowalk/startAutowalk", "test/mark"}));

  // The second tick finds the robot off its dock; its localization is held
  // until the flow is stopped.
  robot_->Clear();
  // The hold has to be in place before the mark is answered; otherwise the second run could pass
  // its localization before the hold applies.
  robot_->Hold("graphnav/localizeToNearestFiducial");
  robot_->marks->send(Context::Background(), 1);
  ASSERT_TRUE(Eventually([&] { return robot_->Holding() == 1; }, kTestWait));
  EXPECT_EQ(PlatformCall("stopFlow", {{"instance", instance}}), "result COMPLETE_SUCCESS");
  EXPECT_TRUE(StateReached(instance, "cancelled"));
  // The held call must end through the flow's cancelled context, as nothing in the test releases
  // it.
  EXPECT_TRUE(Eventually([&] { return robot_->Holding() == 0; }, kTestWait));
  // The list stops at the localization: a start cut off there must not go on to load or start the
  // walk.
  EXPECT_EQ(robot_->Services(), (std::vector<std::string>{"estop/register", "lease/acquire", "docking/getDockingState",
                                                          "graphnav/localizeToNearestFiducial"}));
}

// Works from the latest failure to the earliest: first a start that fails on the robot, then loads
// that fail in the graph conversion, then a load that fails in the compile.
TEST_F(SpotFlowEndToEnd, FailuresOfTheStandInAndBadGraphsFailTheFlowWithTheirTexts) {
  // A refused lease fails the start; the E-Stop stays registered and the
  // map is not loaded.
  PushFlows({{"patrol", Definition(PatrolGraph(), false)}});
  // Set after the push and before the start; the compile at load is unaffected, so the flow gets
  // as far as taking control.
  robot_->Refuse("lease/acquire", "lease is held by another client");
  const std::string refused = "2123456789abcdef0123456789abcdef";
  EXPECT_EQ(PlatformCall("startFlow", {{"id", "patrol"}, {"instance", refused}}), "result COMPLETE_SUCCESS");
  EXPECT_TRUE(StateReached(refused, "failed"));
  // The first text is the provider's wrapping, the second the service's own message. Both are
  // expected, so neither layer may swallow the cause.
  EXPECT_TRUE(agent_->WaitForLogged({"error acquiring control: error acquiring lease: ",
                                     "unable to acquire lease; err: lease is held by another client"}));
  EXPECT_EQ(robot_->Services(), (std::vector<std::string>{"autowalk/compile", "estop/register", "lease/acquire"}));
  // The static map is loaded only after control of the robot is gained, so a refused lease leaves
  // the dynamic map untouched.
  EXPECT_EQ(Loads(), 0u);

  // Graphs the conversion or the robot refuses fail the load.
  robot_->Clear();
  json branch = json::parse(PatrolGraph());
  // Entry 1 feeds the input of "go", which already has the dock as its source. With the gauge's
  // output added it has two, the number at the end of the expected text.
  branch["graphs"]["patrol"]["fc"][1]["o"].push_back({{"node", "gauge"}, {"port", "out"}});
  // The name goes into the flow's name and the failure messages, the walk is the graph resource to
  // load, and the text is the part of the logged error that identifies the case.
  struct Case {
    std::string name;
    std::string walk;
    std::string text;
  };
  // The last case swaps the encoded element for another string, leaving the graph itself valid, so
  // the failure comes from decoding the element. It relies on PatrolGraph giving the same text on
  // each call, since the position is found in one copy and used in another.
  const std::vector<Case> cases = {
      {"garbage", "{not json", "error extracting autowalk graphs: error creating dependency graph"},
      {"branch", branch.dump(),
       "multiple outputs detected on forward connection for autowalk graph: 2"},
      {"undecodable", std::string(PatrolGraph()).replace(PatrolGraph().find(GaugeElement()), GaugeElement().size(), "QUJD"),
       "failed to unmarshal element"},
  };
  int n = 0;
  for (const auto& c : cases) {
    PushFlows({{"bad-" + c.name, Definition(c.walk)}});
    // Builds ids such as "30234..." and "31234...", 32 characters like the others. A single digit
    // keeps that length for up to ten cases.
    const std::string instance = "3" + std::to_string(n++) + "23456789abcdef0123456789abcdef";
    (void)PlatformCall("startFlow", {{"id", "bad-" + c.name}, {"instance", instance}});
    // The state and the log decide here; the result of the start call is dropped because the
    // failure belongs to loading the flow's sources.
    EXPECT_TRUE(StateReached(instance, "failed")) << c.name;
    EXPECT_TRUE(agent_->WaitForLogged({"error loading sources", c.text})) << c.name;
  }
  // The graph is valid again, so the conversion passes and the load gets as far as the robot's own
  // check.
  robot_->Refuse("autowalk/compile", "waypoint wp-1 is not in the map");
  PushFlows({{"patrol", Definition(PatrolGraph())}});
  const std::string uncompiled = "4123456789abcdef0123456789abcdef";
  (void)PlatformCall("startFlow", {{"id", "patrol"}, {"instance", uncompiled}});
  EXPECT_TRUE(StateReached(uncompiled, "failed"));
  // Three layers of one error: the loader's, the provider's two wrappings around the call, and the
  // service's message with the robot's reason.
  EXPECT_TRUE(agent_->WaitForLogged({"error loading sources",
                                     "error compiling autowalk: error calling compile autowalk service: ",
                                     "failed to compile autowalk: waypoint wp-1 is not in the map"}));
  // None of these robot calls got past the compile.
  for (const auto& s : robot_->Services()) {
    // The record was last cleared before the bad graphs, so this covers those loads too: a failed
    // load must never lead to registering the E-Stop, taking the lease or moving the robot.
    EXPECT_EQ(s, "autowalk/compile");
  }
}

}  // namespace
}  // namespace tarvo::flow::providers::spot
