/*
 * Converts a GraphNav graph into a map of typed nodes and edges, and rebuilds the GraphNav graph
 * from such a map. Both directions share one layout: every pose sits on a transform edge holding
 * the from-to-to matrix, while annotations and snapshot references sit on the waypoint node or
 * traversable edge they belong to. FromGraphNav adds waypoints first, because the later passes
 * connect edges to them or look them up, then edges, seed frame anchors, objects and odometry.
 * ToGraphNav undoes this in three read passes, so a change to the layout on one side needs the
 * matching change on the other.
 */
#include "internal/maps/adapters/spot/converter.h"

#include <cmath>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/graph/errors.h"
#include "corelib/graph/transform_edge.h"
#include "corelib/strings/strings.h"
#include "internal/maps/resources/resources.h"
#include "internal/spot/common/geometry.h"
#include "internal/spot/common/spot_json.h"

namespace tarvo::maps::spot {

namespace gn = bosdyn::api::graph_nav;

// Covers the nodes that have a counterpart in a GraphNav graph. The frame nodes FromGraphNav
// creates for seed and odometry are not among them; IsAdapterNodeType accepts those.
bool IsGraphNavNodeType(std::string_view type) { return type == kWaypointNodeType || type == kObjectNodeType; }

bool IsGraphNavEdgeType(std::string_view type) {
  return type == kTraversableEdgeType || type == kObservationEdgeType;
}

bool IsAdapterNodeType(std::string_view type) {
  return type == "voxels.tiler.v1" || type == "voxels.external.v1" || type == "voxels.v1" || type == kFrameNodeType;
}

// Transform edges count as adapter edges even when they join two waypoints, where ReadEdges folds
// them back into a GraphNav edge.
bool IsAdapterEdgeType(std::string_view type) { return type == graph::kTransformEdgeType; }

// Drops at most one leading slash, so "/map" and "map" both give "map", while "//map" gives
// "/map". Both conversions pass the frame through here, which makes the node ID written by one
// match the ID searched for by the other.
std::string SeedFrameName(std::string_view frame) {
  if (frame.starts_with('/')) {
    frame.remove_prefix(1);
  }
  return std::string(frame);
}

// Deterministic mode fixes the order of protobuf map entries, which may otherwise differ between
// runs, so equal messages give equal bytes within the same build.
Result<std::string> SerializeDeterministic(const google::protobuf::Message& message) {
  std::string out;
  {
    // The inner scope matters: the streams write into buffer space grown ahead of need, and only
    // their destructors flush and trim the string to the bytes really written. Returning from
    // inside the scope could hand back a string with surplus bytes at its end.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!message.SerializeToCodedStream(&coded)) {
      return Fail("unable to serialize {}", message.GetTypeName());
    }
  }
  return out;
}

