/*
 * Drives the adapter end to end: a fake robot supplies and records snapshots and graphs, and a
 * real dynamic map in a temporary directory receives what the adapter writes. The fixture stands
 * in for the agent: its subscription hook keeps the adapter's callbacks, and Send calls one of
 * them and then waits for the adapter's worker, so a test can inspect the map, the files, the
 * robot's records and the captured log straight after a delivery. Changes made by another writer
 * are handled on a separate event queue that Send does not wait for, so those tests poll with
 * Eventually. Payload and map builders sit beside the tests that use them. The last two tests need
 * no fixture: one checks node ownership on a hand-built map, the other a run without a robot.
 */
#include "internal/maps/adapters/spot/adapter.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/local_grid.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "corelib/graph/paths/paths.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "corelib/core/mutex.h"
#include "corelib/graph/errors.h"
#include "corelib/strings/strings.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/adapters/spot/spot_graph_test_util.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"
#include "internal/spot/common/spot_json.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::spot {
namespace {

namespace fs = std::filesystem;
namespace gn = bosdyn::api::graph_nav;
using tarvo::testing::Eventually;

// The robot's side: snapshots by id, the downloads asked for, and ids that
// fail.
class FakeRobot final : public types::SpotGraphProvider {
 public:
  // Leaves the recorded graph and snapshots in place, so Uploaded still returns the last accepted
  // graph after a clear. Tests see the clear through the order of Uploads.
  Status ClearGraph(const Context&) override {
    const core::MutexLock lock(mu);
    uploads.push_back("clear");
    return Ok();
  }
  // Edge and waypoint downloads share one table and one list of requests, so stocked ids must
  // differ between the two kinds, as "snap-0" and "esnap-0" do.
  Result<std::string> DownloadEdgeSnapshot(const Context&, const std::string& id) override { return get(id); }
  Result<std::string> DownloadWaypointSnapshot(const Context&, const std::string& id) override { return get(id); }
  // The bytes are recorded as they come and not parsed, because Stock gives edges plain text. An
  // upload of "edge bytes of esnap-0" is therefore listed as "edge edge bytes of esnap-0".
  Status UploadEdgeSnapshot(const Context&, const std::string& bytes) override {
    const core::MutexLock lock(mu);
    uploads.push_back("edge " + bytes);
    return Ok();
  }
  Status UploadGraph(const Context&, const gn::Graph& graph) override {
    const core::MutexLock lock(mu);
    // A refused graph leaves no trace in the records, so Uploaded keeps the previous graph.
    if (refuseGraph) {
      // Qualified because this class has a member named Fail, which would hide the free function
      // that builds the error.
      return tarvo::Fail("robot refused the graph");
    }
    uploads.push_back("graph");
    uploaded = graph;
    return Ok();
  }
  // Parses the bytes to learn the id, so this also checks that what the adapter puts together from
  // a stored file is still a readable snapshot. A second upload of an id replaces the kept
  // snapshot but adds another entry to the list.
  Status UploadWaypointSnapshot(const Context&, const std::string& bytes) override {
    gn::WaypointSnapshot snapshot;
    EXPECT_TRUE(snapshot.ParseFromString(bytes));
    const core::MutexLock lock(mu);
    uploads.push_back("waypoint " + snapshot.id());
    uploadedSnapshots[snapshot.id()] = snapshot;
    return Ok();
  }
  // What reached the robot, in order: "clear", "graph", "waypoint <id>",
  // "edge <bytes>".
  std::vector<std::string> Uploads() {
    const core::MutexLock lock(mu);
    return uploads;
  }
  // Returns a copy made under the lock, so a test can compare it while the adapter is still
  // uploading on another thread.
  gn::Graph Uploaded() {
    const core::MutexLock lock(mu);
    return uploaded;
  }
  std::map<std::string, gn::WaypointSnapshot> UploadedSnapshots() {
    const core::MutexLock lock(mu);
    return uploadedSnapshots;
  }
  void RefuseGraph(bool refuse) {
    const core::MutexLock lock(mu);
    refuseGraph = refuse;
  }

  // Replaces earlier bytes of the same id, which lets a test offer a smaller "snap-0" after the
  // first was refused for its size.
  void Set(const std::string& id, std::string bytes) {
    const core::MutexLock lock(mu);
    snapshots[id] = std::move(bytes);
  }
  void Fail(const std::string& id, bool fail) {
    const core::MutexLock lock(mu);
    failing[id] = fail;
  }
  std::vector<std::string> Downloads() {
    const core::MutexLock lock(mu);
    return downloads;
  }
  // Drops the list of requests and nothing else: stocked snapshots, failing ids and uploads stay.
  // Call it between two publishes to see what the second one asked for.
  void Forget() {
    const core::MutexLock lock(mu);
    downloads.clear();
  }

 private:
  Result<std::string> get(const std::string& id) {
    const core::MutexLock lock(mu);
    // Noted before the outcome is known, so Downloads lists attempts, the failed ones included.
    downloads.push_back(id);
    // The subscript adds a false entry for an id that was not set, so unknown ids go on to the
    // lookup below and fail there with a different message.
    if (failing[id]) {
      return tarvo::Fail("stream ended early");
    }
    const auto it = snapshots.find(id);
    if (it == snapshots.end()) {
      return tarvo::Fail("no snapshot {}", id);
    }
    return it->second;
  }

