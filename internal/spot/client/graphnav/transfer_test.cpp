// Map transfers against the robot double: the version rule, the chunking of
// uploads, the end of snapshot downloads, the full download and upload, the
// full-graph record, and a stalled link.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"
#include "corelib/core/manual_clock.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;
using tarvo::testing::RobotDouble;
namespace td = tarvo::testing;

// Sets a robot version, then checks which of the two download calls the client made and that an
// upload arrives whole. The client must look at the version on each transfer, since one client
// object serves all the cases.
TEST_F(GraphNavTest, GraphTransfersAreStreamedFrom410AndSingleMessagesBefore) {
  struct Case {
    int major, minor, patch;
    bool streamed;
  };
  gn::Graph graph;
  AddWaypoint(graph, "w1");
  // The cases sit on both sides of 4.1.0. 3.3.2 has a minor number above 1 yet uses single
  // messages, and 5.0.0 has minor 0 yet streams, so a rule that looked at the minor number alone
  // would fail here.
  for (const Case& c : {Case{4, 0, 9, false}, Case{4, 0, 0, false}, Case{3, 3, 2, false}, Case{4, 1, 0, true},
                        Case{4, 1, 1, true}, Case{5, 0, 0, true}}) {
    SCOPED_TRACE(::testing::Message() << c.major << "." << c.minor << "." << c.patch);
    map_->SetSoftwareVersion(c.major, c.minor, c.patch);
    map_->SetGraph(graph);
    // The double's call lists grow over the whole loop, so each case notes the counts first and
    // checks the difference.
    const std::size_t unary_before = robot_->Calls(td::kGraphNavDownloadGraph).size();
    const std::size_t streamed_before = robot_->Calls(td::kGraphNavDownloadGraphStreaming).size();
    auto downloaded = graphnav_->DownloadGraph(Context::Background());
    ASSERT_TRUE(downloaded.has_value()) << downloaded.error().what();
    ASSERT_NE(*downloaded, nullptr);
    EXPECT_EQ((*downloaded)->waypoints(0).id(), "w1");
    EXPECT_EQ(robot_->Calls(td::kGraphNavDownloadGraph).size() - unary_before, c.streamed ? 0u : 1u);
    EXPECT_EQ(robot_->Calls(td::kGraphNavDownloadGraphStreaming).size() - streamed_before, c.streamed ? 1u : 0u);

    // The double records one upload per transfer for every version here. This part therefore shows
    // that the graph arrived, not which call carried it.
    const std::size_t uploads = map_->GraphUploads().size();
    ASSERT_TRUE(graphnav_->UploadGraphToSpot(Context::Background(), graph, true).has_value());
    ASSERT_EQ(map_->GraphUploads().size(), uploads + 1);
    EXPECT_EQ(map_->GraphUploads().back().graph().waypoints(0).id(), "w1");
  }
  // Appending sends no clear.
  EXPECT_TRUE(robot_->Calls(td::kGraphNavClearGraph).empty());
}

// Uploads the same waypoint twice with append set to false, first without and then with an
// anchoring, and compares what the double recorded for each.
TEST_F(GraphNavTest, AGraphUploadAnchorsAnewOnlyWithoutAnchorsAndReplacingClearsFirst) {
  gn::Graph bare;
  AddWaypoint(bare, "w1");
  gn::Graph anchored = bare;
  // One anchor holding nothing but an id is enough to count as anchored, and the client then
  // leaves generate_new_anchoring unset.
  anchored.mutable_anchoring()->add_anchors()->set_id("w1");
  ASSERT_TRUE(graphnav_->UploadGraphToSpot(Context::Background(), bare, false).has_value());
  ASSERT_TRUE(graphnav_->UploadGraphToSpot(Context::Background(), anchored, false).has_value());
  const auto uploads = map_->GraphUploads();
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_TRUE(uploads[0].generate_new_anchoring());
  EXPECT_FALSE(uploads[1].generate_new_anchoring());
  EXPECT_TRUE(uploads[0].treat_validation_warnings_as_errors());
  // Replacing is done by a separate ClearGraph call ahead of the upload, so the request's own
  // replace_graph flag stays false. Two replacing uploads therefore give two clears.
  EXPECT_FALSE(uploads[0].replace_graph());
  EXPECT_EQ(robot_->Calls(td::kGraphNavClearGraph).size(), 2u);
  // The clear and the upload carry the same sublease.
  gn::ClearGraphRequest clear;
  // Index 1 is the second clear, which belongs to uploads[1]. Comparing the serialized leases
  // covers all their fields at once.
  ASSERT_TRUE(robot_->Calls(td::kGraphNavClearGraph)[1].Request(clear));
  EXPECT_EQ(clear.lease().SerializeAsString(), uploads[1].lease().SerializeAsString());
}

