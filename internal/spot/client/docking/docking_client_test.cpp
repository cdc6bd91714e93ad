// The docking client and its services against the robot double's docking,
// command and lease models, on the manual clock.
#include "internal/spot/client/docking/docking_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "bosdyn/api/docking/docking.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/commands/command_robot_test_util.h"
#include "internal/spot/client/test_robot.h"
#include "internal/spot/client/test_sourcer.h"
#include "internal/spot/common/common.h"
#include "testing/spot/robot_double_docking.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using bosdyn::api::docking::DockingCommandFeedbackResponse;
using bosdyn::api::docking::DockingCommandRequest;
using bosdyn::api::docking::DockState;
using nlohmann::json;
using tarvo::testing::DockingModel;
using tarvo::testing::kDockingCommand;
using tarvo::testing::kDockingCommandFeedback;
using tarvo::testing::kGetDockingState;

// Protobuf enumerators convert to int by themselves, so these go straight into the vector<int>
// scripts below.
constexpr auto kDocked = DockingCommandFeedbackResponse::STATUS_DOCKED;
constexpr auto kMisaligned = DockingCommandFeedbackResponse::STATUS_MISALIGNED;
constexpr auto kInProgress = DockingCommandFeedbackResponse::STATUS_IN_PROGRESS;

// Runs a real docking client against the robot double, with the injected finder and navigation
// answered from the fixture's fields. A test changes a field, calls the client or a service, then
// reads what the docking model received.
class DockingTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // An ASSERT that fails inside the base SetUp leaves just that function, so the failure has to
    // be checked here before robot_ and model_ are used.
    ASSERT_FALSE(HasFailure());
    docking_model_ = DockingModel::Install(*robot_);
    // Motors start off, so a test that finds them on knows the motion itself powered them.
    model_->SetMotorsOn(false);
    // Default 0 means no configured dock: a request without an id falls through to the finder,
    // which answers 9 unless a test changes found_dock_.
    BuildDocking(0);
  }

  // May be called again inside a test, to change the default id or the dial function, which are
  // given at construction. It replaces both docking_ and services_, so references into the old
  // ones must not be kept. An empty dial means the fixture's own Dial().
  void BuildDocking(DockId default_id, const DialFunc& dial = nullptr) {
    auto client = NewDockingClient(lease_.get(), time_.get(), client_.get(), dial ? dial : Dial(), sourcer_, default_id, log_);
    ASSERT_TRUE(client.has_value()) << client.error().what();
    docking_ = std::move(*client);
    docking_->SetRedialClient(NewRedialClient([] {}, log_));
    // Captures the fixture, not a value: found_dock_ is read at the time of the call, so a test
    // can change it after the client is built.
    docking_->SetFindDockingStationIdFunc([this]() -> Result<DockId> {
      ++finder_calls_;
      if (!found_dock_) {
        return Fail("no dock in the graph");
      }
      return *found_dock_;
    });
    // Records the station asked for and returns whatever navigation_ holds then; the robot double
    // is not involved.
    docking_->SetNavigateNextToDockFunc([this](const Context&, DockId id) -> Status {
      navigated_to_.push_back(id);
      return navigation_;
    });
    // Emptied before the offer, so that after a rebuild the list holds the new client's services
    // alone and none bound to the client just replaced.
    services_ = AddedServices();
    docking_->OfferServices(services_.face());
  }

  // The feedback statuses of each dock command in turn (the last repeats).
  void ScriptByCommand(std::vector<std::vector<int>> per_command) {
    // Command ids and polls both count from 1, hence the "- 1"; an id or poll of 0, or an empty
    // list, would index out of range. With {{A, B}, {C}}, command 1 gets A, then B for every later
    // poll, and command 3 uses list min(3, 2) - 1 = 1, so it gets C. The lists are captured by
    // value because the model calls the script after this function has returned.
    docking_model_->ScriptFeedback([per_command](const DockingCommandRequest&, std::uint32_t id, int poll) {
      const auto& statuses = per_command[std::min<std::size_t>(id, per_command.size()) - 1];
      return statuses[std::min<std::size_t>(poll, statuses.size()) - 1];
    });
  }

  // Returns the answers in the order they were sent: progress first, if there was any, and the
  // final result at back().
  std::vector<types::CallableResponse> CallService(ScopedManualClock& clock, const std::string& name,
                                                   std::string body, const Context& ctx = Context::Background()) {
    return CallOnClock(clock, services_, name, std::move(body), ctx);
  }

  std::shared_ptr<DockingModel> docking_model_;
  std::shared_ptr<RecordingSourcer> sourcer_ = std::make_shared<RecordingSourcer>();
  std::unique_ptr<DockingClient> docking_;
  // Nothing here makes the finder fail, as on a map without a dock.
  std::optional<DockId> found_dock_ = 9;
  int finder_calls_ = 0;
  // The outcome of the next navigation; NavigateAndDock has to decide from it whether to go on to
  // the dock command.
  Status navigation_ = Ok();
  std::vector<DockId> navigated_to_;
  AddedServices services_;
};

