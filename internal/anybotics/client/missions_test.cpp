// The robot's missions through the client against the robot double: the
// requests' decoding, what each start sends, how a start waits for the
// mission's end on the mission stream's events, and what a caller that gives
// up leaves behind.
#include "internal/anybotics/client/missions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "anymal_api_proto/mission.pb.h"
#include "internal/anybotics/client/client_test_util.h"
#include "corelib/core/manual_clock.h"
#include "testing/anybotics/robot_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::anybotics {
namespace {

namespace ap = anymal_api_proto;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::AnymalDouble;
using testing::Eventually;
using testutil::Running;

// The decoder's refusals and its defaults, then the two declared requests, all without a robot or
// a client.
TEST(AnymalMissionRequests, NavigationRequestsAreDecodedOrRefusedByName) {
  // The coordinates mix whole numbers and fractions on purpose of the checks below: -2 must decode
  // as a number as well as 1.5 does.
  const json goal = {{"position", {{"x", 1.5}, {"y", -2}, {"z", 0.1}}},
                     {"rotation", {{"x", 0}, {"y", 0}, {"z", 0.7071}, {"w", 0.7071}}}};
  const json params = {{"pathPlanningType", "PPT_DIRECT"}, {"tolerance", {{"translation", 0.2}, {"rotation", 0.1}}}};
  // The name is printed only when a case fails; the error is compared whole, so a changed word or
  // a lost prefix fails the case.
  struct Case {
    const char* name;
    json request;
    const char* error;
  };
  // Each request is broken in one place and keeps the other required parts, so the expected text
  // can come from one check only. A planning type that is missing is reported like an unknown one,
  // with nothing after the colon. Half a tolerance is refused with the same text as a zero:
  // {"translation": 1} alone fails on rotation. The last two cases hold the two prefixes apart,
  // one for the goal's shape and one for the params' shape.
  const Case cases[] = {
      {"no goal", {{"frame", "map"}, {"params", params}}, "missing pose goal"},
      {"no position", {{"goal", {{"rotation", goal["rotation"]}}}, {"params", params}}, "missing position in pose goal"},
      {"no rotation", {{"goal", {{"position", goal["position"]}}}, {"params", params}},
       "missing orientation in pose goal"},
      {"no params", {{"goal", goal}}, "missing params"},
      {"no planning type", {{"goal", goal}, {"params", {{"tolerance", params["tolerance"]}}}},
       "invalid path planning type: "},
      {"an unknown planning type", {{"goal", goal}, {"params", {{"pathPlanningType", "PPT_FLY"}}}},
       "invalid path planning type: PPT_FLY"},
      {"a translation tolerance of 0",
       {{"goal", goal}, {"params", {{"pathPlanningType", "PPT_DIRECT"}, {"tolerance", {{"translation", 0}, {"rotation", 1}}}}}},
       "translation tolerance must be greater than 0"},
      {"no rotation tolerance",
       {{"goal", goal}, {"params", {{"pathPlanningType", "PPT_DIRECT"}, {"tolerance", {{"translation", 1}}}}}},
       "rotation tolerance must be greater than 0"},
      {"a goal of another shape", {{"goal", 5}, {"params", params}},
       "failed to unmarshal navigate to pose request: \"goal\" must be an object"},
      {"params of another shape", {{"goal", goal}, {"params", {{"pathPlanningType", 2}}}},
       "failed to unmarshal navigation params: \"pathPlanningType\" must be a string"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeNavigateToPose(c.request);
    // Must be fatal: the next line reads the error, which a decoded request does not have.
    ASSERT_FALSE(decoded) << c.name;
    EXPECT_EQ(decoded.error().what(), std::string(c.error)) << c.name;
  }

  // Here the frame is left out as well. It is not a required part: the request is accepted and the
  // frame stays empty.
  auto decoded = DecodeNavigateToPose({{"goal", goal}, {"params", params}});
  ASSERT_TRUE(decoded) << decoded.error().what();
  EXPECT_EQ(decoded->frame, "");
  EXPECT_EQ(decoded->position[1], -2);
  EXPECT_EQ(decoded->rotation[3], 0.7071);
  EXPECT_EQ(decoded->path_planning_type, 2);
  ASSERT_TRUE(decoded->tolerance.has_value());
  EXPECT_EQ(decoded->tolerance->translation, 0.2);
  // A tolerance that is left out altogether is accepted and leaves the optional empty, unlike the
  // incomplete one refused above. The two planning types are thus covered: PPT_ALONG_WAYPOINTS
  // gives 1 and PPT_DIRECT gave 2.
  auto without = DecodeNavigateToPose({{"goal", goal}, {"params", {{"pathPlanningType", "PPT_ALONG_WAYPOINTS"}}}});
  ASSERT_TRUE(without);
  EXPECT_EQ(without->path_planning_type, 1);
  EXPECT_FALSE(without->tolerance.has_value());

  // Decode is called without the services' refusal texts, so the messages come without "failed to
  // unmarshal request: " before them.
  EXPECT_EQ(PredefinedMissionRequest().Decode(R"({"missionID":7})").error().what(),
            std::string("\"missionID\" must be a string"));
  EXPECT_EQ(AssetMissionRequest().Decode(R"({"assets":["a",1]})").error().what(),
            std::string("\"assets\" must be a list of strings"));
  // The null initialTask passes although it is no string, because null counts as absent; the
  // record then holds the empty string.
  const auto mission = PredefinedMissionRequest().Decode(R"({"missionID":"m-1","initialTask":null})");
  ASSERT_TRUE(mission) << mission.error().what();
  EXPECT_EQ(PredefinedMissionOf(*mission).mission_id, "m-1");
  EXPECT_EQ(PredefinedMissionOf(*mission).initial_task, "");
  const auto tour = AssetMissionRequest().Decode(R"({"assets":["a","b"],"dock":true})");
  ASSERT_TRUE(tour) << tour.error().what();
  EXPECT_EQ(AssetMissionOf(*tour).assets, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(AssetMissionOf(*tour).dock);
}

// Builds an event for the mission stream. A test that gives no run leaves the run id empty, which
// the waits accept because they do not choose events by run.
ap::MissionEvent Event(ap::MissionStatus status, ap::MissionOutcome outcome = ap::MO_UNDEFINED,
                       const std::string& run = "") {
  ap::MissionEvent event;
  event.mutable_metadata()->set_mission_run_id(run);
  event.mutable_mission_summary()->set_status(status);
  event.mutable_mission_summary()->set_outcome(outcome);
  return event;
}

// A client with its streams running and the lease taken.
class AnymalMissions : public ::testing::Test {
 protected:
  // The order matters: the client needs the double's address, and the tests push events that only
  // an open stream can take, so the streams are awaited before the lease. The lease taken here is
  // the "lease-1" that later calls must carry. A fatal failure in SetUp keeps the test body from
  // running.
  void SetUp() override {
    auto robot = AnymalDouble::Start({});
    ASSERT_TRUE(robot) << robot.error().what();
    robot_ = std::move(*robot);
    running_ = std::make_unique<Running>(robot_->address(), nullptr);
    ASSERT_TRUE(Eventually([&] { return testutil::AllOpen(*robot_, 1); }));
    ASSERT_TRUE(client().AcquireControl(Context::Background()));
  }
  // Ends the client while the double it talks to still exists.
  void TearDown() override { running_.reset(); }

  AnymalClient& client() { return *running_->client; }
  // Starts the operation on a thread of its own and waits until its call
  // reached the robot.
  std::future<Status> Begin(const char* method, std::size_t calls, std::function<Status(const Context&)> op,
                            const Context& ctx = Context::Background()) {
    // The thread gets its own copies of op and ctx, but what op captured by reference must live
    // until it ends. The future's destructor waits for the thread, so an operation has to finish
    // before its future can go out of scope.
    auto done = std::async(std::launch::async, [op = std::move(op), ctx] { return op(ctx); });
    // calls is the total for this method since the double started, not an increment: the second
    // start of a test passes 2. The check is not fatal because an ASSERT cannot be used in a
    // function that returns a value.
    EXPECT_TRUE(Eventually([&] { return robot_->server().Calls(method).size() == calls; })) << method;
    return done;
  }
  template <class M>
  M Sent(const char* method, std::size_t i) {
    // i counts from 0, so the request of the start awaited with calls = 2 is at index 1.
    M request;
    EXPECT_TRUE(robot_->server().Calls(method).at(i).Request(request)) << method;
    return request;
  }
  // Pushes the event into the open mission stream.
  void Feed(const ap::MissionEvent& event) { ASSERT_EQ(robot_->Push(AnymalDouble::Stream::kMission, event), 1u); }

  std::unique_ptr<AnymalDouble> robot_;
  std::unique_ptr<Running> running_;
};

// Follows starts through their possible ends: success, a pause, a completion without success and
// an unknown status. One event is fed at a time, and only while a start is waiting.
TEST_F(AnymalMissions, AStartSendsItsRequestAndWaitsForTheMissionsEnd) {
  auto started = Begin(AnymalDouble::kStartMission, 1, [&](const Context& ctx) {
    return client().StartPredefinedMission(ctx, {.mission_id = "m-7", .initial_task = "t-2"});
  });
  // Begin returned only after the call was recorded, so index 0 exists here.
  const auto call = robot_->server().Calls(AnymalDouble::kStartMission).at(0);
  EXPECT_EQ(call.Metadata("control-authority-id"), "lease-1");
  const auto request = Sent<ap::StartMissionRequest>(AnymalDouble::kStartMission, 0);
  EXPECT_EQ(request.anymal_name(), "dog");
  EXPECT_EQ(request.mission_id(), "m-7");
  EXPECT_EQ(request.initial_task(), "t-2");
  EXPECT_EQ(request.mission_type(), ap::MT_PREDEFINED);
  // Running keeps it waiting; every event is published after the hand-over.
  Feed(Event(ap::MS_RUNNING));
  // The timeout is the expected result: the start must still be waiting after the running event. A
  // start that returned on any event at all would be ready here.
  EXPECT_EQ(started.wait_for(100ms), std::future_status::timeout);
  Feed(Event(ap::MS_COMPLETED, ap::MO_SUCCESS));
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(started.get());
  // Two events were fed, running and completed, and both must be published, also the one that did
  // not end the wait.
  EXPECT_TRUE(Eventually([&] { return running_->published.On("mission/event").size() == 2; }));

  // An ad hoc tour: the assets in order, then the dock.
  auto tour = Begin(AnymalDouble::kStartMission, 2, [&](const Context& ctx) {
    return client().StartAdHocAssetMission(ctx, {.assets = {"a", "b"}, .dock = true});
  });
  const auto plan = Sent<ap::StartMissionRequest>(AnymalDouble::kStartMission, 1);
  EXPECT_EQ(plan.mission_type(), ap::MT_AD_HOC);
  // Two assets and the dock make three tasks. The asset's id serves as the inspection's asset_id
  // and as the task_id, checked on one task each.
  ASSERT_EQ(plan.mission_plan().tasks_size(), 3);
  EXPECT_EQ(plan.mission_plan().tasks(0).inspection_task().asset_id(), "a");
  EXPECT_EQ(plan.mission_plan().tasks(1).task_id(), "b");
  EXPECT_EQ(plan.mission_plan().tasks(2).task_id(), "Dock");
  EXPECT_EQ(plan.mission_plan().tasks(2).operational_mode().operational_mode(), ap::OM_DOCK);
  // The first event decides, whatever mission it is of.
  Feed(Event(ap::MS_PAUSED, ap::MO_UNDEFINED, "someone-else"));
  // Paused ends the wait just as completed does, but as an error. The foreign run id in the event
  // shows that the waiter does not compare ids.
  ASSERT_EQ(tour.wait_for(10s), std::future_status::ready);
  const Status paused = tour.get();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().what(), std::string("mission paused"));

  // An event that ends the wait and the error the start must return for it.
  struct Ending {
    ap::MissionEvent event;
    const char* error;
  };
  for (const Ending& e : {Ending{Event(ap::MS_COMPLETED, ap::MO_UNDEFINED), "mission completed with non-success outcome: MO_UNDEFINED"},
                          Ending{Event(ap::MS_UNDEFINED), "unknown mission status: MS_UNDEFINED"}}) {
    // Counted anew in each round, since the starts before it are in the total too: with two starts
    // made, the first round waits for the third call.
    const std::size_t calls = robot_->server().Calls(AnymalDouble::kStartMission).size();
    auto dock = Begin(AnymalDouble::kStartMission, calls + 1, [&](const Context& ctx) { return client().StartDockMission(ctx); });
    Feed(e.event);
    ASSERT_EQ(dock.wait_for(10s), std::future_status::ready);
    const Status ended = dock.get();
    ASSERT_FALSE(ended) << e.error;
    EXPECT_EQ(ended.error().what(), std::string(e.error));
  }
  // Three waits ended in an error: the paused tour and the two endings of the loop. The first
  // mission succeeded and logs no such line.
  EXPECT_EQ(running_->out->count("\"msg\":\"error awaiting mission completion\""), 3u);
}

// Shows that the run id is stored only by a start the robot accepted, by pausing after a refused
// one and reading the id sent.
TEST_F(AnymalMissions, ARefusedStartWaitsForNothingAndKeepsTheRunIdBeforeIt) {
  // run-1 started and completed.
  auto first = Begin(AnymalDouble::kStartMission, 1, [&](const Context& ctx) { return client().StartDockMission(ctx); });
  Feed(Event(ap::MS_COMPLETED, ap::MO_SUCCESS));
  ASSERT_TRUE(first.get());

  // The refusal comes in a reply that arrives normally: the call succeeds and the response says
  // no. The message is repeated at the end of the error text.
  ap::InteractMissionResponse refused;
  refused.set_interact_mission_status(ap::IMS_ERROR);
  refused.set_message("busy");
  robot_->server().Enqueue(AnymalDouble::kStartMission, testing::GrpcDouble::Reply::Of(refused));
  // Called on the test's own thread, without Begin. No event is fed for it, so a refused start
  // that waited for its mission's end would not return.
  const Status start = client().StartPredefinedMission(Context::Background(), {.mission_id = "m-1"});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().what(), std::string("error starting mission; status: IMS_ERROR; msg: busy"));

  // The pause names no mission itself; the client fills in the run id it stored. "run-1" shows
  // that the refused start did not replace it.
  ASSERT_TRUE(client().PauseMission(Context::Background()));
  const auto pause = Sent<ap::InteractMissionRequest>(AnymalDouble::kInteractMission, 0);
  EXPECT_EQ(pause.mission_run_id(), "run-1");
  EXPECT_EQ(pause.interaction(), ap::MI_PAUSE);
  EXPECT_EQ(robot_->server().Calls(AnymalDouble::kInteractMission).at(0).Metadata("control-authority-id"), "lease-1");

  // The other way to refuse: status is set here instead of interact_mission_status, and the error
  // then names that status. No message was set, so the text ends right after "msg: ".
  ap::InteractMissionResponse not_ok;
  not_ok.set_status(ap::SCS_ERROR_UNKNOWN);
  robot_->server().Enqueue(AnymalDouble::kInteractMission, testing::GrpcDouble::Reply::Of(not_ok));
  EXPECT_EQ(client().PauseMission(Context::Background()).error().what(),
            std::string("error interacting with mission; status: SCS_ERROR_UNKNOWN; msg: "));
}

// Two starts wait on the same event stream, and the first is cancelled. Its pause is held back at
// the robot while the second gets its event, which proves that a waiter on its way out neither
// swallows an event nor blocks the one behind it.
TEST_F(AnymalMissions, ACallerThatGivesUpPausesTheMissionAndAnotherWaiterStillSeesItsEnd) {
  // Puts the double's delayed reply under the test's control: it is held until the clock is
  // advanced, however long the checks in between take.
  core::ScopedManualClock clock;
  auto [gives_up, give_up] = WithCancel(Context::Background());
  auto abandoned = Begin(
      AnymalDouble::kStartMission, 1, [&](const Context& ctx) { return client().StartDockMission(ctx); }, gives_up);
  // Awaits the client's log line, not just the call, so that the first start's answer is handled
  // before the second start is sent. This gives the dock mission run-1 and the navigation run-2.
  ASSERT_TRUE(Eventually([&] { return running_->out->count("successfully started mission") == 1; }));
  NavigateToPoseRequest goal;
  goal.frame = "map";
  // 1.1 has no exact binary form, so its float and its double differ. The checks below therefore
  // tell the message's two x fields apart: x_double must keep 1.1, and x must hold 1.1f.
  goal.position[0] = 1.1;
  goal.rotation[3] = 1;
  goal.path_planning_type = 2;
  goal.tolerance = NavigationTolerance{.translation = 0.5, .rotation = 0.25};
  // A navigation goes out through another method than the other starts, so its count begins at 1
  // although a mission was already started.
  auto navigation = Begin(AnymalDouble::kControlMission, 1,
                          [&](const Context& ctx) { return client().StartNavigateToPoseMission(ctx, goal); });
  const auto control = Sent<ap::ControlMissionRequest>(AnymalDouble::kControlMission, 0);
  EXPECT_EQ(robot_->server().Calls(AnymalDouble::kControlMission).at(0).Metadata("control-authority-id"), "lease-1");
  EXPECT_EQ(control.start().mission_type(), ap::MT_AD_HOC);
  // A reference into control, which has to stay alive as long as nav is used.
  const auto& nav = control.start().mission_description().task_descriptions(0).navigation();
  EXPECT_EQ(nav.path_planning_type(), ap::PPT_DIRECT);
  EXPECT_EQ(nav.navigation_goal().pose().frame_id(), "map");
  EXPECT_EQ(nav.navigation_goal().pose().value().position().x_double(), 1.1);
  EXPECT_EQ(nav.navigation_goal().pose().value().position().x(), 1.1f);
  EXPECT_EQ(nav.navigation_goal().pose().value().orientation().qw(), 1.0f);
  EXPECT_EQ(nav.navigation_goal().tolerance().rotation(), 0.25);

  // The first caller gives up: its mission is paused with the last run id,
  // and while the robot takes its time to answer the pause, the first
  // waiter (registered first, offered every event first) is still there.
  // Both calls answered, the navigation's last: its run id is the one stored.
  ASSERT_TRUE(Eventually([&] { return running_->out->count("successfully sent control mission request") == 1; }));
  // Set before the caller gives up, or the pause could be answered at once and the first waiter be
  // gone before the event is fed.
  robot_->server().Delay(AnymalDouble::kInteractMission, 1s);
  give_up();
  // One held reply means that the pause has reached the robot and is unanswered, so the abandoned
  // start is still inside its call.
  ASSERT_TRUE(Eventually([&] { return robot_->server().Held() == 1; }));
  const auto pause = Sent<ap::InteractMissionRequest>(AnymalDouble::kInteractMission, 0);
  EXPECT_EQ(pause.interaction(), ap::MI_PAUSE);
  EXPECT_EQ(pause.mission_run_id(), "run-2");
  EXPECT_EQ(robot_->server().Calls(AnymalDouble::kInteractMission).at(0).Metadata("control-authority-id"), "lease-1");
  // The navigation still takes its completion, passed the waiter that has
  // gone.
  Feed(Event(ap::MS_COMPLETED, ap::MO_SUCCESS));
  // The clock has not moved, so the first start is still held while this one ends.
  ASSERT_EQ(navigation.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(navigation.get());

  // Releases the pause's reply after its full second; only then can the abandoned start return.
  clock.Advance(1s);
  ASSERT_EQ(abandoned.wait_for(10s), std::future_status::ready);
  const Status gone = abandoned.get();
  ASSERT_FALSE(gone);
  // The caller gets its own context's error, not the result of the pause, which is only logged.
  EXPECT_EQ(gone.error().what(), std::string(gives_up.status().error().what()));
  EXPECT_EQ(running_->out->count("successfully paused mission"), 1u);
}

}  // namespace
}  // namespace tarvo::anybotics
