/*
 * Exercises the converter in both directions on small in-memory graphs, with no robot and no
 * files. Convert builds a map from a GraphNav graph, and Nodes and Edges flatten that map into
 * sorted strings that can be compared whole. The refusal tests are tables: a case makes one change
 * to a fresh SmallGraph, or to the map made from it, and names the beginning of the error it must
 * cause. The ToGraphNav tests go the full way round: convert, edit the map in a write transaction,
 * read back and compare with the graph they began with.
 */
#include "internal/maps/adapters/spot/converter.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/strings/strings.h"
#include "internal/maps/adapters/spot/spot_graph_test_util.h"
#include "internal/spot/common/geometry.h"

namespace tarvo::maps::spot {
namespace {

namespace gn = bosdyn::api::graph_nav;
using testutil::Pose;

const Context kCtx = Context::Background();

transform::Matrix4 Identity() {
  return transform::NewMatrix4FromSlice(std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}).value();
}

// A failed conversion is recorded as a test failure and replaced by an empty map, so callers can
// dereference the result without a check. The streamed m.error() is evaluated only when the
// expectation fails, so a good result is never asked for its error.
std::shared_ptr<graph::Map> Convert(const gn::Graph& g, std::string_view seed = "seed") {
  auto m = FromGraphNav(kCtx, g, seed);
  EXPECT_TRUE(m.has_value()) << m.error().what();
  return m ? *m : graph::NewMap();
}

// The map's nodes as "id type" and edges as their ids.
std::vector<std::string> Nodes(graph::Map& m) {
  std::vector<std::string> out;
  (void)m.Read(kCtx, [&](const Context&, graph::MapReadAccessor r) {
    r.Nodes().Run([&](const graph::NodeReadAccessor& n) {
      out.push_back(n.ID() + " " + n.Type());
      // True carries the iteration on; false would end it after the first node.
      return true;
    });
    return Ok();
  });
  // Sorting frees the expected lists from the order in which the map hands out its nodes.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Edges(graph::Map& m) {
  std::vector<std::string> out;
  (void)m.Read(kCtx, [&](const Context&, graph::MapReadAccessor r) {
    out = r.Edges().IDs();
    return Ok();
  });
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FromGraphNav, WritesTheGraphAsWaypointsEdgesAnchorsAndFrames) {
  const gn::Graph g = testutil::SmallGraph();
  // The leading "/" is deliberate: the node and edge ids expected below say "seed" without it.
  auto m = Convert(g, "/seed");
  EXPECT_EQ(Nodes(*m), (std::vector<std::string>{"dock-7 bd.spot.object.v1", "odom FRAME", "seed FRAME",
                                                 "wp-a bd.spot.waypoint.v1", "wp-b bd.spot.waypoint.v1",
                                                 "wp-c bd.spot.waypoint.v1"}));
  EXPECT_EQ(Edges(*m), (std::vector<std::string>{
                           "TRANSFORM_odom_to_wp-a", "TRANSFORM_odom_to_wp-b", "TRANSFORM_odom_to_wp-c",
                           "TRANSFORM_seed_to_dock-7", "TRANSFORM_seed_to_wp-a", "TRANSFORM_seed_to_wp-b",
                           "TRANSFORM_seed_to_wp-c", "TRANSFORM_wp-a_to_wp-b", "TRANSFORM_wp-b_to_wp-c",
                           "bd.spot.traversable.v1_wp-a_to_wp-b", "bd.spot.traversable.v1_wp-b_to_wp-c"}));
  auto read = m->Read(kCtx, [&](const Context&, graph::MapReadAccessor r) -> Status {
    auto a = r.GetNode("wp-a");
    // EXPECT, not ASSERT, throughout the lambda: a failing ASSERT does a bare return, which does
    // not compile in a function that returns a Status.
    EXPECT_TRUE(a.has_value());
    // In the nested braces, a list whose items are all pairs starting with a string becomes a JSON
    // object, so creation_time is compared as {"seconds": 12}.
    EXPECT_EQ(a->GetData(kAnnotationsKey).value(), (nlohmann::json{{"name", "first"}, {"creation_time", {{"seconds", 12}}}}))
        << "snake-case names, unset fields left out";
    gn::Waypoint::Annotations back;
    auto text = a->GetData(kAnnotationsSerializedKey).value().get<std::string>();
    // Undoing both layers, base64 and then the binary message, shows that the text holds the same
    // annotations as the readable object.
    EXPECT_TRUE(back.ParseFromString(strings::Base64Decode(text).value()));
    EXPECT_EQ(back.name(), "first");
    auto ref = a->GetExternalData(kSnapshotKey);
    EXPECT_TRUE(ref.has_value());
    EXPECT_EQ((*ref)->ID(), "snap-a");
    // The converter knows only the snapshot's id; the hash stays empty until a stored file is
    // recorded in the reference.
    EXPECT_EQ((*ref)->Hash(), "");
    EXPECT_EQ((*ref)->Encoding(), "raw");
    auto b = r.GetNode("wp-b");
    EXPECT_TRUE(b->GetExternalData(kSnapshotKey).error().is(graph::ErrNoSuchData)) << "no snapshot id, no reference";
    auto trav = r.GetEdgeByID("bd.spot.traversable.v1_wp-a_to_wp-b");
    // Enum values appear in the readable form as numbers, here 2, not as names.
    EXPECT_EQ(trav->GetData(kAnnotationsKey).value(), (nlohmann::json{{"path_following_mode", 2}}));
    EXPECT_EQ((*trav->GetExternalData(kSnapshotKey))->ID(), "esnap-ab");
    // "odom" → waypoint carries the inverse of waypoint_tform_ko.
    auto odom = std::dynamic_pointer_cast<graph::TransformEdge>(r.GetEdgeByID("TRANSFORM_odom_to_wp-a")->Raw());
    const auto ko = tarvo::spot::SpotPoseToMatrix4(g.waypoints(0).waypoint_tform_ko());
    // A matrix times its inverse is the identity, so the product tests the edge without computing
    // the inverse a second way. If the robot's pose were a plain shift of 2 along x, the edge
    // would have to hold a shift of -2.
    const auto product = odom->GetTransform().value().Dot(ko).Slice();
    const auto identity = Identity().Slice();
    for (std::size_t i = 0; i < product.size(); ++i) {
      // The inversion rounds, so the sixteen numbers are compared with a tolerance and not for
      // equality.
      EXPECT_NEAR(product[i], identity[i], 1e-9) << i;
    }
    return Ok();
  });
  EXPECT_TRUE(read.has_value()) << read.error().what();
}

TEST(FromGraphNav, EdgeCasesOfTheSeedAndOfAnEmptyGraph) {
  // The edge and the anchors name waypoints this graph lacks. With a waypoint present such an edge
  // is an error, as the "edge to an unknown waypoint" case below shows; with none, conversion
  // succeeds and not even the seed node is written.
  gn::Graph empty;
  *empty.add_edges() = testutil::SmallGraph().edges(0);
  *empty.mutable_anchoring() = testutil::SmallGraph().anchoring();
  EXPECT_TRUE(Nodes(*Convert(empty)).empty()) << "no waypoints: nothing, edges and anchors notwithstanding";

  EXPECT_EQ(Nodes(*Convert(testutil::SmallGraph(), "seed")), Nodes(*Convert(testutil::SmallGraph(), "/seed")));
  // The emptiness test comes first: "/" names the frame "".
  const auto slash = Nodes(*Convert(testutil::SmallGraph(), "/"));
  // Nodes joins id and type with a blank, so a frame whose id is empty shows up as " FRAME" with
  // the blank in front.
  EXPECT_NE(std::find(slash.begin(), slash.end(), " FRAME"), slash.end());

  auto refused = FromGraphNav(kCtx, testutil::SmallGraph(), "");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "seed frame is empty");
}

