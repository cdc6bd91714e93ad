// The GraphNav converter: the robot's navigation map (waypoints, the edges
// between them, their anchoring in the seed frame) as content of a map
// graph, and back.
//
// FromGraphNav writes, with the graph library's default edge ids:
//   waypoint         node <id> "bd.spot.waypoint.v1", data
//                    "bdAnnotationsSerialized" (the annotations in the
//                    binary message form, standard padded base64) and
//                    "bdAnnotations" (the same as a snake-case object, unset
//                    fields left out), external data "bdSnapshot" {snapshot
//                    id, "", "raw"} when it has a snapshot;
//   edge             "TRANSFORM" from → to carrying from_tform_to, and
//                    "bd.spot.traversable.v1" with the edge's annotations
//                    and snapshot reference in the waypoint's form;
//   seed frame       node "FRAME", "TRANSFORM" seed → each waypoint
//                    (seed_tform_waypoint) and → each anchored object
//                    (node "bd.spot.object.v1", seed_tform_object);
//   odometry frame   node "odom" "FRAME", "TRANSFORM" odom → each waypoint
//                    carrying the inverse of waypoint_tform_ko.
// in five write transactions (waypoints, edges, seed anchors, anchored
// objects, odometry); the first failure drops the half-built graph. Binary
// forms are written deterministically, so equal content gives equal bytes.
// A pose with a number that is not finite is refused: the map's JSON cannot
// hold it.
//
// ToGraphNav reads the GraphNav part of a map back (three read
// transactions: waypoints, edges, anchoring) with the snapshot references
// it carries. A "TRANSFORM" and a traversable edge of one pair become one
// GraphNav edge; edges that do not join two waypoints are skipped. A stored
// snapshot's hash names a file of the map's directory, so a hash that is
// not a map hash (32 lower-case hexadecimal characters) fails the read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/graph/accessors.h"
#include "corelib/graph/map.h"
#include "corelib/graph/objects.h"
#include "corelib/transform/transform.h"

namespace bosdyn::api::graph_nav {
class Graph;
}  // namespace bosdyn::api::graph_nav

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::maps::spot {

inline constexpr std::string_view kWaypointNodeType = "bd.spot.waypoint.v1";
inline constexpr std::string_view kObjectNodeType = "bd.spot.object.v1";
inline constexpr std::string_view kTraversableEdgeType = "bd.spot.traversable.v1";
inline constexpr std::string_view kObservationEdgeType = "bd.spot.observation.v1";
inline constexpr std::string_view kFrameNodeType = "FRAME";
inline constexpr std::string_view kOdomFrame = "odom";
inline constexpr std::string_view kAnnotationsSerializedKey = "bdAnnotationsSerialized";
inline constexpr std::string_view kAnnotationsKey = "bdAnnotations";
inline constexpr std::string_view kSnapshotKey = "bdSnapshot";

// The node and edge types of the robot's graph, and those the Spot adapter
// adds around it.
bool IsGraphNavNodeType(std::string_view type);   // waypoint, object
bool IsGraphNavEdgeType(std::string_view type);   // traversable, observation
bool IsAdapterNodeType(std::string_view type);    // the three voxel layers, "FRAME"
bool IsAdapterEdgeType(std::string_view type);    // "TRANSFORM"

// One snapshot a rebuilt graph refers to: the id of the map node or edge
// that carries it and its "bdSnapshot" reference.
struct SnapshotData {
  std::string ID;
  std::shared_ptr<const graph::ExternalData> ExternalData;
};
// Snapshot id to its record.
using SnapshotList = std::map<std::string, SnapshotData>;

struct GraphNavContent {
  std::shared_ptr<bosdyn::api::graph_nav::Graph> Graph;
  SnapshotList WaypointSnapshots;
  // Only the edge snapshots that are stored (with a hash).
  SnapshotList EdgeSnapshots;
};

// One leading "/" dropped.
std::string SeedFrameName(std::string_view frame);

// A new map graph of the GraphNav graph; "seed frame is empty" for an empty
// seed frame name (tested before the "/" is dropped). A graph without
// waypoints gives an empty map.
Result<std::shared_ptr<graph::Map>> FromGraphNav(const Context& ctx, const bosdyn::api::graph_nav::Graph& graph,
                                                 std::string_view seedFrame);

// The GraphNav part of the map with its snapshot references; an empty seed
// frame name is not refused. Failures are "unable to extract waypoints",
// "unable to extract edges" or "unable to extract anchoring" around the
// cause.
Result<GraphNavContent> ToGraphNav(const Context& ctx, graph::Map& map, std::string_view seedFrame);

// Makes the "TRANSFORM" edge from → to carry m: the existing edge of that
// default id has its transform replaced in place ("existing edge is not a
// transform edge" when it is of another kind), a missing one is added. A
// matrix with a number that is not finite fails with "transform is not
// finite". ctx is the transaction's.
Status AddTransformEdge(const Context& ctx, const graph::MapAccessor& map, std::string_view from, std::string_view to,
                        const transform::Matrix4& m);

// The snapshot id and hash of a "bdSnapshot" entry; both empty when the
// entry is missing or cannot be read.
struct SnapshotRef {
  std::string ID;
  std::string Hash;
};
template <class Accessor>
SnapshotRef GetBDSnapshotIDAndHash(const Accessor& element) {
  auto ref = element.GetExternalData(kSnapshotKey);
  if (!ref || *ref == nullptr) {
    return {};
  }
  return {(*ref)->ID(), (*ref)->Hash()};
}

// The message in the binary form, map entries in key order, so that equal
// content gives equal bytes.
Result<std::string> SerializeDeterministic(const google::protobuf::Message& message);

}  // namespace tarvo::maps::spot
