// The command client's platform services against the robot double.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/power.pb.h"
#include "bosdyn/api/robot_command.pb.h"
#include "internal/spot/client/commands/command_robot_test_util.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using nlohmann::json;

// The first test compares this list as a whole vector, so adding, renaming, dropping or moving an
// offered service fails that test until the list changes with it. Clearing a behavior fault is
// listed under two names, and both must stay.
const std::vector<std::string> kServiceOrder = {
    "power/motors/powerOn",
    "power/motors/powerOff",
    "power/robot/cycleSpotPower",
    "power/robot/powerSpotOff",
    "power/fan/setPower",
    "motion/setMode",
    "motion/getMode",
    "motion/setObstacleCushion",
    "motion/getObstacleCushion",
    "motion/setVelocityLimits",
    "motion/getVelocityLimits",
    "motion/setLocomotionHint",
    "motion/getLocomotionHint",
    "motion/pause",
    "motion/resume",
    "motion/standAndFreeze",
    "motion/goTo",
    "motion/poseBody",
    "motion/stand",
    "motion/sit",
    "payload/estimatePayloadProperties",
    "robot_state/faults/clearBehaviorFault",
    "faults/clearBehaviorFault",
};

// GoogleTest builds a new fixture object for each test, so a pending confirmation code, a changed
// setting or a recorded robot call never carries over from one test to the next.
class CommandServicesTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // A fatal assertion inside the base SetUp returns only from that function. Without this check
    // the next line would go on to use client_ after a failed setup.
    ASSERT_FALSE(HasFailure());
    // The client registers its services through face(), and services_ keeps them by name and in
    // order. Tests then call them through services_, not through client_ methods.
    client_->OfferServices(services_.face());
  }

  // The responses of one call, the clock moved while it runs.
  std::vector<types::CallableResponse> Call(ScopedManualClock& clock, const std::string& name, std::string body) {
    return CallOnClock(clock, services_, name, std::move(body));
  }

  // Calls that reach the robot's command and power services.
  std::size_t RobotCalls() const { return CallsOf(kCommand) + CallsOf(kPower) + CallsOf(kFan); }

  AddedServices services_;
};

TEST_F(CommandServicesTest, TheServicesComeInTheirOrderWithTheirSchemas) {
  EXPECT_EQ(services_.order, kServiceOrder);
  const auto request = [&](const std::string& name) {
    // at() throws for a name that was not offered, so a lost service fails the test instead of
    // reading an empty entry. The schema is stored as text, and parsing it here also shows that it
    // is valid JSON.
    return json::parse(services_.by_name.at(name).Definition->Schema.RequestSchema);
  };
  const auto response = [&](const std::string& name) {
    return json::parse(services_.by_name.at(name).Definition->Schema.ResponseSchema);
  };
  // The expected value is the type name "null" as a string. A missing "type" key would read as a
  // JSON null, which does not equal that string, so the check can't pass by accident.
  EXPECT_EQ(request("motion/stand")["type"], "null");
  EXPECT_EQ(request("motion/stand")["$id"], "/spot/motion/stand");
  EXPECT_EQ(request("motion/setMode")["$id"], "/spot/motion/setMode");
  EXPECT_EQ(request("motion/setMode")["properties"]["mode"]["description"],
            "Spot mode. Options are: \"WALK\", \"STAND\", \"STAIRS\"");
  // This default is only what the schema states. The service does not fill it in: the bad input
  // table below sends percent_power without a duration and gets an invalid duration error.
  EXPECT_EQ(request("power/fan/setPower")["properties"]["duration"]["default"], "1m");
  EXPECT_EQ(response("power/robot/powerSpotOff")["properties"]["confirmationCode"]["type"], "string");
  EXPECT_EQ(response("motion/goTo")["type"], "null");
  // Both names clear a behavior fault, but only the short one is marked hidden. The long one must
  // lack the key altogether, not merely hold false.
  EXPECT_EQ(request("faults/clearBehaviorFault")["hidden"], true);
  EXPECT_FALSE(request("robot_state/faults/clearBehaviorFault").contains("hidden"));
}

