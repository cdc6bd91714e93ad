// What a waypoint snapshot holds, as map content below its waypoint: the
// point cloud as the voxel tiler "<waypoint>_voxels" placed at the sensor,
// and each world object with a usable frame as an object node.
#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "corelib-shared/time/clock.h"
#include "corelib/graph/errors.h"
#include "internal/maps/adapters/spot/adapter.h"
#include "internal/maps/adapters/spot/converter.h"
#include "internal/maps/nodes/voxelmap/voxelmap.h"
#include "internal/maps/nodes/voxeltiler/voxeltiler.h"
#include "internal/spot/common/geometry.h"

namespace tarvo::maps::spot {

namespace gn = bosdyn::api::graph_nav;

namespace {

// Turns the content of a waypoint snapshot into map nodes linked to their waypoint. One method
// decodes the point cloud and feeds it to a voxel tiler node; the other adds a node for world
// objects whose frame can be resolved. Both take poses from a transform tree built out of the
// snapshot's own frames, write inside a ReadWrite on the dynamic map, and link the new node to the
// waypoint with a transform edge and an observation edge. They differ on failure: the cloud method
// returns its error, while the object method logs it and goes on to the next object.
const std::string kObservation(kObservationEdgeType);

// The observation edge from → to; an existing one stays.
Status AddObservationEdge(const graph::MapAccessor& m, const std::string& from, const std::string& to) {
  // An edge that is already there counts as success, so a snapshot can be ingested again, and a
  // tag that several waypoints saw can be linked again, without an error.
  auto [edge, added] = m.AddNewEdge(from, to, kObservation, {}, {}, {});
  if (!added && !added.error().is(graph::ErrExists)) {
    return Fail(std::move(added.error()), "error adding observation edge, from: {} to: {}", from, to);
  }
  return Ok();
}

// The frame by which the object is placed: the first usable one of its
// filtered fiducial, its no-go box, a sighted dock and a completed
// staircase; none for any other object.
std::string ObjectFrame(const bosdyn::api::WorldObject& o) {
  // The order of the checks is the priority. A tag whose filtered pose is not STATUS_OK does not
  // end the search: the object can still be placed by one of the frames below.
  if (o.has_apriltag_properties()) {
    const auto& tag = o.apriltag_properties();
    if (!tag.frame_name_fiducial_filtered().empty() &&
        tag.fiducial_filtered_pose_status() == bosdyn::api::AprilTagProperties::STATUS_OK) {
      return tag.frame_name_fiducial_filtered();
    }
  }
  if (o.has_nogo_region_properties() && o.nogo_region_properties().has_box() &&
      !o.nogo_region_properties().box().frame_name().empty()) {
    return o.nogo_region_properties().box().frame_name();
  }
  if (o.has_dock_properties() && !o.dock_properties().frame_name_dock().empty() &&
      !o.dock_properties().from_prior()) {
    return o.dock_properties().frame_name_dock();
  }
  if (o.has_staircase_properties() && o.staircase_properties().has_staircase()) {
    const auto& stairs = o.staircase_properties().staircase();
    if (stairs.has_stair_tform() && !stairs.stair_tform().frame_name().empty() &&
        stairs.knowledge_type() == bosdyn::api::Staircase::KNOWLEDGE_TYPE_TRACKED_COMPLETED) {
      return stairs.stair_tform().frame_name();
    }
  }
  // The empty string tells addSnapshotWorldObjectsToMap to skip the object without logging
  // anything.
  return "";
}

// The object's id as a signed 32-bit number when it is one, else its text.
nlohmann::json ObjectNumber(const std::string& id) {
  std::int32_t n = 0;
  // The number must span the whole text. "11" gives 11, but "11a" stops at the "a", "2147483648"
  // is out of range and an empty id has no digits, so these three stay text.
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (ec == std::errc() && end == id.data() + id.size()) {
    return n;
  }
  return id;
}

}  // namespace

// Points, transform tree and the waypoint's link to odom are prepared before the map is opened, so
// a snapshot that fails in one of these steps leaves the map as it was.
Status SpotGraphNavAdapter::addVoxelNodeAndIngestPoints(const Context& ctx, const gn::Waypoint& waypoint,
                                                         const gn::WaypointSnapshot& snapshot) {
  const std::string& id = waypoint.id();
  auto extracted = tarvo::spot::ExtractSnapshotPoints(snapshot);
  if (!extracted) {
    return Fail(Error("error compiling snapshot points",
                      Error("error extracting waypoint snapshot points", std::move(extracted.error()))),
                "error compiling snapshot points for waypoint: {}", id);
  }
  std::vector<Point> points;
  points.reserve(extracted->size());
  for (const auto& p : *extracted) {
    Point point;
    // Coordinates go in unchanged. The sensor's offset from the waypoint is carried by the
    // transform edge alone, so applying it here as well would shift the cloud twice.
    point.SetLocation(p[0], p[1], p[2]);
    point.SetColor(0, 255, 0);
    point.SetIntensity(0);
    points.push_back(point);
  }
  extracted->clear();
  const auto& source = snapshot.point_cloud().source();
  auto tree = tarvo::spot::BuildTransformTree(source.transforms_snapshot().child_to_parent_edge_map());
  if (!tree) {
    return Fail(std::move(tree.error()), "error building transform tree for waypoint: {}", id);
  }
  // The snapshot's frames do not include the waypoint. This transform hangs odom below it, which
  // gives the lookup further down a path from the waypoint through odom to the sensor.
  const auto odom = transform::NewTransformFromMatrix(time::Now(), id, std::string(kOdomFrame),
                                                      tarvo::spot::SpotPoseToMatrix4(waypoint.waypoint_tform_ko()));
  if (auto set = (*tree)->SetTransform(odom, {transform::Static()}); !set) {
    return Fail(Error("error setting waypoint to odom transform", std::move(set.error())),
                "error building transform tree for waypoint: {}", id);
  }
  auto dm = dynamicMap();
  // A missing map is an error here, whereas addSnapshotWorldObjectsToMap just returns.
  if (dm == nullptr) {
    return Fail("no dynamic map attached");
  }
  const std::string tilerID = id + "_voxels";
  auto written = dm->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    std::vector<graph::NodeOption> options{graph::WithNodeLogger(Log), voxeltiler::WithExternalDataVoxels()};
    if (VoxelMapConfig) {
      options.push_back(voxelmap::WithVoxelConfig(VoxelMapConfig->Copy()));
    }
    auto [node, added] = m.AddNewNode(tilerID, std::string(kVoxelTilerType), {}, {}, options);
    if (!added) {
      // Only a node that already exists and was handed back may be reused; a different error, or
      // no node, ends the ingestion.
      if (!added.error().is(graph::ErrExists) || !node) {
        return Fail(std::move(added.error()), "error adding voxel node to map");
      }
      // The id may belong to a node of another type, which has no voxel data to clear, so the cast
      // is checked before the node is touched.
      auto tiler = std::dynamic_pointer_cast<voxeltiler::VoxelTilerNode>(node->Raw());
      if (tiler == nullptr) {
        return Fail("failed to cast voxel tiler node: {}", tilerID);
      }
      Log.warn("voxel node already exists, clearing existing data", {{"voxelNodeID", tilerID}});
      // Without this the points of the earlier ingestion would stay and mix with those of the new
      // snapshot.
      tiler->Clear(c);
    }
    // The pointer in raw keeps the node alive while ingestor, a plain pointer into it, is in use.
    auto raw = node->Raw();
    auto* ingestor = dynamic_cast<PointIngestor*>(raw.get());
    if (ingestor == nullptr) {
      return Fail("failed to cast waypoint voxels node to point ingestor: {}", tilerID);
    }
    auto edges = [&]() -> Status {
      // With waypoint_tform_ko at (0, 0.5, 0), the body at (2, 0, 0) in odom, the sensor 1 m above
      // the body and no rotation, the sensor comes out at (2, 0.5, 1) from the waypoint.
      auto sensor = (*tree)->LookupTransform(id, source.frame_name_sensor(), time::Now());
      if (!sensor) {
        return Fail(std::move(sensor.error()), "error looking up waypoint to lidar transform");
      }
      if (auto observed = AddObservationEdge(m, id, tilerID); !observed) {
        return observed;
      }
      if (auto placed = AddTransformEdge(c, m, id, tilerID, sensor->Matrix4()); !placed) {
        return Fail(std::move(placed.error()), "error adding transform edge, from: {} to: {}", id, tilerID);
      }
      return Ok();
    }();
    if (!edges) {
      return Fail(std::move(edges.error()), "error adding waypoint to voxel edge ops");
    }
    // Comes after the edges, so a sensor frame that cannot be resolved stops the ingestion before
    // points are inserted. The points are moved out here and must not be read afterwards.
    ingestor->InsertFrame(c, *CompileIngestionMessage(std::move(points), id));
    return Ok();
  });
  if (!written) {
    return Fail(std::move(written.error()), "error adding voxels to map for waypoint: {}", id);
  }
  return Ok();
}

