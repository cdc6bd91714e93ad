// The camera payload's client against the robot double.
#include "internal/spot/client/spotcam/spotcam_client.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/geometry.pb.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/spot/client/test_robot.h"
#include "spotapi/authorities.h"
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

// Takes the place of the real sourcer and records what the client publishes. The polling task
// calls it from its own thread while the test thread reads, so the records sit behind a mutex and
// the subscription is an atomic flag.
class RecordingSourcer final : public SpotSourcer {
 public:
  // Just the LED topic counts as subscribed: a question that names kPtzPoseTopic alone gets false
  // even while the flag is set.
  bool IsSubscribed(std::initializer_list<std::string_view> topics) override {
    return subscribed && std::find(topics.begin(), topics.end(), kLedBrightnessTopic) != topics.end();
  }
  // Nothing is dropped: a null value or a message that is not a ListValue is recorded too, with
  // is_list false and no numbers, so a wrong publication fails the test that looks at it.
  void SendValueMessage(std::string_view topic, std::shared_ptr<const google::protobuf::Message> value,
                        const std::map<std::string, std::string>& metadata) override {
    core::MutexLock held(mu_);
    const auto* list = dynamic_cast<const google::protobuf::ListValue*>(value.get());
    std::vector<double> numbers;
    if (list != nullptr) {
      for (const auto& entry : list->values()) {
        // number_value() reads 0 for an entry of another kind, so a string in the list would show
        // up as a 0 in values.
        numbers.push_back(entry.number_value());
      }
    }
    // Of the metadata its size is enough, since the poll test expects none at all.
    sent_.push_back({std::string(topic), list != nullptr, std::move(numbers), metadata.size()});
  }
  // Kept like any other send, so that one the camera client should not make
  // shows in what the tests compare.
  void SendPlainValue(std::string_view topic, const nlohmann::json& /*value*/) override {
    core::MutexLock held(mu_);
    sent_.push_back({std::string(topic), false, {}, 0});
  }
  // One publication as the tests compare it. is_list tells an empty list from a message of another
  // type, as values is empty for both.
  struct Sent {
    std::string topic;
    bool is_list;
    std::vector<double> values;
    std::size_t metadata;
  };
  // Returns a copy made under the lock, so a test can walk through it while the poll task goes on
  // adding.
  std::vector<Sent> sent() const {
    core::MutexLock held(mu_);
    return sent_;
  }

  // Set by the test thread and read by the poll task. It starts false, so a poll that asks the
  // camera before a test sets it is a fault of the poll.
  std::atomic<bool> subscribed{false};

 private:
  // Mutable so that the const reader sent() can lock it.
  mutable core::Mutex mu_;
  std::vector<Sent> sent_ TARVO_GUARDED_BY(mu_);
};

// A gRPC method path is "/<package>.<Service>/<Method>", so this prefix matches whichever spot_cam
// service was called. The closing dot keeps out a package whose name merely begins the same way.
bool IsSpotCamCall(const RobotDouble::Call& call) { return call.method.starts_with("/bosdyn.api.spot_cam."); }

// A logged-in robot double with the camera payload's default answers, and a client that is
// dialled, has a redial client and has offered its services once. Tests that need other settings
// or a client without a redial client build their own.
class SpotcamTest : public testing::LoggedInRobot {
 protected:
  void SetUp() override {
    LoggedInRobot::SetUp();
    // An ASSERT that fails in the base SetUp returns from that function alone. Without this check
    // the set-up would go on and use a robot_ that may not exist.
    ASSERT_FALSE(HasFailure());
    cam_ = std::make_unique<td::RobotSpotCam>(*robot_);
    cam_->Defaults();
    // Has to exist before Build, which copies the pointer into the settings.
    sourcer_ = std::make_shared<RecordingSourcer>();
    client_ = Build();
    // Ends the set-up here when Build failed, so that the next line does not call through a null
    // client.
    ASSERT_NE(client_, nullptr);
    client_->OfferServices(services_.face());
  }

  // Builds a client on the fixture's dial function, sourcer and log, which overwrite whatever the
  // given settings hold in those three members. On a failure it records a test failure and returns
  // null, so a test that expects a refusal calls NewSpotcamClient itself.
  std::unique_ptr<SpotcamClient> Build(SpotcamClientSettings settings = {}) {
    settings.dial = Dial();
    settings.sourcer = sourcer_;
    settings.log = log_;
    auto client = NewSpotcamClient(Context::Background(), std::move(settings));
    // GoogleTest evaluates what is streamed after the macro just on a failure, so error() is not
    // called on a result that holds a client.
    EXPECT_TRUE(client.has_value()) << client.error().what();
    if (!client) {
      return nullptr;
    }
    (*client)->SetRedialClient(NewRedialClient([this] { ++redials_; }, log_));
    return std::move(*client);
  }

  // The one answer of a service call.
  types::CallableResponse CallOnce(const std::string& name, const std::string& payload) {
    // Also checks what holds for every service call here: one answer, and a queue closed
    // afterwards. Both are EXPECTs because an ASSERT cannot be used in a function that returns a
    // value.
    auto answers = services_.Call(name, payload);
    EXPECT_TRUE(services_.closed) << name;
    EXPECT_EQ(answers.size(), 1U) << name;
    // With no answer the default response is returned, as front() of an empty vector is undefined.
    // The caller's own checks then fail in the ordinary way.
    return answers.empty() ? types::CallableResponse{} : answers.front();
  }

  // The number of calls the double has received for any spot_cam service. It grows over the whole
  // test, set-up included, and leaves out the calls to the robot's other services.
  std::size_t SpotCamCalls() const {
    // Kept in a local so that begin and end belong to the same vector; two calls to Calls() would
    // give iterators of two different ones.
    const auto calls = robot_->Calls();
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), IsSpotCamCall));
  }

  std::unique_ptr<td::RobotSpotCam> cam_;
  std::shared_ptr<RecordingSourcer> sourcer_;
  std::unique_ptr<SpotcamClient> client_;
  testing::AddedServices services_;
  // Counts the redials asked for by clients made with Build. Atomic because the callback need not
  // run on the test's thread; the test waits for the count with Eventually.
  std::atomic<int> redials_{0};
};

