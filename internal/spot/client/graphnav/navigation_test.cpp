// Navigation on the robot double: the timed and renewed waits, the feedback
// table, the stop after success or when the caller gives up, the refusals
// made before anything is sent, goals in a waypoint's frame and the
// navigation-status publisher.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "bosdyn/api/graph_nav/graph_nav.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"
#include "internal/spot/common/common.h"
#include "testing/spot/robot_double_navigation.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace td = tarvo::testing;
using google::protobuf::util::TimeUtil;
using Feedback = gn::NavigationFeedbackResponse;

Feedback FeedbackOf(Feedback::Status status) {
  Feedback f;
  f.set_status(status);
  return f;
}


// Adds a navigation model to the graph-nav fixture's robot double, with the motors on from the
// start; a test that needs them off switches them off itself.
class NavigationTest : public GraphNavTest {
 protected:
  void SetUp() override {
    GraphNavTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. This check stops here
    // too, before robot_ and model_ are used.
    ASSERT_FALSE(HasFailure());
    nav_ = td::NavigationModel::Install(*robot_);
    model_->SetMotorsOn(true);
  }

  // The stop commands the double received.
  std::size_t Stops() const {
    // Counts from the start of the test, over every robot command but only full-body stops. Tests
    // with several cases, or a pause beforehand, take the count first and compare with it.
    std::size_t n = 0;
    for (const auto& call : robot_->Calls(kCommand)) {
      bosdyn::api::RobotCommandRequest request;
      if (call.Request(request) && request.command().has_full_body_command() &&
          request.command().full_body_command().has_stop_request()) {
        ++n;
      }
    }
    return n;
  }

  // Seconds between a command's end time and the robot's clock when it
  // arrived.
  double EndTimeAhead(std::size_t i) const {
    // The arrival time is on this machine's clock, so kSkew is added to get the robot's time
    // before the two are compared. A command with a 20 s TTL gives about 20, less the time it
    // spent on the way. An index with no call makes at() throw.
    const auto calls = robot_->Calls(td::kGraphNavNavigateToAnchor);
    gn::NavigateToAnchorRequest request;
    EXPECT_TRUE(calls.at(i).Request(request));
    const auto robot_now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(calls.at(i).arrival.time_since_epoch() + kSkew);
    return static_cast<double>(TimeUtil::TimestampToNanoseconds(request.end_time()) - robot_now.count()) / 1e9;
  }

  // Starts the navigation on a task; its result lands in result_.
  void Start(core::TaskGroup& tasks, const Context& ctx, NavigateToAnchorParams params) {
    // ctx and params are captured by value, since the task goes on after Start returns and its
    // arguments are gone. done_ is set after result_, so a test that has seen done_ may read
    // result_.
    tasks.spawn([this, ctx, params](const Context&) {
      result_ = graphnav_->NavigateToAnchor_Blocking(ctx, params);
      done_ = true;
    });
  }

  std::shared_ptr<td::NavigationModel> nav_;
  Status result_ = Fail("not run");
  // Atomic because the task sets it while the test's thread polls it; result_ is plain and relies
  // on this order.
  std::atomic<bool> done_{false};
};

// Once the tablet has taken the lease, the robot refuses the agent's
// navigation command: the agent reports the failure and follows nothing.
TEST_F(NavigationTest, AfterAnotherHolderTookTheLeaseNavigationMovesNothing) {
  ScopedManualClock clock;
  // The model now judges the lease on each navigation command by the shared lease model, so the
  // tablet's takeover below makes it refuse the agent's.
  nav_->FollowLease([lease = lease_model_](const bosdyn::api::Lease& l) { return lease->Use(l); });
  lease_model_->TabletTakes();
  NavigateToAnchorParams params{.AnchorGoal = PoseAt(1, 2, 0), .TTL = "20s"};
  const Status result =
      RunPolling(clock, [&](const Context& ctx) { return graphnav_->NavigateToAnchor_Blocking(ctx, params); });
  ASSERT_FALSE(result.has_value());
  EXPECT_GE(nav_->LeaseRefusals(), 1);
  // NavigateOnce fails on the refusal, before the wait loop starts, so there is no command id to
  // poll.
  EXPECT_TRUE(robot_->Calls(td::kGraphNavNavigationFeedback).empty());
}

