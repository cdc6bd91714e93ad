// The video component end to end: the whole agent with the kind table's
// "video", the platform double's signalling and telemetry services, an
// operator on werift (another WebRTC stack) and real gst-launch-1.0
// pipelines. This machine has no V4L2 device, so the only stream is
// "videotest".
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "internal/shared/process/process_testing.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/signaling/codec.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "internal/webrtc/testpeers/veth_namespaces.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/process_resources.h"

namespace tarvo::kinds::video {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Ordered = nlohmann::ordered_json;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using webrtc::testpeers::PeerProcess;

constexpr char kConnect[] = "/kestrel.v1.camera/connect";
constexpr char kAnswer[] = "/kestrel.v1.camera/answer";
constexpr char kRegister[] = "/marmalade.v1.TelemetryGateway/RegisterSender";
constexpr char kTelemetry[] = "/marmalade.v1.TelemetryGateway/SendTelemetry";
constexpr auto kWait = 60s;

const std::string kStream = std::string("/") + AgentHarness::kProject + "/" + AgentHarness::kCallsign + "/videotest";
// The operator's H.264 command, ending as an operator's offer ends it.
const std::string kH264 =
    "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=30/1 ! videoconvert ! "
    "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=30 ! "
    "video/x-h264,profile=constrained-baseline ! appsink name=appsink";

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

// The gst-launch-1.0 processes among this process's children.
std::vector<pid_t> Pipelines() {
  std::vector<pid_t> out;
  for (const auto& child : process::testing::Children()) {
    // A child may end while it is looked at: its name then reads empty.
    std::string name;
    if (std::FILE* comm = std::fopen(("/proc/" + std::to_string(child.pid) + "/comm").c_str(), "r")) {
      char line[64] = {};
      if (std::fgets(line, sizeof line, comm) != nullptr) {
        name = line;
      }
      std::fclose(comm);
    }
    if (!name.empty() && name.back() == '\n') {
      name.pop_back();
    }
    if (name == "gst-launch-1.0" && child.state != 'Z') {
      out.push_back(child.pid);
    }
  }
  return out;
}

struct VideoEndToEnd : ::testing::Test {
  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    const int stun = webrtc::testpeers::FreeUDPPort();
    const int relay = 44000 + static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 16000);
    auto turn = webrtc::testpeers::TurnServer::Start(stun, relay, relay + 50, "tarvo", "turn-secret");
    ASSERT_TRUE(turn) << turn.error().what();
    turn_ = std::move(*turn);
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started) << started.error().what();
    agent = std::move(*started);
    agent->RegisterIdentity("token-1");
    const std::string address = agent->platform().grpc_address();
    ASSERT_TRUE(agent
                    ->PushSettings({{{"id", "telemetry-sender"}, {"enabled", true}, {"settings", {{"address", address}}}},
                                    {{"id", "video"},
                                     {"enabled", true},
                                     {"settings",
                                      {{"address", address},
                                       {"servers", {{{"urls", {"stun:127.0.0.1:" + std::to_string(stun)}}}}}}}}})
                    .has_value());
    ASSERT_TRUE(agent->WaitForState("video:video", "running"));
    ASSERT_TRUE(agent->platform().WaitForOpenStreams(kRegister, 1, kWait));
    ASSERT_TRUE(agent->platform().WaitForOpenStreams(kConnect, 1, kWait)) << "the accepter of videotest";
  }

  // The camera lists the platform received, newest last, members in the
  // order they came.
  std::vector<Ordered> CameraLists() {
    std::vector<Ordered> out;
    for (const auto& message : agent->platform().Received<marmalade::v1::TelemetryMessage>(kTelemetry)) {
      if (message.source() == "/video/camera") {
        out.push_back(Ordered::parse(message.payload()));
      }
    }
    return out;
  }
  // Waits for a camera list, published after the call, whose record of
  // videotest satisfies the test. The subscription is made again every few
  // seconds: the sender's stream to the double, which sends nothing more,
  // is given up by the sender's watchdog and opened again without it.
  bool WaitForRecord(const std::function<bool(const Ordered&)>& test) {
    const std::size_t before = CameraLists().size();
    auto next_subscribe = std::chrono::steady_clock::now();
    return Eventually(
        [&] {
          if (std::chrono::steady_clock::now() >= next_subscribe) {
            (void)agent->platform().PushTelemetryConfig("subscribe", {"/video/camera"});
            next_subscribe = std::chrono::steady_clock::now() + 3s;
          }
          auto lists = CameraLists();
          return lists.size() > before && lists.back()["cameras"].size() == 1 && test(lists.back()["cameras"][0]);
        },
        kWait);
  }

  // Starts an operator and pushes its offer with the command. With
  // `answered`, waits for the n-th answer and hands it to the operator. The
  // operator listens on `address` (loopback when empty), run under `prefix`.
  std::unique_ptr<PeerProcess> Offer(const std::string& command, const std::string& h264_out, std::size_t n,
                                     bool answered = true, const std::string& address = "",
                                     const std::vector<std::string>& prefix = {}) {
    json args = {{"video", true}, {"h264Out", h264_out}};
    if (!address.empty()) {
      args["address"] = address;
    }
    auto peer = PeerProcess::Start("werift_operator.js", args, "werift", prefix);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().what());
    if (!peer) {
      return nullptr;
    }
    auto offer = (*peer)->Next("offer", kWait);
    EXPECT_TRUE(offer) << "the operator made no offer";
    if (!offer) {
      return nullptr;
    }
    ::kestrel::v1::Message message;
    message.set_videoid(kStream);
    message.set_messagetype("offer");
    const auto encoded = signaling::Encode({.Type = webrtc::SDPType::kOffer, .SDP = (*offer)["sdp"]});
    message.set_payload(json{{"videoId", kStream}, {"clientId", "operator-1"}, {"sdp", *encoded},
                             {"videoCommand", command}}
                            .dump());
    EXPECT_TRUE(agent->platform().Push(kConnect, message));
    if (!answered) {
      return std::move(*peer);
    }
    EXPECT_TRUE(agent->platform().WaitForReceived(kAnswer, n, kWait)) << "no answer";
    auto answers = agent->platform().Received<::kestrel::v1::AnswerRequest>(kAnswer);
    if (answers.size() < n) {
      return nullptr;
    }
    auto answer = signaling::Decode(answers[n - 1].sdp());
    EXPECT_TRUE(answer);
    if (!answer) {
      return nullptr;
    }
    (*peer)->Send({{"cmd", "answer"}, {"sdp", answer->SDP}});
    return std::move(*peer);
  }

  void PushStop() {
    ::kestrel::v1::Message stop;
    stop.set_videoid(kStream);
    stop.set_messagetype("stop");
    ASSERT_TRUE(agent->platform().Push(kConnect, stop));
  }

  std::unique_ptr<webrtc::testpeers::TurnServer> turn_;
  std::unique_ptr<AgentHarness> agent;
  tarvo::testing::TempDir dir;
};