TEST_F(SpotcamTest, BuildingAndDiallingSendNothingToTheCameraAndCallsReachItsOneAuthority) {
  // The second dial of this client: NewSpotcamClient has already dialled once in SetUp. The zero
  // below therefore covers building, offering the services and dialling again.
  ASSERT_TRUE(client_->Dial().has_value());
  EXPECT_EQ(SpotCamCalls(), 0U);

  ASSERT_TRUE(client_->GetTemperature(Context::Background()).has_value());
  ASSERT_TRUE(client_->GetPowerStatus(Context::Background()).has_value());
  ASSERT_TRUE(client_->GetSoftwareVersion(Context::Background()).has_value());
  const auto calls = robot_->Calls();
  // Counted so that the loop cannot pass by finding no camera call at all: the three getters must
  // give three matches.
  std::size_t seen = 0;
  for (const auto& call : calls) {
    if (IsSpotCamCall(call)) {
      ++seen;
      EXPECT_EQ(call.authority, spotapi::kSpotCamAuthority) << call.method;
      // 0 is gRPC's OK.
      EXPECT_EQ(call.answered_code, 0) << call.method;
    }
  }
  EXPECT_EQ(seen, 3U);
}

TEST_F(SpotcamTest, AFailedDialLogsItsServiceAndKeepsTheStubsInPlace) {
  // Counts connections over both dials. Declared before the client whose dial function refers to
  // it, so it outlives that client.
  int dials = 0;
  const DialFunc real = Dial();
  SpotcamClientSettings settings;
  settings.log = log_;
  settings.dial = [&dials, real](std::string_view authority) -> Result<Channel> {
    EXPECT_EQ(authority, spotapi::kSpotCamAuthority);
    // The first dial makes ten connections; the sixth of the next one fails.
    if (++dials == 16) {
      return Fail("no route to the camera");
    }
    // The other connections are real ones, so the stubs of the first dial can serve the call at
    // the end of the test.
    return real(authority);
  };
  // Passes a copy of the settings, as they are used again below with an empty dial function.
  auto built = NewSpotcamClient(Context::Background(), settings);
  ASSERT_TRUE(built.has_value()) << built.error().what();
  auto client = std::move(*built);
  client->SetRedialClient(NewRedialClient([] {}, log_));
  EXPECT_EQ(dials, 10);

  auto redial = client->Dial();
  ASSERT_FALSE(redial.has_value());
  EXPECT_EQ(redial.error().what(), "no route to the camera");
  // 10 connections of the first dial and 6 of the second: dialling stops at the first failure and
  // does not try the remaining four.
  EXPECT_EQ(dials, 16);
  // The message names the service whose connection failed, so this check depends on lighting being
  // the sixth service dialled. Changing the dial order means changing the number above or the name
  // here.
  const auto lines = td::LogEntriesWith(*log_out_, "failed to get spotcam lighting conn");
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_EQ(lines[0]["err"], "no route to the camera");
  // A service other than the one that failed gets no line.
  EXPECT_EQ(log_out_->count("failed to get spotcam health conn"), 0U);
  // The stubs of the first dial still answer.
  EXPECT_TRUE(client->GetTemperature(Context::Background()).has_value());

  // An empty dial function is refused when the client is built, before a connection is tried.
  settings.dial = nullptr;
  EXPECT_FALSE(NewSpotcamClient(Context::Background(), settings).has_value());
}

// Checks the read and write lock around the stubs: a call holds the read lock until its answer,
// and the swap at the end of a dial needs the write lock.
TEST_F(SpotcamTest, ARedialWhileACallIsUnderWayLetsTheCallFinishOnItsStubs) {
  // Time moves just when the test advances it, so the 2 s delay of the camera's answer lasts as
  // long as the test wants.
  ScopedManualClock clock;
  robot_->Delay(td::kSpotCamGetTemperature, 2s);
  std::atomic<bool> answered{false};
  std::atomic<bool> redialled{false};
  // Declared after the two flags its tasks write to, so it is destroyed before them.
  core::TaskGroup tasks;
  tasks.spawn([&](const Context& ctx) { answered = client_->GetTemperature(ctx).has_value(); });
  // The redial may start once the robot holds the call, which shows that the call has taken its
  // stubs. Were the redial first, the swap would meet no call and the test would prove nothing.
  ASSERT_TRUE(Eventually([&] { return robot_->Held() == 1; }));
  tasks.spawn([&](const Context&) { redialled = client_->Dial().has_value(); });
  // The swap waits for the call that holds the old stubs.
  EXPECT_FALSE(Eventually([&] { return redialled.load(); }, 200ms));
  // Ten steps of 500 ms give 5 s against a delay of 2 s. The loop ends as soon as the answer is
  // there, and the short wait in each step gives the other threads time to act on the new time.
  for (int i = 0; i < 10 && !answered; ++i) {
    clock.Advance(500ms);
    (void)Eventually([&] { return answered.load(); }, 50ms);
  }
  // Both must hold: the held call succeeded although a redial was waiting, and the redial went
  // through once the call let go of the lock.
  ASSERT_TRUE(Eventually([&] { return answered.load() && redialled.load(); }));
  // Without this the next call would be held on a clock that nobody advances any more.
  robot_->Delay(td::kSpotCamGetTemperature, 0s);
  EXPECT_TRUE(client_->GetTemperature(Context::Background()).has_value());
  tasks.stop();
}