TEST_F(NavigationTest, ATimedNavigationPollsEachSecondUntilTheGoalAndThenStopsOnce) {
  ScopedManualClock clock;
  // Queued answers are given once each and in order, then the one from SetFeedback for every later
  // poll. Two "following" and one "reached" make exactly three polls.
  nav_->QueueFeedback(FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE));
  nav_->QueueFeedback(FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE));
  nav_->SetFeedback(FeedbackOf(Feedback::STATUS_REACHED_GOAL));
  NavigateToAnchorParams params{.AnchorGoal = PoseAt(1, 2, 0), .TTL = "20s"};
  // The tolerance is set and the travel parameters are not, so the checks below cover both an
  // optional field that is sent and one that is left out.
  params.Tolerance.emplace();
  params.Tolerance->set_x(0.5);
  const Status result =
      RunPolling(clock, [&](const Context& ctx) { return graphnav_->NavigateToAnchor_Blocking(ctx, params); });
  ASSERT_TRUE(result.has_value()) << result.error().what();

  const auto commands = nav_->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].seed_tform_goal().position().y(), 2);
  EXPECT_EQ(commands[0].goal_waypoint_rt_seed_ewrt_seed_tolerance().x(), 0.5);
  EXPECT_FALSE(commands[0].has_travel_params());
  EXPECT_EQ(commands[0].clock_identifier(), "robot-clock-1");
  ASSERT_EQ(commands[0].leases_size(), 1);
  // Three numbers in the sequence: the last is the one that grows with every send, as the test of
  // the renewed navigation checks.
  EXPECT_EQ(commands[0].leases(0).sequence_size(), 3);
  EXPECT_NEAR(EndTimeAhead(0), 20, 0.5);

  const auto polls = robot_->Calls(td::kGraphNavNavigationFeedback);
  ASSERT_EQ(polls.size(), 3u);
  for (std::size_t i = 0; i < polls.size(); ++i) {
    gn::NavigationFeedbackRequest request;
    ASSERT_TRUE(polls[i].Request(request));
    // The double numbers its commands from 1, so this shows that the polls use the id from the
    // response and not 0.
    EXPECT_EQ(request.command_id(), 1);
    const auto after_send = polls[i].arrival - robot_->Calls(td::kGraphNavNavigateToAnchor)[0].arrival;
    // The polls are due 1, 2 and 3 s after the send; rounding to whole seconds takes out the small
    // delays of the calls themselves.
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(after_send), std::chrono::seconds(i + 1));
  }
  EXPECT_EQ(Stops(), 1u);
}

// What the feedback ends the wait with; after each failure the robot is
// not stopped.
TEST_F(NavigationTest, FeedbackEndsTheWaitAsItsStatusSays) {
  // overridden says whether the error must carry ErrCommandOverridden, which is checked apart from
  // its text.
  struct Case {
    Feedback::Status status;
    std::string error;
    bool overridden;
  };
  const std::vector<Case> cases = {
      {Feedback::STATUS_ROBOT_IMPAIRED,
       "failed to navigate to target; impaired state: IMPAIRED_STATUS_UNKNOWN; service fault: no camera; system "
       "fault: hot",
       false},
      {Feedback::STATUS_COMMAND_OVERRIDDEN,
       "navigate to target overridden; status: STATUS_COMMAND_OVERRIDDEN: command overridden", true},
      {Feedback::STATUS_LEASE_ERROR, "navigate to target overridden; status: STATUS_LEASE_ERROR: command overridden",
       true},
      {Feedback::STATUS_COMMAND_TIMED_OUT, "failed to navigate to target; status: STATUS_COMMAND_TIMED_OUT", false},
      {Feedback::STATUS_UNKNOWN, "failed to navigate to target; status: STATUS_UNKNOWN", false},
  };
  ScopedManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Feedback f = FeedbackOf(c.status);
    // The faults are set in every case, though just the impaired one may print them: the exact
    // texts of the others would fail if they did.
    f.mutable_impaired_state()->add_service_faults()->set_error_message("no camera");
    f.mutable_impaired_state()->add_system_faults()->set_error_message("hot");
    // One "following" answer comes first, so the failure ends a wait that is already under way and
    // not its first poll.
    nav_->QueueFeedback(FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE));
    nav_->SetFeedback(f);
    // The clock and the double serve all cases, so the stops are compared with the count before
    // this one.
    const std::size_t stops = Stops();
    const Status result = RunAdvancing(clock, [&](const Context& ctx) {
      return graphnav_->NavigateToAnchor_Blocking(ctx, {.AnchorGoal = PoseAt(0, 0, 0), .TTL = "10s"});
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().what(), c.error);
    EXPECT_EQ(result.error().is(ErrCommandOverridden), c.overridden);
    EXPECT_EQ(Stops(), stops);
  }
}

