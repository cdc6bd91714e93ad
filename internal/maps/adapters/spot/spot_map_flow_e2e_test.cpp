// An Autowalk flow with a map, end to end: the flow's static map is the
// robot's own graph with its snapshots, and the walk's start loads it into a
// dynamic map whose "spot" adapter puts it onto the robot (the Spot component
// against the robot double) before the walk itself is loaded.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/adapters/spot/spot_graph_test_util.h"
#include "internal/maps/resources/archive_test_util.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_docking.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/spot/robot_double_navigation.h"
#include "testing/support/sha256.h"

namespace tarvo::maps::spot::flow_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::Sha256Hex;
namespace gn = bosdyn::api::graph_nav;
namespace rx = ::tarvo::kinds::service_receiver::testutil;
namespace sut = ::tarvo::kinds::spot::testutil;

// This id names the engine in the pushed settings and in the calls sent to it. The wait for
// "flow-engine:flow-engine" spells the same text out, so the two change together.
constexpr const char* kEngine = "flow-engine";

// The robot's graph as a static map archive: the map FromGraphNav makes of
// it, each snapshot reference carrying the hash of its bytes, which the
// archive holds as assets.
maps::resources::testutil::StaticMapArchive SiteOf(const gn::Graph& graph,
                                                   const std::map<std::string, std::string>& waypointSnapshots,
                                                   const std::map<std::string, std::string>& edgeSnapshots) {
  // A value-returning helper cannot use ASSERT_, so each failure here is recorded with ADD_FAILURE
  // and an empty archive is returned. The test then stops on its check that site.bytes is not
  // empty.
  auto made = FromGraphNav(Context::Background(), graph, "seed");
  if (!made) {
    ADD_FAILURE() << made.error().what();
    return {};
  }
  std::vector<std::pair<std::string, std::string>> assets;
  // Making a reference also stores its bytes as an asset, both under the MD5 of the same bytes, so
  // a reference in the map cannot name an asset that the archive lacks.
  const auto ref = [&](const std::string& id, const std::string& bytes) {
    assets.emplace_back("assets/" + strings::Md5Hex(bytes), bytes);
    return graph::NewExternalData(id, strings::Md5Hex(bytes), std::string(graph::kEncodingRaw));
  };
  Status set = (*made)->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    for (const auto& w : graph.waypoints()) {
      // The lookup relies on the converted map keeping each waypoint's id as its node id; a
      // waypoint without a node fails the whole helper.
      auto node = m.GetNode(w.id());
      if (!node) {
        return Fail(std::move(node.error()));
      }
      // The at() call throws for a snapshot id without bytes, so waypointSnapshots must hold an
      // entry for every waypoint of the graph.
      if (Status s = node->SetExternalData(kSnapshotKey, ref(w.snapshot_id(), waypointSnapshots.at(w.snapshot_id())));
          !s) {
        return s;
      }
    }
    // Edges are matched by the snapshot id they already carry, and those with no id or an unknown
    // one are passed over. Without this flag, an archive with no edge snapshots at all would only
    // show up much later, as missing uploads.
    bool found = false;
    m.Edges().Run([&](const graph::EdgeAccessor& e) {
      auto id = GetBDSnapshotIDAndHash(e).ID;
      if (!id.empty() && edgeSnapshots.contains(id)) {
        found = true;
        (void)e.SetExternalData(kSnapshotKey, ref(id, edgeSnapshots.at(id)));
      }
      return true;
    });
    return found ? Ok() : Fail("no edge carries a snapshot");
  });
  if (!set) {
    ADD_FAILURE() << set.error().what();
    return {};
  }
  // The map is written out only after the references are set, so its text, and the hash taken from
  // that text, cover them.
  auto text = (*made)->MarshalJSON();
  if (!text) {
    ADD_FAILURE() << text.error().what();
    return {};
  }
  // This hash is the MD5 of the map's JSON, not of the archive. It names the map's entry inside
  // the archive and is what the walk's options refer to as staticMapHash.
  maps::resources::testutil::StaticMapArchive out{"", strings::Md5Hex(*text)};
  assets.emplace(assets.begin(), "maps/" + out.hash, *text);
  out.bytes = maps::resources::testutil::MakeArchive(assets);
  return out;
}

