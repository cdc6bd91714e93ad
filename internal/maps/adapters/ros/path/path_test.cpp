/*
 * Runs an adapter named "plan" on a real graph, delivers JSON paths to it and reads the stored
 * path back. Handling is not finished when Deliver returns, so each step polls for its effect
 * before it checks anything else. The steps of the one test build on each other: the path of two
 * members has to outlast both bad messages until an empty path removes it.
 */
#include "internal/maps/adapters/ros/path/path.h"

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

// Pose i lies at x = i with no rotation, so the x translation of an edge tells which pose it came
// from.
json Path(const std::vector<std::string>& frames) {
  json poses = json::array();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    poses.push_back({{"header", {{"frame_id", frames[i]}}},
                     {"pose", {{"position", {{"x", i}, {"y", 0}, {"z", 0}}},
                               {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}});
  }
  return {{"header", {{"frame_id", "map"}}}, {"poses", poses}};
}

// Gives the member ids in path order, and an empty list when no path is stored.
std::vector<std::string> StoredPath(graph::Map& map) {
  std::vector<std::string> out;
  EXPECT_TRUE(map.Read(Context::Background(), [&](const Context&, graph::MapReadAccessor m) {
    if (auto [members, status] = graph::paths::GetPath(m, "plan"); members) {
      out = members->IDs();
    }
    return Ok();
  }));
  return out;
}

std::vector<std::string> PathMembers(int n) {
  std::vector<std::string> ids;
  for (int i = 0; i < n; ++i) {
    ids.push_back("ros.path.plan.index-" + std::to_string(i));
  }
  return ids;
}

TEST(PathAdapter, EachPathReplacesTheLastWhole) {
  testutil::Running f(NewPathAdapter, "plan", {{"source", "/ros/plan"}});
  // A node of a foreign type already holds the adapter's name; the path has to live beside it and
  // leave it in place.
  ASSERT_TRUE(f.graph().ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    return m.AddNewNode("plan", "robot.plan", {}, {}, {}).second;
  }));
  f.hooks.Deliver(Path({"map", "map", "odom"}));
  ASSERT_TRUE(Eventually([&] { return StoredPath(f.graph()) == PathMembers(3); }));
  EXPECT_EQ(testutil::NodeType(f.graph(), "ros.path.plan.index-2"), "path.node.v1");
  // Element 3 is the x translation: pose 2 sits at x = 2.
  EXPECT_EQ(testutil::EdgeMatrix(f.graph(), "TRANSFORM_odom_to_ros.path.plan.index-2")[3], 2)
      << "each pose hangs from its own frame";
  EXPECT_EQ(testutil::EdgeMatrix(f.graph(), "TRANSFORM_map_to_ros.path.plan.index-1")[3], 1);

  // Shorter than the path before, so index-2 has to vanish while index-0 and index-1 are made
  // anew.
  f.hooks.Deliver(Path({"map", "map"}));
  ASSERT_TRUE(Eventually([&] { return StoredPath(f.graph()) == PathMembers(2); }));
  EXPECT_EQ(testutil::NodeType(f.graph(), "ros.path.plan.index-2"), "") << "the old member is gone";
  EXPECT_EQ(testutil::NodeType(f.graph(), "plan"), "robot.plan") << "a parent of another type survives";

  // Refused: no header on a pose (a null entry reads so); nothing changes.
  json broken = Path({"map"});
  // Pose 0 is valid and only pose 1 is bad; if poses were taken one by one, a path of one member
  // would be stored.
  broken["poses"].push_back(nullptr);
  f.hooks.Deliver(broken);
  // The log line shows that the message was handled; without this wait the unchanged path below
  // would prove nothing.
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid path message") == 1; }));
  EXPECT_EQ(f.logs.out->count("poses[1]: header is nil"), 1u);
  EXPECT_EQ(StoredPath(f.graph()), PathMembers(2));

  // Not a path at all: one error line with the decoder's cause, the path
  // as it was.
  f.hooks.Deliver(json{{"poses", "none"}});
  ASSERT_TRUE(Eventually([&] { return f.logs.out->count("failed to decode path from payload") == 1; }));
  EXPECT_EQ(f.logs.out->count(R"("error":"error unmarshalling ROS path: )"), 1u) << f.logs.out->last();
  EXPECT_EQ(StoredPath(f.graph()), PathMembers(2));

  f.hooks.Deliver(Path({}));
  ASSERT_TRUE(Eventually([&] { return StoredPath(f.graph()).empty(); }));
  EXPECT_EQ(testutil::NodeType(f.graph(), "ros.path.plan.index-0"), "");
  EXPECT_EQ(testutil::NodeType(f.graph(), "plan"), "robot.plan");
}

}  // namespace
}  // namespace tarvo::maps::ros
