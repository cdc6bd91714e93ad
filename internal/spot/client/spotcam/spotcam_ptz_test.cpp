// The camera client's pan-tilt-zoom operations and services against the
// robot double's camera, with the mount offsets 144 (pan) and 7 (tilt).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "bosdyn/api/spot_cam/compositor.pb.h"
#include "bosdyn/api/spot_cam/ptz.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "corelib/transform/transform.h"
#include "internal/spot/client/spotcam/spotcam_fixture_test_util.h"
#include "internal/spot/client/spotcam/zoom-converter/zoom_converter.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::RobotDouble;
namespace sc = bosdyn::api::spot_cam;
namespace td = tarvo::testing;

// Adds two helpers to the shared fixture, which rebuilds robot, camera and client for each test.
// Within one test the camera double keeps its state and its record of requests, so later steps
// build on earlier ones and the counts of sent positions grow with each successful call.
class SpotcamPtzTest : public testing::SpotcamFixture {
 protected:
  // The positions sent to the camera.
  std::vector<sc::PtzPosition> SentPositions() const {
    // Reads back the requests the double recorded, oldest first. A position the camera refuses is
    // recorded too, so a count here says that the camera was asked, not that it moved.
    std::vector<sc::PtzPosition> out;
    for (const auto& request : Sent<sc::SetPtzPositionRequest>(td::kSpotCamSetPtzPosition)) {
      out.push_back(request.position());
    }
    return out;
  }

  // Sets the screen name that the camera reports from now on. The client derives the active camera
  // from this name when a request names none, and an empty name makes that step fail.
  void ShowScreen(const std::string& name) {
    sc::GetScreenResponse screen;
    screen.set_name(name);
    robot_->Answer(td::kSpotCamGetScreen, screen);
  }
};

// The zoom converter answers fields of view in radians, while the pan values compared here are in
// degrees.
float Degrees(double radians) { return static_cast<float>(radians * 180 / std::numbers::pi); }

// A pan too near a bar moves to the nearer edge of that bar's zone, and the yaw is the new pan
// minus the old one. Pan counts clockwise and yaw counter-clockwise: for 40, a pan of 61 on a body
// turned by 21 still looks towards 40.
TEST(SpotcamCage, PansNearABarMoveToItsEdgeAndTheBodyTurnsByTheDifference) {
  struct Case {
    float pan;
    // Expected pan after wrapping into one turn, so 430 is expected as 70.
    float want_pan;
    // Signed degrees, taken from the wrapped pan: -30 wraps to 330, moves to 349 and gives 349 -
    // 330 = 19.
    float want_yaw;
  };
  // The inputs 36 and 324 lie exactly halfway between the edges 11 and 61, and 299 and 349; both
  // go to the lower edge, a turn of -25. The pan 11 sits on an edge and must stay, as must 349.5
  // just past one.
  for (const Case c : std::vector<Case>{{40, 61, 21},
                                        {36, 11, -25},
                                        {11, 11, 0},
                                        {70, 70, 0},
                                        {-30, 349, 19},
                                        {400, 61, 21},
                                        {430, 70, 0},
                                        {324, 299, -25},
                                        {349.5F, 349.5F, 0}}) {
    SCOPED_TRACE(c.pan);
    const auto [pan, yaw] = AdjustPanToAvoidCage(c.pan);
    EXPECT_FLOAT_EQ(pan, c.want_pan);
    EXPECT_FLOAT_EQ(yaw, c.want_yaw);
  }
}

// Turning the body about its own origin would swing a camera mounted off-centre along an arc. The
// pose therefore carries a translation that cancels this swing, besides the angle in radians.
TEST(SpotcamCage, TheBodyTurnsAboutTheMountSoTheCameraKeepsItsPlace) {
  bosdyn::api::SE3Pose mount;
  mount.mutable_position()->set_x(0.1);
  mount.mutable_position()->set_y(-0.05);
  // An unset quaternion is all zeros, which is not a rotation; w = 1 alone is the identity.
  mount.mutable_rotation()->set_w(1);
  // A quarter turn takes p to (0.05, 0.1), so x and y must both be corrected, and a swapped axis
  // or sign would show in one of them.
  const bosdyn::api::SE2Pose turned = PtzYawToBodyPose(90, &mount);
  // p - R·p for p = (0.1, -0.05) and R a quarter turn: (0.1 - 0.05, -0.05 - 0.1).
  EXPECT_NEAR(turned.position().x(), 0.05, 1e-6);
  EXPECT_NEAR(turned.position().y(), -0.15, 1e-6);
  EXPECT_NEAR(turned.angle(), std::numbers::pi / 2, 1e-6);

  // With no turn, R·p equals p and the correction vanishes, however far off-centre the mount is.
  const bosdyn::api::SE2Pose still = PtzYawToBodyPose(0, &mount);
  EXPECT_NEAR(still.position().x(), 0, 1e-9);
  EXPECT_NEAR(still.position().y(), 0, 1e-9);
  EXPECT_NEAR(still.angle(), 0, 1e-9);

  // Without a mount pose the turn is about the body's origin: the angle is converted to radians,
  // its sign is kept, and no translation is added.
  const bosdyn::api::SE2Pose origin = PtzYawToBodyPose(-21, nullptr);
  EXPECT_NEAR(origin.position().x(), 0, 1e-9);
  EXPECT_NEAR(origin.angle(), -21 * std::numbers::pi / 180, 1e-6);
}

