// Map recording and docks on the robot double, with a docking client that
// records what it is asked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "bosdyn/api/docking/docking.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"
#include "testing/spot/robot_double_navigation.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace td = tarvo::testing;
namespace dk = bosdyn::api::docking;

// Answers whether the robot is undocked as told, and notes each walk with
// the number of robot calls made before it.
class FakeDocking final : public DockingClient {
 public:
  // Only a reference is kept, so the robot double has to outlive this object.
  explicit FakeDocking(td::RobotDouble& robot) : robot_(robot) {}
  // Apart from the two walks and IsUndocked, the methods do nothing or give a default answer, and
  // leave no trace in Walks().
  void OfferServices(integration::Face&) override {}
  Status Dial() override { return Ok(); }
  // Walks always succeed, so the tests using this double see just the successful path through
  // docking.
  Status Dock(const Context&, DockId id) override { return Note("dock " + std::to_string(id)); }
  Status DockPrepPose(const Context&, DockId id) override { return Note("prep pose " + std::to_string(id)); }
  Result<dk::DockingCommandFeedbackResponse> DockingCommandFeedback(const Context&, std::uint32_t) override {
    return dk::DockingCommandFeedbackResponse{};
  }
  Result<dk::GetDockingConfigResponse> GetDockingConfig(const Context&) override { return dk::GetDockingConfigResponse{}; }
  Result<dk::GetDockingStateResponse> GetDockingState(const Context&) override { return dk::GetDockingStateResponse{}; }
  Result<bool> IsUndocked(const Context&) override { return undocked.load(); }
  Status NavigateAndDock(const Context&, DockId) override { return Ok(); }
  void PollDockingState(const Context&) override {}
  void SetFindDockingStationIdFunc(DockIdFinder) override {}
  void SetNavigateNextToDockFunc(NavigateNextToDockFunc) override {}
  void SetRedialClient(std::shared_ptr<RedialClient>) override {}
  Status Undock(const Context&) override { return Ok(); }
  Status VerifyCallbacks() const override { return Ok(); }

  // Returns a copy taken under the lock, so a test can go through it while a client might still
  // add walks.
  std::vector<std::pair<std::size_t, std::string>> Walks() const {
    core::MutexLock held(mu_);
    return walks_;
  }

  // Atomic because a test changes it while the client reads it from another task, as in the
  // automatic start.
  std::atomic<bool> undocked{true};

 private:
  Status Note(std::string what) {
    core::MutexLock held(mu_);
    // The count places the walk among the robot's calls: a walk noted with 3 came after calls[0]
    // to calls[2] and before calls[3]. The test of the docking order merges both lists by it.
    walks_.emplace_back(robot_.Calls().size(), std::move(what));
    return Ok();
  }
  td::RobotDouble& robot_;
  mutable core::Mutex mu_;
  std::vector<std::pair<std::size_t, std::string>> walks_ TARVO_GUARDED_BY(mu_);
};


