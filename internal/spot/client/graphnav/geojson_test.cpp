// The GeoJSON conversions on small graphs put in the client's store.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace testing;
using nlohmann::json;
using nlohmann::ordered_json;

// The rotation comes first, as x, y, z, w, and then the position; 0, 0, 0, 1 is no rotation.
void Pose(gn::Waypoint* w, double qx, double qy, double qz, double qw, double x, double y, double z) {
  auto* pose = w->mutable_waypoint_tform_ko();
  pose->mutable_rotation()->set_x(qx);
  pose->mutable_rotation()->set_y(qy);
  pose->mutable_rotation()->set_z(qz);
  pose->mutable_rotation()->set_w(qw);
  pose->mutable_position()->set_x(x);
  pose->mutable_position()->set_y(y);
  pose->mutable_position()->set_z(z);
}

// Sets no rotation, as the conversion reads only an anchor's position. The id must belong to a
// waypoint of the graph by the time it is stored, because StoreGraph refuses an anchor without
// one.
void Anchor(gn::Graph& graph, const std::string& id, double x, double y, double z) {
  auto* anchor = graph.mutable_anchoring()->add_anchors();
  anchor->set_id(id);
  anchor->mutable_seed_tform_waypoint()->mutable_position()->set_x(x);
  anchor->mutable_seed_tform_waypoint()->mutable_position()->set_y(y);
  anchor->mutable_seed_tform_waypoint()->mutable_position()->set_z(z);
}

class GeojsonTest : public GraphNavTest {
 protected:
  // Stores a copy, so a test can go on changing its own graph and the client sees nothing of it
  // until the next Store. The feature indexes are left alone: only a conversion renews them.
  void Store(const gn::Graph& graph) {
    FullGraph full;
    full.Graph = std::make_shared<gn::Graph>(graph);
    ASSERT_TRUE(graphnav_->StoreGraph(full).has_value());
  }
};

// The size is asserted before the elements are read, because indexing a const JSON array past its
// end is undefined. The tolerance absorbs the rounding that a rotation built from square roots
// brings in.
void ExpectNear(const ordered_json& coordinates, double x, double y, double z) {
  ASSERT_EQ(coordinates.size(), 3u) << coordinates.dump();
  EXPECT_NEAR(coordinates[0].get<double>(), x, 1e-9);
  EXPECT_NEAR(coordinates[1].get<double>(), y, 1e-9);
  EXPECT_NEAR(coordinates[2].get<double>(), z, 1e-9);
}

TEST_F(GeojsonTest, WithoutAnchorsPositionsAreTheInverseOfEachWaypointsOdometryFrame) {
  gn::Graph graph;
  Pose(AddWaypoint(graph, "w1", "", "one"), 0, 0, 0, 1, 1, 2, 3);
  // A quarter turn about z. The inverse turns (1, 0, 0) back to (0, -1, 0) and negates it, which
  // gives the (0, 1, 0) expected below; a mere negation would give (-1, 0, 0) and be caught.
  Pose(AddWaypoint(graph, "w2", "", "two"), 0, 0, std::sqrt(0.5), std::sqrt(0.5), 1, 0, 0);
  AddWaypoint(graph, "w3");  // no pose: the origin
  AddEdge(graph, "w1", "w2");
  // An anchoring of world objects only still means "odom" for the graph.
  graph.mutable_anchoring()->add_objects()->set_id("7");
  Store(graph);

  auto collection = graphnav_->ConvertGraphToGeojson();
  ASSERT_TRUE(collection.has_value()) << collection.error().what();
  const ordered_json out = geojson::ToJSON(*collection);
  const std::string odom = R"({"properties":{"frame":"odom"},"type":"tarvo"})";
  EXPECT_EQ(out["crs"].dump(), odom);
  // Three waypoints and then the one edge, which is why the line is at index 3.
  ASSERT_EQ(out["features"].size(), 4u);
  ExpectNear(out["features"][0]["geometry"]["coordinates"], -1, -2, -3);
  ExpectNear(out["features"][1]["geometry"]["coordinates"], 0, 1, 0);
  ExpectNear(out["features"][2]["geometry"]["coordinates"], 0, 0, 0);
  // Members in order, objects inside "properties" and "crs" sorted.
  const ordered_json& point = out["features"][0];
  // Compares the whole text, so a change in the order of members fails here even if the JSON means
  // the same. Whole numbers keep their ".0" because the coordinates are doubles.
  EXPECT_EQ(point.dump(),
            R"({"type":"Feature","geometry":{"type":"Point","coordinates":[-1.0,-2.0,-3.0]},)"
            R"("properties":{"waypoint_id":"w1","waypoint_name":"one"},"crs":)" + odom + "}");
  const ordered_json& line = out["features"][3];
  EXPECT_EQ(line["geometry"]["type"], "LineString");
  EXPECT_EQ(line["properties"].dump(),
            R"({"edge_id":{"from_waypoint":"w1","to_waypoint":"w2"},)"
            R"("waypoints_linked":{"from_waypoint":"one","to_waypoint":"two"}})");
  ExpectNear(line["geometry"]["coordinates"][0], -1, -2, -3);
  ExpectNear(line["geometry"]["coordinates"][1], 0, 1, 0);
  EXPECT_EQ(std::string(out.begin().key()), "type");
  // In the process the edge's id is the record itself.
  const auto& id = std::get<std::shared_ptr<const gn::Edge_Id>>(collection->Features[3]->Properties.at("edge_id"));
  EXPECT_EQ(id->to_waypoint(), "w2");
}

