// The robot's GraphNav map in a dynamic map, end to end: the Spot component
// against the robot double publishes the robot's graph, and a map's "spot"
// adapter mirrors it with its snapshots.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "internal/maps/adapters/spot/spot_graph_test_util.h"
#include "internal/maps/resources/resources.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/support/process_resources.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/spot/robot_double_navigation.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/spot/robot_double_robot_state.h"

namespace tarvo::maps::spot {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::Eventually;
namespace fs = std::filesystem;
namespace sut = ::tarvo::kinds::spot::testutil;

// Runs the agent with the Spot component and a map against a robot double and checks both
// directions of the mirroring. The first test follows the graph from robot to map through a cut
// download, a changed snapshot, an emptied graph and the map's removal. The second follows edits
// and loaded maps from the map to the robot, along with the live pose and the terrain. The checks
// rest on the map's JSON content, the agent's log and the calls the double recorded. Both tests
// fill the double before the agent starts, and take over the clock once the map runs, since later
// progress depends on moving it.
constexpr int kWaypoints = 20;

// The map's content as "dynamicMaps/lab/get" answers it.
json MapContent(::tarvo::testing::AgentHarness& agent) {
  auto answer = agent.Call("map", "dynamicMaps/lab/get", json{{"mode", "monolithic"}}.dump());
  // A failed call or an unexpected number of answers gives null, which the polling conditions read
  // as "not there yet" instead of ending the test.
  if (!answer || answer->size() != 1) {
    return json();
  }
  // Parsing runs without exceptions: broken text gives a discarded value, which is not an object,
  // and so ends as null too.
  const json got = json::parse((*answer)[0].Payload, nullptr, false);
  return got.is_object() ? got.value("map", json()) : json();
}

// The stored hash of every waypoint whose snapshot is stored.
std::map<std::string, std::string> StoredWaypoints(const json& map) {
  std::map<std::string, std::string> out;
  if (!map.is_object() || !map.contains("nodes")) {
    return out;
  }
  for (const auto& [id, node] : map["nodes"].items()) {
    if (node.value("type", "") != "bd.spot.waypoint.v1") {
      continue;
    }
    const json ref = node.value("externalData", json::object()).value("bdSnapshot", json());
    // A reference counts only with a hash of 32 characters. A waypoint whose reference is absent
    // or still lacks its hash is left out, which is how the tests tell a mirrored waypoint from
    // one with a stored snapshot.
    if (ref.is_object() && ref.value("hash", "").size() == 32) {
      out[id] = ref.value("hash", "");
    }
  }
  return out;
}

// An edge snapshot holding nothing but its id, as the bytes the double hands out for a download.
std::string EdgeSnapshot(const std::string& id) {
  bosdyn::api::graph_nav::EdgeSnapshot snapshot;
  snapshot.set_id(id);
  return snapshot.SerializeAsString();
}

std::size_t StoredEdges(const json& map) {
  std::size_t n = 0;
  if (!map.is_object() || !map.contains("edges")) {
    return n;
  }
  for (const auto& [id, edge] : map["edges"].items()) {
    const json ref = edge.value("externalData", json::object()).value("bdSnapshot", json());
    // The condition adds 0 or 1. is_object must come before the hash is read, because value()
    // throws on JSON that is not an object.
    n += edge.value("type", "") == "bd.spot.traversable.v1" && ref.is_object() && ref.value("hash", "").size() == 32;
  }
  return n;
}

// How often the robot was asked for each waypoint snapshot.
std::map<std::string, std::size_t> SnapshotDownloads(const ::tarvo::testing::RobotDouble& robot) {
  std::map<std::string, std::size_t> out;
  for (const auto& call : robot.Calls(::tarvo::testing::kGraphNavDownloadWaypointSnapshot)) {
    bosdyn::api::graph_nav::DownloadWaypointSnapshotRequest request;
    // Requests are counted by the snapshot id they carry; a call whose body does not parse is left
    // out.
    if (call.Request(request)) {
      ++out[request.waypoint_snapshot_id()];
    }
  }
  return out;
}

// The stages build on each other: the download counts taken after the retry are the baseline for
// the unchanged graph and for the single changed snapshot, and the first run of the map is the
// baseline for the resource check at the end.
TEST(SpotMapEndToEnd, TheRobotsGraphWithItsSnapshotsReachesTheMapAndAShortStreamIsRetried) {
  sut::Robot spot;
  ASSERT_NO_FATAL_FAILURE(sut::StartRobot(spot));
  const auto graph = testutil::ChainGraph(kWaypoints);
  // The robot's release (3.3) transfers graphs whole.
  spot.map->SetSoftwareVersion(3, 3, 0);
  spot.map->SetGraph(graph);
  for (const auto& w : graph.waypoints()) {
    std::vector<bosdyn::api::WorldObject> objects;
    if (w.id() == "wp-0") {
      // The one world object in the graph: object id 11 showing tag 301, which must turn up as
      // node "301" near the end of the retry stage.
      objects = {testutil::AprilTag(11, 301)};
    }
    spot.map->SetWaypointSnapshot(w.snapshot_id(), testutil::Snapshot(w.snapshot_id(), 3, objects).SerializeAsString());
  }
  for (const auto& e : graph.edges()) {
    spot.map->SetEdgeSnapshot(e.snapshot_id(), EdgeSnapshot(e.snapshot_id()));
  }
  // The last snapshot's stream ends after its first piece.
  spot.map->SetDownloadChunkBytes(64);
  // One piece of 64 bytes cannot hold the snapshot: its three points take 3 × 3 × 4 = 36 bytes,
  // and the id, the source names and the frame transforms come on top. The literal 19 is
  // kWaypoints - 1 and has to change along with it.
  spot.map->CutWaypointSnapshotAfter("snap-19", 1);

  std::unique_ptr<::tarvo::testing::AgentHarness> agent;
  ASSERT_NO_FATAL_FAILURE(sut::StartAgent(agent, *spot.robot));
  // The same settings without the map. Pushing them again later is what removes the map component.
  const json withoutMap = json::array({sut::SpotEntry(*spot.robot), sut::ReceiverEntry()});
  ASSERT_NO_FATAL_FAILURE(sut::PushSpotSettings(*agent, withoutMap));
  const json map = {
      {"id", "map"},
      {"enabled", true},
      {"settings",
       {{"dynamicMaps", {{"lab", {{"adapters", {{"nav", {{"enabled", true}, {"type", "spot"}, {"settings", json::object()}}}}}}}}}}}};
  ASSERT_TRUE(
      agent->PushSettings(json::array({sut::SpotEntry(*spot.robot), sut::ReceiverEntry(), map}), "2").has_value());
  ASSERT_TRUE(agent->WaitForState("map:map", "running"));

  // The graph is downloaded and published on the agent's clock: it is moved
  // on until the condition holds, the robot's answers in flight first.
  core::ScopedManualClock clock;
  const auto until = [&](const std::function<bool()>& done) {
    // Sixty steps of one second on the manual clock, with the condition tried before each step and
    // once more after the last. Waiting for the robot's open answers before advancing keeps a slow
    // reply from being overtaken by the clock.
    for (auto moved = 0ms; moved < 60s; moved += 1s) {
      if (Eventually(done, 20ms)) {
        return true;
      }
      (void)Eventually([&] { return spot.robot->Answering() == 0; }, 200ms);
      clock.Advance(1s);
    }
    return done();
  };
  // Exactly 19 of the 20 can be stored while the last stream is cut, so reaching this count means
  // the rest got through despite the failure.
  ASSERT_TRUE(until([&] { return StoredWaypoints(MapContent(*agent)).size() == kWaypoints - 1; }))
      << MapContent(*agent).dump().substr(0, 2000);
  const json first = MapContent(*agent);
  EXPECT_FALSE(StoredWaypoints(first).contains("wp-19")) << "the short stream stores nothing";
  // The waypoint itself comes with the graph, so it is in the map even though its snapshot failed;
  // the tiler needs the snapshot and must be missing.
  EXPECT_TRUE(first["nodes"].contains("wp-19"));
  EXPECT_FALSE(first["nodes"].contains("wp-19_voxels"));
  EXPECT_TRUE(agent->WaitForLogged({"error ingesting waypoint snapshots"}, 1, 5s));

  // The next graph retries it.
  spot.map->CutWaypointSnapshotAfter("snap-19", SIZE_MAX);
  // Waits for edges as well as waypoints: a chain of 20 waypoints has 19 edges, and the file and
  // download checks below need both sets complete.
  ASSERT_TRUE(until([&] {
    const json content = MapContent(*agent);
    return StoredWaypoints(content).size() == kWaypoints && StoredEdges(content) == kWaypoints - 1;
  }));
  const json full = MapContent(*agent);
  const auto stored = StoredWaypoints(full);
  auto dir = resources::DynamicDirPath(agent->context(), "lab");
  ASSERT_TRUE(dir) << dir.error().what();
  // Most of these snapshots differ in nothing but their id. Twenty distinct hashes show that no
  // two waypoints ended up sharing one file.
  std::set<std::string> hashes;
  for (const auto& [id, hash] : stored) {
    hashes.insert(hash);
    EXPECT_TRUE(fs::is_regular_file(fs::path(*dir) / hash)) << id;
    EXPECT_TRUE(full["nodes"].contains(id + "_voxels")) << id;
    EXPECT_EQ(full["nodes"][id + "_voxels"].value("type", ""), "voxels.tiler.v1");
  }
  EXPECT_EQ(hashes.size(), static_cast<std::size_t>(kWaypoints)) << "each snapshot its own file";
  // Looked up by the tag id 301 and not by the object id 11, which is only an attribute of the
  // node.
  EXPECT_EQ(full["nodes"].value("301", json()).value("type", ""), "bd.spot.object.v1") << "the AprilTag it saw";
  EXPECT_EQ(full["nodes"].value("seed", json()).value("type", ""), "FRAME");
  for (const auto& [id, edge] : full["edges"].items()) {
    const json ref = edge.value("externalData", json::object()).value("bdSnapshot", json());
    // Edges without a snapshot reference, such as the transform edges, are passed over.
    if (ref.is_object()) {
      EXPECT_TRUE(fs::is_regular_file(fs::path(*dir) / ref.value("hash", ""))) << id;
    }
  }
  // Each snapshot was downloaded once, the short one until it came whole.
  const auto perSnapshot = SnapshotDownloads(*spot.robot);
  ASSERT_EQ(perSnapshot.size(), static_cast<std::size_t>(kWaypoints));
  for (const auto& [id, times] : perSnapshot) {
    // Compares two truth values, so it checks both ways: snap-19 must have been asked for more
    // than once, and any other snapshot must not.
    EXPECT_EQ(times > 1, id == "snap-19") << id << " " << times;
  }

  // Later publications of the same graph download nothing.
  const auto downloads = spot.robot->Calls(::tarvo::testing::kGraphNavDownloadWaypointSnapshot).size();
  // The log count is taken along with the download count: an unchanged graph must not be reported
  // as new, and must not cause a download either.
  const auto published = agent->Logged({"new graph received"});
  // Twelve seconds on the manual clock give the component time to fetch and publish the same graph
  // again.
  for (int i = 0; i < 12; ++i) {
    (void)Eventually([&] { return spot.robot->Answering() == 0; }, 200ms);
    clock.Advance(1s);
  }
  EXPECT_EQ(spot.robot->Calls(::tarvo::testing::kGraphNavDownloadWaypointSnapshot).size(), downloads);
  EXPECT_EQ(spot.robot->Calls(::tarvo::testing::kGraphNavDownloadEdgeSnapshot).size(),
            static_cast<std::size_t>(kWaypoints - 1));
  EXPECT_EQ(agent->Logged({"new graph received"}), published);

  // A new snapshot of one waypoint: only that one is downloaded.
  auto changed = graph;
  // ChainGraph adds waypoints in order, so index 3 is wp-3. Its id stays the same and only the
  // snapshot it refers to changes.
  changed.mutable_waypoints(3)->set_snapshot_id("snap-3b");
  spot.map->SetWaypointSnapshot("snap-3b", testutil::Snapshot("snap-3b", 5).SerializeAsString());
  spot.map->SetGraph(changed);
  const auto snapshotOf = [&](const std::string& id) {
    const json ref = MapContent(*agent)["nodes"][id].value("externalData", json::object()).value("bdSnapshot", json());
    // Gives the snapshot id only once the hash is there too, so the wait below ends when the new
    // snapshot is stored and not when the new id first shows up.
    return ref.is_object() && ref.value("hash", "").size() == 32 ? ref.value("id", "") : std::string();
  };
  ASSERT_TRUE(until([&] { return snapshotOf("wp-3") == "snap-3b"; }));
  auto after = SnapshotDownloads(*spot.robot);
  EXPECT_EQ(after["snap-3b"], 1u);
  // With the new snapshot taken out, the counts must equal the earlier ones exactly; a second
  // download of an old snapshot would show as a higher number.
  after.erase("snap-3b");
  EXPECT_EQ(after, perSnapshot);

  // Content of another kind stays when the robot's graph empties.
  const auto call = [&](const std::string& service, const json& body) {
    auto answer = agent->Call("map", "dynamicMaps/lab/" + service, body.dump());
    // A service may answer several times; the last answer decides whether the call succeeded.
    return answer && !answer->empty() && answer->back().Status == types::CallableStatusSuccess;
  };
  // Two nodes and an edge that do not come from the robot, added while the robot's graph is still
  // in the map.
  ASSERT_TRUE(call("nodes/add", {{"id", "lidar"}, {"type", "FRAME"}}));
  ASSERT_TRUE(call("nodes/add", {{"id", "lidar_tile"}, {"type", "voxels.v1"}}));
  ASSERT_TRUE(call("edges/add", {{"type", "TRANSFORM"}, {"from", "lidar"}, {"to", "lidar_tile"}}));
  spot.map->SetGraph(bosdyn::api::graph_nav::Graph());
  // Exactly two nodes may remain, so waypoints, tilers, the tag's node and the seed frame must all
  // have gone. A failed read gives a size of 0 and keeps the wait going.
  ASSERT_TRUE(until([&] { return MapContent(*agent)["nodes"].size() == 2; }))
      << MapContent(*agent)["nodes"].dump().substr(0, 500);
  const json cleared = MapContent(*agent);
  EXPECT_TRUE(cleared["nodes"].contains("lidar"));
  EXPECT_TRUE(cleared["nodes"].contains("lidar_tile"));
  EXPECT_TRUE(agent->WaitForLogged({"empty graph received; clearing dynamic map"}, 1, 5s));

  // The map's end gives back its threads and descriptors: after a first
  // run, for what the kind makes once, a second run that mirrors the whole
  // graph again ends with what the first left.
  ASSERT_TRUE(agent->PushSettings(withoutMap, "3").has_value());
  ASSERT_TRUE(agent->WaitForGone("map:map"));
  const auto settle = [&] {
    // Four seconds on the manual clock, with the robot's answers finished before each step, let
    // work left over from the removed map run out before resources are counted.
    for (int i = 0; i < 4; ++i) {
      (void)Eventually([&] { return spot.robot->Answering() == 0; }, 200ms);
      clock.Advance(1s);
    }
  };
  settle();
  // Taken after a complete run and its removal, so what is created once and kept is already part
  // of the baseline.
  const auto baseline = ::tarvo::testing::ProcessResources::Now();
  const std::size_t ownBaseline = sut::OwnThreads();
  // The robot's graph was emptied above; without it the second run would have nothing to mirror
  // and the comparison would show little.
  spot.map->SetGraph(graph);
  ASSERT_TRUE(
      agent->PushSettings(json::array({sut::SpotEntry(*spot.robot), sut::ReceiverEntry(), map}), "4").has_value());
  ASSERT_TRUE(agent->WaitForState("map:map", "running"));
  ASSERT_TRUE(until([&] { return StoredEdges(MapContent(*agent)) == kWaypoints - 1; }));
  ASSERT_TRUE(agent->PushSettings(withoutMap, "5").has_value());
  ASSERT_TRUE(agent->WaitForGone("map:map"));
  const auto settled = [&] {
    // Two threads and two descriptors of slack allow for small variations between the runs.
    return sut::OwnThreads() <= ownBaseline + 2 && ::tarvo::testing::ProcessResources::Now().fds <= baseline.fds + 2;
  };
  bool back = false;
  // The clock keeps moving between the tries, since something that is still waiting on it could
  // not end otherwise.
  for (int i = 0; i < 20 && !back; ++i) {
    back = Eventually(settled, 200ms);
    clock.Advance(1s);
  }
  EXPECT_TRUE(back) << sut::OwnThreads() << " threads against " << ownBaseline << "; "
                    << ::tarvo::testing::ProcessResources::Now().ToString() << " against " << baseline.ToString();
  sut::ResetAgent(agent);
}

// Starts from a mirrored graph, so that an upload seen later can only come from an edit or a load.
// The numbers to expect follow from the chain of three: three waypoint snapshots and two edge
// snapshots for each upload.
TEST(SpotMapEndToEnd, EditsAndLoadedMapsGoOntoTheRobotAndTheLivePoseFollowsIt) {
  sut::Robot spot;
  ASSERT_NO_FATAL_FAILURE(sut::StartRobot(spot));
  const auto graph = testutil::ChainGraph(3);
  spot.map->SetSoftwareVersion(3, 3, 0);
  spot.map->SetGraph(graph);
  for (const auto& w : graph.waypoints()) {
    spot.map->SetWaypointSnapshot(w.snapshot_id(), testutil::Snapshot(w.snapshot_id(), 3).SerializeAsString());
  }
  for (const auto& e : graph.edges()) {
    spot.map->SetEdgeSnapshot(e.snapshot_id(), EdgeSnapshot(e.snapshot_id()));
  }
  // Localized at (2, 1, 0) in the seed frame; the vision frame 0.3 m ahead
  // of the body.
  auto nav = ::tarvo::testing::NavigationModel::Install(*spot.robot);
  bosdyn::api::graph_nav::GetLocalizationStateResponse localized;
  *localized.mutable_localization()->mutable_seed_tform_body() = testutil::Pose(2, 1, 0);
  nav->SetLocalizationState(localized);
  bosdyn::api::RobotState state;
  state.mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_OFF);
  // SetEdge takes the child first: vision hangs below body at x = 0.3, and body is the root, with
  // an empty parent name. The 0.3 is read back from the live pose's edge to vision.
  testutil::SetEdge(*state.mutable_kinematic_state()->mutable_transforms_snapshot(), "vision", "body",
                    testutil::Pose(0.3, 0, 0));
  testutil::SetEdge(*state.mutable_kinematic_state()->mutable_transforms_snapshot(), "body", "", testutil::Pose(0, 0, 0));
  spot.state->SetState(state);
  // The ground ahead as the robot's grids: 4 × 4 cells of two heights, the
  // last four cells not valid; the grids' frame hangs from the vision frame,
  // which the body's own snapshot places.
  const auto grid = [](const std::string& type, const std::vector<std::int16_t>& values,
                       const std::vector<std::int32_t>& counts, int side = 4) {
    auto g = ::tarvo::testing::RunLengthGrid(type, side, side, values, counts);
    testutil::SetEdge(*g.mutable_transforms_snapshot(), "vision", "body", testutil::Pose(0.3, 0, 0));
    return g;
  };
  // Values and run lengths go in pairs: 1 for 12 cells and then 0 for 4, which makes the 4 × 4 =
  // 16 cells of the grid.
  auto valid = grid("terrain_valid", {1, 0}, {12, 4});
  valid.set_cell_value_scale(0);
  valid.set_cell_value_offset(0);
  // The height runs are eight cells of -40 and eight of 20. Laid over the validity runs, that
  // leaves eight low cells and four high ones, with the last four high cells not valid.
  spot.perception->LocalGrids({"terrain", "terrain_valid"}, {}, {grid("terrain", {-40, 20}, {8, 8}), valid});

