// Robot commands in the whole agent: the Spot component, run by the
// component manager against the robot double's lease and command models; its services called by the platform double, its control messages
// sent through the control receiver. Real time: the robot is polled once a
// second.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_command.pb.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "quoits/quoits.pb.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_commands.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_robot_state.h"

namespace tarvo::kinds::spot::commands_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::CommandModel;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::LeaseModel;
using ::tarvo::testing::RobotDouble;

constexpr const char* kControlStream = "/quoits.v1.RobotControl/ConnectRobotWithAckStream";
constexpr const char* kCommand = "/bosdyn.api.RobotCommandService/RobotCommand";
constexpr const char* kPower = "/bosdyn.api.PowerService/PowerCommand";
constexpr auto kSkew = 2s;
constexpr auto kCallWait = 30s;

// A joystick message: a velocity command in protobuf's JSON form.
std::string Joystick(double x) {
  return json{{"command",
               {{"synchronizedCommand",
                 {{"mobilityCommand", {{"se2VelocityRequest", {{"velocity", {{"linear", {{"x", x}, {"y", 0}}}}}}}}}}}}}}
      .dump();
}

class SpotCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_, false, 2, kSkew));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    model_ = CommandModel::Install(*robot_);
    model_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    testutil::ServeStateOfCommands(*robot_, model_);

    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
    const json items =
        json::array({testutil::SpotEntry(*robot_), testutil::ReceiverEntry(),
                     {{"id", "control-receiver"}, {"enabled", true}, {"settings", {{"name", "ctl"}}}}});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
    ASSERT_TRUE(agent_->WaitForState("control-receiver:ctl", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kControlStream, 1, kTestWait));
    ASSERT_EQ(Call("lease-1", "lease/acquire", "{}").back(), "result COMPLETE_SUCCESS");
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  std::vector<std::string> Call(const std::string& tx, const std::string& service, const std::string& payload) {
    return testutil::PlatformCallsOrNone(*agent_, tx, service, payload, kCallWait);
  }

  // Sends a control message to the component; true once it is on its way.
  bool Control(const std::string& tx, const std::string& payload) {
    ::quoits::v1::ControlMessage message;
    message.set_destination(std::string(AgentHarness::kCallsign) + "." + AgentHarness::kProject + "/" + kKind +
                            "/robotCommand");
    message.set_txid(tx);
    message.set_payload(payload);
    return agent_->platform().Push(kControlStream, message).has_value();
  }

  // The final acknowledgement of a control message, when it has come.
  std::optional<::quoits::v1::ControlAck> FinalAck(const std::string& tx) {
    for (const auto& ack : agent_->platform().Received<::quoits::v1::ControlAck>(kControlStream)) {
      if (ack.txid() == tx && ack.stage() == "final") {
        return ack;
      }
    }
    return std::nullopt;
  }

  testutil::Robot spot_;
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<CommandModel> model_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotCommands, ThePlatformStandsTheRobotWithProgressAndPowersItOffWithTheReturnedCodeOnce) {
  // The robot reports standing at its third poll.
  model_->ScriptFeedback([](const std::string&, std::uint32_t, int poll) {
    if (poll >= 3) {
      return std::string();
    }
    bosdyn::api::RobotCommandFeedbackResponse standing_up;
    standing_up.mutable_feedback()->mutable_synchronized_feedback()->mutable_mobility_command_feedback()->set_status(
        bosdyn::api::RobotCommandFeedbackStatus::STATUS_PROCESSING);
    return standing_up.SerializeAsString();
  });
  const auto stood = Call("stand-1", "motion/stand", "{}");
  EXPECT_EQ(stood.back(), "result COMPLETE_SUCCESS");
  EXPECT_TRUE(std::any_of(stood.begin(), stood.end(),
                          [](const std::string& s) { return s.find("standing up") != std::string::npos; }))
      << stood.front();
  EXPECT_TRUE(model_->MotorsOn());
  EXPECT_EQ(model_->Accepted(), 1);

  std::string code;
  for (const auto& s : Call("off-1", "power/robot/powerSpotOff", "{}")) {
    if (s.starts_with("return ")) {
      code = json::parse(s.substr(7), nullptr, false).value("confirmationCode", "");
    }
  }
  ASSERT_EQ(code.size(), 32u);
  EXPECT_EQ(model_->RobotPowerOffs(), 0);
  const std::string with_code = json{{"confirmationCode", code}}.dump();
  EXPECT_EQ(Call("off-2", "power/robot/powerSpotOff", with_code).back(), "result COMPLETE_SUCCESS");
  EXPECT_EQ(model_->RobotPowerOffs(), 1);
  // The same code again powers nothing off: it only earns a new code.
  std::string again;
  for (const auto& s : Call("off-3", "power/robot/powerSpotOff", with_code)) {
    if (s.starts_with("return ")) {
      again = json::parse(s.substr(7), nullptr, false).value("confirmationCode", "");
    }
  }
  EXPECT_EQ(again.size(), 32u);
  EXPECT_NE(again, code);
  EXPECT_EQ(model_->RobotPowerOffs(), 1);
}

