// The GraphNav platform services on the robot double: their order and
// schemas, bad bodies refused before anything reaches the robot, the two
// answer styles, and the decoding rules of the request records.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "internal/spot/client/graphnav/graphnav_robot_test_util.h"
#include "testing/spot/robot_double_navigation.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testing;
namespace td = tarvo::testing;
using nlohmann::json;

// The exact sequence in which the client must offer its services. The first test compares it whole
// with the order in which they arrived, so a service added, dropped or moved has to be changed
// here too. The same names then serve as keys for the schema checks.
const std::vector<std::string> kServiceOrder = {
    "graphnav/startRecordingMap",
    "graphnav/stopRecordingMap",
    "graphnav/dockAndFinishRecordingMap",
    "graphnav/getRecordingStatus",
    "graphnav/createWaypoint",
    "graphnav/downloadGraph",
    "graphnav/uploadGraph",
    "graphnav/clearGraph",
    "graphnav/navigateToAnchorBlocking",
    "graphnav/navigateToAnchorNonBlocking",
    "graphnav/navigateTo",
    "graphnav/navigateNextToDock",
    "graphnav/processing/processMapTopology",
    "graphnav/processing/processMapTopologyAdvanced",
    "graphnav/processing/processFullMapAnchoring",
    "graphnav/processing/processFullMapAnchoringAdvanced",
    "graphnav/processing/processWaypointAnchoring",
    "graphnav/processing/processWorldObjectAnchoring",
    "graphnav/processing/clearMapAnchoringCache",
    "graphnav/downloadGraphAndWriteToDisk",
    "graphnav/readGraphFromDiskAndUploadToSpot",
    "graphnav/localizeToNearestFiducial",
    "graphnav/localize",
};

// Fixture that puts a navigation model on the robot double and collects the services the client
// offers, so that a test can call one by name with a raw body. Tests reach the service layer
// through Call and read the effects from nav_ or from the calls the double has recorded.
class ServicesTest : public GraphNavTest {
 protected:
  void SetUp() override {
    GraphNavTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone. Without this check the
    // lines below would go on with a robot_ or graphnav_ that may not be set.
    ASSERT_FALSE(HasFailure());
    nav_ = td::NavigationModel::Install(*robot_);
    graphnav_->OfferServices(services_.face());
  }

  // Runs one service under the test's manual clock and hands back its answers in order: progress
  // first, if there is any, and the result last. That is why tests look at back() for the outcome.
  // The 40s is the same for all calls made through here.
  std::vector<types::CallableResponse> Call(ScopedManualClock& clock, const std::string& name, std::string body) {
    return CallOnClock(clock, services_, name, std::move(body), Context::Background(), 40s);
  }

  // Calls that reach the robot's map, navigation, recording, motion or
  // power.
  std::size_t RobotCalls() const {
    std::size_t n = 0;
    for (const auto& call : robot_->Calls()) {
      // The graph_nav package is matched by prefix, so a method of whichever service in it counts,
      // while commands and power are matched by their whole method name. Calls outside these three
      // groups leave the count alone, so they cannot upset a before-and-after comparison.
      if (call.method.starts_with("/bosdyn.api.graph_nav.") || call.method == kCommand || call.method == kPower) {
        ++n;
      }
    }
    return n;
  }

  std::shared_ptr<td::NavigationModel> nav_;
  AddedServices services_;
};

