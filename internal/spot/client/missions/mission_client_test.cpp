#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/lease.pb.h"
#include "internal/spot/client/missions/mission_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using google::protobuf::util::TimeUtil;
using testing::Mission;
using testing::MissionTest;
using testing::MState;
using tarvo::testing::kMissionPlay;
using tarvo::testing::kMissionRestart;

std::vector<mission_api::PlayMissionRequest> PlayRequests(tarvo::testing::RobotDouble& robot) {
  std::vector<mission_api::PlayMissionRequest> out;
  for (const auto& call : robot.Calls(kMissionPlay)) {
    mission_api::PlayMissionRequest request;
    EXPECT_TRUE(call.Request(request));
    out.push_back(request);
  }
  return out;
}

TEST_F(MissionTest, VerifyCallbacksNamesTheFirstMissingInjection) {
  auto client = NewMissionClient(ctx_, lease_.get(), time_.get(), client_.get(), Dial(), sourcer_, log_);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil getMetresTravelledFunc");
  (*client)->SetGetMetresTravelledFunc([](const Context&) -> Result<double> { return 0.0; });
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil getDurationInMotionFunc");
  (*client)->SetGetDurationInMotionFunc([](const Context&) -> Result<std::chrono::nanoseconds> { return 0ns; });
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil redialClient");
  (*client)->SetRedialClient(NewRedialClient([] {}, log_));
  EXPECT_TRUE((*client)->VerifyCallbacks().has_value());
}

// The loop renews the play once a second with the sublease advanced by one
// and a pause time 3 s ahead on the robot's clock; the settings map onto the
// robot's modes.
TEST_F(MissionTest, ThePlayLoopRenewsEverySecondWithAnAdvancedSubleaseAndAPauseTimeAhead) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    std::optional<PlayMissionSettings> settings;
    int path;
    int clutter;
  };
  PlayMissionSettings strict;
  strict.FollowStrictPath = true;
  using Ann = bosdyn::api::graph_nav::Edge::Annotations;
  for (const Case& c : {Case{"default settings", std::nullopt, Ann::PATH_MODE_DEFAULT, Ann::GROUND_CLUTTER_FROM_FOOTFALLS},
                        Case{"strict path", strict, Ann::PATH_MODE_STRICT, Ann::GROUND_CLUTTER_OFF}}) {
    SCOPED_TRACE(c.name);
    runner_->LoadMission(Mission("m", {"a"}));
    runner_->SetStatus(MState::STATUS_PAUSED);
    const std::size_t before = Plays();
    const std::size_t started = log_out_->count("playing mission...");
    auto running = Start([&](const Context& ctx) { return missions_->PlayMission(ctx, c.settings); });
    // Time moves a whole period at a time, each step once the request of the
    // step before has arrived, so every request arrives at its own due moment
    // however slowly this machine runs the client in between. The loop sets
    // its first due moment just after it logs its start; a step taken in
    // between only moves that moment on by one step.
    ASSERT_TRUE(tarvo::testing::Eventually([&] { return log_out_->count("playing mission...") > started; }, 10s));
    for (std::size_t played = 1; played <= 3; ++played) {
      clock.Advance(1s);
      if (!tarvo::testing::Eventually([&] { return Plays() >= before + played; }, 5s)) {
        ASSERT_EQ(played, 1u) << "a later request waits for no more than one step";
        clock.Advance(1s);
        ASSERT_TRUE(tarvo::testing::Eventually([&] { return Plays() >= before + played; }, 20s));
      }
    }
    EXPECT_TRUE(missions_->IsMissionInProgress());
    const std::size_t succeeded = log_out_->count("successfully completed mission");
    runner_->SetStatus(MState::STATUS_SUCCESS);
    // One more step: the tick under way, or the next one, reads the success
    // and the loop ends; then the result's hand-over waits out its time.
    clock.Advance(1s);
    ASSERT_TRUE(tarvo::testing::Eventually(
        [&] { return log_out_->count("successfully completed mission") > succeeded; }, 20s));
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return running.finished(); }));
    running.tasks->stop();
    EXPECT_TRUE(running.result->has_value()) << running.result->error().what();
    EXPECT_FALSE(missions_->IsMissionRunByAgent());

    const auto calls = robot_->Calls(kMissionPlay);
    const auto requests = PlayRequests(*robot_);
    ASSERT_GE(requests.size(), before + 3);
    for (std::size_t i = before; i < requests.size(); ++i) {
      const auto& request = requests[i];
      EXPECT_EQ(request.settings().path_following_mode(), c.path);
      EXPECT_EQ(request.settings().ground_clutter_mode(), c.clutter);
      EXPECT_DOUBLE_EQ(request.settings().velocity_limit().max_vel().linear().x(), 1);
      ASSERT_EQ(request.leases_size(), 1);
      const auto& seq = request.leases(0).sequence();
      ASSERT_EQ(seq.size(), 3);
      EXPECT_EQ(seq[2], static_cast<std::int64_t>(i - before + 1)) << "advanced by one per request";
      const auto pause = std::chrono::nanoseconds(TimeUtil::TimestampToNanoseconds(request.pause_time()));
      const auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
          (calls[i].arrival + 3s + testing::kSkew).time_since_epoch());
      EXPECT_LE(std::chrono::abs(pause - expected), 200ms);
      if (i > before) {
        EXPECT_GE(calls[i].arrival - calls[i - 1].arrival, 900ms);
        EXPECT_LE(calls[i].arrival - calls[i - 1].arrival, 1100ms);
      }
    }
    // The result goes to nobody here: the hand-over gave up after 5 s.
    EXPECT_EQ(log_out_->count("timed out before sending mission error for reporting"), 0u + (c.settings ? 2u : 1u));
  }
}