TEST_F(DockingTest, VerifyCallbacksNamesTheFirstMissingFunction) {
  // Built directly, since BuildDocking would set all three at once. The checks run in a fixed
  // order (redial client, navigation, finder), so filling them in that order uncovers the next
  // message each time.
  auto client = NewDockingClient(lease_.get(), time_.get(), client_.get(), Dial(), sourcer_, 0, log_);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil redialClient");
  (*client)->SetRedialClient(NewRedialClient([] {}, log_));
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil navigateNextToDock func");
  (*client)->SetNavigateNextToDockFunc([](const Context&, DockId) { return Status(Ok()); });
  EXPECT_EQ((*client)->VerifyCallbacks().error().what(), "nil findDockId func");
  (*client)->SetFindDockingStationIdFunc([]() -> Result<DockId> { return DockId{1}; });
  EXPECT_TRUE((*client)->VerifyCallbacks().has_value());
  EXPECT_TRUE(docking_->VerifyCallbacks().has_value());
}

TEST_F(DockingTest, TheDockIdIsTheGivenOneElseTheDefaultElseTheMapsAndAFinderErrorSendsNothing) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    DockId given, fallback;
    std::optional<DockId> found;
    std::optional<DockId> sent;  // nothing: the dock fails
  };
  // With 7 given, default 3 and map 9, 7 is sent; without the 7 the default 3 wins; with neither,
  // the map's 9. In the last case no source is left and Dock fails.
  for (const Case& c : {Case{"given", 7, 3, 9, 7}, Case{"default", 0, 3, 9, 3}, Case{"the map's", 0, 0, 9, 9},
                        Case{"no dock in the map", 0, 0, std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.name);
    // The default id is a constructor argument, so each case needs a client of its own.
    BuildDocking(c.fallback);
    found_dock_ = c.found;
    // The case before left the robot docked, and Dock sends nothing to a docked robot.
    docking_model_->SetDockState(DockState::DOCK_STATUS_UNDOCKED);
    // The model keeps the commands of all the cases, so the growth is compared and not the total.
    const std::size_t before = docking_model_->Commands().size();
    // The feedback waits run on the manual clock, so something has to advance it while Dock
    // blocks; RunAdvancing does both.
    const Status docked = RunAdvancing(clock, [&](const Context& ctx) { return docking_->Dock(ctx, c.given); });
    if (c.sent) {
      ASSERT_TRUE(docked.has_value()) << docked.error().what();
      ASSERT_EQ(docking_model_->Commands().size(), before + 1);
      EXPECT_EQ(docking_model_->Commands().back().docking_station_id(), *c.sent);
    } else {
      ASSERT_FALSE(docked.has_value());
      EXPECT_EQ(docked.error().what(), "error finding dock id in graphnav graph: no dock in the graph");
      EXPECT_EQ(docking_model_->Commands().size(), before);
    }
  }
}