namespace {

const std::string kTransform(graph::kTransformEdgeType);

// Rejects NaN and both infinities. JSON has no form for them, and nlohmann would write them out as
// null, so the matrix could not be read back.
bool Finite(const transform::Matrix4& m) {
  for (double v : m.Slice()) {
    if (!std::isfinite(v)) {
      return false;
    }
  }
  return true;
}

// "bdAnnotationsSerialized" and "bdAnnotations" of the annotations.
Result<graph::DataMap> AnnotationData(const google::protobuf::Message& annotations) {
  // The same message is kept in two forms. The bytes are what ParseAnnotations restores from; the
  // JSON tree is never read back in this code, so editing only the tree does not change an
  // exported graph.
  auto bytes = SerializeDeterministic(annotations);
  if (!bytes) {
    return Fail(std::move(bytes.error()));
  }
  auto text = tarvo::spot::MarshalJSON(annotations);
  if (!text) {
    return Fail(std::move(text.error()));
  }
  auto parsed = canonical_json::Parse(*text);
  if (!parsed) {
    return Fail(std::move(parsed.error()));
  }
  nlohmann::json tree = std::move(*parsed);
  // A null tree is replaced by an empty object, so the stored value is not null even when the
  // annotations have nothing to show.
  if (tree.is_null()) {
    tree = nlohmann::json::object();
  }
  return graph::DataMap{{std::string(kAnnotationsSerializedKey), strings::Base64Encode(*bytes)},
                        {std::string(kAnnotationsKey), std::move(tree)}};
}

graph::ExternalDataMap SnapshotReference(const std::string& snapshotID) {
  // Without a snapshot ID no entry is made at all. The readers accept a missing entry and leave
  // the snapshot ID unset.
  if (snapshotID.empty()) {
    return {};
  }
  return {{std::string(kSnapshotKey), graph::NewExternalData(snapshotID, "", std::string(graph::kEncodingRaw))}};
}

// Parses the base64 text of "bdAnnotationsSerialized" into annotations.
Status ParseAnnotations(const nlohmann::json& value, google::protobuf::Message& annotations,
                        std::string_view notText) {
  if (!value.is_string()) {
    // The message goes in as an argument, not as the format string, so braces in it would be
    // printed as they are.
    return Fail("{}", notText);
  }
  auto bytes = strings::Base64Decode(value.get_ref<const std::string&>());
  if (!bytes) {
    return Fail(std::move(bytes.error()));
  }
  if (!annotations.ParseFromString(*bytes)) {
    return Fail("unable to parse {}", annotations.GetTypeName());
  }
  return Ok();
}

// A hash of a "bdSnapshot" reference that a later read would use as a file
// name: empty (not stored yet) or a map hash.
Status CheckStoredHash(const std::string& hash) {
  if (hash.empty()) {
    return Ok();
  }
  return resources::ValidateMapHash("snapshot", hash);
}

Result<transform::Matrix4> EdgeTransform(const graph::EdgeReadAccessor& edge, std::string_view notTransform,
                                         std::string_view unreadable) {
  // The edge's type string does not prove its C++ class, so the cast is checked. The two message
  // arguments let each caller say which kind of edge failed; the edge ID is appended here.
  auto raw = std::dynamic_pointer_cast<graph::TransformEdge>(edge.Raw());
  if (raw == nullptr) {
    return Fail("{}: {}", notTransform, edge.ID());
  }
  auto m = raw->GetTransform();
  if (!m) {
    return Fail(std::move(m.error()), "{}: {}", unreadable, edge.ID());
  }
  return m;
}

}  // namespace

// Adds the transform edge or, when the pair already has one, replaces its matrix in place. Calling
// it twice for the same pair therefore leaves one edge with the last matrix.
Status AddTransformEdge(const Context& ctx, const graph::MapAccessor& map, std::string_view from, std::string_view to,
                        const transform::Matrix4& m) {
  // Checked before the lookup, so a bad matrix leaves an existing edge untouched.
  if (!Finite(m)) {
    return Fail("transform is not finite");
  }
  if (auto existing = map.GetEdge(from, to, kTransform)) {
    auto edge = std::dynamic_pointer_cast<graph::TransformEdge>(existing->Raw());
    if (edge == nullptr) {
      return Fail("existing edge is not a transform edge");
    }
    edge->SetTransform(ctx, m);
    return Ok();
  }
  auto [edge, status] =
      map.AddNewEdge(from, to, kTransform, {{std::string(graph::kTransformMatrixKey), nlohmann::json(m.Slice())}}, {}, {});
  return status;
}