  std::unique_ptr<::tarvo::testing::AgentHarness> agent;
  ASSERT_NO_FATAL_FAILURE(sut::StartAgent(agent, *spot.robot));
  const json map = {
      {"id", "map"},
      {"enabled", true},
      {"settings",
       {{"dynamicMaps",
         {{"lab", {{"adapters", {{"nav", {{"enabled", true}, {"type", "spot"}, {"settings", json::object()}}}}}}}}}}}};
  ASSERT_NO_FATAL_FAILURE(
      sut::PushSpotSettings(*agent, json::array({sut::SpotEntry(*spot.robot), sut::ReceiverEntry(), map})));
  ASSERT_TRUE(agent->WaitForState("map:map", "running"));
  // The robot takes a graph only from the lease holder.
  const auto lease = sut::PlatformCalls(*agent, "lease-1", "lease/acquire", "{}");
  ASSERT_FALSE(lease.empty());
  ASSERT_EQ(lease.back(), "result COMPLETE_SUCCESS");
  core::ScopedManualClock clock;
  const auto until = [&](const std::function<bool()>& done) {
    // Half-second steps up to the same 60 seconds, so up to 120 steps here.
    for (auto moved = 0ms; moved < 60s; moved += 500ms) {
      if (Eventually(done, 20ms)) {
        return true;
      }
      (void)Eventually([&] { return spot.robot->Answering() == 0; }, 200ms);
      clock.Advance(500ms);
    }
    return done();
  };
  // Gives null for an edge that is not in the map, which the is_null checks below rely on.
  const auto edge = [&](const std::string& id) { return MapContent(*agent)["edges"].value(id, json()); };
  // The stored edges show that the graph and its snapshots are in, and the vision node shows that
  // the live pose has been written; the checks that follow read both parts.
  ASSERT_TRUE(until([&] {
    const json content = MapContent(*agent);
    return StoredEdges(content) == 2 && content["nodes"].contains("vision");
  })) << MapContent(*agent)["nodes"].dump().substr(0, 1500);
  const json live = edge("TRANSFORM_seed_to_spot-pose-seed-live")["data"]["TransformMatrix"];
  ASSERT_TRUE(live.is_array() && live.size() == 16) << live.dump();
  // The matrix is 16 numbers row by row, so the translation is at indexes 3, 7 and 11. The
  // localization (2, 1, 0) therefore gives 2 at index 3 and 1 at index 7.
  EXPECT_DOUBLE_EQ(live[3].get<double>(), 2);
  EXPECT_DOUBLE_EQ(live[7].get<double>(), 1);
  const json vision = edge("TRANSFORM_spot-pose-seed-live_to_vision")["data"]["TransformMatrix"];
  ASSERT_TRUE(vision.is_array() && vision.size() == 16) << vision.dump();
  EXPECT_DOUBLE_EQ(vision[3].get<double>(), 0.3);
  EXPECT_TRUE(spot.map->GraphUploads().empty()) << "mirroring uploads nothing";
  // The terrain below the vision frame.
  ASSERT_TRUE(until([&] { return MapContent(*agent)["nodes"].contains("bd.spot.localgrids.terrain"); }));
  const json terrain = MapContent(*agent)["nodes"]["bd.spot.localgrids.terrain"];
  EXPECT_EQ(terrain["data"]["cfg"], (json{{"octreeDepth", 3}, {"octreeResolution", 0.03}, {"refreshOctree", true}}))
      << terrain.dump();
  EXPECT_FALSE(edge("TRANSFORM_vision_to_bd.spot.localgrids.terrain").is_null());
  EXPECT_FALSE(edge("bd.spot.observation.v1_spot-pose-seed-live_to_bd.spot.localgrids.terrain").is_null());
  // A grid claiming 2^16 × 2^16 cells is refused before anything is made of it.
  spot.perception->LocalGrids({"terrain", "terrain_valid"}, {},
                              {grid("terrain", {1}, {1}, 1 << 16), valid});
  // The claim is 65536 × 65536 = 4294967296 cells, against the 4194304 (2048 × 2048) named in the
  // message. The grid's data is a single run of one cell, so only its stated size is large.
  ASSERT_TRUE(until([&] { return agent->Logged({"failed to convert local grid to points", "4194304 cells"}) > 0; }));

