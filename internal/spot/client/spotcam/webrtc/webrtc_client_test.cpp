// The camera's WebRTC stream: its start and the access units it publishes,
// the retries of a start the camera refuses, a start given up, and its stop.
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/spot/client/spotcam/webrtc/webrtc_client_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using json = nlohmann::json;

TEST_F(SpotcamWebrtc, TheStreamPublishesAccessUnitsOfBothTracksAndAStopLeavesNoPeer) {
  if (outside_) {
    return;
  }
  StartCamera();
  MakeClient();
  const auto before = time::Now();
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  // A second start returns at once and asks for nothing.
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));

  const json get = NextRequest();
  EXPECT_EQ(get["method"], "GET");
  EXPECT_EQ(get["contentType"], "application/json");
  EXPECT_EQ(get["body"], "null");
  const json post = NextRequest();
  EXPECT_EQ(post["method"], "POST");
  auto answered = camera_->Next("answered", kWait);
  ASSERT_TRUE(answered);
  // The offer's id echoed as the same number, keys in order, the answer
  // receive-only with the two codecs and its candidates.
  EXPECT_EQ(post["body"].get<std::string>().substr(0, 11), R"({"id":7,"sd)");
  EXPECT_EQ((*answered)["keys"], json::array({"id", "sdp"}));
  const std::string sdp = (*answered)["sdp"];
  EXPECT_EQ(LinesStartingWith(sdp, "a=rtpmap:"),
            (std::vector<std::string>{"a=rtpmap:96 H264/90000", "a=rtpmap:111 OPUS/48000/2"}))
      << sdp;
  EXPECT_EQ(LinesStartingWith(sdp, "a=fmtp:96 "),
            std::vector<std::string>{
                "a=fmtp:96 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f"});
  EXPECT_EQ(LinesStartingWith(sdp, "a=fmtp:111 "), std::vector<std::string>{"a=fmtp:111 minptime=10;useinbandfec=1"});
  EXPECT_EQ(LinesStartingWith(sdp, "a=rtcp-fb:96 "),
            (std::vector<std::string>{"a=rtcp-fb:96 goog-remb", "a=rtcp-fb:96 ccm fir", "a=rtcp-fb:96 nack",
                                      "a=rtcp-fb:96 nack pli"}));
  EXPECT_EQ(LinesStartingWith(sdp, "a=recvonly").size(), 2u);
  EXPECT_FALSE(LinesStartingWith(sdp, "a=candidate:").empty());

  // One access unit per message, ending in its one marker packet.
  struct Topic {
    std::string topic;
    std::string codec;
    std::size_t count;
  };
  std::vector<rtp::WirePacketPtr> video_packets;
  for (const Topic& t : {Topic{"spotcam/streams/video", "H264", 40}, Topic{"spotcam/streams/audio", "OPUS", 10}}) {
    SCOPED_TRACE(t.topic);
    const auto messages = sink_->Wait(t.topic, t.count);
    ASSERT_EQ(messages.size(), t.count);
    for (const auto& message : messages) {
      const auto meta = message->Meta();
      EXPECT_EQ(meta.at("mimetype"), "rtp.v0");
      EXPECT_EQ(meta.at("codec"), t.codec);
      EXPECT_GE(message->Created(), before);
      EXPECT_LE(message->Created(), time::Now());
      const auto packets = PacketsOf(message);
      ASSERT_FALSE(packets.empty());
      // A lost marker packet (loopback drops datagrams on a busy machine)
      // joins two frames into one unit; the stream logs the gap. The
      // packets of a unit without a gap share one timestamp.
      bool gapless = true;
      for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
        gapless = gapless && static_cast<std::uint16_t>(packets[i]->header.sequence_number + 1) ==
                                 packets[i + 1]->header.sequence_number;
      }
      if (!gapless) {
        EXPECT_FALSE(Logged("RTP sequence miss").empty());
      }
      for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
        EXPECT_FALSE(packets[i]->header.marker);
        if (gapless) {
          EXPECT_EQ(packets[i]->header.timestamp, packets.back()->header.timestamp);
        }
      }
      EXPECT_TRUE(packets.back()->header.marker);
      if (t.codec == "H264") {
        video_packets.insert(video_packets.end(), packets.begin(), packets.end());
      }
    }
  }

  // The video decodes: the packets, framed by their lengths, through the
  // H.264 depayloader and decoder into one picture.
  std::string framed;
  for (const auto& packet : video_packets) {
    auto bytes = rtp::MarshalRTP(*packet);
    ASSERT_TRUE(bytes);
    framed += static_cast<char>(bytes->size() >> 8);
    framed += static_cast<char>(bytes->size() & 0xff);
    framed += *bytes;
  }
  tarvo::testing::WriteFile(dir_.path() + "/video.rtp", framed);
  const std::string picture = dir_.path() + "/frame.png";
  const std::string decode =
      "gst-launch-1.0 -q filesrc location=" + dir_.path() +
      "/video.rtp ! application/x-rtp-stream ! rtpstreamdepay ! "
      "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96 ! rtph264depay ! avdec_h264 ! "
      "videoconvert ! pngenc snapshot=true ! filesink location=" +
      picture;
  EXPECT_EQ(std::system(decode.c_str()), 0) << decode;
  EXPECT_GT(tarvo::testing::ReadFile(picture).size(), 100u) << "no picture decoded";

  ASSERT_TRUE(client_->StopWebrtcStream());
  EXPECT_TRUE(CameraPeersReach(0)) << "the camera still holds a connection";
  EXPECT_EQ(Logged("successfully stopped spotcam webrtc stream").size(), 1u);
  // A second stop finds nothing to do.
  EXPECT_TRUE(client_->StopWebrtcStream());
  EXPECT_EQ(Logged("no active connection; stop webrtc stream request returning early").size(), 1u);
  // The token is in no log line.
  for (const auto& line : log_out_->lines()) {
    EXPECT_EQ(line.find(kToken), std::string::npos) << line;
  }
}

