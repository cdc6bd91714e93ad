// The stored map as GeoJSON: the graph (waypoints as points, edges as
// lines), the anchored world objects, and the route that remains of a
// navigation, built from the indexes the last graph conversion left.
#include <array>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib/transform/transform.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::spot {
namespace {

using nlohmann::ordered_json;

// Picks "seed" when the caller found at least one non-empty anchoring entry and "odom" otherwise.
// Each conversion passes its own finding, so the graph and the world objects of one map can carry
// different frames.
geojson::CRS Frame(bool seed) { return geojson::CRS{seed ? "seed" : "odom"}; }

// ordered_json writes members in the order of insertion, so "properties" has to go in before
// "type". The result for odom is {"properties":{"frame":"odom"},"type":"tarvo"}, a text the tests
// compare exactly.
ordered_json CrsJSON(const geojson::CRS& crs) {
  ordered_json properties = ordered_json::object();
  properties["frame"] = crs.Frame;
  ordered_json out = ordered_json::object();
  out["properties"] = std::move(properties);
  out["type"] = "tarvo";
  return out;
}

// Turns the three kinds a property can hold into JSON: a text becomes a string, an edge id and a
// map become objects. The map is the fallthrough case, so a fourth kind in the variant would make
// std::get throw unless it gets a branch above.
ordered_json PropertyJSON(const geojson::Property& property) {
  if (const auto* text = std::get_if<std::string>(&property)) {
    return *text;
  }
  ordered_json object = ordered_json::object();
  if (const auto* id = std::get_if<std::shared_ptr<const graph_nav_api::Edge_Id>>(&property)) {
    // Empty ends are left out instead of written as "". An id with only to_waypoint "w2" gives
    // {"to_waypoint":"w2"}, and a null pointer gives {}.
    if (*id != nullptr && !(*id)->from_waypoint().empty()) {
      object["from_waypoint"] = (*id)->from_waypoint();
    }
    if (*id != nullptr && !(*id)->to_waypoint().empty()) {
      object["to_waypoint"] = (*id)->to_waypoint();
    }
    return object;
  }
  for (const auto& [key, value] : std::get<std::map<std::string, std::string>>(property)) {
    object[key] = value;  // a std::map: sorted
  }
  return object;
}

}  // namespace

namespace geojson {

// Members come out as type, geometry, properties and then crs, because each is inserted in that
// order.
ordered_json ToJSON(const Feature& feature) {
  ordered_json out = ordered_json::object();
  out["type"] = "Feature";
  ordered_json geometry = ordered_json::object();
  const bool point = feature.Geometry.Type == Geometry::Kind::kPoint;
  geometry["type"] = point ? "Point" : "LineString";
  ordered_json coordinates = ordered_json::array();
  // A point's coordinates are the position itself, [x,y,z], so only the first entry is used and
  // the loop stops. A line nests its positions, [[x,y,z],[x,y,z]]. Without entries either kind
  // ends up as [].
  for (const auto& c : feature.Geometry.Coordinates) {
    ordered_json position = ordered_json::array({c[0], c[1], c[2]});
    if (point) {
      coordinates = std::move(position);
      break;
    }
    coordinates.push_back(std::move(position));
  }
  geometry["coordinates"] = std::move(coordinates);
  out["geometry"] = std::move(geometry);
  ordered_json properties = ordered_json::object();
  for (const auto& [key, value] : feature.Properties) {  // sorted
    properties[key] = PropertyJSON(value);
  }
  out["properties"] = std::move(properties);
  // A feature without a frame gets no "crs" member at all, not a null one.
  if (feature.Crs) {
    out["crs"] = CrsJSON(*feature.Crs);
  }
  return out;
}

// Null feature pointers are skipped, so the array can be shorter than Features. An empty
// collection still writes "features":[].
ordered_json ToJSON(const FeatureCollection& collection) {
  ordered_json out = ordered_json::object();
  out["type"] = "FeatureCollection";
  ordered_json features = ordered_json::array();
  for (const auto& feature : collection.Features) {
    if (feature != nullptr) {
      features.push_back(ToJSON(*feature));
    }
  }
  out["features"] = std::move(features);
  if (collection.Crs) {
    out["crs"] = CrsJSON(*collection.Crs);
  }
  return out;
}

}  // namespace geojson

// Builds the key under which the graph conversion stores an edge's feature and the remaining route
// looks it up, so both sides must go through here. From "a|b" to "c" gives "3:a|b|c" and from "a"
// to "b|c" gives "1:a|b|c"; without the length the two would be equal.
std::string EdgeKey(const graph_nav_api::Edge_Id& id) {
  // Ids are texts without a length limit: the lengths keep any two apart.
  return fmt::format("{}:{}|{}", id.from_waypoint().size(), id.from_waypoint(), id.to_waypoint());
}