// The tests work on recorder_, a client built here around the fake docking client, while robot,
// lease, map and sourcer come from the base fixture.
class RecordingTest : public GraphNavTest {
 protected:
  void SetUp() override {
    GraphNavTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function only; this line stops the
    // set-up here as well.
    ASSERT_FALSE(HasFailure());
    nav_ = td::NavigationModel::Install(*robot_);
    model_->SetMotorsOn(true);
    docking_ = std::make_shared<FakeDocking>(*robot_);
    auto made = NewGraphNavClient(
        ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), docking_.get(), Dial(), sourcer_, 0,
        [map = map_] { return map->SoftwareVersion(); }, log_);
    ASSERT_TRUE(made.has_value()) << made.error().what();
    // Ownership moves from the factory's pointer to recorder_. The cast gives the tests the
    // concrete class; if the factory built another type, recorder_ would be null.
    recorder_.reset(dynamic_cast<DefaultGraphNavClient*>(made->release()));
    recorder_->SetRedialClient(NewRedialClient([] {}, log_));
  }

  // Stores a map whose waypoints carry the given names (w0, w1, ...), the
  // given ones anchored at the origin.
  void StoreNamed(const std::vector<std::string>& names, const std::vector<std::string>& anchored = {}) {
    // The index makes the id and the list gives the name, so an empty string still adds a
    // waypoint: {"hall", ""} stores w0 and an unnamed w1.
    FullGraph full;
    full.Graph = std::make_shared<gn::Graph>();
    for (std::size_t i = 0; i < names.size(); ++i) {
      AddWaypoint(*full.Graph, "w" + std::to_string(i), "", names[i]);
    }
    for (const auto& id : anchored) {
      auto* anchor = full.Graph->mutable_anchoring()->add_anchors();
      // The anchor's x is the last digit of the id, "w3" lying at x = 3, which lets a test tell
      // from a pose which anchor was used. This works for ids of one digit; w13 would also lie at
      // 3.
      anchor->set_id(id);
      *anchor->mutable_seed_tform_waypoint() = PoseAt(static_cast<double>(id.back() - '0'), 0, 0);
    }
    ASSERT_TRUE(recorder_->StoreGraph(full).has_value());
  }

  std::shared_ptr<td::NavigationModel> nav_;
  std::shared_ptr<FakeDocking> docking_;
  // Declared after docking_ and therefore destroyed before it; the client holds only a raw pointer
  // to the docking client.
  std::unique_ptr<DefaultGraphNavClient> recorder_;
};

// Each row makes one start attempt on the same client and robot double, covering every way out of
// CanStartRecording that a working robot can give.
TEST_F(RecordingTest, AStartIsCheckedInOrderAndSendsOnlyPositiveFiducials) {
  gn::Graph with_map;
  AddWaypoint(with_map, "w1");
  gn::GetLocalizationStateResponse localised;
  localised.mutable_localization()->set_waypoint_id("w1");
  struct Case {
    std::string name;
    bool undocked;
    bool has_map;
    bool localised;
    std::string error;  // "" for a start
    // Whether the check gets as far as GetLocalizationState: not when docked, and not when the
    // robot has no map.
    bool asks_localisation;
  };
  // The docked row has a map and is localised, so being docked is the only thing that can refuse
  // it.
  const std::vector<Case> cases = {
      {"docked", false, true, true, "cannot start recording: cannot start recording while docked", false},
      {"not localised on the map", true, true, false, "cannot start recording: not localized in current graph", true},
      {"no map", true, false, false, "", false},
      {"localised on the map", true, true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    docking_->undocked = c.undocked;
    // An empty graph stands for a robot without a map, since the check looks for waypoints.
    map_->SetGraph(c.has_map ? with_map : gn::Graph{});
    nav_->SetLocalizationState(c.localised ? localised : gn::GetLocalizationStateResponse{});
    // The double keeps its calls across the rows, so each row compares with the counts taken
    // before its own attempt.
    const std::size_t starts = robot_->Calls(td::kRecordingStart).size();
    const std::size_t asked = robot_->Calls(td::kGraphNavGetLocalizationState).size();
    // Zero and negative ids must not reach the robot; of these three only 7 may.
    auto started = recorder_->StartRecordingMap(Context::Background(), {0, -3, 7});
    EXPECT_EQ(robot_->Calls(td::kGraphNavGetLocalizationState).size() - asked, c.asks_localisation ? 1u : 0u);
    if (!c.error.empty()) {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().what(), c.error);
      // A refusal must come before the start request, not after it.
      EXPECT_EQ(robot_->Calls(td::kRecordingStart).size(), starts);
      continue;
    }
    ASSERT_TRUE(started.has_value()) << started.error().what();
    gn::StartRecordingRequest request;
    ASSERT_TRUE(robot_->Calls(td::kRecordingStart).back().Request(request));
    ASSERT_EQ(request.require_fiducials_size(), 1);
    EXPECT_EQ(request.require_fiducials(0), 7);
    gn::SetRecordingEnvironmentRequest environment;
    ASSERT_TRUE(robot_->Calls(td::kRecordingSetEnvironment).back().Request(environment));
    EXPECT_EQ(environment.environment().waypoint_environment().client_metadata().client_id(), "tarvo-test");
    // False means loop closure stays on for an ordinary recording.
    EXPECT_FALSE(environment.environment().waypoint_environment().loop_closure_settings().disable_loop_closure());
  }
}

