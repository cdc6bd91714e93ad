// The Autowalk client on the GraphNav and mission clients of the robot
// double, both groups in one temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "bosdyn/api/graph_nav/map.pb.h"
#include "internal/spot/client/autowalk/autowalk_client.h"
#include "internal/spot/client/graphnav/graphnav_client.h"
#include "internal/spot/client/missions/mission_robot_test_util.h"
#include "testing/spot/robot_double_graphnav.h"

namespace tarvo::spot::testing {

class AutowalkTest : public MissionTest {
 protected:
  void SetUp() override {
    MissionTest::SetUp();
    ASSERT_FALSE(HasFailure());
    map_ = tarvo::testing::GraphNavModel::Install(*robot_);
    map_->SetSoftwareVersion(4, 1, 0);
    auto graphnav = NewGraphNavClient(
        ctx_, "tarvo-test", lease_.get(), time_.get(), client_.get(), nullptr, Dial(), sourcer_, 0,
        [map = map_] { return map->SoftwareVersion(); }, log_);
    ASSERT_TRUE(graphnav.has_value()) << graphnav.error().what();
    graphnav_ = std::move(*graphnav);
    graphnav_->SetRedialClient(NewRedialClient([] {}, log_));
    graphnav_->SetIsIdleFunc([] { return true; });
    autowalk_ = NewAutowalkClient(missions_.get(), graphnav_.get(), sourcer_, kSavedAutowalksPublishPeriod, log_);
  }
  void TearDown() override {
    autowalk_.reset();
    graphnav_.reset();
    MissionTest::TearDown();
  }

  // A map of one waypoint named after the walk, and its mission, on the
  // double.
  void PutWalkOnRobot(const std::string& name) {
    bosdyn::api::graph_nav::Graph graph;
    auto* waypoint = graph.add_waypoints();
    waypoint->set_id("w-" + name);
    map_->SetGraph(graph);
    runner_->LoadMission(Mission(name, {"step"}));
  }

  std::shared_ptr<tarvo::testing::GraphNavModel> map_;
  std::unique_ptr<GraphNavClient> graphnav_;
  std::unique_ptr<AutowalkClient> autowalk_;
};

}  // namespace tarvo::spot::testing
