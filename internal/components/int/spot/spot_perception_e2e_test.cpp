// What the robot perceives, in the whole agent: the Spot component's image,
// world and point-cloud clients against the robot double (through a relay
// that can stall), their services called by the platform double through the
// service receiver.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "spotapi/authorities.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_perception.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::spot::perception_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::RobotDouble;
using Points = std::vector<std::array<float, 3>>;
namespace rx = ::tarvo::kinds::service_receiver::testutil;

// Very small and very large values are included because the saved points are compared exactly:
// 3e-5 and 1e7 must survive being written to the file and read back.
const Points kFront = {{1.5f, -2.25f, 0.1f}, {3e-5f, 1e7f, -0.5f}};
const Points kBack = {{0.3f, 0.6f, 0.9f}};

// The agent reaches the robot through the relay, so a test can stall the link while the double
// itself keeps running. The robot is scripted before the agent starts, and each test pushes the
// settings itself.
class SpotPerception : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_));
    robot_ = spot_.robot.get();
    // The relay needs the port of a running robot, and the component's settings need the address
    // of the relay, which fixes this order.
    auto relay = ::tarvo::testing::TcpRelay::Start(robot_->port());
    ASSERT_TRUE(relay.has_value()) << relay.error().what();
    relay_ = std::move(*relay);
    ScriptRobot();
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  // The robot's own image service and a camera payload's, two fiducials
  // among three world objects and a cloud in two answers.
  void ScriptRobot() {
    using ::tarvo::testing::VisualSource;
    perception_ = spot_.perception.get();
    perception_->ImageServices(
        {{"image", std::string(spotapi::kImageAuthority), {VisualSource("frontleft_fisheye", true)}},
         {"spot-cam-image", std::string(spotapi::kSpotCamAuthority), {VisualSource("ptz", false)}}});
    using ::tarvo::testing::WorldObjectOf;
    // "chair" has no tag, so it must be left out of the fiducials; "dock" and "door" carry tags
    // 520 and 3.
    perception_->WorldObjects({WorldObjectOf("chair"), WorldObjectOf("dock", 520), WorldObjectOf("door", 3)});
    // Two answers to one request: a client that stops after the first would save 2 of the 3
    // points.
    perception_->PointClouds({"velodyne"}, {::tarvo::testing::CloudResponse(::tarvo::testing::XyzCloud("velodyne", kFront)),
                                            ::tarvo::testing::CloudResponse(::tarvo::testing::XyzCloud("velodyne", kBack))});
  }

  // The component, dialling the robot through the relay.
  json SpotItem(bool enabled = true) const {
    return testutil::SpotEntry(*robot_, {{"address", relay_->address()}}, enabled);
  }

  // ready: how many times the component has become ready by then.
  void RunSpot(bool with_platform, const std::string& version = "1", std::size_t ready = 1) {
    json items = json::array({SpotItem()});
    // The receiver is needed for calls that come from the platform; calls made through the harness
    // work without it.
    if (with_platform) {
      items.push_back(testutil::ReceiverEntry());
    }
    ASSERT_TRUE(agent_->PushSettings(items, version).has_value());
    if (with_platform) {
      ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotAndReceiver(*agent_, ready));
    } else {
      ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_, ready));
    }
  }

  // The platform calls a service of the component: the call's last summary and
  // the payload it returned, if any.
  std::pair<std::string, std::string> PlatformCall(const std::string& tx, const std::string& service,
                                                   const std::string& payload) {
    return testutil::PlatformCall(*agent_, tx, service, payload);
  }

  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  ::tarvo::testing::RobotPerception* perception_ = nullptr;
  // Declared after the robot and before the agent, so on destruction the agent goes first, then
  // the relay, then the robot.
  std::unique_ptr<::tarvo::testing::TcpRelay> relay_;
  std::unique_ptr<AgentHarness> agent_;
  ::tarvo::testing::TempDir dir_;
};

