// The camera payload's pan-tilt-zoom and sounds in the whole agent: the Spot
// component with a Spot CAM attached against the robot double, its services called by the platform double, the pose topic
// subscribed through the telemetry sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "bosdyn/api/spot_cam/audio.pb.h"
#include "bosdyn/api/spot_cam/ptz.pb.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_docking.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_payload.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::spot::spotcam_ptz_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::CommandModel;
using ::tarvo::testing::DockingModel;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::LeaseModel;
using ::tarvo::testing::PayloadModel;
using ::tarvo::testing::RobotDouble;
namespace sc = bosdyn::api::spot_cam;
namespace td = ::tarvo::testing;

// Checks what pointing the camera, subscribing to its pose and loading a sound do at the robot
// double. SetUp builds a robot with a camera mounted at a known place, ties body commands to the
// lease and starts the Spot component, so each test begins with everything running. A service call
// made through Call can reach the camera model, the body's command model or both, and the tests
// read the recorded requests back. Pose values take the other path, from the component's polls
// through the telemetry sender to the platform.
constexpr char kCommand[] = "/bosdyn.api.RobotCommandService/RobotCommand";
constexpr char kTelemetryRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kPoseTopic[] = "spotcam/ptz/pose";
constexpr auto kCallWait = 30s;

class SpotSpotcamPtz : public ::testing::Test {
 protected:
  void SetUp() override {
    // No stock camera payload is attached, because the one below needs a mount pose. The robot
    // reports release 3.2.
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_, false, 2));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    model_ = CommandModel::Install(*robot_);
    // Body commands are checked against the lease model, so a test that moves the body acquires
    // the lease first. The lambda holds its own shared pointer and does not depend on the fixture.
    model_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    model_->SetMotorsOn(true);
    testutil::ServeStateOfCommands(*robot_, model_);
    docking_ = DockingModel::Install(*robot_);
    payloads_ = spot_.payloads;
    // The camera 0.2 m ahead of the body's centre, 0.1 m up.
    bosdyn::api::Payload camera;
    camera.set_guid("guid-cam");
    camera.set_name("Spot CAM+IR");
    camera.set_is_authorized(true);
    camera.set_is_enabled(true);
    // This offset is the centre the body turns about in the pointing test, so changing it changes
    // the goal expected there.
    camera.mutable_body_tform_payload()->mutable_position()->set_x(0.2);
    camera.mutable_body_tform_payload()->mutable_position()->set_z(0.1);
    // A w of 1 with the other parts zero is the identity rotation: the camera is mounted facing
    // the way the body does.
    camera.mutable_body_tform_payload()->mutable_rotation()->set_w(1);
    // Set before the agent starts, so the component never sees the robot without its camera.
    payloads_->SetPayloads({camera});
    cam_ = spot_.cam.get();

    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
    const json items = json::array(
        {testutil::SpotEntry(*robot_), testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  std::vector<std::string> Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOrNone(*agent_, tx, service, payload, kCallWait);
  }

  void Subscribe(const std::string& operation) {
    marmalade::v1::ConfigMessage message;
    auto* action = message.add_requestedactions();
    action->set_operation(operation);
    action->add_sources("/spot/" + std::string(kPoseTopic) + "?dqp=FIFO&ttl=1m");
    ASSERT_TRUE(agent_->platform().Push(kTelemetryRegister, message).has_value());
  }

  std::vector<json> Poses() {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, kPoseTopic);
  }

  // Counts the position requests the double has received since it started, so only the difference
  // between two readings tells whether polling goes on.
  std::size_t PositionReads() const { return robot_->Calls(td::kSpotCamGetPtzPosition).size(); }

  // Owns the robot double and the camera model that robot_ and cam_ point into. Being declared
  // first, it is destroyed after the agent.
  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<CommandModel> model_;
  std::shared_ptr<DockingModel> docking_;
  std::shared_ptr<PayloadModel> payloads_;
  td::RobotSpotCam* cam_ = nullptr;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotSpotcamPtz, PointingClearOfTheCageTurnsTheBodyAboutTheMountAndPansPastTheBar) {
  ASSERT_EQ(Call("lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  const auto answer = Call("ptz-1", "spotcam/ptz/setPosition",
                           R"({"ptz":{"name":"mech"},"pan":{"value":40},"tilt":{"value":0},"avoidCage":true})");
  ASSERT_EQ(answer.back(), "result COMPLETE_SUCCESS");

  const auto sent = cam_->Sent<sc::SetPtzPositionRequest>(td::kSpotCamSetPtzPosition);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].position().ptz().name(), "mech");
  // 40 is behind the bar at 36: 61, plus the mount's offset 144.
  EXPECT_FLOAT_EQ(sent[0].position().pan().value(), 61 + 144);
  // The request names no zoom, and the camera is sent 1.
  EXPECT_FLOAT_EQ(sent[0].position().zoom().value(), 1);

  const auto commands = robot_->Calls(kCommand);
  // Exactly one body command goes with the one camera command.
  ASSERT_EQ(commands.size(), 1U);
  bosdyn::api::RobotCommandRequest command;
  ASSERT_TRUE(commands[0].Request(command));
  const auto& trajectory = command.command().synchronized_command().mobility_command().se2_trajectory_request();
  ASSERT_EQ(trajectory.trajectory().points_size(), 1);
  // The body stands at the vision origin: a turn of 21° about (0.2, 0).
  const auto& goal = trajectory.trajectory().points(0).pose();
  // The turn makes up for the extra pan: 61 - 40 = 21. Pan counts clockwise and the body's angle
  // counterclockwise, so panning 61° on a body turned by 21° still looks along the 40° asked for.
  const double a = 21 * std::numbers::pi / 180;
  EXPECT_EQ(trajectory.se2_frame_name(), "vision");
  EXPECT_NEAR(goal.angle(), a, 1e-5);
  // Turning about a point c moves the body's origin to c - R(a)c. With c = (0.2, 0) and a = 21°
  // that is about (0.0133, -0.0717), which leaves the camera mount where it was.
  EXPECT_NEAR(goal.position().x(), 0.2 - 0.2 * std::cos(a), 1e-5);
  EXPECT_NEAR(goal.position().y(), -0.2 * std::sin(a), 1e-5);
}

