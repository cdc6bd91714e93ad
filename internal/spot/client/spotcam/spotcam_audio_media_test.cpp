// The camera client's sounds, volume, capture and media log against the
// robot double's camera.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/spot_cam/audio.pb.h"
#include "bosdyn/api/spot_cam/media_log.pb.h"
#include "corelib/core/task.h"
#include "internal/spot/client/spotcam/spotcam_fixture_test_util.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvo::testing::Eventually;
using tarvo::testing::RobotDouble;
namespace sc = bosdyn::api::spot_cam;
namespace td = tarvo::testing;

// Adds to the camera fixture a temporary directory for sound files and a builder for loadSound
// bodies. The media log tests run on the same class under the alias below, so a change here
// reaches both suites.
class SpotcamAudioTest : public testing::SpotcamFixture {
 protected:
  // Built through the JSON library, so quotes or backslashes in a path are escaped and the body
  // stays valid.
  std::string LoadBody(const std::string& name, const std::string& path) const {
    return json{{"audioName", name}, {"filePath", path}}.dump();
  }
  td::TempDir dir_;
};

using SpotcamMediaTest = SpotcamAudioTest;

// Checks that loadSound sends a file's bytes unchanged as one chunk, and that an empty file under
// an empty name is still a valid request.
TEST_F(SpotcamAudioTest, ASoundFileTravelsWholeInOneMessage) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The product is cut to one byte, so the content runs through all 256 byte values and repeats
    // every 256 bytes: index 36 gives 252, index 37 gives 259 and so 3. Zero bytes come up again
    // and again, which shows up any handling of the data as a C string.
    bytes[i] = static_cast<char>(i * 7);
  }
  td::WriteFile(dir_ / "chime.wav", bytes);
  td::WriteFile(dir_ / "empty.wav", "");
  ASSERT_EQ(CallOnce("spotcam/audio/loadSound", LoadBody("chime", dir_ / "chime.wav")).Status,
            types::CallableStatusSuccess);
  // The name is present but empty. The service asks whether the parameter is there as a string,
  // not whether it has content.
  ASSERT_EQ(CallOnce("spotcam/audio/loadSound", LoadBody("", dir_ / "empty.wav")).Status,
            types::CallableStatusSuccess);
  const auto calls = robot_->Calls(td::kSpotCamLoadSound);
  ASSERT_EQ(calls.size(), 2U);
  // One request on the call means the 300000 bytes were not split over several messages.
  ASSERT_EQ(calls[0].requests.size(), 1U);
  sc::LoadSoundRequest chime;
  ASSERT_TRUE(calls[0].Request(chime));
  EXPECT_EQ(chime.sound().name(), "chime");
  // The size announced for the whole sound has to equal the chunk's own length, since no further
  // chunk follows.
  EXPECT_EQ(chime.data().total_size(), bytes.size());
  EXPECT_EQ(chime.data().data(), bytes);
  sc::LoadSoundRequest empty;
  ASSERT_TRUE(calls[1].Request(empty));
  EXPECT_EQ(empty.sound().name(), "");
  // An empty file still gives a message, with size 0 and no bytes, rather than a call without a
  // request.
  EXPECT_EQ(empty.data().total_size(), 0U);
  EXPECT_TRUE(empty.data().data().empty());
}

TEST_F(SpotcamAudioTest, PathsThatAreNotRegularFilesOrTooLargeAreRefusedBeforeReading) {
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would wait
  // without end. The test therefore also shows that the client finds out the file's type without
  // getting stuck.
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Sparse: no byte of it is written, so only reading it would cost.
  const std::string huge = dir_ / "huge.wav";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // 21 * 1024 * 1024 is 22020096, the byte count that the refusal further down has to name.
    // Change both together.
    ASSERT_EQ(::ftruncate(fd, 21 * 1024 * 1024), 0);
    ::close(fd);
  }
  struct Case {
    std::string path;
    std::string want;
  };
  // The first word of each text tells how far the client got: "open" for a path that does not
  // exist, "read" for one that exists but is no regular file. /dev/zero stands for a source that
  // never ends.
  const std::vector<Case> cases = {
      {dir_ / "missing.wav", "open " + (dir_ / "missing.wav") + ": No such file or directory"},
      {fifo, "read " + fifo + ": not a regular file"},
      {"/dev/zero", "read /dev/zero: not a regular file"},
      {dir_.path(), "read " + dir_.path() + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto answer = CallOnce("spotcam/audio/loadSound", LoadBody("a", c.path));
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, "error loading spotcam audio; err: " + c.want);
  }
  // Kept apart from the table because just the start of this text is pinned, up to the file's
  // size; what follows may change freely.
  const auto answer = CallOnce("spotcam/audio/loadSound", LoadBody("a", huge));
  EXPECT_TRUE(answer.Msg.starts_with("error loading spotcam audio; err: read " + huge + ": the file has 22020096 bytes"))
      << answer.Msg;
  // Covers the four table cases and the large file together: a refused path must not even begin a
  // call to the camera.
  EXPECT_TRUE(robot_->Calls(td::kSpotCamLoadSound).empty());
}

