/*
 * Checks the adapter through its factory and through a running instance, where messages go in by
 * Deliver and the whole map is read back as a set of strings. Comparing everything, not just the
 * expected nodes, also catches leftovers of an earlier array. The second test sends a row of
 * arrays and each expected content builds on the step before, so its steps can't be reordered.
 */
#include "internal/maps/adapters/ros/posearray/posearray.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

const json kSettings = {{"source", "/ros/poses"}, {"node_id", "P"}, {"node_type", "array"}, {"edge_type", "member"}};

// A pose at (x, 0, 0) without rotation, w = 1 being the identity quaternion.
json ArrayPose(double x) {
  return {{"position", {{"x", x}, {"y", 0}, {"z", 0}}}, {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}};
}
json Array(json poses) { return {{"header", {{"frame_id", "odom"}}}, {"poses", std::move(poses)}}; }

// Every node id, and every edge as "type from->to".
std::set<std::string> Content(graph::Map& map) {
  // A set, so order doesn't matter; two edges of one type between the same nodes would show as one
  // entry.
  std::set<std::string> out;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    m.Nodes().Run([&](const graph::NodeReadAccessor& n) {
      out.insert(n.ID());
      // True keeps the walk going to the next node.
      return true;
    });
    m.Edges().Run([&](const graph::EdgeReadAccessor& e) {
      out.insert(e.Type() + " " + e.From().ID() + "->" + e.To().ID());
      return true;
    });
    return Ok();
  }));
  return out;
}

TEST(PoseArrayAdapter, EverySettingIsRequired) {
  for (const char* key : {"node_id", "node_type", "edge_type"}) {
    testutil::Hooks hooks;
    testutil::Logs logs;
    json settings = kSettings;
    // A number in place of a string counts as missing.
    settings[key] = 1;
    auto made = NewPoseArrayAdapter("poses", hooks.Deps(), settings, logs.log);
    ASSERT_FALSE(made) << key;
    EXPECT_EQ(made.error().what(), "error setting adapter configuration");
    EXPECT_EQ(logs.out->count(std::string("adapter requires ") + key), 1u);
  }
}

TEST(PoseArrayAdapter, EachArrayReplacesThePoseNodesOfTheLast) {
  testutil::Running f(NewPoseArrayAdapter, "poses", kSettings);
  // The parent exists before the first array and has an edge of another type, so the test can see
  // that both are left alone.
  ASSERT_TRUE(f.graph().ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) -> Status {
    EXPECT_TRUE(m.AddNewNode("P", "array", {}, {}, {}).second);
    EXPECT_TRUE(m.AddNewNode("note", "text", {}, {}, {}).second);
    return m.AddNewEdge("P", "note", "annotation", {}, {}, {}).second;
  }));
  const std::set<std::string> kept = {"P", "note", "annotation P->note"};
  const auto with = [&](std::set<std::string> more) {
    more.insert(kept.begin(), kept.end());
    return more;
  };

  // The missing orientation spoils just this pose, index 1; the one after it keeps index 2.
  json noOrientation = ArrayPose(2);
  noOrientation.erase("orientation");
  f.hooks.Deliver(Array({ArrayPose(1), noOrientation, ArrayPose(3)}));
  const auto first = with({"odom", "P.pose-0", "P.pose-2", "member P->P.pose-0", "member P->P.pose-2",
                           "TRANSFORM odom->P.pose-0", "TRANSFORM odom->P.pose-2"});
  ASSERT_TRUE(Eventually([&] { return Content(f.graph()) == first; }));
  EXPECT_EQ(f.logs.out->count("skipping invalid pose"), 1u);
  EXPECT_EQ(f.logs.out->count("\"index\":1"), 1u);
  // Element 3 is the x translation, so "pose-2" holds the pose sent with x = 3.
  EXPECT_EQ(testutil::EdgeMatrix(f.graph(), "TRANSFORM_odom_to_P.pose-2")[3], 3);

  // A null entry is an invalid pose too.
  f.hooks.Deliver(Array({nullptr, ArrayPose(5)}));
  const auto second = with({"odom", "P.pose-1", "member P->P.pose-1", "TRANSFORM odom->P.pose-1"});
  ASSERT_TRUE(Eventually([&] { return Content(f.graph()) == second; }));

  // Without a header or a list: refused, nothing changes.
  // (One at a time: a second message during the gap would replace the first.)
  f.hooks.Deliver(json{{"poses", {ArrayPose(1)}}});
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid PoseArray message") == 1; }));
  f.hooks.Deliver(json{{"header", {{"frame_id", "odom"}}}});
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid PoseArray message") == 2; }));
  EXPECT_EQ(f.logs.out->count("header is nil"), 1u);
  EXPECT_EQ(f.logs.out->count("poses is nil"), 1u);
  // Both refusals have been logged by now, so an unchanged map means they wrote nothing.
  EXPECT_EQ(Content(f.graph()), second);

  // An empty array leaves the parent and what hangs by other edges.
  f.hooks.Deliver(Array(json::array()));
  // The adapter doesn't delete frame nodes, so "odom" outlives its poses.
  ASSERT_TRUE(Eventually([&] { return Content(f.graph()) == with({"odom"}); }));
}

}  // namespace
}  // namespace tarvo::maps::ros