// Each step supplies the collaborator just named and expects the next name, which fixes the order
// of the checks: redial client, body pose function, undocked function. The dial function is given
// from the start, so its own message does not come up.
TEST_F(SpotcamTest, VerifyCallbacksNamesTheFirstMissingCollaborator) {
  SpotcamClientSettings settings;
  settings.dial = Dial();
  settings.log = log_;
  // Made without Build, which would set a redial client at once and hide the first message.
  auto client = NewSpotcamClient(Context::Background(), settings).value();
  EXPECT_EQ(client->VerifyCallbacks().error().what(), "nil redialClient");
  client->SetRedialClient(NewRedialClient([] {}, log_));
  EXPECT_EQ(client->VerifyCallbacks().error().what(), "nil poseBody func");
  client->SetGoToFunc([](const Context&, const std::string&, const bosdyn::api::SE2Pose&, std::chrono::nanoseconds) {
    return Status(Ok());
  });
  EXPECT_EQ(client->VerifyCallbacks().error().what(), "nil isUndocked func");
  client->SetIsUndockedFunc([](const Context&) { return Result<bool>(true); });
  EXPECT_TRUE(client->VerifyCallbacks().has_value());
}

TEST(SpotcamSettings, ZeroOrNegativeValuesTakeTheDefaultsAndTheMountsTheirOffsets) {
  // A row is a configured bitrate and interval with the values expected after the defaults are
  // applied.
  struct Case {
    std::int64_t bitrate;
    std::chrono::nanoseconds interval;
    std::int64_t want_bitrate;
    std::chrono::nanoseconds want_interval;
  };
  // Zero and negative values turn into 2097152 and 1 s, while 4000 and 200 ms are above zero and
  // stay as they are.
  for (const Case c : std::vector<Case>{{0, 0s, 2097152, 1s}, {-5, -1s, 2097152, 1s}, {4000, 200ms, 4000, 200ms}}) {
    SpotcamClientSettings settings;
    settings.defaultBitrate = c.bitrate;
    settings.pollDataInterval = c.interval;
    const auto resolved = WithSpotcamDefaults(settings);
    EXPECT_EQ(resolved.defaultBitrate, c.want_bitrate);
    EXPECT_EQ(resolved.pollDataInterval, c.want_interval);
  }
  // Both mounts take the pan of 144, but the tilt of 5 goes to "mech" alone: "digi" has a tilt of
  // 0 whatever is configured.
  const auto offsets = SpotcamOffsets(144.0F, 5.0F);
  ASSERT_EQ(offsets.size(), 2U);
  EXPECT_EQ(offsets.at("mech"), (MountOffsets{144.0F, 5.0F}));
  EXPECT_EQ(offsets.at("digi"), (MountOffsets{144.0F, 0.0F}));
}

TEST_F(SpotcamTest, ConfiguredCalibrationsReachTheProcessTableAndAnUnknownCameraFailsTheClient) {
  SpotcamClientSettings settings;
  // The last value is given as false and listed as true below, so the table sets it itself when a
  // calibration is updated and does not take it from the settings.
  settings.calibratedValues["mech_overlay_ir"] = {1, 1, 40, 40, 1.5F, false};
  ASSERT_NE(Build(settings), nullptr);
  // DefaultCalibrations() is shared by the whole process, not owned by a client. That is why the
  // change made through one client shows here and has to be undone at the end of the test.
  const auto listed = zoom::DefaultCalibrations()->ListCalibrations();
  EXPECT_EQ(listed.at("mech_overlay_ir"), (zoom::CalibratedValues{1, 1, 40, 40, 1.5F, true}));

  // Replaces the whole map, so the second client gets the unknown camera alone and the override
  // above is not applied again.
  settings.calibratedValues = {{"ptz", {}}};
  // Build filled in a copy, so these settings still lack a dial function and a log. The client is
  // made directly here because Build would count the expected refusal as a test failure.
  settings.dial = Dial();
  settings.log = log_;
  auto refused = NewSpotcamClient(Context::Background(), settings);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "unable to get zoom converter for unknown camera name: ptz");
  const auto lines = td::LogEntriesWith(*log_out_, "error updating calibration for specified spotcam camera");
  ASSERT_EQ(lines.size(), 1U);
  // The log line carries the refused name, which tells which entry of a longer map was wrong.
  EXPECT_EQ(lines[0]["cameraName"], "ptz");
  // Put the process's table back for the other tests.
  ASSERT_TRUE(zoom::DefaultCalibrations()->UpdateCalibration("mech_overlay_ir", {1, 1, 69, 69, 16.0F / 9.0F, false})
                  .has_value());
}

TEST_F(SpotcamTest, BootstrappingAddsEveryServiceWithItsSchemasEachTime) {
  // The names from the bootstrapping in SetUp, copied because the next one appends to the same
  // list.
  const std::vector<std::string> first = services_.order;
  ASSERT_EQ(first.size(), 51U);
  client_->OfferServices(services_.face());
  // 2 x 51: the second bootstrapping adds each service anew and leaves none out as already known.
  ASSERT_EQ(services_.order.size(), 102U);
  // The second half alone, sorted like the first: the test asks for the same set of services and
  // leaves open the order in which they are added.
  std::vector<std::string> again(services_.order.begin() + 51, services_.order.end());
  std::sort(again.begin(), again.end());
  std::vector<std::string> sorted = first;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(again, sorted);

  const auto& cycle = services_.by_name.at("spotcam/power/cyclePower");
  const json request = json::parse(cycle.Definition->Schema.RequestSchema);
  // The id is "/spot/" and the service's name; the request and the response schema share it.
  EXPECT_EQ(request["$id"], "/spot/spotcam/power/cyclePower");
  EXPECT_EQ(request["type"], "object");
  EXPECT_EQ(request["properties"]["externalMic"], json({{"type", "boolean"}}));
  const json response = json::parse(cycle.Definition->Schema.ResponseSchema);
  EXPECT_EQ(response["$id"], "/spot/spotcam/power/cyclePower");
  const json screen = json::parse(services_.by_name.at("spotcam/compositor/setScreen").Definition->Schema.RequestSchema);
  // This service takes a null body as well as an object. A null therefore passes decoding and
  // fails later, with the missing parameter's message.
  EXPECT_EQ(screen["type"], json::array({"object", "null"}));
  const json ice = json::parse(services_.by_name.at("spotcam/network/setICESettings").Definition->Schema.RequestSchema);
  EXPECT_EQ(ice["properties"]["servers"]["items"]["properties"]["port"]["description"],
            "Only the least significant 16 bits are used.");
}

