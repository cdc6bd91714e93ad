// GraphNav graphs and snapshots for the Spot adapter's tests and benchmark:
// a small hand-made graph, a generated chain of any length, waypoint
// snapshots with a point cloud and world objects, and a comparison of two
// graphs that allows for the rounding of a pose's round trip through a
// matrix.
#pragma once

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "bosdyn/api/world_object.pb.h"
#include "internal/spot/common/geometry.h"

namespace tarvo::maps::spot::testutil {

namespace gn = bosdyn::api::graph_nav;

// A pose at (x, y, z) turned by yaw radians about z.
inline bosdyn::api::SE3Pose Pose(double x, double y, double z, double yaw = 0) {
  bosdyn::api::SE3Pose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  p.mutable_rotation()->set_z(std::sin(yaw / 2));
  p.mutable_rotation()->set_w(std::cos(yaw / 2));
  return p;
}

inline gn::Waypoint* AddWaypoint(gn::Graph& g, const std::string& id, const std::string& snapshot, double x) {
  auto* w = g.add_waypoints();
  w->set_id(id);
  w->set_snapshot_id(snapshot);
  *w->mutable_waypoint_tform_ko() = Pose(-x, 0.5, 0, 0.1 * x);
  w->mutable_annotations()->set_name("waypoint " + id);
  auto* a = g.mutable_anchoring()->add_anchors();
  a->set_id(id);
  *a->mutable_seed_tform_waypoint() = Pose(x, 0.2 * x, 0.01, 0.3);
  return w;
}

inline gn::Edge* AddEdge(gn::Graph& g, const std::string& from, const std::string& to, const std::string& snapshot) {
  auto* e = g.add_edges();
  e->mutable_id()->set_from_waypoint(from);
  e->mutable_id()->set_to_waypoint(to);
  e->set_snapshot_id(snapshot);
  *e->mutable_from_tform_to() = Pose(1, 0.1, 0, 0.05);
  e->mutable_annotations()->set_path_following_mode(gn::Edge::Annotations::PATH_MODE_DEFAULT);
  return e;
}

// wp-a (snapshot snap-a), wp-b (none), wp-c (snap-c); edges a→b (esnap-ab)
// and b→c (esnap-bc); all three anchored, and the object "dock-7".
inline gn::Graph SmallGraph() {
  gn::Graph g;
  auto* a = AddWaypoint(g, "wp-a", "snap-a", 0);
  a->mutable_annotations()->set_name("first");
  a->mutable_annotations()->mutable_creation_time()->set_seconds(12);
  AddWaypoint(g, "wp-b", "", 1);
  AddWaypoint(g, "wp-c", "snap-c", 2);
  AddEdge(g, "wp-a", "wp-b", "esnap-ab")
      ->mutable_annotations()
      ->set_path_following_mode(gn::Edge::Annotations::PATH_MODE_STRICT);
  AddEdge(g, "wp-b", "wp-c", "esnap-bc")->clear_annotations();
  auto* o = g.mutable_anchoring()->add_objects();
  o->set_id("dock-7");
  *o->mutable_seed_tform_object() = Pose(3, 1, 0, 1.2);
  return g;
}

// A chain of n waypoints "wp-<i>" (snapshot "snap-<i>"), n − 1 edges
// "<i>→<i+1>" (snapshot "esnap-<i>"), every waypoint anchored, and objects
// "obj-0" and "obj-1".
inline gn::Graph ChainGraph(int n) {
  gn::Graph g;
  for (int i = 0; i < n; ++i) {
    AddWaypoint(g, "wp-" + std::to_string(i), "snap-" + std::to_string(i), i);
    if (i > 0) {
      AddEdge(g, "wp-" + std::to_string(i - 1), "wp-" + std::to_string(i), "esnap-" + std::to_string(i - 1));
    }
  }
  for (int i = 0; i < 2 && n > 0; ++i) {
    auto* o = g.mutable_anchoring()->add_objects();
    o->set_id("obj-" + std::to_string(i));
    *o->mutable_seed_tform_object() = Pose(i, 2, 0, 0.7);
  }
  return g;
}

inline void SetEdge(bosdyn::api::FrameTreeSnapshot& tree, const std::string& child, const std::string& parent,
                    const bosdyn::api::SE3Pose& pose) {
  auto& edge = (*tree.mutable_child_to_parent_edge_map())[child];
  edge.set_parent_frame_name(parent);
  *edge.mutable_parent_tform_child() = pose;
}

// The snapshot "id": n points (i, 2i, 0.5) in the frame "sensor", which
// lies 1 m above "body", which lies at (2, 0, 0) in "odom"; and the world
// objects given.
inline gn::WaypointSnapshot Snapshot(const std::string& id, int n,
                                     const std::vector<bosdyn::api::WorldObject>& objects = {}) {
  gn::WaypointSnapshot s;
  s.set_id(id);
  auto* cloud = s.mutable_point_cloud();
  cloud->set_num_points(n);
  cloud->set_encoding(bosdyn::api::PointCloud::ENCODING_XYZ_32F);
  std::string data;
  for (int i = 0; i < n; ++i) {
    for (float v : {static_cast<float>(i), static_cast<float>(2 * i), 0.5F}) {
      char bytes[4];
      std::memcpy(bytes, &v, 4);
      data.append(bytes, 4);
    }
  }
  cloud->set_data(data);
  cloud->mutable_source()->set_name("lidar");
  cloud->mutable_source()->set_frame_name_sensor("sensor");
  auto* tree = cloud->mutable_source()->mutable_transforms_snapshot();
  SetEdge(*tree, "body", "odom", Pose(2, 0, 0));
  SetEdge(*tree, "sensor", "body", Pose(0, 0, 1));
  for (const auto& o : objects) {
    *s.add_objects() = o;
  }
  return s;
}

// A world object seen in its own frame "<frame>" placed at (x, 0, 0) from
// "body".
inline bosdyn::api::WorldObject WorldObject(int id, const std::string& name, const std::string& frame, double x) {
  bosdyn::api::WorldObject o;
  o.set_id(std::to_string(id));
  o.set_name(name);
  SetEdge(*o.mutable_transforms_snapshot(), frame, "body", Pose(x, 0, 0));
  return o;
}

// An AprilTag object whose filtered frame is "filtered_fiducial_<tag>".
inline bosdyn::api::WorldObject AprilTag(int id, int tag, bool ok = true) {
  const std::string frame = "filtered_fiducial_" + std::to_string(tag);
  auto o = WorldObject(id, "fiducial_" + std::to_string(tag), frame, 1.5);
  auto* tagged = o.mutable_apriltag_properties();
  tagged->set_tag_id(tag);
  tagged->set_frame_name_fiducial_filtered(frame);
  tagged->set_fiducial_filtered_pose_status(ok ? bosdyn::api::AprilTagProperties::STATUS_OK
                                               : bosdyn::api::AprilTagProperties::STATUS_UNKNOWN);
  return o;
}

inline bool NearPoses(const bosdyn::api::SE3Pose& a, const bosdyn::api::SE3Pose& b) {
  const auto x = tarvo::spot::SpotPoseToMatrix4(a).Slice();
  const auto y = tarvo::spot::SpotPoseToMatrix4(b).Slice();
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::abs(x[i] - y[i]) > 1e-9) {
      return false;
    }
  }
  return true;
}