// Each request must reach the camera as one position in camera coordinates, which are the user's
// values plus the offsets. The cases run against one client, so the record of positions grows by
// one per case.
TEST_F(SpotcamPtzTest, SetPositionServicesSendUserValuesPlusTheOffsets) {
  // The expected zoom comes from the converter itself, so these cases check that the field of view
  // is converted with the right camera's table and in the right unit, not the numbers in the
  // table.
  const float hfov30 = zoom::DefaultCalibrations()->GetZoomConverter("mech").value()->HFOVToZoom(
      30.0F / 180.0F * std::numbers::pi_v<float>).value();
  struct Case {
    std::string service;
    std::string body;
    std::string name;
    // Camera coordinates, offsets included: a user pan of 10 is expected as 154.
    float pan, tilt, zoom;
  };
  // The same values appear in several units: 1.5707964 rad is 90 degrees, hence 90 + 144 = 234,
  // and 0.5235988 rad is the 30 degrees behind hfov30. In the quaternion, z = w = 0.7071068 is the
  // sine and cosine of half the angle, 45 degrees, so it also stands for 90.
  const std::vector<Case> cases = {
      // No name: the active camera ("mech" on screen); no zoom: 1.
      {"spotcam/ptz/setPosition", R"({"pan":{"value":0},"tilt":{"value":0}})", "mech", 144, 7, 1},
      // Never wrapped.
      {"spotcam/ptz/setPosition", R"({"pan":{"value":300},"tilt":{"value":-10}})", "mech", 444, -3, 1},
      // "digi" has no tilt offset.
      {"spotcam/ptz/setPosition", R"({"ptz":{"name":"digi"},"pan":{"value":10},"tilt":{"value":5}})", "digi", 154, 5,
       1},
      // A name the camera does not list is sent as given, with "digi"'s offsets.
      {"spotcam/ptz/setPosition", R"({"ptz":{"name":"ptz-x"},"pan":{"value":1}})", "ptz-x", 145, 0, 1},
      {"spotcam/ptz/setPosition", R"({"hfov":{"value":30}})", "mech", 144, 7, hfov30},
      // A zoom wins over the field of view.
      {"spotcam/ptz/setPosition", R"({"zoom":{"value":3},"hfov":{"value":30}})", "mech", 144, 7, 3},
      {"spotcam/ptz/setPositionByRadian", R"({"pan":{"value":1.5707964},"hfov":{"value":0.5235988}})", "mech", 234, 7,
       hfov30},
      // A quarter turn about z: pan 90, no change of sign.
      {"spotcam/ptz/setPositionByTransform", R"({"rot":{"z":{"value":0.7071068},"w":{"value":0.7071068}}})", "mech",
       234, 7, 1},
      {"spotcam/ptz/setPositionByTransform", R"({"zoom":{"value":2}})", "mech", 144, 7, 2},
      // Null at any level is absent; an empty wrapper, or one whose value is
      // null, is a value of 0.
      {"spotcam/ptz/setPosition", R"({"ptz":null,"pan":null,"tilt":{"value":null},"zoom":{},"avoidCage":null})", "mech",
       144, 7, 1},
      {"spotcam/ptz/setPosition", R"({"pan":{},"tilt":{"value":3}})", "mech", 144, 10, 1},
      {"spotcam/ptz/setPosition", R"({"ptz":{"name":null},"pan":{"value":2},"extra":[1]})", "mech", 146, 7, 1},
      {"spotcam/ptz/setPositionByTransform", R"({"rot":null,"ptz":{"name":"digi"}})", "digi", 144, 0, 1},
      {"spotcam/ptz/setPositionByTransform", R"({"rot":{"x":null,"z":{"value":0.7071068},"w":{"value":0.7071068}}})",
       "mech", 234, 7, 1},
  };
  // The index is needed for the count below: after case i the camera must have been asked i + 1
  // times.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.service + " " + c.body);
    const auto answer = CallOnce(c.service, c.body);
    ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    EXPECT_EQ(answer.Payload, "");
    const auto sent = SentPositions();
    // Exactly one more position than before. The assertion also guards back(), which must not be
    // called on an empty vector.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().ptz().name(), c.name);
    // The tolerance leaves room for the float rounding of values given in radians or as a
    // quaternion.
    EXPECT_NEAR(sent.back().pan().value(), c.pan, 1e-3);
    EXPECT_NEAR(sent.back().tilt().value(), c.tilt, 1e-3);
    EXPECT_NEAR(sent.back().zoom().value(), c.zoom, 1e-3);
  }
  // No case sets avoidCage to true, and a null counts as absent, so neither the dock state nor a
  // body turn may be asked for.
  EXPECT_EQ(undocked_queries_, 0);
  EXPECT_TRUE(GoToCalls().empty());
}