// Takes the position from the anchors if there are any, otherwise from the waypoint's own odometry
// pose. The choice is made for the whole map: one anchor is enough to make a waypoint without an
// anchor an error, since mixing the two would put points of different frames in one collection.
Result<std::array<double, 3>> CalculateWaypointPosition(const graph_nav_api::Waypoint& waypoint,
                                                        const std::map<std::string, graph_nav_api::Anchor>& anchors) {
  if (anchors.empty()) {
    const auto& pose = waypoint.waypoint_tform_ko();  // absent: all zeros
    const transform::Quaternion q{pose.rotation().x(), pose.rotation().y(), pose.rotation().z(), pose.rotation().w()};
    const transform::Vector3 t{pose.position().x(), pose.position().y(), pose.position().z()};
    // The stored pose leads from the odometry frame to the waypoint, so the waypoint's place in
    // that frame is the translation of the inverse. With no rotation, (1, 2, 3) becomes (-1, -2,
    // -3); with a rotation, negating the translation alone would be wrong.
    const transform::Vector3 p = transform::NewMatrix4FromQuaternionAndTranslation(q, t).Inverse().Translation();
    return std::array<double, 3>{p.X, p.Y, p.Z};
  }
  const auto found = anchors.find(waypoint.id());
  if (found == anchors.end()) {
    return Fail("invalid waypoint id; no anchoring found; id: {}", waypoint.id());
  }
  const auto& position = found->second.seed_tform_waypoint().position();
  return std::array<double, 3>{position.x(), position.y(), position.z()};
}

// Takes the writer lock although it returns a value, because the conversion replaces the feature
// indexes in the store. Code that already holds the lock calls the Unsafe form instead.
Result<geojson::FeatureCollection> DefaultGraphNavClient::ConvertGraphToGeojson() {
  core::WriterLock held(graph_storage_lock_);
  return ConvertGraphToGeojsonUnsafe();
}

Result<geojson::FeatureCollection> DefaultGraphNavClient::ConvertGraphWorldObjectAnchoringsToGeoJson() {
  core::WriterLock held(graph_storage_lock_);
  return ConvertWorldObjectsUnsafe();
}

// The caller must hold graph_storage_lock_ for writing. Waypoints are converted first, since the
// edges take their end points and names from the finished waypoint features; the collection keeps
// that order, points before lines.
Result<geojson::FeatureCollection> DefaultGraphNavClient::ConvertGraphToGeojsonUnsafe() {
  geojson::FeatureCollection collection;
  const graph_nav_api::Graph* graph = graph_storage_.Graph.Graph.get();
  // With no graph the collection has neither features nor a frame, and the indexes in the store
  // stay as they are.
  if (graph == nullptr) {
    return collection;
  }
  std::map<std::string, graph_nav_api::Anchor> anchors;
  for (const auto& anchor : graph->anchoring().anchors()) {
    // Skipping it matters for the frame too: stored under the id "", it would make the map
    // non-empty, switch to "seed" and fail each waypoint that has no anchor.
    if (anchor.ByteSizeLong() == 0) {
      continue;  // an empty entry
    }
    anchors[anchor.id()] = anchor;
  }
  const geojson::CRS crs = Frame(!anchors.empty());
  collection.Crs = crs;

  std::map<std::string, WaypointFeatureInfo> waypoints;
  for (const auto& waypoint : graph->waypoints()) {
    auto position = CalculateWaypointPosition(waypoint, anchors);
    if (!position) {
      log_.error("failed to convert graph waypoints to geojson", {{"err", position.error()}});
      return Fail(std::move(position.error()));
    }
    auto feature = std::make_shared<geojson::Feature>();
    feature->Geometry.Type = geojson::Geometry::Kind::kPoint;
    feature->Geometry.Coordinates = {*position};
    const std::string& name = waypoint.annotations().name();
    feature->Properties["waypoint_id"] = waypoint.id();
    feature->Properties["waypoint_name"] = name;
    feature->Crs = crs;
    // The collection and the index share one feature object. The pointer is copied here and moved
    // only in the next statement, so the two must not change places.
    collection.Features.push_back(feature);
    waypoints[waypoint.id()] = WaypointFeatureInfo{name, std::move(feature)};
  }
  // A copy, since the edges below still look up their ends in the local map. It is stored before
  // the edges are converted: if an edge fails, the store has the new waypoint index beside the
  // previous edge index.
  graph_storage_.WaypointFeatures = waypoints;

  std::map<std::string, geojson::FeaturePtr> edges;
  for (const auto& edge : graph->edges()) {
    const auto from = waypoints.find(edge.id().from_waypoint());
    if (from == waypoints.end()) {
      Error err(fmt::format("unknown FromWaypoint ID in edge; id: {}", edge.id().from_waypoint()));
      log_.error("failed to convert graph edges to geojson", {{"err", err}});
      return Fail(std::move(err));
    }
    const auto to = waypoints.find(edge.id().to_waypoint());
    if (to == waypoints.end()) {
      Error err(fmt::format("unknown ToWaypoint ID in edge; id: {}", edge.id().to_waypoint()));
      log_.error("failed to convert graph edges to geojson", {{"err", err}});
      return Fail(std::move(err));
    }
    auto feature = std::make_shared<geojson::Feature>();
    feature->Geometry.Type = geojson::Geometry::Kind::kLineString;
    // front() is valid because each waypoint feature above was given exactly one position.
    feature->Geometry.Coordinates = {from->second.WaypointFeature->Geometry.Coordinates.front(),
                                     to->second.WaypointFeature->Geometry.Coordinates.front()};
    // The id is copied into a record of its own, so the feature doesn't depend on how long the
    // graph lives.
    feature->Properties["edge_id"] = std::make_shared<const graph_nav_api::Edge_Id>(edge.id());
    feature->Properties["waypoints_linked"] = std::map<std::string, std::string>{
        {"from_waypoint", from->second.HumanReadableWaypointName}, {"to_waypoint", to->second.HumanReadableWaypointName}};
    feature->Crs = crs;
    collection.Features.push_back(feature);
    // If two edges have the same ends, both stay in the collection while the index keeps the later
    // one.
    edges[EdgeKey(edge.id())] = std::move(feature);
  }
  graph_storage_.EdgeFeatures = std::move(edges);
  return collection;
}