TEST_F(SpotCommands, AJoystickAtTwentyHertzIsSentWithNewerSubleasesAndTheLastEndTimeWithinTheTtl) {
  model_->SetMotorsOn(true);
  // The component reads the motors' state from its robot-state poll: two
  // reads after the change, the second of which began after the first had
  // been answered.
  const std::size_t reads = robot_->Calls(::tarvo::testing::kGetRobotState).size();
  ASSERT_TRUE(Eventually([&] { return robot_->Calls(::tarvo::testing::kGetRobotState).size() >= reads + 2; }, kTestWait));
  const auto until = std::chrono::steady_clock::now() + 2s;
  int sent = 0;
  for (auto next = std::chrono::steady_clock::now(); next < until; next += 50ms) {
    std::this_thread::sleep_until(next);  // the joystick's own rate, not a stand-in for time passing
    ASSERT_TRUE(Control("joy-" + std::to_string(++sent), Joystick(0.3)));
  }
  ASSERT_TRUE(Eventually([&] { return FinalAck("joy-" + std::to_string(sent)).has_value(); }, kTestWait));
  int acked = 0;
  for (int i = 1; i <= sent; ++i) {
    const auto ack = FinalAck("joy-" + std::to_string(i));
    acked += ack && ack->success() && ack->message() == "ok" ? 1 : 0;
  }
  EXPECT_EQ(acked, sent);
  EXPECT_EQ(model_->Accepted(), sent);
  EXPECT_EQ(model_->LeaseRefusals(), 0);
  EXPECT_EQ(model_->EndTimeRefusals(), 0);

  // Every command carried a newer lease than the one before.
  std::vector<std::vector<std::uint32_t>> leases;
  for (const auto& call : robot_->Calls(kCommand)) {
    bosdyn::api::RobotCommandRequest request;
    ASSERT_TRUE(call.Request(request));
    leases.emplace_back(request.lease().sequence().begin(), request.lease().sequence().end());
  }
  ASSERT_EQ(leases.size(), static_cast<std::size_t>(sent));
  for (std::size_t i = 1; i < leases.size(); ++i) {
    EXPECT_LT(leases[i - 1], leases[i]) << i;
  }

  // The robot stops by itself at the last command's end time: within the
  // ttl (1 s) of its arrival.
  const auto end = model_->LastEndTime();
  const auto arrival = model_->LastEndTimeArrival();
  ASSERT_TRUE(end && arrival);
  EXPECT_GT(*end, *arrival);
  EXPECT_LE(*end - *arrival, 1s);
}

TEST_F(SpotCommands, APausedRobotRefusesAJoystickAndItsMotorsStayOff) {
  EXPECT_EQ(Call("pause-1", "motion/pause", "").back(), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(Control("joy-1", Joystick(0.5)));
  ASSERT_TRUE(Eventually([&] { return FinalAck("joy-1").has_value(); }, kTestWait));
  const auto ack = FinalAck("joy-1");
  EXPECT_FALSE(ack->success());
  EXPECT_EQ(ack->message(), "error sending command to robot: spot motion is paused");
  EXPECT_FALSE(model_->MotorsOn());
  EXPECT_TRUE(robot_->Calls(kPower).empty());

  // A payload that is no robot command is dropped, and nothing is sent.
  const std::size_t commands = robot_->Calls(kCommand).size();
  EXPECT_EQ(Call("resume-1", "motion/resume", "").back(), "result COMPLETE_SUCCESS");
  ASSERT_TRUE(Control("bad-1", R"({"steer": "left"})"));
  ASSERT_TRUE(Eventually([&] { return FinalAck("bad-1").has_value(); }, kTestWait));
  EXPECT_FALSE(FinalAck("bad-1")->success());
  EXPECT_EQ(robot_->Calls(kCommand).size(), commands);
  EXPECT_TRUE(robot_->Calls(kPower).empty());
}

}  // namespace
}  // namespace tarvo::kinds::spot::commands_e2e