  // Needed because the adapter downloads on its worker and uploads from its event queue while the
  // test thread reads the records.
  core::Mutex mu;
  std::map<std::string, std::string> snapshots TARVO_GUARDED_BY(mu);
  std::map<std::string, bool> failing TARVO_GUARDED_BY(mu);
  std::vector<std::string> downloads TARVO_GUARDED_BY(mu);
  std::vector<std::string> uploads TARVO_GUARDED_BY(mu);
  gn::Graph uploaded TARVO_GUARDED_BY(mu);
  std::map<std::string, gn::WaypointSnapshot> uploadedSnapshots TARVO_GUARDED_BY(mu);
  bool refuseGraph TARVO_GUARDED_BY(mu) = false;
};

// The hook record of an agent of project "proj", callsign "rover",
// subsystem "arm", with the subscription and the provider given.
std::shared_ptr<ComponentDependencies> Hooks(
    std::function<Status(const Context&, const types::TarvoURI&, std::function<void(types::TelemetryMessagePtr)>)>
        subscribe,
    std::shared_ptr<types::SpotGraphProvider> provider) {
  auto deps = std::make_shared<ComponentDependencies>();
  std::shared_ptr<types::TarvoURIBuilder> builder =
      types::NewTarvoURIBuilder({.Project = "proj", .Callsign = "rover", .Subsystem = "arm"});
  deps->Root = [] { return std::string("map"); };
  deps->GetURIBuilder = [builder] { return builder; };
  deps->GetTopicPrefix = [] { return std::string("dynamicMaps/lab"); };
  // The hooks from here to the subscription do nothing or answer with a fixed value: these tests
  // look at the map, the log and the robot, not at published telemetry.
  deps->InstrumentSync = [](const std::string&, const nlohmann::json&) {};
  deps->AddSourceDefinition = [](const std::string&, const std::string&, const std::vector<SourceDefinitionOption>&) {};
  deps->RemoveSourceDefinition = [](const std::string&) {};
  deps->SendTelemetryMessage = [](const std::string&, types::TelemetryMessagePtr,
                                  const std::vector<SendTelemetryOption>&) {};
  deps->CheckForTopicSubscribers = [](const std::string&) { return false; };
  deps->AddCallableDefinition = [](const std::string&, types::CallableImp) {};
  deps->SubscribeTo = std::move(subscribe);
  // A null provider is passed through as it is; that is how the last test gets an agent without a
  // Spot component.
  deps->GetSpotGraphProvider = [provider] { return provider; };
  deps->SendControl = [](const types::TarvoURI&, const std::string&, const std::map<std::string, std::string>&,
                         types::ControlAckCallback) -> Status { return Ok(); };
  return deps;
}

// Every waypoint snapshot of the chain with two points, and the edge
// snapshots as plain bytes; the first waypoint's snapshot saw an AprilTag
// and an object without a usable frame.
void Stock(FakeRobot& robot, const gn::Graph& g) {
  for (const auto& w : g.waypoints()) {
    std::vector<bosdyn::api::WorldObject> objects;
    // The first waypoint alone gets world objects. Of the four, the tag numbered 301 is the one
    // expected to become a node.
    if (w.id() == g.waypoints(0).id()) {
      // Has a dock frame but an empty name, so there is no name to make a node from; the adapter
      // logs an error for it.
      auto nameless = testutil::WorldObject(13, "", "dock_frame", 1);
      nameless.mutable_dock_properties()->set_frame_name_dock("dock_frame");
      auto prior = testutil::WorldObject(14, "prior dock", "dock_14", 1);
      prior.mutable_dock_properties()->set_frame_name_dock("dock_14");
      // A dock known from a prior is skipped without the error the nameless one causes, which
      // keeps that error's count at one.
      prior.mutable_dock_properties()->set_from_prior(true);
      objects = {testutil::AprilTag(11, 301), testutil::AprilTag(12, 302, false), nameless, prior};
    }
    // Two points take 24 bytes of point data, 12 a point; the size checks in later tests rest on
    // this.
    robot.Set(w.snapshot_id(), testutil::Snapshot(w.snapshot_id(), 2, objects).SerializeAsString());
  }
  for (const auto& e : g.edges()) {
    robot.Set(e.snapshot_id(), "edge bytes of " + e.snapshot_id());
  }
}

// Holds one running adapter on one dynamic map. Start may be called again after Stop, with other
// settings: map, adapter and context are then new, while the robot, the log, the directory and the
// list of subscriptions carry over. Log counts thus add up over the runs of a test.
class SpotAdapterTest : public ::testing::Test {
 protected:
  // An ASSERT in a helper leaves just that helper, so calls to helpers that assert are wrapped to
  // end the calling function as well.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(Start(nlohmann::json::object())); }
  void TearDown() override { Stop(); }

  void Start(const nlohmann::json& settings) {
    auto deps = Hooks(
        [this](const Context&, const types::TarvoURI& source, std::function<void(types::TelemetryMessagePtr)> cb) {
          const core::MutexLock lock(mu);
          // The local form keeps the query part, so the terrain topic must be given to Send as
          // "/spot/world/localGrids?int=500ms".
          subscribed.push_back(source.ToLocal().value_or("?"));
          // Uses the entry just pushed as the key, so the push must come first. After a second
          // Start the new adapter's callback takes the place of the old one.
          callbacks[subscribed.back()] = std::move(cb);
          return Ok();
        },
        robot);
    // The map logs to nowhere, so what the tests count in the captured output comes from the
    // adapter's own logger.
    auto made = dynamicmap::NewDefaultDynamicMap("lab", deps, nlohmann::json::object(), dir(), logging::Nop());
    ASSERT_TRUE(made) << made.error().what();
    map = *made;
    auto built = SpotGraphNavAdapter::New("nav", deps, settings, log);
    ASSERT_TRUE(built) << built.error().what();
    adapter = std::dynamic_pointer_cast<SpotGraphNavAdapter>(*built);
    // The adapter has to be attached before the map runs: nothing else in the fixture runs it, and
    // the tests expect its subscriptions once Start returns.
    map->AttachAdapter("nav", adapter);
    // A fresh context for this run, since Stop has cancelled the previous one.
    run = WithCancel(Context::Background());
    map->Run(run.first);
  }

  void Stop() {
    // Cancels before waiting, because the run lasts until its context ends. The pair is set from
    // construction on, so this works even if Start failed before it made a map, the case the null
    // check covers.
    run.second();
    if (map != nullptr) {
      map->Wait();
    }
  }

  std::string dir() const { return (fs::path(root.path()) / "dynamic" / "lab").string(); }

  // Delivers the payload on the topic ("/spot/...") and waits until the
  // adapter's worker has handled it.
  void Send(const std::string& topic, types::PayloadPtr payload) {
    // Copied under the lock and called after it is released, so that the adapter's code does not
    // run while the fixture's mutex is held. An unknown topic yields an empty function, which the
    // check below reports.
    std::function<void(types::TelemetryMessagePtr)> cb;
    {
      const core::MutexLock lock(mu);
      cb = callbacks[topic];
    }
    ASSERT_TRUE(cb) << "not subscribed to " << topic;
    cb(types::NewTelemetryMessage(std::move(payload)));
    // The worker runs its jobs one at a time. The delivery has queued its job by the time the
    // callback returns, so once this later job has run, the message has been handled. Work on the
    // adapter's event queue is not covered by this wait.
    std::promise<void> handled;
    // A stopped worker refuses the job. Without the assertion the wait below would then not end.
    ASSERT_TRUE(adapter->Post([&] { handled.set_value(); }));
    handled.get_future().wait();
  }
  void Publish(const gn::Graph& g) { Send("/spot/graphnav/graph", tarvo::spot::NewMessagePayload(g)); }

  template <class F>
  void OnMap(F f) {
    ASSERT_TRUE(map->Map()->Read(Context::Background(), [&](const Context& c, graph::MapReadAccessor m) {
      // Kept for calls inside f that need the transaction's context, such as CompilePoints; it is
      // of use only while this read lasts. An ASSERT inside f ends f and not the test.
      tx = c;
      f(m);
      return Ok();
    }));
  }

  // Takes a node id or an edge id and tries the node first. The result is empty both for an
  // element that does not exist and for one whose snapshot has not been stored yet.
  std::string SnapshotHash(const std::string& id) {
    std::string hash;
    OnMap([&](const graph::MapReadAccessor& m) {
      if (auto node = m.GetNode(id)) {
        hash = GetBDSnapshotIDAndHash(*node).Hash;
      } else if (auto edge = m.GetEdgeByID(id)) {
        hash = GetBDSnapshotIDAndHash(*edge).Hash;
      }
    });
    return hash;
  }

  std::set<std::string> Files() {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  }