TEST_F(CommandServicesTest, PowerOffNeedsTheIssuedCodeOnceAndAWrongCodeClearsIt) {
  ScopedManualClock clock;
  // Asks for a code, checks the two-message reply and returns the code. ASSERT macros need a
  // function returning void, so this lambda uses EXPECT and leaves early, which keeps answers[1]
  // from being read when it isn't there.
  const auto issue = [&](const std::string& body) {
    const auto answers = Call(clock, "power/robot/powerSpotOff", body);
    EXPECT_EQ(answers.size(), 2u);
    if (answers.size() != 2) {
      return std::string();
    }
    EXPECT_EQ(answers[0].Status, types::CallableStatusProgress);
    EXPECT_EQ(answers[0].Msg, "confirmation required; call service again with returned confirmation code");
    EXPECT_EQ(answers[1].Status, types::CallableStatusSuccess);
    // value() falls back to an empty string if the key is absent. The pattern, 32 lowercase hex
    // digits, then rejects it, so the test reports a failed check instead of an exception.
    const std::string code = json::parse(answers[1].Payload).value("confirmationCode", "");
    EXPECT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{32}"))) << code;
    return code;
  };
  const std::string code = issue("{}");
  EXPECT_EQ(model_->RobotPowerOffs(), 0);
  EXPECT_EQ(RobotCalls(), 0u);

  const auto off = Call(clock, "power/robot/powerSpotOff", json{{"confirmationCode", code}}.dump());
  // A call that really powers off gives one response. A call that issues a code gives two and also
  // ends in success, so the status alone does not tell them apart.
  ASSERT_EQ(off.size(), 1u);
  EXPECT_EQ(off[0].Status, types::CallableStatusSuccess) << off[0].Msg;
  EXPECT_EQ(model_->RobotPowerOffs(), 1);
  // The code was used: the same one again only gets a new code.
  const std::string next = issue(json{{"confirmationCode", code}}.dump());
  EXPECT_NE(next, code);

  // At this point next is the pending code, so "0123" is compared with it and refused. With no
  // code pending, the same kind of body would only have been given a new code, as just above.
  const auto wrong = Call(clock, "power/robot/powerSpotOff", R"({"confirmationCode": "0123"})");
  ASSERT_EQ(wrong.size(), 1u);
  EXPECT_EQ(wrong[0].Status, types::CallableStatusFailed);
  EXPECT_EQ(wrong[0].Msg, "invalid confirmation code");
  // next was valid until the wrong attempt. Getting a new code for it, with the power off count
  // still 1, shows that one wrong code cleared the pending one.
  const std::string fresh = issue(json{{"confirmationCode", next}}.dump());
  EXPECT_EQ(model_->RobotPowerOffs(), 1);

  // An empty code while one is pending replaces it.
  const std::string replaced = issue(R"({"confirmationCode": ""})");
  // fresh was issued by the service and never used, but the empty code request put another in its
  // place, so it is now refused like any wrong code.
  const auto stale = Call(clock, "power/robot/powerSpotOff", json{{"confirmationCode", fresh}}.dump());
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].Msg, "invalid confirmation code");
  EXPECT_EQ(model_->RobotPowerOffs(), 1);
  (void)replaced;

  // These are an empty body, broken JSON and valid JSON of the wrong type. Only the empty one has
  // its own message; the others share a prefix followed by the parser's text. rfind(text, 0) == 0
  // means "starts with text".
  for (const char* bad : {"", "[1", "5"}) {
    const auto answers = Call(clock, "power/robot/powerSpotOff", bad);
    ASSERT_EQ(answers.size(), 1u) << bad;
    EXPECT_EQ(answers[0].Status, types::CallableStatusFailed);
    EXPECT_EQ(answers[0].Msg.rfind(*bad == '\0' ? "invalid request" : "failed to unmarshal request; err: ", 0), 0u)
        << answers[0].Msg;
  }
}

