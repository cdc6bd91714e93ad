#include "internal/webrtc/webrtc-helpers/media_helper.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/webrtc/webrtc-helpers/helpers_test_util.h"
#include "testing/support/process_resources.h"

namespace tarvo::webrtchelpers {
namespace {

using namespace testutil;
using tarvo::testing::Eventually;

// The NAL unit types of an Annex-B stream.
std::set<int> NalTypes(const std::string& stream) {
  std::set<int> types;
  for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      types.insert(static_cast<unsigned char>(stream[i + 3]) & 0x1f);
      i += 3;
    }
  }
  return types;
}

int RunProgram(const std::vector<std::string>& args) {
  std::string line;
  for (const auto& a : args) {
    line += "'" + a + "' ";
  }
  const int status = std::system((line + ">/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The video sections of an SDP text, each as its lines.
std::vector<std::vector<std::string>> VideoSections(const std::string& sdp) {
  std::vector<std::vector<std::string>> sections;
  std::istringstream in(sdp);
  bool video = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.starts_with("m=")) {
      video = line.starts_with("m=video");
      if (video) {
        sections.emplace_back();
      }
    }
    if (video) {
      sections.back().push_back(line);
    }
  }
  return sections;
}

struct MediaSession : SessionFixture {
  void SetUp() override {
    SessionFixture::SetUp();
    helper.SetLog(Log(), 6);
    helper.SetSignallingServer(Address());
    helper.SetStunServers(Stun());
    helper.AddAddMediaCB(add_media);
    helper.AddAddMediaCB(add_media);  // kept once
    helper.AddStopMediaCB(stop_media);
  }

  core::Mutex mu;
  std::vector<std::string> commands TARVO_GUARDED_BY(mu);
  std::shared_ptr<webrtc::TrackLocalStaticRTP> track;
  std::atomic<int> stops{0};
  std::shared_ptr<AddMediaCB> add_media =
      std::make_shared<AddMediaCB>([this](const ::kestrel::v1::OfferRequest& offer) {
        auto pc = helper.GetPeerConnection();
        ASSERT_NE(pc, nullptr);
        auto made = std::make_shared<webrtc::TrackLocalStaticRTP>("video", "camera");
        ASSERT_TRUE(pc->AddTrack(made));
        core::MutexLock lock(mu);
        commands.push_back(offer.videocommand());
        track = made;
      });
  std::shared_ptr<StopMediaCB> stop_media = std::make_shared<StopMediaCB>([this] { ++stops; });
  DefaultWebRTCMediaHelper helper;
};

TEST_F(MediaSession, TheOperatorReceivesDecodableH264FromTheTrack) {
  tarvo::testing::TempDir dir;
  const std::string h264 = dir.path() + "/received.h264";
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = Offer("werift_operator.js", {{"video", true}, {"h264Out", h264}}, "werift", 1,
                    "videotestsrc ! appsink name=appsink");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  {
    core::MutexLock lock(mu);
    EXPECT_EQ(commands, std::vector<std::string>{"videotestsrc ! appsink name=appsink"});
    ASSERT_NE(track, nullptr);
  }

  // One send-only video section with the offer's H.264 payload type.
  const auto answer = signaling::Decode(Answers()[0].sdp());
  ASSERT_TRUE(answer);
  const auto sections = VideoSections(answer->SDP);
  ASSERT_EQ(sections.size(), 1u) << answer->SDP;
  ASSERT_TRUE(track->PayloadType());
  const std::string pt = std::to_string(*track->PayloadType());
  EXPECT_TRUE(sections[0][0].starts_with("m=video ")) << sections[0][0];
  EXPECT_NE(sections[0][0].find(" " + pt), std::string::npos) << sections[0][0];
  EXPECT_NE(std::find(sections[0].begin(), sections[0].end(), "a=sendonly"), sections[0].end()) << answer->SDP;
  const auto offer = helper.Offer();
  ASSERT_TRUE(offer);
  EXPECT_NE(offer->SDP.find("a=rtpmap:" + pt + " H264/90000"), std::string::npos);

  // RTP from an encoder, written to the track whatever payload type and SSRC it carries.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  timeval timeout{.tv_sec = 0, .tv_usec = 200000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    char packet[2048];
    while (!done) {
      const ssize_t n = recv(fd, packet, sizeof packet, 0);
      if (n > 0) {
        EXPECT_TRUE(track->WriteRTP(std::string_view(packet, static_cast<std::size_t>(n))));
      }
    }
  });
  const int encoded = RunProgram({"gst-launch-1.0",
                                  "-q",
                                  "videotestsrc",
                                  "num-buffers=60",
                                  "!",
                                  "video/x-raw,width=320,height=240,framerate=30/1",
                                  "!",
                                  "videoconvert",
                                  "!",
                                  "video/x-raw,format=I420",
                                  "!",
                                  "x264enc",
                                  "tune=zerolatency",
                                  "speed-preset=ultrafast",
                                  "key-int-max=30",
                                  "!",
                                  "video/x-h264,profile=constrained-baseline",
                                  "!",
                                  "rtph264pay",
                                  "config-interval=-1",
                                  "pt=100",
                                  "mtu=1200",
                                  "!",
                                  "udpsink",
                                  "host=127.0.0.1",
                                  "port=" + std::to_string(ntohs(addr.sin_port)),
                                  "sync=true"});
  EXPECT_EQ(encoded, 0);
  auto first = peer->Next("video", kPeerWait);
  EXPECT_TRUE(Eventually([&] { return NalTypes(tarvo::testing::ReadFile(h264)).contains(5); }, kPeerWait));
  done = true;
  reader.join();
  close(fd);
  ASSERT_TRUE(first) << "no RTP reached the operator";
  EXPECT_EQ((*first)["payloadType"].get<int>(), *track->PayloadType());
  EXPECT_EQ((*first)["ssrc"].get<std::uint32_t>(), track->SSRC());
  const auto types = NalTypes(tarvo::testing::ReadFile(h264));
  EXPECT_TRUE(types.contains(7) && types.contains(8) && types.contains(5)) << "SPS, PPS and IDR";
  EXPECT_EQ(RunProgram({"gst-launch-1.0", "-q", "filesrc", "location=" + h264, "!", "h264parse", "!", "avdec_h264", "!",
                        "fakesink"}),
            0);

  // "stop" runs the stop-media callbacks, and once more when the session ends.
  Push("stop", "");
  EXPECT_TRUE(Eventually([&] { return stops >= 2 && !helper.IsUp(); }, kPeerWait));
}

