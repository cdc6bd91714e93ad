// The camera's WebRTC stream against a werift camera (spotcam_camera.js)
// that serves the signalling endpoint on 127.0.0.1:31102 with a certificate
// of the robot double's root, inside a network namespace of the test's own.
#include "internal/spot/client/spotcam/webrtc/webrtc_client.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/spot/client/http/http_client.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "testing/spot/robot_double.h"
#include "testing/spot/robot_https.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::spot {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using tarvo::testing::InPrivateNetwork;
using tarvo::testing::RobotDouble;
using webrtc::testpeers::PeerProcess;

constexpr auto kWait = 30s;
// The camera lets a connection go this long after the agent's side stopped
// answering its consent checks (a real camera waits 30 s).
constexpr auto kCameraConsent = 5s;
constexpr char kToken[] = "camera-token-5f1d0c";

// The Spot component's telemetry side: every message sent, by topic.
class TelemetrySink final : public SpotSourcer {
 public:
  bool IsSubscribed(std::initializer_list<std::string_view>) override { return false; }
  void SendValueMessage(std::string_view, std::shared_ptr<const google::protobuf::Message>,
                        const std::map<std::string, std::string>&) override {}
  void SendPlainValue(std::string_view, const json&) override {}
  void SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) override {
    core::MutexLock lock(mu_);
    sent_[topic].push_back(message);
    changed_.notify_all();
  }

  // The first n messages on topic, once there are that many (fewer when the
  // time runs out).
  std::vector<types::TelemetryMessagePtr> Wait(const std::string& topic, std::size_t n) {
    core::UniqueLock lock(mu_);
    lock.WaitFor(changed_, kWait, [&]() TARVO_REQUIRES(mu_) { return sent_[topic].size() >= n; });
    auto& all = sent_[topic];
    return {all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(n, all.size()))};
  }
  std::size_t Count(const std::string& topic) {
    core::MutexLock lock(mu_);
    return sent_[topic].size();
  }

 private:
  core::Mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<types::TelemetryMessagePtr>> sent_ TARVO_GUARDED_BY(mu_);
};

std::vector<rtp::WirePacketPtr> PacketsOf(const types::TelemetryMessagePtr& message) {
  auto value = message->Payload()->Value();
  if (!value) {
    return {};
  }
  const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get());
  const auto* unit = object != nullptr ? dynamic_cast<const rtp::Payload*>(object->get()) : nullptr;
  return unit != nullptr ? unit->Packets() : std::vector<rtp::WirePacketPtr>{};
}

std::vector<std::string> LinesStartingWith(const std::string& sdp, const std::string& prefix) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.starts_with(prefix)) {
      out.push_back(line);
    }
  }
  return out;
}

class SpotcamWebrtc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPrivateNetwork()) {
      outside_ = true;
      return;
    }
    webrtc::UseLoopbackOnlyForTests(true);
    auto robot = RobotDouble::Start();
    ASSERT_TRUE(robot) << robot.error().what();
    robot_ = std::move(*robot);
    log_out_ = std::make_shared<logging::MemoryOutput>();
    log_ = logging::Root().with_output(log_out_).with_level(logging::Severity::kTrace);
    http_ = NewHttpClient([] { return std::string(kToken); }, "https://127.0.0.1:443", log_, robot_->root_pem());
  }
  void TearDown() override {
    if (HasFailure() && log_out_ != nullptr) {
      for (const auto& line : log_out_->lines()) {
        std::cerr << line;
      }
    }
    client_.reset();
    camera_.reset();
    webrtc::UseLoopbackOnlyForTests(false);
  }

  // The camera on 127.0.0.1:31102, the GETs answered by `offers` in turn.
  void StartCamera(const json& offers = json::array(), const json& track_ids = json::object()) {
    const auto certificate = robot_->IssueServerCertificate({});
    tarvo::testing::WriteFile(dir_.path() + "/cert.pem", certificate.cert_pem);
    tarvo::testing::WriteFile(dir_.path() + "/key.pem", certificate.key_pem);
    auto camera = PeerProcess::Start("spotcam_camera.js",
                                     {{"https",
                                       {{"port", 31102},
                                        {"cert", dir_.path() + "/cert.pem"},
                                        {"key", dir_.path() + "/key.pem"},
                                        {"token", kToken}}},
                                      {"offers", offers},
                                      {"trackIds", track_ids},
                                      {"consentTimeout", kCameraConsent.count()}},
                                     "werift");
    ASSERT_TRUE(camera) << camera.error().what();
    camera_ = std::move(*camera);
    ASSERT_TRUE(camera_->Next("listening", kWait)) << "the camera does not listen";
  }

  void MakeClient(std::function<void()> after_teardown = {},
                  std::chrono::steady_clock::duration min_backoff = kMinRetryStartStreamBackoff,
                  std::chrono::steady_clock::duration max_backoff = kMaxRetryStartStreamBackoff) {
    client_ = NewWebrtcClient({.httpClient = http_,
                               .sourcer = sink_,
                               .log = log_,
                               .minRetryStartStreamBackoff = min_backoff,
                               .maxRetryStartStreamBackoff = max_backoff,
                               .afterRestartTeardown = std::move(after_teardown)});
  }

  // The next request the camera saw, checked for its token.
  json NextRequest() {
    auto request = camera_->Next("request", kWait);
    EXPECT_TRUE(request) << "no request reached the camera";
    if (!request) {
      return json::object();
    }
    EXPECT_TRUE((*request)["authorized"].get<bool>()) << request->dump();
    EXPECT_EQ((*request)["path"], "/h264.sdp");
    return *request;
  }

  // Waits until the camera holds `open` connections (not closed, failed or
  // disconnected).
  bool CameraPeersReach(int open) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      camera_->Send({{"cmd", "count"}});
      auto count = camera_->Next("count", kWait);
      if (!count) {
        return false;
      }
      if ((*count)["open"].get<int>() == open) {
        return true;
      }
      std::this_thread::sleep_for(50ms);  // asks again for the camera's own report
    }
    return false;
  }

  // Waits for the camera's next connection to come up.
  bool CameraConnected() {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < until) {
      auto state = camera_->Next("state", kWait);
      if (state && (*state)["state"] == "connected") {
        return true;
      }
    }
    return false;
  }

  // The log lines with the message, parsed.
  std::vector<json> Logged(std::string_view msg) const {
    std::vector<json> out;
    for (const auto& line : log_out_->lines()) {
      auto parsed = json::parse(line, nullptr, false);
      if (!parsed.is_discarded() && parsed.value("msg", "") == msg) {
        out.push_back(parsed);
      }
    }
    return out;
  }
  bool WaitLogged(std::string_view msg, std::size_t n) const {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (Logged(msg).size() < n) {
      if (std::chrono::steady_clock::now() >= until) {
        return false;
      }
      std::this_thread::sleep_for(5ms);  // polls the log for the event itself
    }
    return true;
  }

  bool outside_ = false;
  tarvo::testing::TempDir dir_;
  std::unique_ptr<RobotDouble> robot_;
  std::shared_ptr<logging::MemoryOutput> log_out_;
  logging::Logger log_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<TelemetrySink> sink_ = std::make_shared<TelemetrySink>();
  std::unique_ptr<PeerProcess> camera_;
  std::shared_ptr<WebrtcClient> client_;
};

