/*
 * Checks the whip-sender component at two levels. The plain tests call its free functions and its
 * settings decoder directly. The end-to-end tests start a WHIP server process, then an agent whose
 * settings point at it, push subscriptions through the test platform and judge the outcome from
 * two sides: the requests and RTP packets the server reports, and the telemetry the platform
 * receives. Start must succeed before a demand is pushed, and Drain must run before Count, which
 * sees just the requests already moved into requests_. Statistics are matched to a demand by the
 * exact text of its subscription.
 */
#include "internal/components/int/whip-sender/component.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/components/int/whip-sender/whip_test_util.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"

namespace tarvo::kinds::whip_sender {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using tarvo::testing::kTestWait;
using webrtc::testpeers::PeerProcess;

// Demands with equal keys share a stream, so a path with and without its leading "/" must give one
// key. Nothing is left of "/" once the slash is stripped, so its key is the bare "demand".
TEST(WHIPSenderNames, StreamKeysAndStreamPaths) {
  struct Case {
    const char* path;
    const char* output;
    const char* key;
  };
  const Case cases[] = {
      {"/video-file/stream", "", "demand?path=video-file%2Fstream"},
      {"video-file/stream", "", "demand?path=video-file%2Fstream"},
      {"/gst/cam/video", "my cam", "demand?path=gst%2Fcam%2Fvideo&output=my%20cam"},
      {"/", "", "demand"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StreamKey(c.path, c.output), c.key) << c.path;
  }
  EXPECT_EQ(EscapeTopicForMediaMTXPath("my cam/v-1.x_~"), "my:20cam/v-1.x_~");
  // "$", "{" and "}" are the bytes 0x24, 0x7b and 0x7d. With all three escaped, no "${" remains
  // that could be taken for a placeholder of the stream path template.
  EXPECT_EQ(EscapeTopicForMediaMTXPath("a${b}"), "a:24:7bb:7d") << "template text in a topic stays inert";
  EXPECT_EQ(PercentDecode("a%2Fb%20c"), "a/b c");
  // The "%" has no two digits after it, so the whole text is refused instead of being passed
  // through unchanged.
  EXPECT_EQ(PercentDecode("100%"), std::nullopt);
}

// Loopback counts as private just like the 10.x and 192.168.x ranges, and an empty domain does
// not.
TEST(WHIPSenderNames, PrivateDomainsByTheirHostAndPort) {
  struct Case {
    const char* domain;
    bool is_private;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8889/", true},
      {"https://10.1.2.3/whip", true},
      {"https://[::1]:8443", true},
      {"https://192.168.1.5", true},
      {"https://media.example.com:443/", false},
      {"https://8.8.8.8", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DomainIsPrivate(c.domain), c.is_private) << c.domain;
  }
}

TEST(WHIPSenderNames, BackoffGrowsFrom10msTo10s) {
  for (unsigned n : {0u, 1u, 5u, 10u, 40u}) {
    // The delay is random, so each n is drawn many times to test the bounds.
    for (int i = 0; i < 50; ++i) {
      const auto d = SessionBackoff(n);
      EXPECT_GE(d, 10ms);
      // For n = 5 the bound is 10 ms x 32 = 320 ms; for n = 10 it would be 10.24 s, so the 10 s
      // cap applies. The shift stops at 20 because 10 ms x 2^40 no longer fits into 64-bit
      // nanoseconds.
      EXPECT_LE(d, std::min<std::chrono::nanoseconds>(10ms * (1LL << std::min(n, 20u)), 10s));
    }
  }
  // Both bounds meet at 10 ms here, so the first delay is exact in spite of the randomness.
  EXPECT_EQ(SessionBackoff(0), 10ms);
}

TEST(WHIPSenderSettings, DefaultsAndRefusedDurations) {
  auto defaults = SettingsSpec().Decode(json::object());
  EXPECT_FALSE(defaults.failed());
  EXPECT_EQ(defaults.value.streamPath, kDefaultStreamPath);
  EXPECT_EQ(defaults.value.teardownDelay, 0ns);
  auto delay = SettingsSpec().Decode(json{{"teardownDelay", "30s"}, {"domain", "https://media.example"}});
  EXPECT_EQ(delay.value.teardownDelay, 30s);
  EXPECT_EQ(delay.value.domain, "https://media.example");
  // A duration that cannot be read fails the decoding; it does not fall back to the default of
  // zero.
  EXPECT_TRUE(SettingsSpec().Decode(json{{"teardownDelay", "soon"}}).failed());
  EXPECT_TRUE(SettingsSpec().Decode(json{{"teardownDelay", json::array()}}).failed());
}

// ---------------------------------------------------------------------------
// The agent with a gstreamer test camera and the WHIP server.

constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";
const std::string kCamera =
    "videotestsrc is-live=true ! video/x-raw,width=160,height=120,framerate=15/1 ! x264enc tune=zerolatency "
    "speed-preset=ultrafast key-int-max=15 ! video/x-h264,profile=constrained-baseline ! rtph264pay "
    "config-interval=-1 ssrc=${$channels.video.SSRC} ! udpsink host=${$pipeline.address} port=${$pipeline.port}";

// Each test gets its own server, agent and request list. The members are filled by Start, not by
// SetUp, because the server's behaviour and the media source differ from test to test.
class WHIPSenderEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto missing = media_testing::GstLaunchMissing()) {
      GTEST_SKIP() << *missing;
    }
    webrtc::UseLoopbackOnlyForTests(true);
  }

  // The WHIP server with its behaviour, then the agent.
  void Start(const json& server_args, json source = nullptr) {
    // The server comes first because its port, known only from the "listening" event, goes into
    // the agent's "domain" setting. A failed ASSERT in here leaves just this helper, so callers
    // wrap Start in ASSERT_NO_FATAL_FAILURE to stop as well.
    auto server = PeerProcess::Start("whip_server.js", server_args, "werift");
    ASSERT_TRUE(server) << server.error().what();
    server_ = std::move(*server);
    auto listening = server_->Next("listening", kTestWait);
    ASSERT_TRUE(listening);
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent_ = std::move(*started);
    agent_->RegisterIdentity("token-1");
    const json gst = {{"name", "gst"}, {"pipelines", {{"cam", {{"command", kCamera}, {"channels", {{"video", json::object()}}}}}}}};
    if (source.is_null()) {
      source = {{"id", "gstreamer"}, {"enabled", true}, {"settings", gst}};
    }
    const json whip = {{"domain", fmt::format("http://127.0.0.1:{}/", (*listening)["port"].get<int>())}};
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "telemetry-sender"},
                                     {"enabled", true},
                                     {"settings", {{"address", agent_->platform().grpc_address()}}}},
                                    source,
                                    {{"id", "whip-sender"}, {"enabled", true}, {"settings", whip}}})
                    .has_value());
    // A demand pushed earlier could find no component or no open telemetry stream, so both are
    // awaited before the test goes on.
    ASSERT_TRUE(agent_->WaitForState("whip-sender:whip-sender", "running"));
    ASSERT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 1, kTestWait));
  }

  std::vector<json> Received(const std::string& source) {
    std::vector<json> out;
    for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetry)) {
      if (message.source() == source) {
        // Parsing without exceptions turns a malformed payload into a discarded value, which still
        // takes its place in the list.
        out.push_back(json::parse(message.payload(), nullptr, false));
      }
    }
    return out;
  }

  // Every request so far, in order (read without waiting beyond `within`).
  void Drain(std::chrono::milliseconds within) {
    // The wait applies to each request anew: the loop ends after the first full `within` without
    // one, so steady traffic makes the call last longer. Requests pile up over the whole test,
    // which makes the counts totals since Start.
    while (auto r = server_->Next("request", within)) {
      requests_.push_back(*r);
    }
  }
  std::size_t Count(const std::string& method, const std::string& path) {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const json& r) {
      return r["method"] == method && r["path"] == path;
    }));
  }

  std::unique_ptr<PeerProcess> server_;
  std::unique_ptr<AgentHarness> agent_;
  std::vector<json> requests_;
};