// Every media session gives back the threads and sockets of its connection
// once it has ended, whether the operator stops it or the helper does.
TEST_F(MediaSession, EndedSessionsGiveBackTheirThreadsAndSockets) {
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  int n = 0;
  const auto session = [&] {
    auto peer = Offer("werift_operator.js", {{"video", true}}, "werift", Answers().size() + 1, "videotestsrc");
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(Eventually([&] { return helper.IsUp(); }, kPeerWait));
    // Half the sessions end by the operator's stop, half from this side.
    if (++n % 2 == 0) {
      Push("stop", "");
    } else {
      helper.StopStream();
    }
    ASSERT_TRUE(Eventually([&] { return !helper.IsUp() && helper.GetPeerConnection() == nullptr; }, kPeerWait));
    core::MutexLock lock(mu);
    track.reset();
  };
  ASSERT_NO_FATAL_FAILURE(session());
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(session());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

// One RTP packet of an H.264 stream: a single non-IDR slice.
std::string SlicePacket(std::uint16_t seq, std::uint32_t timestamp) {
  std::string packet(12, '\0');
  packet[0] = static_cast<char>(0x80);
  packet[1] = static_cast<char>(96);
  packet[2] = static_cast<char>(seq >> 8);
  packet[3] = static_cast<char>(seq);
  for (int i = 0; i < 4; ++i) {
    packet[4 + i] = static_cast<char>(timestamp >> (24 - 8 * i));
  }
  packet += '\x41';
  packet += std::string(200, '\x5a');
  return packet;
}

// An operator that vanishes (killed, nothing closed) while the camera sends:
// the session ends, and the stream is free for the next operator, within
// 15 s, not when the stack's keepalives give up about a minute later. An
// operator that stays keeps its session well past that time.
TEST_F(MediaSession, AVanishedOperatorFreesTheStreamWithinFifteenSeconds) {
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = Offer("werift_operator.js", {{"video", true}}, "werift", 1, "videotestsrc");
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  std::shared_ptr<webrtc::TrackLocalStaticRTP> sending;
  {
    core::MutexLock lock(mu);
    sending = track;
  }
  ASSERT_NE(sending, nullptr);
  // A camera's packets, 30 a second, while the case runs.
  std::atomic<bool> feeding{true};
  std::thread feed([&] {
    for (std::uint16_t seq = 0; feeding; ++seq) {
      (void)sending->WriteRTP(SlicePacket(seq, 3000u * seq));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });
  struct StopFeed {
    ~StopFeed() {
      feeding = false;
      feed.join();
    }
    std::atomic<bool>& feeding;
    std::thread& feed;
  } stop_feed{feeding, feed};
  ASSERT_TRUE(peer->Next("video", kPeerWait)) << "no RTP reached the operator";
  std::this_thread::sleep_for(std::chrono::seconds(14));
  ASSERT_TRUE(helper.IsUp()) << "a live operator lost its session";
  EXPECT_EQ(LinesWith("the connection is taken as failed"), 0u);

  const int stops_before = stops;
  peer->Kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !helper.IsUp() && helper.GetPeerConnection() == nullptr; }, kPeerWait));
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_TRUE(Eventually([&] { return stops > stops_before; }));
  EXPECT_EQ(LinesWith("the connection is taken as failed"), 1u);

  auto next = Offer("werift_operator.js", {{"video", true}}, "werift", 2, "videotestsrc");
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(Eventually([&] { return helper.IsUp(); }, kPeerWait));
}

