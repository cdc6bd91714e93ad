/*
 * Runs the odometry adapter against a graph and checks the nodes, edges and matrices that its
 * messages leave behind. A first message usually sets a known matrix at x = 1, and later ones use
 * another x, so that an update, or one that should not have happened, is visible in the matrix.
 */
#include "internal/maps/adapters/ros/odometry/odometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/graph/transform_edge.h"
#include "corelib/transform/transform.h"
#include "internal/maps/adapters/ros/frame/ros_adapter_test_util.h"

namespace tarvo::maps::ros {
namespace {

using nlohmann::json;
using testutil::Eventually;

// The default quaternion (0, 0, 2, 2) is deliberately not of unit length: divided by its length,
// √8, it becomes (0, 0, √½, √½), a quarter turn about z. A null orientation leaves the member out
// altogether.
json Odometry(const std::string& frame, double x, json orientation = {{"x", 0}, {"y", 0}, {"z", 2}, {"w", 2}}) {
  json pose{{"position", {{"x", x}, {"y", 2}, {"z", 3}}}};
  if (!orientation.is_null()) {
    pose["orientation"] = std::move(orientation);
  }
  return {{"header", {{"frame_id", frame}, {"stamp", {{"sec", 1}, {"nsec", 0}}}}},
          {"child_frame_id", "body"},
          {"pose", {{"pose", pose}}}};
}

// The matrix of a quarter turn about z at (x, 2, 3).
std::vector<double> QuarterTurnAt(double x) {
  // Built from the unit quaternion, so it matches only if the adapter normalises what it received.
  return transform::NewMatrix4FromQuaternionAndTranslation(transform::Quaternion{0, 0, M_SQRT1_2, M_SQRT1_2},
                                                           transform::Vector3{x, 2, 3})
      .Slice();
}

struct OdometryFixture : testutil::Running {
  explicit OdometryFixture(const json& settings) : Running(NewOdometryAdapter, "odom", settings) {}

