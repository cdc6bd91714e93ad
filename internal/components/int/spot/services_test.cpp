// The Spot component's services against the robot double: every sub-client
// offers its services in a fixed order once the robot is ready, the Spot CAM
// and arm groups only with their payloads, and the fan power service only on
// robot software 3.2.0 or later.
#include "internal/components/int/spot/component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "bosdyn/api/robot_id.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "internal/components/int/spot/component_fixture_test_util.h"

namespace tarvo::kinds::spot {
namespace {

using testutil::WaitUntil;

struct Release {
  int major;
  int minor;
  int patch;
};

// Makes the robot report the release, or none.
void Reports(testutil::Robot& robot, std::optional<Release> release) {
  bosdyn::api::RobotIdResponse id;
  (void)id.mutable_robot_id();
  if (release) {
    auto* version = id.mutable_robot_id()->mutable_software_release()->mutable_version();
    version->set_major_version(release->major);
    version->set_minor_version(release->minor);
    version->set_patch_level(release->patch);
  }
  robot.robot->Answer("/bosdyn.api.RobotIdService/GetRobotId", id);
}

// Gives the robot an arm: its state carries a manipulator state.
void WithArm(testutil::Robot& robot) {
  bosdyn::api::RobotState state;
  state.mutable_power_state()->set_motor_power_state(bosdyn::api::PowerState::STATE_OFF);
  state.mutable_manipulator_state()->set_gripper_open_percentage(0);
  robot.state->SetState(state);
}

bool Has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class SpotServices : public testutil::ReadyComponent {
 protected:
  // The offered services once the robot is ready; the component is stopped
  // for the next case.
  std::vector<std::string> OfferedBy(bool spotcam, const std::function<void(testutil::Robot&)>& adjust) {
    StartReady({}, spotcam, adjust);
    if (HasFatalFailure()) {
      return {};
    }
    auto offered = component_->OfferedServices();
    (void)component_->Stop();
    stopRun_();
    component_.reset();
    robot_ = testutil::Robot{};
    return offered;
  }
};

TEST_F(SpotServices, TheFanPowerServiceNeedsRelease320) {
  struct Case {
    const char* name;
    std::optional<Release> release;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"3.1.9", Release{3, 1, 9}, false}, {"3.2.0", Release{3, 2, 0}, true},  {"3.10.0", Release{3, 10, 0}, true},
      {"4.0.0", Release{4, 0, 0}, true},  {"2.9.9", Release{2, 9, 9}, false}, {"no release", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto release = c.release;
    const std::size_t required = Logged("versioning required for callable");
    const std::size_t met = Logged("versioning requirements met for callable");
    const std::size_t unmet = Logged("versioning requirements not met for callable");
    const auto offered = OfferedBy(false, [release](testutil::Robot& robot) { Reports(robot, release); });
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Has(offered, "power/fan/setPower"), c.offered);
    // Services without a minimum are offered on every release.
    EXPECT_TRUE(Has(offered, "motion/stand"));
    EXPECT_TRUE(Has(offered, "data/getTargetDirectory"));
    // Exactly the one listed service is checked, with its three texts.
    EXPECT_EQ(Logged("versioning required for callable"), required + 1);
    EXPECT_EQ(Logged("versioning requirements met for callable"), met + (c.offered ? 1 : 0));
    EXPECT_EQ(Logged("versioning requirements not met for callable"), unmet + (c.offered ? 0 : 1));
  }
  // The check names the service and both versions.
  bool named = false;
  for (const auto& line : env_.lines->lines()) {
    named = named || (line.find("versioning requirements not met for callable") != std::string::npos &&
                      line.find("\"minimumVersion\":\"3.2.0\"") != std::string::npos &&
                      line.find("\"currentVersion\":\"3.1.9\"") != std::string::npos &&
                      line.find("\"serviceName\":\"power/fan/setPower\"") != std::string::npos);
  }
  EXPECT_TRUE(named);
}

// The Spot CAM's services come after every other sub-client's, the arm's
// last; without either payload the other services keep their order.
TEST_F(SpotServices, SpotCamAndArmGroupsOnlyWithTheirPayloadsAndTheOrderHolds) {
  const auto all = OfferedBy(true, WithArm);
  ASSERT_FALSE(HasFatalFailure());
  const auto plain = OfferedBy(false, nullptr);
  ASSERT_FALSE(HasFatalFailure());

  const auto spotcam = [](const std::string& name) { return name.starts_with("spotcam/"); };
  EXPECT_TRUE(std::none_of(plain.begin(), plain.end(), spotcam));
  ASSERT_TRUE(std::any_of(all.begin(), all.end(), spotcam));
  // The arm's services: those of the full robot that the plain one lacks and
  // that are not the Spot CAM's.
  std::vector<std::string> arm;
  std::vector<std::string> rest;
  for (const auto& name : all) {
    if (spotcam(name)) {
      continue;
    }
    (Has(plain, name) ? rest : arm).push_back(name);
  }
  ASSERT_FALSE(arm.empty());
  // Without the payloads the rest is offered in the same order.
  EXPECT_EQ(rest, plain);
  // In the full robot: all base services, then the Spot CAM's, then the arm's.
  const auto first_cam = std::find_if(all.begin(), all.end(), spotcam);
  const auto last_cam = std::find_if(all.rbegin(), all.rend(), spotcam).base();
  EXPECT_TRUE(std::equal(all.begin(), first_cam, plain.begin(), plain.end()));
  EXPECT_TRUE(std::all_of(first_cam, last_cam, spotcam));
  EXPECT_TRUE(std::equal(last_cam, all.end(), arm.begin(), arm.end()));

  // The base services begin with the command client's and go through the
  // fixed order of the sub-clients.
  std::vector<std::size_t> at;
  for (const char* name : {"motion/stand", "estop/register", "lease/acquire", "data/getTargetDirectory"}) {
    const auto it = std::find(plain.begin(), plain.end(), name);
    at.push_back(static_cast<std::size_t>(it - plain.begin()));
  }
  EXPECT_LT(at[0], plain.size());
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << ::testing::PrintToString(plain);
}

}  // namespace
}  // namespace tarvo::kinds::spot