TEST_F(ServicesTest, TheServicesComeInTheirOrderWithTheirSchemas) {
  // Compares count, names and order at once. It is an EXPECT, so the schemas below are still
  // checked when the order is off.
  EXPECT_EQ(services_.order, kServiceOrder);
  for (const auto& name : kServiceOrder) {
    SCOPED_TRACE(name);
    // at() throws for a name that was not offered, which fails the test instead of adding an empty
    // entry to the map.
    const auto& schema = services_.by_name.at(name).Definition->Schema;
    const json request = json::parse(schema.RequestSchema);
    // The id is the service name behind a fixed root: "graphnav/localize" must give
    // "/spot/graphnav/localize".
    EXPECT_EQ(request["$id"], "/spot/" + name);
    EXPECT_EQ(request["$schema"], "https://json-schema.org/draft-07/schema#");
    EXPECT_EQ(json::parse(schema.ResponseSchema)["type"], "null");
  }
  const json navigate = json::parse(services_.by_name.at("graphnav/navigateToAnchorBlocking").Definition->Schema.RequestSchema);
  EXPECT_EQ(navigate["properties"]["ttl"]["default"], "30s");
  // A w of 1 is the real part of the identity quaternion. The JSON library compares numbers by
  // value, so 1 and 1.0 in the schema both pass.
  EXPECT_EQ(navigate["properties"]["anchorGoal"]["properties"]["rotation"]["properties"]["w"]["default"], 1);
  EXPECT_TRUE(navigate["properties"].contains("disableTimeout"));
  const json once = json::parse(services_.by_name.at("graphnav/navigateToAnchorNonBlocking").Definition->Schema.RequestSchema);
  // The two anchor services do not share one schema: the non-blocking one gives the position's x
  // no default.
  EXPECT_FALSE(once["properties"]["anchorGoal"]["properties"]["position"]["properties"]["x"].contains("default"));
  // A service without a request declares its type as null.
  // RecordingAnswersCarryTheRobotsResponseAndNamesFoldTheirCase sends this same service a body
  // that is not JSON and expects success.
  EXPECT_EQ(json::parse(services_.by_name.at("graphnav/stopRecordingMap").Definition->Schema.RequestSchema)["type"], "null");
}

