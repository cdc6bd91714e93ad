// The arm services against the robot double's command, manipulation and
// image models.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/manipulation_api.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/commands/arm_robot_test_util.h"
#include "testing/tcp_relay.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

// The order matters: the first test compares this list element by element with the order in which
// the services were offered.
const std::vector<std::string> kArmServices = {
    "arm/moveArmToStowPosition", "arm/moveArmToReadyPosition",      "arm/moveArmToCarryPosition",
    "arm/pickUpObjectInImage",   "arm/walkToObjectInImage",         "arm/closeGripper",
    "arm/openGripper",           "arm/moveArmToCartesianPosition",  "arm/gazeAtPosition",
    "arm/stop",                  "arm/setDragMode",                 "arm/getDragMode",
};

class ArmServicesTest : public ArmTest {
 protected:
  // A fatal assertion in the base SetUp returns from that function only, so the failure has to be
  // tested here before model_ and client_ are used.
  void SetUp() override {
    ArmTest::SetUp();
    ASSERT_FALSE(HasFailure());
    model_->SetMotorsOn(true);
    client_->OfferArmServices(services_.face());
  }

  std::vector<types::CallableResponse> Call(ScopedManualClock& clock, const std::string& name, std::string body,
                                            const Context& ctx = Context::Background()) {
    return CallOnClock(clock, services_, name, std::move(body), ctx);
  }

  // The final answer of a call, with its status and message.
  static std::pair<int, std::string> Final(const std::vector<types::CallableResponse>& answers) {
    // EXPECT rather than ASSERT, because a fatal assertion needs a void function. The early return
    // then keeps back() off an empty vector, and the status -1 makes the caller's comparison fail
    // too.
    EXPECT_FALSE(answers.empty());
    if (answers.empty()) {
      return {-1, ""};
    }
    return {answers.back().Status, answers.back().Msg};
  }

  // Adds up commands, power calls, image calls and manipulation requests. Feedback calls are not
  // counted, but a poll only starts after a command or manipulation request that is.
  std::size_t RobotCalls() const {
    return CallsOf(kCommand) + CallsOf(kPower) + CallsOf(kGetImage) + manipulation_->Requests().size();
  }

  AddedServices services_;
};

TEST_F(ArmServicesTest, TheTwelveServicesComeInTheirOrderWithTheirSchemas) {
  EXPECT_EQ(services_.order, kArmServices);
  const auto request = [&](const std::string& name) {
    return json::parse(services_.by_name.at(name).Definition->Schema.RequestSchema);
  };
  for (const auto& name : kArmServices) {
    const json response = json::parse(services_.by_name.at(name).Definition->Schema.ResponseSchema);
    EXPECT_EQ(response["$id"], "/spot/" + name);
    EXPECT_EQ(response["type"], "object") << name;
    EXPECT_EQ(response["properties"], json::object()) << name;
    EXPECT_EQ(request(name)["$id"], "/spot/" + name);
    // No schema marks a member as required. Absent members are refused by the services themselves,
    // with the texts that the bad-body test lists.
    EXPECT_FALSE(request(name).contains("required")) << name;
  }
  // A move without parameters also admits a null body, while the pick-up admits nothing but an
  // object.
  EXPECT_EQ(request("arm/moveArmToStowPosition")["type"], json::array({"object", "null"}));
  EXPECT_EQ(request("arm/pickUpObjectInImage")["type"], "object");
  EXPECT_EQ(request("arm/pickUpObjectInImage")["properties"]["imageSource"]["type"], "string");
  EXPECT_EQ(request("arm/setDragMode")["properties"]["dragMode"]["type"], "boolean");
  const json cartesian = request("arm/moveArmToCartesianPosition")["properties"];
  EXPECT_EQ(cartesian["rotation"]["properties"]["w"]["default"], 1);
  EXPECT_EQ(cartesian["position"]["properties"]["z"]["default"], 0);
  // A gaze coordinate has no default because an absent one is refused, whereas the cartesian
  // position above advertises 0.
  EXPECT_FALSE(request("arm/gazeAtPosition")["properties"]["point"]["properties"]["x"].contains("default"));
}