// A request that cannot be used must be refused before anything reaches the camera. The exact text
// is compared, since callers receive it as the message.
TEST_F(SpotcamPtzTest, BadPositionRequestsAnswerTheirTextAndSendNothing) {
  struct Case {
    std::string service;
    std::string body;
    std::string want;
  };
  // An empty payload and one of the wrong shape have different texts. setZoom is the exception: a
  // wrongly typed, empty or null value counts there as not given, so {"zoom":{}} is refused,
  // whereas setPosition accepts the same wrapper.
  const std::vector<Case> cases = {
      {"spotcam/ptz/setPosition", "", "invalid request"},
      {"spotcam/ptz/setPosition", R"({"pan":10})", "failed to unmarshal request"},
      {"spotcam/ptz/setPosition", R"({"pan":{"value":"10"}})", "failed to unmarshal request"},
      {"spotcam/ptz/setPosition", R"({"avoidCage":"yes"})", "failed to unmarshal request"},
      {"spotcam/ptz/setPosition", "[]", "failed to unmarshal request"},
      {"spotcam/ptz/setPositionByTransform", R"({"rot":[1]})", "failed to unmarshal request"},
      {"spotcam/ptz/movePositionByFoVPercentage", R"({"hfovPercentage":"50"})", "failed to unmarshal request"},
      {"spotcam/ptz/setVelocity", R"({"ptz":{"name":3}})", "failed to unmarshal request"},
      {"spotcam/ptz/getPosition", "", "invalid request"},
      {"spotcam/ptz/getPosition", "[]", "failed to unmarshal request"},
      {"spotcam/ptz/setZoom", R"({"zoom":5})", "zoom or hfov input parameter required"},
      {"spotcam/ptz/setZoom", R"({"hfov":{"value":"wide"}})", "zoom or hfov input parameter required"},
      {"spotcam/ptz/setZoom", R"({"zoom":{},"hfov":null})", "zoom or hfov input parameter required"},
      {"spotcam/ptz/setZoom", R"({"zoom":{"value":null}})", "zoom or hfov input parameter required"},
      {"spotcam/ptz/movePositionByFoVPercentage", R"({"vfovPercentage":true})", "failed to unmarshal request"},
      {"spotcam/ptz/setPositionByTransform", R"({"rot":{"w":{"value":"1"}}})", "failed to unmarshal request"},
      {"spotcam/ptz/setPositionByTransform", R"({"rot":{"w":5}})", "failed to unmarshal request"},
      {"spotcam/ptz/setVelocity", R"({"ptz":"mech"})", "failed to unmarshal request"},
      // The field of view of a camera the zoom table lacks.
      {"spotcam/ptz/setPosition", R"({"ptz":{"name":"pano"},"hfov":{"value":30}})",
       "error setting spotcam ptz position; err: unable to get zoom converter for unknown camera name: pano"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.body);
    const auto answer = CallOnce(c.service, c.body);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, c.want);
  }
  // Checked once after the loop, because one request slipping through in any case would leave a
  // record. Velocities are checked as well, since some of the cases go to setVelocity.
  EXPECT_TRUE(SentPositions().empty());
  EXPECT_TRUE(robot_->Calls(td::kSpotCamSetPtzVelocity).empty());
}

// A screen name is not itself a camera name: "pano" leads to "digi" and "mech_full" to "mech".
TEST_F(SpotcamPtzTest, TheActiveMovableCameraComesFromTheScreen) {
  ShowScreen("pano");
  ASSERT_EQ(CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":1}})").Status, types::CallableStatusSuccess);
  // Changing the screen between two calls shows that it is looked up for the second call and not
  // remembered from the first.
  ShowScreen("mech_full");
  ASSERT_EQ(CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":1}})").Status, types::CallableStatusSuccess);
  const auto sent = SentPositions();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].ptz().name(), "digi");
  EXPECT_EQ(sent[1].ptz().name(), "mech");

  // With no screen name there is no active camera to fall back on, and each service that needs one
  // must fail rather than send an empty name.
  ShowScreen("");
  for (const std::string service : {"spotcam/ptz/setPosition", "spotcam/ptz/getPosition", "spotcam/ptz/getVelocity",
                                    "spotcam/ptz/setVelocity"}) {
    const auto answer = CallOnce(service, "{}");
    EXPECT_EQ(answer.Status, types::CallableStatusFailed) << service;
    // The services put their own text in front, so the comparison covers just the shared ending.
    EXPECT_TRUE(answer.Msg.ends_with("; err: empty camera name returned by get screen call")) << answer.Msg;
  }
  // Still the two positions from above: the failed setPosition sent nothing.
  EXPECT_EQ(SentPositions().size(), 2U);
}