// Sends snapshots of sizes around the piece limit and puts the recorded stream together again,
// checking the split, the fields repeated on each piece and the joined bytes.
TEST_F(GraphNavTest, SnapshotUploadsGoInPiecesOfAtMost204800BytesEachWithAHeaderAndTheWholeSize) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  // 204800 bytes just fill one piece and must not be followed by an empty one; 204801 spills a
  // single byte into a second. The last size is 614407 bytes: three full pieces and 7 bytes left
  // over.
  for (const Case& c : {Case{1, {1}}, Case{204800, {204800}}, Case{204801, {204800, 1}},
                        Case{3 * 204800 + 7, {204800, 204800, 204800, 7}}}) {
    SCOPED_TRACE(c.size);
    // The bytes are a snapshot message with an id in it, so the one-byte case comes out at some
    // other size. Below 16 the exact size and the split are not compared, and the remaining checks
    // use bytes.size() instead of c.size.
    const std::string bytes = WaypointSnapshotBytes("snap-" + std::to_string(c.size), c.size);
    if (c.size >= 16) {
      ASSERT_EQ(bytes.size(), c.size);
    }
    const std::size_t before = robot_->Calls(td::kGraphNavUploadWaypointSnapshot).size();
    auto uploaded = graphnav_->UploadWaypointSnapshot(Context::Background(), bytes);
    ASSERT_TRUE(uploaded.has_value()) << uploaded.error().what();
    const auto calls = robot_->Calls(td::kGraphNavUploadWaypointSnapshot);
    ASSERT_EQ(calls.size(), before + 1);
    std::vector<std::size_t> pieces;
    std::string joined;
    for (std::size_t i = 0; i < calls.back().requests.size(); ++i) {
      gn::UploadWaypointSnapshotRequest piece;
      // The stream is one call with several request messages; the index picks the message to
      // decode.
      ASSERT_TRUE(calls.back().Request(piece, i));
      EXPECT_TRUE(piece.has_header());
      // total_size is the size of the whole snapshot on each piece, not the size of that piece.
      // For 204801 bytes both pieces say 204801.
      EXPECT_EQ(piece.chunk().total_size(), bytes.size());
      EXPECT_EQ(piece.lease().sequence_size(), 3);
      pieces.push_back(piece.chunk().data().size());
      joined += piece.chunk().data();
    }
    if (c.size >= 16) {
      EXPECT_EQ(pieces, c.pieces);
    }
    EXPECT_EQ(joined, bytes);
  }
}

// Both upload methods must fail before they open a stream, which is why the double's call lists
// are checked as well as the error texts.
TEST_F(GraphNavTest, AnEmptySnapshotIsRefusedBeforeAnyCall) {
  auto waypoint = graphnav_->UploadWaypointSnapshot(Context::Background(), "");
  ASSERT_FALSE(waypoint.has_value());
  EXPECT_EQ(waypoint.error().what(), "empty waypoint snapshot");
  auto edge = graphnav_->UploadEdgeSnapshot(Context::Background(), "");
  ASSERT_FALSE(edge.has_value());
  EXPECT_EQ(edge.error().what(), "empty edge snapshot");
  EXPECT_TRUE(robot_->Calls(td::kGraphNavUploadWaypointSnapshot).empty());
  EXPECT_TRUE(robot_->Calls(td::kGraphNavUploadEdgeSnapshot).empty());
}

