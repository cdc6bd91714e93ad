// The payload register and Spot Check in the whole agent: the Spot component,
// run by the component manager against the robot double with its lease model,
// payload register and scripted routines, its services called by the
// platform double. Real time: a routine is followed once a second.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/payload.pb.h"
#include "bosdyn/api/spot/spot_check.pb.h"
#include "internal/components/int/service-receiver/receiver_test_util.h"
#include "internal/components/int/spot/spot_e2e_test_util.h"
#include "internal/components/int/spot/spot_test_util.h"
#include "testing/agent_harness.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_lease.h"
#include "testing/spot/robot_double_payload.h"

namespace tarvo::kinds::spot::payload_e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::LeaseModel;
using ::tarvo::testing::PayloadModel;
using ::tarvo::testing::RobotDouble;
using ::tarvo::testing::SpotCheckModel;
namespace rx = ::tarvo::kinds::service_receiver::testutil;
namespace sp = bosdyn::api::spot;

// A routine of a few seconds, with room for a loaded machine.
constexpr auto kRoutineWait = 30s;

// Progress is a fraction from 0 to 1; the summaries show it as a percentage, 0.4253 as 42.53%.
sp::SpotCheckFeedbackResponse CheckFeedback(sp::SpotCheckFeedbackResponse::State state, float progress) {
  sp::SpotCheckFeedbackResponse feedback;
  feedback.set_state(state);
  feedback.set_progress(progress);
  return feedback;
}

// The GUID is derived from the name, so "arm" gets "guid-arm" and a test can predict it.
bosdyn::api::Payload PayloadOf(const std::string& name, bool authorized, bool enabled) {
  bosdyn::api::Payload payload;
  payload.set_guid("guid-" + name);
  payload.set_name(name);
  payload.set_is_authorized(authorized);
  payload.set_is_enabled(enabled);
  return payload;
}

// The doubles are scripted by the test while the agent is already running, but before the call
// that uses the script. Calls go out from the platform double and their answers are read back from
// the same stream as text summaries.
class SpotPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(testutil::StartRobot(spot_));
    robot_ = spot_.robot.get();
    lease_ = spot_.lease;
    payloads_ = spot_.payloads;
    checks_ = SpotCheckModel::Install(*robot_);
    // Lets the lease model judge the lease of a routine's command. The lambda holds its own
    // reference to the model, so it does not depend on the fixture's members.
    checks_->FollowLease([lease = spot_.lease](const bosdyn::api::Lease& l) { return lease->Use(l); });
    ASSERT_NO_FATAL_FAILURE(testutil::StartAgent(agent_, *robot_));
    const json items = json::array({testutil::SpotEntry(*robot_), testutil::ReceiverEntry()});
    ASSERT_NO_FATAL_FAILURE(testutil::PushSpotSettings(*agent_, items));
  }

  void TearDown() override { testutil::ResetAgent(agent_); }

  // The call's summaries so far.
  std::vector<std::string> Sent(const std::string& tx) {
    std::vector<rx::pb::ResponseChannelMessage> out;
    for (auto& m : agent_->platform().Received<rx::pb::ResponseChannelMessage>(rx::kRegister)) {
      // Heartbeats share the stream with the answers and belong to no call.
      if (!m.has_heartbeat()) {
        out.push_back(std::move(m));
      }
    }
    return rx::Summaries(out, tx);
  }

  // Starts a call of a service of the component without waiting for its result.
  void Push(const std::string& tx, const std::string& service) {
    // The reply is addressed by the header, so its source path names the double's project and
    // callsign and the component.
    auto header = rx::Header(service, rx::pb::ALL);
    header.mutable_source()->mutable_path()->set_project(AgentHarness::kProject);
    header.mutable_source()->mutable_path()->set_callsign(AgentHarness::kCallsign);
    header.mutable_source()->mutable_path()->set_component(kKind);
    ASSERT_TRUE(agent_->platform().Push(rx::kRegister, rx::Request(tx, header, "")).has_value());
  }

  // Looks at everything sent so far, so it can be polled and still finds a progress line that
  // later ones have followed.
  bool SentHolds(const std::string& tx, const std::string& text) {
    for (const auto& s : Sent(tx)) {
      if (s.find(text) != std::string::npos) {
        return true;
      }
    }
    return false;
  }

  // Takes the body lease through the lease client's service.
  void TakeLease() {
    const auto acquired = testutil::PlatformCalls(*agent_, "acquire-1", "lease/acquire", "{}", kRoutineWait);
    ASSERT_FALSE(acquired.empty());
    ASSERT_EQ(acquired.back(), "result COMPLETE_SUCCESS");
  }

  testutil::Robot spot_;
  // Borrowed from spot_, which owns the robot and is declared first, so it outlives the agent.
  RobotDouble* robot_ = nullptr;
  std::shared_ptr<LeaseModel> lease_;
  std::shared_ptr<PayloadModel> payloads_;
  std::shared_ptr<SpotCheckModel> checks_;
  std::unique_ptr<AgentHarness> agent_;
};