// Reading is the reverse of setting: the offsets are subtracted from what the camera reports.
// Values come out as plain numbers, unlike the {"value":...} wrappers of a request.
TEST_F(SpotcamPtzTest, GetPositionAnswersUserCoordinatesInProtobufJson) {
  cam_->SetPtzPosition(td::PtzAt("mech", 10, 4.5F, 0));
  const auto answer = CallOnce("spotcam/ptz/getPosition", "{}");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // 10 - 144, 4.5 - 7, and a zoom of 0 reads 1.
  EXPECT_EQ(json::parse(answer.Payload), json::parse(R"({"ptz":{"name":"mech"},"pan":-134,"tilt":-2.5,"zoom":1})"));
  // The empty request named no camera, so the name sent here was derived from the screen.
  const auto asked = Sent<sc::GetPtzPositionRequest>(td::kSpotCamGetPtzPosition);
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].ptz().name(), "mech");

  // Velocities are the camera's own.
  ASSERT_EQ(CallOnce("spotcam/ptz/setVelocity", R"({"pan":{"value":2.5},"zoom":{"value":-1}})").Status,
            types::CallableStatusSuccess);
  const auto velocity = Sent<sc::SetPtzVelocityRequest>(td::kSpotCamSetPtzVelocity);
  ASSERT_EQ(velocity.size(), 1U);
  EXPECT_EQ(velocity[0].velocity().ptz().name(), "mech");
  // A rate has no zero point to shift, so the mount offset must not be added: 2.5 stays 2.5 and
  // does not become 146.5.
  EXPECT_FLOAT_EQ(velocity[0].velocity().pan().value(), 2.5F);
  // A part that was not given stays unset, which differs from an explicit rate of 0.
  EXPECT_FALSE(velocity[0].velocity().has_tilt());
  const auto read = CallOnce("spotcam/ptz/getVelocity", "{}");
  ASSERT_EQ(read.Status, types::CallableStatusSuccess) << read.Msg;
  // The double returns the velocity it was last given. The tilt that was never set is missing from
  // the JSON and not shown as 0.
  EXPECT_EQ(json::parse(read.Payload), json::parse(R"({"ptz":{"name":"mech"},"pan":2.5,"zoom":-1})"));
}

// Moves start from the position the camera reports, which already includes the offsets, so adding
// them again would be wrong: 100 + 5 gives 105, not 249. The steps form a chain, each starting
// where the previous one left the camera.
TEST_F(SpotcamPtzTest, IncrementsZoomAndSteeringWorkInCameraCoordinates) {
  cam_->SetPtzPosition(td::PtzAt("mech", 100, 20, 2));
  // avoidCage has no effect on a move.
  ASSERT_EQ(CallOnce("spotcam/ptz/movePosition", R"({"pan":{"value":5},"avoidCage":true})").Status,
            types::CallableStatusSuccess);
  auto sent = SentPositions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_FLOAT_EQ(sent[0].pan().value(), 105);
  EXPECT_FLOAT_EQ(sent[0].tilt().value(), 20);
  EXPECT_FLOAT_EQ(sent[0].zoom().value(), 2);
  EXPECT_TRUE(GoToCalls().empty());
  EXPECT_EQ(undocked_queries_, 0);

  // The increment is -10 degrees in radians, which takes the tilt from 20 to 10 while the pan
  // keeps the 105 of the previous step.
  ASSERT_EQ(CallOnce("spotcam/ptz/movePositionByRadian", R"({"tilt":{"value":-0.17453292}})").Status,
            types::CallableStatusSuccess);
  sent = SentPositions();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_NEAR(sent[1].pan().value(), 105, 1e-4);
  EXPECT_NEAR(sent[1].tilt().value(), 10, 1e-4);

  // setZoom keeps pan and tilt as the camera reports them.
  ASSERT_EQ(CallOnce("spotcam/ptz/setZoom", R"({"zoom":{"value":5}})").Status, types::CallableStatusSuccess);
  sent = SentPositions();
  ASSERT_EQ(sent.size(), 3U);
  EXPECT_NEAR(sent[2].pan().value(), 105, 1e-4);
  EXPECT_NEAR(sent[2].tilt().value(), 10, 1e-4);
  EXPECT_FLOAT_EQ(sent[2].zoom().value(), 5);

  // Half the field of view at zoom 5, either way.
  const auto converter = zoom::DefaultCalibrations()->GetZoomConverter("mech").value();
  // The width depends on the zoom, so this uses the 5 that the setZoom call above left in the
  // camera.
  const float half = Degrees(converter->ZoomToFOV(5).value().horizontal) / 2;
  ASSERT_EQ(CallOnce("spotcam/ptz/movePositionByFoVPercentage", R"({"hfovPercentage":50})").Status,
            types::CallableStatusSuccess);
  ASSERT_EQ(CallOnce("spotcam/ptz/movePositionByFoVPercentage", R"({"hfovPercentage":-50})").Status,
            types::CallableStatusSuccess);
  sent = SentPositions();
  ASSERT_EQ(sent.size(), 5U);
  // The positive percentage raises the pan by half the view's width. The negative one starts from
  // there and returns to 105, which works because the zoom, and so the width, has not changed
  // between them.
  EXPECT_NEAR(sent[3].pan().value(), 105 + half, 1e-3);
  EXPECT_NEAR(sent[4].pan().value(), 105, 1e-3);
  EXPECT_NEAR(sent[4].tilt().value(), 10, 1e-4);
}