TEST_F(SpotcamTest, GettersAnswerTheCamerasMessagesInTheSpotJsonForm) {
  // One member of one service's answer. A service has a row for each member that is checked, and
  // each row makes its own call.
  struct Case {
    std::string service;
    std::string member;
    json want;
  };
  // The expected values show the JSON form: enum values are numbers (type 1, colormap 2), fields
  // keep their proto names, and a oneof sits under a capitalised member that holds the chosen
  // case, as in Exposure with AutoExposure.
  const std::vector<Case> cases = {
      {"spotcam/health/getTemperature", "temps",
       json::parse(R"([{"channel_name":"ptz","temperature":41.5},{"channel_name":"mainboard","temperature":38}])")},
      {"spotcam/health/getBitStatus", "events", json::parse(R"([{"error_message":"fan stalled"}])")},
      {"spotcam/health/getBitStatus", "degradations", json::parse(R"([{"description":"reduced frame rate"}])")},
      // A false wrapper is an empty object.
      {"spotcam/power/getPowerStatus", "status", json::parse(R"({"ptz":{"value":true},"aux1":{}})")},
      {"spotcam/lighting/getLedBrightness", "brightnesses", json::parse("[0.25,0.5,0.75,1]")},
      {"spotcam/stream_quality/getStreamParams", "params",
       json::parse(R"({"targetbitrate":{"value":1000000},"refreshinterval":{"value":30},"idrinterval":{"value":60},
                       "awb":{},"Exposure":{"AutoExposure":{}}})")},
      {"spotcam/version/getVersion", "version",
       json::parse(R"({"major_version":1,"minor_version":2,"patch_level":3})")},
      {"spotcam/version/getVersion", "detail", "double"},
      {"spotcam/network/getICESettings", "servers",
       json::parse(R"([{"type":1,"address":"stun.example.test","port":3478}])")},
      {"spotcam/compositor/listScreens", "screens", json::parse(R"([{"name":"mech"},{"name":"pano"}])")},
      {"spotcam/compositor/getScreen", "name", "mech"},
      {"spotcam/compositor/getIrColorMap", "map", json::parse(R"({"colormap":2})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    // A getter reads no body: even one that is not JSON is served.
    const auto answer = CallOnce(c.service, "not json");
    // An ASSERT, because parsing the empty payload of a failed answer would throw.
    ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    // The answer carries the transaction id of the request, by which a caller matches the two.
    EXPECT_EQ(answer.TxID, "tx-1");
    EXPECT_EQ(answer.Msg, "");
    const json payload = json::parse(answer.Payload);
    EXPECT_EQ(payload[c.member], c.want);
  }
  // Setters without data answer an empty payload.
  for (const std::string service : {"spotcam/health/clearBitEvents"}) {
    const auto answer = CallOnce(service, "");
    EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    // Empty text, not "{}" or "null".
    EXPECT_EQ(answer.Payload, "");
  }
}

TEST_F(SpotcamTest, TheServiceFrameRefusesBodiesNaNsAndCameraErrors) {
  struct Case {
    std::string service;
    std::string payload;
    std::string want;
  };
  // The rows follow the order of the checks. An empty payload is "invalid request"; broken JSON,
  // an unknown key such as "fan" or a wrong type is a failure to unmarshal. SetScreen decodes a
  // wrongly typed screenName and then reports the parameter as missing.
  const std::vector<Case> cases = {
      {"spotcam/power/setPowerStatus", "", "invalid request"},
      {"spotcam/power/setPowerStatus", "{", "failed to unmarshal request"},
      {"spotcam/power/setPowerStatus", R"({"fan": true})", "failed to unmarshal request"},
      {"spotcam/lighting/setLedBrightness", "", "invalid request"},
      {"spotcam/lighting/setLedBrightness", "[1]", "failed to unmarshal request"},
      {"spotcam/network/setICESettings", "{x", "failed to unmarshal request"},
      {"spotcam/stream_quality/setStreamParams", R"({"targetbitrate": 2097152, "bitrate": 5})",
       "failed to unmarshal request"},
      {"spotcam/compositor/setScreen", R"({"screenName": 5})", "missing screenName parameter"},
      {"spotcam/compositor/setScreen", "null", "missing screenName parameter"},
      {"spotcam/compositor/setIrColorMap", "", "invalid request"},
      {"spotcam/compositor/setIrColorMap", R"({"colormap": "COLORMAP_JET"})", "failed to unmarshal request"},
      {"spotcam/compositor/setIrColorMap", R"({"colormap": 2.5})", "failed to unmarshal request"},
      {"spotcam/compositor/setIrColorMap", "[]", "failed to unmarshal request"},
      {"spotcam/compositor/setIrMeterOverlay", R"({"enable": 1})", "failed to unmarshal request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.payload);
    const auto answer = CallOnce(c.service, c.payload);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, c.want);
    EXPECT_EQ(answer.Payload, "");
  }
  // Every refusal above came before the camera was asked.
  EXPECT_EQ(SpotCamCalls(), 0U);

  // A NaN from the camera cannot be encoded.
  robot_->Answer(td::kSpotCamGetLEDBrightness, td::LedBrightness({0.5F, std::numeric_limits<float>::quiet_NaN()}));
  robot_->Answer(td::kSpotCamGetTemperature, td::Temperatures({{"ptz", std::nan("")}}));
  // Here the camera's call succeeds and the failure arises afterwards, when the answer is encoded.
  for (const std::string service : {"spotcam/lighting/getLedBrightness", "spotcam/health/getTemperature"}) {
    const auto answer = CallOnce(service, "");
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, "failed to marshal response into JSON.");
  }

  // A refused call: the prefix and the error's text, logged with "response",
  // and an Unauthenticated one starts a redial.
  robot_->Answer(td::kSpotCamGetTemperature, RobotDouble::Reply::Error(16, "token gone"));
  // Status code 16 is gRPC's Unauthenticated.
  const auto refused = CallOnce("spotcam/health/getTemperature", "");
  EXPECT_EQ(refused.Status, types::CallableStatusFailed);
  EXPECT_TRUE(refused.Msg.starts_with("error getting spotcam temperature; err: rpc error: code = Unauthenticated"))
      << refused.Msg;
  const auto lines = td::LogEntriesWith(*log_out_, "failed to get spotcam temperature");
  // Exactly one line: the earlier NaN answer from the same service was a successful call, so it
  // logged nothing under this message.
  ASSERT_EQ(lines.size(), 1U);
  EXPECT_TRUE(lines[0].contains("response"));
  // The redial need not have run by the time the answer is back, so the count is waited for.
  EXPECT_TRUE(Eventually([&] { return redials_.load() == 1; }));

  // A header error is no failure, except for SetScreen.
  sc::GetPowerStatusResponse with_error;
  with_error.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_INTERNAL_SERVER_ERROR);
  with_error.mutable_header()->mutable_error()->set_message("overheated");
  robot_->Answer(td::kSpotCamGetPowerStatus, with_error);
  EXPECT_EQ(CallOnce("spotcam/power/getPowerStatus", "").Status, types::CallableStatusSuccess);
  sc::SetScreenResponse screen_refused;
  screen_refused.mutable_header()->mutable_error()->set_code(bosdyn::api::CommonError::CODE_INVALID_REQUEST);
  screen_refused.mutable_header()->mutable_error()->set_message("no such screen");
  robot_->Enqueue(td::kSpotCamSetScreen, RobotDouble::Reply::Of(screen_refused));
  const auto screen = CallOnce("spotcam/compositor/setScreen", R"({"screenName": "nope"})");
  EXPECT_EQ(screen.Status, types::CallableStatusFailed);
  // The text after "err:" is the header's own message. It has no "rpc error" part, as the RPC
  // itself succeeded.
  EXPECT_EQ(screen.Msg, "error setting spotcam screen; err: no such screen");
  EXPECT_EQ(td::LogEntriesWith(*log_out_, "error setting spotcam screen").size(), 1U);
}

