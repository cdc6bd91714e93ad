// The camera payload's video in the whole agent: the host kind with the
// camera client and its stream, the robot double, a werift camera on the
// namespace's 127.0.0.1:31102, and the platform double subscribing to
// "spotcam/streams/video" through the telemetry sender.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bosdyn/api/robot_id.pb.h"
#include "corelib-shared/v2/types/payload.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/kinds/spot-host/definition.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_double_spotcam.h"
#include "testing/spot/robot_https.h"
#include "testing/support/temp_dir.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::spot_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::tarvo::testing::AgentHarness;
using ::tarvo::testing::Eventually;
using ::tarvo::testing::InPrivateNetwork;
using ::tarvo::testing::kTestWait;
using ::tarvo::testing::RobotDouble;
namespace td = ::tarvo::testing;

constexpr char kCamRtcRobotId[] = "/bosdyn.api.RobotIdService/GetRobotId";
constexpr char kCamRtcRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kCamRtcStream[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr char kCamRtcVideoSource[] = "/spot-host/spotcam/streams/video";

// Video travels from the camera process over WebRTC to the host, then through the telemetry sender
// to the platform double, where it is turned back into RTP and decoded. The order matters: the
// camera listens before the agent starts, and the subscription is pushed once the sender's
// registration stream is open.
TEST(SpotHostSpotcamWebrtc, ThePlatformReceivesDecodableVideoFromTheCamera) {
  // The camera needs the fixed port 31102, so outside a private network the test returns at once
  // and counts as passed without checking anything.
  if (!InPrivateNetwork()) {
    return;
  }
  webrtc::UseLoopbackOnlyForTests(true);
  auto robot = RobotDouble::Start();
  ASSERT_TRUE(robot.has_value()) << robot.error().what();
  // The host is given the relay's address, not the robot's, so its robot traffic passes through
  // the relay, while the camera is reached directly on its own port.
  auto relay = td::TcpRelay::Start((*robot)->port());
  ASSERT_TRUE(relay.has_value()) << relay.error().what();
  // The same token goes to the camera process below, which lets it report whether a request
  // carried the token of the host's login.
  const std::string token = (*robot)->AnswerLogin();
  bosdyn::api::RobotIdResponse id;
  id.mutable_robot_id()->mutable_software_release()->mutable_version()->set_major_version(3);
  (*robot)->Answer(kCamRtcRobotId, id);
  td::RobotSpotCam cam(**robot);
  cam.Defaults();

  td::TempDir dir;
  // The camera's certificate comes from the robot double because the host is configured with that
  // double's root as its only rootCA.
  const auto certificate = (*robot)->IssueServerCertificate({});
  td::WriteFile(dir.path() + "/cert.pem", certificate.cert_pem);
  td::WriteFile(dir.path() + "/key.pem", certificate.key_pem);
  auto camera = webrtc::testpeers::PeerProcess::Start(
      "spotcam_camera.js",
      {{"https",
        {{"port", 31102}, {"cert", dir.path() + "/cert.pem"}, {"key", dir.path() + "/key.pem"}, {"token", token}}}},
      "werift");
  ASSERT_TRUE(camera) << camera.error().what();
  // Waiting for the camera to listen means the host's first connection attempt finds the port
  // open.
  ASSERT_TRUE((*camera)->Next("listening", kTestWait));

  auto started = AgentHarness::Start({.kinds = {Definition()}, .timing = {}});
  ASSERT_TRUE(started.has_value()) << started.error().what();
  auto agent = std::move(*started);
  agent->RegisterIdentity("token-1");
  const json items = json::array({{{"id", kKind},
                                   {"enabled", true},
                                   {"settings",
                                    {{"address", (*relay)->address()},
                                     {"rootCA", (*robot)->root_pem()},
                                     {"username", "operator"},
                                     {"password", "secret-pw"},
                                     {"clients", json::array({"spotcam"})},
                                     {"spotcamStream", true}}}},
                                  {{"id", "telemetry-sender"},
                                   {"enabled", true},
                                   {"settings", {{"address", agent->platform().grpc_address()}}}}});
  ASSERT_TRUE(agent->PushSettings(items, "1").has_value());
  ASSERT_TRUE(agent->WaitForState("spot-host:spot-host", "running"));
  ASSERT_TRUE(agent->WaitForState("telemetry-sender:telemetry-sender", "running"));
  auto& platform = agent->platform();
  ASSERT_TRUE(platform.WaitForOpenStreams(kCamRtcRegister, 1, kTestWait));

  // The camera is asked for its offer and takes the answer, with the login's token.
  auto get = (*camera)->Next("request", kTestWait);
  ASSERT_TRUE(get);
  EXPECT_EQ((*get)["method"], "GET");
  EXPECT_TRUE((*get)["authorized"].get<bool>());
  // The exchange finishes before anything subscribes, so the host connects to the camera without
  // waiting for a subscriber.
  ASSERT_TRUE((*camera)->Next("answered", kTestWait));

  ASSERT_TRUE(platform.PushTelemetryConfig("subscribe", {std::string(kCamRtcVideoSource) + "?dqp=FIFO&ttl=1m"}).has_value());

  // Access units reach the platform, each tagged, each ending in its marker.
  std::vector<marmalade::v1::TelemetryMessage> video;
  ASSERT_TRUE(Eventually(
      [&] {
        // Every poll rebuilds the list from what has been received so far; without the clear,
        // messages seen in an earlier poll would be counted again towards the 40.
        video.clear();
        for (const auto& m : platform.Received<marmalade::v1::TelemetryMessage>(kCamRtcStream)) {
          // The source may carry the subscription's options, so only the part before '?' is
          // compared: "/spot-host/spotcam/streams/video?dqp=FIFO&ttl=1m" matches. Without a '?',
          // find returns npos and substr keeps the whole source.
          if (m.source().substr(0, m.source().find('?')) == kCamRtcVideoSource) {
            video.push_back(m);
          }
        }
        return video.size() >= 40;
      },
      kTestWait));
  std::string framed;
  for (const auto& m : video) {
    EXPECT_EQ(m.meta().at("mimetype"), "rtp.v0");
    EXPECT_EQ(m.meta().at("codec"), "H264");
    // The payload bytes are a JSON-encoded value, which has to be decoded before
    // PayloadFromInterface can rebuild the RTP packets from it.
    auto payload = types::NewEncodedPayload(types::Bytes(m.payload().begin(), m.payload().end()),
                                            types::JSONPayloadCodec);
    auto value = payload->Value();
    ASSERT_TRUE(value) << value.error().what();
    auto packets = rtp::PayloadFromInterface(**value);
    ASSERT_TRUE(packets) << packets.error().what();
    ASSERT_FALSE(packets->empty());
    EXPECT_TRUE(packets->back()->header.marker);
    for (const auto& packet : *packets) {
      auto bytes = rtp::MarshalRTP(*packet);
      ASSERT_TRUE(bytes);
      // Each packet is preceded by its length in two bytes, high byte first, which is how
      // rtpstreamdepay finds packet boundaries in the file. A packet of 1200 bytes (0x04B0) is
      // preceded by 0x04 and 0xB0. Two bytes can express at most 65535.
      framed += static_cast<char>(bytes->size() >> 8);
      framed += static_cast<char>(bytes->size() & 0xff);
      framed += *bytes;
    }
  }
  td::WriteFile(dir.path() + "/video.rtp", framed);
  const std::string picture = dir.path() + "/frame.png";
  // The file holds only framed packets, so the pipeline has to state media, clock rate, encoding
  // and payload type itself. With snapshot=true pngenc ends the stream after one picture, so one
  // decodable frame is enough.
  const std::string decode =
      "gst-launch-1.0 -q filesrc location=" + dir.path() +
      "/video.rtp ! application/x-rtp-stream ! rtpstreamdepay ! "
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! rtph264depay ! avdec_h264 ! "
      "videoconvert ! pngenc snapshot=true ! filesink location=" +
      picture;
  EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
  // The exit code alone does not show that a picture was written, so the size of the output is
  // checked too.
  EXPECT_GT(td::ReadFile(picture).size(), 100u) << "no picture decoded";

  // The host's stop ends the stream: the camera's connection goes.
  agent.reset();
  bool closed = false;
  // At most 60 questions with 500 ms between them give the connection about 30 s to go, plus the
  // time spent waiting for replies. A missing reply leaves closed false, so the question is simply
  // asked again.
  for (int i = 0; i < 60 && !closed; ++i) {
    (*camera)->Send({{"cmd", "count"}});
    auto count = (*camera)->Next("count", kTestWait);
    closed = count && (*count)["open"].get<int>() == 0;
    if (!closed) {
      std::this_thread::sleep_for(500ms);  // asks again for the camera's own report
    }
  }
  EXPECT_TRUE(closed) << "the camera still holds a connection after the host stopped";
  // Undoes the switch made at the start, so that later tests in the same process do not inherit
  // the loopback-only mode.
  webrtc::UseLoopbackOnlyForTests(false);
}

}  // namespace
}  // namespace tarvo::kinds::spot_host