// A position answer counts as accepted when it has no header at all, but once a header is present
// it must carry the OK code. Refusals are logged at a limited rate, which the manual clock makes
// testable.
TEST_F(SpotcamPtzTest, ResponseHeadersRefuseMissingOrFailedErrorsLoggedOncePerWindow) {
  // Time stands still unless advanced, so the refusals in the loop fall within one logging window
  // however slowly the test runs.
  ScopedManualClock clock;
  struct Case {
    std::string label;
    bool header;
    bool error;
    // The numeric header code that the label names; it is used only when error is true.
    int code;
    bool want_ok;
  };
  // The second case is the subtle one: a header with no error inside has no OK code and is refused
  // with an empty message, so its answer ends right after "err: ".
  const std::vector<Case> cases = {
      {"no header", false, false, 0, true},
      {"header without error", true, false, 0, false},
      {"CODE_OK", true, true, 1, true},
      {"CODE_INVALID_REQUEST", true, true, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sc::SetPtzPositionResponse response;
    if (c.header) {
      // Calling mutable_header() is enough to mark the header as present, even though nothing is
      // filled in.
      response.mutable_header();
      if (c.error) {
        *response.mutable_header() = td::HeaderOf(c.code, "pan out of range");
      }
    }
    Override(td::kSpotCamSetPtzPosition, response);
    const auto answer = CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":1}})");
    if (c.want_ok) {
      EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    } else {
      EXPECT_EQ(answer.Status, types::CallableStatusFailed);
      EXPECT_EQ(answer.Msg, std::string("error setting spotcam ptz position; err: ") +
                                (c.error ? "pan out of range" : ""));
    }
  }
  const std::string message = "error setting spotcam position; error in response header";
  // Two refusals within the window: one line.
  EXPECT_EQ(td::LogEntriesWith(*log_out_, message).size(), 1U);
  // Opens a new window. The override of the last case is still in force, so the next call is
  // refused again and can be logged.
  clock.Advance(10s);
  EXPECT_EQ(CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":1}})").Status, types::CallableStatusFailed);
  const auto lines = td::LogEntriesWith(*log_out_, message);
  ASSERT_EQ(lines.size(), 2U);
  // The second line carries the text of the refusal that opened its window.
  EXPECT_EQ(lines[1]["err"], "pan out of range");

  // A refused read fails the position read.
  sc::GetPtzPositionResponse refused;
  *refused.mutable_header() = td::HeaderOf(2, "lens busy");
  // Replaces the handler of the read call; the refusal's own message becomes the end of the
  // answer.
  Override(td::kSpotCamGetPtzPosition, refused);
  EXPECT_EQ(CallOnce("spotcam/ptz/getPosition", "{}").Msg, "error getting spotcam ptz position; err: lens busy");
}

// These calls are stricter than setting a position: a response without a header counts as a
// failure here.
TEST_F(SpotcamPtzTest, LensCallsFailUnlessTheHeaderSaysOk) {
  ASSERT_EQ(CallOnce("spotcam/ptz/initializeLens", "").Status, types::CallableStatusSuccess);
  ASSERT_EQ(CallOnce("spotcam/ptz/retriggerAutoFocus", "").Status, types::CallableStatusSuccess);
  const auto focus = Sent<sc::SetPtzFocusStateRequest>(td::kSpotCamSetPtzFocusState);
  // One focus request after both calls: initializing the lens sends none of its own.
  ASSERT_EQ(focus.size(), 1U);
  EXPECT_EQ(focus[0].focus_state().mode(), sc::PtzFocusState::PTZ_FOCUS_AUTO);

  // An empty response has no header, so its code reads as the default, CODE_UNSPECIFIED, and the
  // call fails.
  robot_->Answer(td::kSpotCamInitializeLens, sc::InitializeLensResponse());
  EXPECT_EQ(CallOnce("spotcam/ptz/initializeLens", "").Msg,
            "error initializing spotcam ptz lens; err: error code returned initializing lens; code: CODE_UNSPECIFIED");
  sc::SetPtzFocusStateResponse failed;
  *failed.mutable_header() = td::HeaderOf(2, "motor");
  // The answer names the code, here 2, and leaves out the header's message "motor".
  robot_->Answer(td::kSpotCamSetPtzFocusState, failed);
  EXPECT_EQ(CallOnce("spotcam/ptz/retriggerAutoFocus", "").Msg,
            "error autofocusing spotcam ptz lens; err: error code returned setting focus state; code: "
            "CODE_INTERNAL_SERVER_ERROR");

  // A transport error reaches the redial client.
  robot_->Answer(td::kSpotCamInitializeLens, RobotDouble::Reply::Error(16, "token expired"));
  // Status 16 is gRPC's Unauthenticated. It comes from the transport and not from a response
  // header, and is the kind of error that makes the client ask for a new connection.
  const auto answer = CallOnce("spotcam/ptz/initializeLens", "");
  EXPECT_TRUE(answer.Msg.starts_with("error initializing spotcam ptz lens; err: rpc error: code = Unauthenticated"))
      << answer.Msg;
  // Polled, because the redial may run after the service has already answered.
  EXPECT_TRUE(Eventually([&] { return redials_ == 1; }));
}

