// Control of the robot in the whole agent: the Spot component, run by the
// component manager against the robot double with its lease and E-Stop
// models, its services called by the platform double and its lease topic
// subscribed through the telemetry sender. Real time: a registration is
// confirmed by the second check-in, about 6 s after it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/agent_harness_test_util.h"
#include "testing/spot/robot_double_estop.h"
#include "testing/spot/robot_double_lease.h"

namespace tarvo::kinds::spot::control_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::EstopModel;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::LeaseModel;

constexpr const char* kLeaseHeldTopic = "lease/leaseHeld";
// A registration and the take after it, with room for a loaded machine.
constexpr auto kControlWait = 30s;

class SpotControl : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(robot_));
    lease_ = robot_.lease;
    estop_ = robot_.estop;
    estop_->SetConfig({{"PDB_rooted", 9s, 13s}});
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_.robot));
    const json items =
        json::array({testutil::SpotEntry(*robot_.robot, {{"estop", {{"role", "PDB_rooted"}}}}),
                     testutil::ReceiverEntry(), testutil::TelemetrySenderEntry(*agent_)});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    ASSERT_NO_FATAL_FAILURE(testutil::WaitForTelemetrySender(*agent_));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  // The platform calls a service of the component; every summary of the call
  // once its result has arrived.
  std::vector<std::string> PlatformCalls(const std::string& tx, const std::string& service) {
    return testutil::PlatformCalls(*agent_, tx, service, "{}", kControlWait);
  }

  // The values of "lease/leaseHeld" the platform has received.
  std::vector<json> LeaseHeldReceived() {
    return ::tarvo::testing::ReceivedOn(agent_->platform(), kKind, kLeaseHeldTopic);
  }

  testutil::Robot robot_;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<EstopModel> estop_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotControl, ThePlatformAcquiresAndReturnsControlAndTheRobotSeesBoth) {
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/spot/" + std::string(kLeaseHeldTopic) + "?dqp=FIFO&ttl=1m"}).has_value());
  ASSERT_TRUE(Eventually([&] { return !LeaseHeldReceived().empty(); }, kTestWait));
  EXPECT_EQ(LeaseHeldReceived().back(), false);

  const auto acquired = PlatformCalls("acquire-1", "control/acquire");
  ASSERT_FALSE(acquired.empty());
  EXPECT_EQ(acquired.back(), "result COMPLETE_SUCCESS");
  bool progress = false;
  for (const auto& s : acquired) {
    progress = progress || s.find("acquiring control") != std::string::npos;
  }
  EXPECT_TRUE(progress) << acquired.front();
  EXPECT_EQ(lease_->Holder(), LeaseModel::kAgentName);
  const auto endpoints = estop_->Endpoints();
  ASSERT_EQ(endpoints.size(), 1u);
  // The client's name, the robot's callsign and the component's instance.
  EXPECT_EQ(endpoints[0].name, std::string("tarvo-agent.") + AgentHarness::kCallsign + ".spot");
  EXPECT_TRUE(estop_->MotorsMayRun());
  EXPECT_TRUE(Eventually([&] { return LeaseHeldReceived().back() == true; }, kTestWait));

  const auto returned = PlatformCalls("return-1", "control/return");
  ASSERT_FALSE(returned.empty());
  EXPECT_EQ(returned.back(), "result COMPLETE_SUCCESS");
  EXPECT_EQ(lease_->Holder(), "");
  EXPECT_TRUE(estop_->Endpoints().empty());
  EXPECT_TRUE(Eventually([&] { return LeaseHeldReceived().back() == false; }, kTestWait));
}

TEST_F(SpotControl, ThePlatformRegistersAnEndpointAndItsStopCutsMotorPower) {
  const auto registered = PlatformCalls("register-1", "estop/register");
  ASSERT_FALSE(registered.empty());
  EXPECT_EQ(registered.back(), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(estop_->MotorsMayRun());

  const auto stopped = PlatformCalls("estop-1", "ESTOP");
  ASSERT_FALSE(stopped.empty());
  EXPECT_EQ(stopped.back(), "result COMPLETE_SUCCESS");
  EXPECT_GE(estop_->CutCheckIns(), 1);
  EXPECT_FALSE(estop_->MotorsMayRun());

  // When the component stops, its endpoint leaves the robot.
  ASSERT_TRUE(agent_->PushSettings(json::array({{{"id", kKind}, {"enabled", false}}}), "2").has_value());
  EXPECT_TRUE(Eventually([&] { return estop_->Endpoints().empty(); }, kTestWait));
}

}  // namespace
}  // namespace tarvo::kinds::spot::control_e2e
