// The gateway in the agent's own wiring, with a browser of another stack:
// the browser fetches the configuration, posts its offer with a platform
// token, subscribes over a data channel, receives the H.264 RTP telemetry
// that the platform relays and unsubscribes again.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include "clientkit/telemetry/client.h"
#include "internal/components/int/mediabridge/mediabridge_test_util.h"
#include "internal/shared/message-types/gst_test_util.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"
#include "testing/agent_harness.h"
#include "testing/support/network_namespace.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::mediabridge {
namespace {

using namespace std::chrono_literals;
using namespace testutil;
using tarvo::testing::AgentHarness;
using tarvo::testing::Eventually;
using webrtc::testpeers::PeerProcess;

constexpr auto kPeerWait = 30s;

// A TCP port on 127.0.0.1 that the system gave out a moment ago: the
// component's address is a setting, read before it listens.
int SystemChosenPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// The access units of H.264 test video that browsers decode (constrained
// baseline), as GStreamer's payloader makes them: one list of RTP packets
// per frame.
std::vector<std::vector<rtp::WirePacketPtr>> H264AccessUnits(int frames) {
  tarvo::testing::TempDir dir;
  const std::string file = dir / "h264.rtp";
  const bool made = media_testing::GstLaunch(
      fmt::format("videotestsrc num-buffers={} ! video/x-raw,width=160,height=120,framerate=30/1 ! videoconvert ! "
                  "video/x-raw,format=I420 ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 ! "
                  "video/x-h264,profile=constrained-baseline ! rtph264pay config-interval=-1 pt=96 mtu=1200 ! "
                  "rtpstreampay ! filesink location='{}'",
                  frames, file));
  EXPECT_TRUE(made);
  const std::string framed = tarvo::testing::ReadFile(file);
  std::vector<std::vector<rtp::WirePacketPtr>> units(1);
  for (std::size_t pos = 0; pos + 2 <= framed.size();) {
    const std::size_t len = (static_cast<std::uint8_t>(framed[pos]) << 8) | static_cast<std::uint8_t>(framed[pos + 1]);
    pos += 2;
    auto packet = rtp::ParseRTP(framed.substr(pos, len));
    pos += len;
    if (!packet) {
      ADD_FAILURE() << packet.error().what();
      break;
    }
    const bool marker = packet->header.marker;
    units.back().push_back(std::make_shared<const rtp::WirePacket>(std::move(*packet)));
    if (marker) {
      units.emplace_back();
    }
  }
  units.pop_back();
  return units;
}

marmalade::v1::TelemetryMessage Relayed(const std::vector<rtp::WirePacketPtr>& unit, std::uint64_t seq) {
  marmalade::v1::TelemetryMessage m;
  m.set_source("/camera/front");
  m.set_callsign("other");
  m.set_payload(*rtp::Payload(unit).MarshalJSON());
  m.set_seq(seq);
  m.set_created(1'700'000'000'000'000'000);
  (*m.mutable_meta())["mimetype"] = "rtp.v0";
  return m;
}

// The Chromium case starts itself again inside a network namespace; outside
// it, it needs no agent of its own.
bool RunsChromiumOutsideItsNamespace() {
  return std::string_view(::testing::UnitTest::GetInstance()->current_test_info()->name()) ==
             "ChromiumDecodesTheRelayedH264Video" &&
         std::getenv("TARVO_IN_OWN_NETNS") == nullptr;
}

class GatewayEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (RunsChromiumOutsideItsNamespace()) {
      return;
    }
    if (auto missing = media_testing::GstLaunchMissing()) {
      GTEST_SKIP() << *missing;
    }
    webrtc::UseLoopbackOnlyForTests(true);
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    key_ = std::make_shared<tarvo::testing::TestSigningKey>(tarvo::testing::TestSigningKey::Make("key-1"));
    agent_->platform().rest().Handle("GET", "/jwks", [key = key_](const tarvo::testing::HttpRequest&) {
      return tarvo::testing::HttpResponse{.status = 200,
                                          .body = tarvo::testing::KeySetJSON({key.get()}),
                                          .content_type = "application/json",
                                          .headers = {}};
    });
    port_ = SystemChosenPort();
    ASSERT_TRUE(agent_
                    ->PushSettings({{{"id", "mediabridge"},
                                     {"enabled", true},
                                     {"settings",
                                      {{"address", "127.0.0.1:" + std::to_string(port_)},
                                       {"gateway", agent_->platform().grpc_address()}}}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("mediabridge:mediabridge", "running"));
    httplib::Client health("127.0.0.1", port_);
    ASSERT_TRUE(Eventually(
        [&] {
          auto res = health.Get("/health");
          return res && res->status == 200;
        },
        10s));
  }

  std::string Token() const { return key_->Sign(GoodClaims()); }

  static nlohmann::json Request(std::string mode, std::string topic = "front", std::string type = "video",
                                std::string loglevel = "TRACE") {
    return {{"ProjectID", "proj"},       {"callsign", "other"},      {"component", "camera"},
            {"topic", std::move(topic)}, {"token", "browser-token"}, {"loglevel", std::move(loglevel)},
            {"type", std::move(type)},   {"MODE", std::move(mode)}};
  }

  // Completes the stream that the gateway opened last with its subscriber
  // id, and waits for that subscription's request.
  void CompleteSubscription(std::size_t streams, std::size_t requests) {
    auto& platform = agent_->platform();
    ASSERT_TRUE(platform.WaitForCalls(kRegister, streams, kPeerWait));
    marmalade::v1::TelemetryMessage subscribed;
    subscribed.set_source(clientkit::telemetry::kSubscribedSource);
    subscribed.set_payload(nlohmann::json{{"subscriberId", "id-" + std::to_string(streams)}}.dump());
    ASSERT_TRUE(platform.Push(kRegister, subscribed).has_value());
    ASSERT_TRUE(platform.WaitForReceived(kRequest, requests, kPeerWait));
  }

  std::size_t Operations(const std::string& operation) {
    std::size_t n = 0;
    for (const auto& r : agent_->platform().Received<marmalade::v1::TelemetryRequest>(kRequest)) {
      n += r.requestedactions(0).operation() == operation ? 1 : 0;
    }
    return n;
  }

  // Runs the browser script through the offer and the open data channel.
  std::unique_ptr<PeerProcess> Browser(const std::string& script, const std::string& package) {
    auto peer = PeerProcess::Start(script, {{"base", "http://127.0.0.1:" + std::to_string(port_)}, {"token", Token()}},
                                   package);
    EXPECT_TRUE(peer.has_value()) << peer.error().what();
    if (!peer) {
      return nullptr;
    }
    auto configs = (*peer)->Next("configs", kPeerWait);
    EXPECT_TRUE(configs.has_value());
    if (!configs) {
      return nullptr;
    }
    EXPECT_EQ((*configs)["status"], 200);
    EXPECT_EQ((*configs)["body"], "{}");
    auto answer = (*peer)->Next("answer", kPeerWait);
    EXPECT_TRUE(answer.has_value());
    if (!answer) {
      return nullptr;
    }
    EXPECT_EQ((*answer)["status"], 200) << (*answer)["body"];
    EXPECT_TRUE((*peer)->Next("open", kPeerWait).has_value());
    return std::move(*peer);
  }

  // Subscribes over the browser's channel and completes the gateway's side
  // at the double; the subscription request that the double received.
  std::optional<marmalade::v1::TelemetryRequest> Subscribe(PeerProcess& browser) {
    browser.Send({{"cmd", "send"}, {"text", Request("subscribe").dump()}});
    auto& platform = agent_->platform();
    if (!platform.WaitForCalls(kRegister, 1, kPeerWait)) {
      ADD_FAILURE() << "the gateway never subscribed";
      return std::nullopt;
    }
    marmalade::v1::TelemetryMessage subscribed;
    subscribed.set_source(clientkit::telemetry::kSubscribedSource);
    subscribed.set_payload(R"({"subscriberId":"id-1"})");
    EXPECT_TRUE(platform.Push(kRegister, subscribed).has_value());
    if (!platform.WaitForCalls(kRequest, 1, kPeerWait)) {
      ADD_FAILURE() << "the gateway never requested the topic";
      return std::nullopt;
    }
    return platform.Received<marmalade::v1::TelemetryRequest>(kRequest).at(0);
  }

  void ExpectUnsubscribe(PeerProcess& browser) {
    browser.Send({{"cmd", "send"}, {"text", Request("Unsubscribe").dump()}});
    auto& platform = agent_->platform();
    ASSERT_TRUE(platform.WaitForReceived(kRequest, 2, kPeerWait));
    EXPECT_EQ(platform.Received<marmalade::v1::TelemetryRequest>(kRequest).at(1).requestedactions(0).operation(),
              "unsubscribe");
  }

  std::unique_ptr<AgentHarness> agent_;
  std::shared_ptr<tarvo::testing::TestSigningKey> key_;
  int port_ = 0;
};

TEST_F(GatewayEndToEnd, AWeriftBrowserWatchesAnotherRobotsH264Topic) {
  auto browser = Browser("gateway_werift_browser.js", "werift");
  ASSERT_NE(browser, nullptr);
  auto request = Subscribe(*browser);
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->requestedactions(0).operation(), "subscribe");
  EXPECT_EQ(request->requestedactions(0).callsigns(0), "other");
  EXPECT_TRUE(request->requestedactions(0).sources(0).starts_with("/camera/front")) << request->DebugString();
  // The gateway is on a private address: the browser's token stays with it.
  for (const auto& call : agent_->platform().Calls(kRegister)) {
    EXPECT_FALSE(call.Metadata("authorization").has_value());
  }

  const auto units = H264AccessUnits(20);
  ASSERT_FALSE(units.empty());
  std::size_t packets = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    ASSERT_TRUE(agent_->platform().Push(kRegister, Relayed(units[i], i + 1)).has_value());
    packets += units[i].size();
  }
  auto first = browser->Next("video", kPeerWait);
  ASSERT_TRUE(first.has_value());
  // Every message brought one statistics text, members in order.
  auto stat = browser->Next("message", kPeerWait);
  ASSERT_TRUE(stat.has_value());
  const auto doc = nlohmann::ordered_json::parse((*stat)["text"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) {
    keys.push_back(k);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"topic", "sequence", "createdAt", "payloadSize", "serverTime", "latency"}));
  EXPECT_EQ(doc["topic"], "front");
  EXPECT_EQ(doc["latency"].get<std::int64_t>(),
            doc["serverTime"].get<std::int64_t>() - doc["createdAt"].get<std::int64_t>());
  ASSERT_TRUE(Eventually(
      [&] {
        browser->Send({{"cmd", "report"}});
        auto report = browser->Next("report", 5s);
        return report && (*report)["video"].get<std::size_t>() == packets;
      },
      kPeerWait));

  ExpectUnsubscribe(*browser);
  // The subscription's stream has ended with it.
  EXPECT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 0, kPeerWait));
  browser->Send({{"cmd", "close"}});
}