TEST_F(VideoEndToEnd, AnOperatorWatchesTheOffersPipelineAndEachSessionGetsItsOwnProcess) {
  // Before any session: one record, every member in its order.
  ASSERT_TRUE(WaitForRecord([](const Ordered&) { return true; }));
  {
    const auto record = CameraLists().back()["cameras"][0];
    std::vector<std::string> keys;
    for (const auto& [key, value] : record.items()) {
      keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"fd", "properties", "pipeline", "kbps", "framerate", "offer", "answer",
                                              "stream"}));
    EXPECT_EQ(record.dump(),
              R"({"fd":"videotest","properties":null,"pipeline":"","kbps":0,"framerate":0,)"
              R"("offer":{"type":"unknown","sdp":""},"answer":{"type":"unknown","sdp":""},"stream":null})");
  }
  EXPECT_EQ(agent->Logged({"did not find any V4L2 camera devices"}), 1u);

  // A session: one answer, and H.264 access units at the operator.
  const std::string first_h264 = dir.path() + "/first.h264";
  auto first = Offer(kH264, first_h264, 1);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Next("video", kWait)) << "no RTP reached the operator";
  EXPECT_TRUE(Eventually(
      [&] {
        const auto types = NalTypes(tarvo::testing::ReadFile(first_h264));
        return types.contains(7) && types.contains(8) && types.contains(5);
      },
      kWait))
      << "SPS, PPS and an IDR picture";
  ASSERT_EQ(Pipelines().size(), 1u);
  const pid_t first_pid = Pipelines().front();
  ASSERT_TRUE(WaitForRecord([&](const Ordered& r) {
    return r["pipeline"] == kH264 && r["kbps"].get<std::uint64_t>() > 0 && r["framerate"].get<std::uint32_t>() > 0 &&
           r["offer"]["type"] == "offer" && r["answer"]["type"] == "answer" && r["stream"].is_object();
  }));
  EXPECT_EQ(agent->platform().Received<::kestrel::v1::AnswerRequest>(kAnswer).size(), 1u);

  // "stop" kills the process quietly; the pipeline text stays on record.
  PushStop();
  ASSERT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait));
  ASSERT_TRUE(WaitForRecord(
      [&](const Ordered& r) { return r["offer"]["type"] == "unknown" && r["pipeline"] == kH264 && r["kbps"] == 0; }));
  EXPECT_EQ(agent->Logged({"GST pipeline ended unexpectedly"}), 0u);

  // The next offer on the same stream starts a new process.
  const std::string second_h264 = dir.path() + "/second.h264";
  auto second = Offer(kH264, second_h264, 2);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Next("video", kWait));
  ASSERT_EQ(Pipelines().size(), 1u);
  EXPECT_NE(Pipelines().front(), first_pid);
  PushStop();
  ASSERT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait));
  ASSERT_TRUE(WaitForRecord([&](const Ordered& r) { return r["offer"]["type"] == "unknown"; }));

  // A process that fails while running (a device that is not there: status
  // 255) closes its session.
  const std::string failing = "v4l2src device=/dev/video-not-here ! x264enc ! appsink name=appsink";
  auto third = Offer(failing, dir.path() + "/third.h264", 3, /*answered=*/false);
  ASSERT_NE(third, nullptr);
  ASSERT_TRUE(agent->WaitForLogged({"GST pipeline ended unexpectedly"}, 1, kWait));
  ASSERT_TRUE(WaitForRecord([&](const Ordered& r) { return r["pipeline"] == failing && r["offer"]["type"] == "unknown"; }));

  // Operator text that would load a plug-in file into the process is
  // refused before anything runs.
  auto fourth = Offer("--gst-plugin-load=/tmp/x.so videotestsrc", dir.path() + "/fourth.h264", 4, false);
  ASSERT_NE(fourth, nullptr);
  ASSERT_TRUE(agent->WaitForLogged({"failed to start GST pipeline"}, 1, kWait));
  EXPECT_TRUE(Pipelines().empty());
  EXPECT_TRUE(process::testing::Zombies().empty());
}