// Refusals made before any command goes out.
TEST_F(NavigationTest, BadParametersAndAPauseSendNothing) {
  // An empty error means that the call must fail but its text is not checked.
  struct Case {
    std::string name;
    std::function<Status()> run;
    std::string error;
  };
  graphnav_->StoreGraph({}).value();
  const std::vector<Case> cases = {
      {"empty ttl", [&] { return graphnav_->NavigateToAnchor_Blocking(Context::Background(), {.TTL = ""}); }, ""},
      {"ttl without unit",
       [&] { return graphnav_->NavigateToAnchor_Blocking(Context::Background(), {.TTL = "30"}); }, ""},
      {"missing frame",
       [&] { return graphnav_->NavigateTo(Context::Background(), {.Frame = "", .TTL = "1s"}); }, "missing frame"},
      {"timeout enabled but empty", [&] { return graphnav_->NavigateTo(Context::Background(), {.Frame = "seed"}); },
       "timeout enabled but empty"},
      {"unknown frame",
       [&] { return graphnav_->NavigateTo(Context::Background(), {.Frame = "nowhere", .TTL = "1s"}); }, ""},
  };
  // No manual clock is at work here and the context has no deadline: each refusal has to return
  // before any wait begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Status result = c.run();
    ASSERT_FALSE(result.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(result.error().what(), c.error);
    }
  }
  EXPECT_EQ(Stops(), 0u);
  // A paused robot whose motors are off: nothing is sent, not even the power
  // command that would switch them on.
  ASSERT_TRUE(client_->PauseMotion(Context::Background()).has_value());
  model_->SetMotorsOn(false);
  // Both counts are taken after PauseMotion, so whatever pausing itself sent to the robot is not
  // held against the navigation.
  const std::size_t stops = Stops();
  const std::size_t powers = robot_->Calls(kPower).size();
  const Status paused =
      graphnav_->NavigateToAnchor_Blocking(Context::Background(), {.AnchorGoal = PoseAt(0, 0, 0), .TTL = "5s"});
  ASSERT_FALSE(paused.has_value());
  EXPECT_TRUE(paused.error().is(ErrMotionPaused));
  // The non-blocking form has its own pause check ahead of the motor power, so it is tried as
  // well.
  auto once = graphnav_->NavigateToAnchor_NonBlocking(Context::Background(), {.TTL = "5s"});
  ASSERT_FALSE(once.has_value());
  EXPECT_TRUE(once.error().is(ErrMotionPaused));
  EXPECT_TRUE(nav_->Commands().empty());
  EXPECT_TRUE(robot_->Calls(td::kGraphNavNavigationFeedback).empty());
  EXPECT_EQ(Stops(), stops);
  EXPECT_EQ(robot_->Calls(kPower).size(), powers);
  // The motors are still off, which shows the effect on the robot and not just the absence of a
  // call.
  EXPECT_FALSE(model_->MotorsOn());
}

