/*
 * Checks the finiteness tests on poses and matrices, and that node and edge writes can be
 * repeated. The second test works on a real graph inside one transaction, so each step sees what
 * the earlier ones wrote.
 */
#include "internal/maps/adapters/ros/frame/writes.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/map.h"
#include "corelib/graph/transform_edge.h"

namespace tarvo::maps::ros {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

transform::Matrix4 Identity() {
  return transform::NewMatrix4FromQuaternionAndTranslation(transform::Quaternion{0, 0, 0, 1},
                                                           transform::Vector3{0, 0, 0});
}

TEST(RosAdapterWrites, FinitePoses) {
  using ros_types::Point;
  using ros_types::Quaternion;
  struct Case {
    ros_types::Pose pose;
    bool finite;
  };
  // NaN and both infinities appear in different parts, with the other part present or absent, so a
  // check that skips a component or trips over a missing part is caught.
  for (const Case& c : std::vector<Case>{
           {{Point{1, 2, 3}, Quaternion{0, 0, 0, 1}}, true},
           {{std::nullopt, std::nullopt}, true},
           {{Point{kNaN, 0, 0}, Quaternion{0, 0, 0, 1}}, false},
           {{Point{0, 0, -kInf}, std::nullopt}, false},
           {{std::nullopt, Quaternion{0, kNaN, 0, 1}}, false},
           {{Point{0, 0, 0}, Quaternion{0, 0, 0, kInf}}, false},
       }) {
    EXPECT_EQ(IsFinite(c.pose), c.finite);
  }
  EXPECT_TRUE(IsFinite(Identity()));
  auto bad = Identity();
  bad(2, 3) = kNaN;
  EXPECT_FALSE(IsFinite(bad));
}

TEST(RosAdapterWrites, NodesAndTransformEdges) {
  auto map = graph::NewMap();
  auto moved = Identity();
  // Row 0, column 3 is the x translation, so this matrix differs from the identity in one number.
  moved(0, 3) = 4;
  ASSERT_TRUE(map->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) -> Status {
    EXPECT_TRUE(m.AddNewNode("kept", "station", {}, {}, {}).second);
    // The node exists as a "station": the call succeeds and, as checked below, leaves that type
    // alone.
    EXPECT_TRUE(EnsureNode(m, "kept", "FRAME"));
    EXPECT_TRUE(EnsureNode(m, "new", "FRAME"));
    EXPECT_EQ(m.GetNode("kept")->Type(), "station");
    EXPECT_EQ(m.GetNode("new")->Type(), "FRAME");

    EXPECT_TRUE(SetTransformEdge(m, "kept", "new", Identity()));
    EXPECT_TRUE(SetTransformEdge(m, "kept", "new", moved));
    // The second write must update the first edge, not add another beside it.
    EXPECT_EQ(m.NumEdges(), 1u);
    EXPECT_EQ(m.GetEdgeByID("TRANSFORM_kept_to_new")->GetData(graph::kTransformMatrixKey)->get<std::vector<double>>(),
              moved.Slice());
    // No node "ghost" exists, so this failure is not "already exists" and has to come back to the
    // caller.
    EXPECT_FALSE(SetTransformEdge(m, "kept", "ghost", moved));
    return Ok();
  }));
}

}  // namespace
}  // namespace tarvo::maps::ros