TEST_F(SpotcamTest, ACallWhoseContextHasEndedGetsNoAnswerAndAClosedQueue) {
  // The service part's queue is unbuffered: an answer is handed over only
  // while someone takes it, or dropped once the call's context has ended.
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before either service is called, so both start with a context that has already
  // ended.
  cancel();
  // One service that reads no body and one that does: neither way through the code may leave out
  // the context check or the closing of the queue.
  for (const std::string service : {"spotcam/health/getTemperature", "spotcam/lighting/setLedBrightness"}) {
    SCOPED_TRACE(service);
    auto request = std::make_shared<types::DefaultCallableRequest>(nullptr, "", "tx-1",
                                                                   std::map<std::string, std::string>{}, time::Now());
    auto queue = std::make_shared<core::Channel<types::CallableResponse>>(0);
    // Called directly on the test's thread with nobody receiving. A send that did not watch the
    // context would block here for good.
    services_.by_name.at(service).Imp(ctx, request, queue);
    EXPECT_FALSE(queue->try_receive().has_value());
    // Closed though empty, so a caller that reads until the queue closes does not hang.
    EXPECT_TRUE(queue->closed());
  }
}

TEST_F(SpotcamTest, LedBrightnessRequestsAreCheckedBeforeAnythingIsSent) {
  struct Case {
    std::string payload;
    std::string want;  // empty: success
    std::map<std::int32_t, float> sent;
  };
  // Keys are read as int32 text: "+2" is 2, while "1.0", "a" and 2147483648, one above the largest
  // int32, are refused. The whole map is read before any range is checked, so a wrongly typed
  // member is reported before a bad index.
  const std::vector<Case> cases = {
      {R"({"brightness": {"0": 0.5, "3": 1}})", "", {{0, 0.5F}, {3, 1.0F}}},
      {R"({"brightness": {}})", "", {}},
      {R"({"brightness": {"+2": 0}})", "", {{2, 0.0F}}},
      {R"({"brightness": {"4": 0.5}})", "error setting LED brightness; err: invalid LED index. Must be in range [0,3]", {}},
      {R"({"brightness": {"-1": 0.5}})", "error setting LED brightness; err: invalid LED index. Must be in range [0,3]", {}},
      // The index is tested before the brightness.
      {R"({"brightness": {"7": 1.5}})", "error setting LED brightness; err: invalid LED index. Must be in range [0,3]", {}},
      {R"({"brightness": {"0": 1.5}})",
       "error setting LED brightness; err: invalid LED brightness. Must be in range [0,1]", {}},
      {R"({"brightness": {"1": -0.1}})",
       "error setting LED brightness; err: invalid LED brightness. Must be in range [0,1]", {}},
      {R"({"brightness": {"a": 0.5}})", "invalid brightness input; should be map[int32]float32", {}},
      {R"({"brightness": {"0": "0.5"}})", "invalid brightness input; should be map[int32]float32", {}},
      {R"({"brightness": {"1.0": 0.5}})", "invalid brightness input; should be map[int32]float32", {}},
      {R"({"brightness": {"2147483648": 0.5}})", "invalid brightness input; should be map[int32]float32", {}},
      {R"({"brightness": {"0": true}})", "invalid brightness input; should be map[int32]float32", {}},
      {"{}", "invalid request. Missing brightness parameter", {}},
      {R"({"brightness": 5})", "invalid request. Missing brightness parameter", {}},
      {R"({"brightness": null})", "invalid request. Missing brightness parameter", {}},
      {R"({"brightness": {"0": null}})", "invalid brightness input; should be map[int32]float32", {}},
      // Every member is read: a bad one anywhere refuses the whole map.
      {R"({"brightness": {"0": 0.5, "9": "x"}})", "invalid brightness input; should be map[int32]float32", {}},
  };
  // The double keeps every request, so the expected count runs on over the cases. A refused case
  // must leave it where it was.
  std::size_t sends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto answer = CallOnce("spotcam/lighting/setLedBrightness", c.payload);
    const auto sent = cam_->Sent<sc::SetLEDBrightnessRequest>(td::kSpotCamSetLEDBrightness);
    if (!c.want.empty()) {
      EXPECT_EQ(answer.Status, types::CallableStatusFailed);
      EXPECT_EQ(answer.Msg, c.want);
      EXPECT_EQ(sent.size(), sends);
      continue;
    }
    EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    EXPECT_EQ(answer.Payload, "");
    // Counts up for the empty map too: a request with no brightness in it is valid and still goes
    // to the camera.
    ASSERT_EQ(sent.size(), ++sends);
    // A protobuf map has no fixed order, so its entries are copied into an ordered map to compare
    // them.
    std::map<std::int32_t, float> got(sent.back().brightnesses().begin(), sent.back().brightnesses().end());
    EXPECT_EQ(got, c.sent);
  }
  // Range failures are not logged; only a refused RPC is.
  EXPECT_EQ(log_out_->count("error setting led brightness"), 0U);
}