TEST_F(NavigationTest, ARefusedCommandFailsWithItsStatusAndTheNonBlockingFormReturnsTheAcceptedOne) {
  auto accepted = graphnav_->NavigateToAnchor_NonBlocking(Context::Background(), {.TTL = "5s"});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().what();
  EXPECT_EQ(accepted->command_id(), 1);
  // The non-blocking form returned with the command accepted and asked for no feedback: following
  // it is the caller's part.
  EXPECT_TRUE(robot_->Calls(td::kGraphNavNavigationFeedback).empty());

  gn::NavigateToAnchorResponse refused;
  // The response arrives without a call error, so the failure must come from the status check in
  // NavigateOnce. The blocking call can run without a moving clock, as it fails before its first
  // wait.
  refused.set_status(gn::NavigateToAnchorResponse::STATUS_UNKNOWN);
  nav_->SetNavigateStatus(refused);
  const Status result = graphnav_->NavigateToAnchor_Blocking(Context::Background(), {.TTL = "5s"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what(), "received not ok status for navigate to anchor; status: STATUS_UNKNOWN");
  refused.set_status(gn::NavigateToAnchorResponse::STATUS_ROBOT_IMPAIRED);
  nav_->SetNavigateStatus(refused);
  // This response carries no impaired state, so a null pointer reaches GetImpairedStateErrorMsg
  // and the text is the unset status name with no faults after it.
  auto impaired = graphnav_->NavigateToAnchor_NonBlocking(Context::Background(), {.TTL = "5s"});
  ASSERT_FALSE(impaired.has_value());
  EXPECT_EQ(impaired.error().what(), "received impaired status for navigate to anchor: IMPAIRED_STATUS_UNKNOWN");
  EXPECT_TRUE(robot_->Calls(td::kGraphNavNavigationFeedback).empty());
  // The refused blocking call sends no stop either: it failed while its context was still live, so
  // the caller did not give up.
  EXPECT_EQ(Stops(), 0u);
}

// A caller that gives up, whichever way the navigation waits: the call
// fails with the caller's error, the robot gets exactly one stop, and
// nothing more goes to the robot's navigation.
TEST_F(NavigationTest, ACallerThatGivesUpGetsItsErrorAndTheRobotOneStop) {
  // Two switches give four cases: which wait loop runs, and whether the caller cancels or its
  // deadline passes.
  struct Case {
    std::string name;
    bool disable_timeout;
    bool deadline;
  };
  for (const Case& c : std::vector<Case>{{"timed, cancelled", false, false},
                                         {"renewed, cancelled", true, false},
                                         {"timed, past its deadline", false, true},
                                         {"renewed, past its deadline", true, true}}) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    // The fixture's flag and the double's records last over all four cases, so the flag is cleared
    // and the counts are taken afresh for each.
    done_ = false;
    const std::size_t stops = Stops();
    const std::size_t commands = nav_->Commands().size();
    nav_->SetFeedback(FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE));
    const std::size_t polls = robot_->Calls(td::kGraphNavNavigationFeedback).size();
    // 3.5 s lies between the polls due at 3 and 4 s, so the deadline passes during a wait and not
    // at the moment of a poll. It is also well before the first renewal at 15 s.
    auto [ctx, cancel] = c.deadline ? WithTimeout(Context::Background(), 3500ms) : WithCancel(Context::Background());
    core::TaskGroup tasks;
    // The 60 s TTL matters to the timed cases alone; the renewed ones do not read it.
    Start(tasks, ctx, {.AnchorGoal = PoseAt(0, 0, 0), .TTL = "60s", .DisableTimeout = c.disable_timeout});
    // Two polls prove that the loop is running before the caller gives up. done_ is in the
    // condition so that a navigation that ended early does not use up the whole wait.
    ASSERT_TRUE(AdvanceUntil(
        clock, [&] { return robot_->Calls(td::kGraphNavNavigationFeedback).size() >= polls + 2 || done_; }));
    if (!c.deadline) {
      cancel();
    }
    ASSERT_TRUE(AdvanceUntil(clock, [&] { return done_.load(); }));
    tasks.stop();
    ASSERT_FALSE(result_.has_value());
    EXPECT_TRUE(result_.error().is(c.deadline ? core::ErrDeadlineExceeded : core::ErrCanceled))
        << result_.error().what();
    EXPECT_EQ(Stops(), stops + 1);
    const std::size_t sent = nav_->Commands().size();
    const std::size_t asked = robot_->Calls(td::kGraphNavNavigationFeedback).size();
    // One command in the renewed cases too, as the caller gave up before the first renewal was
    // due.
    EXPECT_EQ(sent, commands + 1);
    // 20 s is longer than the 15 s renewal interval, so a loop still alive would show itself by a
    // poll or by a new command.
    for (int i = 0; i < 20; ++i) {
      clock.Advance(1s);
    }
    EXPECT_EQ(nav_->Commands().size(), sent);
    EXPECT_EQ(robot_->Calls(td::kGraphNavNavigationFeedback).size(), asked);
    cancel();
  }
}

