// The publishing tasks on the robot double and the manual clock: ticks one
// period after the start, nothing asked of the robot for topics nobody
// watches, the values of an empty store, the localisation topics with the
// anchor odometry, and the periodic download.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"
#include "testing/spot/robot_double_navigation.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace td = tarvo::testing;

class PublishingTest : public GraphNavTest {
 protected:
  void SetUp() override {
    GraphNavTest::SetUp();
    ASSERT_FALSE(HasFailure());
    nav_ = td::NavigationModel::Install(*robot_);
  }
  void TearDown() override {
    Stop();
    GraphNavTest::TearDown();
  }

  void Start(std::chrono::nanoseconds download_interval) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    tasks_.spawn([this, ctx = ctx, download_interval](const Context&) {
      graphnav_->PublishGraphInfo(ctx, download_interval);
      returned_ = true;
    });
  }
  void Stop() {
    cancel_();
    tasks_.wait();
  }

  // Moves the clock by step, count times, letting the double answer.
  void Advance(ScopedManualClock& clock, std::chrono::nanoseconds step, int count) {
    for (int i = 0; i < count; ++i) {
      (void)Eventually([&] { return robot_->Answering() == 0; }, 200ms);
      clock.Advance(step);
    }
    (void)Eventually([&] { return robot_->Answering() == 0; }, 200ms);
  }

  std::size_t Downloads() const { return robot_->Calls(td::kGraphNavDownloadGraphStreaming).size(); }

  std::shared_ptr<td::NavigationModel> nav_;
  core::TaskGroup tasks_;
  CancelFunc cancel_;
  std::atomic<bool> returned_{false};
};

// Nobody subscribed: only the periodic download reaches the robot, every
// 10 s when no period (or one of 0) is given, the first one period after
// the start. The tasks end with their context and the call returns.
TEST_F(PublishingTest, WithoutSubscribersOnlyThePeriodicDownloadAsksTheRobot) {
  ScopedManualClock clock;
  gn::Graph graph;
  AddWaypoint(graph, "w1");
  map_->SetGraph(graph);
  Start(0s);
  Advance(clock, 100ms, 99);
  EXPECT_EQ(Downloads(), 0u);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return graphnav_->GetNumWaypoints() == 1; }));
  EXPECT_EQ(Downloads(), 1u);
  Advance(clock, 1s, 9);
  EXPECT_EQ(Downloads(), 1u);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return Downloads() == 2; }, 2s));
  for (const auto& call : robot_->Calls()) {
    if (call.method.starts_with("/bosdyn.api.graph_nav.")) {
      EXPECT_EQ(call.method, td::kGraphNavDownloadGraphStreaming);
    }
  }
  EXPECT_EQ(log_out_->count("no graph loaded on spot"), 0u);
  cancel_();
  ASSERT_TRUE(Eventually([&] { return returned_.load(); }, 5s));
}

TEST_F(PublishingTest, AnEmptyStorePublishesNullZeroAndEmptyCollectionsOnePeriodAfterTheStart) {
  ScopedManualClock clock;
  for (auto topic : {kGraphTopic, kWaypointsTopic, kGraphGeojsonTopic, kIsRecordingMapTopic}) {
    sourcer_->Subscribe(std::string(topic));
  }
  Start(1h);
  Advance(clock, 100ms, 9);
  EXPECT_TRUE(sourcer_->On(kGraphTopic).empty());
  ASSERT_TRUE(AdvanceUntil(clock, [&] {
    return !sourcer_->On(kIsRecordingMapTopic).empty() && !sourcer_->On(kGraphGeojsonTopic).empty() &&
           !sourcer_->On(kWaypointsTopic).empty();
  }));
  ASSERT_FALSE(sourcer_->On(kGraphTopic).empty());
  EXPECT_TRUE(sourcer_->On(kGraphTopic)[0].is_null());
  EXPECT_EQ(sourcer_->On(kWaypointsTopic)[0], 0);
  EXPECT_EQ(sourcer_->On(kGraphGeojsonTopic)[0]["features"], nlohmann::json::array());
  EXPECT_EQ(sourcer_->On(kIsRecordingMapTopic)[0], false);
  EXPECT_TRUE(robot_->Calls(td::kGraphNavGetLocalizationState).empty());
  EXPECT_TRUE(robot_->Calls(td::kGraphNavNavigationFeedback).empty());
}

// A subscriber of the remaining route alone keeps the graph's feature
// indexes current, but nothing goes out on the graph's GeoJSON.
TEST_F(PublishingTest, ARemainingRouteSubscriberKeepsTheIndexesWithoutSendingTheGraph) {
  ScopedManualClock clock;
  FullGraph full;
  full.Graph = std::make_shared<gn::Graph>();
  AddWaypoint(*full.Graph, "w1");
  ASSERT_TRUE(graphnav_->StoreGraph(full).has_value());
  gn::Route route;
  route.add_waypoint_id("w1");
  EXPECT_FALSE(graphnav_->ConvertRemainingRouteToGeojson(&route).has_value());
  sourcer_->Subscribe(std::string(kRemainingRouteGeojsonTopic));
  Start(1h);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return graphnav_->ConvertRemainingRouteToGeojson(&route).has_value(); }));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kRemainingRouteGeojsonTopic).size() >= 2; }));
  EXPECT_TRUE(sourcer_->On(kGraphGeojsonTopic).empty());
}