// Bodies that are empty, do not decode, carry a member of the wrong type or
// a time to live that is no duration text, name no graph or no dock: each
// gets its service's text, and nothing reaches the robot.
TEST_F(ServicesTest, BadBodiesAreAnsweredWithTheirTextsAndSendNothing) {
  // One bad body and the text it must get. With prefix set, the message is just the fixed
  // beginning, because the rest is the decoder's own wording.
  struct Case {
    std::string service;
    std::string body;
    std::string message;  // the whole text, or its beginning when prefix is set
    bool prefix = false;
  };
  // The rows separate the stages at which a body can fail. For the time to live, the number 30
  // already fails to decode, while the text "30" decodes and is then refused for its missing unit.
  // For navigateTo, a body without "ttl" stops at the timeout check; with "5s" it passes that and
  // stops at the empty frame. An empty object sent to dockAndFinishRecordingMap decodes too, and
  // fails later because no graph is loaded to look up a dock in.
  const std::vector<Case> cases = {
      {"graphnav/startRecordingMap", "", "invalid request"},
      {"graphnav/startRecordingMap", "null", "invalid request"},
      {"graphnav/startRecordingMap", "{", "failed to unmarshal request: err: ", true},
      {"graphnav/startRecordingMap", R"({"requiredFiducials": "7"})", "failed to unmarshal request: err: ", true},
      {"graphnav/dockAndFinishRecordingMap", "", "invalid request"},
      {"graphnav/dockAndFinishRecordingMap", "{}",
       "error finding dock id in graphnav graph to overwrite empty request value: graph not loaded"},
      {"graphnav/createWaypoint", R"({"waypointName": 3})", "failed to unmarshal request: err: ", true},
      {"graphnav/uploadGraph", "", "invalid request"},
      {"graphnav/uploadGraph", "[]", "failed to unmarshal request"},
      {"graphnav/navigateToAnchorBlocking", "", "invalid request"},
      {"graphnav/navigateToAnchorBlocking", "null", "invalid request"},
      {"graphnav/navigateToAnchorBlocking", "[1]", "failed to unmarshal request"},
      {"graphnav/navigateToAnchorBlocking", R"({"ttl": 30})", "failed to unmarshal request"},
      {"graphnav/navigateToAnchorBlocking", R"({"anchorGoal": {"position": {"x": "1"}}})",
       "failed to unmarshal request"},
      {"graphnav/navigateToAnchorBlocking", R"({"ttl": "soon"})", R"(time: invalid duration "soon")"},
      {"graphnav/navigateToAnchorNonBlocking", R"({"ttl": "30"})", R"(time: missing unit in duration "30")"},
      {"graphnav/navigateTo", R"({"frame": "seed"})", "error navigating to goal: timeout enabled but empty"},
      {"graphnav/navigateTo", R"({"frame": "", "ttl": "5s"})", "error navigating to goal: missing frame"},
      {"graphnav/navigateNextToDock", R"({"dockingStationId": "5"})",
       "error finding dock id in graphnav graph to overwrite empty request value: graph not loaded"},
      {"graphnav/processing/processMapTopologyAdvanced", "", "invalid request"},
      {"graphnav/processing/processMapTopologyAdvanced", "[", "failed to unmarshal request"},
      {"graphnav/processing/processFullMapAnchoring", "null", "invalid request"},
      {"graphnav/processing/processFullMapAnchoringAdvanced", "",
       "error extracting anchoring params from request; err: failed to unmarshal request into map"},
      {"graphnav/processing/processFullMapAnchoringAdvanced", R"({"waypoint_anchors": [], "extra": 1})",
       "error extracting anchoring params from request; err: ", true},
      {"graphnav/processing/processWaypointAnchoring", "7", "failed to unmarshal request"},
      {"graphnav/downloadGraphAndWriteToDisk", R"({"graphName": 5})", "missing graphName parameter"},
      {"graphnav/readGraphFromDiskAndUploadToSpot", "{}", "missing graphName parameter"},
      {"graphnav/localize", R"({"fiducialId": "x"})", "failed to unmarshal request"},
  };
  ScopedManualClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + " " + c.body);
    // The double's record of calls grows over the whole loop, so each case is measured against the
    // count just before it and not against zero.
    const std::size_t before = RobotCalls();
    const auto answers = Call(clock, c.service, c.body);
    // Must be an ASSERT: back() on an empty vector is undefined.
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().Status, types::CallableStatusFailed);
    if (c.prefix) {
      // rfind with position 0 can match only at the start, so a result of 0 means that the text
      // begins with the message; otherwise it is npos.
      EXPECT_EQ(answers.back().Msg.rfind(c.message, 0), 0u) << answers.back().Msg;
    } else {
      EXPECT_EQ(answers.back().Msg, c.message);
    }
    // Answered before any progress.
    if (c.service != "graphnav/processing/processMapTopologyAdvanced") {
      // A single answer means the refusal was also the first thing said. The topology service
      // named above is left out of this count, but its last answer and its robot calls are checked
      // like the others.
      EXPECT_EQ(answers.size(), 1u);
    }
    EXPECT_EQ(RobotCalls(), before);
  }
}