// Three not ready answers are queued, so requests go out at 1, 2, 3 and 4 s and the fourth is
// answered with OK.
TEST_F(RecordingTest, AStopAsksAgainEachSecondWhileTheMapIsNotReady) {
  ScopedManualClock clock;
  for (int i = 0; i < 3; ++i) {
    nav_->QueueStopRecordingStatus(gn::StopRecordingResponse::STATUS_NOT_READY_YET);
  }
  // Read after the manual clock is in place, so that it can be compared with the arrival times of
  // the calls.
  const auto started = core::WallClock::now();
  auto stopped = gn::StopRecordingResponse{};
  // StopRecordingMap blocks on the clock, so it has to run while the clock is being moved. The
  // lambda returns a plain Status and passes the response out through stopped.
  const Status result = RunAdvancing(clock, [&](const Context& ctx) -> Status {
    auto r = recorder_->StopRecordingMap(ctx);
    if (!r) {
      return Fail(std::move(r.error()));
    }
    stopped = *r;
    return Ok();
  });
  ASSERT_TRUE(result.has_value()) << result.error().what();
  EXPECT_EQ(stopped.status(), gn::StopRecordingResponse::STATUS_OK);
  const auto calls = robot_->Calls(td::kRecordingStop);
  ASSERT_EQ(calls.size(), 4u);
  // Four seconds for four requests shows that the first one waits too; asking at once would give 3
  // s. The rounding ignores differences below half a second.
  EXPECT_EQ(std::chrono::round<std::chrono::seconds>(calls.back().arrival - started), 4s);

  // A status that is neither OK nor not ready must end the call after one request, which brings
  // the total from 4 to 5.
  nav_->QueueStopRecordingStatus(gn::StopRecordingResponse::STATUS_UNKNOWN);
  const Status refused = RunAdvancing(clock, [&](const Context& ctx) -> Status {
    auto r = recorder_->StopRecordingMap(ctx);
    // Both branches of the conditional need one type, hence the explicit Status around the
    // failure.
    return r ? Ok() : Status(Fail(std::move(r.error())));
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "failed to stop recording; status: STATUS_UNKNOWN");
  EXPECT_EQ(robot_->Calls(td::kRecordingStop).size(), 5u);
}

TEST_F(RecordingTest, TheAutomaticStartRetriesEachSecondUntilItSucceedsOrItsContextEnds) {
  ScopedManualClock clock;
  // Docked, so every attempt fails in CanStartRecording and no start request is sent.
  docking_->undocked = false;
  std::optional<gn::StartRecordingResponse> response;
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    response = recorder_->AutomaticallyStartRecordingMap(Context::Background());
    done = true;
  });
  // Two intervals pass while docked. However many attempts they set off, none may reach
  // StartRecording.
  clock.Advance(1s);
  clock.Advance(1s);
  EXPECT_TRUE(robot_->Calls(td::kRecordingStart).empty());
  // Changed while the task is running; the next attempt sees it and succeeds.
  docking_->undocked = true;
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }));
  // The response is an ordinary variable written by the task, so the task is stopped before it is
  // read.
  tasks.stop();
  ASSERT_TRUE(response.has_value());
  // The loop ends with its first success; a second start request would mean it went on.
  EXPECT_EQ(robot_->Calls(td::kRecordingStart).size(), 1u);

  // Docked again, so that cancelling is the only way out of the loop.
  docking_->undocked = false;
  auto [ctx, cancel] = WithCancel(Context::Background());
  done = false;
  core::TaskGroup again;
  // The task gets its own copy of the context, while response and done are shared by reference.
  again.spawn([&, ctx = ctx](const Context&) {
    response = recorder_->AutomaticallyStartRecordingMap(ctx);
    done = true;
  });
  clock.Advance(1s);
  cancel();
  // The clock is not moved after the cancel: ending the context alone must wake the wait.
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 5s));
  again.stop();
  // The response still held the first run's value, so finding it empty proves that the second run
  // returned nullopt.
  EXPECT_FALSE(response.has_value());
}