TEST_F(CommandServicesTest, TwoCallsCarryingTheSameCodeAtOncePowerTheRobotOffOnce) {
  ScopedManualClock clock;
  const auto first = Call(clock, "power/robot/powerSpotOff", "{}");
  ASSERT_EQ(first.size(), 2u);
  const std::string body = json{{"confirmationCode", json::parse(first[1].Payload)["confirmationCode"]}}.dump();
  // Both calls are held at the robot until both have compared their code.
  robot_->Delay("/bosdyn.api.PowerService/PowerCommand", 1s);
  // The second task calls through its own copy, so the two tasks do not use one AddedServices
  // object at the same time.
  AddedServices second = services_;
  std::vector<types::CallableResponse> a;
  std::vector<types::CallableResponse> b;
  // Each task writes its vector before it raises done, so once done reads 2 both results are
  // complete. These locals are declared before tasks and so are destroyed after it.
  std::atomic<int> done{0};
  core::TaskGroup tasks;
  tasks.spawn([&](const Context&) {
    a = services_.Call("power/robot/powerSpotOff", body);
    ++done;
  });
  tasks.spawn([&](const Context&) {
    b = second.Call("power/robot/powerSpotOff", body);
    ++done;
  });
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load() == 2; }));
  tasks.stop();
  EXPECT_EQ(model_->RobotPowerOffs(), 1);
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  // A power off is a single success response. The size check leaves out a call that was given a
  // new code instead, since that reply also ends in success but has two messages. The loser may
  // fail or get a new code; either way the sum must be 1.
  const int successes = (a.back().Status == types::CallableStatusSuccess && a.size() == 1) +
                        (b.back().Status == types::CallableStatusSuccess && b.size() == 1);
  EXPECT_EQ(successes, 1);
}