// An operator that vanishes (killed, nothing closed) frees the camera
// within 15 s: its pipeline ends and the next operator's offer is answered
// with a new one.
TEST_F(VideoEndToEnd, AVanishedOperatorFreesTheCameraWithinFifteenSeconds) {
  auto first = Offer(kH264, dir.path() + "/first.h264", 1);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(first->Next("video", kWait)) << "no RTP reached the operator";
  ASSERT_EQ(Pipelines().size(), 1u);
  const pid_t first_pid = Pipelines().front();
  first->Kill();
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait));
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";

  auto second = Offer(kH264, dir.path() + "/second.h264", 2);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(second->Next("video", kWait)) << "the next operator got no video";
  ASSERT_EQ(Pipelines().size(), 1u);
  EXPECT_NE(Pipelines().front(), first_pid);
  PushStop();
  EXPECT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait));
}

// Video sessions one after the other give back everything they opened: the
// connection's threads and sockets, the pipeline's process and its pipes.
TEST_F(VideoEndToEnd, EndedSessionsGiveBackTheirThreadsAndSockets) {
  std::size_t n = 0;
  const auto session = [&] {
    ++n;
    auto peer = Offer(kH264, dir.path() + "/session-" + std::to_string(n) + ".h264", n);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->Next("video", kWait)) << "no RTP reached the operator";
    PushStop();
    ASSERT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait));
    peer->Send({{"cmd", "close"}});
  };
  // The first session makes what the agent keeps for every later one.
  ASSERT_NO_FATAL_FAILURE(session());
  std::this_thread::sleep_for(2s);
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(session());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
  EXPECT_TRUE(process::testing::Zombies().empty());
}

// A video session with the ICE configuration of a robot in the field
// (every interface, TCP candidates, no loopback restriction), between
// network namespaces of the case's own: the operator reaches the agent only
// over their veth pair, and nothing joins the SSDP group of UPnP discovery.
TEST_F(VideoEndToEnd, ARobotsICEConfigurationStreamsOverItsOwnInterfaceWithoutUPnP) {
  namespace tp = webrtc::testpeers;
  if (!tp::InAgentNamespace()) {
    auto pair = tp::VethNamespaces::Make();
    if (!pair) {
      GTEST_SKIP() << "no network namespaces of the test's own: " << pair.error().what();
    }
    EXPECT_EQ((*pair)->RunCase("VideoEndToEnd.ARobotsICEConfigurationStreamsOverItsOwnInterfaceWithoutUPnP"), 0);
    return;
  }
  webrtc::UseLoopbackOnlyForTests(false);
  const std::string h264 = dir.path() + "/field.h264";
  auto peer = Offer(kH264, h264, 1, true, tp::kOperatorNamespaceAddress, tp::OperatorPrefix());
  ASSERT_NE(peer, nullptr);
  const auto answers = agent->platform().Received<::kestrel::v1::AnswerRequest>(kAnswer);
  ASSERT_EQ(answers.size(), 1u);
  const auto answer = signaling::Decode(answers[0].sdp());
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->SDP.find(std::string(" ") + tp::kAgentNamespaceAddress + " "), std::string::npos) << answer->SDP;
  EXPECT_NE(answer->SDP.find(" tcptype "), std::string::npos) << "no TCP candidate: " << answer->SDP;
  ASSERT_TRUE(peer->Next("video", kWait)) << "no RTP reached the operator";
  EXPECT_TRUE(Eventually(
      [&] {
        const auto types = NalTypes(tarvo::testing::ReadFile(h264));
        return types.contains(7) && types.contains(8) && types.contains(5);
      },
      kWait))
      << "SPS, PPS and an IDR picture";
  EXPECT_FALSE(tp::JoinedSSDPGroup()) << "a connection started UPnP discovery";
  PushStop();
  EXPECT_TRUE(Eventually([] { return Pipelines().empty(); }, kWait));
  webrtc::UseLoopbackOnlyForTests(true);
}

}  // namespace
}  // namespace tarvo::kinds::video