  // An operator's edit of a waypoint goes onto the robot with every snapshot.
  const auto call = [&](const std::string& service, const json& body) {
    auto answer = agent->Call("map", "dynamicMaps/lab/" + service, body.dump());
    return answer && !answer->empty() && answer->back().Status == types::CallableStatusSuccess;
  };
  ASSERT_TRUE(call("nodes/set/data/byKey", {{"id", "wp-1"}, {"key", "label"}, {"value", "dock"}}));
  // Edge snapshots are the last thing an upload sends, as the order checked after the load shows.
  // Once both have arrived, the counts below are final.
  ASSERT_TRUE(until([&] {
    return spot.robot->Calls(::tarvo::testing::kGraphNavUploadEdgeSnapshot).size() == 2;
  }));
  ASSERT_EQ(spot.map->GraphUploads().size(), 1u);
  // The label belongs to the map alone. SameGraph also compares annotations, so this would fail if
  // the edit leaked into the graph that the robot gets.
  EXPECT_TRUE(testutil::SameGraph(graph, spot.map->GraphUploads()[0].graph()));
  EXPECT_EQ(spot.robot->Calls(::tarvo::testing::kGraphNavUploadWaypointSnapshot).size(), 3u);
  const auto stored = spot.map->WaypointSnapshots();
  for (const auto& w : graph.waypoints()) {
    bosdyn::api::graph_nav::WaypointSnapshot back;
    ASSERT_TRUE(stored.contains(w.snapshot_id()) && back.ParseFromString(stored.at(w.snapshot_id()))) << w.id();
    EXPECT_EQ(back.point_cloud().num_points(), 3) << "rebuilt from the tiler: " << w.id();
    // Three points of three 4-byte floats make 36 bytes, the size the robot's own snapshot had.
    EXPECT_EQ(back.point_cloud().data().size(), 36u) << w.id();
  }