TEST_F(SpotcamWebrtc, EachBadOfferFailsOneAttemptWithItsTextAndTheRetryWaitsItsBackOff) {
  if (outside_) {
    return;
  }
  struct Bad {
    const char* offer;
    const char* error;
  };
  const std::vector<Bad> bad = {
      {"notjson", "unable to parse spotcam sdp offer response"},
      {"noid", "unable to extract id from spotcam sdp offer response"},
      {"idtext", "unable to extract id from spotcam sdp offer response"},
      {"nosdp", "unable to extract sdp from spotcam sdp offer response"},
      {"badbase64", "unable to decode spotcam sdp offer"},
      {"badsdp", "failed to parse the session description"},
      {"500", "error response received from http request; code: 500"},
  };
  json offers = json::array();
  for (const auto& b : bad) {
    offers.push_back(b.offer);
  }
  StartCamera(offers);
  core::ScopedManualClock clock;
  MakeClient();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto started = std::async(std::launch::async, [this, ctx = ctx] { return client_->StartWebrtcStream(ctx); });
  // A failed step ends the start, so the future's wait does not hang.
  struct EndOnExit {
    CancelFunc cancel;
    ~EndOnExit() { cancel(); }
  } end_start{cancel};
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(bad[i].offer);
    EXPECT_EQ(NextRequest()["method"], "GET");
    ASSERT_TRUE(WaitLogged(kRetryLine, i + 1));
    const json line = Logged(kRetryLine)[i];
    EXPECT_NE(line["err"].get<std::string>().find(bad[i].error), std::string::npos) << line.dump();
    const double wait = line["backoff"].get<double>();
    const double most = std::min(5.0, static_cast<double>(1u << std::min<std::size_t>(i, 8)));
    EXPECT_GE(wait, 1.0);
    EXPECT_LE(wait, most);
    // Nothing is asked before the wait has passed. The wait begins just
    // after the line is logged, so it may begin after this first step:
    // the clock then moves on until the next request comes.
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(wait));
    clock.Advance(span - 1ms);
    EXPECT_FALSE(camera_->Next("request", 0ms));
    clock.Advance(1ms);
    for (auto moved = 0ms; moved < span && !camera_->Has("request", 50ms); moved += 100ms) {
      clock.Advance(100ms);
    }
  }
  // The next offer is good: the start returns once the answer is taken.
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(started.get());
  ASSERT_TRUE(CameraConnected());
  EXPECT_TRUE(client_->StopWebrtcStream());
  EXPECT_TRUE(CameraPeersReach(0));
}

TEST_F(SpotcamWebrtc, AStartWhoseContextEndsGivesUpAndLeavesTheClientIdle) {
  if (outside_) {
    return;
  }
  StartCamera(json::array({"500"}));
  core::ScopedManualClock clock;
  MakeClient();
  // Already ended: nothing is asked.
  auto [ended, cancel_ended] = WithCancel(Context::Background());
  cancel_ended();
  auto refused = client_->StartWebrtcStream(ended);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(core::ErrCanceled));
  EXPECT_FALSE(camera_->Next("request", 0ms));

  // Ended during the retry wait: the start returns the cancelled error and a
  // later start runs again.
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto started = std::async(std::launch::async, [this, ctx = ctx] { return client_->StartWebrtcStream(ctx); });
  EXPECT_EQ(NextRequest()["method"], "GET");
  ASSERT_TRUE(WaitLogged(kRetryLine, 1));
  cancel();
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  auto given_up = started.get();
  ASSERT_FALSE(given_up);
  EXPECT_TRUE(given_up.error().is(core::ErrCanceled));
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  EXPECT_TRUE(client_->StopWebrtcStream());
}