// Tells apart two ways a load can fail, by the answer's header and by the stream's status, and
// checks which failures ask for a redial.
TEST_F(SpotcamAudioTest, TheCamerasRefusalFailsALoadAndNoStreamErrorStartsARedial) {
  td::WriteFile(dir_ / "a.wav", "abc");
  // Here the call itself succeeds and the refusal sits in the response header. The service passes
  // on the header's message alone, without any rpc error text.
  sc::LoadSoundResponse refused;
  *refused.mutable_header() = td::HeaderOf(3, "no space left");
  robot_->Answer(td::kSpotCamLoadSound, refused);
  EXPECT_EQ(CallOnce("spotcam/audio/loadSound", LoadBody("a", dir_ / "a.wav")).Msg,
            "error loading spotcam audio; err: no space left");

  // Status 16 is Unauthenticated, as the expected text shows. On the streamed load it becomes an
  // ordinary failure of the service.
  robot_->Answer(td::kSpotCamLoadSound, RobotDouble::Reply::Error(16, "token expired"));
  const auto answer = CallOnce("spotcam/audio/loadSound", LoadBody("a", dir_ / "a.wav"));
  EXPECT_TRUE(answer.Msg.starts_with("error loading spotcam audio; err: failed to receive sound data: rpc error: code "
                                     "= Unauthenticated"))
      << answer.Msg;
  // A unary call with the same status does.
  robot_->Answer(td::kSpotCamSetVolume, RobotDouble::Reply::Error(16, "token expired"));
  EXPECT_EQ(CallOnce("spotcam/audio/setVolume", R"({"volume":3})").Status, types::CallableStatusFailed);
  // One redial is expected for the two refused calls together. Had the load started one as well,
  // the count would reach 2, which the next line watches for during 100 ms.
  EXPECT_TRUE(Eventually([&] { return redials_ == 1; }));
  EXPECT_FALSE(Eventually([&] { return redials_ > 1; }, 100ms));
}

// A member of the wrong JSON type counts as absent, so the caller reads which parameter is
// required and not a conversion error.
TEST_F(SpotcamAudioTest, ParametersArePresentOnlyWithTheirJsonType) {
  struct Case {
    std::string service;
    std::string body;
    std::string want;
  };
  // Three kinds of bad body have three answers: an empty body is an invalid request, JSON of
  // another kind such as [1] fails to unmarshal, and null reads as an object without members and
  // so lacks its parameters. For the gain the channel is checked first: {} is told about the
  // channel, {"channel":1} about the gain.
  const std::vector<Case> cases = {
      {"spotcam/audio/loadSound", R"({"audioName":"a","filePath":3})",
       "invalid request. Parameters audioName and file_path are required."},
      {"spotcam/audio/loadSound", "null", "invalid request. Parameters audioName and file_path are required."},
      {"spotcam/audio/loadSound", "", "invalid request"},
      {"spotcam/audio/loadSound", "[1]", "failed to unmarshal request"},
      {"spotcam/audio/deleteSound", "{}", "invalid request. Parameter audioName is required."},
      {"spotcam/audio/playSound", R"({"audioName":1})", "invalid request. Missing audioName parameter"},
      {"spotcam/audio/setVolume", "null", "invalid request. Parameter volume is required."},
      {"spotcam/audio/setVolume", R"({"volume":"50"})", "invalid request. Parameter volume is required."},
      {"spotcam/audio/setAudioCaptureChannel", R"({"channel":true})", "invalid request. Parameter channel is required."},
      {"spotcam/audio/setAudioCaptureGain", "{}", "invalid request. Parameter channel is required."},
      {"spotcam/audio/setAudioCaptureGain", R"({"channel":1})", "invalid request. Parameter gain is required."},
      {"spotcam/audio/getAudioCaptureGain", R"({"gain":1})", "invalid request. Parameter channel is required."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.body);
    const auto answer = CallOnce(c.service, c.body);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, c.want);
  }
  // Calls to other services are let through, since this test makes no claim about them; none may
  // have gone to the audio service.
  for (const auto& call : robot_->Calls()) {
    EXPECT_FALSE(call.method.starts_with("/bosdyn.api.spot_cam.AudioService/")) << call.method;
  }
}

