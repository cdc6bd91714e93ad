// Localisation requests and their confirmation on the robot double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"
#include "testing/spot/robot_double_navigation.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace td = tarvo::testing;
using Init = gn::SetLocalizationRequest;


// Works on two separate sides: StoreAnchors fills the client's own stored map, from which guesses
// are built, while nav_ scripts what the robot double answers.
class LocalizationTest : public GraphNavTest {
 protected:
  void SetUp() override {
    GraphNavTest::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so this check is what
    // stops the set-up here. The model is installed on robot_, which the base must have created
    // first.
    ASSERT_FALSE(HasFailure());
    nav_ = td::NavigationModel::Install(*robot_);
  }

  // A stored map whose anchors are at the given poses, named a0, a1, ...
  void StoreAnchors(const std::vector<bosdyn::api::SE3Pose>& poses) {
    // Builds a fresh graph on each call, so a test can call it again to replace the earlier
    // anchors. The index in each id is the scan order, which decides ties.
    FullGraph full;
    full.Graph = std::make_shared<gn::Graph>();
    for (std::size_t i = 0; i < poses.size(); ++i) {
      const std::string id = "a" + std::to_string(i);
      AddWaypoint(*full.Graph, id);
      auto* anchor = full.Graph->mutable_anchoring()->add_anchors();
      anchor->set_id(id);
      *anchor->mutable_seed_tform_waypoint() = poses[i];
    }
    ASSERT_TRUE(graphnav_->StoreGraph(full).has_value());
  }

  // The pose values are irrelevant, because the client looks only at presence. The two variants
  // differ in the lost flag alone.
  static gn::GetLocalizationStateResponse Localised(bool lost) {
    gn::GetLocalizationStateResponse state;
    *state.mutable_localization()->mutable_waypoint_tform_body() = PoseAt(0, 0, 0);
    *state.mutable_localization()->mutable_seed_tform_body() = PoseAt(0, 0, 0);
    if (lost) {
      state.mutable_lost_detector_state()->set_is_lost(true);
    }
    return state;
  }

  std::shared_ptr<td::NavigationModel> nav_;
};