TEST_F(MissionTest, AFinishedMissionIsRestartedFirstAndAPausedOrUnknownOnePlayedDirectly) {
  ScopedManualClock clock;
  for (const auto status : {MState::STATUS_SUCCESS, MState::STATUS_STOPPED, MState::STATUS_ERROR,
                            MState::STATUS_FAILURE, MState::STATUS_PAUSED, MState::STATUS_UNKNOWN}) {
    SCOPED_TRACE(MissionStatusName(status));
    runner_->LoadMission(Mission("m"));
    runner_->SetStatus(status);
    const std::size_t restarts = robot_->Calls(kMissionRestart).size();
    const std::size_t plays = Plays();
    auto running = Start([&](const Context& ctx) { return missions_->PlayMission(ctx, std::nullopt); });
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() > plays; }));
    const bool restart = status != MState::STATUS_PAUSED && status != MState::STATUS_UNKNOWN;
    EXPECT_EQ(robot_->Calls(kMissionRestart).size(), restarts + (restart ? 1 : 0));
    EXPECT_EQ(runner_->CurrentStatus(), MState::STATUS_RUNNING);
    runner_->SetStatus(MState::STATUS_SUCCESS);
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return running.finished(); }));
    running.tasks->stop();
    EXPECT_TRUE(running.result->has_value()) << running.result->error().what();
  }
}

// A second play is refused before it takes a sublease, so the running loop
// keeps its sublease and goes on playing.
TEST_F(MissionTest, ASecondPlayIsRefusedAndTheFirstKeepsPlaying) {
  ScopedManualClock clock;
  runner_->LoadMission(Mission("m"));
  auto first = Start([&](const Context& ctx) { return missions_->PlayMission(ctx, std::nullopt); });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() >= 1; }));
  for (int i = 0; i < 2; ++i) {
    const Status second = i == 0 ? missions_->PlayMission(Context::Background(), std::nullopt)
                                 : missions_->RestartMission(Context::Background(), std::nullopt);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().what(), "mission already in progress");
  }
  const std::size_t plays = Plays();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() >= plays + 3; }));
  EXPECT_FALSE(first.finished());
  EXPECT_TRUE(missions_->IsMissionRunByAgent());
  runner_->SetStatus(MState::STATUS_SUCCESS);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return first.finished(); }));
  first.tasks->stop();
  EXPECT_TRUE(first.result->has_value()) << first.result->error().what();
}