TEST_F(SpotPayload, ThePlatformListsTheAuthorizedAndEnabledPayloads) {
  // "radio" is authorized but not enabled and "lidar" is enabled but not authorized, so a filter
  // that tests just one of the flags would list three payloads. The two that remain keep their
  // order.
  payloads_->SetPayloads({PayloadOf("Spot CAM+IR", true, true), PayloadOf("radio", true, false),
                          PayloadOf("lidar", false, true), PayloadOf("arm", true, true)});
  const auto [last, payload] = testutil::PlatformCall(*agent_, "list-1", "payload/listAttachedPayloads", "");
  EXPECT_EQ(last, "result COMPLETE_SUCCESS");
  // With exceptions off, text that isn't JSON gives a discarded value, and the next line fails
  // with the payload shown.
  const json listed = json::parse(payload, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << payload;
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Spot CAM+IR");
  EXPECT_EQ(listed[0]["GUID"], "guid-Spot CAM+IR");
  EXPECT_EQ(listed[1]["name"], "arm");

  // A token for a payload's credentials: the token as a JSON string, and
  // neither it nor the secret in the agent's log.
  payloads_->SetToken("token-of-the-probe");
  const auto [got, token] =
      testutil::PlatformCall(*agent_, "token-1", "payload/getAuthToken", R"({"guid":"g-1","secret":"probe-secret"})");
  EXPECT_EQ(got, "result COMPLETE_SUCCESS");
  // The quotes are part of the expected payload, since the answer is a JSON string.
  EXPECT_EQ(token, R"("token-of-the-probe")");
  EXPECT_EQ(agent_->Logged({"probe-secret"}), 0u);
  EXPECT_EQ(agent_->Logged({"token-of-the-probe"}), 0u);
  // Shows that the request was logged at all, so the two zero counts above can't come from a
  // silent log.
  EXPECT_GE(agent_->Logged({"successfully got payload auth token"}), 1u);

  // A malformed registration never reaches the robot.
  const auto [refused, none] = testutil::PlatformCall(*agent_, "attach-1", "payload/updateAttached", R"({"isAttached":"yes"})");
  EXPECT_NE(refused.find("failed to unmarshal request"), std::string::npos) << refused;
  EXPECT_TRUE(robot_->Calls("/bosdyn.api.PayloadRegistrationService/UpdatePayloadAttached").empty());
}

TEST_F(SpotPayload, ASpotCheckSendsProgressEachSecondAndAnswersTheFinalFeedback) {
  TakeLease();
  // One feedback is read per second, so the repeated LOADCELL_CAL state keeps the routine going
  // for another step and FINISHED ends it on the fourth read.
  checks_->ScriptSpotCheck({CheckFeedback(sp::SpotCheckFeedbackResponse::STATE_STARTING, 0),
                            CheckFeedback(sp::SpotCheckFeedbackResponse::STATE_LOADCELL_CAL, 0.4253F),
                            CheckFeedback(sp::SpotCheckFeedbackResponse::STATE_LOADCELL_CAL, 0.4253F),
                            CheckFeedback(sp::SpotCheckFeedbackResponse::STATE_FINISHED, 1)});
  const auto sent = testutil::PlatformCalls(*agent_, "check-1", "diagnostics/spotCheck", "", kRoutineWait);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "result COMPLETE_SUCCESS");
  bool progressed = false;
  std::string answer;
  // The summaries mix progress, the returned payload and the result. The payload follows the 7
  // characters of "return ".
  for (const auto& s : sent) {
    progressed = progressed || s.find("spot check state: STATE_LOADCELL_CAL; progress: 42.53%") != std::string::npos;
    if (s.starts_with("return ")) {
      answer = s.substr(7);
    }
  }
  EXPECT_TRUE(progressed) << sent.front();
  const json feedback = json::parse(answer, nullptr, false);
  // The state is written as the number of the enum, not as its name.
  EXPECT_EQ(feedback["state"], sp::SpotCheckFeedbackResponse::STATE_FINISHED) << answer;
  EXPECT_EQ(feedback["progress"], 1);
  const auto commands = checks_->SpotCheckCommands();
  // A check that finishes by itself gets its START and no abort afterwards.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command(), sp::SpotCheckCommandRequest::COMMAND_START);
  // One read for each scripted feedback: following stops at the final state.
  EXPECT_EQ(robot_->Calls("/bosdyn.api.spot.SpotCheckService/SpotCheckFeedback").size(), 4u);
}

