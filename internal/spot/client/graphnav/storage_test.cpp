// Named maps on disk: the group "graph_nav" on a file backend, its texts,
// corrupted entries, concurrent writers, the names list and its topic.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;
namespace td = tarvo::testing;

// Fixture that looks at the group's file from outside the client: as parsed JSON, as raw text, or
// by writing items into it. Tests can so compare what the client reports with what is really on
// disk, and plant records the client would not write itself.
class GraphStorageTest : public GraphNavTest {
 protected:
  std::string GroupFile() const { return dir_->file("graph_nav.json"); }
  // Parses without exceptions: a missing or broken file gives a discarded value, and the
  // comparison in the test fails instead of the parser throwing.
  json FileDocument() const {
    std::ifstream in(GroupFile());
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str(), nullptr, false);
  }
  // The raw text, for checking that a refused operation left the file unchanged to the byte.
  // Comparing parsed documents would miss a rewrite with the same content.
  std::string FileText() const {
    std::ifstream in(GroupFile());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Writes the "configitems" of the group directly, as a damaged file would
  // hold them.
  void PutItems(const json& items) {
    // Goes through a group object of its own, past the client's locks, so it must not run beside
    // the client's writers. It does not refresh the client's list of names either; a test that
    // needs the list calls UpdateStoredGraphInfo or an operation that ends with it.
    auto group = manager_->NewConfigGroup(ctx_, kGraphNavConfigGroup);
    ASSERT_TRUE(group.has_value());
    // Replace puts the given items in place of all earlier ones, so a round that starts with
    // PutItems does not inherit maps from the round before.
    ASSERT_TRUE((*group)->Config()->Replace("configitems", items).has_value());
    ASSERT_TRUE((*group)->SafeWriteToFile().has_value());
  }
};

TEST_F(GraphStorageTest, AnEmptyNameIsRefusedBeforeAnyCall) {
  // Gives the robot a map, so that a download would have something to fetch and the refusal can
  // come only from the name.
  SmallMap();
  auto written = graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "");
  ASSERT_FALSE(written.has_value());
  EXPECT_TRUE(written.error().is(ErrNoGraphName));
  EXPECT_EQ(written.error().what(), "no graph name provided");
  auto read = graphnav_->ReadGraphFromDiskAndUploadToSpot(Context::Background(), "", false);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().what(), "no graph name provided");
  // Other calls to the robot are allowed, but no graph download may be among them.
  EXPECT_TRUE(robot_->Calls().empty() || robot_->Calls(td::kGraphNavDownloadGraphStreaming).empty());
  EXPECT_TRUE(robot_->Calls(td::kGraphNavClearGraph).empty());
}

TEST_F(GraphStorageTest, AGroupThatNeverHeldGraphsSaysSoAndDeletingAllLeavesAnEmptyObject) {
  // Reading and deleting pass on the same error from the config items. A download would take it as
  // an empty start instead.
  const std::string missing = "no config items stored: config key doesn't exist: configitems";
  auto read = graphnav_->ReadGraphFromDiskAndUploadToSpot(Context::Background(), "a", false);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().what(), missing);
  auto deleted = graphnav_->DeleteGraphFromDisk("a");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().what(), missing);

  // Deleting all does not read first, so it works where the single delete above has just failed,
  // and it creates the empty object.
  ASSERT_TRUE(graphnav_->DeleteAllGraphsFromDisk().has_value());
  EXPECT_EQ(FileDocument()["configitems"], json::object());
  EXPECT_TRUE(graphnav_->GetStoredGraphNames().empty());

  ScopedManualClock clock;
  sourcer_->Subscribe(std::string(kGraphsSavedToDiskTopic));
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& c) { graphnav_->PublishStoredGraphNames(c); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kGraphsSavedToDiskTopic).empty(); }));
  tasks.stop();
  // With no maps the message still carries "graphs" as an empty array, not null and not a missing
  // member.
  EXPECT_EQ(sourcer_->On(kGraphsSavedToDiskTopic)[0], json::parse(R"({"graphs": []})"));
}