TEST(FromGraphNav, RefusesWhatTheMapCannotHold) {
  struct Case {
    const char* name;
    std::function<void(gn::Graph&)> change;
    // Only the beginning of the message is compared, so a longer cause may follow it.
    std::string error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The cases cover each stage of the conversion. RemoveLast takes away the anchor of wp-c but
  // leaves the waypoint, so the seed step looks for an anchor that is gone. NaN and infinity are
  // both tried, in an edge, an anchor and an odometry pose.
  const std::vector<Case> cases = {
      {"unanchored waypoint", [](gn::Graph& g) { g.mutable_anchoring()->mutable_anchors()->RemoveLast(); },
       "missing anchor for id: wp-c"},
      {"edge pose not finite",
       [nan](gn::Graph& g) { g.mutable_edges(1)->mutable_from_tform_to()->mutable_position()->set_y(nan); },
       "error adding transform edge from: wp-b, to: wp-c: transform is not finite"},
      {"anchor not finite",
       [](gn::Graph& g) {
         g.mutable_anchoring()->mutable_anchors(0)->mutable_seed_tform_waypoint()->mutable_position()->set_x(
             std::numeric_limits<double>::infinity());
       },
       "error adding edge from seed frame to waypoint: wp-a: transform is not finite"},
      {"odometry not finite",
       [nan](gn::Graph& g) { g.mutable_waypoints(1)->mutable_waypoint_tform_ko()->mutable_rotation()->set_z(nan); },
       "error adding edge from odom frame to waypoint: wp-b: transform is not finite"},
      {"edge to an unknown waypoint",
       [](gn::Graph& g) { g.mutable_edges(0)->mutable_id()->set_to_waypoint("wp-z"); },
       "error adding transform edge from: wp-a, to: wp-z: unable to find to node"},
      {"waypoint twice", [](gn::Graph& g) { *g.add_waypoints() = g.waypoints(0); },
       "error adding new node: wp-a: already exists"},
  };
  for (const auto& c : cases) {
    // A new graph for each case keeps one change from leaking into the next.
    gn::Graph g = testutil::SmallGraph();
    c.change(g);
    auto m = FromGraphNav(kCtx, g, "seed");
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_TRUE(std::string(m.error().what()).starts_with(c.error)) << c.name << ": " << m.error().what();
  }
}

TEST(FromGraphNav, EqualGraphsGiveEqualMaps) {
  auto first = Convert(testutil::SmallGraph());
  auto second = Convert(testutil::SmallGraph());
  std::string a, b;
  (void)first->Read(kCtx, [&](const Context&, graph::MapReadAccessor r) {
    // The whole map is compared as JSON, including the base64 text of the annotations, so this
    // holds only while messages are serialized with their map entries in a fixed order.
    a = r.MarshalJSON().value();
    return Ok();
  });
  (void)second->Read(kCtx, [&](const Context&, graph::MapReadAccessor r) {
    b = r.MarshalJSON().value();
    return Ok();
  });
  // Without this, two empty strings would pass as equal maps.
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a, b);
}