TEST_F(DockingTest, ADockCommandPowersOnAndCarriesASubleaseTheClockAndARobotEndTimeOneMinuteAhead) {
  ScopedManualClock clock;
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return docking_->Dock(ctx, 4); }));
  // After the power-on's wait: the end time is taken as the command is sent.
  const auto sent_at = robot_->Calls(kDockingCommand).front().arrival;
  EXPECT_TRUE(model_->MotorsOn());
  ASSERT_EQ(docking_model_->Commands().size(), 1u);
  const DockingCommandRequest sent = docking_model_->Commands().front();
  EXPECT_EQ(sent.lease().resource(), "body");
  EXPECT_EQ(sent.lease().sequence_size(), 3);  // a sublease of the held lease
  EXPECT_EQ(sent.clock_identifier(), "robot-clock-1");
  const auto end = std::chrono::nanoseconds(google::protobuf::util::TimeUtil::TimestampToNanoseconds(sent.end_time()));
  // The command's end time is in the robot's clock: the local arrival time, plus the 60 s limit,
  // plus the skew between the two clocks. Leaving out kSkew would compare times of different
  // clocks.
  const auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>((sent_at + 60s + kSkew).time_since_epoch());
  // The tolerance allows for the gap between computing the end time and the request's arrival at
  // the robot.
  EXPECT_LE(std::chrono::abs(end - expected), 100ms);
  // The prep pose behavior is what tells the three motions apart: unset for a plain dock, UNDOCK
  // for an undock, ONLY_POSE for the prep pose.
  EXPECT_EQ(sent.prep_pose_behavior(), bosdyn::api::docking::PREP_POSE_UNKNOWN);
  EXPECT_FALSE(sent.require_fiducial());
  // Docked now: the robot's state says so, and a second dock sends nothing.
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return docking_->Dock(ctx, 4); }));
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return docking_->NavigateAndDock(ctx, 4); }));
  EXPECT_EQ(docking_model_->Commands().size(), 1u);
  // NavigateAndDock checks the dock state before it navigates, so a docked robot is not walked
  // away from its station first.
  EXPECT_TRUE(navigated_to_.empty());

  // The prep pose and the undock end at the prep pose.
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return docking_->Undock(ctx); }));
  EXPECT_EQ(docking_model_->Commands().back().prep_pose_behavior(), bosdyn::api::docking::PREP_POSE_UNDOCK);
  // An undock names no station; the field stays at its zero default.
  EXPECT_EQ(docking_model_->Commands().back().docking_station_id(), 0u);
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return docking_->Undock(ctx); }));  // undocked already
  EXPECT_EQ(docking_model_->Commands().size(), 2u);
  // Unlike Undock, the prep pose is not skipped for an undocked robot: this sends the third
  // command.
  ASSERT_TRUE(RunAdvancing(clock, [&](const Context& ctx) { return docking_->DockPrepPose(ctx, 4); }));
  EXPECT_EQ(docking_model_->Commands().back().prep_pose_behavior(), bosdyn::api::docking::PREP_POSE_ONLY_POSE);
  EXPECT_EQ(docking_model_->Commands().size(), 3u);
}

TEST_F(DockingTest, OnlyAMisalignedDockIsTriedAgainThreeCommandsInAll) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    std::vector<std::vector<int>> feedback;
    std::string error;  // "" for success
    std::size_t commands;
    int polls;
  };
  // Commands and polls follow from the scripts. The first case polls 2 + 1 + 2 = 5 times over
  // three commands. In the second, the single list serves all three commands, one poll each. A
  // lost dock ends at its second poll and an unknown status at its first, both without another
  // command.
  const std::vector<Case> cases = {
      {"docked after two misalignments", {{kInProgress, kMisaligned}, {kMisaligned}, {kInProgress, kDocked}}, "", 3, 5},
      {"misaligned three times", {{kMisaligned}}, "max dock attempts reached", 3, 3},
      {"the dock lost", {{kInProgress, DockingCommandFeedbackResponse::STATUS_ERROR_DOCK_LOST}},
       "error docking; status: STATUS_ERROR_DOCK_LOST", 1, 2},
      {"an unknown status", {{0}}, "error docking; status: STATUS_UNKNOWN", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model per case starts the counts and the command ids over; the totals below are
    // absolute, and ScriptByCommand picks its list by id.
    docking_model_ = DockingModel::Install(*robot_);
    ScriptByCommand(c.feedback);
    const Status docked = RunAdvancing(clock, [&](const Context& ctx) { return docking_->Dock(ctx, 2); });
    if (c.error.empty()) {
      EXPECT_TRUE(docked.has_value()) << docked.error().what();
    } else {
      ASSERT_FALSE(docked.has_value());
      EXPECT_EQ(docked.error().what(), c.error);
    }
    const auto commands = docking_model_->Commands();
    ASSERT_EQ(commands.size(), c.commands);
    EXPECT_EQ(docking_model_->FeedbackRequests(), c.polls);
    // Each attempt takes a sublease of its own.
    for (std::size_t i = 1; i < commands.size(); ++i) {
      // Compared in serialized form because protobuf messages have no operator==.
      EXPECT_NE(commands[i].lease().SerializeAsString(), commands[i - 1].lease().SerializeAsString());
    }
  }
}