// With 100-byte chunks the 250 bytes come as 100, 100 and 50. The client has to compare the
// running sum with the announced total to tell a complete stream from a short or an overlong one.
TEST_F(GraphNavTest, ASnapshotDownloadEndsExactlyAtTheAnnouncedSize) {
  map_->SetDownloadChunkBytes(100);
  const std::string bytes(250, 'x');
  struct Case {
    const char* id;
    std::function<void(const std::string&)> script;
    std::string error;  // empty: the bytes arrive whole
  };
  // "short" stops after two chunks, so 200 of 250 bytes are there when the stream ends. "over"
  // announces 249 while 250 arrive. "refused" sends status 0, which the error must give by its
  // enum name.
  const std::vector<Case> cases = {
      {"whole", [](const std::string&) {}, ""},
      {"short", [&](const std::string& id) { map_->CutWaypointSnapshotAfter(id, 2); },
       "failed to receive waypoint snapshot chunk: EOF"},
      {"over", [&](const std::string& id) { map_->OverrunWaypointSnapshot(id); },
       "received more data than specified in waypoint chunks: expected: 249, received: 250"},
      {"refused", [&](const std::string& id) { map_->SetWaypointSnapshotStatus(id, 0); },
       "not ok status for receiving waypoint snapshot chunk; status: STATUS_UNKNOWN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // Each case has its own id, so a script that changes how one snapshot is served does not touch
    // the next case.
    map_->SetWaypointSnapshot(c.id, bytes);
    c.script(c.id);
    auto downloaded = graphnav_->DownloadWaypointSnapshot(Context::Background(), c.id);
    if (c.error.empty()) {
      ASSERT_TRUE(downloaded.has_value()) << downloaded.error().what();
      EXPECT_EQ(*downloaded, bytes);
    } else {
      ASSERT_FALSE(downloaded.has_value());
      EXPECT_EQ(downloaded.error().what(), c.error);
    }
    // No stream stays open, whichever way it ended.
    EXPECT_TRUE(td::Eventually([&] { return robot_->InFlight() == 0; }));
  }
}

// An announced total of 0 is met without any data, so the result is an empty string and not an
// error. Uploads differ: there an empty snapshot is refused.
TEST_F(GraphNavTest, AnEmptySnapshotAnnouncedAsEmptyDownloadsAsEmpty) {
  map_->SetWaypointSnapshot("nothing", "");
  auto downloaded = graphnav_->DownloadWaypointSnapshot(Context::Background(), "nothing");
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().what();
  EXPECT_TRUE(downloaded->empty());
}

// Covers the two different keys of the store: waypoint snapshots go by waypoint id, edge snapshots
// by snapshot id. Waypoints without a snapshot, or with one the robot lacks, get no entry and do
// not fail the download.
TEST_F(GraphNavTest, AFullDownloadKeysSnapshotsByWaypointAndSkipsMissingOnes) {
  gn::Graph graph;
  AddWaypoint(graph, "w1", "shared");
  AddWaypoint(graph, "w2", "shared");
  AddWaypoint(graph, "w3", "");         // no snapshot
  AddWaypoint(graph, "w4", "missing");  // the robot has none: skipped
  // Two edges name the same snapshot, which must give one stored entry, while the snapshot shared
  // by w1 and w2 gives two.
  AddEdge(graph, "w1", "w2", "e-shared");
  AddEdge(graph, "w2", "w3", "e-shared");
  map_->SetGraph(graph);
  map_->SetWaypointSnapshot("shared", WaypointSnapshotBytes("shared", 500));
  map_->SetEdgeSnapshot("e-shared", EdgeSnapshotBytes("e-shared"));

  auto record = graphnav_->DownloadAndStoreFullGraph(Context::Background());
  ASSERT_TRUE(record.has_value()) << record.error().what();
  const FullGraph stored = graphnav_->StoredGraph();
  ASSERT_NE(stored.Graph, nullptr);
  EXPECT_EQ(stored.Graph->waypoints_size(), 4);
  // The ids are collected in iteration order and compared as a list, so w1 has to come before w2.
  // w3 and w4 must be absent.
  std::vector<std::string> keys;
  for (const auto& [id, response] : stored.WaypointSnapshotResponses) {
    keys.push_back(id);
    EXPECT_EQ(response->chunk().data(), WaypointSnapshotBytes("shared", 500));
    // The stored response holds the whole snapshot in a single chunk, so its total_size has to
    // equal the length of its own data.
    EXPECT_EQ(response->chunk().total_size(), response->chunk().data().size());
    EXPECT_EQ(response->waypoint_snapshot_id(), "shared");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"w1", "w2"}));
  ASSERT_EQ(stored.EdgeSnapshotResponses.size(), 1u);
  EXPECT_TRUE(stored.EdgeSnapshotResponses.contains("e-shared"));
  // The record holds protobuf JSON texts inside JSON strings.
  ASSERT_TRUE((*record)["graph"].is_string());
  // Two parses are needed: the record's value is a string, and that string is itself a JSON
  // document. Protobuf's JSON form writes field names in lowerCamelCase, hence snapshotId here and
  // totalSize below.
  EXPECT_EQ(json::parse((*record)["graph"].get<std::string>())["waypoints"][0]["snapshotId"], "shared");
  ASSERT_TRUE((*record)["waypoint_snapshots"]["w1"].is_string());
  EXPECT_TRUE(json::parse((*record)["waypoint_snapshots"]["w1"].get<std::string>())["chunk"].contains("totalSize"));
  EXPECT_TRUE((*record)["edge_snapshots"]["e-shared"].is_string());
}