TEST_F(SpotPayload, ThePlatformCancelsACalibrationAndTheRobotIsToldToCancel) {
  TakeLease();
  sp::CameraCalibrationFeedbackResponse processing;
  processing.set_status(sp::CameraCalibrationFeedbackResponse::STATUS_PROCESSING);
  processing.set_progress(0.25F);
  // The script has no final state, so the end of this routine has to come from the cancellation.
  checks_->ScriptCalibration({processing});
  Push("calibrate-1", "diagnostics/calibrateCameras");
  // Progress of 0.25 appears as 25%. Seeing it proves that the start command has reached the
  // robot, so the cancellation meets a running routine.
  ASSERT_TRUE(Eventually([&] { return SentHolds("calibrate-1", "progress: 25%"); }, kRoutineWait));

  // The cancellation names the call by the transaction ID it was pushed with.
  ASSERT_TRUE(agent_->platform().Push(rx::kRegister, rx::Cancellation("calibrate-1")).has_value());
  const auto cancelled = [&] {
    const auto commands = checks_->CalibrationCommands();
    // The size is tested first, which keeps the index in range while the second command is still
    // on its way.
    return commands.size() == 2 && commands[1].command() == sp::CameraCalibrationCommandRequest::COMMAND_CANCEL;
  };
  EXPECT_TRUE(Eventually(cancelled, 5s));
  const auto commands = checks_->CalibrationCommands();
  ASSERT_EQ(commands.size(), 2u);
  // The cancel command must carry a lease of its own; reusing the one from the start would make
  // the two serialize alike.
  EXPECT_NE(commands[1].lease().SerializeAsString(), commands[0].lease().SerializeAsString());
}

TEST_F(SpotPayload, StoppingTheComponentAbortsARunningSpotCheckWithinItsBudget) {
  TakeLease();
  // Again no final state, so the check is still running when the component is stopped.
  checks_->ScriptSpotCheck({CheckFeedback(sp::SpotCheckFeedbackResponse::STATE_CAMERA_CHECK, 0.5F)});
  Push("check-2", "diagnostics/spotCheck");
  // Stopping earlier could find no routine to abort, and then there would be no second command.
  ASSERT_TRUE(Eventually([&] { return SentHolds("check-2", "STATE_CAMERA_CHECK"); }, kRoutineWait));

  const auto stopping = std::chrono::steady_clock::now();
  // The service receiver stays enabled, so the Spot component is the one being stopped.
  ASSERT_TRUE(agent_->PushSettings(json::array({{{"id", kKind}, {"enabled", false}},
                                                {{"id", "service-receiver"}, {"enabled", true}, {"settings", {{"name", "rx"}}}}}),
                                   "2")
                  .has_value());
  // The component logs this once it has finished waiting for its routines, which ties the stop to
  // the cancellation.
  ASSERT_TRUE(agent_->WaitForLogged({"successfully completed waiting for spot checks cancellation"}, 1, 10s));
  ASSERT_TRUE(agent_->WaitForGone("spot:spot", 10s) || agent_->WaitForState("spot:spot", "stopped", 1s));
  // The manager gives a component 10 s to stop; the component needs its 5 s
  // at most.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 6s);
  const auto commands = checks_->SpotCheckCommands();
  // The start and one abort; a repeated abort would show up as a third command.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[1].command(), sp::SpotCheckCommandRequest::COMMAND_ABORT);
  EXPECT_EQ(commands[1].lease().sequence_size(), 3);
}

}  // namespace
}  // namespace tarvo::kinds::spot::payload_e2e
