// The attached Spot CAM's initialisation: its pose in the body frame from
// the robot's payload list, and the default bitrate set at start-up.
#include "internal/components/int/spot/component.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/payload.pb.h"
#include "internal/components/int/spot/component_fixture_test_util.h"
#include "testing/spot/robot_double_spotcam.h"

namespace tarvo::kinds::spot {
namespace {

bosdyn::api::Payload Mounted(const std::string& name, double x, double y, double z, bool rotated = false) {
  bosdyn::api::Payload payload = testutil::Attached(name);
  auto* mount = payload.mutable_body_tform_payload();
  mount->mutable_position()->set_x(x);
  mount->mutable_position()->set_y(y);
  mount->mutable_position()->set_z(z);
  if (rotated) {
    mount->mutable_rotation()->set_z(0.7071);
    mount->mutable_rotation()->set_w(0.7071);
  }
  return payload;
}

TEST(SpotcamBodyPose, TheFirstSpotCamsPositionInTheBodysPlane) {
  struct Case {
    const char* name;
    std::vector<bosdyn::api::Payload> payloads;
    double x;
    double y;
  };
  bosdyn::api::Payload bare = testutil::Attached("Spot CAM");
  bare.clear_body_tform_payload();
  const std::vector<Case> cases = {
      {"mount kept, height and rotation dropped", {Mounted("Spot CAM+IR", 0.1, -0.05, 0.2, true)}, 0.1, -0.05},
      {"the first of two", {Mounted("lidar", 9, 9, 9), Mounted("Spot CAM+", 1, 2, 3), Mounted("Spot CAM+IR", 4, 5, 6)}, 1, 2},
      {"a name that only holds the text", {Mounted("front Spot CAM mk2", -0.3, 0.4, 0)}, -0.3, 0.4},
      {"no mount is the origin", {bare}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pose = SpotcamBodyPose(c.payloads);
    ASSERT_TRUE(pose.has_value()) << pose.error().what();
    EXPECT_DOUBLE_EQ(pose->position().x(), c.x);
    EXPECT_DOUBLE_EQ(pose->position().y(), c.y);
    EXPECT_EQ(pose->position().z(), 0);
    EXPECT_EQ(pose->rotation().x(), 0);
    EXPECT_EQ(pose->rotation().y(), 0);
    EXPECT_EQ(pose->rotation().z(), 0);
    EXPECT_EQ(pose->rotation().w(), 1);
  }
  // The name is matched with its case; no match is refused.
  for (const std::vector<bosdyn::api::Payload>& none :
       {std::vector<bosdyn::api::Payload>{}, {Mounted("spot cam", 1, 1, 1), Mounted("SPOT CAM", 1, 1, 1)}}) {
    const auto pose = SpotcamBodyPose(none);
    ASSERT_FALSE(pose.has_value());
    EXPECT_EQ(std::string(pose.error().what()), "unable to find spotcam payload");
  }
}

class SpotcamStartUp : public testutil::ReadyComponent {};

// A robot with a Spot CAM: the start-up sets the camera's default bitrate on
// a task of its own and is ready without waiting for it.
TEST_F(SpotcamStartUp, SetsTheDefaultBitrateOfAnAttachedSpotCam) {
  ASSERT_NO_FATAL_FAILURE(StartReady({}, true));
  EXPECT_TRUE(testutil::WaitUntil([&] { return !robot_.robot->Calls(::tarvo::testing::kSpotCamSetStreamParams).empty(); }));
  EXPECT_EQ(Logged("error setting body tform for spotcam"), 0u);
  ASSERT_TRUE(component_->Stop().has_value());
}

// Without a Spot CAM nothing of the camera is touched.
TEST_F(SpotcamStartUp, ARobotWithoutSpotCamIsNotInitialised) {
  ASSERT_NO_FATAL_FAILURE(StartReady());
  ASSERT_TRUE(component_->Stop().has_value());
  EXPECT_TRUE(robot_.robot->Calls(::tarvo::testing::kSpotCamSetStreamParams).empty());
}

}  // namespace
}  // namespace tarvo::kinds::spot