TEST_F(CommandServicesTest, BadInputGetsItsTextAndSendsNothingToTheRobot) {
  ScopedManualClock clock;
  struct Case {
    const char* service;
    const char* body;
    const char* message;
    // False means the whole message must match. True is for messages that end in a parser's own
    // text, where only the beginning is fixed.
    bool prefix = false;
  };
  // Some rows differ only slightly. A "null" body is valid JSON, so it gets past parsing and fails
  // on the missing value. A cushion of 0 has the right type but the limit is exclusive. A pose
  // with only a position has no rotation and gets the same quaternion error as a rotation of four
  // zeros.
  const std::vector<Case> cases = {
      {"motion/setMode", "", "invalid request"},
      {"motion/setMode", "{mode", "failed to unmarshal request"},
      {"motion/setMode", R"({"mode": 5})", "invalid request. Missing boolean mode parameter"},
      {"motion/setMode", "null", "invalid request. Missing boolean mode parameter"},
      {"motion/setMode", R"({"mode": "run"})", "unable to set spot mode: unknown spot mode requested"},
      {"motion/setObstacleCushion", R"({"distance": "near"})",
       "invalid request. Unable to extract float64 value for obstacle cushion"},
      {"motion/setObstacleCushion", R"({"distance": 0})",
       "unable to set obstacle cushion: obstacle cushion must be greater than 0 m"},
      {"motion/setLocomotionHint", R"({"locomotionHint": "trot"})", "requested invalid locomotion hint value"},
      {"motion/setLocomotionHint", R"({"locomotionHint": 2})",
       "invalid request. Missing locomotionHint number parameter"},
      {"motion/setLocomotionHint", R"({"locomotionHint": "HINT_UNKNOWN"})",
       "requested invalid locomotion hint value: unknown locomotion hint"},
      {"motion/setVelocityLimits", R"({"top": 1})", "failed to unmarshal request"},
      {"motion/setVelocityLimits", R"({"max_vel": {"angular": 1}})",
       "failed to set velocity limits: velocity limits given are outside of the valid range"},
      {"robot_state/faults/clearBehaviorFault", R"({"behaviorFaultId": "3"})",
       "invalid request. Unable to extract value for behaviorFaultId"},
      {"faults/clearBehaviorFault", "", "invalid request"},
      {"power/fan/setPower", "", "invalid request"},
      {"power/fan/setPower", R"({"percent_power": "half"})", "failed to unmarshal request"},
      {"power/fan/setPower", "null", "error setting fan power: nil fan power params"},
      {"power/fan/setPower", R"({"percent_power": 50})", "error setting fan power: time: invalid duration \"\""},
      {"motion/goTo", "", "failed to unmarshal request; err: ", true},
      {"motion/goTo", R"({"frame": 3})", "failed to unmarshal request; err: ", true},
      {"motion/goTo", R"({"ttl": "5s"})", "invalid request; err: frame is required"},
      {"motion/goTo", R"({"frame": "vision"})", "invalid request; err: ttl is required"},
      {"motion/goTo", R"({"frame": "vision", "ttl": "soon"})", "failed to parse ttl; err: ", true},
      {"motion/poseBody", R"({"position": {"x": "a"}})", "failed to unmarshal request; err: ", true},
      {"motion/poseBody", R"({"position": {"z": 0.1}})", "failed to pose body; err: invalid quaternion"},
      {"motion/poseBody", R"({"rotation": {"x": 0, "y": 0, "z": 0, "w": 0}})",
       "failed to pose body; err: invalid quaternion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.body);
    const auto answers = Call(clock, c.service, c.body);
    ASSERT_FALSE(answers.empty());
    // The last response is checked because progress messages may come before the failure.
    EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
    if (c.prefix) {
      EXPECT_EQ(answers.back().Msg.rfind(c.message, 0), 0u) << answers.back().Msg;
      // The message must be longer than its prefix, so one that stops at "err: " without a reason
      // fails.
      EXPECT_GT(answers.back().Msg.size(), std::string(c.message).size());
    } else {
      EXPECT_EQ(answers.back().Msg, c.message);
    }
  }
  // Checked once after the whole table, so a single command, power or fan call from any row fails
  // it. The two getters then show that the refused "run" and "trot" requests left the client's
  // settings alone.
  EXPECT_EQ(RobotCalls(), 0u);
  EXPECT_EQ(client_->GetSpotMode(), "WALK");
  EXPECT_EQ(client_->GetLocomotionHint(), "HINT_AUTO");
}

TEST_F(CommandServicesTest, SettingsAreSetAndReadWithTheirBodies) {
  ScopedManualClock clock;
  const auto result = [&](const std::string& service, const std::string& body) {
    const auto answers = Call(clock, service, body);
    EXPECT_FALSE(answers.empty()) << service;
    if (answers.empty()) {
      return std::string("<none>");
    }
    EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess) << service << ": " << answers.back().Msg;
    return answers.back().Payload;
  };
  // Payloads are compared as raw text, so spacing counts: this body has a space after the colon,
  // while the velocity limits body has none.
  EXPECT_EQ(result("motion/getMode", ""), R"({"spot_mode": "WALK"})");
  EXPECT_EQ(result("motion/setMode", R"({"mode": "stairs"})"), "");
  EXPECT_EQ(result("motion/getMode", ""), R"({"spot_mode": "STAIRS"})");
  // The cushion is read back as a string, though setObstacleCushion takes a number and refuses a
  // string such as "near".
  EXPECT_EQ(result("motion/getObstacleCushion", ""), R"({"distance": "0.075"})");
  EXPECT_EQ(result("motion/setObstacleCushion", R"({"distance": 0.25})"), "");
  EXPECT_EQ(result("motion/getObstacleCushion", ""), R"({"distance": "0.25"})");
  // The hint is accepted with or without its HINT_ prefix and is read back with it. Case matters
  // here, as "trot" is refused in the bad input table, while setMode takes "stairs" in lower case.
  for (const char* hint : {"TROT", "HINT_TROT"}) {
    EXPECT_EQ(result("motion/setLocomotionHint", json{{"locomotionHint", hint}}.dump()), "");
    EXPECT_EQ(result("motion/getLocomotionHint", ""), R"({"hint": "HINT_TROT"})");
    // Puts the hint back between rounds. Otherwise the HINT_TROT left by the first round would
    // satisfy the second read even if the second set did nothing.
    ASSERT_TRUE(client_->SetLocomotionHint(bosdyn::api::spot::HINT_AUTO).has_value());
  }
  EXPECT_EQ(result("motion/getVelocityLimits", ""), R"({"max_vel":{"linear":{"x":2,"y":2},"angular":1.5}})");
  // The key is maxVel here and max_vel in the bad input table, and both are understood. The answer
  // is written with max_vel.
  EXPECT_EQ(result("motion/setVelocityLimits", R"({"maxVel": {"linear": {"x": 1, "y": 0.5}, "angular": 1}})"), "");
  EXPECT_EQ(result("motion/getVelocityLimits", ""), R"({"max_vel":{"linear":{"x":1,"y":0.5},"angular":1}})");

  // Fan keys match without regard to case, but only the proto name.
  EXPECT_EQ(result("power/fan/setPower", R"({"PERCENT_POWER": 40, "duration": "30s"})"), "");
  EXPECT_EQ(result("power/fan/setPower", R"({"percentPower": 50, "duration": "1m"})"), "");
  const auto fans = robot_->Calls(kFan);
  ASSERT_EQ(fans.size(), 2u);
  bosdyn::api::FanPowerCommandRequest first;
  bosdyn::api::FanPowerCommandRequest second;
  ASSERT_TRUE(fans[0].Request(first));
  ASSERT_TRUE(fans[1].Request(second));
  EXPECT_EQ(first.percent_power(), 40);
  EXPECT_EQ(first.duration().seconds(), 30);
  // percentPower lacks the underscore, so its 50 is dropped without an error and the request goes
  // out with 0 percent. The duration key did match, and "1m" arrives as 60 seconds.
  EXPECT_EQ(second.percent_power(), 0);
  EXPECT_EQ(second.duration().seconds(), 60);
}