  // The context of the transaction OnMap runs.
  Context tx = Context::Background();
  // Declared ahead of the map and the adapter, and so destroyed after them: the directory outlives
  // what writes below it.
  tarvo::testing::TempDir root;
  std::shared_ptr<FakeRobot> robot = std::make_shared<FakeRobot>();
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  // Trace level, so that the tests can count debug messages too, such as those expected for an
  // unchanged graph.
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  std::shared_ptr<dynamicmap::DefaultDynamicMap> map;
  std::shared_ptr<SpotGraphNavAdapter> adapter;
  // Replaced by Start; the initial pair gives Stop something to cancel if Start does not get that
  // far.
  std::pair<Context, CancelFunc> run = WithCancel(Context::Background());
  core::Mutex mu;
  std::vector<std::string> subscribed TARVO_GUARDED_BY(mu);
  std::map<std::string, std::function<void(types::TelemetryMessagePtr)>> callbacks TARVO_GUARDED_BY(mu);
};

// The main path in one go: one graph of three waypoints and two edges must lead to five downloads,
// five references, a tiler for each waypoint and a single world object.
TEST_F(SpotAdapterTest, MirrorsTheGraphWithSnapshotFilesTilersAndWorldObjects) {
  {
    const core::MutexLock lock(mu);
    // The order is that of the adapter's Topic values, from the graph to the remaining route.
    EXPECT_EQ(subscribed, (std::vector<std::string>{"/spot/graphnav/graph", "/spot/graphnav/localizationStatus",
                                                     "/spot/robot_state/kinematic_state",
                                                     "/spot/world/localGrids?int=500ms",
                                                     "/spot/graphnav/remainingRouteGeojson"}));
  }
  const gn::Graph g = testutil::ChainGraph(3);
  Stock(*robot, g);
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  auto downloads = robot->Downloads();
  // Sorts from the fourth entry on: the three waypoint downloads must come in graph order, whereas
  // the two edge downloads may come in either order.
  std::sort(downloads.begin() + 3, downloads.end());
  EXPECT_EQ(downloads, (std::vector<std::string>{"snap-0", "snap-1", "snap-2", "esnap-0", "esnap-1"}))
      << "waypoints in graph order, then the edges";
  std::set<std::string> hashes;
  for (const auto* id : {"wp-0", "wp-1", "wp-2", "bd.spot.traversable.v1_wp-0_to_wp-1"}) {
    const std::string hash = SnapshotHash(id);
    // Hashes are MD5 in hexadecimal, hence 32 characters. An empty one would mean that the
    // reference was not written after the download.
    EXPECT_EQ(hash.size(), 32u) << id;
    hashes.insert(hash);
    EXPECT_TRUE(map->IsSnapshotSavedToDisk(hash).has_value()) << id;
  }
  // The edge snapshot is stored as downloaded; the waypoint's without its
  // point data, which its tiler holds.
  auto edgeFile = map->ReadSnapshotFromDisk(SnapshotHash("bd.spot.traversable.v1_wp-0_to_wp-1"));
  ASSERT_TRUE(edgeFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(**edgeFile), {}), "edge bytes of esnap-0");
  auto wpFile = map->ReadSnapshotFromDisk(SnapshotHash("wp-0"));
  ASSERT_TRUE(wpFile);
  gn::WaypointSnapshot stored;
  ASSERT_TRUE(stored.ParseFromString(std::string(std::istreambuf_iterator<char>(**wpFile), {})));
  EXPECT_EQ(stored.id(), "snap-0");
  EXPECT_TRUE(stored.point_cloud().data().empty());
  // The count stays at 2 although the data is gone; the upload tests later expect the data to be
  // put back to match it.
  EXPECT_EQ(stored.point_cloud().num_points(), 2);
  // All four objects stay in the stored file, including the three that get no node, so nothing the
  // robot observed is lost when the snapshot is uploaded again.
  EXPECT_EQ(stored.objects_size(), 4);

  OnMap([&](const graph::MapReadAccessor& m) {
    for (const auto* w : {"wp-0", "wp-1", "wp-2"}) {
      const std::string tiler = std::string(w) + "_voxels";
      auto node = m.GetNode(tiler);
      ASSERT_TRUE(node) << tiler;
      EXPECT_EQ(node->Type(), "voxels.tiler.v1");
      // Two edges join a waypoint to its tiler: the observation edge, and the TRANSFORM edge that
      // places the tiler in space.
      EXPECT_TRUE(m.GetEdge(w, tiler, "bd.spot.observation.v1")) << tiler;
      auto placed = m.GetEdge(w, tiler, "TRANSFORM");
      ASSERT_TRUE(placed) << tiler;
      std::size_t points = 0;
      auto tilerNode = std::dynamic_pointer_cast<voxeltiler::VoxelTilerNode>(node->Raw());
      ASSERT_NE(tilerNode, nullptr);
      // Reads the points back out of the tiler under the transaction's context. The count of 2
      // shows that the point data removed from the file did reach the tiler.
      tilerNode->CompilePoints(tx).Run([&](const Result<Point>& p) {
        EXPECT_TRUE(p.has_value());
        if (p) {
          EXPECT_EQ(p->Color().G, 255);
          EXPECT_EQ(p->Color().R, 0);
          ++points;
        }
        return true;
      });
      EXPECT_EQ(points, 2u) << tiler;
    }
    // The tag is named by its number; a tag without a good pose and an
    // object without a name are not added.
    auto tag = m.GetNode("301");
    // The node id is the tag's number, 301. The object's own id, 11, and its name, fiducial_301,
    // are kept as data of the node.
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->Type(), "bd.spot.object.v1");
    EXPECT_EQ(tag->GetData("bd.spot.object.v1_id").value(), 11);
    EXPECT_EQ(tag->GetData("bd.spot.object.v1_name").value(), "fiducial_301");
    EXPECT_TRUE(m.GetEdge("wp-0", "301", "TRANSFORM"));
    EXPECT_TRUE(m.GetEdge("wp-0", "301", "bd.spot.observation.v1"));
    EXPECT_FALSE(m.GetNode("302"));
    EXPECT_FALSE(m.GetNode("13"));
    EXPECT_FALSE(m.GetNode("14")) << "a dock from a prior";
  });
  // The tag without a good pose and the dock from a prior are left out without this error, so the
  // count is 1 and not 3.
  EXPECT_EQ(out->count("error adding world object to map"), 1u) << "the nameless object";
  const auto files = Files();
  for (const auto& hash : hashes) {
    EXPECT_TRUE(files.contains(hash)) << hash;
  }
}

TEST_F(SpotAdapterTest, DownloadsOnlyWhatChangedAndNothingForTheSameGraph) {
  gn::Graph g = testutil::ChainGraph(3);
  Stock(*robot, g);
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  // Forgets the five downloads of the first publish, so the lists below show later ones alone.
  robot->Forget();
  // Severity is matched as text in the captured JSON lines. The comparison is with this earlier
  // count because the first publish has already logged at info level.
  const auto infos = out->count("\"level\":\"info\"");
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  EXPECT_TRUE(robot->Downloads().empty());
  EXPECT_EQ(out->count("\"level\":\"info\""), infos) << "the same graph logs nothing above debug";

  // One changed snapshot id makes the graph differ, so it is merged again; of its five snapshots
  // four are stored already and must not be downloaded a second time.
  g.mutable_waypoints(1)->set_snapshot_id("snap-1b");
  robot->Set("snap-1b", testutil::Snapshot("snap-1b", 4).SerializeAsString());
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  EXPECT_EQ(robot->Downloads(), std::vector<std::string>{"snap-1b"});
  // The merge emptied every reference's hash; the stored ones are back.
  for (const auto* id : {"wp-0", "wp-2", "bd.spot.traversable.v1_wp-1_to_wp-2"}) {
    EXPECT_EQ(SnapshotHash(id).size(), 32u) << id;
  }
  // The tiler of wp-1 exists from the first publish and is emptied before the four new points go
  // in. A count above 1 would mean that unchanged waypoints were ingested again.
  EXPECT_EQ(out->count("voxel node already exists, clearing existing data"), 1u);
}