TEST_F(GraphStorageTest, WritingStoresTheRecordUnderItsNameAndRewritingReplacesIt) {
  SmallMap();
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "lab").has_value());
  EXPECT_EQ(graphnav_->GetStoredGraphNames(), std::vector<std::string>{"lab"});
  json items = FileDocument()["configitems"];
  // The graph is stored as a string that itself holds JSON, whereas the snapshots are objects
  // keyed by id. That is why the graph has to be parsed a second time below.
  ASSERT_TRUE(items["lab"]["graph"].is_string());
  EXPECT_EQ(items["lab"]["waypoint_snapshots"].size(), 2u);
  EXPECT_EQ(items["lab"]["edge_snapshots"].size(), 1u);

  // The robot's map grows from two waypoints to three, so the count of 3 further down proves that
  // the second write replaced the record and did not keep the first.
  gn::Graph bigger = map_->Graph();
  AddWaypoint(bigger, "w3");
  map_->SetGraph(bigger);
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "lab").has_value());
  EXPECT_EQ(graphnav_->GetStoredGraphNames(), std::vector<std::string>{"lab"});
  items = FileDocument()["configitems"];
  EXPECT_EQ(json::parse(items["lab"]["graph"].get<std::string>())["waypoints"].size(), 3u);

  // Taken just before deleting a name that is not stored: the refusal must come before the write,
  // so the text has to match afterwards.
  const std::string before = FileText();
  auto deleted = graphnav_->DeleteGraphFromDisk("elsewhere");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().what(), "no graph stored with name: elsewhere");
  EXPECT_EQ(FileText(), before);

  ASSERT_TRUE(graphnav_->DeleteGraphFromDisk("lab").has_value());
  EXPECT_TRUE(graphnav_->GetStoredGraphNames().empty());
  EXPECT_EQ(FileDocument()["configitems"], json::object());
}

TEST_F(GraphStorageTest, AStoredMapGoesBackToTheRobotAfterAClear) {
  // The graph and its snapshots are kept as the robot had them, to be compared with what comes
  // back from the disk.
  const gn::Graph graph = SmallMap();
  const auto snapshots = map_->WaypointSnapshots();
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "lab").has_value());
  // Replaces the robot's map by an unrelated one. If the clear were skipped, "stranger" would have
  // a chance to survive the upload.
  gn::Graph other;
  AddWaypoint(other, "stranger");
  map_->SetGraph(other);

  ASSERT_TRUE(graphnav_->ReadGraphFromDiskAndUploadToSpot(Context::Background(), "lab", false).has_value());

  // Not appended: the robot's graph was cleared first.
  EXPECT_EQ(robot_->Calls(td::kGraphNavClearGraph).size(), 1u);
  // Protobuf messages have no equality operator, so the graphs are compared through their
  // serialized bytes.
  EXPECT_EQ(map_->Graph().SerializeAsString(), graph.SerializeAsString());
  EXPECT_EQ(map_->WaypointSnapshots(), snapshots);
  // The upload also leaves the map as the client's own stored graph. The null check is an ASSERT
  // because the next line dereferences the pointer.
  ASSERT_NE(graphnav_->StoredGraph().Graph, nullptr);
  EXPECT_EQ(graphnav_->StoredGraph().Graph->waypoints_size(), 2);
}

TEST_F(GraphStorageTest, ACorruptedEntryFailsOnlyItsOwnReadingAndCanStillBeDeleted) {
  SmallMap();
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "good").has_value());
  json items = FileDocument()["configitems"];
  // Each damaged entry is a copy of a good record with one thing broken, so it gets through the
  // checks before that point and fails exactly there. For example, not_object has a valid graph
  // and valid waypoint snapshots and is refused only when its edge snapshots turn out to be an
  // array.
  const json good = items["good"];
  json no_waypoints = good;
  no_waypoints.erase("waypoint_snapshots");
  json number_snapshot = good;
  number_snapshot["waypoint_snapshots"]["w1"] = 5;
  json bad_text = good;
  bad_text["graph"] = "{not json";
  json not_object = good;
  not_object["edge_snapshots"] = json::array();
  items["no_waypoints"] = no_waypoints;
  items["number_snapshot"] = number_snapshot;
  items["bad_text"] = bad_text;
  items["not_object"] = not_object;
  items["scalar"] = 3;
  PutItems(items);
  // PutItems bypasses the client, so the list of names is refreshed by hand. It must succeed
  // although some records are damaged, because it reads the keys and not the values.
  ASSERT_TRUE(graphnav_->UpdateStoredGraphInfo().has_value());

  struct Case {
    const char* name;
    std::string error;  // empty: any parse error
  };
  for (const Case& c : {Case{"no_waypoints", "unable to get waypoint_snapshots from graph_nav configitems"},
                        Case{"number_snapshot", "unable to convert waypointSnapshot val to string; id: w1"},
                        Case{"bad_text", ""}, Case{"not_object", "unable to cast edge_snapshots to a map"},
                        Case{"scalar", "unable to get specified graph from graph_nav storage file: scalar"},
                        Case{"absent", "unable to get specified graph from graph_nav storage file: absent"}}) {
    SCOPED_TRACE(c.name);
    // An upload that does not append starts with a clear, so an unchanged count shows that the
    // robot's graph was not touched. It is taken anew for each case.
    const std::size_t clears = robot_->Calls(td::kGraphNavClearGraph).size();
    auto read = graphnav_->ReadGraphFromDiskAndUploadToSpot(Context::Background(), c.name, false);
    ASSERT_FALSE(read.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(read.error().what(), c.error);
    }
    EXPECT_EQ(robot_->Calls(td::kGraphNavClearGraph).size(), clears);  // nothing sent
  }
  // The good one still reads, and the bad ones delete.
  EXPECT_TRUE(graphnav_->ReadGraphFromDiskAndUploadToSpot(Context::Background(), "good", false).has_value());
  // Deleting looks at the name alone and never decodes the record, so even the scalar entry can be
  // removed.
  for (const char* name : {"no_waypoints", "number_snapshot", "bad_text", "not_object", "scalar"}) {
    EXPECT_TRUE(graphnav_->DeleteGraphFromDisk(name).has_value()) << name;
  }
  EXPECT_EQ(graphnav_->GetStoredGraphNames(), std::vector<std::string>{"good"});
}