TEST_F(SpotPerception, ThePlatformReadsImageSourcesAndFiducialsAndSavesAPointCloud) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(true));

  const auto [sources_result, sources] = PlatformCall("img-1", "image_sources/getImageSources", "");
  EXPECT_EQ(sources_result, "result COMPLETE_SUCCESS");
  std::vector<std::string> names;
  for (const auto& source : json::parse(sources)) {
    names.push_back(source.at("name"));
  }
  // Sorted because the order in which the image services are listed isn't part of the check.
  std::sort(names.begin(), names.end());
  // A source of the robot's own image service keeps its bare name; one from another service is
  // prefixed with the name of that service, as in "spot-cam-image/ptz".
  EXPECT_EQ(names, (std::vector<std::string>{"frontleft_fisheye", "spot-cam-image/ptz"}));

  const auto [fiducials_result, fiducials] = PlatformCall("fid-1", "world/getVisibleFiducials", "");
  EXPECT_EQ(fiducials_result, "result COMPLETE_SUCCESS");
  // Both sides are parsed, so key order and white space don't matter, while a missing or extra
  // field fails.
  EXPECT_EQ(json::parse(fiducials), json::parse(R"([
      {"name":"dock","acquisition_time":{"seconds":1700000000},
       "apriltag_properties":{"tag_id":520,"frame_name_sensor":"fiducial_520"}},
      {"name":"door","acquisition_time":{"seconds":1700000000},
       "apriltag_properties":{"tag_id":3,"frame_name_sensor":"fiducial_3"}}])"));

  const std::string path = dir_ / "scan.ply";
  const json save = {{"pointCloudSource", "velodyne"}, {"filePath", path}};
  EXPECT_EQ(PlatformCall("pc-1", "pointcloud/savePointCloudToDisk", save.dump()).first, "result COMPLETE_SUCCESS");
  const auto points = ::tarvo::testing::PlyPoints(::tarvo::testing::ReadFile(path));
  ASSERT_TRUE(points.has_value());
  // The points of both answers in the order they were sent, 2 + 1, compared without a tolerance.
  Points expected = kFront;
  expected.insert(expected.end(), kBack.begin(), kBack.end());
  EXPECT_EQ(*points, expected);

  // A status other than OK: a failure, and no file.
  bosdyn::api::PointCloudResponse failed;
  failed.set_status(bosdyn::api::PointCloudResponse::STATUS_UNKNOWN_SOURCE);
  perception_->PointClouds({"velodyne"}, {failed});
  // A new path, as scan.ply already exists and would hide whether this call wrote a file.
  const std::string other = dir_ / "other.ply";
  const json refused = {{"pointCloudSource", "velodyne"}, {"filePath", other}};
  const auto [refused_result, nothing] = PlatformCall("pc-2", "pointcloud/savePointCloudToDisk", refused.dump());
  EXPECT_TRUE(refused_result.starts_with("result ")) << refused_result;
  EXPECT_NE(refused_result, "result COMPLETE_SUCCESS");
  EXPECT_TRUE(nothing.empty());
  EXPECT_FALSE(std::filesystem::exists(other));
  // The same request made directly in the agent, where the message of the answer can be read in
  // full; through the platform the test checks just that the result isn't a success.
  auto direct = agent_->Call(kKind, "pointcloud/savePointCloudToDisk", refused.dump());
  ASSERT_TRUE(direct.has_value()) << direct.error().what();
  ASSERT_FALSE(direct->empty());
  EXPECT_EQ(direct->back().Msg, "error saving point cloud to disk; err: error getting point cloud; status: STATUS_UNKNOWN_SOURCE");
}