TEST_F(SpotAdapterTest, AFailedSnapshotLeavesNoFileAndIsTriedAgain) {
  const gn::Graph g = testutil::ChainGraph(2);
  Stock(*robot, g);
  robot->Fail("snap-1", true);
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  EXPECT_EQ(out->count("error ingesting waypoint snapshots"), 1u);
  // The node itself is in the map, as the graph is merged before the downloads; just its reference
  // has no hash yet.
  EXPECT_EQ(SnapshotHash("wp-1"), "");
  // Works out the file name the adapter would use: the snapshot with its point data emptied,
  // serialized deterministically, then hashed. The hash is of the bytes, so the same steps in the
  // same order are needed to get the same name.
  auto wanted = testutil::Snapshot("snap-1", 2);
  wanted.mutable_point_cloud()->clear_data();
  const std::string name = strings::Md5Hex(SerializeDeterministic(wanted).value());
  EXPECT_FALSE(Files().contains(name)) << "no file of the failed snapshot";
  robot->Fail("snap-1", false);
  robot->Forget();
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  // Publishing the same graph again does not count as nothing to do while a snapshot is still
  // owed. snap-0 is not repeated, and esnap-0 shows that the failed waypoint had kept the edge
  // snapshots from being stored.
  EXPECT_EQ(robot->Downloads(), (std::vector<std::string>{"snap-1", "esnap-0"}));
  EXPECT_EQ(SnapshotHash("wp-1"), name);
  EXPECT_TRUE(Files().contains(name));
}

TEST_F(SpotAdapterTest, AnEmptyGraphClearsOnlyTheSpotPart) {
  const gn::Graph g = testutil::ChainGraph(2);
  Stock(*robot, g);
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  // Another adapter's tiler under a frame of its own, and a frame that only
  // leads to a tiler.
  ASSERT_TRUE(map->Map()->ReadWrite(Context::Background(), [&](const Context& c, graph::MapAccessor m) -> Status {
    // A FRAME node counts as Spot's if it has an edge to a waypoint or an object. This one leads
    // just to a foreign tiler, so both must survive the clearing.
    EXPECT_TRUE(m.AddNewNode("lidar", "FRAME", {}, {}, {}).second);
    EXPECT_TRUE(m.AddNewNode("other_voxels", "voxels.tiler.v1", {}, {}, {graph::WithNodeLogger(logging::Nop())}).second);
    return AddTransformEdge(c, m, "lidar", "other_voxels", transform::Matrix4(transform::Matrix4::Elements4x4{
                                                             {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}}));
  }));
  // Graphs that come while the adapter follows another writer's
  // transaction are dropped: a later one comes after it.
  ASSERT_TRUE(Eventually([&] { return out->count("transaction end event detected") == 1; }));
  // The end event is logged before the update lock is certain to be free, and a graph that finds
  // the lock held is dropped, not queued. Hence the repeated publishing, up to 100 times, until
  // one gets through.
  for (int i = 0; i < 100 && out->count("empty graph received; clearing dynamic map") == 0; ++i) {
    ASSERT_NO_FATAL_FAILURE(Publish(gn::Graph()));
  }
  EXPECT_EQ(out->count("empty graph received; clearing dynamic map"), 1u);
  OnMap([&](const graph::MapReadAccessor& m) {
    std::vector<std::string> ids = m.Nodes().IDs();
    std::sort(ids.begin(), ids.end());
    // The seed frame, the waypoints, their tilers and the tag node are gone; the other writer's
    // two nodes are what remains.
    EXPECT_EQ(ids, (std::vector<std::string>{"lidar", "other_voxels"}));
  });
  ASSERT_NO_FATAL_FAILURE(Publish(gn::Graph()));
  EXPECT_EQ(out->count("empty graph received; clearing dynamic map"), 1u) << "nothing left to clear";
  // A new graph is mirrored in full again, and the next empty one logs again.
  robot->Forget();
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  // Three downloads, snap-0, snap-1 and esnap-0: clearing also forgets which snapshots were
  // stored, so the graph counts as new.
  EXPECT_EQ(robot->Downloads().size(), 3u);
  ASSERT_NO_FATAL_FAILURE(Publish(gn::Graph()));
  EXPECT_EQ(out->count("empty graph received; clearing dynamic map"), 2u);
}

TEST_F(SpotAdapterTest, RefusesOtherValuesAndOversizedSnapshots) {
  // Two payloads that are not a graph: a plain JSON value that merely has a "waypoints" field, and
  // below it a message of another type. Both must end in the same logged error.
  ASSERT_NO_FATAL_FAILURE(
      Send("/spot/graphnav/graph", types::NewValuePayload(nlohmann::json{{"waypoints", nlohmann::json::array()}})));
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/graph", tarvo::spot::NewMessagePayload(gn::Edge())));
  EXPECT_EQ(out->count("error converting payload value to graph"), 2u);

  Stop();
  // A second run in the same directory and with the same log. 40 points make 480 bytes of point
  // data, above the limit of 400, while 2 points make 24.
  ASSERT_NO_FATAL_FAILURE(Start({{"maxSnapshotBytes", 400}, {"outputMode", "disabled"}, {"frame", "/base"}}));
  EXPECT_EQ(adapter->AnchorFrame(), "base");
  const gn::Graph g = testutil::ChainGraph(1);
  robot->Set("snap-0", testutil::Snapshot("snap-0", 40).SerializeAsString());
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  EXPECT_EQ(out->count("is larger than the limit of 400 bytes"), 1u);
  // The check comes before anything is written, and the first run stored nothing either, so the
  // directory is still empty.
  EXPECT_TRUE(Files().empty());
  // Within the limit and with voxels disabled: stored with its points, no tiler.
  robot->Set("snap-0", testutil::Snapshot("snap-0", 2).SerializeAsString());
  // The graph is the same as before, but its snapshot is still owed, so it is asked for again and
  // now fits.
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  auto file = map->ReadSnapshotFromDisk(SnapshotHash("wp-0"));
  ASSERT_TRUE(file);
  gn::WaypointSnapshot stored;
  ASSERT_TRUE(stored.ParseFromString(std::string(std::istreambuf_iterator<char>(**file), {})));
  // With voxels disabled no tiler would hold the points, so the file keeps its 24 bytes of data.
  EXPECT_EQ(stored.point_cloud().data().size(), 24u);
  OnMap([&](const graph::MapReadAccessor& m) {
    EXPECT_FALSE(m.GetNode("wp-0_voxels"));
    EXPECT_TRUE(m.GetEdge("base", "wp-0", "TRANSFORM"));
  });

  // A limit past what a byte count holds keeps the default.
  Stop();
  // 1e20 is above 2^64, about 1.8e19, and cannot be turned into a 64-bit count.
  ASSERT_NO_FATAL_FAILURE(Start({{"maxSnapshotBytes", 1e20}, {"outputMode", "disabled"}}));
  EXPECT_EQ(adapter->MaxSnapshotBytes(), kDefaultMaxSnapshotBytes);
  EXPECT_EQ(out->count("invalid maxSnapshotBytes; using the default"), 1u);
}

// Builds a localization answer for wp-0. Without a pose the field stays unset, which the adapter
// takes as a robot that is not localized, even though a waypoint is named.
types::PayloadPtr Localized(const std::optional<bosdyn::api::SE3Pose>& seedTformBody) {
  gn::GetLocalizationStateResponse response;
  response.mutable_localization()->set_waypoint_id("wp-0");
  if (seedTformBody) {
    *response.mutable_localization()->mutable_seed_tform_body() = *seedTformBody;
  }
  return tarvo::spot::NewMessagePayload(response);
}