// Sends one valid body per service, then reads back what the double received, so that the
// conversion from JSON number to protobuf field is checked and not merely the success status.
TEST_F(SpotcamAudioTest, ValuesReachTheCameraConvertedAsTheServicesSay) {
  ASSERT_EQ(CallOnce("spotcam/audio/setVolume", R"({"volume":50})").Status, types::CallableStatusSuccess);
  ASSERT_EQ(CallOnce("spotcam/audio/playSound", R"({"audioName":"beep"})").Status, types::CallableStatusSuccess);
  ASSERT_EQ(CallOnce("spotcam/audio/deleteSound", R"({"audioName":"beep"})").Status, types::CallableStatusSuccess);
  // The channel is cut towards zero, not rounded. 1.9 becomes 1, the internal microphone, where
  // rounding would give 2; -0.5 becomes 0, the unknown channel, where rounding down would give -1;
  // 2.0 stays 2, the external one.
  for (const double channel : {1.9, -0.5, 2.0}) {
    ASSERT_EQ(CallOnce("spotcam/audio/setAudioCaptureChannel", json{{"channel", channel}}.dump()).Status,
              types::CallableStatusSuccess);
  }
  // 2.7 is cut to channel 2 by the same rule, while the gain keeps its fraction.
  ASSERT_EQ(CallOnce("spotcam/audio/setAudioCaptureGain", R"({"channel":2.7,"gain":0.25})").Status,
            types::CallableStatusSuccess);
  ASSERT_EQ(CallOnce("spotcam/audio/getAudioCaptureGain", R"({"channel":1})").Status, types::CallableStatusSuccess);

  const auto volume = Sent<sc::SetVolumeRequest>(td::kSpotCamSetVolume);
  ASSERT_EQ(volume.size(), 1U);
  // The volume goes out with the number the caller gave; 50 is not scaled to a fraction.
  EXPECT_FLOAT_EQ(volume[0].volume(), 50.0F);
  EXPECT_EQ(Sent<sc::PlaySoundRequest>(td::kSpotCamPlaySound).at(0).sound().name(), "beep");
  // The body named no gain, so the field has to stay unset. A gain of 0 sent in its place would be
  // a different request.
  EXPECT_FALSE(Sent<sc::PlaySoundRequest>(td::kSpotCamPlaySound).at(0).has_gain());
  EXPECT_EQ(Sent<sc::DeleteSoundRequest>(td::kSpotCamDeleteSound).at(0).sound().name(), "beep");
  const auto channels = Sent<sc::SetAudioCaptureChannelRequest>(td::kSpotCamSetAudioCaptureChannel);
  ASSERT_EQ(channels.size(), 3U);
  EXPECT_EQ(channels[0].channel(), sc::AUDIO_CHANNEL_INTERNAL_MIC);
  EXPECT_EQ(channels[1].channel(), sc::AUDIO_CHANNEL_UNKNOWN);
  EXPECT_EQ(channels[2].channel(), sc::AUDIO_CHANNEL_EXTERNAL_MIC);
  const auto gains = Sent<sc::SetAudioCaptureGainRequest>(td::kSpotCamSetAudioCaptureGain);
  ASSERT_EQ(gains.size(), 1U);
  EXPECT_EQ(gains[0].channel(), sc::AUDIO_CHANNEL_EXTERNAL_MIC);
  EXPECT_DOUBLE_EQ(gains[0].gain(), 0.25);
  EXPECT_EQ(Sent<sc::GetAudioCaptureGainRequest>(td::kSpotCamGetAudioCaptureGain).at(0).channel(),
            sc::AUDIO_CHANNEL_INTERNAL_MIC);
}