// The getter's payload cannot be fed back to the setter: it carries the mode as text, and text is
// refused as if the parameter were missing.
TEST_F(ArmServicesTest, DragModeIsReadAsAQuotedTextAndSetOnlyByAJsonBoolean) {
  ScopedManualClock clock;
  const auto get = [&] {
    const auto answers = Call(clock, "arm/getDragMode", "");
    EXPECT_EQ(Final(answers).first, types::CallableStatusSuccess);
    return answers.back().Payload;
  };
  EXPECT_EQ(get(), R"({"dragMode": "false"})");
  EXPECT_EQ(Final(Call(clock, "arm/setDragMode", R"({"dragMode": true})")).first, types::CallableStatusSuccess);
  EXPECT_EQ(get(), R"({"dragMode": "true"})");
  EXPECT_EQ(Final(Call(clock, "arm/setDragMode", R"({"dragMode": "false"})")),
            std::make_pair(int{types::CallableStatusFailed}, std::string("missing \"dragMode\" parameter")));
  // The refused call leaves the mode as the earlier boolean set it, so true is still in force
  // although the last body said "false".
  EXPECT_TRUE(client_->GetDragMode());
}

TEST_F(ArmServicesTest, BadBodiesGetTheirTextsAndNothingReachesTheRobot) {
  ScopedManualClock clock;
  struct Case {
    const char* service;
    const char* body;
    const char* message;
  };
  // The texts follow the stage at which a body fails. An empty body is an "invalid request",
  // broken JSON or a wrong shape fails to unmarshal, and a body that parses is then checked member
  // by member. So "null" gets as far as the pixelX check, and a pixelX given as the string "0.5"
  // counts as missing. For the gaze, a missing point gets the short text, and a point without z
  // gets the one about coordinates.
  const std::vector<Case> cases = {
      {"arm/pickUpObjectInImage", "", "invalid request"},
      {"arm/pickUpObjectInImage", "{pixel", "failed to unmarshal request"},
      {"arm/pickUpObjectInImage", "null", "missing \"pixelX\" parameter"},
      {"arm/pickUpObjectInImage", R"({"pixelX": "0.5", "pixelY": 0.5, "imageSource": "camera1"})",
       "missing \"pixelX\" parameter"},
      {"arm/walkToObjectInImage", R"({"pixelX": 0.5, "imageSource": "camera1"})", "missing \"pixelY\" parameter"},
      {"arm/pickUpObjectInImage", R"({"pixelX": 0.5, "pixelY": 0.5})", "missing \"imageSource\" parameter"},
      {"arm/closeGripper", "[1", "failed to unmarshal request"},
      {"arm/moveArmToCartesianPosition", "", "invalid request"},
      {"arm/moveArmToCartesianPosition", R"({"position": {"x": "near"}})", "failed to unmarshal request"},
      {"arm/gazeAtPosition", "", "invalid request"},
      {"arm/gazeAtPosition", "{", "failed to unmarshal request"},
      {"arm/gazeAtPosition", R"({"frameName": "body"})", "invalid request"},
      {"arm/gazeAtPosition", R"({"point": {"x": 1, "y": 0}, "frameName": "body"})",
       "invalid request; position x,y, and z paramaters must be present"},
      {"arm/gazeAtPosition", R"({"point": {"x": 1, "y": 0, "z": 0.5}})", "invalid request; missing frameName parameter"},
      {"arm/setDragMode", "", "invalid request"},
      {"arm/setDragMode", "true", "failed to unmarshal request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.body);
    const auto answers = Call(clock, c.service, c.body);
    EXPECT_EQ(Final(answers), std::make_pair(int{types::CallableStatusFailed}, std::string(c.message)));
    EXPECT_EQ(answers.back().TxID, "tx-1");
  }
  // Checked once after the whole table: a single body that got through to an operation would leave
  // a count here.
  EXPECT_EQ(RobotCalls(), 0u);
}

TEST_F(ArmServicesTest, BodiesReachTheOperationsAsTheyWereGiven) {
  ScopedManualClock clock;
  // The lambda's deduced return type drops the reference, so each call yields its own copy of the
  // message as the last command had it.
  const auto claw = [&] { return LastCommand().command().synchronized_command().gripper_command().claw_gripper_command(); };
  ASSERT_EQ(Final(Call(clock, "arm/closeGripper", "")).first, types::CallableStatusSuccess);
  EXPECT_FALSE(claw().has_maximum_torque());
  // A torque of the wrong type is ignored and the gripper closes without a limit, unlike a pixel
  // of the wrong type, which is refused.
  ASSERT_EQ(Final(Call(clock, "arm/closeGripper", R"({"maximumTorque": "5"})")).first, types::CallableStatusSuccess);
  EXPECT_FALSE(claw().has_maximum_torque());
  ASSERT_EQ(Final(Call(clock, "arm/closeGripper", R"({"maximumTorque": 5})")).first, types::CallableStatusSuccess);
  EXPECT_EQ(claw().maximum_torque().value(), 5);

  ASSERT_EQ(Final(Call(clock, "arm/gazeAtPosition", R"({"point": {"x": 1, "y": 0, "z": 0.5}, "frameName": "body"})")).first,
            types::CallableStatusSuccess);
  const auto gaze = LastCommand().command().synchronized_command().arm_command().arm_gaze_command();
  EXPECT_EQ(gaze.frame1_name(), "body");
  EXPECT_EQ(gaze.target_trajectory_in_frame1().points(0).point().z(), 0.5);

  const auto pose = [&] {
    return LastCommand().command().synchronized_command().arm_command().arm_cartesian_command().pose_trajectory_in_task().points(0);
  };
  // The upper-case member name is deliberate: names are matched without regard to case. With no
  // rotation in the body, the pose must carry none, rather than an all-zero one.
  ASSERT_EQ(Final(Call(clock, "arm/moveArmToCartesianPosition", R"({"POSITION": {"x": 0.8, "y": 0, "z": 0.3}})")).first,
            types::CallableStatusSuccess);
  EXPECT_EQ(pose().pose().position().x(), 0.8);
  EXPECT_FALSE(pose().pose().has_rotation());
  ASSERT_EQ(Final(Call(clock, "arm/moveArmToCartesianPosition",
                       R"({"position": {"x": 0.8}, "rotation": {"x": 0, "y": 0, "z": 0}})")).first,
            types::CallableStatusSuccess);
  // The rotation was given, so it is present in the command even though each of its values is 0.
  ASSERT_TRUE(pose().pose().has_rotation());
  EXPECT_EQ(pose().pose().rotation().w(), 0);  // not the schema's default
  // A null body is accepted here, where an empty one is refused. It sends a trajectory point
  // without a pose, the null-pose case of MoveArmToCartesianPosition.
  ASSERT_EQ(Final(Call(clock, "arm/moveArmToCartesianPosition", "null")).first, types::CallableStatusSuccess);
  EXPECT_FALSE(pose().has_pose());

  // The bodiless rows ignore whatever comes.
  for (const char* service : {"arm/moveArmToStowPosition", "arm/openGripper", "arm/stop"}) {
    // Counted anew for each service, so that exactly one command per call is shown.
    const std::size_t before = CallsOf(kCommand);
    EXPECT_EQ(Final(Call(clock, service, "this is no JSON")).first, types::CallableStatusSuccess) << service;
    EXPECT_EQ(CallsOf(kCommand), before + 1) << service;
  }
  // Holds because "arm/stop" is the last service in the loop.
  EXPECT_TRUE(LastCommand().command().synchronized_command().arm_command().has_arm_stop_command());
}

TEST_F(ArmServicesTest, OperationErrorsComeBehindTheRowsOuterTextAndACancelIsCancelled) {
  ScopedManualClock clock;
  // The arm reports that it is moving for as long as it is asked, so the stow call can end only at
  // its limit.
  model_->ScriptFeedback([](const std::string&, std::uint32_t, int) {
    return Feedback([](RobotCommandFeedbackResponse& r) {
      r.mutable_feedback()
          ->mutable_synchronized_feedback()
          ->mutable_arm_command_feedback()
          ->mutable_named_arm_position_feedback()
          ->set_status(bosdyn::api::NamedArmPositionsCommand_Feedback::STATUS_IN_PROGRESS);
    });
  });
  const auto stow = Call(clock, "arm/moveArmToStowPosition", "");
  EXPECT_EQ(Final(stow), std::make_pair(int{types::CallableStatusFailed},
                                        std::string("error moving arm to stow position: timed out waiting for arm named "
                                                    "position command completion")));
  // Progress every second while it waited, animated.
  ASSERT_GE(stow.size(), 5u);
  // The first message has no dots and the fourth has three. The size check above keeps both
  // indexes valid, with the final answer behind them.
  EXPECT_EQ(stow[0].Msg, "moving arm to stow position");
  EXPECT_EQ(stow[3].Msg, "moving arm to stow position...");

  // A pixel beyond the image is sent as it is, and the robot refuses it.
  manipulation_->ScriptStates([](const bosdyn::api::ManipulationApiRequest& request, std::int32_t, int) {
    return request.pick_object_in_image().pixel_xy().x() > 640 ? bosdyn::api::MANIP_STATE_GRASP_FAILED
                                                                : bosdyn::api::MANIP_STATE_GRASP_SUCCEEDED;
  });
  // The error is built in layers: the service's outer text, then the failure text of the
  // manipulation, then the name of the state.
  EXPECT_EQ(Final(Call(clock, "arm/pickUpObjectInImage", R"({"pixelX": 1.5, "pixelY": 0.5, "imageSource": "camera1"})")),
            std::make_pair(int{types::CallableStatusFailed},
                           std::string("error picking up object in image: failed to pick up object in image; state: "
                                       "MANIP_STATE_GRASP_FAILED")));
  // 1.5 times the 640 columns of camera1 gives 960, which shows that the fraction is not clamped
  // to the image.
  EXPECT_EQ(manipulation_->Requests().back().pick_object_in_image().pixel_xy().x(), 960);

  // With drag mode on, the arm command is refused in the send step, so the error comes back
  // without any poll.
  client_->SetDragMode(true);
  EXPECT_EQ(Final(Call(clock, "arm/moveArmToReadyPosition", "")),
            std::make_pair(int{types::CallableStatusFailed},
                           std::string("error moving arm to ready position: unable to insert arm drag command; can't "
                                       "overwrite existing arm command")));
  client_->SetDragMode(false);

  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<types::CallableResponse> answers;
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  // The call runs in a task so that this thread can advance the clock and cancel in the middle of
  // the wait. The context is copied by an init-capture because a structured binding may not be
  // captured implicitly before C++20.
  tasks.spawn([&, ctx = ctx](const Context&) {
    answers = services_.Call("arm/moveArmToCarryPosition", "", ctx);
    done = true;
  });
  // Taken as a baseline, since earlier calls polled too. Two more polls show that the wait is well
  // under way when the cancel comes.
  const std::size_t feedback = CallsOf(kFeedback);
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kFeedback) >= feedback + 2; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 5s));
  tasks.stop();
  // Three more seconds would bring further polls, one a second, if the wait had outlived its
  // answer.
  const std::size_t seen = CallsOf(kFeedback);
  clock.Advance(3s);
  EXPECT_EQ(CallsOf(kFeedback), seen);
  // The cancel comes through bare, without the "error moving arm..." text that other errors get in
  // front.
  EXPECT_EQ(Final(answers), std::make_pair(int{types::CallableStatusCancelled}, std::string("context cancelled")));
}