// The listings take no parameters, so even a payload that is not JSON must not make them fail.
TEST_F(SpotcamPtzTest, ListingsReadNoPayload) {
  const auto ptzs = CallOnce("spotcam/ptz/listPtzs", "not json");
  ASSERT_EQ(ptzs.Status, types::CallableStatusSuccess) << ptzs.Msg;
  const json listed = json::parse(ptzs.Payload);
  ASSERT_EQ(listed.size(), 2U);
  // A limit of 0 is left out.
  EXPECT_EQ(listed[0], json::parse(R"({"name":"mech","pan_limit":{"max":{"value":360}},
      "tilt_limit":{"min":{"value":-30},"max":{"value":90}},"zoom_limit":{"min":{"value":1},"max":{"value":30}}})"));
  robot_->Answer(td::kSpotCamListPtz, sc::ListPtzResponse());
  // An empty list is written as null and not as [], so a reader of this payload has to accept
  // null.
  EXPECT_EQ(CallOnce("spotcam/ptz/listPtzs", "").Payload, "null");

  const auto calibrations = CallOnce("spotcam/ptz/listCalibrations", "");
  ASSERT_EQ(calibrations.Status, types::CallableStatusSuccess) << calibrations.Msg;
  const json table = json::parse(calibrations.Payload);
  // Fifteen cameras with six values each. The size check together with the six key checks below
  // means that there are exactly these keys.
  ASSERT_EQ(table.size(), 15U);
  for (const auto& [camera, values] : table.items()) {
    SCOPED_TRACE(camera);
    EXPECT_EQ(values.size(), 6U);
    for (const char* key : {"minZoom", "maxZoom", "minHfov", "maxHfov", "aspectRatio", "isManuallyUpdated"}) {
      EXPECT_TRUE(values.contains(key)) << key;
    }
  }
  EXPECT_EQ(table["mech"]["isManuallyUpdated"], false);
}

// With avoidCage, one request leads to two commands: the adjusted pan for the camera and a turn
// for the body. The turn uses the mount pose given to the client here, so that the camera keeps
// its place.
TEST_F(SpotcamPtzTest, CageAvoidanceTurnsTheBodyAboutTheMountBesideTheCamera) {
  bosdyn::api::SE3Pose mount;
  mount.mutable_position()->set_x(0.1);
  mount.mutable_rotation()->set_w(1);
  client_->SetBodyTformSpotCAM(mount);

  ASSERT_EQ(CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":40},"tilt":{"value":0},"avoidCage":true})").Status,
            types::CallableStatusSuccess);
  // 70 is clear of the bars: the zero turn is still commanded.
  ASSERT_EQ(CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":70},"avoidCage":true})").Status,
            types::CallableStatusSuccess);
  const auto sent = SentPositions();
  ASSERT_EQ(sent.size(), 2U);
  // The cage is judged in user coordinates and the offset is added afterwards: 40 becomes 61, then
  // 205. Adding the offset first would test 184 against the bars instead.
  EXPECT_FLOAT_EQ(sent[0].pan().value(), 61 + 144);
  EXPECT_FLOAT_EQ(sent[1].pan().value(), 70 + 144);
  const auto turns = GoToCalls();
  // The calls were made one after the other, so turns[i] belongs to sent[i].
  ASSERT_EQ(turns.size(), 2U);
  EXPECT_EQ(turns[0].frame, "body");
  EXPECT_EQ(turns[0].timeout, 10s);
  EXPECT_NEAR(turns[0].pose.angle(), 21 * std::numbers::pi / 180, 1e-6);
  const double a = 21 * std::numbers::pi / 180;
  // This is p - R·p again, now with p = (0.1, 0) and 21 degrees: about (0.0066, -0.0358) metres.
  EXPECT_NEAR(turns[0].pose.position().x(), 0.1 - 0.1 * std::cos(a), 1e-6);
  EXPECT_NEAR(turns[0].pose.position().y(), -0.1 * std::sin(a), 1e-6);
  EXPECT_NEAR(turns[1].pose.angle(), 0, 1e-9);
  EXPECT_NEAR(turns[1].pose.position().x(), 0, 1e-9);
}