TEST_F(WHIPSenderEndToEnd, DemandsShareAStreamThatEndsAfterTheLast) {
  ASSERT_NO_FATAL_FAILURE(Start(json{{"options", "405"}}));
  // The two demands differ only in the leading "/" of the path. StreamKey drops it, so both belong
  // to one stream while their telemetry sources stay distinct.
  const std::string first = "/whip-sender/demand?path=/gst/cam/video&output=my cam";
  const std::string second = "/whip-sender/demand?path=gst/cam/video&output=my cam";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {first}));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {second}));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {"/whip-sender/demand"}));

  const std::string endpoint =
      fmt::format("/divudorure/webrtc/{}/{}/my:20cam/whip", AgentHarness::kProject, AgentHarness::kCallsign);
  ASSERT_TRUE(Eventually(
      [&] {
        Drain(10ms);
        return Count("POST", endpoint) >= 2;  // the probe and the session
      },
      std::chrono::seconds(30)))
      << "the stream path is the template with the escaped output";
  ASSERT_TRUE(server_->Next("rtp", std::chrono::seconds(30))) << "the camera's RTP reaches the server";

  ASSERT_TRUE(Eventually(
      [&] {
        auto stats = Received(first);
        return !stats.empty() && stats.back().value("path", "") == "/gst/cam/video" &&
               stats.back()["packetsSent"]["total"].get<std::uint64_t>() > 0;
      },
      std::chrono::seconds(30)))
      << "the demand's subscriber gets the stream's statistics";
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = Received("/whip-sender/demand");
        return !all.empty() && all.back().contains("demand?path=gst%2Fcam%2Fvideo&output=my%20cam");
      },
      kTestWait))
      << "a status-only subscription sees every stream by its key";
  EXPECT_EQ(Count("POST", endpoint), 2u) << "two demands of one key make one stream";

  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {first}));
  // With the default teardownDelay of zero a stream ends at once after its last demand, so 1.5 s
  // without a DELETE shows that the remaining demand is still counted.
  Drain(1500ms);
  EXPECT_EQ(Count("DELETE", "/whip/res/0"), 0u) << "the other demand keeps the stream";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {second}));
  ASSERT_TRUE(Eventually(
      [&] {
        Drain(10ms);
        return Count("DELETE", "/whip/res/0") == 1;
      },
      kTestWait))
      << "the end of the last demand deletes the session";
  // Listens a little longer so that a repeated DELETE of the same session would be noticed.
  Drain(500ms);
  EXPECT_EQ(Count("DELETE", "/whip/res/0"), 1u);
}