// Through a relay that stalls once the command is sent: the feedback call
// fails at the per-call limit and the service answers failed.
TEST_F(ArmServicesTest, AStalledLinkFailsTheArmFeedbackCallAtThePerCallLimit) {
  std::unique_ptr<tarvo::testing::TcpRelay> relay;
  DialFunc dial;
  ASSERT_NO_FATAL_FAILURE(DialThroughRelay(relay, dial));
  BuildWith(images_.get(), dial);
  // BuildWith has replaced the client that SetUp offered the services from, so the rows are
  // collected again from the new one.
  services_ = AddedServices();
  client_->OfferArmServices(services_.face());
  std::vector<types::CallableResponse> answers;
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  // Real time, as this test has no manual clock: the per-call limit is measured as it passes.
  // Started before the call, so the measured time covers the stalled call in full.
  const auto started = std::chrono::steady_clock::now();
  tasks.spawn([&](const Context&) {
    answers = services_.Call("arm/moveArmToStowPosition", "");
    done = true;
  });
  // The first feedback says the arm is moving. The robot stalls the link as
  // it answers the second request, so that answer never reaches the client
  // and its call runs into the per-call limit, however late it came.
  auto* link = relay.get();
  model_->ScriptFeedback([link](const std::string&, std::uint32_t, int poll) {
    if (poll >= 2) {
      link->Stall();
    }
    return Feedback([](RobotCommandFeedbackResponse& r) {
      r.mutable_feedback()
          ->mutable_synchronized_feedback()
          ->mutable_arm_command_feedback()
          ->mutable_named_arm_position_feedback()
          ->set_status(bosdyn::api::NamedArmPositionsCommand_Feedback::STATUS_IN_PROGRESS);
    });
  });
  // Waits until the first feedback has reached the client, which tells a stall in the second poll
  // from a link that never worked.
  ASSERT_TRUE(Eventually([&] { return log_out_->count("arm named position command in progress") == 1; }, 5s));
  ASSERT_TRUE(Eventually([&] { return done.load(); }, 16s));
  const auto took = std::chrono::steady_clock::now() - started;
  tasks.stop();
  relay->Restore();
  // The lower bound shows that the call ended by running into its limit and not by an earlier
  // connection error.
  EXPECT_GE(took, kUnaryCallLimit);
  const auto [status, message] = Final(answers);
  EXPECT_EQ(status, types::CallableStatusFailed);
  // Searching from position 0 and expecting 0 is a test of the beginning: the rest of the RPC
  // error text is left open.
  EXPECT_EQ(message.rfind("error moving arm to stow position: error retrieving arm named position command feedback: "
                          "rpc error: code = DeadlineExceeded",
                          0),
            0u)
      << message;
  EXPECT_EQ(CallsOf(kFeedback), 2u);  // no call followed the one that stalled
  EXPECT_EQ(log_out_->count("arm named position command in progress"), 1u);  // its answer never arrived
}

}  // namespace
}  // namespace tarvo::spot