// The robot's HTTPS client, with the camera's reply to the first answer held
// back until the set-up's context has ended: so a stop comes after the camera
// took the answer and before the client installs its connection.
class FirstAnswerReplyHeld final : public HttpClient {
 public:
  explicit FirstAnswerReplyHeld(std::shared_ptr<HttpClient> robot) : robot_(std::move(robot)) {}
  Result<std::string> Get(const Context& ctx, std::string_view path, const json* body) override {
    return robot_->Get(ctx, path, body);
  }
  Result<std::string> Post(const Context& ctx, std::string_view path, const json* body) override {
    auto reply = robot_->Post(ctx, path, body);
    if (!held_.exchange(true)) {
      answered_.set_value();
      (void)ctx.wait_for(kWait);  // until the stop ends the set-up
    }
    return reply;
  }
  Status VerifyCallbacks() const override { return robot_->VerifyCallbacks(); }
  std::future<void> Answered() { return answered_.get_future(); }

 private:
  const std::shared_ptr<HttpClient> robot_;
  std::atomic<bool> held_{false};
  std::promise<void> answered_;
};

// A stop during a set-up that has its answer taken but no connection
// installed yet: the set-up closes what it made, and the start reports the
// stop.
TEST_F(SpotcamWebrtc, AStopBeforeTheSetUpInstallsItsConnectionLeavesNoPeer) {
  if (outside_) {
    return;
  }
  StartCamera();
  auto held = std::make_shared<FirstAnswerReplyHeld>(http_);
  auto answered = held->Answered();
  http_ = held;
  MakeClient();
  const std::size_t udp_before = tarvo::testing::UdpSockets();
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto started = std::async(std::launch::async, [this, ctx = ctx] { return client_->StartWebrtcStream(ctx); });
  // A failed step ends the start, so the future's wait does not hang.
  struct EndOnExit {
    CancelFunc cancel;
    ~EndOnExit() { cancel(); }
  } end_start{cancel};
  ASSERT_EQ(answered.wait_for(kWait), std::future_status::ready) << "no answer reached the camera";
  EXPECT_GT(tarvo::testing::UdpSockets(), udp_before) << "the set-up holds no transport yet";
  ASSERT_TRUE(client_->StopWebrtcStream());
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  const auto start = started.get();
  EXPECT_FALSE(start) << "the start installed a connection after the stop";
  if (!start) {
    EXPECT_TRUE(start.error().is(core::ErrCanceled)) << start.error().what();
  }
  // The set-up's transport is closed: its UDP sockets are gone. (The camera
  // notices only when its connectivity checks or consent give up, which for a
  // connection cut before it came up takes tens of seconds.)
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (tarvo::testing::UdpSockets() > udp_before && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(tarvo::testing::UdpSockets(), udp_before) << "a connection outlived the stop";
}

// Tracks whose id is not exactly "video" or "audio" are logged and left
// unread; the connection stays up.
TEST_F(SpotcamWebrtc, TracksOfOtherIdsAreNotPublished) {
  if (outside_) {
    return;
  }
  StartCamera(json::array(), {{"video", "Video"}, {"audio", "data"}});
  MakeClient();
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  ASSERT_TRUE(CameraConnected());
  ASSERT_TRUE(WaitLogged("unknown track received", 2));
  std::vector<std::string> ids;
  for (const auto& line : Logged("unknown track received")) {
    ids.push_back(line["trackID"]);
  }
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"Video", "data"}));
  EXPECT_EQ(sink_->Count("spotcam/streams/video") + sink_->Count("spotcam/streams/audio"), 0u);
  EXPECT_EQ(sink_->Count("spotcam/streams/Video") + sink_->Count("spotcam/streams/data"), 0u);
  EXPECT_TRUE(client_->StopWebrtcStream());
}

// Streams started and stopped one after another give back the threads and
// descriptors of their connections and publishers.
TEST_F(SpotcamWebrtc, StoppedStreamsGiveBackTheirThreadsAndDescriptors) {
  if (outside_) {
    return;
  }
  StartCamera();
  MakeClient();
  auto cycle = [&] {
    ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
    ASSERT_FALSE(sink_->Wait("spotcam/streams/video", sink_->Count("spotcam/streams/video") + 5).empty());
    ASSERT_TRUE(client_->StopWebrtcStream());
  };
  cycle();  // warms up what the stack makes once per process
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    cycle();
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

}  // namespace
}  // namespace tarvo::spot