TEST_F(GatewayEndToEnd, ASecondSubscribeReplacesTheFirstAndAClosedChannelEndsEverySubscription) {
  auto browser = Browser("gateway_werift_browser.js", "werift");
  ASSERT_NE(browser, nullptr);
  auto& platform = agent_->platform();
  // A message that is no request, and an unsubscribe of a topic never
  // subscribed, change nothing: the channel stays open and nothing is sent.
  browser->Send({{"cmd", "send"}, {"text", "not json"}});
  browser->Send({{"cmd", "send"}, {"text", Request("unsubscribe", "never").dump()}});
  browser->Send({{"cmd", "send"}, {"text", Request("subscribe", "front", "video", "").dump()}});
  CompleteSubscription(1, 1);
  EXPECT_EQ(platform.Calls(kRegister).size(), 1u);
  // The same topic again: the first subscription ends at the gateway.
  browser->Send({{"cmd", "send"}, {"text", Request("subscribe", "front", "video", "").dump()}});
  CompleteSubscription(2, 2);
  ASSERT_TRUE(Eventually([&] { return Operations("unsubscribe") == 1; }, kPeerWait));
  EXPECT_TRUE(platform.WaitForOpenStreams(kRegister, 1, kPeerWait));

  // An audio topic feeds the audio track.
  browser->Send({{"cmd", "send"}, {"text", Request("subscribe", "mic", "AUDIO", "").dump()}});
  CompleteSubscription(3, 4);
  rtp::WirePacket opus;
  opus.header.version = 2;
  opus.header.marker = true;
  opus.header.payload_type = 111;
  opus.payload = std::string(40, '\x0b');
  for (std::uint16_t seq = 1; seq <= 5; ++seq) {
    opus.header.sequence_number = seq;
    opus.header.timestamp = 960u * seq;
    marmalade::v1::TelemetryMessage audio = Relayed({std::make_shared<const rtp::WirePacket>(opus)}, seq);
    audio.set_source("/camera/mic");
    ASSERT_TRUE(platform.Push(kRegister, audio).has_value());
  }
  ASSERT_TRUE(Eventually(
      [&] {
        browser->Send({{"cmd", "report"}});
        auto report = browser->Next("report", 5s);
        return report && (*report)["audio"].get<std::size_t>() == 5 && (*report)["video"].get<std::size_t>() == 0;
      },
      kPeerWait));
  // Without "trace" no statistics come.
  EXPECT_FALSE(browser->Next("message", 100ms).has_value());

  // Closing the channel ends both remaining subscriptions.
  browser->Send({{"cmd", "closeChannel"}});
  EXPECT_TRUE(platform.WaitForOpenStreams(kRegister, 0, kPeerWait));
  EXPECT_TRUE(Eventually([&] { return Operations("unsubscribe") == 3; }, kPeerWait));
  browser->Send({{"cmd", "close"}});
}