// Builds the map in successive write passes, and the first failure ends the conversion. The map is
// local until the final return, so a caller never receives a half-filled one.
Result<std::shared_ptr<graph::Map>> FromGraphNav(const Context& ctx, const gn::Graph& graph,
                                                 std::string_view seedFrame) {
  if (seedFrame.empty()) {
    return Fail("seed frame is empty");
  }
  const std::string seed = SeedFrameName(seedFrame);
  auto out = graph::NewMap();
  // With no waypoints the result is a map without any nodes: the seed and odometry frames are not
  // created, and anchors or objects in the input are not looked at.
  if (graph.waypoints_size() == 0) {
    return out;
  }
  // Holds pointers into the input graph, which must stay unchanged during the call. On a repeated
  // ID, emplace keeps the first waypoint.
  std::unordered_map<std::string, const gn::Waypoint*> waypoints;
  for (const auto& w : graph.waypoints()) {
    waypoints.emplace(w.id(), &w);
  }
  auto nodes = out->ReadWrite(ctx, [&](const Context&, graph::MapAccessor m) -> Status {
    for (const auto& w : graph.waypoints()) {
      auto data = AnnotationData(w.annotations());
      if (!data) {
        return Fail(std::move(data.error()), "error creating data for node: {}", w.id());
      }
      auto [node, added] =
          m.AddNewNode(w.id(), std::string(kWaypointNodeType), *data, SnapshotReference(w.snapshot_id()), {});
      if (!added) {
        return Fail(std::move(added.error()), "error adding new node: {}", w.id());
      }
    }
    return Ok();
  });
  if (!nodes) {
    return Fail(std::move(nodes.error()));
  }
  auto edges = out->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    for (const auto& e : graph.edges()) {
      const std::string& from = e.id().from_waypoint();
      const std::string& to = e.id().to_waypoint();
      // Each GraphNav edge becomes two map edges over the same pair: this one for the pose and a
      // traversable one for annotations and snapshot. ReadEdges joins them again by their end
      // points.
      if (auto set = AddTransformEdge(c, m, from, to, tarvo::spot::SpotPoseToMatrix4(e.from_tform_to())); !set) {
        return Fail(std::move(set.error()), "error adding transform edge from: {}, to: {}", from, to);
      }
      auto data = AnnotationData(e.annotations());
      if (!data) {
        return Fail(std::move(data.error()), "error creating traversable data for edge from: {}, to: {}", from, to);
      }
      auto [edge, added] =
          m.AddNewEdge(from, to, std::string(kTraversableEdgeType), *data, SnapshotReference(e.snapshot_id()), {});
      if (!added) {
        return Fail(std::move(added.error()), "error adding traversable edge from: {}, to: {}", from, to);
      }
    }
    return Ok();
  });
  if (!edges) {
    return Fail(std::move(edges.error()));
  }
  auto anchors = out->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    if (auto [node, added] = m.AddNewNode(seed, std::string(kFrameNodeType), {}, {}, {}); !added) {
      return Fail(std::move(added.error()), "error adding seed frame node");
    }
    // Like the waypoint table, this points into the input and keeps the first anchor for a
    // repeated ID.
    std::unordered_map<std::string, const bosdyn::api::SE3Pose*> byID;
    for (const auto& a : graph.anchoring().anchors()) {
      byID.emplace(a.id(), &a.seed_tform_waypoint());
    }
    // The loop runs over waypoints, not anchors, so every waypoint must have an anchor while
    // surplus anchors are ignored. With waypoints a and b, anchors a, b and c succeed and c is
    // dropped; anchors a and c fail at b.
    for (const std::string& id : m.Nodes().IncludeTypes({std::string(kWaypointNodeType)}).IDs()) {
      const auto it = byID.find(id);
      if (it == byID.end()) {
        return Fail("missing anchor for id: {}", id);
      }
      if (auto set = AddTransformEdge(c, m, seed, id, tarvo::spot::SpotPoseToMatrix4(*it->second)); !set) {
        return Fail(std::move(set.error()), "error adding edge from seed frame to waypoint: {}", id);
      }
    }
    return Ok();
  });
  if (!anchors) {
    return Fail(std::move(anchors.error()));
  }
  auto objects = out->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    for (const auto& o : graph.anchoring().objects()) {
      if (auto [node, added] = m.AddNewNode(o.id(), std::string(kObjectNodeType), {}, {}, {}); !added) {
        return Fail(std::move(added.error()), "error adding object node: {}", o.id());
      }
      // Objects hang off the same seed node as the waypoints, so this pass needs the seed node
      // from the one before. ReadAnchoring tells the two apart by the type of the destination
      // node.
      if (auto set = AddTransformEdge(c, m, seed, o.id(), tarvo::spot::SpotPoseToMatrix4(o.seed_tform_object())); !set) {
        return Fail(std::move(set.error()), "error adding transform edge from seed frame to object: {}", o.id());
      }
    }
    return Ok();
  });
  if (!objects) {
    return Fail(std::move(objects.error()));
  }
  auto odometry = out->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    const std::string odom(kOdomFrame);
    if (auto [node, added] = m.AddNewNode(odom, std::string(kFrameNodeType), {}, {}, {}); !added) {
      return Fail(std::move(added.error()), "error adding odom frame node");
    }
    for (const std::string& id : m.Nodes().IncludeTypes({std::string(kWaypointNodeType)}).IDs()) {
      const auto it = waypoints.find(id);
      if (it == waypoints.end()) {
        return Fail("missing waypoint for id: {}", id);
      }
      // GraphNav stores the odometry frame as seen from the waypoint, but the edge runs from
      // odometry to waypoint and needs the opposite. For a pure translation of x = -2 in the
      // input, the edge gets x = 2. ReadWaypoints inverts again on the way out.
      const transform::Matrix4 koTformWaypoint =
          tarvo::spot::SpotPoseToMatrix4(it->second->waypoint_tform_ko()).Inverse();
      if (auto set = AddTransformEdge(c, m, odom, id, koTformWaypoint); !set) {
        return Fail(std::move(set.error()), "error adding edge from odom frame to waypoint: {}", id);
      }
    }
    return Ok();
  });
  if (!odometry) {
    return Fail(std::move(odometry.error()));
  }
  return out;
}