// Covers how answers are turned into JSON, and what a service does when the camera's response
// header reports an error.
TEST_F(SpotcamAudioTest, AnswersTakeTheirFormsAndOnlyTheGainReadChecksTheHeader) {
  // Getters read no body.
  auto answer = CallOnce("spotcam/audio/listSounds", "not json");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  EXPECT_EQ(json::parse(answer.Payload), json::parse(R"({"sounds":[{"name":"beep"}]})"));
  EXPECT_EQ(json::parse(CallOnce("spotcam/audio/getVolume", "").Payload), json::parse(R"({"volume":50})"));
  // The channel is written as its enum name here, whereas the setter takes it as a number.
  EXPECT_EQ(json::parse(CallOnce("spotcam/audio/getAudioCaptureChannel", "").Payload),
            json::parse(R"({"channel":"AUDIO_CHANNEL_INTERNAL_MIC"})"));
  // A response at its protobuf defaults has channel 0 and volume 0, and members with default
  // values are left out of the JSON. Readers therefore get {} and must take the missing member as
  // the default.
  robot_->Answer(td::kSpotCamGetAudioCaptureChannel, sc::GetAudioCaptureChannelResponse());
  EXPECT_EQ(json::parse(CallOnce("spotcam/audio/getAudioCaptureChannel", "").Payload), json::object());
  robot_->Answer(td::kSpotCamGetVolume, sc::GetVolumeResponse());
  EXPECT_EQ(json::parse(CallOnce("spotcam/audio/getVolume", "").Payload), json::object());
  answer = CallOnce("spotcam/audio/getAudioCaptureGain", R"({"channel":1})");
  EXPECT_EQ(json::parse(answer.Payload)["gain"], 0.5);

  // The setter looks at the call's status and not at the header: the refusal "muted" still ends as
  // a success for the caller.
  sc::SetVolumeResponse set_refused;
  *set_refused.mutable_header() = td::HeaderOf(3, "muted");
  robot_->Answer(td::kSpotCamSetVolume, set_refused);
  EXPECT_EQ(CallOnce("spotcam/audio/setVolume", R"({"volume":1})").Status, types::CallableStatusSuccess);
  // The gain read does look at the header, so the same kind of refusal fails the service with the
  // header's message.
  sc::GetAudioCaptureGainResponse gain_refused;
  *gain_refused.mutable_header() = td::HeaderOf(3, "mic off");
  robot_->Answer(td::kSpotCamGetAudioCaptureGain, gain_refused);
  EXPECT_EQ(CallOnce("spotcam/audio/getAudioCaptureGain", R"({"channel":1})").Msg,
            "error getting spotcam audio capture gain; err: mic off");
  // A response without a header does not count as accepted. There is no message to pass on, so the
  // text ends right after "err: ".
  robot_->Answer(td::kSpotCamGetAudioCaptureGain, sc::GetAudioCaptureGainResponse());
  EXPECT_EQ(CallOnce("spotcam/audio/getAudioCaptureGain", R"({"channel":1})").Msg,
            "error getting spotcam audio capture gain; err: ");
}

// Pins the numeric form of a log point's status in the JSON, which differs from the enum names
// used for audio channels.
TEST_F(SpotcamMediaTest, LogPointAnswersWriteFailedWithoutStatusAndUnknownAsMinusOne) {
  struct Case {
    sc::Logpoint::LogStatus status;
    json want;
  };
  // FAILED is the enum's zero value and so is left out like any default; a reader has to take a
  // log point without a status as failed. UNKNOWN is -1 and COMPLETE is 2, and both are written
  // out.
  for (const Case& c : std::vector<Case>{{sc::Logpoint::FAILED, json::parse(R"({"name":"log-1"})")},
                                         {sc::Logpoint::UNKNOWN, json::parse(R"({"name":"log-1","status":-1})")},
                                         {sc::Logpoint::COMPLETE, json::parse(R"({"name":"log-1","status":2})")}}) {
    sc::GetStatusResponse status;
    status.mutable_point()->set_name("log-1");
    status.mutable_point()->set_status(c.status);
    robot_->Answer(td::kSpotCamGetStatus, status);
    const auto answer = CallOnce("spotcam/media/getStatus", R"({"logPointName":"log-1"})");
    ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
    // The whole object is compared, so an extra member fails the test as much as a wrong status.
    EXPECT_EQ(json::parse(answer.Payload)["point"], c.want);
  }
  // The double answers with the same name whatever it is asked, so the name taken from the body
  // has to be checked on the request itself.
  EXPECT_EQ(Sent<sc::GetStatusRequest>(td::kSpotCamGetStatus).at(0).point().name(), "log-1");

  // The body is not JSON, yet the call succeeds: this service takes no parameters and does not
  // parse what it is sent.
  const auto cameras = CallOnce("spotcam/media/listCameras", "not json");
  ASSERT_EQ(cameras.Status, types::CallableStatusSuccess) << cameras.Msg;
  EXPECT_EQ(json::parse(cameras.Payload)["cameras"][1]["name"], "ptz");
}