TEST_F(LocalizationTest, TheFiducialOptionAndTheFormOfTheGuessFollowTheParameters) {
  // sin 45° = cos 45° = √0.5, so z = w = h is a quarter turn about z.
  const double h = std::sqrt(0.5);
  // a0 and a1 are both 1 from the origin, which sets up the tie. From (4, 0, 0), a2 is 1 away, a0
  // is 3 and a1 is 5.
  StoreAnchors({PoseAt(1, 0, 0, h, h), PoseAt(-1, 0, 0), PoseAt(5, 0, 0)});
  struct Case {
    std::string name;
    LocalizationParams params;
    Init::FiducialInit init;
    int fiducial;
    std::string guess_waypoint;  // "" for no guess
  };
  // w9 is not among the stored waypoints, yet the waypoint form accepts it. With the rotation
  // zeroed the same id is ignored: the guess is either absent or the anchor nearest the seed pose.
  const std::vector<Case> cases = {
      {"nothing given", {}, Init::FIDUCIAL_INIT_NEAREST, 0, ""},
      {"ignoring fiducials wins over an id", {.IgnoreFiducials = true, .FiducialId = 5},
       Init::FIDUCIAL_INIT_NO_FIDUCIAL, 0, ""},
      {"a fiducial id", {.FiducialId = 7}, Init::FIDUCIAL_INIT_SPECIFIC, 7, ""},
      {"a negative id is the nearest", {.FiducialId = -2}, Init::FIDUCIAL_INIT_NEAREST, 0, ""},
      {"waypoint form", {.WaypointPose = PoseAt(0, 0, 0), .WaypointID = "w9"}, Init::FIDUCIAL_INIT_NEAREST, 0, "w9"},
      {"waypoint pose without rotation and no anchor pose",
       {.WaypointPose = PoseAt(0, 0, 0, 0, 0), .WaypointID = "w9"},
       Init::FIDUCIAL_INIT_NEAREST,
       0,
       ""},
      {"waypoint pose without rotation falls back to the seed form",
       {.AnchorPose = PoseAt(4, 0, 0), .WaypointPose = PoseAt(0, 0, 0, 0, 0), .WaypointID = "w9"},
       Init::FIDUCIAL_INIT_NEAREST,
       0,
       "a2"},
      {"equal distances keep the earlier anchor", {.AnchorPose = PoseAt(0, 0, 0)}, Init::FIDUCIAL_INIT_NEAREST, 0,
       "a0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = graphnav_->BuildSetLocalizationRequest(c.params);
    ASSERT_TRUE(request.has_value()) << request.error().what();
    EXPECT_TRUE(request->do_ambiguity_check());
    EXPECT_EQ(request->fiducial_init(), c.init);
    EXPECT_EQ(request->use_fiducial_id(), c.fiducial);
    // Presence is checked apart from the id, since reading an unset guess yields a default message
    // whose empty id would match a case without a guess.
    EXPECT_EQ(request->has_initial_guess(), !c.guess_waypoint.empty());
    EXPECT_EQ(request->initial_guess().waypoint_id(), c.guess_waypoint);
  }
}

// The seed form gives the body's pose in the closest waypoint's frame:
// inverse(seed_tform_waypoint) × seed_tform_body.
TEST_F(LocalizationTest, ASeedPoseIsTurnedIntoTheClosestWaypointsFrame) {
  const double h = std::sqrt(0.5);
  // The body at (1, 1, 0) is about 11.3 from a0 and 1 from a1, so the second anchor has to replace
  // the first.
  StoreAnchors({PoseAt(9, 9, 0), PoseAt(1, 0, 0, h, h)});
  auto request = graphnav_->BuildSetLocalizationRequest({.AnchorPose = PoseAt(1, 1, 0)});
  ASSERT_TRUE(request.has_value()) << request.error().what();
  const auto& guess = request->initial_guess();
  EXPECT_EQ(guess.waypoint_id(), "a1");
  // The body lies at offset (0, 1, 0) from a1 in the seed frame. Undoing a1's quarter turn maps
  // that to (1, 0, 0).
  EXPECT_NEAR(guess.waypoint_tform_body().position().x(), 1, 1e-9);
  EXPECT_NEAR(guess.waypoint_tform_body().position().y(), 0, 1e-9);
  // A quarter turn back about z (q and -q are the same rotation).
  const auto& q = guess.waypoint_tform_body().rotation();
  EXPECT_NEAR(std::abs(q.z()), h, 1e-9);
  // The product has the same sign for q and -q: h · -h = -0.5 for the backward turn, where a
  // forward one would give +0.5. Together with the magnitude check above it fixes the direction.
  EXPECT_NEAR(q.z() * q.w(), -0.5, 1e-9);
  EXPECT_EQ(guess.seed_tform_body().position().y(), 1);
  EXPECT_TRUE(guess.has_timestamp());

  // A map without anchors cannot take a seed pose.
  StoreAnchors({});
  // The empty list stored a graph that exists but has no anchors, so this exercises the empty scan
  // rather than the null graph.
  auto none = graphnav_->BuildSetLocalizationRequest({.AnchorPose = PoseAt(1, 1, 0)});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().what(), "no anchors found in map; unable to find closest waypoint ID to given anchor pose");
}

