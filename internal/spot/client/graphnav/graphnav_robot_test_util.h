// The GraphNav client on the robot double's map, lease and command models,
// with the group "graph_nav" on a file backend in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "internal/spot/client/config_test_registry.h"
#include "internal/spot/client/graphnav/graphnav_impl.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_graphnav.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::testing {

namespace gn = bosdyn::api::graph_nav;
using tarvo::testing::GraphNavModel;

inline gn::Waypoint* AddWaypoint(gn::Graph& graph, const std::string& id, const std::string& snapshot = "",
                                 const std::string& name = "") {
  gn::Waypoint* w = graph.add_waypoints();
  w->set_id(id);
  w->set_snapshot_id(snapshot);
  if (!name.empty()) {
    w->mutable_annotations()->set_name(name);
  }
  return w;
}

// A pose at (x, y, z) with the rotation (0, 0, qz, qw).
inline bosdyn::api::SE3Pose PoseAt(double x, double y, double z, double qz = 0, double qw = 1) {
  bosdyn::api::SE3Pose p;
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_position()->set_z(z);
  p.mutable_rotation()->set_z(qz);
  p.mutable_rotation()->set_w(qw);
  return p;
}

inline gn::Edge* AddEdge(gn::Graph& graph, const std::string& from, const std::string& to,
                         const std::string& snapshot = "") {
  gn::Edge* e = graph.add_edges();
  e->mutable_id()->set_from_waypoint(from);
  e->mutable_id()->set_to_waypoint(to);
  e->set_snapshot_id(snapshot);
  return e;
}

// A serialised waypoint snapshot of that id, padded with point data to
// exactly size bytes (when size is more than the bare snapshot).
inline std::string WaypointSnapshotBytes(const std::string& id, std::size_t size = 0) {
  gn::WaypointSnapshot snapshot;
  snapshot.set_id(id);
  std::string bytes = snapshot.SerializeAsString();
  for (std::size_t n = size > bytes.size() + 16 ? size - bytes.size() - 16 : 0; bytes.size() < size && n <= size; ++n) {
    snapshot.mutable_point_cloud()->set_data(std::string(n, 'p'));
    if (snapshot.ByteSizeLong() == size) {
      bytes = snapshot.SerializeAsString();
    }
  }
  return bytes;
}

inline std::string EdgeSnapshotBytes(const std::string& id) {
  gn::EdgeSnapshot snapshot;
  snapshot.set_id(id);
  return snapshot.SerializeAsString();
}

class GraphNavTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    ASSERT_FALSE(HasFailure());
    map_ = GraphNavModel::Install(*robot_);
    MakeRegistry(dir_->path());
    BuildGraphNav();
  }
  void TearDown() override {
    graphnav_.reset();
    end_scope_();
    CommandTest::TearDown();
  }

  // A registry whose ConfigManager keeps its groups in directory.
  void MakeRegistry(const std::string& directory) {
    MakeConfigRegistry(directory, end_scope_, ctx_, manager_);
  }

  void BuildGraphNav() {
    auto client = NewGraphNavClient(
        ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr, Dial(), sourcer_, 0,
        [map = map_] { return map->SoftwareVersion(); }, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    graphnav_.reset(dynamic_cast<DefaultGraphNavClient*>(client->release()));
    graphnav_->SetRedialClient(NewRedialClient([] {}, log_));
    graphnav_->SetIsIdleFunc([this] { return idle_.load(); });
  }

  // A graph of two waypoints with snapshots, an edge with a snapshot, on the
  // double. The second snapshot is big enough to go to the robot in two
  // pieces unless a test asks for a smaller one.
  gn::Graph SmallMap(std::size_t second_snapshot_size = 300000) {
    gn::Graph graph;
    AddWaypoint(graph, "w1", "s1", "one");
    AddWaypoint(graph, "w2", "s2", "two");
    AddEdge(graph, "w1", "w2", "e1");
    map_->SetGraph(graph);
    map_->SetWaypointSnapshot("s1", WaypointSnapshotBytes("s1", 1000));
    map_->SetWaypointSnapshot("s2", WaypointSnapshotBytes("s2", second_snapshot_size));
    map_->SetEdgeSnapshot("e1", EdgeSnapshotBytes("e1"));
    return graph;
  }

  std::unique_ptr<tarvo::testing::TempDir> dir_ = std::make_unique<tarvo::testing::TempDir>();
  std::function<void()> end_scope_ = [] {};
  Context ctx_;
  std::shared_ptr<config::ConfigManager> manager_;
  std::shared_ptr<GraphNavModel> map_;
  std::shared_ptr<RecordingSourcer> sourcer_ = std::make_shared<RecordingSourcer>();
  std::unique_ptr<DefaultGraphNavClient> graphnav_;
  std::atomic<bool> idle_{true};
};

}  // namespace tarvo::spot::testing