// First the bodies that are refused, then valid ones, to show that the refusals come from the
// checks and not from a service that cannot reach the camera.
TEST_F(SpotcamMediaTest, BodyChecksAnswerTheirTextsAndSendNothing) {
  struct Case {
    std::string service;
    std::string body;
    std::string want;
  };
  // The tag service needs both parameters and has one text for either missing; the number 4 as a
  // tag counts as missing too. For null and the empty body the answers differ, as null is read as
  // an object without members.
  const std::vector<Case> cases = {
      {"spotcam/media/getStatus", "null", "missing logPointName parameter"},
      {"spotcam/media/tagLogPointWithMetadata", R"({"logPointName":"log-1"})", "logPointName and tag parameters required"},
      {"spotcam/media/tagLogPointWithMetadata", R"({"logPointName":"log-1","tag":4})",
       "logPointName and tag parameters required"},
      {"spotcam/media/deleteImage", "{}", "invalid request. Missing imageName parameter"},
      {"spotcam/media/deleteImage", "", "invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service + " " + c.body);
    const auto answer = CallOnce(c.service, c.body);
    EXPECT_EQ(answer.Status, types::CallableStatusFailed);
    EXPECT_EQ(answer.Msg, c.want);
  }
  // Has to run before the valid calls below, which do reach the media log service and are recorded
  // by the double.
  for (const auto& call : robot_->Calls()) {
    EXPECT_FALSE(call.method.starts_with("/bosdyn.api.spot_cam.MediaLogService/")) << call.method;
  }

  ASSERT_EQ(CallOnce("spotcam/media/tagLogPointWithMetadata", R"({"logPointName":"log-1","tag":"site-a"})").Status,
            types::CallableStatusSuccess);
  const auto tagged = Sent<sc::TagRequest>(td::kSpotCamTag);
  ASSERT_EQ(tagged.size(), 1U);
  EXPECT_EQ(tagged[0].point().name(), "log-1");
  // The tag travels inside the log point, next to the name that picks it.
  EXPECT_EQ(tagged[0].point().tag(), "site-a");
  ASSERT_EQ(CallOnce("spotcam/media/deleteImage", R"({"imageName":"log-2"})").Status, types::CallableStatusSuccess);
  // The caller's imageName is sent as a log point's name: images are deleted through the log point
  // that holds them.
  EXPECT_EQ(Sent<sc::DeleteRequest>(td::kSpotCamDelete).at(0).point().name(), "log-2");

  // Status 13 is Internal. The failure keeps the rpc error's wording behind the service's own
  // prefix; the rest of the text is left open.
  robot_->Answer(td::kSpotCamDelete, RobotDouble::Reply::Error(13, "disk"));
  const auto failed = CallOnce("spotcam/media/deleteImage", R"({"imageName":"log-2"})");
  EXPECT_TRUE(failed.Msg.starts_with("error deleting spotcam image; err: rpc error: code = Internal")) << failed.Msg;
}

// Checks that list and retrieve take the first message of a server stream and then end the call
// themselves, for long, bare and empty streams alike.
TEST_F(SpotcamMediaTest, StreamsAreReadForTheirFirstMessageAndLeftClosed) {
  // Far more than the transport's window: the double can finish only once
  // the client has cancelled.
  const std::string filler(1 << 20, 'x');
  // 40 pages with a tag of 1 MiB each make about 40 MiB. Each page holds one log point named after
  // its index, so the test can tell which page was read.
  std::vector<sc::ListLogpointsResponse> pages(40);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    pages[i].add_logpoints()->set_name("page-" + std::to_string(i));
    pages[i].mutable_logpoints(0)->set_tag(filler);
  }
  std::vector<const google::protobuf::MessageLite*> replies;
  for (const auto& page : pages) {
    // These pointers refer to elements of pages, so that vector must not grow or move while
    // replies is in use.
    replies.push_back(&page);
  }
  robot_->Answer(td::kSpotCamListLogpoints, RobotDouble::Reply::Stream(replies));
  // The call returns with the first page while the rest cannot be sent: it
  // does not wait for the stream's end (which would come only with the
  // call's deadline). Ending its context releases a call that waits anyway.
  Result<sc::ListLogpointsResponse> listed = Fail("did not return");
  {
    // Set on the task's thread and polled on the test's thread, hence atomic.
    std::atomic<bool> returned{false};
    auto [ctx, cancel] = WithCancel(Context::Background());
    core::TaskGroup tasks;
    tasks.spawn([&, ctx](const Context&) {
      listed = client_->ListLogPoints(ctx);
      returned = true;
    });
    // 20 s is just the limit for a slow machine; the wait ends as soon as the call returns. On
    // failure the test goes on, so that the cancel below still frees the task.
    EXPECT_TRUE(Eventually([&] { return returned.load(); }, std::chrono::seconds(20)));
    cancel();
    // Joins the task before listed is read, as the task writes it without a lock. The task also
    // refers to locals of this block, so it must have ended before they go.
    tasks.wait();
  }
  ASSERT_TRUE(listed.has_value()) << listed.error().what();
  // One log point, page-0, means that the later pages were not gathered into the result.
  ASSERT_EQ(listed->logpoints_size(), 1);
  EXPECT_EQ(listed->logpoints(0).name(), "page-0");
  // The double stays blocked in sending until the call is cancelled, so a count of zero shows that
  // the client really closed the stream and did not just stop reading.
  EXPECT_TRUE(Eventually([&] { return robot_->InFlight() == 0; }));

  auto image = client_->RetrieveImage(Context::Background(), "log-1");
  ASSERT_TRUE(image.has_value()) << image.error().what();
  EXPECT_EQ(image->data().data(), "image-bytes");
  EXPECT_EQ(Sent<sc::RetrieveRequest>(td::kSpotCamRetrieve).at(0).point().name(), "log-1");

  // The message names its log point but carries no image data. The client reports that as an error
  // instead of returning an empty image.
  sc::RetrieveResponse bare;
  bare.mutable_logpoint()->set_name("log-1");
  robot_->Answer(td::kSpotCamRetrieve, bare);
  EXPECT_EQ(client_->RetrieveImage(Context::Background(), "log-1").error().what(), "image retrieved has no data");
  // The stream ends without a message, so there is no first one to return; that has to be an error
  // as well.
  robot_->Answer(td::kSpotCamRetrieve, RobotDouble::Reply::Stream({}));
  EXPECT_FALSE(client_->RetrieveImage(Context::Background(), "log-1").has_value());
  EXPECT_TRUE(Eventually([&] { return robot_->InFlight() == 0; }));
  // None of the streams above, cancelled, bare or empty, may be mistaken for a lost login.
  EXPECT_EQ(redials_, 0);

  // The service answers in the Spot JSON form.
  pages[1].mutable_logpoints(0)->clear_tag();
  // Two pages are offered and the service must answer with the first alone: the name is page-1 and
  // the list has one entry.
  robot_->Answer(td::kSpotCamListLogpoints, RobotDouble::Reply::Stream({&pages[1], &pages[2]}));
  const auto answer = CallOnce("spotcam/media/listLogPoints", "");
  ASSERT_EQ(answer.Status, types::CallableStatusSuccess) << answer.Msg;
  EXPECT_EQ(json::parse(answer.Payload)["logpoints"][0]["name"], "page-1");
  EXPECT_EQ(json::parse(answer.Payload)["logpoints"].size(), 1U);
}