// The Autowalk: dock 1, then the last waypoint.
std::string TourGraph() {
  // In each connection "i" is the input that is fed and "o" lists what feeds it: start leads to
  // dock.in, dock.out to go.in and go.out to the end. Parsing the literal before dumping it makes
  // a typing error throw here instead of surfacing as a flow that does not start.
  return json::parse(R"({"nodes": {}, "graphs": {"tour": {
    "fi": {"start": {}}, "fo": {"end": {}},
    "n": {"dock": {"name": "configureDock",
                   "defaults": {"dockingStationId": 1, "dockedWaypointId": "wp-0", "dockPrepPoseId": "wp-0"}},
          "go": {"name": "goTo", "defaults": {"waypointID": "wp-2"}}},
    "fc": [{"i": {"node": "dock", "port": "in"}, "o": [{"fi": "start"}]},
           {"i": {"node": "go", "port": "in"}, "o": [{"node": "dock", "port": "out"}]},
           {"i": {"fo": "end"}, "o": [{"node": "go", "port": "out"}]}]}}})")
      .dump();
}

// The visual script: the flow's entry starts the walk node once.
std::string MainGraph() {
  // The manifest's main entry, "main" and "start", names this graph and its input. The construct
  // name ends in "tour", the key of the graph in TourGraph, so renaming that graph means changing
  // it here too.
  return json::parse(R"({
    "nodes": {"Walk": {"namespace": "autowalk", "construct": "construct_node_tour",
                       "fi": {"start": {"entry": "start"}}, "fo": {"done": {}}}},
    "graphs": {"main": {"n": {"walk": {"name": "Walk"}}, "fi": {"start": {}},
                        "fc": [{"i": {"node": "walk", "port": "start"}, "o": [{"fi": "start"}], "b": true}]}}})")
      .dump();
}

// The hash is taken from the very text that is sent along, so a resource can be edited without
// updating a hash by hand.
json Inline(const std::string& path, const std::string& data, const std::string& type) {
  return {{"hash", Sha256Hex(data)}, {"path", path}, {"type", type}, {"data", data}};
}

// Two different hashes tie the walk to its map: staticMapHash is the MD5 of the map text inside
// the archive, while the "site.map" resource carries the SHA-256 of the whole archive.
json Definition(const maps::resources::testutil::StaticMapArchive& site) {
  // "lab" has to be the key of a dynamic map in the settings the test pushes, since this is the
  // map that the walk's start loads the static one into.
  const json options = json::array({{{"dynamicMapId", "lab"}, {"staticMapHash", site.hash}}});
  const std::string manifest =
      json{{"main", json::array({"main", "start"})},
           {"options", {{"allowMultipleInstances", true}}},
           {"resources", json::array({{{"path", "walks/tour.graph"}, {"provider", "spot"}, {"runtime", "walks"},
                                       {"options", options}},
                                      {{"path", "site.map"}, {"provider", "map"}, {"runtime", "maps"}},
                                      {{"path", "main.graph"}, {"provider", "visualscript"}}})}}
          .dump();
  // Three resources travel inside the definition. The archive is given by link and size only, so
  // the agent has to fetch it from the path that the test serves.
  return {{"name", "tour"},
          {"resources",
           {{"manifest.json", Inline("manifest.json", manifest, "Manifest")},
            {"walks/tour.graph", Inline("walks/tour.graph", TourGraph(), "spot")},
            {"site.map",
             {{"hash", Sha256Hex(site.bytes)}, {"path", "site.map"}, {"type", "map"}, {"contentLink", "/flows/site.map"},
              {"size", site.bytes.size()}}},
            {"main.graph", Inline("main.graph", MainGraph(), "visualscript")}}}};
}

// Only the id is set, which is enough to give each edge its own bytes, so a mix-up between two
// snapshots would show in the comparison.
std::string EdgeSnapshot(const std::string& id) {
  gn::EdgeSnapshot snapshot;
  snapshot.set_id(id);
  return snapshot.SerializeAsString();
}

// The robot's map writes and the walk's load, in the order the robot got them.
std::vector<std::string> MapAndWalkCalls(const ::tarvo::testing::RobotDouble& robot) {
  std::vector<std::string> out;
  for (const auto& c : robot.Calls()) {
    // Downloads and localisation calls of the same service are left out, because their number and
    // timing would make an exact comparison of the list unstable.
    const bool graphNav = c.method.starts_with("/bosdyn.api.graph_nav.GraphNavService/") &&
                          (c.method.find("Upload") != std::string::npos || c.method == ::tarvo::testing::kGraphNavClearGraph);
    if (graphNav || c.method == ::tarvo::testing::kAutowalkLoad) {
      // Only the part after the last slash is kept, so
      // "/bosdyn.api.graph_nav.GraphNavService/UploadGraph" becomes "UploadGraph".
      out.push_back(c.method.substr(c.method.rfind('/') + 1));
    }
  }
  return out;
}