// The first download puts a map of two waypoints in the store. The failed downloads that follow
// must leave that map there, which the count of 2 at the end of each round shows.
TEST_F(GraphNavTest, ARobotWithoutWaypointsFailsTheFullDownloadAndLeavesTheStore) {
  SmallMap();
  ASSERT_TRUE(graphnav_->DownloadAndStoreFullGraph(Context::Background()).has_value());
  // 4.0.0 and 4.1.0 take the single-message and the streamed download, so an empty map is tried
  // over both.
  for (int version : {0, 1}) {
    SCOPED_TRACE(version);
    map_->SetSoftwareVersion(4, version, 0);
    map_->SetGraph(gn::Graph());
    // An empty graph is a valid answer to DownloadGraph. Only the full download turns it into
    // ErrNoGraph, so callers of the two methods have to handle this case differently.
    auto graph = graphnav_->DownloadGraph(Context::Background());
    ASSERT_TRUE(graph.has_value()) << graph.error().what();
    auto full = graphnav_->DownloadAndStoreFullGraph(Context::Background());
    ASSERT_FALSE(full.has_value());
    EXPECT_TRUE(full.error().is(ErrNoGraph));
    EXPECT_EQ(full.error().what(), "no graph loaded on spot");
    ASSERT_NE(graphnav_->StoredGraph().Graph, nullptr);
    EXPECT_EQ(graphnav_->StoredGraph().Graph->waypoints_size(), 2);
  }
}