// The caller must hold graph_storage_lock_ for writing. Objects pass through a map first, so the
// features are sorted by id and of several objects with one id the last counts.
Result<geojson::FeatureCollection> DefaultGraphNavClient::ConvertWorldObjectsUnsafe() {
  geojson::FeatureCollection collection;
  const graph_nav_api::Graph* graph = graph_storage_.Graph.Graph.get();
  if (graph == nullptr) {
    return collection;
  }
  std::map<std::string, graph_nav_api::AnchoredWorldObject> objects;
  for (const auto& object : graph->anchoring().objects()) {
    if (object.ByteSizeLong() == 0) {
      continue;
    }
    objects[object.id()] = object;
  }
  // Decided by the objects alone: a map with objects but no waypoint anchors is "seed" here and
  // "odom" in the graph conversion.
  const geojson::CRS crs = Frame(!objects.empty());
  collection.Crs = crs;
  std::map<std::string, geojson::FeaturePtr> index;
  for (const auto& [id, object] : objects) {
    const auto& p = object.seed_tform_object().position();
    auto feature = std::make_shared<geojson::Feature>();
    feature->Geometry.Type = geojson::Geometry::Kind::kPoint;
    feature->Geometry.Coordinates = {std::array<double, 3>{p.x(), p.y(), p.z()}};
    feature->Properties["object_id"] = id;
    feature->Crs = crs;
    collection.Features.push_back(feature);
    index[id] = std::move(feature);
  }
  graph_storage_.WorldObjectFeatures = std::move(index);
  graph_storage_.WorldObjectFeatureCollection = collection;
  return collection;
}

// Reads the indexes and changes nothing, so the reader lock is enough. The features are the ones
// the last conversion made, each with its own frame; the collection itself gets none. Waypoints
// come first, then edges, in the route's order.
Result<geojson::FeatureCollection> DefaultGraphNavClient::ConvertRemainingRouteToGeojson(const graph_nav_api::Route* route) {
  geojson::FeatureCollection collection;
  if (route == nullptr) {
    return collection;
  }
  core::ReaderLock held(graph_storage_lock_);
  for (const auto& id : route->waypoint_id()) {
    const auto& index = graph_storage_.WaypointFeatures;
    // The index is absent until a graph has been converted, and that counts as an unknown id. One
    // unknown id fails the whole route; no partial collection is returned.
    if (!index || !index->contains(id)) {
      return Fail("unknown waypoint id in remaining route; id: {}", id);
    }
    collection.Features.push_back(index->at(id).WaypointFeature);
  }
  for (const auto& id : route->edge_id()) {
    const auto& index = graph_storage_.EdgeFeatures;
    if (!index || !index->contains(EdgeKey(id))) {
      return Fail("unknown edge id in remaining route; id: {}", TextForm(id));
    }
    collection.Features.push_back(index->at(EdgeKey(id)));
  }
  return collection;
}

}  // namespace tarvo::spot
