// Docking, auto-return and the arm in the whole agent: the host kind with its
// command, docking, auto-return and image clients, run by the component
// manager against the robot double's lease, command, docking, manipulation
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
#include "spotapi/authorities.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/component.h"
#include "testing/kinds/spot-host/definition.h"
#include "testing/kinds/spot-host/e2e_setup.h"
#include "testing/kinds/spot-host/platform_calls.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_docking.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_manipulation.h"
#include "testing/spot/robot_double_perception.h"

namespace tarvo::kinds::spot_host::arm_docking_e2e {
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
using ::tarvo::testing::RobotPerception;

constexpr const char* kStart = "/bosdyn.api.auto_return.AutoReturnService/Start";
constexpr const char* kTakeLease = "/bosdyn.api.LeaseService/TakeLease";
// Longer than the 5 s default of PlatformCalls, because a dock takes several one-second polls.
constexpr auto kCallWait = 30s;

// Each test gets its own robot double, models and agent, with the body lease already acquired. The
// models must be installed on the robot before the agent starts, because the host talks to them as
// soon as its settings arrive.
class SpotHostArmDocking : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_, 2));
    lease_ = LeaseModel::Install(*robot_);
    model_ = CommandModel::Install(*robot_);
    docking_ = DockingModel::Install(*robot_);
    manipulation_ = ManipulationModel::Install(*robot_);
    perception_ = std::make_unique<RobotPerception>(*robot_);
    perception_->ImageServices(
        {{"image", std::string(spotapi::kImageAuthority), {::tarvo::testing::VisualSource("camera1", false)}}});
    // The reader is set outside the agent and has to be in place before the host runs. Its lambdas
    // hold copies of the shared pointer, so the command model lives at least as long as the
    // reader.
    SetRobotStateReader({[model = model_] { return model->RobotState(); }, [model = model_] { return model->Idle(); },
                         [model = model_] { return model->MotorsOn(); }});

    ASSERT_NO_FATAL_FAILURE(testutil::StartHostAgent(agent_));
    agent_->RegisterIdentity("token-1");
    // The dock id 9 is what the dock test expects to see at the robot, and armAttached is what
    // makes the arm services available.
    const json items = json::array(
        {testutil::HostEntry(*robot_, {"time", "directory", "images", "lease", "commands", "docking", "autoreturn"},
                             {{"armAttached", true}, {"graphNavDockId", 9}}),
         testutil::ReceiverEntry()});
    ASSERT_NO_FATAL_FAILURE(testutil::PushHostSettings(*agent_, items));
    ASSERT_EQ(Call("lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  }

  // The agent goes first, so the host is no longer running when the reader is cleared. Clearing it
  // also keeps this test's model from leaking into the next test.
  void TearDown() override {
    agent_.reset();
    SetRobotStateReader({});
  }

  std::vector<std::string> Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOrNone(*agent_, tx, service, payload, kCallWait);
  }

  // Declared first and so destroyed last, after the perception double that was built on a
  // reference to it.
  std::unique_ptr<RobotDouble> robot_;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<CommandModel> model_;
  std::shared_ptr<DockingModel> docking_;
  std::shared_ptr<ManipulationModel> manipulation_;
  std::unique_ptr<RobotPerception> perception_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotHostArmDocking, ADockShowsAnimatedProgressEverySecondUntilTheRobotIsDocked) {
  // Docked at the fifth feedback poll.
  docking_->ScriptFeedback([](const auto&, std::uint32_t, int poll) {
    // Four polls in progress, one a second, leave time for all four progress texts to be shown
    // before the dock completes.
    return poll < 5 ? DockingCommandFeedbackResponse::STATUS_IN_PROGRESS : DockingCommandFeedbackResponse::STATUS_DOCKED;
  });
  const auto docked = Call("dock-1", "docking/dock", "{}");
  EXPECT_EQ(docked.back(), "result COMPLETE_SUCCESS") << docked.back();
  // The progress texts, in their order.
  std::vector<std::string> progress;
  for (const auto& s : docked) {
    if (s.starts_with("ack ")) {
      // Keeps what follows the last space, which is the whole text because the progress texts
      // contain no spaces: an entry ending in " docking.." gives "docking..".
      progress.push_back(s.substr(s.rfind(' ') + 1));
    }
  }
  const std::vector<std::string> dots = {"docking", "docking.", "docking..", "docking..."};
  ASSERT_GE(progress.size(), dots.size()) << docked.front();
  // Looks for the four texts as one unbroken run anywhere in the list, so repeats before or after
  // the run do no harm.
  EXPECT_TRUE(std::search(progress.begin(), progress.end(), dots.begin(), dots.end()) != progress.end())
      << json(progress).dump();
  // At the dock the map names, with the motors on.
  ASSERT_EQ(docking_->Commands().size(), 1u);
  // The call's payload was empty, so the 9 can only come from the graphNavDockId setting.
  EXPECT_EQ(docking_->Commands().front().docking_station_id(), 9u);
  EXPECT_TRUE(model_->MotorsOn());
  const auto state = Call("state-1", "docking/getDockingState", "");
  ASSERT_GE(state.size(), 2u);
  // The return entry has no fixed place among the summaries, so each is tried. substr(7) drops the
  // seven characters of "return ", and the status is compared as a number because that is how it
  // appears in the JSON.
  EXPECT_TRUE(std::any_of(state.begin(), state.end(), [](const std::string& s) {
    return s.starts_with("return ") && json::parse(s.substr(7), nullptr, false)["dock_state"]["status"] == 1;
  })) << state.front();
}

