/*
 * Runs the polygon adapter against a live map through the shared test hooks: messages go in as
 * JSON, and the stored path, nodes and log lines are read back. The helpers assume an adapter
 * named "fence", whose name is part of the ids they look up. Since a write may land after Deliver
 * returns, the tests poll with Eventually for a visible effect before they check the rest.
 */
#include "internal/maps/adapters/ros/polygon/polygon.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/paths/paths.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

// Point i lies at (i, 2i, 0), so swapped x and y would show. With n = 0 the points are an empty
// array, not null or absent.
json Polygon(int n) {
  json points = json::array();
  for (int i = 0; i < n; ++i) {
    points.push_back({{"x", i}, {"y", 2 * i}, {"z", 0}});
  }
  return {{"header", {{"frame_id", "map"}}}, {"polygon", {{"points", points}}}};
}

// The members of the stored path "fence" and whether it is closed.
std::pair<std::vector<std::string>, bool> StoredPolygon(graph::Map& map) {
  // Stays empty and false when no path is stored, so polling before the first write is harmless to
  // the caller.
  std::pair<std::vector<std::string>, bool> out{{}, false};
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    auto [members, status] = graph::paths::GetPath(m, "fence");
    if (members) {
      out.first = members->IDs();
    }
    // The closed flag is read from the edge between the parent and the first point, under the key
    // "path.closed".
    if (auto start = m.GetEdgeByID("path.start.v1_fence_to_ros.polygon.fence.index-0")) {
      out.second = start->GetData("path.closed").value_or(false).get<bool>();
    }
    return Ok();
  }));
  return out;
}

// Counts every node of the map, the frame node and the path's parent included.
std::size_t PolygonNodes(graph::Map& map) {
  std::size_t n = 0;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    n = m.NumNodes();
    return Ok();
  }));
  return n;
}

// Ids in index order; comparing whole vectors checks the order of the path as well as its members.
std::vector<std::string> PolygonMembers(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back("ros.polygon.fence.index-" + std::to_string(i));
  }
  return ids;
}

// Covers a missing source, one of the wrong type and one whose text does not parse. The count of 1
// also catches a refusal logged twice.
TEST(PolygonAdapter, SettingsNeedASourceThatParses) {
  for (const auto& [settings, refusal] : std::vector<std::pair<json, std::string>>{
           {json::object(), "source not provided"},
           {{{"source", 7}}, "source not provided"},
           {{{"source", "only/two"}}, "unable to parse polygon source uri"},
       }) {
    SCOPED_TRACE(settings.dump());
    testutil::Hooks hooks;
    testutil::Logs logs;
    auto made = NewPolygonAdapter("fence", hooks.Deps(), settings, logs.log);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().what(), "error setting adapter configuration");
    EXPECT_EQ(logs.out->count(refusal), 1u) << logs.out->last();
    EXPECT_TRUE(logs.out->last().starts_with(R"({"level":"error")")) << logs.out->last();
  }
}

TEST(PolygonAdapter, EachPolygonReplacesTheLastAsAClosedPath) {
  testutil::Running f(NewPolygonAdapter, "fence", {{"source", "/ros/fence"}});
  f.hooks.Deliver(Polygon(4));
  ASSERT_TRUE(Eventually([&] { return StoredPolygon(f.graph()).first == PolygonMembers(4); }));
  EXPECT_TRUE(StoredPolygon(f.graph()).second) << "path.closed";
  EXPECT_EQ(testutil::NodeType(f.graph(), "ros.polygon.fence.index-3"), "polygon.node.v1");
  const auto m = testutil::EdgeMatrix(f.graph(), "TRANSFORM_map_to_ros.polygon.fence.index-3");
  ASSERT_EQ(m.size(), 16u);
  // The matrix is row-major: slots 0 and 5 are diagonal ones, slots 3 and 7 the x and y
  // translation. Point 3 is (3, 6, 0), hence 1, 3, 1, 6.
  EXPECT_EQ((std::vector<double>{m[0], m[3], m[5], m[7]}), (std::vector<double>{1, 3, 1, 6}));
  // An edge that is found turns into a failed Read, which is how the callback reports it to
  // EXPECT_TRUE.
  EXPECT_TRUE(f.graph().Read(Context::Background(), [](const Context&, graph::MapReadAccessor r) {
    return r.GetEdgeByID("path.edge.v1_fence_4") ? Fail("an edge joins the last point to the first") : Ok();
  }));
  EXPECT_EQ(PolygonNodes(f.graph()), 6u) << "frame, four points, the parent";

  f.hooks.Deliver(Polygon(2));
  ASSERT_TRUE(Eventually([&] { return StoredPolygon(f.graph()).first == PolygonMembers(2); }));
  // Frame, two points and parent: index-2 and index-3 of the larger polygon are gone.
  EXPECT_EQ(PolygonNodes(f.graph()), 4u);

  // Refused messages change nothing.
  f.hooks.Deliver(json{{"header", {{"frame_id", "map"}}}});
  // Waiting for the log line shows that the message was handled; an unchanged path alone could
  // mean it had not arrived yet.
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid polygon message") == 1; }));
  EXPECT_EQ(StoredPolygon(f.graph()).first, PolygonMembers(2));

  // A null point would be the origin: the message is refused as one that
  // does not decode.
  json nullPoint = Polygon(3);
  // Nulling the middle point makes the index in the refusal meaningful.
  nullPoint["polygon"]["points"][1] = nullptr;
  f.hooks.Deliver(nullPoint);
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("polygon.points[1] is null") == 1; }));
  EXPECT_EQ(f.logs.out->count("error unmarshalling polygon message"), 1u);
  EXPECT_EQ(StoredPolygon(f.graph()).first, PolygonMembers(2));

  // An empty polygon removes it and writes nothing else.
  f.hooks.Deliver(Polygon(0));
  // A count of 1 means that the points and the parent were both deleted.
  ASSERT_TRUE(Eventually([&] { return PolygonNodes(f.graph()) == 1u; })) << "the frame node stays";
  EXPECT_TRUE(StoredPolygon(f.graph()).first.empty());
}

// A node from elsewhere holds index-1 while no "fence" path exists, so the deletion step does not
// remove it. Point 0 passes, point 1 hits the taken id and the write fails.
TEST(PolygonAdapter, APointIdAlreadyTakenFailsTheWrite) {
  testutil::Running f(NewPolygonAdapter, "fence", {{"source", "/ros/fence"}});
  ASSERT_TRUE(f.graph().ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    return m.AddNewNode("ros.polygon.fence.index-1", "other", {}, {}, {}).second;
  }));
  f.hooks.Deliver(Polygon(3));
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to insert polygon into map") == 1; }));
  // The whole chain is matched, so the order of stage, step and node id is fixed too.
  EXPECT_EQ(f.logs.out->count("failed to create polygon nodes: failed to add polygon node: ros.polygon.fence.index-1"),
            1u);
  // The foreign node keeps its type: the failed write neither replaced nor removed it.
  EXPECT_EQ(testutil::NodeType(f.graph(), "ros.polygon.fence.index-1"), "other");
}

}  // namespace
}  // namespace tarvo::maps::ros