// The blocking navigation through its service: progress each second, the
// result once the robot reports the goal, and one stop.
TEST_F(ServicesTest, ABlockingNavigationReportsProgressThenSuccessAndStopsTheRobotOnce) {
  model_->SetMotorsOn(true);
  // Three reports of a route still being followed are queued before the goal is set as the
  // feedback, so the service has something to wait through. Were the goal reported at once, the
  // progress answers would hardly be tested.
  for (int i = 0; i < 3; ++i) {
    gn::NavigationFeedbackResponse following;
    following.set_status(gn::NavigationFeedbackResponse::STATUS_FOLLOWING_ROUTE);
    nav_->QueueFeedback(following);
  }
  gn::NavigationFeedbackResponse reached;
  reached.set_status(gn::NavigationFeedbackResponse::STATUS_REACHED_GOAL);
  nav_->SetFeedback(reached);
  ScopedManualClock clock;
  const auto answers = Call(clock, "graphnav/navigateToAnchorBlocking",
                            R"({"anchorGoal": {"position": {"x": 2}}, "TTL": "20s",
                                "travelParams": {"max_distance": 0.5, "max_yaw": 0.1}})");
  // At least one progress answer and the result. The exact number depends on how the clock is
  // advanced, so it is not fixed here.
  ASSERT_GE(answers.size(), 2u);
  EXPECT_EQ(answers.back().Status, types::CallableStatusSuccess) << answers.back().Msg;
  EXPECT_EQ(answers.front().Status, types::CallableStatusProgress);
  EXPECT_EQ(answers.front().Msg.rfind("navigating to anchor", 0), 0u);
  const auto commands = nav_->Commands();
  // Feedback is polled repeatedly, but the navigation command itself must go out once. The ASSERT
  // also guards commands[0] below.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].seed_tform_goal().position().x(), 2);
  // "TTL" reached the time to live; "max_distance" is a choice and unread.
  EXPECT_DOUBLE_EQ(commands[0].travel_params().max_yaw(), 0.1);
  EXPECT_FALSE(commands[0].travel_params().has_max_distance());
  std::size_t stops = 0;
  // The robot command method carries other commands as well, so each request is decoded and
  // counted only if it is a full-body stop. The && binds tighter than the ?:, so a request that
  // does not decode adds 0.
  for (const auto& call : robot_->Calls(kCommand)) {
    bosdyn::api::RobotCommandRequest request;
    stops += call.Request(request) && request.command().full_body_command().has_stop_request() ? 1 : 0;
  }
  // Zero would leave the robot without a stop after the goal; two would mean that two paths of the
  // navigation both send it.
  EXPECT_EQ(stops, 1u);
}

// Both services meet the same refusal, but one joins it to its prefix with ": " and the other with
// "; err: ". Callers see these texts, so merging the two handlers must keep the difference.
TEST_F(ServicesTest, TheTwoSingleHintServicesReportAFailureDifferently) {
  // Makes the client see a robot that is not idle, which is the refusal both calls below run into.
  idle_ = false;
  ScopedManualClock clock;
  const auto waypoint = Call(clock, "graphnav/processing/processWaypointAnchoring",
                             R"({"waypoint_anchor": {"id": "w1"}})");
  EXPECT_EQ(waypoint.back().Msg, "error processing map anchoring: can't process map anchoring while spot is not idle");
  const auto object =
      Call(clock, "graphnav/processing/processWorldObjectAnchoring", R"({"object_anchor": {"id": "5"}})");
  EXPECT_EQ(object.back().Msg, "error processing map anchoring; err: can't process map anchoring while spot is not idle");
}

TEST_F(ServicesTest, RecordingAnswersCarryTheRobotsResponseAndNamesFoldTheirCase) {
  ScopedManualClock clock;
  const auto stopped = Call(clock, "graphnav/stopRecordingMap", "ignored, not JSON");
  ASSERT_EQ(stopped.back().Status, types::CallableStatusSuccess) << stopped.back().Msg;
  // The status is written as a number, where protobuf's JSON printer would by default write the
  // enum's name.
  EXPECT_EQ(json::parse(stopped.back().Payload)["status"], 1);
  const auto status = Call(clock, "graphnav/getRecordingStatus", "");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].Status, types::CallableStatusSuccess);
  // A response with no field set still gives an object and not an empty payload.
  EXPECT_EQ(status[0].Payload, "{}");

  // The member is sent as "WaypointName" although the bad-body case uses "waypointName"; a name
  // lost to its capital would reach the robot as an empty waypoint name.
  const auto created =
      Call(clock, "graphnav/createWaypoint", R"({"WaypointName": "gate", "disableLoopClosure": true})");
  ASSERT_EQ(created.back().Status, types::CallableStatusSuccess) << created.back().Msg;
  gn::CreateWaypointRequest request;
  // Takes the last recorded request, the one this call has just made. The ASSERT on success above
  // comes first so that a refused call fails there.
  ASSERT_TRUE(robot_->Calls(td::kRecordingCreateWaypoint).back().Request(request));
  EXPECT_EQ(request.waypoint_name(), "gate");
  EXPECT_TRUE(request.recording_environment().waypoint_environment().loop_closure_settings().disable_loop_closure());
}

}  // namespace
}  // namespace tarvo::spot