// Each write rewrites the whole "configitems": writers started together
// must all find their map stored. A one-waypoint map keeps the downloads
// short, so the writes overlap.
TEST_F(GraphStorageTest, WritersOfDifferentNamesStartedTogetherAllStore) {
  gn::Graph graph;
  AddWaypoint(graph, "w1");
  map_->SetGraph(graph);
  constexpr int kWriters = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // Every round begins with an empty group; otherwise maps of the round before would hide a lost
    // write.
    ASSERT_TRUE(graphnav_->DeleteAllGraphsFromDisk().has_value());
    std::atomic<int> ready{0};
    // One slot per writer, sized in advance. Each task writes just its own element, so the vector
    // needs no lock.
    std::vector<Status> results(kWriters);
    {
      core::TaskGroup writers;
      for (int i = 0; i < kWriters; ++i) {
        // i is captured by value because the loop changes it while the tasks run. The rest is
        // captured by reference, which holds because wait() below comes before those variables go
        // out of scope.
        writers.spawn([&, i](const Context&) {
          ready.fetch_add(1);
          // Spins until all writers have arrived, so that they set off nearly together. The tasks
          // must really run at the same time: with fewer threads than writers this loop would not
          // end.
          while (ready.load() < kWriters) {
          }
          results[i] = graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "map-" + std::to_string(i));
        });
      }
      writers.wait();
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kWriters; ++i) {
      ASSERT_TRUE(results[i].has_value()) << results[i].error().what();
      expected.push_back("map-" + std::to_string(i));
    }
    const json items = FileDocument()["configitems"];
    for (const std::string& name : expected) {
      // Checks the file, not just the statuses, since a lost write reports success too. If two
      // writers both read {} and then wrote {map-0} and {map-1}, both would succeed and the file
      // would hold only the second.
      EXPECT_TRUE(items.contains(name)) << name;
    }
    auto names = graphnav_->GetStoredGraphNames();
    // Sorted so that the comparison does not depend on the order in which the client lists its
    // names.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
  }
}

// A write and a delete started together each rewrite the whole group from
// what they read: neither may undo the other, so the written maps are all
// stored and the deleted ones all gone.
TEST_F(GraphStorageTest, WritersAndDeletersStartedTogetherKeepEachOthersChanges) {
  SmallMap(1000);
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "seed").has_value());
  // A genuine record made by the client. It is planted many times below, which spares a download
  // for each stored map.
  const json record = FileDocument()["configitems"]["seed"];
  gn::Graph graph;
  AddWaypoint(graph, "w1");
  map_->SetGraph(graph);
  // The deleters go on deleting one name after another while the writers
  // download and write.
  constexpr int kWriters = 4;
  constexpr int kDeleters = 4;
  constexpr int kDeletesEach = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    json items = json::object();
    // 4 deleters with 8 names each give the 32 records "stored-0" to "stored-31".
    for (int i = 0; i < kDeleters * kDeletesEach; ++i) {
      items["stored-" + std::to_string(i)] = record;
    }
    PutItems(items);
    std::atomic<int> ready{0};
    // 4 + 32 = 36 slots: the first four for the writers, then one for each single delete.
    std::vector<Status> results(kWriters + kDeleters * kDeletesEach);
    {
      core::TaskGroup tasks;
      for (int i = 0; i < kWriters + kDeleters; ++i) {
        tasks.spawn([&, i](const Context&) {
          ready.fetch_add(1);
          while (ready.load() < kWriters + kDeleters) {
          }
          // The first four tasks write one map each, the other four delete. All eight wait at the
          // same start, so the writes fall among the deletes.
          if (i < kWriters) {
            results[i] = graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "map-" + std::to_string(i));
            return;
          }
          for (int d = 0; d < kDeletesEach; ++d) {
            // Gives every deleter its own run of names. Task 5 is the second deleter, so with d =
            // 3 it takes n = (5 - 4) * 8 + 3 = 11: it deletes "stored-11" and keeps the status in
            // slot 4 + 11 = 15.
            const int n = (i - kWriters) * kDeletesEach + d;
            results[kWriters + n] = graphnav_->DeleteGraphFromDisk("stored-" + std::to_string(n));
          }
        });
      }
      tasks.wait();
    }
    for (const Status& s : results) {
      ASSERT_TRUE(s.has_value()) << s.error().what();
    }
    std::vector<std::string> found;
    const json document = FileDocument()["configitems"];
    for (const auto& [name, value] : document.items()) {
      found.push_back(name);
    }
    // One comparison covers both kinds of loss: a missing "map-" name is a write undone by a
    // delete, and a leftover "stored-" name is a delete undone by a write. No sort is needed
    // because the JSON object keeps its keys in order.
    EXPECT_EQ(found, (std::vector<std::string>{"map-0", "map-1", "map-2", "map-3"}));
  }
}