// One agent and one robot double serve two starts of the same flow. The first has to upload the
// map and play to its end; its counts of loads and uploads are then the baseline that the refused
// second start must leave unchanged.
TEST(SpotMapFlowEndToEnd, TheWalksStartPutsTheFlowsMapOntoTheRobotBeforeTheWalkAndAFailedUploadFailsTheStart) {
  sut::Robot spot;
  // A fatal assertion inside a helper returns only from that helper. The wrapper ends the test as
  // well, so nothing below runs on a robot that did not start.
  ASSERT_NO_FATAL_FAILURE(sut::StartRobot(spot));
  // Off its dock, so the start neither undocks nor docks it.
  auto docking = ::tarvo::testing::DockingModel::Install(*spot.robot);
  // Localised at the first waypoint once the fiducial localisation settled.
  auto nav = ::tarvo::testing::NavigationModel::Install(*spot.robot);
  gn::GetLocalizationStateResponse localized;
  // "wp-0" is a waypoint of the chain graph and also the docked waypoint of the tour, so the three
  // have to agree.
  localized.mutable_localization()->set_waypoint_id("wp-0");
  *localized.mutable_localization()->mutable_waypoint_tform_body() = testutil::Pose(0, 0, 0);
  *localized.mutable_localization()->mutable_seed_tform_body() = testutil::Pose(0, 0, 0);
  nav->SetLocalizationState(localized);
  // Three waypoints in a chain have two edges between them, which gives the three waypoint and two
  // edge snapshots expected in the call list below.
  const auto graph = testutil::ChainGraph(3);
  spot.map->SetSoftwareVersion(3, 3, 0);
  spot.map->SetGraph(graph);
  std::map<std::string, std::string> waypointSnapshots;
  std::map<std::string, std::string> edgeSnapshots;
  // The same bytes go to the robot double, into the archive and into the final comparison, so they
  // are kept by snapshot id instead of being made again.
  for (const auto& w : graph.waypoints()) {
    waypointSnapshots[w.snapshot_id()] = testutil::Snapshot(w.snapshot_id(), 3).SerializeAsString();
    spot.map->SetWaypointSnapshot(w.snapshot_id(), waypointSnapshots[w.snapshot_id()]);
  }
  for (const auto& e : graph.edges()) {
    edgeSnapshots[e.snapshot_id()] = EdgeSnapshot(e.snapshot_id());
    spot.map->SetEdgeSnapshot(e.snapshot_id(), edgeSnapshots[e.snapshot_id()]);
  }
  const auto site = SiteOf(graph, waypointSnapshots, edgeSnapshots);
  ASSERT_FALSE(site.bytes.empty());

  std::unique_ptr<::tarvo::testing::AgentHarness> agent;
  ASSERT_NO_FATAL_FAILURE(sut::StartAgent(agent, *spot.robot));
  // The handler holds a reference to site, which is declared before the agent and so outlives it.
  // It is registered before the flow is pushed, as the fetch may begin as soon as the definition
  // arrives.
  agent->platform().rest().Handle("GET", "/flows/site.map", [&site](const ::tarvo::testing::HttpRequest&) {
    return ::tarvo::testing::HttpResponse{200, site.bytes, "application/octet-stream", {}};
  });
  std::filesystem::create_directories(agent->directory().file("cache"));
  const json map = {
      {"id", "map"},
      {"enabled", true},
      {"settings",
       {{"dynamicMaps",
         {{"lab", {{"adapters", {{"nav", {{"enabled", true}, {"type", "spot"}, {"settings", json::object()}}}}}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(sut::PushSpotSettings(
      *agent, json::array({sut::SpotEntry(*spot.robot), sut::ReceiverEntry(), {{"id", kEngine}, {"enabled", true}}, map})));
  // Both components have to run before the flow is pushed: the engine is asked for its definitions
  // next, and the walk's start needs the map component.
  for (const char* key : {"map:map", "flow-engine:flow-engine"}) {
    ASSERT_TRUE(agent->WaitForState(key, "running")) << key;
  }
  ASSERT_TRUE(agent->PushGroup("cadencia", {{"flows", {{"tour", Definition(site)}}}}, "1").has_value());
  // A successful push does not yet mean that the engine has taken the definition in, so it is
  // polled until it lists exactly one flow.
  ASSERT_TRUE(Eventually([&] {
    auto defs = agent->Call(kEngine, "getDefinitions", "");
    return defs && !defs->empty() && json::parse(defs->back().Payload, nullptr, false).size() == 1;
  }, kTestWait));
  // The map archive is fetched into the flow resources before a flow starts.
  const std::filesystem::path fetched =
      std::filesystem::path(dependency::Get<::tarvo::types::Paths>(agent->context())->Cache()) / "flow-resources" /
      Sha256Hex(site.bytes);
  // The file is named by the archive's SHA-256, the same value the definition gives as the
  // resource's hash.
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(fetched); }, kTestWait));
  // The returned text covers only the request to start. It reads COMPLETE_SUCCESS for the second
  // instance too, although that flow fails afterwards, so the outcome has to be read through
  // reached.
  const auto start = [&](const std::string& instance) {
    return rx::PlatformCall(*agent, "start-" + instance, kEngine, "startFlow",
                            json{{"id", "tour"}, {"instance", instance}}.dump(), kTestWait)
        .first;
  };
  // The state is looked up in the agent's log by instance, so the first flow's record cannot
  // satisfy a wait for the second.
  const auto reached = [&](const std::string& instance, const std::string& state) {
    return agent->Logged({"update flow state", instance, R"("state":")" + state + "\""}) > 0;
  };
  // The localisation settles and the walk is played on the agent's clock:
  // it is moved on until the condition holds, the robot's answers in flight
  // first.
  core::ScopedManualClock clock;
  // Each pass polls for 20 ms of real time, gives open answers up to 200 ms and then moves the
  // clock by one second. That makes at most 60 passes, or 60 seconds on the agent's clock, and the
  // final done() covers what the last step set off.
  const auto until = [&](const std::function<bool()>& done) {
    for (auto moved = 0ms; moved < 60s; moved += 1s) {
      if (Eventually(done, 20ms)) {
        return true;
      }
      (void)Eventually([&] { return spot.robot->Answering() == 0; }, 200ms);
      clock.Advance(1s);
    }
    return done();
  };

  // The start loads the map into "lab", whose adapter clears the robot's
  // graph at the load's clear; the upload clears it again, then sends the
  // graph and every snapshot, all before the walk is loaded.
  const std::string first = "0123456789abcdef0123456789abcdef";
  ASSERT_EQ(start(first), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(until([&] { return !spot.robot->Calls(::tarvo::testing::kAutowalkLoad).empty(); }))
      << ::testing::PrintToString(MapAndWalkCalls(*spot.robot));
  // The lists are compared whole, so a snapshot sent twice, a missing one or a walk loaded too
  // early all fail here.
  EXPECT_EQ(MapAndWalkCalls(*spot.robot),
            (std::vector<std::string>{"ClearGraph", "ClearGraph", "UploadGraph", "UploadWaypointSnapshot",
                                      "UploadWaypointSnapshot", "UploadWaypointSnapshot", "UploadEdgeSnapshot",
                                      "UploadEdgeSnapshot", "LoadAutowalk"}));
  // This one is an ASSERT because the next line reads element 0.
  ASSERT_EQ(spot.map->GraphUploads().size(), 1u);
  EXPECT_TRUE(testutil::SameGraph(graph, spot.map->GraphUploads()[0].graph()));
  EXPECT_EQ(spot.map->WaypointSnapshots(), waypointSnapshots);
  EXPECT_EQ(spot.map->EdgeSnapshots(), edgeSnapshots);
  // The walk plays to its end and the flow with it.
  ASSERT_TRUE(until([&] { return !spot.robot->Calls(::tarvo::testing::kMissionPlay).empty(); }));
  // Success is reported only once the play call has been seen, so it ends this walk and is not set
  // before there is a mission to finish.
  spot.runner->SetStatus(bosdyn::api::mission::State::STATUS_SUCCESS);
  EXPECT_TRUE(until([&] { return reached(first, "completed"); }));

  // The robot refuses the graph: the start fails with its text and the walk
  // is not loaded.
  const auto loads = spot.robot->Calls(::tarvo::testing::kAutowalkLoad).size();
  // The error is queued after the first flow has completed, so it is the second start's upload
  // that receives it.
  spot.robot->Enqueue(::tarvo::testing::kGraphNavUploadGraph,
                      ::tarvo::testing::RobotDouble::Reply::Error(14, "graph store unavailable"));
  const std::string second = "1123456789abcdef0123456789abcdef";
  ASSERT_EQ(start(second), "result COMPLETE_SUCCESS");
  EXPECT_TRUE(until([&] { return reached(second, "failed"); }));
  // The robot's own text must appear in the record of the failed load, so the cause is not lost on
  // its way up.
  EXPECT_GT(agent->Logged({"error loading static map for autowalk", "graph store unavailable"}), 0u);
  // The counts are read after the flow has reached "failed". The refused upload does not add to
  // GraphUploads either, which stays at the one from the first start.
  EXPECT_EQ(spot.robot->Calls(::tarvo::testing::kAutowalkLoad).size(), loads);
  EXPECT_EQ(spot.map->GraphUploads().size(), 1u);
  // The clock is declared after the agent and would be destroyed before it, so the agent is ended
  // here, while the manual clock is still in place.
  sut::ResetAgent(agent);
}

}  // namespace
}  // namespace tarvo::maps::spot::flow_e2e