constexpr char kRetryLine[] = "error starting spotcam webrtc stream; retrying after backing off...";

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

// The camera closing its connection brings a new offer and answer; a stop
// while the restart waits to retry, or just after the restart tore the old
// connection down, leaves no connection on either side.
TEST_F(SpotcamWebrtc, AClosedCameraConnectionIsRebuiltAndAStopDuringTheRebuildLeavesNoPeer) {
  if (outside_) {
    return;
  }
  StartCamera(json::array({"ok", "ok", "500"}));
  std::promise<void> torn_down;
  std::shared_future<void> go_on;
  std::promise<void> release;
  go_on = release.get_future().share();
  int teardowns = 0;
  MakeClient([&] {
    // The second restart pauses after its teardown until the test lets it go.
    if (++teardowns == 2) {
      torn_down.set_value();
      go_on.wait();
    }
  });
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  ASSERT_FALSE(sink_->Wait("spotcam/streams/video", 1).empty());

  // The camera drops its connection: a new GET and answer, and the stream goes on.
  camera_->Send({{"cmd", "close"}});
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  const std::size_t seen = sink_->Count("spotcam/streams/video");
  ASSERT_GT(sink_->Wait("spotcam/streams/video", seen + 10).size(), seen);

  // Dropped again: this restart is held just after its teardown; the stop
  // comes then, and the restart builds nothing when it goes on.
  camera_->Send({{"cmd", "close"}});
  ASSERT_EQ(torn_down.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(client_->StopWebrtcStream());
  release.set_value();
  EXPECT_TRUE(WaitLogged("error starting spotcam webrtc stream for requested restart", 1));
  EXPECT_FALSE(camera_->Next("request", 0ms)) << "the restart asked for an offer after the stop";
  EXPECT_TRUE(CameraPeersReach(0));
}

TEST_F(SpotcamWebrtc, AStopWhileARestartWaitsToRetryEndsItWithNoPeerLeft) {
  if (outside_) {
    return;
  }
  StartCamera(json::array({"ok", "500"}));
  // The connection's watch runs on real time: the restart's retry wait is
  // made long enough that the stop surely comes during it.
  MakeClient({}, 120s, 120s);
  ASSERT_TRUE(client_->StartWebrtcStream(Context::Background()));
  EXPECT_EQ(NextRequest()["method"], "GET");
  EXPECT_EQ(NextRequest()["method"], "POST");
  ASSERT_FALSE(sink_->Wait("spotcam/streams/video", 1).empty());
  camera_->Send({{"cmd", "close"}});
  EXPECT_EQ(NextRequest()["method"], "GET");  // answered 500
  ASSERT_TRUE(WaitLogged(kRetryLine, 1));
  // The stop returns once the restart's retry loop has ended.
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_TRUE(client_->StopWebrtcStream());
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 60s) << "the stop waited out the retry wait";
  EXPECT_TRUE(CameraPeersReach(0));
  EXPECT_FALSE(camera_->Next("request", 0ms)) << "the restart went on after the stop";
  EXPECT_EQ(Logged("succesfully restarted spotcam webrtc stream").size(), 0u);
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