TEST_F(SpotHostArmDocking, AutoReturnOnADockedRobotIsRefusedBeforeAnyLeaseIsTaken) {
  docking_->SetDockState(DockState::DOCK_STATUS_DOCKED, 9);
  // The fixture has already acquired a lease, so the count is taken here and compared later
  // instead of expecting no calls at all.
  const std::size_t takes = robot_->Calls(kTakeLease).size();
  const auto refused = Call("ar-1", "autoreturn/start", R"({"maxDisplacement": 10, "maxDuration": "30s"})");
  EXPECT_NE(refused.back().find("cannot start autoreturn while docked"), std::string::npos) << refused.back();
  EXPECT_TRUE(refused.back().starts_with("result ") && refused.back().find("SUCCESS") == std::string::npos);
  EXPECT_TRUE(robot_->Calls(kStart).empty());
  EXPECT_EQ(robot_->Calls(kTakeLease).size(), takes);
}

TEST_F(SpotHostArmDocking, APickUpReachesTheRobotAsAPixelOfItsFreshImage) {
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

TEST_F(SpotHostArmDocking, ARobotWithoutAnArmOffersNoArmServices) {
  // Shows that the arm services are there under the first settings, so their absence later comes
  // from the new settings.
  ASSERT_TRUE(agent_->Call(kKind, "arm/getDragMode", "").has_value());
  // The same host entry as in SetUp, but without armAttached.
  const json items = json::array(
      {testutil::HostEntry(*robot_, {"time", "directory", "images", "lease", "commands", "docking", "autoreturn"},
                           {{"graphNavDockId", 9}}),
       testutil::ReceiverEntry()});
  ASSERT_TRUE(agent_->PushSettings(items, "2").has_value());
  // Waits for the second ready entry; the first was logged during SetUp and would satisfy a count
  // of 1 at once.
  ASSERT_TRUE(agent_->WaitForLogged({"spot is ready"}, 2));
  ASSERT_TRUE(agent_->WaitForState("spot-host:spot-host", "running"));
  // A working docking service proves that the new host is serving, so the failure of arm/stop
  // below isn't just a host that is down.
  auto state = agent_->Call(kKind, "docking/getDockingState", "");
  ASSERT_TRUE(state.has_value()) << state.error().what();
  ASSERT_FALSE(state->empty());
  EXPECT_EQ(state->back().Status, types::CallableStatusSuccess);
  // Taken before the stop, so an equal count afterwards shows that no command reached the robot.
  const std::size_t commands = model_->Accepted();
  auto stop = agent_->Call(kKind, "arm/stop", "");
  // The call itself must fail, with an error naming the service, instead of returning a failed
  // status.
  ASSERT_FALSE(stop.has_value());
  EXPECT_NE(stop.error().what().find("arm/stop"), std::string::npos) << stop.error().what();
  EXPECT_EQ(static_cast<std::size_t>(model_->Accepted()), commands);
}

}  // namespace
}  // namespace tarvo::kinds::spot_host::arm_docking_e2e