TEST_F(SpotPerception, WithTheRelayStalledEachCallFailsWithinItsLimitAndWorksAgainAfter) {
  ASSERT_NO_FATAL_FAILURE(RunSpot(false));
  // One call succeeds before the stall, so the failures that follow come from the stalled link and
  // not from the setup.
  ASSERT_TRUE(agent_->Call(kKind, "world/getVisibleFiducials", "").has_value());

  relay_->Stall();
  const json save = {{"pointCloudSource", "velodyne"}, {"filePath", std::string(dir_ / "stalled.ply")}};
  struct Stalled {
    const char* service;
    std::string payload;
    // The limit of the call: the directory listing's 5 s for the image
    // sources, the unary call's 10 s for the others.
    std::chrono::seconds limit;
    // Compared as a prefix. The entry for the image sources stops at "code = " and so accepts any
    // code, while the others require DeadlineExceeded.
    std::string error;
  };
  // The tasks below refer to these elements, so the vector must stay unchanged until they have all
  // finished.
  const std::vector<Stalled> calls = {
      {"image_sources/getImageSources", "", 5s,
       "error getting image sources; err: error listing image service entries: rpc error: code = "},
      {"world/getVisibleFiducials", "", 10s,
       "error getting visible fiducials; err: rpc error: code = DeadlineExceeded"},
      {"pointcloud/listPointCloudSources", "", 10s,
       "error listing point cloud sources; err: rpc error: code = DeadlineExceeded"},
      {"pointcloud/savePointCloudToDisk", save.dump(), 10s,
       "error saving point cloud to disk; err: rpc error: code = DeadlineExceeded"},
  };
  // All at once, each timed from its own start.
  std::vector<std::future<std::pair<std::chrono::steady_clock::duration, std::string>>> running;
  for (const auto& call : calls) {
    // The async policy gives each call a thread of its own. A deferred task would not start until
    // get(), and the calls would run one after another, about 35 s in all.
    running.push_back(std::async(std::launch::async, [&] {
      const auto start = std::chrono::steady_clock::now();
      // 30 s is well above the limits under test, so what ends the call is the component's own
      // limit and not this one.
      auto answers = agent_->Call(kKind, call.service, call.payload, 30s);
      const auto took = std::chrono::steady_clock::now() - start;
      if (!answers || answers->empty()) {
        // Matches none of the expected prefixes, so a call without an answer fails with readable
        // text.
        return std::pair{took, std::string("no answer")};
      }
      return std::pair{took, answers->back().Msg};
    }));
  }
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].service);
    // Results are collected in order, but the time was taken inside each task, so waiting for an
    // earlier one doesn't lengthen it.
    const auto [took, message] = running[i].get();
    EXPECT_TRUE(message.starts_with(calls[i].error)) << message;
    // The window catches a call that gives up early as well as one that hangs: a 5 s limit allows
    // from 4.5 s to under 8 s, a 10 s limit from 9.5 s to under 13 s.
    EXPECT_GE(took, calls[i].limit - 500ms);
    EXPECT_LT(took, calls[i].limit + 3s);
  }
  // The save failed while fetching the cloud, and it must not leave an empty or partial file
  // behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stalled.ply"));

  relay_->Restore();
  // Polled because the first calls after the stall may still fail until the connection has
  // recovered. Each try gets 15 s, more than the 5 s the directory listing may take.
  ASSERT_TRUE(Eventually(
      [&] {
        auto answers = agent_->Call(kKind, "image_sources/getImageSources", "", 15s);
        return answers && !answers->empty() && answers->back().Status == types::CallableStatusSuccess;
      },
      30s));
}

TEST_F(SpotPerception, AComponentThatStopsAfterUsingEveryClientGivesBackEveryThreadAndDescriptor) {
  // Both counters are captured by reference and live across runs. The first run pushes versions
  // "1" and "2" and waits for readiness 1, the second pushes "3" and "4" and waits for 2.
  int version = 0;
  std::size_t runs = 0;
  const auto run_once = [&] {
    RunSpot(false, std::to_string(++version), ++runs);
    // One service from each of the image, world and point-cloud clients, so that all three have
    // been used before the stop.
    for (const char* service : {"image_sources/getImageSources", "world/getVisibleFiducials",
                                "pointcloud/listPointCloudSources"}) {
      auto answers = agent_->Call(kKind, service, "");
      ASSERT_TRUE(answers.has_value()) << answers.error().what();
      ASSERT_FALSE(answers->empty());
      EXPECT_EQ(answers->back().Status, types::CallableStatusSuccess) << service << ": " << answers->back().Msg;
    }
    // The stop is part of the run, so by its end the component's threads and descriptors should be
    // back.
    ASSERT_NO_FATAL_FAILURE(testutil::StopSpot(*agent_, json::array({SpotItem(false)}), std::to_string(++version), runs));
  };
  ASSERT_NO_FATAL_FAILURE(testutil::ExpectRunsGiveBackThreadsAndDescriptors(run_once));
}

}  // namespace
}  // namespace tarvo::kinds::spot::perception_e2e