TEST_F(DockingTest, RefusedCommandsAndWrongEndsFailWithTheirStatusNames) {
  ScopedManualClock clock;
  // Status 0 is STATUS_UNKNOWN: an answer that arrives without a transport error but is not OK
  // still counts as a refusal.
  docking_model_->SetCommandStatus(0);
  const Status refused = RunAdvancing(clock, [&](const Context& ctx) { return docking_->Dock(ctx, 2); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "received not ok status from dock request; status: STATUS_UNKNOWN");
  // A refused command has no motion to follow, so no feedback is asked for.
  EXPECT_EQ(docking_model_->FeedbackRequests(), 0);

  docking_model_->SetCommandStatus(bosdyn::api::docking::DockingCommandResponse::STATUS_OK);
  // Undock sends nothing to an undocked robot, so the state has to be docked for the request to go
  // out at all.
  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED, 2);
  // STATUS_DOCKED is success for Dock alone. Undock and DockPrepPose should end at the prep pose,
  // so for them the same status is an error.
  docking_model_->ScriptFeedback([](const auto&, std::uint32_t, int) { return kDocked; });
  const Status undock = RunAdvancing(clock, [&](const Context& ctx) { return docking_->Undock(ctx); });
  ASSERT_FALSE(undock.has_value());
  EXPECT_EQ(undock.error().what(), "error undocking; status: STATUS_DOCKED");
  const Status prep = RunAdvancing(clock, [&](const Context& ctx) { return docking_->DockPrepPose(ctx, 2); });
  ASSERT_FALSE(prep.has_value());
  EXPECT_EQ(prep.error().what(), "error going to dock prep pose; status: STATUS_DOCKED");
}

TEST_F(DockingTest, NavigateAndDockGivesUpOnlyOnAnOverrideOrAnOutdatedSublease) {
  ScopedManualClock clock;
  struct Case {
    const char* name;
    Status navigation;
    bool docks;
  };
  // The two errors that stop the docking are wrapped, as a caller would receive them: the client
  // has to recognize the cause under the added text. The plain failure carries neither cause, so
  // the dock command still goes out.
  const std::vector<Case> cases = {
      {"navigated", Ok(), true},
      {"navigation failed", Fail("robot is lost"), true},
      {"overridden", Fail(Error(ErrCommandOverridden).wrap("error navigating")), false},
      {"outdated sublease", Fail(Error(ErrOutdatedSublease).wrap("error advancing sublease")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    docking_model_->SetDockState(DockState::DOCK_STATUS_UNDOCKED);
    navigation_ = c.navigation;
    navigated_to_.clear();
    const std::size_t before = docking_model_->Commands().size();
    const Status done = RunAdvancing(clock, [&](const Context& ctx) { return docking_->NavigateAndDock(ctx, 6); });
    // The navigation is tried once in every case, with the id the caller gave.
    EXPECT_EQ(navigated_to_, std::vector<DockId>{6});
    EXPECT_EQ(docking_model_->Commands().size() - before, c.docks ? 1u : 0u);
    if (c.docks) {
      EXPECT_TRUE(done.has_value()) << done.error().what();
    } else {
      ASSERT_FALSE(done.has_value());
      // The navigation's error comes back as it was, with no prefix added.
      EXPECT_EQ(done.error().what(), c.navigation.error().what());
    }
  }
}

TEST_F(DockingTest, APausedRobotNeitherDocksNorUndocksAndItsMotorsStayOff) {
  ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value());
  // Called without a manual clock: the pause refuses before the power-on, so there is no wait to
  // advance through.
  const Status dock = docking_->Dock(Context::Background(), 2);
  ASSERT_FALSE(dock.has_value());
  EXPECT_TRUE(dock.error().is(ErrMotionPaused));
  // Without a docked state Undock would succeed with nothing to do, and the pause would go
  // untested.
  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED, 2);
  const Status undock = docking_->Undock(Context::Background());
  ASSERT_FALSE(undock.has_value());
  EXPECT_EQ(undock.error().what(), "spot motion is paused");
  EXPECT_TRUE(docking_model_->Commands().empty());
  // Counting the power calls shows that power was not even requested, which the motor state alone
  // would not prove.
  EXPECT_EQ(CallsOf(kPower), 0u);
  EXPECT_FALSE(model_->MotorsOn());
}