TEST(ToGraphNav, GivesBackTheGraphWithItsStoredSnapshots) {
  const gn::Graph g = testutil::SmallGraph();
  auto m = Convert(g);
  // Thirty-two lower-case hexadecimal characters, the one form ToGraphNav accepts for a hash that
  // is not empty.
  const std::string hash(32, 'a');
  ASSERT_TRUE(m->ReadWrite(kCtx, [&](const Context&, graph::MapAccessor w) -> Status {
                 // Stored files carry their hash; the edge b→c keeps an empty one.
                 (void)w.GetNode("wp-a")->SetExternalData(kSnapshotKey, graph::NewExternalData("snap-a", hash, "raw"));
                 return w.GetEdgeByID("bd.spot.traversable.v1_wp-a_to_wp-b")
                     ->SetExternalData(kSnapshotKey, graph::NewExternalData("esnap-ab", hash, "raw"));
               }).has_value());
  // The map was written with "seed" and is read with "/seed": reading drops the slash as writing
  // does.
  auto back = ToGraphNav(kCtx, *m, "/seed");
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_TRUE(testutil::SameGraph(g, *back->Graph)) << back->Graph->DebugString();
  // These are snap-a and snap-c; wp-b has no snapshot and so no entry.
  ASSERT_EQ(back->WaypointSnapshots.size(), 2u) << "an empty hash is listed for waypoints";
  EXPECT_EQ(back->WaypointSnapshots.at("snap-a").ID, "wp-a");
  EXPECT_EQ(back->WaypointSnapshots.at("snap-a").ExternalData->Hash(), hash);
  EXPECT_EQ(back->WaypointSnapshots.at("snap-c").ExternalData->Hash(), "");
  ASSERT_EQ(back->EdgeSnapshots.size(), 1u) << "not for edges";
  EXPECT_EQ(back->EdgeSnapshots.at("esnap-ab").ID, "bd.spot.traversable.v1_wp-a_to_wp-b");
}