// One frame edge: vision below the given parent, moved by x. The adapter accepts "body" as the
// parent and refuses others.
types::PayloadPtr Kinematics(const std::string& visionParent, double x) {
  bosdyn::api::KinematicState state;
  testutil::SetEdge(*state.mutable_transforms_snapshot(), "vision", visionParent, testutil::Pose(x, 0, 0));
  return tarvo::spot::NewMessagePayload(state);
}

// A route document as the Spot component publishes it: a feature per
// waypoint and per edge, the edges' ids as objects.
types::PayloadPtr Route(const std::vector<nlohmann::json>& edgeIDs) {
  // The ids are taken as JSON and not as pairs of strings, so that a test can also pass an id of
  // the wrong shape. Point features carry "id" and lines "edge_id"; the route is read from the
  // lines.
  nlohmann::json features = nlohmann::json::array();
  features.push_back({{"type", "Feature"}, {"geometry", {{"type", "Point"}}}, {"properties", {{"id", "wp-0"}}}});
  for (const auto& id : edgeIDs) {
    features.push_back({{"type", "Feature"}, {"geometry", {{"type", "LineString"}}}, {"properties", {{"edge_id", id}}}});
  }
  return types::NewValuePayload(nlohmann::json{{"type", "FeatureCollection"}, {"features", features}});
}

nlohmann::json EdgeID(const std::string& from, const std::string& to) {
  return {{"from_waypoint", from}, {"to_waypoint", to}};
}

TEST_F(SpotAdapterTest, TheLivePoseAndTheVisionFrameFollowTheRobot) {
  // Returns an empty list if the edge does not exist, so check the size before indexing. The 16
  // values are in row order: 3, 7 and 11 hold the x, y and z translation.
  const auto matrixOf = [&](const std::string& edge) {
    std::vector<double> out;
    OnMap([&](const graph::MapReadAccessor& m) {
      if (auto e = m.GetEdgeByID(edge)) {
        out = e->GetData("TransformMatrix").value().get<std::vector<double>>();
      }
    });
    return out;
  };
  ASSERT_NO_FATAL_FAILURE(Send("/spot/robot_state/kinematic_state", Kinematics("body", 0.2)));
  // The vision frame hangs from the live pose, so a kinematic state that comes first has no parent
  // to attach to and adds nothing.
  OnMap([&](const graph::MapReadAccessor& m) { EXPECT_FALSE(m.GetNode("vision")) << "no live pose yet"; });

  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/localizationStatus", Localized(testutil::Pose(4, 5, 0))));
  const auto live = matrixOf("TRANSFORM_seed_to_spot-pose-seed-live");
  ASSERT_EQ(live.size(), 16u);
  EXPECT_DOUBLE_EQ(live[3], 4);
  EXPECT_DOUBLE_EQ(live[7], 5);
  ASSERT_NO_FATAL_FAILURE(Send("/spot/robot_state/kinematic_state", Kinematics("body", 0.2)));
  const auto vision = matrixOf("TRANSFORM_spot-pose-seed-live_to_vision");
  ASSERT_EQ(vision.size(), 16u);
  EXPECT_DOUBLE_EQ(vision[3], 0.2);
  ASSERT_NO_FATAL_FAILURE(Send("/spot/robot_state/kinematic_state", Kinematics("odom", 0.9)));
  EXPECT_EQ(out->count("expected vision frame to be in body frame; parent frame: odom"), 1u);
  // The refused message must leave the earlier 0.2 in place and not write its 0.9.
  EXPECT_DOUBLE_EQ(matrixOf("TRANSFORM_spot-pose-seed-live_to_vision")[3], 0.2);

  // A pose the map's JSON cannot hold is refused.
  ASSERT_NO_FATAL_FAILURE(
      Send("/spot/graphnav/localizationStatus", Localized(testutil::Pose(std::nan(""), 5, 0))));
  EXPECT_EQ(out->count("error adding live spot pose to map"), 1u);
  // JSON has no value for NaN. The refused pose must not disturb the one already in the map, so x
  // is still 4.
  EXPECT_DOUBLE_EQ(matrixOf("TRANSFORM_seed_to_spot-pose-seed-live")[3], 4);

  // Lost: the pose goes with its edges, the vision frame stays; again
  // changes nothing.
  auto noRotation = testutil::Pose(1, 1, 0);
  // A pose without a rotation is treated as no pose. The second pass of the loop finds the node
  // already gone and must end in the same state.
  noRotation.clear_rotation();
  for (int i = 0; i < 2; ++i) {
    ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/localizationStatus", Localized(noRotation)));
    OnMap([&](const graph::MapReadAccessor& m) {
      EXPECT_FALSE(m.GetNode("spot-pose-seed-live"));
      EXPECT_TRUE(m.GetNode("vision"));
      // No graph was published in this test, so the two edges at the live pose were the only ones
      // in the map.
      EXPECT_EQ(m.NumEdges(), 0u);
    });
  }
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/localizationStatus", Localized(std::nullopt)));
  EXPECT_EQ(out->count("error removing live spot pose from map"), 0u);
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/localizationStatus", tarvo::spot::NewMessagePayload(gn::Edge())));
  EXPECT_EQ(out->count("error converting payload value to get localization state response"), 1u);
}

TEST_F(SpotAdapterTest, TheRemainingRouteIsReplacedWhole) {
  const gn::Graph g = testutil::ChainGraph(3);
  Stock(*robot, g);
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  // Reads the route node, named after the adapter "nav", as the ordered ids of its path. An empty
  // list stands for a map without the route node.
  const auto route = [&] {
    std::vector<std::string> ids;
    OnMap([&](const graph::MapReadAccessor& m) {
      if (!m.GetNode("nav.route")) {
        return;
      }
      auto [members, status] = graph::paths::GetPath(m, "nav.route");
      EXPECT_TRUE(status.has_value());
      if (members) {
        ids = members->IDs();
      }
    });
    return ids;
  };
  ASSERT_NO_FATAL_FAILURE(
      Send("/spot/graphnav/remainingRouteGeojson", Route({EdgeID("wp-0", "wp-1"), EdgeID("wp-1", "wp-2")})));
  EXPECT_EQ(route(), (std::vector<std::string>{"wp-0", "wp-1", "wp-2"}));
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/remainingRouteGeojson", Route({EdgeID("wp-1", "wp-2")})));
  // The new route has no wp-0; had it been added to the old one, wp-0 would still be listed.
  EXPECT_EQ(route(), (std::vector<std::string>{"wp-1", "wp-2"}));

  struct Refused {
    const char* name;
    types::PayloadPtr payload;
    const char* logged;
  };
  const std::vector<Refused> refused = {
      {"edge id as text", Route({"wp-0->wp-1"}), "error extracting waypoint and edge IDs from route geojson"},
      {"not a collection", types::NewValuePayload(nlohmann::json{{"type", "Feature"}}),
       "error extracting route geojson payload value"},
  };
  for (const auto& r : refused) {
    ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/remainingRouteGeojson", r.payload));
    EXPECT_EQ(out->count(r.logged), 1u) << r.name;
  }
  // These messages fail before the map is touched. The case below differs: its route can be read,
  // so the old one is already removed when the unknown wp-9 is found.
  EXPECT_EQ(route(), (std::vector<std::string>{"wp-1", "wp-2"})) << "a message not read leaves the route as it was";
  // A route through a waypoint the map lacks: the old route is gone, no new
  // one is made.
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/remainingRouteGeojson", Route({EdgeID("wp-1", "wp-9")})));
  EXPECT_EQ(out->count("error adding remaining route to map"), 1u);
  EXPECT_TRUE(route().empty());
  ASSERT_NO_FATAL_FAILURE(
      Send("/spot/graphnav/remainingRouteGeojson", Route({EdgeID("wp-0", "wp-1"), EdgeID("wp-1", "wp-0")})));
  // The route goes back to where it started: wp-0 to wp-1 to wp-0. As a repeated waypoint is left
  // out, two members remain.
  EXPECT_EQ(route(), (std::vector<std::string>{"wp-0", "wp-1"})) << "each waypoint once";
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/remainingRouteGeojson", Route({})));
  // With no edges there is no route, although the document still has its feature for wp-0.
  OnMap([&](const graph::MapReadAccessor& m) { EXPECT_FALSE(m.GetNode("nav.route")); });
}