// Once the tablet has taken the lease, the robot refuses the agent's
// power and docking requests: the agent reports the refusal, and neither the
// motors nor the robot move.
TEST_F(DockingTest, AfterAnotherHolderTookTheLeaseTheRobotMovesNothing) {
  // Both models ask the same lease model, so the single TabletTakes() below turns the agent's
  // lease down for power and docking alike.
  model_->FollowLease([lease = lease_model_](const bosdyn::api::Lease& l) { return lease->Use(l); });
  docking_model_->FollowLease([lease = lease_model_](const bosdyn::api::Lease& l) { return lease->Use(l); });
  lease_model_->TabletTakes();
  const Status dock = docking_->Dock(Context::Background(), 2);
  ASSERT_FALSE(dock.has_value());
  // Dock fails at its first step, the power-on, so the docking service has not seen the stale
  // lease yet.
  EXPECT_THAT(dock.error().what(), ::testing::HasSubstr("received not ok status from power motors on"));
  EXPECT_FALSE(model_->MotorsOn());
  EXPECT_TRUE(docking_model_->Commands().empty());

  // With the motors already on, Undock gets past the power step and its own request is the one
  // refused.
  model_->SetMotorsOn(true);
  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED, 2);
  const Status undock = docking_->Undock(Context::Background());
  ASSERT_FALSE(undock.has_value());
  EXPECT_THAT(undock.error().what(), ::testing::HasSubstr("received not ok status from undock request; status: "));
  // Exactly one: Dock stopped before its docking request, and the refused undock is not sent
  // again.
  EXPECT_EQ(docking_model_->LeaseRefusals(), 1);
  EXPECT_EQ(docking_model_->FeedbackRequests(), 0);
}

TEST_F(DockingTest, OnlyAnUndockedStateIsUndocked) {
  struct Case {
    // Nothing stands for a response without a dock state; the trace prints it as -1.
    std::optional<int> status;
    bool undocked;
  };
  for (const Case& c : {Case{std::nullopt, false}, Case{DockState::DOCK_STATUS_UNKNOWN, false},
                        Case{DockState::DOCK_STATUS_DOCKED, false}, Case{DockState::DOCK_STATUS_DOCKING, false},
                        Case{DockState::DOCK_STATUS_UNDOCKED, true}, Case{DockState::DOCK_STATUS_UNDOCKING, false}}) {
    if (c.status) {
      docking_model_->SetDockState(*c.status);
    } else {
      docking_model_->ClearDockState();
    }
    auto undocked = docking_->IsUndocked(Context::Background());
    // An absent or unknown state is an answer of false and not an error.
    ASSERT_TRUE(undocked.has_value());
    EXPECT_EQ(*undocked, c.undocked) << (c.status ? *c.status : -1);
  }
}