// Spot checks on the parsed schemas, where the order of members does not matter. The two tests
// after this one compare the exact text.
TEST_F(SpotcamMediaTest, TheServicesCarryTheirRequestSchemas) {
  // A service that is not registered makes at() throw, so a renamed service fails the test here
  // and not with an empty schema.
  const auto request_of = [&](const std::string& name) {
    return json::parse(services_.by_name.at(name).Definition->Schema.RequestSchema);
  };
  // Numbers of the camera's head are wrapped as {"value": n}, which lets a caller leave one out
  // instead of sending 0.
  const json value = json::parse(R"({"type":"object","properties":{"value":{"type":"number"}}})");
  const json position = request_of("spotcam/ptz/setPosition");
  EXPECT_EQ(position["$id"], "/spot/spotcam/ptz/setPosition");
  EXPECT_EQ(position["type"], "object");
  EXPECT_EQ(position["properties"]["pan"], value);
  EXPECT_EQ(position["properties"]["ptz"]["properties"]["name"], json::parse(R"({"type":"string"})"));
  EXPECT_EQ(position["properties"]["avoidCage"], json::parse(R"({"type":"boolean"})"));
  // avoidCage belongs to moves to a position; the velocity services do not offer it.
  EXPECT_FALSE(request_of("spotcam/ptz/setVelocity")["properties"].contains("avoidCage"));
  EXPECT_EQ(request_of("spotcam/ptz/setPositionByTransform")["properties"]["rot"]["properties"]["w"], value);
  EXPECT_FALSE(request_of("spotcam/ptz/setVelocityByTransform")["properties"].contains("avoidCage"));
  EXPECT_EQ(request_of("spotcam/ptz/setZoom")["properties"].size(), 2U);
  // Types that list null match services that read a null body as an object without members;
  // loadSound below publishes a plain object.
  EXPECT_EQ(request_of("spotcam/audio/setVolume")["type"], json::array({"object", "null"}));
  // The published type is integer, though the service itself also takes 1.9 and cuts it to 1.
  EXPECT_EQ(request_of("spotcam/audio/setAudioCaptureGain")["properties"]["channel"],
            json::parse(R"({"type":"integer"})"));
  EXPECT_EQ(request_of("spotcam/audio/loadSound")["type"], "object");
  EXPECT_EQ(request_of("spotcam/media/tagLogPointWithMetadata")["type"], json::array({"object", "null"}));
  EXPECT_EQ(request_of("spotcam/media/deleteImage")["properties"]["imageName"], json::parse(R"({"type":"string"})"));
  // Services without parameters have the empty documents.
  for (const std::string name : {"spotcam/ptz/getPosition", "spotcam/ptz/listCalibrations", "spotcam/audio/listSounds",
                                 "spotcam/media/listLogPoints"}) {
    EXPECT_FALSE(request_of(name).contains("properties")) << name;
  }
}