TEST_F(SpotSpotcamPtz, ThePoseReachesThePlatformOnlyWhileItSubscribes) {
  // User pan 90 on "mech": yaw -90°.
  cam_->SetPtzPosition(td::PtzAt("mech", 234, 0, 1));
  EXPECT_FALSE(Eventually([&] { return PositionReads() > 0; }, 2500ms));

  Subscribe("subscribe");
  ASSERT_TRUE(Eventually([&] { return Poses().size() >= 2; }, kTestWait));
  const json pose = Poses().front();
  // Checked before indexing, because reading a missing key from a const json object is undefined.
  ASSERT_TRUE(pose.contains("digi") && pose.contains("mech")) << pose.dump();
  // A yaw of -90° has the quaternion z = sin(-45°) = -√0.5, about -0.7071.
  EXPECT_NEAR(pose["mech"]["pose"]["orientation"]["z"].get<double>(), -std::sqrt(0.5), 1e-6);
  EXPECT_EQ(pose["mech"]["zoom"], 1);

  Subscribe("unsubscribe");
  // Waits until a whole 1.5 s window passes without a read, since reads may go on briefly after
  // the unsubscribe. The count taken afterwards must then hold for 2.5 s.
  ASSERT_TRUE(Eventually([&] {
    const std::size_t before = PositionReads();
    return !Eventually([&] { return PositionReads() > before; }, 1500ms);
  }, kTestWait));
  const std::size_t read = PositionReads();
  EXPECT_FALSE(Eventually([&] { return PositionReads() > read; }, 2500ms));
}

TEST_F(SpotSpotcamPtz, ASoundFileArrivesWholeAtTheCamera) {
  td::TempDir dir;
  // 1 << 20 is 1048576 bytes, or 1 MiB.
  std::string bytes(1 << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The pattern starts 0, 3, 7, 11 and includes zero bytes, so content cut off at a zero or
    // shifted by a few bytes would not match.
    bytes[i] = static_cast<char>((i * 31) >> 3);
  }
  td::WriteFile(dir / "siren.wav", bytes);
  const auto answer =
      Call("sound-1", "spotcam/audio/loadSound", json{{"audioName", "siren"}, {"filePath", dir / "siren.wav"}}.dump());
  ASSERT_EQ(answer.back(), "result COMPLETE_SUCCESS");
  const auto loaded = cam_->Sent<sc::LoadSoundRequest>(td::kSpotCamLoadSound);
  ASSERT_EQ(loaded.size(), 1U);
  EXPECT_EQ(loaded[0].sound().name(), "siren");
  // The announced total size is checked apart from the bytes themselves.
  EXPECT_EQ(loaded[0].data().total_size(), bytes.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both megabyte strings.
  EXPECT_TRUE(loaded[0].data().data() == bytes);
}

}  // namespace
}  // namespace tarvo::kinds::spot::spotcam_ptz_e2e