TEST_F(MediaSession, StopStreamWithoutASessionStillRunsTheCallbacks) {
  const auto helperThreads = [] {
    return tarvo::testing::ThreadsNamed([](std::string_view name) { return name == "webrtc-helpers"; });
  };
  EXPECT_EQ(helperThreads(), 0u) << "a helper with nothing to run holds no thread";
  EXPECT_FALSE(helper.StatsSnapshot()) << "no snapshot before any session";
  helper.StopStream();
  ASSERT_TRUE(helper.StatsSnapshot()) << "the empty report of an ended stream";
  EXPECT_TRUE(helper.StatsSnapshot()->DataChannels.empty());
  EXPECT_EQ(stops, 1);
  EXPECT_FALSE(helper.Offer());
  EXPECT_FALSE(helper.Answer());
  EXPECT_TRUE(helper.StatsReport().DataChannels.empty());
  EXPECT_TRUE(Eventually([&] { return helperThreads() == 0; }));
}

TEST_F(MediaSession, RelayPolicyAnswersWithRelayedCandidatesOnly) {
  helper.SetStunServers(
      {{.Urls = {"turn:127.0.0.1:" + std::to_string(turn_port_)}, .User = "tarvo", .Password = "turn-secret"}});
  helper.RTCIceTransportPolicy = "relay";
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = Offer("werift_operator.js", {{"video", true}}, "werift", 1);
  ASSERT_NE(peer, nullptr);
  const auto answer = signaling::Decode(Answers()[0].sdp());
  ASSERT_TRUE(answer);
  std::istringstream in(answer->SDP);
  int candidates = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("a=candidate:")) {
      ++candidates;
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
    }
  }
  EXPECT_GT(candidates, 0);
  EXPECT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
}

}  // namespace
}  // namespace tarvo::webrtchelpers
