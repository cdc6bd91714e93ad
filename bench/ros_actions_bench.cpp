// ROS actions: goals per second to completion through the agent's simple
// action client beside actionlib's C++ SimpleActionClient
// (tarvo_roscpp_action_peer), in the same run, against one move_base server
// on Debian's actionlib (testing/ros/action_peer.py) under one Debian
// rosmaster on loopback. Each side sends N goals one after the other, each
// waited for to its end; the two take turns at going first after an
// untimed warm-up of both (agent_goals_per_s, actionlib_goals_per_s,
// goal_rate_ratio = actionlib / agent). Needs Debian's ros-core,
// python3-actionlib, libactionlib-dev and move_base_msgs
// (scripts/install-deps).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/ros_bench_util.h"
#include "roswire/msgdefs/msgdefs_test_util.h"
#include "roswire/ros/action_client.h"
#include "roswire/ros/action_types.h"
#include "roswire/ros/shared_context.h"

namespace {

using namespace tarvo;
using bench::Child;

constexpr int kGoals = 200;

// The world with the action packages on the package path beside the
// standard ones.
class World : public bench::RosWorld {
 public:
  World() : RosWorld("agent_action_bench") {
    dir_ = std::filesystem::temp_directory_path() / ("tarvo-ros-action-bench-" + std::to_string(::getpid()));
    for (const char* package : {"actionlib_msgs", "move_base_msgs"}) {
      const std::string root = (dir_ / package).string();
      msgdefs::testutil::WritePackage(root, package, {});
      for (const char* kind : {"msg", "action"}) {
        const std::filesystem::path from = std::filesystem::path("/usr/share") / package / kind;
        if (std::filesystem::is_directory(from)) {
          std::filesystem::copy(from, root + "/" + kind, std::filesystem::copy_options::recursive);
        }
      }
    }
    (void)ros::UpdateRosPkgPath(
        [&](const std::string& current) { return std::optional<std::string>(current + ":" + dir_.string()); });
    if (auto type = ros::newDynamicActionTypeNested("move_base_msgs/MoveBase", "")) {
      moveBase = std::make_unique<ros::DynamicActionType>(*type);
    }
  }
  ~World() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::unique_ptr<ros::DynamicActionType> moveBase;

 private:
  std::filesystem::path dir_;
};

// The C++ client's goals per second, or 0 when any failed.
double ActionlibGoals(Child& client, int n) {
  client.Say("go " + std::to_string(n));
  std::istringstream words(client.Line());
  std::string done;
  int asked = 0;
  int ok = 0;
  double nanos = 0;
  words >> done >> asked >> ok >> nanos;
  return done == "done" && ok == n && nanos > 0 ? n / (nanos / 1e9) : 0;
}

// The agent's simple client's goals per second, or 0 when any failed.
double AgentGoals(ros::SimpleActionClient& client, const ros::DynamicActionType& type, int n) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    Result<std::shared_ptr<ros::DynamicMessage>> goal = type.GoalType().NewGoalMessage().GetGoal();
    if (!goal || !(*goal)->UnmarshalJSON(R"({"target_pose":{"header":{"frame_id":"succeed"}}})")) {
      return 0;
    }
    if (!client.SendGoal(*goal, {}, {}, {}, "") || !client.WaitForResult(ros::Duration(10, 0)) ||
        client.GetState().value_or(0) != ros::goal_status::SUCCEEDED) {
      return 0;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? n / seconds : 0;
}

void BM_RosActionGoalsBesideActionlib(benchmark::State& state) {
  World world;
  if (!world.ok() || world.moveBase == nullptr) {
    state.SkipWithError("no ROS master, node or move_base_msgs/MoveBase");
    return;
  }
  auto server = world.Peer("/usr/bin/python3", {TARVO_ROS_ACTION_PEER, "/bench/move_base", "quiet"});
  auto theirs = server == nullptr ? nullptr : world.Peer(TARVO_ROSCPP_ACTION_PEER, {"/bench/move_base"});
  if (server == nullptr || theirs == nullptr) {
    state.SkipWithError("the action server or actionlib's client did not start");
    return;
  }
  std::shared_ptr<ros::Node> node(&world.node(), [](ros::Node*) {});  // the world owns it
  Result<std::unique_ptr<ros::SimpleActionClient>> ours =
      ros::newSimpleActionClient(node, "/bench/move_base", *world.moveBase);
  if (!ours || !(*ours)->WaitForServer(ros::Duration(30, 0))) {
    state.SkipWithError("the agent's client found no server");
    return;
  }
  if (AgentGoals(**ours, *world.moveBase, kGoals / 10) <= 0 || ActionlibGoals(*theirs, kGoals / 10) <= 0) {
    state.SkipWithError("a warm-up goal failed");
    return;
  }
  double oursRate = 0;
  double theirsRate = 0;
  bool failed = false;
  int turn = 0;
  for (auto _ : state) {
    for (int round = 0; round < 2; ++round, ++turn) {
      const bool agentFirst = turn % 2 == 0;
      for (int side = 0; side < 2; ++side) {
        if ((side == 0) == agentFirst) {
          const double rate = AgentGoals(**ours, *world.moveBase, kGoals);
          failed = failed || rate <= 0;
          oursRate += rate;
        } else {
          const double rate = ActionlibGoals(*theirs, kGoals);
          failed = failed || rate <= 0;
          theirsRate += rate;
        }
      }
    }
  }
  if (failed || turn == 0) {
    state.SkipWithError("a goal failed");
    return;
  }
  oursRate /= turn;
  theirsRate /= turn;
  state.counters["agent_goals_per_s"] = oursRate;
  state.counters["actionlib_goals_per_s"] = theirsRate;
  state.counters["goal_rate_ratio"] = theirsRate / oursRate;
}
BENCHMARK(BM_RosActionGoalsBesideActionlib)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