// Neither waypoint has an odometry pose, so the expected numbers can come only from the anchors.
// Both share a name to show that names are not used as keys.
TEST_F(GeojsonTest, WithAnchorsPositionsAreTheAnchorsAndAMissingAnchorFailsTheConversion) {
  gn::Graph graph;
  AddWaypoint(graph, "w1", "", "same");
  AddWaypoint(graph, "w2", "", "same");
  AddEdge(graph, "w1", "w2");
  Anchor(graph, "w1", 5, 6, 7);
  Anchor(graph, "w2", 8, 9, 10);
  Store(graph);
  auto collection = graphnav_->ConvertGraphToGeojson();
  ASSERT_TRUE(collection.has_value()) << collection.error().what();
  const ordered_json out = geojson::ToJSON(*collection);
  EXPECT_EQ(out["crs"]["properties"]["frame"], "seed");
  ExpectNear(out["features"][1]["geometry"]["coordinates"], 8, 9, 10);
  // The same name twice; the ids still tell the ends apart.
  EXPECT_EQ(out["features"][2]["properties"]["waypoints_linked"].dump(),
            R"({"from_waypoint":"same","to_waypoint":"same"})");
  EXPECT_EQ(out["features"][2]["properties"]["edge_id"]["from_waypoint"], "w1");

  // Takes away the anchor of w2 and leaves that of w1. The anchors are therefore not empty, and
  // the conversion has to fail instead of falling back to the odometry poses.
  graph.mutable_anchoring()->mutable_anchors()->RemoveLast();
  // Storing still succeeds: StoreGraph asks for a waypoint for each anchor, not for an anchor for
  // each waypoint.
  Store(graph);
  auto failed = graphnav_->ConvertGraphToGeojson();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "invalid waypoint id; no anchoring found; id: w2");
}

// Converts once to fill the indexes and then works only with routes, so each expectation depends
// on what that one conversion left behind.
TEST_F(GeojsonTest, TheRemainingRouteComesFromTheIndexesOfTheLastConversion) {
  gn::Graph graph;
  AddWaypoint(graph, "w1", "", "one");
  AddWaypoint(graph, "w2", "", "two");
  AddEdge(graph, "w1", "w2");
  Store(graph);
  ASSERT_TRUE(graphnav_->ConvertGraphToGeojson().has_value());

  gn::Route route;
  // The route runs against the order of the graph, w2 before w1, to show that the result follows
  // the route. The edge comes after both waypoints, at index 2.
  route.add_waypoint_id("w2");
  route.add_waypoint_id("w1");
  auto* edge = route.add_edge_id();
  edge->set_from_waypoint("w1");
  edge->set_to_waypoint("w2");
  auto remaining = graphnav_->ConvertRemainingRouteToGeojson(&route);
  ASSERT_TRUE(remaining.has_value()) << remaining.error().what();
  const ordered_json out = geojson::ToJSON(*remaining);
  // The collection of a route has no frame of its own, so only its features carry one.
  EXPECT_FALSE(out.contains("crs"));
  ASSERT_EQ(out["features"].size(), 3u);
  EXPECT_EQ(out["features"][0]["properties"]["waypoint_id"], "w2");
  EXPECT_EQ(out["features"][2]["geometry"]["type"], "LineString");
  EXPECT_EQ(out["features"][2]["crs"]["properties"]["frame"], "odom");  // the graph collection's

  // A waypoint added after the last conversion is unknown to the route.
  AddWaypoint(graph, "w3");
  // Replaces the stored graph but not the indexes, so w3 is in the graph and still can't be found.
  Store(graph);
  route.add_waypoint_id("w3");
  auto unknown = graphnav_->ConvertRemainingRouteToGeojson(&route);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "unknown waypoint id in remaining route; id: w3");

  // No route and a route without entries give the same empty collection, not an error.
  auto empty = graphnav_->ConvertRemainingRouteToGeojson(nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(geojson::ToJSON(*empty).dump(), R"({"type":"FeatureCollection","features":[]})");
  gn::Route none;
  EXPECT_EQ(geojson::ToJSON(*graphnav_->ConvertRemainingRouteToGeojson(&none)).dump(),
            R"({"type":"FeatureCollection","features":[]})");
}