// The parameter services' request documents, as the platform receives them,
// and the refusals of a body that is not one.
TEST_F(SpotcamMediaTest, TheParameterServicesPublishTheirRequestDocumentsExactlyAndRefuseNonObjectsAlike) {
  // A document is put together as head + service + draft + members. The brace opened here is
  // closed by the last one of each members text, which is why those seem to have one too many.
  const std::string head = R"({"$id":"/spot/)";
  const std::string draft = R"(","$schema":"https://json-schema.org/draft-07/schema#",)";
  const std::string object = R"("type":"object","properties":)";
  const std::string nullable = R"("type":["object","null"],"properties":)";
  struct Case {
    std::string service;
    std::string members;
  };
  const std::vector<Case> cases = {
      {"spotcam/compositor/setScreen", nullable + R"({"screenName":{"type":"string"}}})"},
      {"spotcam/audio/loadSound", object + R"({"audioName":{"type":"string"},"filePath":{"type":"string"}}})"},
      {"spotcam/audio/deleteSound", object + R"({"audioName":{"type":"string"}}})"},
      {"spotcam/audio/playSound", object + R"({"audioName":{"type":"string"}}})"},
      {"spotcam/audio/setVolume", nullable + R"({"volume":{"type":"number"}}})"},
      {"spotcam/audio/setAudioCaptureChannel", nullable + R"({"channel":{"type":"integer"}}})"},
      {"spotcam/audio/setAudioCaptureGain", nullable + R"({"channel":{"type":"integer"},"gain":{"type":"number"}}})"},
      {"spotcam/audio/getAudioCaptureGain", nullable + R"({"channel":{"type":"integer"}}})"},
      {"spotcam/media/getStatus", nullable + R"({"logPointName":{"type":"string"}}})"},
      {"spotcam/media/tagLogPointWithMetadata",
       nullable + R"({"logPointName":{"type":"string"},"tag":{"type":"string"}}})"},
      {"spotcam/media/deleteImage", object + R"({"imageName":{"type":"string"}}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(services_.by_name.at(c.service).Definition->Schema.RequestSchema, head + c.service + draft + c.members)
        << c.service;
    // The 300 opening brackets are a deeply nested, unfinished document; it must get the same
    // plain refusal as any other malformed body. null is not in the list, because its answer
    // differs between services.
    for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
             {"", "invalid request"}, {"{", "failed to unmarshal request"}, {"[1]", "failed to unmarshal request"},
             {"7", "failed to unmarshal request"}, {std::string(300, '['), "failed to unmarshal request"}}) {
      const auto answer = CallOnce(c.service, body);
      EXPECT_EQ(answer.Status, types::CallableStatusFailed) << c.service << " " << body;
      EXPECT_EQ(answer.Msg, want) << c.service << " " << body;
    }
  }
}