// The dock state is asked first, and a docked robot or a failed query ends the request there.
// After that, the camera and the body are both commanded, and if both fail the body's error is
// reported.
TEST_F(SpotcamPtzTest, CageAvoidanceFailsOnTheDockAndReportsTheTurnFirst) {
  undocked_ = false;
  auto answer = CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":40},"avoidCage":true})");
  EXPECT_EQ(answer.Msg,
            "error setting spotcam ptz position; err: error updating pan to avoid cage: requested to avoid cage with "
            "set ptz position but spot is not undocked");
  // Here the query itself fails, which must not be taken as either docked or undocked; its error
  // is passed on.
  undocked_ = Fail("dock unreachable");
  answer = CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":40},"avoidCage":true})");
  EXPECT_EQ(answer.Msg,
            "error setting spotcam ptz position; err: error updating pan to avoid cage: error checking if robot is "
            "undocked to avoid cage: dock unreachable");
  // Neither request got past the dock check, so the camera did not move without the matching turn.
  EXPECT_TRUE(SentPositions().empty());
  EXPECT_TRUE(GoToCalls().empty());

  // Both fail: the turn's error is the answer; the camera was still asked.
  undocked_ = true;
  // Both sides are now made to fail with different texts, so that the answer shows which one is
  // preferred.
  go_to_ = [](const Context&) { return Status(Fail("obstacle")); };
  sc::SetPtzPositionResponse refused;
  *refused.mutable_header() = td::HeaderOf(3, "pan out of range");
  Override(td::kSpotCamSetPtzPosition, refused);
  answer = CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":40},"avoidCage":true})");
  EXPECT_EQ(answer.Msg, "error setting spotcam ptz position; err: error rotating spot to avoid ptz cage: obstacle");
  // The double records the request although it refuses it, which shows that the failing turn did
  // not keep the camera from being asked.
  EXPECT_EQ(SentPositions().size(), 1U);
}

// The turn can block for long, so the caller's context must reach it. The request runs in its own
// task, which leaves the test free to cancel it.
TEST_F(SpotcamPtzTest, ATurnThatHangsEndsWithTheCallsContext) {
  std::atomic<bool> turning{false};
  go_to_ = [&turning](const Context& ctx) {
    turning = true;
    // Blocks until the context ends, then returns the reason, as a body command that is cancelled
    // would.
    ctx.wait();
    return Status(Fail(ctx.status().error()));
  };
  core::TaskGroup call;
  std::atomic<bool> answered{false};
  types::CallableResponse answer;
  call.spawn([&](const Context& ctx) {
    answer = CallOnce("spotcam/ptz/setPosition", R"({"pan":{"value":40},"avoidCage":true})", ctx);
    // Set after the answer is stored, so a true value means that CallOnce has returned.
    answered = true;
  });
  // The position arrives while the turn is still blocked, which shows that the camera does not
  // wait for the body.
  ASSERT_TRUE(Eventually([&] { return turning.load() && SentPositions().size() == 1; }));
  // The camera is done by now, yet the service must hold its answer until the turn has ended too.
  EXPECT_FALSE(answered);
  call.cancel();
  ASSERT_TRUE(Eventually([&] { return answered.load(); }));
  // Joins the task before the locals it refers to go out of scope.
  call.wait();
  // The cancelled turn was not tried again.
  EXPECT_EQ(GoToCalls().size(), 1U);
}

// A change in the field of view has no fixed zoom equivalent, so it is worked out from the current
// zoom: zoom to view, add the change, view back to zoom. A move sends the resulting zoom, a
// velocity sends its difference from the current one.
TEST_F(SpotcamPtzTest, AFieldOfViewIncrementBecomesAZoomIncrementOrRate) {
  cam_->SetPtzPosition(td::PtzAt("mech", 100, 0, 2));
  const auto converter = zoom::DefaultCalibrations()->GetZoomConverter("mech").value();
  // The view at zoom 2, narrowed by 5 degrees, in the radians that the converter works with.
  const float narrower = converter->ZoomToFOV(2).value().horizontal - 5.0F / 180.0F * std::numbers::pi_v<float>;
  const float target = converter->HFOVToZoom(narrower).value();
  // A narrower view needs more zoom. This makes sure that the expected rate, target - 2, is really
  // positive, so that a result of 0 could not pass.
  ASSERT_GT(target, 2);

  ASSERT_EQ(CallOnce("spotcam/ptz/movePosition", R"({"hfov":{"value":-5}})").Status, types::CallableStatusSuccess);
  const auto sent = SentPositions();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_NEAR(sent[0].zoom().value(), target, 1e-4);
  EXPECT_FLOAT_EQ(sent[0].pan().value(), 100);

  // Rates from the camera's zoom of 2 again.
  cam_->SetPtzPosition(td::PtzAt("mech", 100, 0, 2));
  // The camera was put back to 2 first because the move above had left it at the target, and the
  // same -5 degrees would give another rate from there.
  ASSERT_EQ(CallOnce("spotcam/ptz/setVelocity", R"({"hfov":{"value":-5}})").Status, types::CallableStatusSuccess);
  // The same in radians; a zoom rate given wins.
  ASSERT_EQ(CallOnce("spotcam/ptz/setVelocityByRadian", R"({"hfov":{"value":-0.08726646}})").Status,
            types::CallableStatusSuccess);
  ASSERT_EQ(CallOnce("spotcam/ptz/setVelocity", R"({"zoom":{"value":0.5},"hfov":{"value":-5}})").Status,
            types::CallableStatusSuccess);
  const auto rates = Sent<sc::SetPtzVelocityRequest>(td::kSpotCamSetPtzVelocity);
  ASSERT_EQ(rates.size(), 3U);
  EXPECT_NEAR(rates[0].velocity().zoom().value(), target - 2, 1e-4);
  EXPECT_NEAR(rates[1].velocity().zoom().value(), target - 2, 1e-4);
  // The explicit rate is sent unchanged and the field of view is ignored.
  EXPECT_FLOAT_EQ(rates[2].velocity().zoom().value(), 0.5F);
}

