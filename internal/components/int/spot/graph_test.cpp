// The Spot component as the provider of the robot's GraphNav map, against
// the robot double's map: the operations refuse with the missing client's
// text while no client set exists, forward to the robot while it runs, and an
// uploaded graph replaces the robot's graph after a clear.
#include "internal/components/int/spot/component.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/autowalk/autowalk.pb.h"
#include "bosdyn/api/graph_nav/map.pb.h"
#include "internal/components/int/spot/component_fixture_test_util.h"

namespace tarvo::kinds::spot {
namespace {

bosdyn::api::graph_nav::WaypointSnapshot Snapshot(const std::string& id) {
  bosdyn::api::graph_nav::WaypointSnapshot snapshot;
  snapshot.set_id(id);
  return snapshot;
}

class SpotGraph : public testutil::ReadyComponent {
 protected:
  // Every operation of the provider and the Autowalk operations, each
  // reduced to its error text ("" when it succeeded).
  std::vector<std::pair<std::string, std::string>> EveryOperation() {
    const auto text = [](const auto& result) { return result ? std::string() : std::string(result.error().what()); };
    C& c = *component_;
    const Context ctx = env_.ctx;
    return {
        {"ClearGraph", text(c.ClearGraph(ctx))},
        {"DownloadEdgeSnapshot", text(c.DownloadEdgeSnapshot(ctx, "e-1"))},
        {"DownloadWaypointSnapshot", text(c.DownloadWaypointSnapshot(ctx, "w-1"))},
        {"UploadEdgeSnapshot", text(c.UploadEdgeSnapshot(ctx, ""))},
        {"UploadGraph", text(c.UploadGraph(ctx, bosdyn::api::graph_nav::Graph{}))},
        {"UploadWaypointSnapshot", text(c.UploadWaypointSnapshot(ctx, ""))},
        {"CompileAutowalk", text(c.CompileAutowalk(ctx, bosdyn::api::autowalk::Walk{}))},
        {"LoadAutowalk", text(c.LoadAutowalk(ctx, bosdyn::api::autowalk::Walk{}))},
    };
  }
};

TEST_F(SpotGraph, WithoutAClientSetEveryOperationIsRefused) {
  ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
  // Made and configured, never started.
  component_ = std::make_shared<C>(env_.ctx, Hooks{.robot_root_pem = robot_.robot->root_pem(),
                                                   .stored_login = [] { return StoredLogin{}; }});
  for (const auto& [operation, error] : EveryOperation()) {
    EXPECT_EQ(error, "nil spot client") << operation;
  }
  EXPECT_TRUE(robot_.map->GraphUploads().empty());
}

TEST_F(SpotGraph, ARunningComponentForwardsToTheRobotsMap) {
  const std::string snapshot = Snapshot("w-1").SerializeAsString();
  ASSERT_NO_FATAL_FAILURE(StartReady({{"takeControlAtStartUp", true}}, false, [&](testutil::Robot& robot) {
    bosdyn::api::graph_nav::Graph graph;
    graph.add_waypoints()->set_id("wp-old");
    // The map's transfers in the form of the robot's release (3.3).
    robot.map->SetSoftwareVersion(3, 3, 0);
    robot.map->SetGraph(graph);
    robot.map->SetWaypointSnapshot("w-1", snapshot);
  }));
  // Registered, the component is the provider the registry hands the
  // agent's maps.
  registry::Register(env_.ctx, component_);
  const auto provider = dependency::Get<types::SpotGraphProvider>(env_.ctx);
  ASSERT_NE(provider, nullptr);
  auto downloaded = provider->DownloadWaypointSnapshot(env_.ctx, "w-1");
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().what();
  EXPECT_EQ(*downloaded, snapshot);

  // An empty graph clears the robot's graph and its snapshots, then is
  // uploaded.
  const std::size_t uploads = robot_.map->GraphUploads().size();
  const auto uploaded = provider->UploadGraph(env_.ctx, bosdyn::api::graph_nav::Graph{});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().what();
  EXPECT_EQ(robot_.map->Graph().waypoints_size(), 0);
  EXPECT_TRUE(robot_.map->WaypointSnapshots().empty());
  ASSERT_EQ(robot_.map->GraphUploads().size(), uploads + 1);
  EXPECT_EQ(robot_.map->GraphUploads().back().graph().waypoints_size(), 0);

  // A snapshot uploaded after it is filed under its id.
  ASSERT_TRUE(component_->UploadWaypointSnapshot(env_.ctx, Snapshot("w-2").SerializeAsString()).has_value());
  EXPECT_EQ(robot_.map->WaypointSnapshots().count("w-2"), 1u);

  // Bytes that are no snapshot are refused by the GraphNav client.
  const auto bad = component_->UploadWaypointSnapshot(env_.ctx, "\xff\xff not a snapshot");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(std::string(bad.error().what()).empty());
  EXPECT_EQ(robot_.map->WaypointSnapshots().size(), 1u);

  // After the stop the set is gone again.
  ASSERT_TRUE(component_->Stop().has_value());
  for (const auto& [operation, error] : EveryOperation()) {
    EXPECT_EQ(error, "nil spot client") << operation;
  }
}

// Calls from another task while the component stops: each call keeps the
// client set it took, so the stop dropping the set frees nothing under it;
// once the set is gone the calls are refused.
TEST_F(SpotGraph, CallsDuringAStopFinishOnTheSetTheyTook) {
  const std::string snapshot = Snapshot("w-1").SerializeAsString();
  ASSERT_NO_FATAL_FAILURE(StartReady({}, false, [&](testutil::Robot& robot) {
    robot.map->SetWaypointSnapshot("w-1", snapshot);
  }));
  std::atomic<bool> refused{false};
  std::atomic<int> served{0};
  std::atomic<int> wrong{0};
  std::thread caller([&] {
    // Bounded: the stop ends within its budget.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto got = component_->DownloadWaypointSnapshot(env_.ctx, "w-1");
      if (got.has_value()) {
        served += *got == snapshot ? 1 : 0;
        wrong += *got == snapshot ? 0 : 1;
      } else if (std::string(got.error().what()) == "nil spot client") {
        refused = true;
        return;
      }
    }
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return served.load() > 0; }));
  ASSERT_TRUE(component_->Stop().has_value());
  caller.join();
  EXPECT_TRUE(refused.load());
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tarvo::kinds::spot