namespace {

Status ReadWaypoints(const graph::MapReadAccessor& m, gn::Graph& graph, SnapshotList& snapshots) {
  // The callback can only return a bool, so the reason for a failure is kept here and false is
  // returned with it.
  Status failed = Ok();
  m.Nodes().IncludeTypes({std::string(kWaypointNodeType)}).Run([&](const graph::NodeReadAccessor& node) {
    const std::string id = node.ID();
    gn::Waypoint w;
    w.set_id(id);
    // The edge is found by its ID, which must match the form the map gives its edges: type,
    // source, "_to_" and destination. For waypoint w1 the text ends in "_to_w1". If the map's ID
    // form changed, this lookup would fail and so would the export.
    const std::string odomEdge = fmt::format("{}_{}_to_{}", kTransform, kOdomFrame, id);
    // Run on the spot, so that each way of failing inside gets the waypoint ID added in one place
    // below.
    auto ko = [&]() -> Status {
      auto edge = m.GetEdgeByID(odomEdge);
      if (!edge) {
        return Fail("unable to find odom to waypoint edge: {}", odomEdge);
      }
      auto t = EdgeTransform(*edge, "unable to convert odom to waypoint edge to transform edge",
                             "unable to get transform from odom to waypoint edge");
      if (!t) {
        return Fail(std::move(t.error()));
      }
      *w.mutable_waypoint_tform_ko() = tarvo::spot::Matrix4ToSpotPose(t->Inverse());
      return Ok();
    }();
    if (!ko) {
      failed = Fail(std::move(ko.error()), "unable to get odom transform from waypoint: {}", id);
      return false;
    }
    auto annotations = [&]() -> Status {
      auto value = node.GetData(kAnnotationsSerializedKey);
      if (!value) {
        return Fail(std::move(value.error()));
      }
      return ParseAnnotations(*value, *w.mutable_annotations(), "annotations are not text");
    }();
    if (!annotations) {
      failed = Fail(std::move(annotations.error()), "unable to annotations for waypoint: {}", id);
      return false;
    }
    auto ref = node.GetExternalData(kSnapshotKey);
    // A missing snapshot entry is normal, since SnapshotReference leaves it out for an empty ID.
    // Any other error ends the export.
    if (!ref && !ref.error().is(graph::ErrNoSuchData)) {
      failed = Fail(std::move(ref.error()), "unexpected error getting external data for waypoint: {}", id);
      return false;
    }
    if (ref && *ref != nullptr && !(*ref)->ID().empty()) {
      if (auto hash = CheckStoredHash((*ref)->Hash()); !hash) {
        failed = Fail(std::move(hash.error()), "unexpected error getting external data for waypoint: {}", id);
        return false;
      }
      w.set_snapshot_id((*ref)->ID());
      // Keyed by snapshot ID, so when two waypoints name the same snapshot, the one visited last
      // is recorded as its owner.
      snapshots[(*ref)->ID()] = SnapshotData{id, *ref};
    }
    *graph.add_waypoints() = std::move(w);
    return true;
  });
  return failed;
}

// Identifies a directed pair: a to b and b to a are different keys and become separate GraphNav
// edges.
struct PairKey {
  std::string from, to;
  bool operator==(const PairKey&) const = default;
};
struct PairHash {
  std::size_t operator()(const PairKey& k) const {
    // The factor makes the order of the end points count. With hashes 2 and 3 the result is 65,
    // and swapped it is 95. Overflow simply wraps, as size_t is unsigned.
    return std::hash<std::string>()(k.from) * 31 + std::hash<std::string>()(k.to);
  }
};

// Merges the transform and traversable edges of a waypoint pair into one GraphNav edge, whichever
// is visited first. A pair with only one of the two still yields an edge, with the fields of the
// other left unset.
Status ReadEdges(const graph::MapReadAccessor& m, gn::Graph& graph, SnapshotList& snapshots) {
  const std::string traversable(kTraversableEdgeType);
  std::vector<gn::Edge> merged;
  std::unordered_map<PairKey, std::size_t, PairHash> index;
  Status failed = Ok();
  m.Edges().IncludeTypes({kTransform, traversable}).Run([&](const graph::EdgeReadAccessor& edge) {
    const auto from = edge.From();
    const auto to = edge.To();
    // Skips the transform edges that start at the seed or odometry frame; those become anchors and
    // waypoint odometry in the other two readers.
    if (from.Type() != kWaypointNodeType || to.Type() != kWaypointNodeType) {
      return true;
    }
    PairKey key{from.ID(), to.ID()};
    // The size before the push is the slot a new edge is about to take: with two edges merged so
    // far, a new pair gets index 2. Positions are stored because growing the vector would
    // invalidate pointers to its elements.
    auto [it, fresh] = index.try_emplace(key, merged.size());
    if (fresh) {
      gn::Edge e;
      e.mutable_id()->set_from_waypoint(key.from);
      e.mutable_id()->set_to_waypoint(key.to);
      merged.push_back(std::move(e));
    }
    // Taken after the possible push, which could have moved the elements.
    gn::Edge& e = merged[it->second];
    if (edge.Type() == kTransform) {
      auto t = EdgeTransform(edge, "unable to convert edge to transform edge", "unable to get transform from edge");
      if (!t) {
        failed = Fail(std::move(t.error()));
        return false;
      }
      *e.mutable_from_tform_to() = tarvo::spot::Matrix4ToSpotPose(*t);
      return true;
    }
    auto value = edge.GetData(kAnnotationsSerializedKey);
    if (!value) {
      failed = Fail(std::move(value.error()));
      return false;
    }
    if (auto parsed = ParseAnnotations(*value, *e.mutable_annotations(), "unable to extract edge annotations");
        !parsed) {
      failed = Fail(std::move(parsed.error()));
      return false;
    }
    auto ref = edge.GetExternalData(kSnapshotKey);
    if (!ref && !ref.error().is(graph::ErrNoSuchData)) {
      failed = Fail(std::move(ref.error()), "unexpected error getting external data for edge: {}", edge.ID());
      return false;
    }
    if (ref && *ref != nullptr) {
      if (auto hash = CheckStoredHash((*ref)->Hash()); !hash) {
        failed = Fail(std::move(hash.error()), "unexpected error getting external data for edge: {}", edge.ID());
        return false;
      }
      e.set_snapshot_id((*ref)->ID());
      // The snapshot ID is set on the edge either way, but the snapshot is listed only when its
      // reference has a hash. ReadWaypoints differs here: it lists waypoint snapshots without a
      // hash too.
      if (!(*ref)->Hash().empty()) {
        snapshots[(*ref)->ID()] = SnapshotData{edge.ID(), *ref};
      }
    }
    return true;
  });
  // The merged edges are copied out only after a full pass, so a failure adds no edges to the
  // graph, though the snapshot list may already have entries.
  if (!failed) {
    return failed;
  }
  for (auto& e : merged) {
    *graph.add_edges() = std::move(e);
  }
  return Ok();
}

// Turns each transform edge leaving the seed node into an anchor or an anchored object. If no edge
// starts at that node, for example because another seed name was used on import, the result is
// success with no anchoring.
Status ReadAnchoring(const graph::MapReadAccessor& m, const std::string& seed, gn::Graph& graph) {
  Status failed = Ok();
  m.Edges().IncludeTypes({kTransform}).Run([&](const graph::EdgeReadAccessor& edge) {
    if (edge.From().ID() != seed) {
      return true;
    }
    const auto to = edge.To();
    auto t = EdgeTransform(edge, "unable to convert anchor edge to transform edge",
                           "unable to get transform from anchor edge");
    if (!t) {
      failed = Fail(std::move(t.error()));
      return false;
    }
    if (to.Type() == kWaypointNodeType) {
      auto* a = graph.mutable_anchoring()->add_anchors();
      a->set_id(to.ID());
      *a->mutable_seed_tform_waypoint() = tarvo::spot::Matrix4ToSpotPose(*t);
    } else if (to.Type() == kObjectNodeType) {
      auto* o = graph.mutable_anchoring()->add_objects();
      o->set_id(to.ID());
      *o->mutable_seed_tform_object() = tarvo::spot::Matrix4ToSpotPose(*t);
    } else {
      // The seed may only point to waypoints and objects. A transform edge from it to another
      // frame node, for instance, fails the export.
      failed = Fail("unexpected node type for anchor edge destination: {}", to.Type());
      return false;
    }
    return true;
  });
  return failed;
}

}  // namespace

Result<GraphNavContent> ToGraphNav(const Context& ctx, graph::Map& map, std::string_view seedFrame) {
  const std::string seed = SeedFrameName(seedFrame);
  GraphNavContent out;
  // Must exist before the passes below, which all write through this pointer.
  out.Graph = std::make_shared<gn::Graph>();
  if (auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
        return ReadWaypoints(m, *out.Graph, out.WaypointSnapshots);
      });
      !read) {
    return Fail(std::move(read.error()), "unable to extract waypoints");
  }
  if (auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
        return ReadEdges(m, *out.Graph, out.EdgeSnapshots);
      });
      !read) {
    return Fail(std::move(read.error()), "unable to extract edges");
  }
  if (auto read = map.Read(ctx, [&](const Context&, graph::MapReadAccessor m) {
        return ReadAnchoring(m, seed, *out.Graph);
      });
      !read) {
    return Fail(std::move(read.error()), "unable to extract anchoring");
  }
  return out;
}

}  // namespace tarvo::maps::spot