// The poll loop runs in its own task, driven by the manual clock. It must leave the camera alone
// while nobody listens, publish both cameras in one message, and publish nothing when a read
// fails.
TEST_F(SpotcamPtzTest, ThePoseIsPublishedOnlyWhileSubscribedWithBothCamerasOrNothing) {
  ScopedManualClock clock;
  // User pan 90 and tilt 13 on "mech" (144 and 7 added), user pan 0 on "digi".
  cam_->SetPtzPosition(td::PtzAt("mech", 234, 20, 0));
  cam_->SetPtzPosition(td::PtzAt("digi", 144, 0, 1));
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PollPtzPose(ctx); });
  // Three seconds pass without a subscriber, which gives the loop several chances to read the
  // camera wrongly.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
  }
  // That nothing happens can only be watched for a while: 100 ms of real time must pass without a
  // read.
  EXPECT_FALSE(Eventually([&] { return !robot_->Calls(td::kSpotCamGetPtzPosition).empty(); }, 100ms));

  // Set before the clock moves, so that the next round already sees the subscription.
  sourcer_->subscribed = true;
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return sourcer_->sent().size() == 1; }));
  // One published message takes four position reads in all, and none came from the seconds before
  // the subscription.
  EXPECT_EQ(robot_->Calls(td::kSpotCamGetPtzPosition).size(), 4U);
  const auto sent = sourcer_->sent();
  EXPECT_EQ(sent[0].topic, kPtzPoseTopic);
  const json& poses = sent[0].value;
  // Asserted before the lookups because poses is const, and the const operator[] of nlohmann's
  // json must not be given a missing key.
  ASSERT_TRUE(poses.contains("digi") && poses.contains("mech")) << poses.dump();
  const json& mech = poses["mech"];
  EXPECT_EQ(mech["pose"]["position"], json::parse(R"({"x":0,"y":0,"z":0})"));
  // yaw = -90°, pitch = -13°.
  const transform::Quaternion want = transform::QuaternionFromEuler(
      0, -13.0F * std::numbers::pi_v<float> / 180.0F, -90.0F * std::numbers::pi_v<float> / 180.0F);
  // The expected rotation is built from the user's angles, 234 - 144 = 90 and 20 - 7 = 13, both
  // negated. Publishing the camera's raw angles would fail here.
  EXPECT_NEAR(mech["pose"]["orientation"]["z"].get<double>(), want.Z, 1e-6);
  EXPECT_NEAR(mech["pose"]["orientation"]["y"].get<double>(), want.Y, 1e-6);
  EXPECT_NEAR(mech["pose"]["orientation"]["w"].get<double>(), want.W, 1e-6);
  // A reported zoom of 0 reads 1.
  EXPECT_EQ(mech["zoom"], 1);
  const auto fov = zoom::DefaultCalibrations()->GetZoomConverter("mech").value()->ZoomToFOV(0).value();
  EXPECT_NEAR(mech["fov"]["hfov"].get<double>(), fov.horizontal, 1e-6);
  // The pan of 144 is all offset and "digi" has no tilt offset, so the rotation is the identity.
  // Subtracting the 7 here as well would give w of about 0.998.
  EXPECT_NEAR(poses["digi"]["pose"]["orientation"]["w"].get<double>(), 1, 1e-6);

  // A failing camera: nothing published, one line per window.
  Override(td::kSpotCamGetPtzPosition, RobotDouble::Reply::Error(14, "camera rebooting"));
  for (int i = 0; i < 3; ++i) {
    // Waiting for a new read after each second makes sure that the loop has really gone round;
    // otherwise the clock could run ahead and several failures become one.
    const std::size_t before = robot_->Calls(td::kSpotCamGetPtzPosition).size();
    clock.Advance(1s);
    ASSERT_TRUE(Eventually([&] { return robot_->Calls(td::kSpotCamGetPtzPosition).size() > before; }));
  }
  // The three failures above share one window and so leave a single line.
  ASSERT_TRUE(Eventually([&] { return log_out_->count("error getting ptz pose for publishing") == 1; }));
  // Moves past the window, so the next failure is logged again.
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return log_out_->count("error getting ptz pose for publishing") == 2; }));
  // Still the one message from before the camera began to fail: no partial or old pose was sent.
  EXPECT_EQ(sourcer_->sent().size(), 1U);
  // Ends the poll loop while the client and the manual clock it runs on still exist.
  tasks.stop();
}

}  // namespace
}  // namespace tarvo::spot