TEST_F(PublishingTest, TheLocalisationTopicsFollowTheStateAndTheOdometryCountsOnlyWhatItSends) {
  ScopedManualClock clock;
  gn::GetLocalizationStateResponse localised;
  *localised.mutable_localization()->mutable_waypoint_tform_body() = PoseAt(0, 0, 0);
  *localised.mutable_localization()->mutable_seed_tform_body() = PoseAt(1, 2, 3);
  *localised.mutable_robot_kinematics()->mutable_acquisition_timestamp() =
      google::protobuf::util::TimeUtil::SecondsToTimestamp(42);
  nav_->SetLocalizationState(localised);
  sourcer_->Subscribe(std::string(kIsSpotLostTopic));
  Start(1h);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return !sourcer_->On(kIsSpotLostTopic).empty(); }));
  EXPECT_EQ(sourcer_->On(kIsSpotLostTopic)[0], false);
  EXPECT_TRUE(sourcer_->On(kRosAnchorTopic).empty());

  sourcer_->Subscribe(std::string(kRosAnchorTopic));
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kRosAnchorTopic).size() >= 2; }));
  const auto odometry = sourcer_->On(kRosAnchorTopic);
  EXPECT_EQ(odometry[0]["header"]["seq"], 0);
  EXPECT_EQ(odometry[1]["header"]["seq"], 1);
  EXPECT_EQ(odometry[0]["header"]["frame_id"], "seed");
  EXPECT_EQ(odometry[0]["header"]["stamp"]["sec"], 42);
  EXPECT_EQ(odometry[0]["child_frame_id"], "body");
  EXPECT_EQ(odometry[0]["pose"]["pose"]["position"]["z"], 3);
  EXPECT_EQ(odometry[0]["twist"]["twist"]["linear"]["x"], 0);
  EXPECT_EQ(sourcer_->MetadataOn(kRosAnchorTopic)[0].at("ros.type"), "nav_msgs/Odometry");

  // Not localised: lost, and no odometry (so no number is used up).
  Stop();
  nav_->SetLocalizationState({});
  const std::size_t sent = sourcer_->On(kRosAnchorTopic).size();
  const std::size_t lost_before = sourcer_->On(kIsSpotLostTopic).size();
  Start(1h);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kIsSpotLostTopic).size() > lost_before + 1; }));
  EXPECT_EQ(sourcer_->On(kIsSpotLostTopic).back(), true);
  EXPECT_EQ(sourcer_->On(kRosAnchorTopic).size(), sent);
  // A pose the odometry cannot carry: nothing sent, no number used up.
  gn::GetLocalizationStateResponse broken = localised;
  broken.mutable_localization()->mutable_seed_tform_body()->mutable_position()->set_x(std::nan(""));
  nav_->SetLocalizationState(broken);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return log_out_->count("failed to create a ros odom message") >= 2; }));
  EXPECT_EQ(sourcer_->On(kRosAnchorTopic).size(), sent);
  nav_->SetLocalizationState(localised);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kRosAnchorTopic).size() > sent; }));
  EXPECT_EQ(sourcer_->On(kRosAnchorTopic)[sent]["header"]["seq"], static_cast<int>(sent));

  // Both poses, but the lost detector says lost.
  gn::GetLocalizationStateResponse lost = localised;
  lost.mutable_lost_detector_state()->set_is_lost(true);
  nav_->SetLocalizationState(lost);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return sourcer_->On(kIsSpotLostTopic).back() == true; }));
}

// A downloaded graph whose anchor names no waypoint keeps the stored graph.
TEST_F(PublishingTest, AGraphThatCannotBeStoredKeepsTheEarlierOne) {
  ScopedManualClock clock;
  gn::Graph good;
  AddWaypoint(good, "w1");
  map_->SetGraph(good);
  Start(1s);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return graphnav_->GetNumWaypoints() == 1; }));
  gn::Graph bad;
  AddWaypoint(bad, "w1");
  AddWaypoint(bad, "w2");
  bad.mutable_anchoring()->add_anchors()->set_id("ghost");
  map_->SetGraph(bad);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return log_out_->count("failed to download graph and update storage") >= 2; }));
  EXPECT_EQ(graphnav_->GetNumWaypoints(), 1u);
  EXPECT_GE(log_out_->count("no waypoint found for anchor: ghost"), 2u);
}

}  // namespace
}  // namespace tarvo::spot
