// The mission client on the robot double's mission runner, lease and command
// models, with the group "missions" on a file backend in a temporary
// directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/mission/mission.pb.h"
#include "bosdyn/api/mission/nodes.pb.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/task.h"
#include "internal/config/group/config_manager.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "internal/spot/client/config_test_registry.h"
#include "internal/spot/client/missions/mission_impl.h"
#include "internal/spot/client/test_sourcer.h"
#include "testing/spot/robot_double_mission_runner.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot::testing {

namespace mission_api = bosdyn::api::mission;
using tarvo::testing::MissionRunnerModel;
using MState = mission_api::State;

// A mission: a sequence root with the named children.
inline mission_api::Node Mission(const std::string& name, const std::vector<std::string>& children = {}) {
  mission_api::Node root;
  root.set_name(name);
  // The mutable accessor marks the sequence as present, so Mission("m") with no children still has
  // a sequence root.
  auto* sequence = root.mutable_sequence();
  for (const auto& child : children) {
    sequence->add_children()->set_name(child);
  }
  return root;
}

// Builds a DefaultMissionClient on top of CommandTest's robot, lease, time and command clients.
// Tests drive it through Start, change the robot's side through runner_, and judge the outcome by
// recorded calls and published topics.
class MissionTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure is
    // checked here before robot_ is used.
    ASSERT_FALSE(HasFailure());
    runner_ = MissionRunnerModel::Install(*robot_);
    // Play requests carry this limit: the play loop test expects a max_vel linear x of 1 in each
    // one.
    bosdyn::api::SE2VelocityLimit limit;
    limit.mutable_max_vel()->mutable_linear()->set_x(1);
    limit.mutable_max_vel()->mutable_linear()->set_y(1);
    limit.mutable_max_vel()->set_angular(1);
    limit.mutable_min_vel()->mutable_linear()->set_x(1);
    limit.mutable_min_vel()->mutable_linear()->set_y(1);
    limit.mutable_min_vel()->set_angular(1);
    ASSERT_TRUE(client_->SetVelocityLimits(&limit).has_value());
    MakeRegistry(dir_->path());
    BuildMissions();
  }

  // The platform subscribes to every mission topic but the stored list
  // (whose test subscribes itself).
  void SubscribeAll(RecordingSourcer& sourcer) {
    // The client publishes on a topic only while it has a subscriber, so tests that wait for a
    // topic's messages depend on this.
    for (auto topic : {kQuestionsToAnswerTopic, kMissionStartTopic, kMissionSuccessTopic, kMissionFailedTopic,
                       kMissionInfoTopic, kLiveMissionReportTopic, kFinalMissionReportTopic}) {
      sourcer.Subscribe(std::string(topic));
    }
  }
  void TearDown() override {
    // The client holds raw pointers to the lease, time and command clients, so it goes before the
    // base tears down.
    missions_.reset();
    end_scope_();
    CommandTest::TearDown();
  }

  void MakeRegistry(const std::string& directory) {
    MakeConfigRegistry(directory, end_scope_, ctx_, manager_);
  }

  void BuildMissions() {
    SubscribeAll(*sourcer_);
    auto client = NewMissionClient(ctx_, lease_.get(), time_.get(), client_.get(), Dial(), sourcer_, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    // Ownership moves to missions_ as the concrete type, because tests call methods the interface
    // lacks, such as IsMissionRunByAgent.
    missions_.reset(dynamic_cast<DefaultMissionClient*>(client->release()));
    // VerifyCallbacks reports an error until this and the two functions below are set.
    missions_->SetRedialClient(NewRedialClient([] {}, log_));
    missions_->SetGetMetresTravelledFunc([this](const Context&) -> Result<double> { return metres_.load(); });
    missions_->SetGetDurationInMotionFunc([this](const Context&) -> Result<std::chrono::nanoseconds> {
      return std::chrono::nanoseconds(motion_ns_.load());
    });
  }

  // Runs op in a task of its own; wait with Finished.
  struct Running {
    std::unique_ptr<core::TaskGroup> tasks = std::make_unique<core::TaskGroup>();
    // Shared with the task, so flag and result stay valid when Running is moved out of Start.
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Status> result = std::make_shared<Status>(Fail("not run"));
    bool finished() const { return done->load(); }
  };
  Running Start(std::function<Status(const Context&)> op, const Context& ctx = Context::Background()) {
    Running running;
    // The result is written before the flag, so whoever sees finished() return true can read the
    // complete result. The op gets the caller's ctx, not the task's own context, so a test cancels
    // it through ctx.
    running.tasks->spawn([op = std::move(op), ctx, done = running.done, result = running.result](const Context&) {
      *result = op(ctx);
      *done = true;
    });
    return running;
  }

  // The count is cumulative, so tests with several cases compare against a value taken beforehand.
  std::size_t Plays() const { return robot_->Calls(tarvo::testing::kMissionPlay).size(); }

  // Declared before manager_ and therefore destroyed after it.
  std::unique_ptr<tarvo::testing::TempDir> dir_ = std::make_unique<tarvo::testing::TempDir>();
  // Starts as a no-op because calling an empty std::function throws, and TearDown also runs when
  // SetUp stopped early.
  std::function<void()> end_scope_ = [] {};
  Context ctx_;
  std::shared_ptr<config::ConfigManager> manager_;
  std::shared_ptr<MissionRunnerModel> runner_;
  std::shared_ptr<RecordingSourcer> sourcer_ = std::make_shared<RecordingSourcer>();
  std::unique_ptr<DefaultMissionClient> missions_;
  // Atomic because the client's callbacks may read these from another task while a test changes
  // them.
  std::atomic<double> metres_{0};
  std::atomic<long long> motion_ns_{0};
};

}  // namespace tarvo::spot::testing