// The request documents of the services with structured bodies (nested
// members, lists, maps), exactly as the platform receives them, and the
// refusals of a body that is no JSON object or reads as an empty one.
TEST_F(SpotcamMediaTest, TheStructuredServicesPublishTheirRequestDocumentsExactlyAndRefuseNonObjectsAlike) {
  // The building blocks repeat the nesting of the requests: a wrapped number, the camera head's
  // name, and the two ways to give a direction, by angles or by rotation.
  const std::string value = R"({"type":"object","properties":{"value":{"type":"number"}}})";
  const std::string ptz = R"({"type":"object","properties":{"name":{"type":"string"}}})";
  // Left open on purpose: the properties and the document still lack their closing braces. The
  // cases add either cage, which ends with them, or a bare "}}".
  const std::string position = R"("type":"object","properties":{"ptz":)" + ptz + R"(,"pan":)" + value +
                               R"(,"tilt":)" + value + R"(,"zoom":)" + value + R"(,"hfov":)" + value;
  // Same rule as for position: rot is closed here, the outer two levels are not.
  const std::string rotation = R"("type":"object","properties":{"ptz":)" + ptz +
                               R"(,"rot":{"type":"object","properties":{"x":)" + value + R"(,"y":)" + value +
                               R"(,"z":)" + value + R"(,"w":)" + value + R"(}},"zoom":)" + value + R"(,"hfov":)" + value;
  // Of the three closing braces the first ends avoidCage, the second the properties and the third
  // the document.
  const std::string cage = R"(,"avoidCage":{"type":"boolean"}}})";
  struct Case {
    std::string service;
    std::string members;
    std::string null_refusal;  // empty: null reads as an empty object that the service takes
  };
  // Services that share a request share its text, so the position and velocity variants differ by
  // the avoidCage member alone. The brightness keys "0" to "3" are member names of an object, not
  // places in an array.
  const std::vector<Case> cases = {
      {"spotcam/ptz/setPosition", position + cage, ""},
      {"spotcam/ptz/setPositionByRadian", position + cage, ""},
      {"spotcam/ptz/movePosition", position + cage, ""},
      {"spotcam/ptz/movePositionByRadian", position + cage, ""},
      {"spotcam/ptz/setPositionByTransform", rotation + cage, ""},
      {"spotcam/ptz/setVelocity", position + "}}", ""},
      {"spotcam/ptz/setVelocityByRadian", position + "}}", ""},
      {"spotcam/ptz/setVelocityByTransform", rotation + "}}", ""},
      {"spotcam/ptz/movePositionByFoVPercentage",
       R"("type":"object","properties":{"hfovPercentage":{"type":"number"},"vfovPercentage":{"type":"number"}}})", ""},
      {"spotcam/ptz/setZoom", R"("type":"object","properties":{"zoom":)" + value + R"(,"hfov":)" + value + "}}",
       "zoom or hfov input parameter required"},
      {"spotcam/lighting/setLedBrightness",
       R"("type":"object","properties":{"brightness":{"type":"object","properties":{"0":{"type":"number"},)"
       R"("1":{"type":"number"},"2":{"type":"number"},"3":{"type":"number"}}}}})",
       "invalid request. Missing brightness parameter"},
      {"spotcam/network/setICESettings",
       R"("type":"object","properties":{"servers":{"type":"array","items":{"type":"object","properties":{)"
       R"("type":{"type":"string"},"address":{"type":"string","description":"Network address of the server."},)"
       R"("port":{"type":"integer","description":"Only the least significant 16 bits are used."}}}}}})",
       "could not extract settings from request"},
      {"spotcam/power/setPowerStatus",
       R"("type":"object","properties":{"ptz":{"type":"boolean"},"aux1":{"type":"boolean"},)"
       R"("aux2":{"type":"boolean"},"externalMic":{"type":"boolean"}}})",
       ""},
      {"spotcam/power/cyclePower",
       R"("type":"object","properties":{"ptz":{"type":"boolean"},"aux1":{"type":"boolean"},)"
       R"("aux2":{"type":"boolean"},"externalMic":{"type":"boolean"}}})",
       ""},
      {"spotcam/stream_quality/setStreamParams",
       R"("type":"object","properties":{"targetbitrate":{"type":"integer"},"refreshinterval":{"type":"integer"},)"
       R"("idrinterval":{"type":"integer"},"awb":{"type":"object","properties":{"awb":{"type":"integer"}}}}})",
       ""},
      {"spotcam/compositor/setIrColorMap",
       R"("type":"object","properties":{"colormap":{"type":"integer"},"scale":{"type":"object","properties":{)"
       R"("min":{"type":"number"},"max":{"type":"number"}}},"auto_scale":{"type":"object","properties":{)"
       R"("value":{"type":"boolean"}}}}})",
       ""},
      {"spotcam/compositor/setIrMeterOverlay",
       R"("type":"object","properties":{"enable":{"type":"boolean"},"coords":{"type":"object","properties":{)"
       R"("x":{"type":"number"},"y":{"type":"number"}}}}})",
       ""},
  };
  const std::string head = R"({"$id":"/spot/)";
  const std::string draft = R"(","$schema":"https://json-schema.org/draft-07/schema#",)";
  for (const Case& c : cases) {
    EXPECT_EQ(services_.by_name.at(c.service).Definition->Schema.RequestSchema, head + c.service + draft + c.members)
        << c.service;
    // Adds a JSON string to the malformed bodies of the previous test; each service has to answer
    // these alike, whatever its own parameters are.
    for (const auto& [body, want] : std::vector<std::pair<std::string, std::string>>{
             {"", "invalid request"}, {"{", "failed to unmarshal request"}, {"[1]", "failed to unmarshal request"},
             {"7", "failed to unmarshal request"}, {R"("x")", "failed to unmarshal request"},
             {std::string(300, '['), "failed to unmarshal request"}}) {
      const auto answer = CallOnce(c.service, body);
      EXPECT_EQ(answer.Status, types::CallableStatusFailed) << c.service << " " << body;
      EXPECT_EQ(answer.Msg, want) << c.service << " " << body;
    }
    // With a text given, null gets past the parser as an empty object and then fails the service's
    // own check, as setZoom does for want of zoom or hfov. Services with an empty text are not
    // called with null here.
    if (!c.null_refusal.empty()) {
      const auto answer = CallOnce(c.service, "null");
      EXPECT_EQ(answer.Status, types::CallableStatusFailed) << c.service;
      EXPECT_EQ(answer.Msg, c.null_refusal) << c.service;
    }
  }
}

}  // namespace
}  // namespace tarvo::spot