// Without a time limit the command is renewed every 15 s, each ending 30 s
// after it was sent, on the one sublease advanced each time, and the polls
// follow the newest command. Another operation's sublease ends it at the
// next renewal, without a stop.
TEST_F(NavigationTest, ARenewedNavigationResendsEvery15SecondsUntilAnotherSubleaseOutdatesIt) {
  ScopedManualClock clock;
  nav_->SetFeedback(FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE));
  core::TaskGroup tasks;
  // No TTL is given: with DisableTimeout set, the empty text is not checked. The context has no
  // end, so nothing but the navigation itself can end the call.
  Start(tasks, Context::Background(), {.AnchorGoal = PoseAt(3, 0, 0), .DisableTimeout = true});
  // The third command is due at 30 s, within the 40 s allowed.
  ASSERT_TRUE(PollUntil(clock, [&] { return nav_->Commands().size() >= 3; }, 40s));
  const auto commands = nav_->Commands();
  const auto calls = robot_->Calls(td::kGraphNavNavigateToAnchor);
  for (std::size_t i = 0; i < 3; ++i) {
    // Each command ends two resend intervals after its own send, 2 × 15 s, and not 30 s after the
    // first one.
    EXPECT_NEAR(EndTimeAhead(i), 30, 0.5);
    EXPECT_EQ(std::chrono::round<std::chrono::seconds>(calls[i].arrival - calls[0].arrival),
              std::chrono::seconds(15 * i));
    ASSERT_EQ(commands[i].leases_size(), 1);
    ASSERT_EQ(commands[i].leases(0).sequence_size(), 3);
    // The second number stays the same, which shows one sublease for the whole navigation; a new
    // one per renewal would change it. The third goes up by one per send: n, n + 1, n + 2.
    EXPECT_EQ(commands[i].leases(0).sequence(1), commands[0].leases(0).sequence(1));
    EXPECT_EQ(commands[i].leases(0).sequence(2), commands[0].leases(0).sequence(2) + static_cast<int>(i));
  }
  // The third command may be recorded before a poll for it is, so the test waits until the latest
  // poll asks for id 3.
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    const auto polls = robot_->Calls(td::kGraphNavNavigationFeedback);
    gn::NavigationFeedbackRequest last;
    return !polls.empty() && polls.back().Request(last) && last.command_id() == 3;
  }));

  // Stands for another operation that takes a sublease. The navigation does not notice until it
  // advances its own at the next renewal, at most 15 s later, hence the 20 s limit below.
  ASSERT_TRUE(lease_->GetSublease().has_value());
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done_.load(); }, 20s));
  tasks.stop();
  ASSERT_FALSE(result_.has_value());
  EXPECT_TRUE(result_.error().is(ErrOutdatedSublease)) << result_.error().what();
  // Still three: the advance fails before the fourth command is sent.
  EXPECT_EQ(nav_->Commands().size(), 3u);
  // Another operation holds the newer sublease, and a stop from here would halt its movement.
  EXPECT_EQ(Stops(), 0u);
}