// Replies queued on the double stand in for its own map answer, which allows streams that a loaded
// map would not produce.
TEST_F(GraphNavTest, AStreamedGraphThatCannotBeReadFailsTheDownload) {
  gn::DownloadGraphStreamingResponse headless;  // no header: code 0
  headless.mutable_chunk()->set_data("x");
  // The header is OK, so the client gets as far as decoding the joined data. Each byte 0xff has
  // the varint continuation bit set, so the first field tag has no end and the parse fails.
  gn::DownloadGraphStreamingResponse garbage;
  garbage.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_OK);
  garbage.mutable_chunk()->set_data("\xff\xff\xff");
  struct Case {
    const char* name;
    const gn::DownloadGraphStreamingResponse* piece;
    std::string error;
  };
  for (const Case& c : {Case{"no header", &headless, "error receiving download graph chunk; code: 0, message: "},
                        Case{"not a response", &garbage,
                             "failed to unmarshal download graph response: 3 bytes do not decode as a download "
                             "graph response"}}) {
    SCOPED_TRACE(c.name);
    // The queued reply is met only if the client picks the streaming call, so this test relies on
    // the version the fixture starts with.
    robot_->Enqueue(td::kGraphNavDownloadGraphStreaming, RobotDouble::Reply::Stream({c.piece}));
    auto graph = graphnav_->DownloadGraph(Context::Background());
    ASSERT_FALSE(graph.has_value());
    EXPECT_EQ(graph.error().what(), c.error);
  }
  // A stream with no piece at all is an empty answer: no graph.
  robot_->Enqueue(td::kGraphNavDownloadGraphStreaming, RobotDouble::Reply::Stream({}));
  // Success with a null pointer is a result of its own. Callers must check the pointer as well as
  // has_value() before they read the graph.
  auto none = graphnav_->DownloadGraph(Context::Background());
  ASSERT_TRUE(none.has_value()) << none.error().what();
  EXPECT_EQ(*none, nullptr);
}

// Takes a map from the robot, clears the robot, uploads the stored copy and compares what the
// robot holds, and what the client stored afterwards, with the start.
TEST_F(GraphNavTest, AFullUploadSendsEverySnapshotAndReadsTheMapBack) {
  const gn::Graph graph = SmallMap();
  ASSERT_TRUE(graphnav_->DownloadAndStoreFullGraph(Context::Background()).has_value());
  const FullGraph full = graphnav_->StoredGraph();
  // Copied before the clear, which empties the double's snapshots. The later comparison needs the
  // old contents.
  const auto snapshots = map_->WaypointSnapshots();
  // Without the clear the snapshots would still be on the robot, and the test could pass with none
  // of them sent.
  ASSERT_TRUE(graphnav_->ClearGraph(Context::Background()).has_value());
  ASSERT_TRUE(map_->WaypointSnapshots().empty());

  ASSERT_TRUE(graphnav_->UploadFullGraphToSpot(Context::Background(), full, false).has_value());

  EXPECT_EQ(map_->Graph().SerializeAsString(), graph.SerializeAsString());
  EXPECT_EQ(map_->WaypointSnapshots(), snapshots);
  EXPECT_EQ(map_->EdgeSnapshots().size(), 1u);
  // Read back: the store holds the robot's map again.
  const FullGraph back = graphnav_->StoredGraph();
  ASSERT_NE(back.Graph, nullptr);
  EXPECT_EQ(back.Graph->SerializeAsString(), graph.SerializeAsString());
  EXPECT_EQ(back.WaypointSnapshotResponses.size(), 2u);
  // The 300,000-byte snapshot went in two pieces.
  bool two = false;
  // 300,000 bytes split into 204,800 and 95,200. The loop looks for any call with two requests, so
  // the order in which the snapshots are uploaded does not matter.
  for (const auto& call : robot_->Calls(td::kGraphNavUploadWaypointSnapshot)) {
    two = two || call.requests.size() == 2;
  }
  EXPECT_TRUE(two);
}