  std::string NodeType(const std::string& id) { return testutil::NodeType(*map->graph, id); }
  std::vector<double> Matrix(const std::string& edgeID) { return testutil::EdgeMatrix(*map->graph, edgeID); }
  std::size_t Edges() { return testutil::NumEdges(*map->graph); }
  bool MatrixIs(const std::string& edgeID, const std::vector<double>& want) {
    return testutil::MatrixBecomes(*map->graph, edgeID, want);
  }
};

TEST(OdometryAdapter, PlacesTheNodeUnderTheMessagesFrame) {
  OdometryFixture f(json{{"source", "/spot/robot_state/ros/odom"}, {"node_id", "body"}});
  f.hooks.Deliver(Odometry("odom", 1));
  ASSERT_TRUE(f.MatrixIs("TRANSFORM_odom_to_body", QuarterTurnAt(1))) << "the quaternion is normalised";
  EXPECT_EQ(f.NodeType("odom"), "FRAME");
  EXPECT_EQ(f.NodeType("body"), "FRAME");

  // Later messages in the frame change the matrix only.
  f.hooks.Deliver(Odometry("odom", 5));
  ASSERT_TRUE(f.MatrixIs("TRANSFORM_odom_to_body", QuarterTurnAt(5)));
  EXPECT_EQ(f.Edges(), 1u);

  // Another frame: a second parent, the first keeps its last matrix.
  const std::vector<double> kept = f.Matrix("TRANSFORM_odom_to_body");
  f.hooks.Deliver(Odometry("/vision", 7));
  // Edge ids are made from type, parent and child. The leading slash stays part of the frame's
  // name here, so "/vision" and "vision" would be different nodes.
  ASSERT_TRUE(f.MatrixIs("TRANSFORM_/vision_to_body", QuarterTurnAt(7)));
  EXPECT_EQ(f.Matrix("TRANSFORM_odom_to_body"), kept);
  EXPECT_EQ(f.NodeType("/vision"), "FRAME");
}

TEST(OdometryAdapter, SettingsAndNodesOfAnotherType) {
  // The number 5 is no string, so the id falls back to the adapter's name, "odom". As the
  // message's frame is also "odom", the edge runs from the node to itself.
  OdometryFixture f(json{{"source", "/spot/odom"}, {"node_type", "robot"}, {"node_id", 5}});
  // The node exists before any message, with a type that is neither "FRAME" nor the configured
  // "robot", so a change by the adapter would show.
  ASSERT_TRUE(f.map->graph->ReadWrite(Context::Background(), [](const Context&, graph::MapAccessor m) {
    return m.AddNewNode("odom", "station", {}, {}, {}).second;
  }));
  f.hooks.Deliver(Odometry("odom", 1));
  ASSERT_TRUE(f.MatrixIs("TRANSFORM_odom_to_odom", QuarterTurnAt(1)))
      << "a node_id of another kind leaves the adapter's name";
  EXPECT_EQ(f.NodeType("odom"), "station") << "an existing node keeps its type";

  // The same settings without a node made beforehand: now the configured type is used.
  OdometryFixture typed(json{{"source", "/spot/odom"}, {"node_type", "robot"}});
  typed.hooks.Deliver(Odometry("world", 1));
  ASSERT_TRUE(typed.MatrixIs("TRANSFORM_world_to_odom", QuarterTurnAt(1)));
  EXPECT_EQ(typed.NodeType("odom"), "robot");
}

TEST(OdometryAdapter, IncompleteMessagesChangeNothing) {
  OdometryFixture f(json{{"source", "/spot/odom"}, {"node_id", "body"}});
  f.hooks.Deliver(Odometry("odom", 1));
  ASSERT_TRUE(f.MatrixIs("TRANSFORM_odom_to_body", QuarterTurnAt(1)));
  const std::vector<double> first = f.Matrix("TRANSFORM_odom_to_body");

  json noHeader = Odometry("odom", 2);
  noHeader.erase("header");
  json noInner = Odometry("odom", 2);
  // The outer pose is present and only the inner one is null, which gets past the first pose test
  // and is refused by the next.
  noInner["pose"]["pose"] = nullptr;
  struct Case {
    std::string reason;
    std::function<void()> send;
  };
  // The order matters: "pose is nil" is also the end of "pose.pose is nil", so the shorter reason
  // has to be counted before the longer one is logged. The refused messages that carry a position
  // have x = 2, which would change the matrix if one were applied.
  for (const Case& c : std::vector<Case>{
           {"header is nil", [&] { f.hooks.Deliver(noHeader); }},
           {"pose is nil", [&] { f.hooks.Deliver(json{{"header", {{"frame_id", "odom"}}}}); }},
           {"pose.pose is nil", [&] { f.hooks.Deliver(noInner); }},
           {"pose.pose.orientation is nil", [&] { f.hooks.Deliver(Odometry("odom", 2, nullptr)); }},
       }) {
    SCOPED_TRACE(c.reason);
    const std::size_t before = f.logs.out->count("invalid Odometry message");
    c.send();
    ASSERT_TRUE(Eventually([&] { return f.logs.out->count("invalid Odometry message") == before + 1; }));
    EXPECT_EQ(f.logs.out->count(c.reason), 1u);
    EXPECT_EQ(f.Matrix("TRANSFORM_odom_to_body"), first);
    EXPECT_EQ(f.Edges(), 1u);
  }
  // A member of the wrong kind, and a number beyond any double.
  f.hooks.Deliver(json{{"header", "odom"}});
  // Sent as text because 1e999 is beyond the largest double, about 1.8e308, and so cannot be held
  // in a json number first.
  f.hooks.DeliverText(R"({"header":{"frame_id":"odom"},"pose":{"pose":{"position":{"x":1e999,"y":0,"z":0},)"
                      R"("orientation":{"x":0,"y":0,"z":0,"w":1}}}})");
  // Read without waiting, so both messages must have failed to decode by the time their delivery
  // returns.
  EXPECT_EQ(f.logs.out->count("error unmarshalling Odometry message"), 2u);
  EXPECT_EQ(f.Matrix("TRANSFORM_odom_to_body"), first);
}

}  // namespace
}  // namespace tarvo::maps::ros