TEST_F(WHIPSenderEndToEnd, ARefusingServerIsLoggedOnceAndRetried) {
  ASSERT_NO_FATAL_FAILURE(Start(json{{"options", "links"}, {"links", json::array({R"(<stun:127.0.0.1:9>; rel="ice-server")"})}, {"post", "refuse"}}));
  const std::string demand = "/whip-sender/demand?path=/gst/cam/video";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {demand}));
  ASSERT_TRUE(Eventually(
      [&] {
        auto stats = Received(demand);
        // SessionBackoff(0) to SessionBackoff(3) add up to at most 10 + 20 + 40 + 80 = 150 ms, so
        // several failures can fall between two statistics, and the test waits for "at least 4",
        // not for an exact count.
        return !stats.empty() && stats.back()["whip-failures"].get<std::uint64_t>() >= 4;
      },
      std::chrono::seconds(30)))
      << "every refused session is counted and dialled again";
  const auto last = Received(demand).back();
  EXPECT_NE(last["error"].get<std::string>().find("unexpected code 503"), std::string::npos) << last.dump();
  // At least four failures have happened by now, so a count of one proves that the repeats are
  // kept out of this log message.
  EXPECT_EQ(agent_->Logged({"error running client"}), 1u) << "later failures are logged at debug level";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {demand}));
}