// How a loop ends: each exit's text, and the flag is free again.
TEST_F(MissionTest, ThePlayLoopEndsWithTheTextOfEachExit) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    std::function<void()> during;  // once the loop plays
    std::function<void()> before;  // before the play starts
    std::string text;
  };
  const std::vector<Case> cases = {
      {"pause", [&] { ASSERT_TRUE(missions_->PauseMission(Context::Background()).has_value()); }, nullptr,
       "mission manually stopped or paused"},
      {"stop", [&] { ASSERT_TRUE(missions_->StopMission(Context::Background()).has_value()); }, nullptr,
       "mission manually stopped or paused"},
      {"another sublease", [&] { ASSERT_TRUE(lease_->GetSublease().has_value()); }, nullptr, "outdated sublease"},
      {"play refused", [&] { runner_->SetPlayStatus(0); }, nullptr,
       "status not ok from play mission request; status: STATUS_UNKNOWN"},
      {"lease refused", [&] { runner_->SetPlayLeaseStatus(bosdyn::api::LeaseUseResult::STATUS_OLDER); }, nullptr,
       "lease status not ok from play mission request; status: STATUS_OLDER"},
      {"mission failed", [&] { runner_->SetStatus(MState::STATUS_FAILURE, "fell over"); }, nullptr,
       "received not ok status response; status: STATUS_FAILURE, missionError: fell over"},
      {"motion paused", nullptr, [&] { ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value()); },
       "unable to send play mission request; spot motion is paused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_->LoadMission(Mission("m"));
    runner_->SetPlayStatus(mission_api::PlayMissionResponse::STATUS_OK);
    runner_->SetPlayLeaseStatus(0);
    client_->ResumeMotion();
    if (c.before) {
      c.before();
    }
    const std::size_t plays = Plays();
    auto running = Start([&](const Context& ctx) { return missions_->PlayMission(ctx, std::nullopt); });
    if (c.during) {
      ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() > plays; }));
      c.during();
    }
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return running.finished(); }));
    running.tasks->stop();
    ASSERT_FALSE(running.result->has_value());
    EXPECT_EQ(running.result->error().what(), c.text);
    EXPECT_FALSE(missions_->IsMissionRunByAgent());
  }
  client_->ResumeMotion();
}

// A cancelled play sends no request after one more period.
TEST_F(MissionTest, ACancelledPlayEndsWithContextCanceledSendsNoMoreAndTheRobotPausesAtTheLastPauseTime) {
  ScopedManualClock clock;
  runner_->LoadMission(Mission("m"));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto running = Start([&](const Context& c) { return missions_->PlayMission(c, std::nullopt); }, ctx);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Plays() >= 2; }));
  // Cancelled while the loop waits for its next tick: the second tick has
  // published what its state read found, the last step before the wait (the
  // double's answer alone leaves the client's call still under way, and a
  // cancel then ends the call instead).
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return sourcer_->On(kQuestionsToAnswerTopic).size() >= 2; }, 5s));
  cancel();
  // Silent from here on: the robot pauses the mission by itself when its
  // clock reaches the last request's pause time, 3 s after that request.
  const auto last = robot_->Calls(kMissionPlay).back().arrival;
  clock.Advance(last + 2800ms - core::WallClock::now());
  EXPECT_EQ(runner_->CurrentStatus(), MState::STATUS_RUNNING);
  clock.Advance(300ms);
  EXPECT_EQ(runner_->CurrentStatus(), MState::STATUS_PAUSED);
  EXPECT_TRUE(runner_->PausedAtPauseTime());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return running.finished(); }));
  const std::size_t plays = Plays();
  clock.Advance(2s);
  EXPECT_EQ(Plays(), plays);
  running.tasks->stop();
  ASSERT_FALSE(running.result->has_value());
  EXPECT_EQ(running.result->error().what(), "context canceled");
}

TEST_F(MissionTest, PauseAndStopSetTheFlagFirstThenStopTheRobotAndReportRefusals) {
  ScopedManualClock clock;
  runner_->LoadMission(Mission("m"));
  runner_->SetStatus(MState::STATUS_RUNNING);
  const std::size_t commands = CallsOf(testing::kCommand);
  ASSERT_TRUE(missions_->PauseMission(Context::Background()).has_value());
  EXPECT_EQ(runner_->CurrentStatus(), MState::STATUS_PAUSED);
  EXPECT_EQ(CallsOf(testing::kCommand), commands + 1) << "the robot's stop follows";
  runner_->SetStopStatus(0);
  const Status stopped = missions_->StopMission(Context::Background());
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().what(), "status not ok from stop mission request; status: STATUS_UNKNOWN");
  EXPECT_EQ(CallsOf(testing::kCommand), commands + 1);
}

TEST_F(MissionTest, AnsweringAQuestionTwiceSucceedsAndAnUnknownOneFails) {
  runner_->LoadMission(Mission("m"));
  runner_->AddQuestion(3, "go on?");
  ASSERT_TRUE(missions_->AnswerQuestion(Context::Background(), 3, 1).has_value());
  ASSERT_TRUE(missions_->AnswerQuestion(Context::Background(), 3, 1).has_value()) << "already answered";
  ASSERT_EQ(runner_->Answered().size(), 1u);
  EXPECT_EQ(runner_->Answered()[0].accepted_answer_code(), 1);
  const Status unknown = missions_->AnswerQuestion(Context::Background(), 9, 1);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().what(), "state is not ok from answer question request; err: STATUS_UNKNOWN");
}

}  // namespace
}  // namespace tarvo::spot