TEST_F(DockingTest, TheStateIsPublishedOnlyWhileSubscribedAndAnAbsentStateReadsUnknown) {
  ScopedManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  core::TaskGroup tasks;
  // ctx is a structured binding, which lambdas could not capture directly before C++20, hence the
  // copy by init-capture. The poll follows this ctx and ignores the one the group passes in.
  tasks.spawn([&, ctx = ctx](const Context&) { docking_->PollDockingState(ctx); });
  // A baseline: the check is that the count does not rise while nobody subscribes.
  const int reads = docking_model_->StateRequests();
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
  }
  // Waits in real time, because the poll runs on another thread and a wrong read could come
  // shortly after the clock has moved.
  EXPECT_FALSE(Eventually([&] { return docking_model_->StateRequests() > reads; }, 100ms));
  EXPECT_TRUE(sourcer_->On(kDockingStateTopic).empty());

  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED, 12);
  sourcer_->Subscribe(std::string(kDockingStateTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kDockingStateTopic).empty(); }));
  // Enums are published by name, and fields the robot left unset still appear, with their zero
  // value.
  EXPECT_EQ(sourcer_->On(kDockingStateTopic).front(),
            json({{"status", "DOCK_STATUS_DOCKED"}, {"dock_type", "DOCK_TYPE_UNKNOWN"}, {"dock_id", 12},
                  {"power_status", "LINK_STATUS_UNKNOWN"}}));
  docking_model_->ClearDockState();
  // Taken after the state is cleared, so the wait below ends with a new message and back() is not
  // an older one.
  const std::size_t seen = sourcer_->On(kDockingStateTopic).size();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kDockingStateTopic).size() > seen; }));
  EXPECT_EQ(sourcer_->On(kDockingStateTopic).back(),
            json({{"status", "DOCK_STATUS_UNKNOWN"}, {"dock_type", "DOCK_TYPE_UNKNOWN"}, {"dock_id", 0},
                  {"power_status", "LINK_STATUS_UNKNOWN"}}));
  // Cancelling ctx is what ends the poll loop, so it comes before the group is stopped.
  cancel();
  tasks.stop();
}

TEST_F(DockingTest, ACancelledDockEndsAtOnceAndAsksForNoFurtherFeedback) {
  ScopedManualClock clock;
  // The motion never finishes by itself, so nothing but the cancel can end the call.
  docking_model_->ScriptFeedback([](const auto&, std::uint32_t, int) { return kInProgress; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<types::CallableResponse> answers;
  // The task writes answers before it sets done, and the test reads answers after seeing done and
  // stopping the group, so the vector needs no lock.
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  tasks.spawn([&, ctx = ctx](const Context&) {
    answers = services_.Call("docking/dock", "{}", ctx);
    done = true;
  });
  // Two polls show that the dock is inside its feedback loop, where the cancel has to take effect.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return docking_model_->FeedbackRequests() >= 2; }));
  cancel();
  // The manual clock stands still from the cancel until the task is done, so the call cannot have
  // ended because a feedback period ran out.
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 5s));
  tasks.stop();
  const int seen = docking_model_->FeedbackRequests();
  // Five more feedback periods pass; a loop still alive would poll again in them.
  clock.Advance(5s);
  EXPECT_EQ(docking_model_->FeedbackRequests(), seen);
  // Failed, with the prefix: the dock's error text is what it reports.
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
  EXPECT_EQ(answers.back().Msg, "error docking; err: context canceled");
}

// The services.