void SpotGraphNavAdapter::addSnapshotWorldObjectsToMap(const Context& ctx, const gn::WaypointSnapshot& snapshot,
                                                        const std::string& waypointID) {
  auto dm = dynamicMap();
  if (dm == nullptr || snapshot.objects_size() == 0) {
    return;
  }
  (void)dm->Map()->ReadWrite(ctx, [&](const Context& c, graph::MapAccessor m) -> Status {
    for (const auto& o : snapshot.objects()) {
      const std::string frame = ObjectFrame(o);
      if (frame.empty()) {
        continue;
      }
      // A tag is keyed by its tag id, so sightings from several waypoints meet in one node. Object
      // 11 showing tag 301 becomes node "301" and keeps 11 as its id attribute.
      const std::string nodeID = o.has_apriltag_properties() ? std::to_string(o.apriltag_properties().tag_id()) : o.id();
      // Wrapping the work for one object in a lambda lets any step return early while the loop
      // still reaches the next object.
      auto added = [&]() -> Status {
        auto tree = tarvo::spot::BuildTransformTree(o.transforms_snapshot().child_to_parent_edge_map());
        if (!tree) {
          return Fail(std::move(tree.error()), "error building world object transform tree");
        }
        auto pose = (*tree)->LookupTransform("body", frame, time::Now());
        if (!pose) {
          return Fail(std::move(pose.error()), "error looking up transform from body to object");
        }
        // Checked before the first change to the map, so a nameless object leaves neither a node
        // nor an edge.
        if (o.name().empty()) {
          return Fail("object name is empty");
        }
        const std::string type(kObjectNodeType);
        auto [node, made] = m.AddNewNode(
            nodeID, type, {{type + "_name", o.name()}, {type + "_id", ObjectNumber(o.id())}}, {}, {});
        if (!made && !made.error().is(graph::ErrExists)) {
          return Fail(std::move(made.error()), "error adding object node: {}", nodeID);
        }
        if (auto placed = AddTransformEdge(c, m, waypointID, nodeID, pose->Matrix4()); !placed) {
          return Fail(std::move(placed.error()), "error adding snapshot world object transform edge from: {}, to: {}",
                      waypointID, nodeID);
        }
        return AddObservationEdge(m, waypointID, nodeID);
      }();
      if (!added) {
        Log.error("error adding world object to map", {{"waypointID", waypointID},
                                                       {"snapshotID", snapshot.id()},
                                                       {"objectName", o.name()},
                                                       {"objectID", o.id()},
                                                       {"error", added.error()}});
      }
    }
    // Success even when objects failed: their errors are already logged, and one bad object must
    // not fail the others' transaction.
    return Ok();
  });
}

}  // namespace tarvo::maps::spot