TEST_F(CommandServicesTest, MotionServicesRunTheirOperationsWithProgressWhereTheyWait) {
  ScopedManualClock clock;
  // The robot takes three polls to stand, so progress messages are sent.
  model_->ScriptFeedback([](const std::string& command, std::uint32_t, int poll) {
    bosdyn::api::RobotCommand parsed;
    (void)parsed.ParseFromString(command);
    // Only stand commands on polls below 3 get the scripted unfinished feedback. Every other
    // command, and a stand from poll 3 on, returns an empty string here, so the other motions
    // below are not held up.
    if (poll >= 3 || !parsed.synchronized_command().mobility_command().has_stand_request()) {
      return std::string();
    }
    // mutable_feedback() marks the feedback message as present while leaving its fields at their
    // defaults, so the reply is well formed but does not report that the robot is standing.
    return Feedback([](RobotCommandFeedbackResponse& r) { r.mutable_feedback(); });
  });
  const auto stood = Call(clock, "motion/stand", "");
  ASSERT_GE(stood.size(), 2u);
  EXPECT_EQ(stood.front().Status, types::CallableStatusProgress);
  EXPECT_EQ(stood.front().Msg.rfind("standing up", 0), 0u) << stood.front().Msg;
  EXPECT_EQ(stood.back().Status, types::CallableStatusSuccess);
  // This test has not called power/motors/powerOn, so the stand service must leave the motors on
  // by itself.
  EXPECT_TRUE(model_->MotorsOn());

  struct Case {
    const char* service;
    const char* body;
  };
  for (const Case& c : {Case{"motion/sit", ""}, Case{"motion/goTo", R"({"frame": "vision", "x": 1, "ttl": "10s"})"},
                        Case{"motion/poseBody", R"({"rotation": {"w": 1}})"}, Case{"motion/standAndFreeze", ""},
                        Case{"power/motors/powerOn", ""}, Case{"power/robot/cycleSpotPower", ""}}) {
    const auto answers = Call(clock, c.service, c.body);
    ASSERT_FALSE(answers.empty()) << c.service;
    EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess) << c.service << ": " << answers.back().Msg;
  }
  EXPECT_EQ(model_->PowerCycles(), 1);

  // The loop ended with a power cycle, so the motor state is set outright before the payload
  // estimate.
  model_->SetMotorsOn(true);
  const auto estimate = Call(clock, "payload/estimatePayloadProperties", "");
  ASSERT_FALSE(estimate.empty());
  EXPECT_EQ(estimate.back().Status, types::CallableStatusSuccess) << estimate.back().Msg;
  // The payload is one JSON string holding text, not an object with fields, so parsing it gives
  // the text itself.
  EXPECT_EQ(json::parse(estimate.back().Payload), "status: STATUS_COMPLETED progress: 1");

  for (const char* service : {"robot_state/faults/clearBehaviorFault", "faults/clearBehaviorFault"}) {
    model_->AddBehaviorFault(3);
    // An id with a fraction is cut down, not rounded: 3.7 clears fault 3, where rounding would
    // have asked for fault 4. The fault is added again in each round because the previous round
    // cleared it.
    const auto cleared = Call(clock, service, R"({"behaviorFaultId": 3.7})");
    ASSERT_FALSE(cleared.empty());
    EXPECT_EQ(cleared.back().Status, types::CallableStatusSuccess) << cleared.back().Msg;
    const auto again = Call(clock, service, R"({"behaviorFaultId": 3})");
    EXPECT_EQ(again.back().Msg,
              "unable to clear behavior fault: behavior fault not cleared; status received: STATUS_NOT_CLEARED");
  }

  const auto paused = Call(clock, "motion/pause", "");
  ASSERT_EQ(paused.size(), 1u);
  EXPECT_EQ(paused[0].Status, types::CallableStatusSuccess);
  // While paused, both a stand and a motor power off are refused. The same powerOff call succeeds
  // after resume, which shows that the pause was the reason.
  const auto refused = Call(clock, "motion/stand", "");
  EXPECT_EQ(refused.back().Msg, "error standing up: spot motion is paused");
  const auto off = Call(clock, "power/motors/powerOff", "");
  EXPECT_EQ(off.back().Msg, "unable to power Spot off; err: spot motion is paused");
  const auto resumed = Call(clock, "motion/resume", "");
  ASSERT_EQ(resumed.size(), 1u);
  EXPECT_EQ(resumed[0].Status, types::CallableStatusSuccess);
  const auto powered_off = Call(clock, "power/motors/powerOff", "");
  EXPECT_EQ(powered_off.back().Status, types::CallableStatusSuccess) << powered_off.back().Msg;
  // The motors are now off, so a second power off is an error and not a silent success.
  const auto already = Call(clock, "power/motors/powerOff", "");
  EXPECT_EQ(already.back().Msg, "unable to power Spot off; err: power off called before power had been switched on");
}