// Builds a run-length encoded grid: count i says how many cells in a row take value i of the data.
// Counts {3, 3} over the values -0.4 and 0.5 thus fill six cells. The extent is set separately and
// need not agree, which the refused cases use.
bosdyn::api::LocalGridResponse GridResponse(const std::string& name, int nx, int ny, std::vector<int> counts,
                                            const std::string& data, bosdyn::api::LocalGrid::CellFormat format) {
  bosdyn::api::LocalGridResponse r;
  r.set_local_grid_type_name(name);
  r.set_status(bosdyn::api::LocalGridResponse::STATUS_OK);
  auto* g = r.mutable_local_grid();
  g->set_local_grid_type_name(name);
  g->set_frame_name_local_grid_data("terrain_frame");
  // The grid's corner 1 m ahead of the vision frame and 0.2 m below it;
  // the vision frame is the body's.
  testutil::SetEdge(*g->mutable_transforms_snapshot(), "vision", "body", testutil::Pose(0, 0, 0));
  testutil::SetEdge(*g->mutable_transforms_snapshot(), "terrain_frame", "vision", testutil::Pose(1, 0, -0.2));
  g->mutable_extent()->set_num_cells_x(nx);
  g->mutable_extent()->set_num_cells_y(ny);
  g->mutable_extent()->set_cell_size(0.5);
  g->set_cell_format(format);
  g->set_encoding(bosdyn::api::LocalGrid::ENCODING_RLE);
  g->set_data(data);
  for (int c : counts) {
    g->add_rle_counts(c);
  }
  return r;
}

std::string Floats(const std::vector<float>& values) {
  // Four bytes a value, copied in the machine's own byte order.
  std::string out(values.size() * 4, '\0');
  std::memcpy(out.data(), values.data(), out.size());
  return out;
}

// A tiler's voxels as "x y z r g b" texts, sorted.
std::vector<std::string> Voxels(voxeltiler::VoxelTilerNode& tiler, const Context& tx) {
  std::vector<std::string> out;
  tiler.CompilePoints(tx).Run([&](const Result<Point>& p) {
    if (p) {
      const auto l = p->Location();
      const auto c = p->Color();
      out.push_back(fmt::format("{} {} {} {} {} {}", l.X, l.Y, l.Z, c.R, c.G, c.B));
    }
    return true;
  });
  // Sorted because two tilers may give the same voxels in a different order, and the texts are
  // compared as whole lists.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(SpotAdapterTest, TheTerrainHangsBelowTheVisionFrameColouredByHeight) {
  std::vector<std::string> got;
  // 3 × 2 cells: the first row 0.4 m below the body, the second 0.5 m
  // above; the third cell is not valid.
  const auto terrain = GridResponse("terrain", 3, 2, {3, 3}, Floats({-0.4F, 0.5F}),
                                    bosdyn::api::LocalGrid::CELL_FORMAT_FLOAT32);
  // Counts {2, 1, 3} over the bytes 1, 0, 1 mark cells 0 and 1 valid, cell 2 invalid and cells 3
  // to 5 valid. The length is given because the text holds a zero byte, at which the string would
  // otherwise end.
  const auto valid = GridResponse("terrain_valid", 3, 2, {2, 1, 3}, std::string("\x01\x00\x01", 3),
                                  bosdyn::api::LocalGrid::CELL_FORMAT_UINT8);
  const auto grids = [&](std::vector<bosdyn::api::LocalGridResponse> responses) {
    return tarvo::spot::NewMessageListPayload(responses);
  };
  const std::string topic = "/spot/world/localGrids?int=500ms";
  ASSERT_NO_FATAL_FAILURE(Send(topic, grids({terrain, valid})));
  OnMap([&](const graph::MapReadAccessor& m) { EXPECT_FALSE(m.GetNode("bd.spot.localgrids.terrain")) << "no vision"; });

  // The order of these three deliveries matters: the live pose makes the parent of the vision
  // frame, and the vision frame makes the parent of the terrain.
  ASSERT_NO_FATAL_FAILURE(Send("/spot/graphnav/localizationStatus", Localized(testutil::Pose(4, 5, 0))));
  ASSERT_NO_FATAL_FAILURE(Send("/spot/robot_state/kinematic_state", Kinematics("body", 0)));
  ASSERT_NO_FATAL_FAILURE(Send(topic, grids({terrain, valid})));
  OnMap([&](const graph::MapReadAccessor& m) {
    auto node = m.GetNode("bd.spot.localgrids.terrain");
    ASSERT_TRUE(node);
    EXPECT_TRUE(m.GetEdge("vision", "bd.spot.localgrids.terrain", "TRANSFORM"));
    EXPECT_TRUE(m.GetEdge("spot-pose-seed-live", "bd.spot.localgrids.terrain", "bd.spot.observation.v1"));
    // Three cells of 0.5 m span 1.5 m, and an octree of depth 2 at 0.5 m spans 0.5 × 4 = 2 m, so
    // the grid fits within it.
    EXPECT_EQ(node->GetData("cfg").value(),
              (nlohmann::json{{"octreeDepth", 2}, {"octreeResolution", 0.5}, {"refreshOctree", true}}));
    auto tiler = std::dynamic_pointer_cast<voxeltiler::VoxelTilerNode>(node->Raw());
    ASSERT_NE(tiler, nullptr);
    // Collected during the read because the tiler needs its transaction context; compared further
    // down, inside the transaction of the reference map.
    got = Voxels(*tiler, tx);
  });
  // The same points made here, at the cell centres in the grid frame with
  // the colours of their heights in the body frame (0.2 m lower: -0.6
  // mediumblue, 0.3 crimson), through a tiler of the same settings.
  std::vector<Point> want;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 3; ++x) {
      // Cells run along x first, so the invalid cell 2 is the one at x = 2, y = 0, and five points
      // are wanted.
      if (y == 0 && x == 2) {
        continue;
      }
      Point p;
      // Centres lie half a cell in: x is 0.25, 0.75 or 1.25 and y is 0.25 or 0.75. The height
      // stays as the grid gives it; the shift of 0.2 m into the body frame affects the colour
      // alone.
      p.SetLocation((x + 0.5) * 0.5, (y + 0.5) * 0.5, y == 0 ? -0.4F : 0.5F);
      y == 0 ? p.SetColor(0, 0, 205) : p.SetColor(220, 20, 60);
      want.push_back(p);
    }
  }
  // A tiler may merge or move points to its voxels, so the raw points are not compared directly.
  // They go through a second tiler of the same settings, and the two results must match.
  auto reference = dynamicmap::CreateMapWithNodeConstructors(logging::Nop(), nullptr, nullptr);
  ASSERT_TRUE(reference->ReadWrite(Context::Background(), [&](const Context& c, graph::MapAccessor m) -> Status {
    auto [node, added] = m.AddNewNode("ref", "voxels.tiler.v1", {}, {},
                                      {graph::WithNodeLogger(logging::Nop()),
                                       voxelmap::WithVoxelConfig({.OctreeDepth = 2, .OctreeResolution = 0.5,
                                                                  .RefreshOctree = true})});
    EXPECT_TRUE(added) << added.error().what();
    auto tiler = std::dynamic_pointer_cast<voxeltiler::VoxelTilerNode>(node->Raw());
    tiler->InsertFrame(c, *CompileIngestionMessage(want, "body"));
    EXPECT_EQ(Voxels(*tiler, c), got);
    return Ok();
  }));
  // Two empty lists would also match above, so this makes sure that there was something to
  // compare.
  EXPECT_FALSE(got.empty());

  struct Refused {
    const char* name;
    std::vector<bosdyn::api::LocalGridResponse> responses;
    const char* logged;
  };
  auto notOK = valid;
  notOK.set_status(bosdyn::api::LocalGridResponse::STATUS_DATA_UNAVAILABLE);
  // Claims 65536 × 65536 = 2^32 cells but carries data for one. The product does not fit in 32
  // bits, where it would wrap to 0 and pass a limit; it has to be counted in a wider type and
  // refused before memory is set aside for it.
  const auto huge = GridResponse("terrain", 1 << 16, 1 << 16, {1}, Floats({0}), bosdyn::api::LocalGrid::CELL_FORMAT_FLOAT32);
  const std::vector<Refused> refused = {
      {"mask not ok", {terrain, notOK}, "not ok terrain_valid local grid response status received; status: STATUS_DATA_UNAVAILABLE"},
      {"no mask", {terrain}, "no terrain_valid local grid received"},
      {"2^16 x 2^16 claimed", {huge, valid}, "larger than the limit of 4194304 cells"},
      {"masks of another size", {terrain, GridResponse("terrain_valid", 2, 2, {4}, std::string("\x01", 1),
                                                        bosdyn::api::LocalGrid::CELL_FORMAT_UINT8)},
       "terrain and valid mask grids have different lengths"},
  };
  for (const auto& r : refused) {
    ASSERT_NO_FATAL_FAILURE(Send(topic, grids(r.responses)));
    // The counts run over the whole test, so 1 means that this case, and none before it, logged
    // the text.
    EXPECT_EQ(out->count(r.logged), 1u) << r.name;
  }
  // A single grid message instead of a list of them, which fails already when the payload is
  // converted.
  ASSERT_NO_FATAL_FAILURE(Send(topic, tarvo::spot::NewMessagePayload(terrain)));
  EXPECT_EQ(out->count("failed to convert payload value to array of interfaces"), 1u);
}