TEST_F(DockingTest, TheServicesComeInTheirOrderAndTheDockIdIsReadByTheSharedRule) {
  EXPECT_EQ(services_.order, (std::vector<std::string>{"docking/navigateAndDock", "docking/dock", "docking/undock",
                                                       "docking/getDockingConfig", "docking/getDockingState"}));
  // The schema is carried as a JSON string inside the definition, so it is parsed before its
  // fields are compared.
  const json dock_schema = json::parse(services_.by_name.at("docking/dock").Definition->Schema.RequestSchema);
  EXPECT_EQ(dock_schema["$id"], "/spot/docking/dock");
  EXPECT_EQ(dock_schema["properties"]["dockingStationId"]["type"], "integer");
  EXPECT_EQ(json::parse(services_.by_name.at("docking/undock").Definition->Schema.RequestSchema)["type"], "null");

  ScopedManualClock clock;
  // Default 5 differs from the finder's 9, so a 5 below shows that the body's id was taken as not
  // given and the default used.
  BuildDocking(5);
  struct Case {
    const char* body;
    DockId sent;
  };
  // A fraction is cut off, 7.9 to 7. A string, a negative number and 0 count as no id and give the
  // default 5. Numbers too large for the 32-bit id are held at its maximum: 4294967296 is one
  // above it and becomes 4294967295.
  for (const Case& c : {Case{"{}", 5}, Case{"null", 5}, Case{R"({"dockingStationId": 7})", 7},
                        Case{R"({"dockingStationId": 7.9})", 7}, Case{R"({"dockingStationId": "7"})", 5},
                        Case{R"({"dockingStationId": -3})", 5}, Case{R"({"dockingStationId": 0})", 5},
                        Case{R"({"dockingStationId": 1e12})", 4294967295u},
                        Case{R"({"dockingStationId": 4294967296})", 4294967295u}}) {
    SCOPED_TRACE(c.body);
    docking_model_->SetDockState(DockState::DOCK_STATUS_UNDOCKED);
    const auto answers = CallService(clock, "docking/dock", c.body);
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess) << answers.back().Msg;
    EXPECT_EQ(docking_model_->Commands().back().docking_station_id(), c.sent);
  }
}

TEST_F(DockingTest, BadBodiesAndAMissingDockAreAnsweredAtOnceAndNothingReachesTheRobot) {
  ScopedManualClock clock;
  // With default 0 and no dock on the map, an empty request has no id left to fall back on.
  found_dock_ = std::nullopt;
  struct Case {
    const char* service;
    const char* body;
    const char* message;
  };
  // An empty body is refused before parsing. Broken JSON and valid JSON that is not an object
  // share one message. The last body is fine, but the service resolves the id itself and fails
  // with a longer text than the client's Dock uses.
  for (const Case& c :
       {Case{"docking/dock", "", "invalid request"}, Case{"docking/navigateAndDock", "", "invalid request"},
        Case{"docking/dock", "{dock", "failed to unmarshal request"},
        Case{"docking/navigateAndDock", "[1]", "failed to unmarshal request"},
        Case{"docking/dock", "{}",
             "error finding dock id in graphnav graph to overwrite empty request value: no dock in the graph"}}) {
    SCOPED_TRACE(std::string(c.service) + " " + c.body);
    const auto answers = CallService(clock, c.service, c.body);
    // A single answer: the failure comes before any progress message.
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(answers[0].Msg, c.message);
    EXPECT_EQ(answers[0].TxID, "tx-1");
  }
  EXPECT_TRUE(robot_->Calls(kGetDockingState).empty());
  EXPECT_TRUE(docking_model_->Commands().empty());
}

TEST_F(DockingTest, ADockSendsAnimatedProgressEverySecondAndTheOperationsFailWithTheirPrefixes) {
  ScopedManualClock clock;
  // Five polls in progress, one second apart, keep the dock running long enough for the dots to go
  // once round.
  ScriptByCommand({{kInProgress, kInProgress, kInProgress, kInProgress, kInProgress, kDocked}});
  const auto answers = CallService(clock, "docking/dock", "{}");
  ASSERT_GE(answers.size(), 6u);
  // The dots grow from none to three and then start over, so the fifth message equals the first.
  const std::vector<std::string> dots = {"docking", "docking.", "docking..", "docking...", "docking"};
  for (std::size_t i = 0; i < dots.size(); ++i) {
    EXPECT_EQ(answers[i].Status, types::CallableStatusProgress);
    EXPECT_EQ(answers[i].Msg, dots[i]);
  }
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess);
  EXPECT_EQ(docking_model_->Commands().back().docking_station_id(), 9u);  // the map's

  docking_model_->SetDockState(DockState::DOCK_STATUS_UNDOCKED);
  docking_model_->SetCommandStatus(0);
  const auto navigated = CallService(clock, "docking/navigateAndDock", "{}");
  // Two layers show in the text: the service's own prefix up to "err:", then the client's error.
  // The navigation succeeded here, so the failure is the refused dock command.
  EXPECT_EQ(navigated.back().Msg,
            "error navigating and docking; err: received not ok status from dock request; status: STATUS_UNKNOWN");
  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED, 9);
  const auto undocked = CallService(clock, "docking/undock", "");
  EXPECT_EQ(undocked.back().Msg,
            "error undocking; err: received not ok status from undock request; status: STATUS_UNKNOWN");
}