// Follows the indexes through a conversion that stops halfway: the waypoints go through, the edge
// doesn't.
TEST_F(GeojsonTest, AnEdgeToAnUnknownWaypointFailsAfterTheWaypointIndexWasReplaced) {
  gn::Graph first;
  AddWaypoint(first, "old");
  Store(first);
  ASSERT_TRUE(graphnav_->ConvertGraphToGeojson().has_value());
  gn::Route old_route;
  old_route.add_waypoint_id("old");
  // Shows that the old route can be converted at first, so that its failure further down can come
  // only from the replaced index.
  ASSERT_TRUE(graphnav_->ConvertRemainingRouteToGeojson(&old_route).has_value());

  gn::Graph broken;
  AddWaypoint(broken, "new");
  // "ghost" is no waypoint of this graph. Storing accepts that, since only anchors are checked
  // there; the conversion finds it when it looks up the edge's start.
  AddEdge(broken, "ghost", "new");
  Store(broken);
  auto failed = graphnav_->ConvertGraphToGeojson();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "unknown FromWaypoint ID in edge; id: ghost");
  // The waypoint index is the new one already; the edge index is not.
  EXPECT_FALSE(graphnav_->ConvertRemainingRouteToGeojson(&old_route).has_value());
  gn::Route new_route;
  new_route.add_waypoint_id("new");
  EXPECT_TRUE(graphnav_->ConvertRemainingRouteToGeojson(&new_route).has_value());
}

// Goes through the three cases of the object conversion: no graph, a graph without objects and a
// graph with one object.
TEST_F(GeojsonTest, EmptyStoresAndUnanchoredObjects) {
  auto none = graphnav_->ConvertGraphToGeojson();
  ASSERT_TRUE(none.has_value());
  // Without a graph there is no "crs" member, unlike the case below, where a graph without objects
  // yields an empty collection with the frame "odom".
  EXPECT_EQ(geojson::ToJSON(*none).dump(), R"({"type":"FeatureCollection","features":[]})");
  auto no_objects = graphnav_->ConvertGraphWorldObjectAnchoringsToGeoJson();
  ASSERT_TRUE(no_objects.has_value());
  EXPECT_EQ(geojson::ToJSON(*no_objects).dump(), R"({"type":"FeatureCollection","features":[]})");

  gn::Graph graph;
  AddWaypoint(graph, "w1");
  Store(graph);
  auto odom = graphnav_->ConvertGraphWorldObjectAnchoringsToGeoJson();
  ASSERT_TRUE(odom.has_value());
  EXPECT_EQ(geojson::ToJSON(*odom).dump(),
            R"({"type":"FeatureCollection","features":[],"crs":{"properties":{"frame":"odom"},"type":"tarvo"}})");

  auto* object = graph.mutable_anchoring()->add_objects();
  object->set_id("dock-3");
  // Only y is set; the unset x and z read as 0, hence the expected (0, 4, 0).
  object->mutable_seed_tform_object()->mutable_position()->set_y(4);
  Store(graph);
  auto seed = graphnav_->ConvertGraphWorldObjectAnchoringsToGeoJson();
  ASSERT_TRUE(seed.has_value());
  const ordered_json out = geojson::ToJSON(*seed);
  EXPECT_EQ(out["crs"]["properties"]["frame"], "seed");
  ASSERT_EQ(out["features"].size(), 1u);
  EXPECT_EQ(out["features"][0]["properties"].dump(), R"({"object_id":"dock-3"})");
  ExpectNear(out["features"][0]["geometry"]["coordinates"], 0, 4, 0);
}

}  // namespace
}  // namespace tarvo::spot