TEST_F(SpotAdapterTest, AnotherWritersChangeOfTheGraphNavPartGoesOntoTheRobot) {
  const gn::Graph g = testutil::ChainGraph(2);
  Stock(*robot, g);
  ASSERT_NO_FATAL_FAILURE(Publish(g));
  // Another writer edits a waypoint; the adapter's own mirroring uploaded
  // nothing.
  ASSERT_TRUE(map->Map()->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    return m.GetNode("wp-0")->SetData("label", "dock");
  }));
  // The upload starts after the writer's transaction has ended and runs on the event queue, so the
  // write returns before it is done. Four entries also mean that the first publish uploaded
  // nothing and that no "clear" was sent.
  ASSERT_TRUE(Eventually([&] { return robot->Uploads().size() == 4; })) << ::testing::PrintToString(robot->Uploads());
  auto uploads = robot->Uploads();
  // The graph must come first and the edge last; the two waypoint snapshots in between may come in
  // either order.
  std::sort(uploads.begin() + 1, uploads.begin() + 3);
  EXPECT_EQ(uploads, (std::vector<std::string>{"graph", "waypoint snap-0", "waypoint snap-1", "edge edge bytes of esnap-0"}));
  // The added label is data of the map alone, so the graph rebuilt for the robot must equal the
  // one first published.
  EXPECT_TRUE(testutil::SameGraph(g, robot->Uploaded())) << robot->Uploaded().DebugString();
  // The stored snapshots lost their point data to the tilers, which give it back.
  for (const auto& [id, snapshot] : robot->UploadedSnapshots()) {
    EXPECT_EQ(snapshot.point_cloud().num_points(), 2) << id;
    // Again 2 points of 12 bytes, this time rebuilt from the tiler, since the stored file holds
    // none.
    EXPECT_EQ(snapshot.point_cloud().data().size(), 24u) << id;
    EXPECT_EQ(snapshot.point_cloud().source().frame_name_sensor(), "sensor") << id;
  }
  // Polled as well, because this line is logged after the last upload has been recorded.
  EXPECT_TRUE(Eventually([&] { return out->count("successfully loaded map onto spot following transaction") == 1; }));
}

// A static map of the chain with the waypoint snapshots stored in the
// store's assets; the last one's point data emptied when tilerless.
std::shared_ptr<graph::Map> StaticMap(const std::string& assets, int waypoints, bool emptiedLast) {
  // Made by the converter alone, so the map has no tilers. A snapshot stored without its point
  // data therefore has no place to get it back from.
  auto source = FromGraphNav(Context::Background(), testutil::ChainGraph(waypoints), "seed").value();
  fs::create_directories(assets);
  EXPECT_TRUE(source->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    for (int i = 0; i < waypoints; ++i) {
      const std::string id = "snap-" + std::to_string(i);
      auto snapshot = testutil::Snapshot(id, 2);
      if (emptiedLast && i == waypoints - 1) {
        snapshot.mutable_point_cloud()->clear_data();
      }
      const std::string bytes = snapshot.SerializeAsString();
      // The hash is of the very bytes written below, point data already removed if asked for, so
      // that file name, content and reference agree.
      const std::string hash = strings::Md5Hex(bytes);
      // The temporary stream is closed at the end of this statement, so the file is complete
      // before the node refers to it.
      std::ofstream(fs::path(assets) / hash, std::ios::binary) << bytes;
      (void)m.GetNode("wp-" + std::to_string(i))->SetExternalData("bdSnapshot", graph::NewExternalData(id, hash, "raw"));
    }
    return Ok();
  }));
  return source;
}