// Equal graphs: the same waypoints, edges (in any order) and anchoring, each
// pose up to rounding.
inline bool SameGraph(const gn::Graph& want, const gn::Graph& got) {
  using google::protobuf::util::MessageDifferencer;
  if (want.waypoints_size() != got.waypoints_size() || want.edges_size() != got.edges_size() ||
      want.anchoring().anchors_size() != got.anchoring().anchors_size() ||
      want.anchoring().objects_size() != got.anchoring().objects_size()) {
    return false;
  }
  std::map<std::string, const gn::Waypoint*> waypoints;
  for (const auto& w : got.waypoints()) {
    waypoints[w.id()] = &w;
  }
  for (const auto& w : want.waypoints()) {
    const auto it = waypoints.find(w.id());
    if (it == waypoints.end() || it->second->snapshot_id() != w.snapshot_id() ||
        !MessageDifferencer::Equals(it->second->annotations(), w.annotations()) ||
        !NearPoses(it->second->waypoint_tform_ko(), w.waypoint_tform_ko())) {
      return false;
    }
  }
  std::map<std::pair<std::string, std::string>, const gn::Edge*> edges;
  for (const auto& e : got.edges()) {
    edges[{e.id().from_waypoint(), e.id().to_waypoint()}] = &e;
  }
  for (const auto& e : want.edges()) {
    const auto it = edges.find({e.id().from_waypoint(), e.id().to_waypoint()});
    if (it == edges.end() || it->second->snapshot_id() != e.snapshot_id() ||
        !MessageDifferencer::Equals(it->second->annotations(), e.annotations()) ||
        !NearPoses(it->second->from_tform_to(), e.from_tform_to())) {
      return false;
    }
  }
  std::map<std::string, const bosdyn::api::SE3Pose*> anchors;
  for (const auto& a : got.anchoring().anchors()) {
    anchors[a.id()] = &a.seed_tform_waypoint();
  }
  for (const auto& a : want.anchoring().anchors()) {
    if (!anchors.contains(a.id()) || !NearPoses(*anchors[a.id()], a.seed_tform_waypoint())) {
      return false;
    }
  }
  std::map<std::string, const bosdyn::api::SE3Pose*> objects;
  for (const auto& o : got.anchoring().objects()) {
    objects[o.id()] = &o.seed_tform_object();
  }
  for (const auto& o : want.anchoring().objects()) {
    if (!objects.contains(o.id()) || !NearPoses(*objects[o.id()], o.seed_tform_object())) {
      return false;
    }
  }
  return true;
}

}  // namespace tarvo::maps::spot::testutil