TEST_F(CommandServicesTest, ACancelledCallStopsPollingAndClosesItsChannel) {
  ScopedManualClock clock;
  // This feedback never reports a finished stand, whatever the poll number, so the cancel has to
  // be what ends the call.
  model_->ScriptFeedback([](const std::string&, std::uint32_t, int) {
    return Feedback([](RobotCommandFeedbackResponse& r) { r.mutable_feedback(); });
  });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::vector<types::CallableResponse> answers;
  std::atomic<bool> done{false};
  core::TaskGroup tasks;
  // ctx is a structured binding, which C++17 does not let a lambda capture by name alone. The
  // initializer gives the task its own copy.
  tasks.spawn([&, ctx = ctx](const Context&) {
    answers = services_.Call("motion/stand", "", ctx);
    done = true;
  });
  // Waiting for two feedback calls makes sure the stand is already polling, so the cancel lands in
  // the middle of the operation and not before it starts.
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return CallsOf(kFeedback) >= 2; }));
  cancel();
  ASSERT_TRUE(AdvanceUntil(clock, [&] { return done.load(); }));
  tasks.stop();
  EXPECT_TRUE(services_.closed);
  // The count is taken after the call has returned and the tasks have stopped. If a poll loop were
  // still alive, moving the clock by 3 seconds would give it time to add calls.
  const std::size_t polls = CallsOf(kFeedback);
  clock.Advance(3s);
  EXPECT_EQ(CallsOf(kFeedback), polls);
  // The answer may be dropped once the call's context has ended; none is a success.
  for (const auto& a : answers) {
    EXPECT_NE(a.Status, types::CallableStatusSuccess);
  }
}

}  // namespace
}  // namespace tarvo::spot