TEST_F(DockingTest, TheQueriesAnswerTheWholeRobotResponseInThePlainForm) {
  ScopedManualClock clock;
  docking_model_->SetDockState(DockState::DOCK_STATUS_DOCKED, 4);
  const auto state = CallService(clock, "docking/getDockingState", "");
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].Status, types::CallableStatusSuccess);
  // The plain form writes enums as numbers (docked is 1) and leaves unset fields out, unlike the
  // published topic, which uses names and includes defaults.
  EXPECT_EQ(json::parse(state[0].Payload),
            json::parse(R"({"header": {"request_received_timestamp": {"seconds": 1700000000}},
                            "dock_state": {"status": 1, "dock_id": 4}})"));

  bosdyn::api::docking::GetDockingConfigResponse config;
  auto* range = config.add_dock_configs();
  range->set_id_start(500);
  range->set_id_end(599);
  docking_model_->SetConfig(config);
  const auto configs = CallService(clock, "docking/getDockingConfig", "");
  ASSERT_EQ(configs.size(), 1u);
  EXPECT_EQ(json::parse(configs[0].Payload), json::parse(R"({"dock_configs": [{"id_start": 500, "id_end": 599}]})"));

  // Code 14 is gRPC's Unavailable. The error is queued for one call, ahead of the model's normal
  // answer.
  robot_->Enqueue(kGetDockingState, tarvo::testing::RobotDouble::Reply::Error(14, "robot unreachable"));
  const auto failed = CallService(clock, "docking/getDockingState", "");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].Status, types::CallableStatusFailed);
  // rfind with position 0 is a starts-with test, so the rest of the transport's message may vary.
  EXPECT_EQ(failed[0].Msg.rfind("error getting docking state; err: rpc error: code = Unavailable", 0), 0u)
      << failed[0].Msg;
}

// Through a relay that stalls once the dock command is sent: the feedback
// call fails at the per-call limit and the dock is answered failed.
TEST_F(DockingTest, AStalledLinkFailsTheFeedbackCallAtThePerCallLimit) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  DialFunc dial;
  // The helper's own ASSERTs would return from the helper alone; this wrapper ends the test if one
  // of them fails.
  ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
  // This test runs in real time, without a manual clock; motors already on spare it the power-on.
  model_->SetMotorsOn(true);
  // The new docking client alone is dialed through the relay; the lease, time and command clients
  // keep the connections they had.
  BuildDocking(0, dial);
  std::vector<types::CallableResponse> answers;
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  const auto started = std::chrono::steady_clock::now();
  tasks.spawn([&](const Context&) {
    answers = services_.Call("docking/dock", "{}");
    done = true;
  });
  // Stalled once the client has the command's answer.
  ASSERT_TRUE(Eventually([&] { return log_out_->count("successfully sent dock request") == 1; }, 5s));
  relay->Stall();
  ASSERT_TRUE(Eventually([&] { return done.load(); }, std::chrono::duration_cast<std::chrono::milliseconds>(kUnaryCallLimit + 5s)));
  const auto took = std::chrono::steady_clock::now() - started;
  tasks.stop();
  relay->Restore();
  // Timed from before the call, so it includes the work ahead of the stall. The lower bound shows
  // that the call ran to its limit and did not fail early for another reason.
  EXPECT_GE(took, kUnaryCallLimit);
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
  EXPECT_EQ(answers.back().Msg.rfind("error docking; err: rpc error: code = DeadlineExceeded", 0), 0u)
      << answers.back().Msg;
  // The client asks for feedback right after the command's answer, so its
  // first request may pass before the stall; no answer comes back either way.
  EXPECT_LE(docking_model_->FeedbackRequests(), 1);
  // Logged once: a feedback call that times out ends the dock and is not repeated.
  EXPECT_EQ(log_out_->count("failed to get docking command feedback"), 1);
}

}  // namespace
}  // namespace tarvo::spot