TEST_F(WHIPSenderEndToEnd, AVideoFileReachesTheServerAtItsPace) {
  tarvo::testing::TempDir dir;
  const std::string file = dir / "clip.mp4";
  // Twenty seconds of video: the frames measured below come from one pass
  // over the file, however long the session takes to come up.
  ASSERT_TRUE(media_testing::GstLaunch(
      "videotestsrc num-buffers=600 ! video/x-raw,width=160,height=120,framerate=30/1 ! videoconvert ! "
      "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
      "video/x-h264,profile=constrained-baseline ! h264parse ! mp4mux fragment-duration=200 ! filesink location='" +
      file + "'"));
  ASSERT_NO_FATAL_FAILURE(Start(json{{"options", "405"}},
                                {{"id", "video-file"}, {"enabled", true}, {"settings", {{"path", file}}}}));
  const std::string demand = "/whip-sender/demand?path=/video-file/video";
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("subscribe", {demand}));
  // The arrival of each frame's last packet, by RTP timestamp. Loopback
  // can drop a datagram on a busy machine, so frames are told apart by
  // their timestamps (3,000 apart at 30 frames a second), not counted.
  constexpr std::uint32_t kFrame = 3000;
  // RTP video runs on a 90 kHz clock: 120 frames x 3,000 ticks = 360,000 ticks, which media_ms
  // turns into 4,000 ms by dividing by 90.
  constexpr std::uint32_t kFourSeconds = 120 * kFrame;
  std::vector<std::pair<std::uint32_t, double>> frames;
  const auto media_ms = [&](std::size_t from, std::size_t to) {
    return static_cast<double>(frames[to].first - frames[from].first) / 90.0;
  };
  // How late a frame arrives against the first one's media time.
  const auto lateness = [&](std::size_t i) { return frames[i].second - frames.front().second - media_ms(0, i); };
  // The frames written while the session is being set up are held by the
  // stack until it is up, then arrive together, seconds late on a busy
  // machine. So the pace is measured from the most punctual frame (one
  // that arrives a clear 100 ms earlier against its media time than the
  // one before it takes over) to four seconds of the file after it. A
  // sender faster than the file keeps outrunning its own earlier frames and
  // never fills the window; one slower than the file falls behind it.
  constexpr double kClearlyEarlierMs = 100.0;
  std::size_t start = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The empty check must come first, since back() needs an element. Moving start to the newest
  // frame shrinks the window to zero, so the four seconds are counted afresh.
  while (frames.empty() || frames.back().first - frames[start].first < kFourSeconds) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < give_up) << "the stream settles at the file's pace";
    auto p = server_->Next("rtp", std::chrono::seconds(30));
    ASSERT_TRUE(p) << "the file's video reaches the server";
    // The marker bit is set on the last packet of a frame, so a frame split over several packets
    // is recorded once, when it is complete.
    if (!(*p)["marker"].get<bool>()) {
      continue;
    }
    frames.emplace_back((*p)["ts"].get<std::uint32_t>(), (*p)["at"].get<double>());
    // Say frame 0 arrives at 5,000 ms and frame 30, one second later in the file, at 5,200 ms: its
    // lateness is 200 - 1,000 = -800 ms, well below the 0 of frame 0, so the window restarts
    // there.
    if (lateness(frames.size() - 1) < lateness(start) - kClearlyEarlierMs) {
      start = frames.size() - 1;
    }
  }
  for (const auto& frame : frames) {
    // A lost frame leaves a gap of 6,000, which still passes; a step that is no multiple of 3,000
    // fails.
    EXPECT_EQ((frame.first - frames.front().first) % kFrame, 0u) << "one timestamp step a frame";
  }
  // A sender held up by a busy machine catches up with a short burst, so
  // the window is long and the bound wide: a sender that ignored the pace
  // would need a fraction of a second.
  const double window_ms = media_ms(start, frames.size() - 1);
  // The loop stops at the first frame 4,000 ms or more after start. Five frames missing just there
  // give about 4,167 ms and pass; six give 4,200 ms and fail.
  EXPECT_LT(window_ms, 4200.0) << "no more than a few frames lost";
  EXPECT_NEAR(frames.back().second - frames[start].second, window_ms, 1000.0) << "sent at the file's pace";
  ASSERT_TRUE(Eventually([&] { return Received(demand).size() >= 3; }, kTestWait));
  ASSERT_TRUE(agent_->platform().PushTelemetryConfig("unsubscribe", {demand}));
  std::vector<std::int64_t> created;
  for (const auto& message : agent_->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetry)) {
    if (message.source() == demand) {
      created.push_back(message.created());
    }
  }
  ASSERT_GE(created.size(), 3u);
  // The creation times are in nanoseconds, so dividing by 1e6 gives milliseconds. The gap between
  // the second and third message is measured, leaving out the one after the first.
  EXPECT_NEAR(static_cast<double>(created[2] - created[1]) / 1e6, 1000.0, 250.0) << "statistics every second";
}

}  // namespace
}  // namespace tarvo::kinds::whip_sender