TEST_F(SpotcamTest, PowerAndStreamSettingsAreReadByTheProtobufMapping) {
  auto answer = CallOnce("spotcam/power/setPowerStatus", R"({"ptz": true, "externalMic": false})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // The double echoes the status: ptz on, the microphone's false wrapper {}.
  EXPECT_EQ(json::parse(answer.Payload)["status"], json::parse(R"({"ptz":{"value":true},"external_mic":{}})"));
  auto sent = cam_->Sent<sc::SetPowerStatusRequest>(td::kSpotCamSetPowerStatus);
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_TRUE(sent[0].status().ptz().value());
  // Presence and value are checked apart: a false sent by the caller stays a present wrapper
  // holding false, while a member the caller left out stays absent, as aux1 does below.
  EXPECT_TRUE(sent[0].status().has_external_mic());
  EXPECT_FALSE(sent[0].status().external_mic().value());
  EXPECT_FALSE(sent[0].status().has_aux1());
  EXPECT_FALSE(sent[0].status().has_aux2());

  answer = CallOnce("spotcam/power/cyclePower", R"({"aux2": true})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  // at(0) throws when no request was recorded, which fails the test instead of reading past the
  // end.
  EXPECT_TRUE(cam_->Sent<sc::CyclePowerRequest>(td::kSpotCamCyclePower).at(0).status().aux2().value());

  // The protobuf JSON mapping writes a 64-bit integer as a string and accepts a plain number too,
  // so both bodies must give the same request.
  for (const std::string body : {R"({"targetbitrate": "2097152"})", R"({"targetbitrate": 2097152})"}) {
    answer = CallOnce("spotcam/stream_quality/setStreamParams", body);
    ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    EXPECT_EQ(answer.Payload, "");
  }
  const auto params = cam_->Sent<sc::SetStreamParamsRequest>(td::kSpotCamSetStreamParams);
  ASSERT_EQ(params.size(), 2U);
  for (const auto& request : params) {
    EXPECT_EQ(request.params().targetbitrate().value(), 2097152);
    // What the request leaves out is left out of the call.
    EXPECT_FALSE(request.params().has_refreshinterval());
    EXPECT_FALSE(request.params().has_awb());
    EXPECT_EQ(request.params().exposure_case(), sc::StreamParams::EXPOSURE_NOT_SET);
  }
}

TEST_F(SpotcamTest, IceServersAreReadByKeyAndTheirPortsHeldInRange) {
  // The servers sent are given as type, address and port; the two remaining fields are checked
  // against their defaults in the loop below.
  struct Case {
    std::string payload;
    std::string want;  // empty: success
    std::vector<std::tuple<sc::ICEServer::ServerType, std::string, std::uint32_t>> sent;
  };
  // Ports are cut to a whole number and held between 0 and 4294967295: 443.9 gives 443, -5 gives 0
  // and 1e12 gives 4294967295. The type is matched exactly, so "turn" is refused. A port must be a
  // number, so "443" as text is refused too.
  const std::vector<Case> cases = {
      {R"({"servers": [{"type": "TURN", "address": "turn.example.test", "port": 443}]})",
       "",
       {{sc::ICEServer::TURN, "turn.example.test", 443}}},
      {R"({"servers": [{"type": "STUN", "address": "a", "port": 443.9}, {"type": "UNKNOWN", "address": "b", "port": -5},
                       {"type": "TURN", "address": "c", "port": 1e12}]})",
       "",
       {{sc::ICEServer::STUN, "a", 443}, {sc::ICEServer::UNKNOWN, "b", 0}, {sc::ICEServer::TURN, "c", 4294967295U}}},
      {R"({"servers": []})", "", {}},
      {R"({"servers": [{"type": "turn", "address": "a", "port": 443}]})", "invalid ICE server input", {}},
      {R"({"servers": [{"type": "TURN", "address": "a", "port": "443"}]})", "invalid ICE server input", {}},
      {R"({"servers": [{"type": "TURN", "address": 5, "port": 443}]})", "invalid ICE server input", {}},
      {R"({"servers": [{"address": "a", "port": 443}]})", "invalid ICE server input", {}},
      // The first failing element ends the call.
      {R"({"servers": [{"type": "TURN", "address": "a", "port": 1}, 5]})", "unable to extract server settings", {}},
      {R"({"servers": [5]})", "unable to extract server settings", {}},
      {R"({"servers": [null]})", "unable to extract server settings", {}},
      // Each element is read whole, its type name too, before the next.
      {R"({"servers": [{"type": "BAD", "address": "a", "port": 1}, 5]})", "invalid ICE server input", {}},
      {R"({"servers": [{"type": "TURN", "address": "a", "port": null}]})", "invalid ICE server input", {}},
      {R"({"servers": null})", "could not extract settings from request", {}},
      {R"({"servers": {}})", "could not extract settings from request", {}},
      {"{}", "could not extract settings from request", {}},
  };
  std::size_t sends = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const auto answer = CallOnce("spotcam/network/setICESettings", c.payload);
    const auto sent = cam_->Sent<sc::SetICEConfigurationRequest>(td::kSpotCamSetICEConfiguration);
    if (!c.want.empty()) {
      EXPECT_EQ(answer.Status, types::CallableStatusFailed);
      EXPECT_EQ(answer.Msg, c.want);
      // Nothing is sent when a later element is bad, even if the ones before it were read well.
      EXPECT_EQ(sent.size(), sends);
      continue;
    }
    EXPECT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    ASSERT_EQ(sent.size(), ++sends);
    // An ASSERT, since the loop below indexes both lists by this size.
    ASSERT_EQ(static_cast<std::size_t>(sent.back().servers_size()), c.sent.size());
    for (std::size_t i = 0; i < c.sent.size(); ++i) {
      const auto& server = sent.back().servers(static_cast<int>(i));
      EXPECT_EQ(server.type(), std::get<0>(c.sent[i]));
      EXPECT_EQ(server.address(), std::get<1>(c.sent[i]));
      EXPECT_EQ(server.port(), std::get<2>(c.sent[i]));
      // The request's transport and auth are not part of what the service reads, so they reach the
      // camera at their defaults.
      EXPECT_EQ(server.transport(), sc::ICEServer::TRANSPORT_UNKNOWN);
      EXPECT_EQ(server.auth(), "");
    }
  }
}