// The state is asked only after the 10 s settle, and confirms only with
// both poses and not lost.
TEST_F(LocalizationTest, ALocalisationSettlesTenSecondsThenNeedsBothPosesAndNotLost) {
  struct Case {
    std::string name;
    gn::GetLocalizationStateResponse state;
    std::string error;  // "" for success
  };
  // Only the seed pose is set, so has_waypoint_tform_body() is false and confirmation fails.
  gn::GetLocalizationStateResponse one_pose;
  *one_pose.mutable_localization()->mutable_seed_tform_body() = PoseAt(0, 0, 0);
  const std::vector<Case> cases = {
      {"localised", Localised(false), ""},
      {"lost", Localised(true), "localization failed; no transform in localization state"},
      {"one pose", one_pose, "localization failed; no transform in localization state"},
      {"no localisation", {}, "localization failed; no transform in localization state"},
  };
  // Drives the settle by hand, so four cases need not spend forty real seconds waiting.
  ScopedManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nav_->SetLocalizationState(c.state);
    // The double's call list keeps growing across the cases, so each case compares against the
    // count it started with.
    const std::size_t asked = robot_->Calls(td::kGraphNavGetLocalizationState).size();
    // The call blocks in the settle, so the clock has to move while it runs.
    const Status result = RunAdvancing(clock, [&](const Context& ctx) { return graphnav_->LocalizeToNearestFiducial(ctx); });
    EXPECT_EQ(result.has_value(), c.error.empty());
    // The EXPECT above doesn't end the case, so the second condition keeps error() from being read
    // on a success.
    if (!c.error.empty() && !result) {
      EXPECT_EQ(result.error().what(), c.error);
    }
    const auto set = robot_->Calls(td::kGraphNavSetLocalization).back();
    const auto states = robot_->Calls(td::kGraphNavGetLocalizationState);
    // Exactly one more state request also guarantees that back() below has an element.
    ASSERT_EQ(states.size(), asked + 1);
    EXPECT_GE(states.back().arrival - set.arrival, 10s);
  }
  // LocalizeToNearestFiducial fills in its own request, so the table test of
  // BuildSetLocalizationRequest doesn't cover this option.
  EXPECT_EQ(nav_->LocalizationRequests().back().fiducial_init(), Init::FIDUCIAL_INIT_NEAREST);
}

// The two refusals run directly on the test thread because they return before the settle. The
// cancelled run blocks in it and needs a task of its own.
TEST_F(LocalizationTest, ARefusalOrACancelledSettleNeverAsksForTheState) {
  ScopedManualClock clock;
  gn::SetLocalizationResponse answer;
  answer.set_status(gn::SetLocalizationResponse::STATUS_ROBOT_IMPAIRED);
  // The impaired status itself is left unset, which is why the expected text names the enum's zero
  // value before the fault message.
  answer.mutable_impaired_state()->add_service_faults()->set_error_message("lidar");
  nav_->SetLocalizationAnswer(answer);
  auto impaired = graphnav_->Localize(Context::Background(), {});
  ASSERT_FALSE(impaired.has_value());
  EXPECT_EQ(impaired.error().what(), "impaired status received: IMPAIRED_STATUS_UNKNOWN; service fault: lidar");
  // The impaired state is still in the answer, but the status alone selects the error text, so the
  // fault no longer appears.
  answer.set_status(gn::SetLocalizationResponse::STATUS_UNKNOWN);
  nav_->SetLocalizationAnswer(answer);
  auto refused = graphnav_->Localize(Context::Background(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "received not ok status from set localization request; status: STATUS_UNKNOWN");

  answer.set_status(gn::SetLocalizationResponse::STATUS_OK);
  nav_->SetLocalizationAnswer(answer);
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result = Ok();
  // Set after result is written, so once the test sees true it can read result without a race.
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  // The task's own context is ignored; the localisation ends through the cancellable ctx, copied
  // into the lambda.
  tasks.spawn([&, ctx = ctx](const Context&) {
    result = graphnav_->Localize(ctx, {});
    done = true;
  });
  // Each refusal above already made one call, so the third marks this run's request reaching the
  // robot.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return robot_->Calls(td::kGraphNavSetLocalization).size() == 3; }));
  // Five seconds is half the settle, so this step alone can't complete it before the cancel.
  clock.Advance(5s);
  cancel();
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 5s));
  tasks.stop();
  ASSERT_FALSE(result.has_value());
  // The caller gets the context's own error, not a localisation failure.
  EXPECT_TRUE(result.error().is(core::ErrCanceled));
  // Covers the whole test: neither refusal nor the cancelled run got as far as asking for the
  // state.
  EXPECT_TRUE(robot_->Calls(td::kGraphNavGetLocalizationState).empty());
}

}  // namespace
}  // namespace tarvo::spot
