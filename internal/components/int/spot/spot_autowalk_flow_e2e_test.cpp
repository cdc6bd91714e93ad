// The robot's loaded Autowalk as a flow, in the whole agent: the Spot
// component, run by the component manager against the robot
// double's mission runner, the platform double calling
// "missions/autowalk/convertToFlowGraph" on the service receiver's stream.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/mission/nodes.pb.h"
#include "internal/components/int/service-receiver/platform_calls_test_util.h"
#include "internal/spot/missions/flow-converter/testdata/three_element_walk.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_mission_runner.h"

namespace tarvo::kinds::spot::autowalk_flow_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::MissionRunnerModel;
namespace fixture = ::tarvo::spot::flow_converter::testdata;

constexpr const char* kService = "missions/autowalk/convertToFlowGraph";

class SpotAutowalkFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
    commands_ = ::tarvo::testing::CommandModel::Install(*robot_.robot);
    commands_->FollowLease([lease = robot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    testutil::ServeStateOfCommands(*robot_.robot, commands_);
    runner_ = robot_.runner;
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_.robot));
    const json items = json::array({testutil::SpotEntry(*robot_.robot), testutil::ReceiverEntry()});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
  }
  void TearDown() override { testutil::ResetAgent(agent_); }

  testutil::Robot robot_;
  std::shared_ptr<::tarvo::testing::CommandModel> commands_;
  std::shared_ptr<MissionRunnerModel> runner_;
  std::unique_ptr<AgentHarness> agent_;
};

// A walk recorded on the robot reaches the platform as the flow document;
// with a plain mission loaded the call fails with the row's text and sends
// no body.
TEST_F(SpotAutowalkFlow, ThePlatformGetsTheLoadedAutowalkAsAFlow) {
  runner_->LoadMission(MissionRunnerModel::CompileWalk(fixture::ThreeElementWalk()));
  const auto [result, body] = testutil::PlatformCall(*agent_, "flow-1", kService, "");
  ASSERT_EQ(result, "result COMPLETE_SUCCESS");
  EXPECT_TRUE(fixture::IsFlowDocument(body, fixture::ThreeElementFlowText()));

  bosdyn::api::mission::Node plain;
  plain.set_name("tour");
  plain.mutable_sequence()->add_children()->set_name("step");
  runner_->LoadMission(plain);
  const auto calls = testutil::PlatformCalls(*agent_, "flow-2", kService, "");
  ASSERT_FALSE(calls.empty());
  EXPECT_TRUE(calls.back().starts_with("result COMPLETE_ERROR ")) << calls.back();
  EXPECT_NE(calls.back().find("error getting mission as autowalk: error unmarshalling source representation into walk"),
            std::string::npos)
      << calls.back();
  for (const auto& summary : calls) {
    EXPECT_FALSE(summary.starts_with("return ")) << summary;
  }
}

}  // namespace
}  // namespace tarvo::kinds::spot::autowalk_flow_e2e