TEST_F(SpotcamTest, ScreensAndInfraredSettingsReachTheCompositor) {
  auto answer = CallOnce("spotcam/compositor/setScreen", R"({"screenName": "pano"})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  EXPECT_EQ(json::parse(answer.Payload)["name"], "pano");
  EXPECT_EQ(cam_->Sent<sc::SetScreenRequest>(td::kSpotCamSetScreen).at(0).name(), "pano");

  // has_map tells a request without a map from one with an empty map; colormap alone reads as
  // unknown in both.
  struct Case {
    std::string payload;
    bool has_map;
    sc::IrColorMap::ColorMap colormap;
    bool has_auto_scale;
  };
  // "{}" sends an empty map and "null" sends none. Names match whatever their case, so "Colormap"
  // is taken. "autoScale" is not the name of the field: it is ignored without an error, and
  // auto_scale stays absent.
  const std::vector<Case> cases = {
      {"{}", true, sc::IrColorMap::COLORMAP_UNKNOWN, false},
      {"null", false, sc::IrColorMap::COLORMAP_UNKNOWN, false},
      {R"({"colormap": 2})", true, sc::IrColorMap::COLORMAP_JET, false},
      {R"({"Colormap": 4, "autoScale": {"value": true}})", true, sc::IrColorMap::COLORMAP_TURBO, false},
      {R"({"auto_scale": {"value": false}, "scale": {"min": 1, "max": 2.5}})", true,
       sc::IrColorMap::COLORMAP_UNKNOWN, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.payload);
    answer = CallOnce("spotcam/compositor/setIrColorMap", c.payload);
    ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    EXPECT_EQ(answer.Payload, "");
    const auto sent = cam_->Sent<sc::SetIrColormapRequest>(td::kSpotCamSetIrColormap);
    // Every case succeeds and sends one request, so case i leaves i + 1 of them in the record.
    ASSERT_EQ(sent.size(), i + 1);
    EXPECT_EQ(sent.back().has_map(), c.has_map);
    EXPECT_EQ(sent.back().map().colormap(), c.colormap);
    EXPECT_EQ(sent.back().map().has_auto_scale(), c.has_auto_scale);
  }
  // Reads the last case's request; 2.5 has an exact binary form, so plain equality will do.
  EXPECT_EQ(cam_->Sent<sc::SetIrColormapRequest>(td::kSpotCamSetIrColormap).back().map().scale().max(), 2.5);

  answer = CallOnce("spotcam/compositor/setIrMeterOverlay",
                    R"({"enable": false, "meter": [{"x": 0.25, "y": 0.5}], "unit": {"value": 3}})");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  const auto overlay = cam_->Sent<sc::SetIrMeterOverlayRequest>(td::kSpotCamSetIrMeterOverlay).at(0).overlay();
  EXPECT_FALSE(overlay.enable());
  ASSERT_EQ(overlay.meter_size(), 1);
  EXPECT_EQ(overlay.meter(0).y(), 0.5);
  // The 3 in the request is the enum's number for Kelvin, as the service takes enum values as
  // numbers.
  EXPECT_EQ(overlay.unit().value(), sc::IrMeterOverlay::TempUnit::TEMPUNIT_KELVIN);

  // Cameras with and without intrinsics.
  sc::GetVisibleCamerasResponse visible;
  auto* plain = visible.add_streams();
  plain->mutable_camera()->set_name("pano");
  auto* pinhole = visible.add_streams();
  pinhole->mutable_window()->set_width(640);
  pinhole->mutable_camera()->set_name("ptz");
  pinhole->mutable_camera()->mutable_pinhole()->set_k1(0.5F);
  robot_->Answer(td::kSpotCamGetVisibleCameras, visible);
  answer = CallOnce("spotcam/compositor/getVisibleCameras", "");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  const json streams = json::parse(answer.Payload)["streams"];
  ASSERT_EQ(streams.size(), 2U);
  // A camera without intrinsics still has the member, as null. One with them names the chosen
  // case, "Pinhole", and holds just the values that were set.
  EXPECT_EQ(streams[0]["camera"]["Intrinsics"], nullptr);
  EXPECT_EQ(streams[1]["camera"]["Intrinsics"], json::parse(R"({"Pinhole":{"k1":0.5}})"));
  EXPECT_EQ(streams[1]["window"], json::parse(R"({"width":640})"));
}

TEST_F(SpotcamTest, TheLedPollAsksOnlyWhileSubscribedAndLogsARepeatedErrorOncePerWindow) {
  ScopedManualClock clock;
  core::TaskGroup tasks;
  tasks.spawn([this](const Context& ctx) { client_->PollLEDBrightness(ctx); });
  // Counts what reached the robot, so it grows even when the camera answers with an error.
  const auto polls = [&] { return robot_->Calls(td::kSpotCamGetLEDBrightness).size(); };
  // Three poll intervals without a subscriber. The short wait gives a wrong poll time to arrive;
  // its result is dropped because the count is checked once after the loop.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1s);
    (void)Eventually([&] { return polls() > 0; }, 50ms);
  }
  EXPECT_EQ(polls(), 0U);

  // Set before the flag, so that the first poll that asks the camera already gets these values.
  robot_->Answer(td::kSpotCamGetLEDBrightness, td::LedBrightness({0.3F, 1.0F}));
  sourcer_->subscribed = true;
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return sourcer_->sent().size() == 1; }));
  const auto sent = sourcer_->sent().front();
  EXPECT_EQ(sent.topic, kLedBrightnessTopic);
  EXPECT_TRUE(sent.is_list);
  // The float's own shortest value, not its widening.
  EXPECT_EQ(sent.values, (std::vector<double>{0.3, 1.0}));
  EXPECT_EQ(sent.metadata, 0U);

  // A camera that fails every poll the same way: one line per 10 s at most.
  robot_->Answer(td::kSpotCamGetLEDBrightness, RobotDouble::Reply::Error(14, "camera busy"));
  const std::size_t before = polls();
  // Each step waits briefly for a new poll before time moves on. The result is not checked,
  // because the poll backs off after failures and some seconds pass without a call.
  for (int second = 0; second < 25; ++second) {
    const std::size_t now = polls();
    clock.Advance(1s);
    (void)Eventually([&] { return polls() > now; }, 50ms);
  }
  // At least three failed polls, so the limit on repeated lines had something to hold back.
  EXPECT_GT(polls(), before + 2);
  const std::size_t lines = td::LogEntriesWith(*log_out_, "error polling led brightness").size();
  EXPECT_GE(lines, 1U);
  // Windows of 10 s that open at 0, 10 and 20 s cover the 25 s, which gives three lines at most.
  EXPECT_LE(lines, 3U);
  // The poll's own failures are not logged by the operation.
  EXPECT_EQ(log_out_->count("failed to get spotcam led brightness"), 0U);
  tasks.stop();
}