// The link to the robot cut during a renewed navigation: the next call
// fails, the loop ends and sends nothing more, and the robot's last command ends
// by itself at most 30 s after it was sent.
TEST_F(NavigationTest, ACutLinkEndsARenewedNavigationAndLeavesTheRobotAtMost30SecondsOfCommand) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  DialFunc dial;
  ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
  // A second graph-nav client is made on the relay's dial function, while it shares the fixture's
  // lease, time and command clients. Cutting the relay therefore cuts the navigation calls of this
  // client and not the whole fixture.
  auto made = NewGraphNavClient(
      ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr,
      dial, sourcer_, 0,
      [map = map_] { return map->SoftwareVersion(); }, log_);
  ASSERT_TRUE(made.has_value()) << made.error().what();
  (*made)->SetRedialClient(NewRedialClient([] {}, log_));

  ScopedManualClock clock;
  nav_->SetFeedback(FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE));
  core::TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    // The context has no end, so the failure below cannot come from a caller that gave up.
    result_ = (*made)->NavigateToAnchor_Blocking(Context::Background(), {.DisableTimeout = true});
    done_ = true;
  });
  // The link is cut after two polls, about 2 s in. The first renewal is still far off, so exactly
  // one command has reached the robot.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return robot_->Calls(td::kGraphNavNavigationFeedback).size() >= 2; }));
  relay->Cut();
  // The cut is noticed at the next poll, which fails and ends the loop without a retry.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done_.load(); }, 20s));
  tasks.stop();
  ASSERT_FALSE(result_.has_value());
  EXPECT_EQ(nav_->Commands().size(), 1u);
  // What is left on the robot is this one command, whose end time is 30 s after its send; the 0.5
  // s is slack for the measurement.
  EXPECT_LE(EndTimeAhead(0), 30.5);
  // The command client does not go through the relay, so a stop would have reached the double:
  // none was sent, rather than one being lost.
  EXPECT_EQ(Stops(), 0u);
}

// A goal in an anchored waypoint's frame goes to the robot in the seed
// frame; a goal without rotation takes the frame's.
TEST_F(NavigationTest, AGoalInAWaypointFrameIsSentInTheSeedFrame) {
  // A graph with a single waypoint, anchored 1 m along x in the seed frame.
  FullGraph full;
  full.Graph = std::make_shared<gn::Graph>();
  AddWaypoint(*full.Graph, "w1");
  auto* anchor = full.Graph->mutable_anchoring()->add_anchors();
  anchor->set_id("w1");
  *anchor->mutable_seed_tform_waypoint() = PoseAt(1, 0, 0);
  // 90° about z.
  anchor->mutable_seed_tform_waypoint()->mutable_rotation()->set_z(std::sqrt(0.5));
  // A turn by an angle a about z has z = sin(a/2) and w = cos(a/2); for 90° both are √0.5.
  anchor->mutable_seed_tform_waypoint()->mutable_rotation()->set_w(std::sqrt(0.5));
  ASSERT_TRUE(graphnav_->StoreGraph(full).has_value());

  ScopedManualClock clock;
  // The goal counts as reached at the first poll, so the test is about the command that was sent
  // and not about the wait.
  nav_->SetFeedback(FeedbackOf(Feedback::STATUS_REACHED_GOAL));
  NavigateToParams params{.Frame = "w1", .TTL = "10s"};
  // One metre along w1's own x axis, which points along the seed's y axis after the turn. From w1
  // at (1, 0) the goal is therefore (1, 1) in the seed frame.
  params.Goal.mutable_position()->set_x(1);
  const Status result = RunAdvancing(clock, [&](const Context& ctx) { return graphnav_->NavigateTo(ctx, params); });
  ASSERT_TRUE(result.has_value()) << result.error().what();
  ASSERT_EQ(nav_->Commands().size(), 1u);
  const auto commands = nav_->Commands();
  const auto& goal = commands[0].seed_tform_goal();
  EXPECT_NEAR(goal.position().x(), 1, 1e-9);
  EXPECT_NEAR(goal.position().y(), 1, 1e-9);
  EXPECT_NEAR(goal.rotation().z(), std::sqrt(0.5), 1e-9);
  EXPECT_NEAR(goal.rotation().w(), std::sqrt(0.5), 1e-9);

  // Letter case matters: "W1" is another frame.
  params.Frame = "W1";
  EXPECT_FALSE(graphnav_->NavigateTo(Context::Background(), params).has_value());
  // The lookup fails before anything is sent, so the count is still the one command from above.
  EXPECT_EQ(nav_->Commands().size(), 1u);
}