// Checks the saved form of a map without a robot: first that a good record comes back unchanged,
// then that each broken record gives its own error text.
TEST(FullGraphRecord, RoundTripsAndRefusesEmptyOrMistypedRecords) {
  FullGraph full;
  full.Graph = std::make_shared<gn::Graph>();
  AddWaypoint(*full.Graph, "w1", "s1");
  auto snapshot = std::make_shared<gn::DownloadWaypointSnapshotResponse>();
  // The explicit length 3 keeps the leading zero byte, at which a plain C string would end. 0xff
  // is not valid UTF-8, so these bytes survive only because protobuf's JSON form writes bytes
  // fields as base64.
  snapshot->mutable_chunk()->set_data(std::string("\x00\x01\xff", 3));
  snapshot->mutable_chunk()->set_total_size(3);
  full.WaypointSnapshotResponses["w1"] = snapshot;
  auto record = FullGraphToRecord(full);
  ASSERT_TRUE(record.has_value()) << record.error().what();
  // Going through dump and parse tests the text that would be saved, not just the JSON object in
  // memory.
  auto back = FullGraphFromRecord(json::parse(record->dump()));
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(back->Graph->SerializeAsString(), full.Graph->SerializeAsString());
  EXPECT_EQ(back->WaypointSnapshotResponses.at("w1")->chunk().data(), snapshot->chunk().data());

  struct Case {
    const char* name;
    json record;
    std::string error;
  };
  // A valid graph text from the good record lets the later cases get past the graph checks and
  // fail at the snapshots.
  const std::string graph = (*record)["graph"];
  // "{}" decodes as a graph but has no waypoints, and so counts as empty. The cases also need a
  // distinct message for a missing key, a value of the wrong type and a single bad entry, which is
  // named by its waypoint id.
  for (const Case& c : {
           Case{"no graph", json{{"waypoint_snapshots", json::object()}, {"edge_snapshots", json::object()}},
                "unable to get graphConfig from graph_nav configitems"},
           Case{"graph not text", json{{"graph", 7}}, "unable to convert graph config to a string"},
           Case{"empty graph", json{{"graph", "{}"}}, "graph saved to disk is empty"},
           Case{"no snapshots", json{{"graph", graph}}, "unable to extract waypoint_snapshots from graph map"},
           Case{"number snapshot",
                json{{"graph", graph}, {"waypoint_snapshots", {{"w1", 5}}}, {"edge_snapshots", json::object()}},
                "unable to convert waypointSnapshot val to string; id: w1"},
           Case{"edge snapshots not an object",
                json{{"graph", graph}, {"waypoint_snapshots", json::object()}, {"edge_snapshots", "x"}},
                "unable to extract edge_snapshots from graph map"},
       }) {
    SCOPED_TRACE(c.name);
    auto read = FullGraphFromRecord(c.record);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().what(), c.error);
  }
}

// Through a relay that stalls after the first snapshot: the next stream ends
// at its limit, the download fails, and the store keeps the earlier map.
TEST_F(GraphNavTest, AStalledLinkEndsASnapshotStreamAtItsLimitAndLeavesTheStore) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  DialFunc dial;
  // A fatal assertion inside a helper returns from the helper alone. This wrapper ends the test
  // too, so relay and dial are not used half made.
  ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
  // The dial function is handed over at construction, so a client of its own is needed to go
  // through the relay. It shares the fixture's lease, time and robot double.
  auto made = NewGraphNavClient(
      ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr,
      dial, sourcer_, 0,
      [map = map_] { return map->SoftwareVersion(); }, log_);
  ASSERT_TRUE(made.has_value()) << made.error().what();
  // release() gives up ownership, and the new unique_ptr takes it over as the concrete class, on
  // which the redial client and the limits are set.
  std::unique_ptr<DefaultGraphNavClient> client(dynamic_cast<DefaultGraphNavClient*>(made->release()));
  client->SetRedialClient(NewRedialClient([] {}, log_));
  GraphNavLimits limits;
  // A limit of one second keeps the test short; the other limits keep their defaults.
  limits.stream = 1s;
  client->SetLimits(limits);
  SmallMap();
  FullGraph before;
  // This graph differs from the one SmallMap loads on the robot, so any overwriting of the store
  // would show in the waypoint id.
  before.Graph = std::make_shared<gn::Graph>();
  AddWaypoint(*before.Graph, "earlier");
  ASSERT_TRUE(client->StoreGraph(before).has_value());

  relay->Stall();
  const auto started = std::chrono::steady_clock::now();
  auto snapshot = client->DownloadWaypointSnapshot(Context::Background(), "s2");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(snapshot.has_value());
  // The status must be DeadlineExceeded: the stream ended at its own limit and not because the
  // connection broke.
  EXPECT_NE(snapshot.error().what().find("DeadlineExceeded"), std::string::npos) << snapshot.error().what();
  // Well above the one-second limit, to leave room for a slow machine, yet it still catches a
  // stream that runs on without a limit.
  EXPECT_LT(took, 20s);
  auto full = client->DownloadAndStoreFullGraph(Context::Background());
  EXPECT_FALSE(full.has_value());
  EXPECT_EQ(client->StoredGraph().Graph->waypoints(0).id(), "earlier");
  relay->Restore();
}

}  // namespace
}  // namespace tarvo::spot