// A browser that vanishes without closing anything: its connection fails
// and the gateway ends the peer with its subscriptions.
TEST_F(GatewayEndToEnd, ABrowserThatVanishesLosesItsSubscriptions) {
  auto browser = Browser("gateway_werift_browser.js", "werift");
  ASSERT_NE(browser, nullptr);
  browser->Send({{"cmd", "send"}, {"text", Request("subscribe").dump()}});
  CompleteSubscription(1, 1);
  browser->Kill();
  EXPECT_TRUE(agent_->platform().WaitForOpenStreams(kRegister, 0, 15s));
  EXPECT_TRUE(Eventually([&] { return Operations("unsubscribe") == 1; }, kPeerWait));
}

// Chromium offers no local candidate in a namespace of its own, so the
// session rests on the loopback candidate the gateway advertises. The case
// runs itself again inside a private network namespace.
TEST_F(GatewayEndToEnd, ChromiumDecodesTheRelayedH264Video) {
  if (RunsChromiumOutsideItsNamespace()) {
    (void)tarvo::testing::InOwnNetworkNamespace();
    return;
  }
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed: run scripts/install-deps";
  auto browser = Browser("gateway_chromium_browser.js", "playwright-core");
  ASSERT_NE(browser, nullptr);
  auto request = Subscribe(*browser);
  ASSERT_TRUE(request.has_value());
  const auto units = H264AccessUnits(30);
  ASSERT_FALSE(units.empty());
  std::uint64_t seq = 0;
  // Frames go out until the browser has decoded some: its jitter buffer
  // may pass over the first ones while the session settles.
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& unit : units) {
          if (!agent_->platform().Push(kRegister, Relayed(unit, ++seq)).has_value()) {
            return false;
          }
        }
        browser->Send({{"cmd", "report"}});
        auto report = browser->Next("report", 5s);
        return report && (*report)["framesDecoded"].get<std::size_t>() > 0;
      },
      60s));
  ExpectUnsubscribe(*browser);
  browser->Send({{"cmd", "close"}});
}

}  // namespace
}  // namespace tarvo::kinds::mediabridge