// Deletes read, change and rewrite the whole "configitems" too: deleters of
// different names started together must leave none of them behind.
TEST_F(GraphStorageTest, DeletesOfDifferentNamesStartedTogetherAllTakeEffect) {
  // Each delete rewrites the whole group, nine records of it: small records
  // keep the 32 rewrites quick while the deleters still overlap.
  SmallMap(2000);
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "seed").has_value());
  const json record = FileDocument()["configitems"]["seed"];
  constexpr int kDeleters = 8;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    json items = json::object();
    for (int i = 0; i < kDeleters; ++i) {
      items["map-" + std::to_string(i)] = record;
    }
    // A ninth record that nobody deletes. It shows that the deletes remove their own names and do
    // not just empty the group.
    items["kept"] = record;
    PutItems(items);
    std::atomic<int> ready{0};
    std::vector<Status> results(kDeleters);
    {
      core::TaskGroup deleters;
      for (int i = 0; i < kDeleters; ++i) {
        deleters.spawn([&, i](const Context&) {
          ready.fetch_add(1);
          while (ready.load() < kDeleters) {
          }
          results[i] = graphnav_->DeleteGraphFromDisk("map-" + std::to_string(i));
        });
      }
      deleters.wait();
    }
    for (const Status& s : results) {
      // A delete of a name that is already gone is an error, so success for all eight also means
      // that each one found its record still there.
      ASSERT_TRUE(s.has_value()) << s.error().what();
    }
    // If two deleters had worked from the same read, the later write would bring back the other's
    // map and the size would be above 1. The start of the document is printed to show which name
    // stayed.
    EXPECT_EQ(FileDocument()["configitems"].size(), 1u) << FileDocument()["configitems"].dump().substr(0, 200);
    EXPECT_EQ(graphnav_->GetStoredGraphNames(), std::vector<std::string>{"kept"});
  }
}

TEST_F(GraphStorageTest, TheNamesArePublishedOnlyWhileSubscribedAndSurviveANewClient) {
  SmallMap();
  ASSERT_TRUE(graphnav_->DownloadFullGraphAndWriteToDisk(Context::Background(), "kept").has_value());
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& c) { graphnav_->PublishStoredGraphNames(c); });
  // Three whole intervals pass with no subscriber, enough for the publisher to come due several
  // times. Nothing may be sent, although a name is stored.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(kGraphNavPublishInterval);
  }
  EXPECT_TRUE(sourcer_->On(kGraphsSavedToDiskTopic).empty());
  sourcer_->Subscribe(std::string(kGraphsSavedToDiskTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kGraphsSavedToDiskTopic).empty(); }));
  // Stops the publisher before the sent values are read, and before graphnav_ is reset further
  // down: the task calls into that client and must not outlive it.
  tasks.stop();
  EXPECT_EQ(sourcer_->On(kGraphsSavedToDiskTopic)[0], json::parse(R"({"graphs": ["kept"]})"));

  // A new manager and client on the same directory: the name is there.
  graphnav_.reset();
  MakeRegistry(dir_->path());
  BuildGraphNav();
  // The test has not refreshed the list itself, so the new client must have read the names from
  // the file while it was being built.
  EXPECT_EQ(graphnav_->GetStoredGraphNames(), std::vector<std::string>{"kept"});
}

}  // namespace
}  // namespace tarvo::spot