namespace tarvo::spot {
namespace {

// A refused opening (an expired token) starts a redial from downloads and
// uploads alike; a stream that merely ends early does not.
TEST_F(GraphNavTest, ARefusedStreamStartsARedialAndAnEarlyEndDoesNot) {
  // Atomic because the redial callback may run on another thread than the test, which polls the
  // count.
  std::atomic<int> redials{0};
  graphnav_->SetRedialClient(NewRedialClient([&redials] { redials.fetch_add(1); }, log_));
  // Chunks of 10 bytes cut after the first leave 10 of 30 bytes, so the stream opens properly and
  // then ends too early.
  map_->SetDownloadChunkBytes(10);
  map_->SetWaypointSnapshot("s", std::string(30, 'x'));
  map_->CutWaypointSnapshotAfter("s", 1);
  ASSERT_FALSE(graphnav_->DownloadWaypointSnapshot(Context::Background(), "s").has_value());
  // Proving that nothing happens takes a wait: the 300 ms must run out in full before the count is
  // taken as still zero.
  EXPECT_FALSE(td::Eventually([&] { return redials.load() > 0; }, 300ms));

  // From here on the double refuses the token, so the next stream fails with Unauthenticated and
  // not with an early end.
  robot_->ExpireTokens();
  auto download = graphnav_->DownloadWaypointSnapshot(Context::Background(), "s");
  ASSERT_FALSE(download.has_value());
  EXPECT_NE(download.error().what().find("Unauthenticated"), std::string::npos) << download.error().what();
  // Waiting for the first redial before the next call keeps the two failures apart; the count must
  // then reach 2 after DownloadGraph fails.
  ASSERT_TRUE(td::Eventually([&] { return redials.load() >= 1; }));
  auto graph = graphnav_->DownloadGraph(Context::Background());
  ASSERT_FALSE(graph.has_value());
  ASSERT_TRUE(td::Eventually([&] { return redials.load() >= 2; }));
}

// Processing ends at the robot's time budget plus the margin, whatever the
// robot does.
TEST_F(GraphNavTest, ProcessingEndsAtItsBudgetPlusTheMargin) {
  // The double's delay of an hour runs on the manual clock, while the client's deadline and the
  // measurements below use real time.
  ScopedManualClock clock;  // never moved: the robot's answer never comes
  robot_->Delay(td::kProcessTopology, std::chrono::hours(1));
  GraphNavLimits limits;
  limits.processing_margin = 500ms;
  graphnav_->SetLimits(limits);
  gn::ProcessTopologyRequest::Params params;
  // A budget of 1 s plus the margin of 500 ms puts the deadline at about 1.5 s after the call
  // starts.
  params.set_timeout_seconds(1);
  const auto started = std::chrono::steady_clock::now();
  auto result = graphnav_->ProcessMapTopologyAdvanced(Context::Background(), params);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().what().find("DeadlineExceeded"), std::string::npos) << result.error().what();
  // The lower bound shows that the call was not cut off inside the robot's own budget, and the
  // upper one that it did not wait for the delayed answer.
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 20s);
  // The processing mark must be taken back on the failure path too, or the client would go on
  // reporting that it is processing a map.
  EXPECT_FALSE(graphnav_->IsProcessingMap());
}

}  // namespace
}  // namespace tarvo::spot
