// The Spot component in the whole agent: a "spot" configuration pushed to the
// agent harness names the robot double; the platform double subscribes
// through the telemetry sender and receives the robot's state, the robot
// facts, camera images, world objects and local grids; removing the
// component hands the robot back. Runs in a network namespace of its own,
// where the robot's HTTPS side holds 127.0.0.1:443.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/strings/strings.h"
#include "internal/components/int/spot/component.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/spot/robot_https.h"

namespace tarvo::kinds::spot {
namespace {

using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::InPrivateNetwork;
using testutil::WaitUntil;


class SpotEndToEnd : public ::testing::Test {
 protected:
  void Start(bool spotcam) {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_, spotcam));
    https_ = std::make_unique<::tarvo::testing::RobotHttps>(robot_.robot->IssueServerCertificate({}), 443);
    ::tarvo::testing::ServeDataBuffer(https_->server(), robot_.state);
    ASSERT_TRUE(https_->Start());
    SetRobotRootForTests(robot_.robot->root_pem());
    auto started = AgentHarness::Start({});
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    ASSERT_TRUE(agent_->PushSettings(Items(true), "1").has_value());
    ASSERT_NO_FATAL_FAILURE(testutil::KeepTelemetryStreamAlive(*agent_));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_));
  }

  void TearDown() override {
    agent_.reset();
    https_.reset();
    SetRobotRootForTests("");
  }

  json Items(bool with_spot) {
    json items = json::array(
        {{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", agent_->platform().grpc_address()}}}}});
    if (with_spot) {
      items.push_back({{"id", kKind},
                       {"enabled", true},
                       {"settings", testutil::SettingsFor(*robot_.robot, {{"takeControlAtStartUp", true}})}});
    }
    return items;
  }

  void Subscribe(const std::vector<std::string>& topics) {
    ASSERT_NO_FATAL_FAILURE(testutil::PushSubscriptions(*agent_, topics));
  }

  std::vector<json> Received(const std::string& topic) {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, topic);
  }

  testutil::Robot robot_;
  std::unique_ptr<::tarvo::testing::RobotHttps> https_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotEndToEnd, ThePlatformReceivesTheRobotAndRemovingTheComponentHandsTheRobotBack) {
  if (!InPrivateNetwork()) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_EQ(robot_.estop->Endpoints().size(), 1u);
  ASSERT_FALSE(robot_.lease->Holder().empty());

  ASSERT_NO_FATAL_FAILURE(Subscribe({"robot_state/power_state", "diagnostics/spotModel", "image_sources/frontleft"}));
  ASSERT_TRUE(WaitUntil([&] { return Received("robot_state/power_state").size() >= 10; }));
  const std::size_t first = Received("robot_state/power_state").size();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // About five a second.
  const std::size_t in_two_seconds = Received("robot_state/power_state").size() - first;
  EXPECT_GE(in_two_seconds, 6u);
  EXPECT_LE(in_two_seconds, 14u);
  EXPECT_TRUE(Received("robot_state/power_state").back().is_object());

  ASSERT_TRUE(WaitUntil([&] { return !Received("diagnostics/spotModel").empty(); }));
  const json model = Received("diagnostics/spotModel").back();
  EXPECT_EQ(model["enterprise_model"], true);
  EXPECT_EQ(model["spot_cam_attached"], false);
  // The robot's identity as the robot gives it.
  ASSERT_TRUE(model["robot_id"].is_object()) << model.dump();
  EXPECT_EQ(model["robot_id"].value("serial_number", ""), testutil::kRobotSerialNumber) << model.dump();
  EXPECT_EQ(model["robot_id"].value("species", ""), "spot");
  EXPECT_EQ(model["robot_id"].value("nickname", ""), "double");
  EXPECT_EQ(model["robot_id"].value("computer_serial_number", ""), "double-computer-1");

  ASSERT_TRUE(WaitUntil([&] { return !Received("image_sources/frontleft").empty(); }));
  const json image = Received("image_sources/frontleft").back();
  ASSERT_TRUE(image.is_string()) << image.dump();
  const auto bytes = strings::Base64Decode(image.get<std::string>());
  ASSERT_TRUE(bytes.has_value());
  EXPECT_NE(bytes->find("frontleft"), std::string::npos);

  // What the robot perceives reaches the platform whole: a world object's id,
  // pose and lifetime, a local grid's cells as the robot encoded them.
  bosdyn::api::SE3Pose pose;
  pose.mutable_position()->set_x(2.5);
  pose.mutable_position()->set_y(-1.25);
  pose.mutable_position()->set_z(0.125);
  pose.mutable_rotation()->set_z(0.6);
  pose.mutable_rotation()->set_w(0.8);
  robot_.perception->WorldObjects({::tarvo::testing::WorldObjectAt("17", "dock", "vision", pose)});
  robot_.perception->LocalGrids({"terrain"}, {},
                                {::tarvo::testing::RunLengthGrid("terrain", 3, 2, {7, -3, 120}, {2, 3, 1})});
  ASSERT_NO_FATAL_FAILURE(Subscribe({"world/worldObjects", "world/localGrids"}));
  ASSERT_TRUE(WaitUntil([&] { return !Received("world/worldObjects").empty(); }));
  const json objects = Received("world/worldObjects").back();
  ASSERT_TRUE(objects.is_array() && objects.size() == 1) << objects.dump();
  EXPECT_EQ(objects[0].value("id", ""), "17");
  EXPECT_EQ(objects[0]["object_lifetime"], json({{"seconds", 30}}));
  const json edge = objects[0]["transforms_snapshot"]["child_to_parent_edge_map"]["dock"];
  EXPECT_EQ(edge, json::parse(R"({"parent_frame_name":"vision","parent_tform_child":
      {"position":{"x":2.5,"y":-1.25,"z":0.125},"rotation":{"z":0.6,"w":0.8}}})")) << objects.dump();

  ASSERT_TRUE(WaitUntil([&] { return !Received("world/localGrids").empty(); }));
  const json grids = Received("world/localGrids").back();
  ASSERT_TRUE(grids.is_array() && grids.size() == 1) << grids.dump();
  EXPECT_EQ(grids[0].value("status", 0), 1);
  const json grid = grids[0]["local_grid"];
  ASSERT_TRUE(grid.is_object()) << grids.dump();
  EXPECT_EQ(grid.value("frame_name_local_grid_data", ""), "terrain_grid");
  EXPECT_TRUE(grid["transforms_snapshot"]["child_to_parent_edge_map"].contains("terrain_grid")) << grid.dump();
  EXPECT_EQ(grid["extent"], json({{"cell_size", 0.03}, {"num_cells_x", 3}, {"num_cells_y", 2}}));
  EXPECT_EQ(grid.value("cell_format", 0), 5);  // 16-bit signed
  EXPECT_EQ(grid.value("encoding", 0), 2);     // run-length
  // The cells, expanded from the runs as a consumer of the topic does.
  const auto data = strings::Base64Decode(grid.value("data", ""));
  ASSERT_TRUE(data.has_value());
  ASSERT_EQ(data->size(), 6u);
  ASSERT_TRUE(grid["rle_counts"].is_array());
  std::vector<double> cells;
  for (std::size_t run = 0; run < grid["rle_counts"].size(); ++run) {
    const auto low = static_cast<std::uint8_t>((*data)[2 * run]);
    const auto high = static_cast<std::uint8_t>((*data)[2 * run + 1]);
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
    for (int i = 0; i < grid["rle_counts"][run].get<int>(); ++i) {
      cells.push_back(value * grid.value("cell_value_scale", 0.0) + grid.value("cell_value_offset", 0.0));
    }
  }
  const std::vector<double> expected = {0.57, 0.57, 0.47, 0.47, 0.47, 1.7};
  ASSERT_EQ(cells.size(), expected.size());
  for (std::size_t i = 0; i < cells.size(); ++i) {
    EXPECT_NEAR(cells[i], expected[i], 1e-9) << "cell " << i;
  }
  const auto unknown = strings::Base64Decode(grid.value("unknown_cells", ""));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(*unknown, std::string("\0\0\1", 3));

  // Removed from the settings: the motors are off, the endpoint gone and the
  // lease returned.
  ASSERT_TRUE(agent_->PushSettings(Items(false), "2").has_value());
  ASSERT_TRUE(agent_->WaitForGone("spot:spot"));
  // The manager does not wait for the component's stop to end.
  EXPECT_TRUE(WaitUntil([&] { return robot_.estop->Endpoints().empty(); }));
  EXPECT_TRUE(WaitUntil([&] { return robot_.lease->Returned() == 1; }));
  EXPECT_TRUE(robot_.lease->Holder().empty());
  EXPECT_TRUE(agent_->WaitForLogged({"successfully stopped main spot loop"}));
}

// A call refused as unauthenticated after the first minute: one new login,
// every sub-client dialled again and true on "diagnostics/redialRequired".
// Time is the test's clock from the subscription on.
TEST_F(SpotEndToEnd, ARefusedCallAfterAMinuteRedialsOnce) {
  if (!InPrivateNetwork()) {
    return;
  }
  ASSERT_NO_FATAL_FAILURE(Start(false));
  ASSERT_NO_FATAL_FAILURE(Subscribe({"diagnostics/redialRequired", "robot_state/power_state"}));
  ASSERT_TRUE(WaitUntil([&] { return !Received("robot_state/power_state").empty(); }));
  ScopedManualClock clock;
  const auto settle = [&] { (void)WaitUntil([&] { return robot_.robot->Answering() == 0; }, std::chrono::seconds(2)); };
  for (int i = 0; i < 61; ++i) {
    settle();
    clock.Advance(std::chrono::seconds(1));
  }
  settle();
  const auto logins = [&] { return robot_.robot->Calls(testutil::kGetAuthToken).size(); };
  ASSERT_EQ(logins(), 1u);
  const std::size_t listings = robot_.robot->Calls(::tarvo::testing::kListServiceEntries).size();

  robot_.robot->ExpireTokens();
  bool redialled = false;
  for (int i = 0; i < 20 && !redialled; ++i) {
    clock.Advance(std::chrono::milliseconds(200));
    redialled = WaitUntil([&] { return !Received("diagnostics/redialRequired").empty(); }, std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(redialled);
  EXPECT_EQ(Received("diagnostics/redialRequired").front(), json(true));
  ASSERT_TRUE(agent_->WaitForLogged({"successfully reauthenticated with spot"}));
  EXPECT_EQ(logins(), 2u);
  // The image client's dial lists the directory again.
  EXPECT_TRUE(WaitUntil([&] { return robot_.robot->Calls(::tarvo::testing::kListServiceEntries).size() > listings; }));
  // Calls succeed again on the new login: no second redial within the minute.
  for (int i = 0; i < 10; ++i) {
    settle();
    clock.Advance(std::chrono::milliseconds(200));
  }
  settle();
  EXPECT_EQ(logins(), 2u);
  agent_.reset();
}

}  // namespace
}  // namespace tarvo::kinds::spot