  // An edit outside the Spot part does not.
  const auto ends = agent->Logged({"transaction end event detected"});
  ASSERT_TRUE(call("nodes/add", {{"id", "lidar"}, {"type", "FRAME"}}));
  ASSERT_TRUE(call("nodes/set/data/byKey", {{"id", "lidar"}, {"key", "label"}, {"value", "roof"}}));
  // Two edits, two ends of a transaction. Waiting for both means the adapter has seen them before
  // the check that no upload followed; checking earlier would pass without proving anything.
  ASSERT_TRUE(Eventually([&] { return agent->Logged({"transaction end event detected"}) >= ends + 2; }, 10s));
  EXPECT_EQ(spot.map->GraphUploads().size(), 1u);

  // Lost: the live pose goes.
  nav->SetLocalizationState(bosdyn::api::graph_nav::GetLocalizationStateResponse());
  ASSERT_TRUE(until([&] { return !MapContent(*agent)["nodes"].contains("spot-pose-seed-live"); }));
  EXPECT_TRUE(MapContent(*agent)["nodes"].contains("vision"));

  // The map saved and loaded again: the load answers once the robot has the
  // graph and every snapshot, cleared first at the load's clear and again by
  // the upload itself.
  auto saved = agent->Call("map", "staticMaps/save", json{{"dynamicMapId", "lab"}}.dump());
  ASSERT_TRUE(saved && !saved->empty() && saved->back().Status == types::CallableStatusSuccess);
  // The hash in the answer names the saved map, and both loads below use it as their source.
  const std::string hash = json::parse(saved->back().Payload).value("hash", "");
  const auto graphNavCalls = [&] {
    std::vector<std::string> out;
    for (const auto& c : spot.robot->Calls()) {
      if (c.method.starts_with("/bosdyn.api.graph_nav.GraphNavService/") && c.method.find("Upload") != std::string::npos) {
        // Keeps the part after the last slash, so
        // "/bosdyn.api.graph_nav.GraphNavService/UploadGraph" becomes "UploadGraph". Downloads and
        // other calls are ignored, which leaves the order of clears and uploads.
        out.push_back(c.method.substr(c.method.rfind('/') + 1));
      } else if (c.method == ::tarvo::testing::kGraphNavClearGraph) {
        out.push_back("ClearGraph");
      }
    }
    return out;
  };
  // The edit above has already caused uploads. Their number is remembered so that they can be cut
  // off the front of the list after the load.
  const auto before = graphNavCalls().size();
  // The test does not move the manual clock while it waits here, so the load has to finish without
  // help from it.
  auto loaded = agent->Call("map", "staticMaps/load", json{{"sourceHash", hash}, {"dynamicMapId", "lab"}}.dump(), 30s);
  ASSERT_TRUE(loaded && !loaded->empty());
  EXPECT_EQ(loaded->back().Status, types::CallableStatusSuccess) << loaded->back().Msg;
  auto calls = graphNavCalls();
  calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
  // The order matters as well as the number: both clears, then the graph, then three waypoint
  // snapshots and two edge snapshots. The list is read right after the answer, so an upload still
  // under way would be missing from it.
  EXPECT_EQ(calls, (std::vector<std::string>{"ClearGraph", "ClearGraph", "UploadGraph", "UploadWaypointSnapshot",
                                             "UploadWaypointSnapshot", "UploadWaypointSnapshot", "UploadEdgeSnapshot",
                                             "UploadEdgeSnapshot"}))
      << "all before the load answered";
  // The robot refuses the next graph: the load answers its error.
  spot.robot->Enqueue(::tarvo::testing::kGraphNavUploadGraph,
                      ::tarvo::testing::RobotDouble::Reply::Error(14, "graph store unavailable"));
  // Loads the same saved map that has just succeeded, so the queued error reply is the one
  // difference between the two loads.
  auto refused = agent->Call("map", "staticMaps/load", json{{"sourceHash", hash}, {"dynamicMapId", "lab"}}.dump(), 30s);
  ASSERT_TRUE(refused && !refused->empty());
  EXPECT_EQ(refused->back().Status, types::CallableStatusFailed);
  // The robot's own text has to reach the caller, not just the failed status.
  EXPECT_NE(refused->back().Msg.find("graph store unavailable"), std::string::npos) << refused->back().Msg;
  sut::ResetAgent(agent);
}

}  // namespace
}  // namespace tarvo::maps::spot