TEST_F(SpotAdapterTest, AnInsertedMapReachesTheRobotBeforeTheInsertReturns) {
  const std::string assets = (fs::path(root.path()) / "assets").string();
  const auto insert = [&](graph::Map& source) {
    // Carries the insert's result out of the read, which itself reports success, so that a refused
    // insert can be told from a failed read of the source.
    Status inserted = Ok();
    EXPECT_TRUE(source.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor view) {
      inserted = map->Insert(Context::Background(), view);
      return Ok();
    }));
    return inserted;
  };
  auto inserted = insert(*StaticMap(assets, 2, false));
  ASSERT_TRUE(inserted) << inserted.error().what();
  auto uploads = robot->Uploads();
  // Checked without polling on purpose: an insert must not return until the robot has the map.
  // There are no edge entries, as the source stores waypoint snapshots only.
  ASSERT_EQ(uploads.size(), 4u) << ::testing::PrintToString(uploads) << ": all before the insert returned";
  // The clear and the graph must come first, in that order; the snapshots after them may come in
  // either order.
  std::sort(uploads.begin() + 2, uploads.end());
  EXPECT_EQ(uploads, (std::vector<std::string>{"clear", "graph", "waypoint snap-0", "waypoint snap-1"}));
  EXPECT_TRUE(testutil::SameGraph(testutil::ChainGraph(2), robot->Uploaded()));

  struct Refused {
    const char* name;
    // Run just before the case's insert and not when the table is built, since the robot's refusal
    // has to be on for the first case and off for the second.
    std::function<void()> before;
    std::shared_ptr<graph::Map> source;
    std::string error;
  };
  const std::vector<Refused> refused = {
      {"robot refuses the graph", [&] { robot->RefuseGraph(true); }, StaticMap(assets, 1, false),
       "error reported by adapter: nav: error uploading graphnav graph to spot: robot refused the graph"},
      {"emptied snapshot without tiler", [&] { robot->RefuseGraph(false); }, StaticMap(assets, 2, true),
       "no voxel tiler found"},
  };
  for (const auto& r : refused) {
    r.before();
    auto result = insert(*r.source);
    ASSERT_FALSE(result) << r.name;
    // Looks for a part of the text, as the map puts the adapter's error into a longer message of
    // its own. The writer is told why the insert failed.
    EXPECT_NE(std::string(result.error().what()).find(r.error), std::string::npos) << r.name << ": " << result.error().what();
  }
  EXPECT_EQ(out->count("error uploading graphnav graph to spot: robot refused the graph"), 1u);

  // A map without waypoints, and a merge that touches no GraphNav element:
  // nothing uploaded, success reported.
  auto frames = graph::NewMap();
  ASSERT_TRUE(frames->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    return m.AddNewNode("lidar", "FRAME", {}, {}, {}).second;
  }));
  // Remembers how many entries there are, as the uploads of the inserts above are still in the
  // list.
  const auto before = robot->Uploads().size();
  ASSERT_TRUE(insert(*frames));
  ASSERT_TRUE(frames->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor view) {
    return map->Merge(Context::Background(), view);
  }));
  uploads = robot->Uploads();
  EXPECT_EQ(std::vector<std::string>(uploads.begin() + static_cast<std::ptrdiff_t>(before), uploads.end()),
            std::vector<std::string>{"clear"})
      << "the insert's clear only";
}

// A table of nodes and the two answers wanted for them, on a map that mixes Spot's own content
// with another adapter's.
TEST(SpotAdapterOwnership, TheSpotPartOfAMap) {
  auto m = graph::NewMap();
  const transform::Matrix4 id(transform::Matrix4::Elements4x4{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}});
  ASSERT_TRUE(m->ReadWrite(Context::Background(), [&](const Context& c, graph::MapAccessor w) -> Status {
    for (auto [node, type] : std::vector<std::pair<const char*, const char*>>{{"wp", "bd.spot.waypoint.v1"},
                                                                               {"seed", "FRAME"},
                                                                               {"vision", "FRAME"},
                                                                               {"lidar", "FRAME"},
                                                                               {"wp_voxels", "voxels.tiler.v1"},
                                                                               {"tile", "voxels.v1"},
                                                                               {"other_voxels", "voxels.tiler.v1"},
                                                                               {"bd.spot.localgrids.terrain", "voxels.tiler.v1"},
                                                                               {"spot-pose-seed-live", "bd.spot.pose.seed.live.v1"}}) {
      // The nodes are added without a logger or voxel settings, as they are not filled; the
      // ownership checks look at ids, types and edges.
      EXPECT_TRUE(w.AddNewNode(node, type, {}, {}, {}).second) << node;
    }
    (void)AddTransformEdge(c, w, "seed", "wp", id);
    (void)AddTransformEdge(c, w, "wp", "wp_voxels", id);
    (void)w.AddNewEdge("wp_voxels", "tile", "contains.tile", {}, {}, {});
    (void)AddTransformEdge(c, w, "lidar", "other_voxels", id);
    (void)AddTransformEdge(c, w, "seed", "spot-pose-seed-live", id);
    (void)AddTransformEdge(c, w, "spot-pose-seed-live", "vision", id);
    return Ok();
  }));
  ASSERT_TRUE(m->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor r) {
    // The first value is for IsGraphNavNode, the second for IsAdapterNode. The tiler below wp is
    // both, and the layer below that tiler is an adapter node alone. The seed counts through its
    // edge to wp, while vision does not, as it hangs from the live pose. The terrain tiler has no
    // edge here and counts by its id. An unknown id gives false twice.
    std::map<std::string, std::pair<bool, bool>> want{
        {"wp", {true, false}},           {"seed", {true, false}},
        {"vision", {false, false}},      {"lidar", {false, false}},
        {"wp_voxels", {true, true}},     {"tile", {false, true}},
        {"other_voxels", {false, false}}, {"bd.spot.localgrids.terrain", {true, false}},
        {"spot-pose-seed-live", {false, false}}, {"missing", {false, false}}};
    for (const auto& [node, expected] : want) {
      EXPECT_EQ(SpotGraphNavAdapter::IsGraphNavNode(r, node), expected.first) << node;
      EXPECT_EQ(SpotGraphNavAdapter::IsAdapterNode(r, node), expected.second) << node;
    }
    return Ok();
  }));
}

// An agent without a Spot component must get an adapter that is idle but can still be built, run
// and destroyed.
TEST(SpotAdapterRun, WithoutAProviderItLogsAndSubscribesToNothing) {
  int subscriptions = 0;
  auto deps = Hooks(
      [&](const Context&, const types::TarvoURI&, std::function<void(types::TelemetryMessagePtr)>) {
        ++subscriptions;
        return Ok();
      },
      nullptr);
  auto out = std::make_shared<logging::MemoryOutput>();
  // The frame is a number here: a wrong type falls back to "seed", whereas the unknown output mode
  // at the end of this test makes New fail.
  auto made = SpotGraphNavAdapter::New("nav", deps, nlohmann::json{{"frame", 5}}, logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  ASSERT_TRUE(made);
  auto adapter = std::dynamic_pointer_cast<SpotGraphNavAdapter>(*made);
  EXPECT_EQ(adapter->AnchorFrame(), "seed") << "a frame that is no string is ignored";
  EXPECT_EQ(adapter->Type(), "spot");
  auto [ctx, cancel] = WithCancel(Context::Background());
  adapter->Run(ctx);
  EXPECT_EQ(out->count("error getting spot component"), 1u);
  EXPECT_EQ(subscriptions, 0);
  // Run has stopped the worker by the time it returns, before the context is cancelled, so further
  // jobs are refused.
  EXPECT_FALSE(adapter->Post([] {})) << "stopped at once";
  cancel();

  auto refused = SpotGraphNavAdapter::New("nav", deps, nlohmann::json{{"outputMode", "sideways"}}, logging::Nop());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "failed to parse outputMode: unknown outputMode: sideways");
}

}  // namespace
}  // namespace tarvo::maps::spot