TEST_F(RecordingTest, AWaypointNeedsANameAndSendsItsAnnotations) {
  // A default request has an empty name and must be refused without a call to the robot.
  auto unnamed = recorder_->CreateWaypoint(Context::Background(), {});
  ASSERT_FALSE(unnamed.has_value());
  EXPECT_EQ(unnamed.error().what(), "invalid request: waypoint name is empty");
  EXPECT_TRUE(robot_->Calls(td::kRecordingCreateWaypoint).empty());

  // Of the fiducials 3 and 0 only 3 is sent, as with the start request.
  auto made = recorder_->CreateWaypoint(Context::Background(),
                                        {.WaypointName = "gate", .RequiredFiducials = {3, 0}, .DisableLoopClosure = true});
  ASSERT_TRUE(made.has_value()) << made.error().what();
  gn::CreateWaypointRequest request;
  ASSERT_TRUE(robot_->Calls(td::kRecordingCreateWaypoint).back().Request(request));
  EXPECT_EQ(request.waypoint_name(), "gate");
  EXPECT_EQ(request.recording_environment().waypoint_environment().name(), "gate");
  EXPECT_TRUE(request.recording_environment().waypoint_environment().loop_closure_settings().disable_loop_closure());
  ASSERT_EQ(request.require_fiducials_size(), 1);
  EXPECT_EQ(request.require_fiducials(0), 3);

  // The call itself succeeds here; only the status in the answer refuses the waypoint.
  nav_->SetCreateWaypointStatus(gn::CreateWaypointResponse::STATUS_UNKNOWN);
  auto refused = recorder_->CreateWaypoint(Context::Background(), {.WaypointName = "gate"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "not ok status received creating waypoint; status: STATUS_UNKNOWN");
}

// Prep pose, its waypoint, the environment without loop closure, the dock,
// its waypoint, the stop: in that order.
TEST_F(RecordingTest, DockingAndFinishingRecordsBothDockWaypointsInOrder) {
  ScopedManualClock clock;
  // Something has to be recording for the final stop to end; the flag is checked again after the
  // run.
  nav_->SetRecording(true);
  // Calls made while the fixture was set up are left out of the steps.
  const std::size_t before = robot_->Calls().size();
  // Only the stop at the end waits on the clock; without advancing it the call would not return.
  const Status result = RunAdvancing(clock, [&](const Context& ctx) { return recorder_->DockAndFinishRecording(ctx, 5); });
  ASSERT_TRUE(result.has_value()) << result.error().what();
  std::vector<std::string> steps;
  const auto calls = robot_->Calls();
  const auto walks = docking_->Walks();
  std::size_t w = 0;
  // Merges the robot's calls and the walks into one list of steps. The index runs one past the
  // last call so that a walk noted after all calls is still picked up; the break below then keeps
  // calls[i] in range.
  for (std::size_t i = before; i <= calls.size(); ++i) {
    // A walk noted with count i happened before calls[i], so it goes in first. The inner loop
    // takes several walks with the same count in their own order.
    while (w < walks.size() && walks[w].first == i) {
      steps.push_back(walks[w++].second);
    }
    if (i == calls.size()) {
      break;
    }
    const auto& call = calls[i];
    // Calls of other methods are passed over, so further robot calls between the steps do not
    // disturb the expected list.
    if (call.method == td::kRecordingCreateWaypoint) {
      gn::CreateWaypointRequest request;
      ASSERT_TRUE(call.Request(request));
      steps.push_back("waypoint " + request.waypoint_name());
      EXPECT_EQ(request.require_fiducials_size(), 1);
      EXPECT_TRUE(request.recording_environment().waypoint_environment().loop_closure_settings().disable_loop_closure());
    } else if (call.method == td::kRecordingSetEnvironment) {
      gn::SetRecordingEnvironmentRequest request;
      ASSERT_TRUE(call.Request(request));
      steps.push_back(request.environment().waypoint_environment().loop_closure_settings().disable_loop_closure()
                          ? "environment without loop closure"
                          : "environment");
    } else if (call.method == td::kRecordingStop) {
      steps.push_back("stop");
    }
  }
  EXPECT_EQ(steps, (std::vector<std::string>{"prep pose 5", "waypoint Dock 5 Prep Pose",
                                             "environment without loop closure", "dock 5", "waypoint Dock 5", "stop"}));
  EXPECT_FALSE(nav_->Recording());

  // No dock given, none configured, none in the map: nothing moves.
  StoreNamed({"hall"});
  // This fails before the first wait, so it needs no advancing clock.
  const auto failed = recorder_->DockAndFinishRecording(Context::Background(), 0);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "error finding dock id in graphnav graph: no dock found in graph");
  // Still the two walks of the first run: the failed one sent the robot nowhere.
  EXPECT_EQ(docking_->Walks().size(), 2u);
}