TEST(ToGraphNav, SkipsWhatIsNoGraphNavEdgeAndRefusesBadContent) {
  struct Case {
    const char* name;
    std::function<Status(const Context&, graph::MapAccessor)> change;
    std::string error;  // empty: the read succeeds with the small graph
  };
  const std::vector<Case> cases = {
      {"transform to another kind of node",
       [](const Context& c, graph::MapAccessor w) -> Status {
         (void)w.AddNewNode("tiler", "voxels.tiler.v1", {}, {}, {});
         // A transform that leaves a waypoint for a node of another kind is passed over, and the
         // graph read back stays the small graph.
         return AddTransformEdge(c, w, "wp-a", "tiler", Identity());
       },
       ""},
      {"seed to a frame",
       [](const Context& c, graph::MapAccessor w) -> Status {
         (void)w.AddNewNode("vision", "FRAME", {}, {}, {});
         // An edge that leaves the seed frame is read as an anchor, so it is not skipped like the
         // one to the tiler: its far end has to be a waypoint or an anchored object.
         return AddTransformEdge(c, w, "seed", "vision", Identity());
       },
       "unable to extract anchoring: unexpected node type for anchor edge destination: FRAME"},
      {"hostile waypoint hash",
       [](const Context&, graph::MapAccessor w) -> Status {
         // Refused by form alone: seven characters, none of them hexadecimal.
         return w.GetNode("wp-a")->SetExternalData(kSnapshotKey, graph::NewExternalData("snap-a", "../../x", "raw"));
       },
       "unable to extract waypoints: unexpected error getting external data for waypoint: wp-a: invalid snapshot hash"},
      {"hostile edge hash",
       [](const Context&, graph::MapAccessor w) -> Status {
         // The length is right and the characters are hexadecimal; only the upper case makes it
         // fail.
         return w.GetEdgeByID("bd.spot.traversable.v1_wp-b_to_wp-c")
             ->SetExternalData(kSnapshotKey, graph::NewExternalData("esnap-bc", std::string(32, 'A'), "raw"));
       },
       "unable to extract edges: unexpected error getting external data for edge: "
       "bd.spot.traversable.v1_wp-b_to_wp-c: invalid snapshot hash"},
      {"annotations not text",
       [](const Context&, graph::MapAccessor w) -> Status {
         return w.GetNode("wp-b")->SetData(kAnnotationsSerializedKey, 7);
       },
       "unable to extract waypoints: unable to annotations for waypoint: wp-b"},
      {"odometry edge missing",
       [](const Context&, graph::MapAccessor w) -> Status { return w.DeleteEdge("TRANSFORM_odom_to_wp-c"); },
       "unable to extract waypoints: unable to get odom transform from waypoint: wp-c: unable to find odom to "
       "waypoint edge: TRANSFORM_odom_to_wp-c"},
  };
  for (const auto& c : cases) {
    auto m = Convert(testutil::SmallGraph());
    // The change is the body of the transaction itself, so a change that fails stops the test here
    // and is not mistaken for a failed read.
    ASSERT_TRUE(m->ReadWrite(kCtx, c.change).has_value()) << c.name;
    auto back = ToGraphNav(kCtx, *m, "seed");
    if (c.error.empty()) {
      ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().what();
      EXPECT_TRUE(testutil::SameGraph(testutil::SmallGraph(), *back->Graph)) << c.name;
      continue;
    }
    ASSERT_FALSE(back.has_value()) << c.name;
    EXPECT_TRUE(std::string(back.error().what()).starts_with(c.error)) << c.name << ": " << back.error().what();
  }
}

TEST(AddTransformEdge, ReplacesInPlaceAndRefusesAnEdgeOfAnotherKind) {
  auto m = graph::NewMap();
  // Sixteen numbers row by row, with the translation in the fourth column: (1, 2, 3) here and (4,
  // 5, 6) in the second matrix.
  const auto first = transform::NewMatrix4FromSlice(std::vector<double>{1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1});
  const auto second = transform::NewMatrix4FromSlice(std::vector<double>{1, 0, 0, 4, 0, 1, 0, 5, 0, 0, 1, 6, 0, 0, 0, 1});
  auto done = m->ReadWrite(kCtx, [&](const Context& c, graph::MapAccessor w) -> Status {
    (void)w.AddNewNode("a", "FRAME", {}, {}, {});
    (void)w.AddNewNode("b", "FRAME", {}, {}, {});
    (void)w.AddNewNode("c", "FRAME", {}, {}, {});
    EXPECT_TRUE(AddTransformEdge(c, w, "a", "b", *first).has_value());
    EXPECT_TRUE(AddTransformEdge(c, w, "a", "b", *second).has_value());
    // One edge after two calls: the second call found the first edge by its default id and
    // replaced its matrix.
    EXPECT_EQ(w.NumEdges(), 1u);
    auto edge = std::dynamic_pointer_cast<graph::TransformEdge>(w.GetEdge("a", "b", "TRANSFORM")->Raw());
    EXPECT_EQ(edge->GetTransform().value().Slice(), second->Slice());
    (void)w.AddNewEdgeWithID("a", "c", "TRANSFORM_a_to_c", "other", {}, {}, {});
    // The edge just added has the id a transform from a to c would get, but the type "other". The
    // lookup by id finds it, and it must not be overwritten.
    auto refused = AddTransformEdge(c, w, "a", "c", *first);
    EXPECT_FALSE(refused.has_value());
    // A plain if stands in for ASSERT inside the lambda, so error() is read only from a result
    // that has one.
    if (!refused) {
      EXPECT_EQ(refused.error().what(), "existing edge is not a transform edge");
    }
    return Ok();
  });
  EXPECT_TRUE(done.has_value());
}

}  // namespace
}  // namespace tarvo::maps::spot
