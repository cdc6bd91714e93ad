// Docking, auto-return and the arm in the whole agent: the Spot component,
// run by the component manager against the robot double's lease, command, docking, manipulation
// and camera models; the services called by the platform double. Real time:
// the robot is polled once a second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/docking/docking.pb.h"
#include "bosdyn/api/image.pb.h"
#include "bosdyn/api/manipulation_api.pb.h"
#include "bosdyn/api/robot_state.pb.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "spotapi/authorities.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_robot_state.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_docking.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_manipulation.h"
#include "testing/spot/robot_double_perception.h"

namespace tarvo::kinds::spot::arm_docking_e2e {
namespace {

using namespace std::chrono_literals;
using bosdyn::api::docking::DockingCommandFeedbackResponse;
using bosdyn::api::docking::DockState;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::CommandModel;
using ::tarvo::testing::DockingModel;
using ::tarvo::testing::LeaseModel;
using ::tarvo::testing::ManipulationModel;
using ::tarvo::testing::RobotDouble;

constexpr const char* kStart = "/bosdyn.api.auto_return.AutoReturnService/Start";
constexpr const char* kTakeLease = "/bosdyn.api.LeaseService/TakeLease";
constexpr auto kCallWait = 30s;

// Each test gets its own robot double and agent, and starts with the component running and the
// lease acquired through the platform. A test changes the robot through the models, calls services
// with Call, and then checks both the answer and what reached the robot.
class SpotArmDocking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_, false, 2));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    // The models go in before the agent starts, so the component meets them from its first request
    // on.
    model_ = CommandModel::Install(*robot_);
    // Commands are checked against the same lease model that hands the leases out. The lambda
    // holds its own reference, so it does not depend on the fixture's member.
    model_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    // The robot's state is the command model's, with an arm while arm_ holds.
    robot_->Handle(::tarvo::testing::kGetRobotState, [model = model_, arm = arm_](const RobotDouble::Call&) {
      bosdyn::api::RobotStateResponse response;
      (void)response.mutable_robot_state()->ParseFromString(model->RobotState());
      // Read anew at each request, so a test that changes *arm_ changes the robot's next answer.
      if (*arm) {
        // Calling the mutable accessor is enough: it marks the empty message as present, and its
        // presence is what tells of an arm.
        response.mutable_robot_state()->mutable_manipulator_state();
      }
      return RobotDouble::Reply::Of(response);
    });
    docking_ = DockingModel::Install(*robot_);
    manipulation_ = ManipulationModel::Install(*robot_);
    manipulation_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    spot_.perception->ImageServices(
        {{"image", std::string(spotapi::kImageAuthority), {::tarvo::testing::VisualSource("camera1", false)}}});

    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, Items()));
    // Taken here so that the tests can command the robot straight away; any count of lease calls
    // in a test has to start from what this left behind.
    ASSERT_EQ(Call("lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  }

  // The agent ends while the robot double it talks to still exists.
  void TearDown() override { testutil::ResetAgent(agent_); }

  // The component with the dock 9 as its default dock.
  json Items(bool enabled = true) const {
    // With enabled false the same entry stops the component, which is how a test restarts it.
    return json::array({testutil::SpotEntry(*robot_, {{"dockingStationId", 9}}, enabled), testutil::ReceiverEntry()});
  }

  // Gives the answer as lines of text that begin with "ack ", "return " or "result "; the tests
  // read the outcome from the last one.
  std::vector<std::string> Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOrNone(*agent_, tx, service, payload, kCallWait);
  }

  // Declared before agent_, so it is destroyed after it.
  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  // Shared with the state handler, which keeps its own reference to the flag.
  std::shared_ptr<bool> arm_ = std::make_shared<bool>(true);
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<CommandModel> model_;
  std::shared_ptr<DockingModel> docking_;
  std::shared_ptr<ManipulationModel> manipulation_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotArmDocking, ADockShowsAnimatedProgressEverySecondUntilTheRobotIsDocked) {
  // Docked at the fifth feedback poll.
  docking_->ScriptFeedback([](const auto&, std::uint32_t, int poll) {
    return poll < 5 ? DockingCommandFeedbackResponse::STATUS_IN_PROGRESS : DockingCommandFeedbackResponse::STATUS_DOCKED;
  });
  // The payload names no dock, so the station has to come from the settings: 9.
  const auto docked = Call("dock-1", "docking/dock", "{}");
  EXPECT_EQ(docked.back(), "result COMPLETE_SUCCESS") << docked.back();
  // The progress texts, in their order.
  std::vector<std::string> progress;
  for (const auto& s : docked) {
    if (s.starts_with("ack ")) {
      // Keeps what follows the last space, so a line ending in " docking.." gives "docking..". The
      // prefix holds a space, so rfind always finds one.
      progress.push_back(s.substr(s.rfind(' ') + 1));
    }
  }
  const std::vector<std::string> dots = {"docking", "docking.", "docking..", "docking..."};
  ASSERT_GE(progress.size(), dots.size()) << docked.front();
  // The four texts must stand next to each other in this order; other texts may come before or
  // after them.
  EXPECT_TRUE(std::search(progress.begin(), progress.end(), dots.begin(), dots.end()) != progress.end())
      << json(progress).dump();
  // At the default dock, with the motors on.
  ASSERT_EQ(docking_->Commands().size(), 1u);
  EXPECT_EQ(docking_->Commands().front().docking_station_id(), 9u);
  EXPECT_TRUE(model_->MotorsOn());
  const auto state = Call("state-1", "docking/getDockingState", "");
  ASSERT_GE(state.size(), 2u);
  EXPECT_TRUE(std::any_of(state.begin(), state.end(), [](const std::string& s) {
    return s.starts_with("return ") && json::parse(s.substr(7), nullptr, false)["dock_state"]["status"] == 1;
  })) << state.front();
}