TEST_F(SpotcamTest, TheStartUpTaskSetsTheDefaultBitrateKeepingTheCamerasOtherSettings) {
  ScopedManualClock clock;
  // Two answers without params first: each attempt fails and backs off.
  robot_->Enqueue(td::kSpotCamGetStreamParams, RobotDouble::Reply::Of(sc::GetStreamParamsResponse()));
  robot_->Enqueue(td::kSpotCamGetStreamParams, RobotDouble::Reply::Of(sc::GetStreamParamsResponse()));
  std::atomic<bool> returned{false};
  core::TaskGroup tasks;
  tasks.spawn([&](const Context& ctx) {
    client_->SetStreamingToDefaultBitrateAtStartup(ctx);
    returned = true;
  });
  const auto attempts = [&] { return robot_->Calls(td::kSpotCamGetStreamParams).size(); };
  // The first attempt comes without the clock moving: the back-off stands between attempts, not
  // before the first.
  ASSERT_TRUE(Eventually([&] { return attempts() == 1; }));
  // Shows that the first attempt has failed, so the second added next counts towards the back-off
  // and not towards the call.
  ASSERT_TRUE(Eventually([&] { return log_out_->count("backing off then retrying") == 1; }));
  clock.Advance(1s);
  ASSERT_TRUE(Eventually([&] { return attempts() == 2; }));
  // The length of the second back-off is left open. Twenty steps of 500 ms give 10 s, more than
  // the longest back-off of 5 s.
  for (int i = 0; i < 20 && !returned; ++i) {
    clock.Advance(500ms);
    (void)Eventually([&] { return returned.load(); }, 50ms);
  }
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  // Two answers without params and then the double's default one, with which the task succeeds and
  // ends.
  EXPECT_EQ(attempts(), 3U);
  const auto retries =
      td::LogEntriesWith(*log_out_, "error setting spotcam streaming to default bitrate at startup; backing off then retrying...");
  ASSERT_EQ(retries.size(), 2U);
  EXPECT_EQ(retries[0]["err"], "nil params");
  // The first back-off is the smallest one, 1 s.
  EXPECT_EQ(retries[0]["backoffDuration"], "1000ms");

  const auto set = cam_->Sent<sc::SetStreamParamsRequest>(td::kSpotCamSetStreamParams);
  // One write for three attempts: an attempt that cannot read the params sends nothing, so the
  // camera's settings are not replaced by empty ones.
  ASSERT_EQ(set.size(), 1U);
  sc::StreamParams want = td::DefaultStreamParams();
  want.mutable_targetbitrate()->set_value(kDefaultSpotcamBitrate);
  // Compares whole messages, so a changed or lost setting besides the bitrate fails the test as
  // well.
  EXPECT_EQ(set[0].params().SerializeAsString(), want.SerializeAsString());
  tasks.stop();
}

TEST_F(SpotcamTest, TheStartUpTaskEndsWithItsContext) {
  // Stays in force for every attempt, unlike a queued reply, so the task cannot end by succeeding.
  robot_->Answer(td::kSpotCamGetStreamParams, RobotDouble::Reply::Error(14, "camera off"));
  ScopedManualClock clock;
  std::atomic<bool> returned{false};
  core::TaskGroup tasks;
  tasks.spawn([&](const Context& ctx) {
    client_->SetStreamingToDefaultBitrateAtStartup(ctx);
    returned = true;
  });
  // The task is now backing off on a clock that is not advanced. The wait cannot run out, so the
  // end of the context is what lets the task return.
  ASSERT_TRUE(Eventually([&] { return log_out_->count("backing off then retrying") == 1; }));
  tasks.stop();
  // Read without waiting, as stop() comes back after the task has ended.
  EXPECT_TRUE(returned.load());
  EXPECT_TRUE(cam_->Sent<sc::SetStreamParamsRequest>(td::kSpotCamSetStreamParams).empty());
}

}  // namespace
}  // namespace tarvo::spot