// The status publisher asks the robot only while one of its topics has a
// subscriber, and it alone keeps IsNavigatingRoute.
TEST_F(NavigationTest, TheStatusPublisherAsksOnlyWhileSubscribedAndKeepsTheRouteFlag) {
  ScopedManualClock clock;
  Feedback following = FeedbackOf(Feedback::STATUS_FOLLOWING_ROUTE);
  nav_->SetFeedback(following);
  auto [ctx, cancel] = WithCancel(Context::Background());
  core::TaskGroup tasks;
  // The task holds its own copy of ctx and the rest by reference, so it has to be stopped before
  // this scope ends, as the last lines do.
  tasks.spawn([&, ctx = ctx](const Context&) { graphnav_->PublishNavigationStatus(ctx); });
  // The publisher's loop runs during these three seconds, but without a subscriber it skips each
  // round before it asks the robot.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
  }
  EXPECT_TRUE(robot_->Calls(td::kGraphNavNavigationFeedback).empty());
  EXPECT_FALSE(graphnav_->IsNavigatingRoute());

  // One topic is subscribed, yet the progress flag and the feedback message are sent along with
  // it. The route topic stays empty, since it needs a subscriber of its own.
  sourcer_->Subscribe(std::string(kNavigationStatusTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kNavigationStatusTopic).empty(); }));
  EXPECT_TRUE(graphnav_->IsNavigatingRoute());
  EXPECT_EQ(sourcer_->On(kNavigationStatusTopic)[0], "STATUS_FOLLOWING_ROUTE");
  EXPECT_EQ(sourcer_->On(kNavigationInProgressTopic)[0], true);
  // The recording sourcer shows a message by its type name, so this checks the kind of message and
  // not its content.
  EXPECT_EQ(sourcer_->On(kNavigationFeedbackTopic)[0], "bosdyn.api.graph_nav.NavigationFeedbackResponse");
  EXPECT_TRUE(sourcer_->On(kRemainingRouteGeojsonTopic).empty());

  Feedback impaired = FeedbackOf(Feedback::STATUS_ROBOT_IMPAIRED);
  impaired.mutable_impaired_state()->add_service_faults()->set_error_message("arm");
  nav_->SetFeedback(impaired);
  // Rounds that saw the earlier feedback may still add their text, so the test waits for the
  // latest entry to change. back() has an entry to read, as the wait above saw one.
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    const auto texts = sourcer_->On(kNavigationStatusTopic);
    return texts.back() != "STATUS_FOLLOWING_ROUTE";
  }));
  EXPECT_EQ(sourcer_->On(kNavigationStatusTopic).back(),
            "STATUS_ROBOT_IMPAIRED; impaired state: IMPAIRED_STATUS_UNKNOWN; service fault: arm");
  // Just STATUS_FOLLOWING_ROUTE counts as navigating, so an impaired robot clears the flag.
  EXPECT_FALSE(graphnav_->IsNavigatingRoute());

  // Unsubscribed, the flag keeps its last value while the robot walks on.
  sourcer_->Unsubscribe(std::string(kNavigationStatusTopic));
  nav_->SetFeedback(following);
  // A round that began before the topic was dropped may still be asking. This advance and the wait
  // for open calls let it finish, so that it is not counted after the baseline below.
  clock.Advance(1s);
  (void)Eventually([&] { return robot_->Answering() == 0; }, 200ms);
  const std::size_t asked = robot_->Calls(td::kGraphNavNavigationFeedback).size();
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
  }
  EXPECT_EQ(robot_->Calls(td::kGraphNavNavigationFeedback).size(), asked);
  // The robot reports a route again, but the publisher leaves its round before it asks, so the
  // flag stays false from the impaired feedback.
  EXPECT_FALSE(graphnav_->IsNavigatingRoute());
  // The publisher returns when its wait sees the end of ctx, so the cancel comes before the task
  // group is stopped.
  cancel();
  tasks.stop();
}

}  // namespace
}  // namespace tarvo::spot