TEST_F(SpotArmDocking, AutoReturnOnADockedRobotIsRefusedBeforeAnyLeaseIsTaken) {
  // Sets the docked state directly, with no dock command before it.
  docking_->SetDockState(DockState::DOCK_STATUS_DOCKED, 9);
  // SetUp has already acquired the lease, so the check is that this count does not grow, not that
  // it is zero.
  const std::size_t takes = robot_->Calls(kTakeLease).size();
  const auto refused = Call("ar-1", "autoreturn/start", R"({"maxDisplacement": 10, "maxDuration": "30s"})");
  EXPECT_NE(refused.back().find("cannot start autoreturn while docked"), std::string::npos) << refused.back();
  EXPECT_TRUE(refused.back().starts_with("result ") && refused.back().find("SUCCESS") == std::string::npos);
  EXPECT_TRUE(robot_->Calls(kStart).empty());
  EXPECT_EQ(robot_->Calls(kTakeLease).size(), takes);
}

TEST_F(SpotArmDocking, APickUpReachesTheRobotAsAPixelOfItsFreshImage) {
  // The position is given as fractions of the image and reaches the robot in pixels: 0.5 becomes
  // 320 and 0.25 becomes 120, as in an image of 640 by 480.
  const auto picked =
      Call("pick-1", "arm/pickUpObjectInImage", R"({"pixelX": 0.5, "pixelY": 0.25, "imageSource": "camera1"})");
  EXPECT_EQ(picked.back(), "result COMPLETE_SUCCESS") << picked.back();
  const auto requests = manipulation_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].pick_object_in_image().pixel_xy().x(), 320);
  EXPECT_EQ(requests[0].pick_object_in_image().pixel_xy().y(), 120);
  EXPECT_EQ(requests[0].pick_object_in_image().frame_name_image_sensor(), "camera1_sensor");
  EXPECT_FALSE(robot_->Calls(::tarvo::testing::kGetImage).empty());
}

TEST_F(SpotArmDocking, ARobotWithoutAnArmOffersNoArmServices) {
  // Shows that an arm service answers while the arm is there, so the later refusal comes from its
  // removal.
  ASSERT_TRUE(agent_->Call(kKind, "arm/getDragMode", "").has_value());
  // The arm is taken off, and the component started again.
  *arm_ = false;
  // The arm services are chosen when the component advertises them, so clearing the flag alone
  // would not withdraw them; the component has to stop and start again.
  ASSERT_TRUE(agent_->PushSettings(Items(false), "2").has_value());
  // Either outcome shows that the first run is over before the next settings arrive.
  ASSERT_TRUE(agent_->WaitForGone("spot:spot") || agent_->WaitForState("spot:spot", "stopped"));
  ASSERT_TRUE(agent_->PushSettings(Items(), "3").has_value());
  ASSERT_NO_FATAL_FAILURE(testutil::WaitForSpotReady(*agent_, 2));
  // A base service still answers, so the refusal below is not that of a component that is down.
  auto state = agent_->Call(kKind, "docking/getDockingState", "");
  ASSERT_TRUE(state.has_value()) << state.error().what();
  ASSERT_FALSE(state->empty());
  EXPECT_EQ(state->back().Status, types::CallableStatusSuccess);
  // Compared again at the end: the refused call must not have sent the robot a command.
  const std::size_t commands = model_->Accepted();
  auto stop = agent_->Call(kKind, "arm/stop", "");
  ASSERT_FALSE(stop.has_value());
  EXPECT_NE(stop.error().what().find("arm/stop"), std::string::npos) << stop.error().what();
  EXPECT_EQ(static_cast<std::size_t>(model_->Accepted()), commands);
}

}  // namespace
}  // namespace tarvo::kinds::spot::arm_docking_e2e