TEST_F(RecordingTest, TheMapsFirstDockPrepWaypointNamesTheDock) {
  // No graph stored at all is a different error from a stored graph without a dock, which the last
  // row below covers.
  auto none = recorder_->FindDockingStationId();
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "graph not loaded");
  struct Case {
    std::vector<std::string> names;
    std::string found;  // the id, or the error
  };
  // The first row finds 5 inside a longer name and prefers it to the later 7. The third shows
  // names that do not count: no number, no "Prep Pose", and a number too large for 32 bits, which
  // is passed over and not cut short.
  for (const Case& c : std::vector<Case>{
           {{"hall", "Old Dock 5 Prep Pose 2", "Dock 7 Prep Pose"}, "5"},
           {{"Dock 12 Prep Pose", "Dock 12 Prep Pose"}, "12"},
           {{"Dock x Prep Pose", "Dock 5", "Dock 99999999999 Prep Pose"}, "no dock found in graph"},
           {{}, "no dock found in graph"},
       }) {
    StoreNamed(c.names);
    auto found = recorder_->FindDockingStationId();
    // Id and error are compared as text, so one expected string serves both outcomes.
    EXPECT_EQ(found ? std::to_string(*found) : found.error().what(), c.found);
  }
}

TEST_F(RecordingTest, ThePrepPoseComesFromTheLastNamedWaypointElseTheDocksFiducial) {
  // w0 and w2 both name dock 5 and lie at x = 0 and x = 2, so the result tells which one won: here
  // the last, whereas FindDockingStationId takes the first. "Dock 15" at x = 1 must not match dock
  // 5.
  StoreNamed({"Dock 5 Prep Pose", "Dock 15 Prep Pose", "Dock 5 Prep Pose"}, {"w0", "w1", "w2"});
  auto pose = recorder_->GetDockPrepPoseAnchor(5);
  ASSERT_TRUE(pose.has_value()) << pose.error().what();
  EXPECT_EQ(pose->position().x(), 2);  // w2's anchor

  // The prep waypoint without an anchor: the dock's fiducial at the origin.
  FullGraph full;
  full.Graph = std::make_shared<gn::Graph>();
  AddWaypoint(*full.Graph, "w0", "", "Dock 5 Prep Pose");
  auto* object = full.Graph->mutable_anchoring()->add_objects();
  // The fiducial is looked up among the anchored objects by the dock's number as text.
  object->set_id("5");
  *object->mutable_seed_tform_object() = PoseAt(0, 0, 0);
  ASSERT_TRUE(recorder_->StoreGraph(full).has_value());
  pose = recorder_->GetDockPrepPoseAnchor(5);
  ASSERT_TRUE(pose.has_value()) << pose.error().what();
  EXPECT_NEAR(pose->position().x(), 0, 1e-12);
  EXPECT_NEAR(pose->position().y(), 0, 1e-12);
  // With the fiducial at the origin the result is the offset itself: 2 along the fiducial's z
  // axis.
  EXPECT_NEAR(pose->position().z(), 2.0, 1e-12);
  // The quaternion (x, y, z, w) = (√½, 0, √½, 0) has length 1, and w = 0 makes it a half turn,
  // about the diagonal between x and z. It carries the x axis onto z and turns y round.
  EXPECT_NEAR(pose->rotation().x(), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(pose->rotation().y(), 0, 1e-12);
  EXPECT_NEAR(pose->rotation().z(), std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(pose->rotation().w(), 0, 1e-12);

  // Dock 6 has neither a named waypoint nor a fiducial, so both ways to a pose fail.
  auto missing = recorder_->GetDockPrepPoseAnchor(6);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().what(), "unable to find dock fiducial in world object anchors");
}

// A running recording is stopped first; the walk is a renewed navigation
// to the prep pose with the dock's travel parameters, stopped at the goal.
TEST_F(RecordingTest, NavigatingNextToADockStopsARecordingThenWalksToThePrepPose) {
  // The dock's waypoint is the fourth, w3, anchored at x = 3; the goal of the walk is recognised
  // by that value.
  StoreNamed({"hall", "", "", "Dock 5 Prep Pose"}, {"w3"});
  nav_->SetRecording(true);
  gn::NavigationFeedbackResponse reached;
  reached.set_status(gn::NavigationFeedbackResponse::STATUS_REACHED_GOAL);
  // The feedback reports the goal as reached, which lets the navigation end.
  nav_->SetFeedback(reached);
  ScopedManualClock clock;
  // With id 0 the dock has to come from the stored map, here 5.
  const Status result = RunAdvancing(clock, [&](const Context& ctx) { return recorder_->NavigateNextToDock(ctx, 0); });
  ASSERT_TRUE(result.has_value()) << result.error().what();
  EXPECT_FALSE(nav_->Recording());
  const auto commands = nav_->Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].seed_tform_goal().position().x(), 3);
  EXPECT_EQ(commands[0].travel_params().feature_quality_tolerance(),
            gn::TravelParams::TOLERANCE_IGNORE_POOR_FEATURE_QUALITY);
  EXPECT_EQ(commands[0].travel_params().blocked_path_wait_time().seconds(), 20);
  EXPECT_FALSE(commands[0].has_goal_waypoint_rt_seed_ewrt_seed_tolerance());
  // The stop was answered before the walk was sent (the double records a
  // call before it answers it; the manual clock stands still, so the two
  // arrival times may be equal).
  const auto calls = robot_->Calls();
  // -1 stands for not found. Taking the last stop and the first walk makes the comparison strict:
  // every stop has to come before any walk.
  int last_stop = -1;
  int first_walk = -1;
  for (int i = 0; i < static_cast<int>(calls.size()); ++i) {
    if (calls[i].method == td::kRecordingStop) {
      last_stop = i;
    }
    if (calls[i].method == td::kGraphNavNavigateToAnchor && first_walk < 0) {
      first_walk = i;
    }
  }
  // Without this check a missing stop, -1, would pass as earlier than the walk. A missing walk
  // fails the next line, as no index of a stop is below -1.
  ASSERT_GE(last_stop, 0);
  EXPECT_LT(last_stop, first_walk);

  // An override keeps its cause for the docking client.
  gn::NavigationFeedbackResponse overridden;
  overridden.set_status(gn::NavigationFeedbackResponse::STATUS_COMMAND_OVERRIDDEN);
  nav_->SetFeedback(overridden);
  const Status taken = RunAdvancing(clock, [&](const Context& ctx) { return recorder_->NavigateNextToDock(ctx, 5); });
  ASSERT_FALSE(taken.has_value());
  // The error is tested by its cause and not by its text, so wrapping it on the way is allowed.
  EXPECT_TRUE(taken.error().is(ErrCommandOverridden));
}

}  // namespace
}  // namespace tarvo::spot
