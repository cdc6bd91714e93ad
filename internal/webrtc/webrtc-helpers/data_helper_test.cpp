#include "internal/webrtc/webrtc-helpers/data_helper.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/webrtc/testpeers/in_process_operator.h"
#include "internal/webrtc/testpeers/veth_namespaces.h"
#include "internal/webrtc/webrtc-helpers/data_helper_test_util.h"
#include "internal/webrtc/webrtc-helpers/helpers_test_util.h"
#include "testing/support/network_namespace.h"
#include "testing/support/process_resources.h"

namespace tarvo::webrtchelpers {
namespace {

using namespace testutil;
using tarvo::testing::Eventually;

// Each way: sixteen times the send bound, so that the sender fills the
// channel's buffer and waits for it to drain again and again.
constexpr std::size_t kBulk = 8 * 1000 * 1000;

TEST_F(DataSession, CarriesEightMegabytesEachWayWithinTheBufferBound) {
  auto peer = OpenWithOperator();
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(helper.IsUp());
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].videoid(), kStream);
  ASSERT_TRUE(helper.Offer());
  EXPECT_EQ(helper.Offer()->Type, webrtc::SDPType::kOffer);
  // No credentials towards the double's private address.
  EXPECT_FALSE(platform_->Calls(kAnswer)[0].Metadata("authorization"));

  auto channel = AddPatternChannel(1, "ch1");
  ASSERT_TRUE(channel) << channel.error().what();
  ASSERT_TRUE(peer->Next("open", kPeerWait));
  ASSERT_TRUE(
      Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));

  peer->Send({{"cmd", "send"}, {"id", 1}, {"bytes", kBulk}, {"chunk", 16384}});
  std::uint64_t peak = 0;
  std::size_t offset = 0;
  constexpr std::size_t kMessage = 16384;
  while (offset < kBulk) {
    const std::size_t n = std::min(kMessage, kBulk - offset);
    auto sent = (*channel)->Send(Pattern(offset, n));
    ASSERT_TRUE(sent) << sent.error().what() << " at " << offset;
    peak = std::max(peak, (*channel)->Internal().BufferedAmount());
    offset += n;
  }
  EXPECT_LE(peak, kMaxBufferedAmount + kMessage);
  ASSERT_TRUE(peer->Next("sent", std::chrono::minutes(5)));
  ASSERT_TRUE(Eventually(
      [&] {
        core::MutexLock lock(mu);
        return received >= kBulk;
      },
      std::chrono::minutes(2)));
  {
    core::MutexLock lock(mu);
    EXPECT_EQ(received, kBulk);
    EXPECT_EQ(bad, 0u);
  }
  auto report = ReportReaching(*peer, 1, offset, std::chrono::minutes(2));
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["bytes"].get<std::size_t>(), offset);
  EXPECT_EQ((*report)["bad"].get<std::size_t>(), 0u);
  // The sender filled the buffer past the mark it resumes at: it waited for
  // the channel to drain, so the bound above was held by waiting.
  EXPECT_GT(peak, kLowBufferedAmount);

  // The statistics pass counts both directions and feeds the byte counters.
  ASSERT_TRUE(Eventually(
      [&] {
        const auto stats = helper.StatsReport();
        const auto it = stats.DataChannels.find(1);
        return it != stats.DataChannels.end() && it->second.BytesSent == offset && it->second.BytesReceived == kBulk;
      },
      std::chrono::seconds(10)));
  EXPECT_TRUE(Eventually([&] { return provider->sent == offset && provider->received == kBulk; }));

  helper.Close();
  EXPECT_FALSE(helper.IsUp());
  EXPECT_FALSE(helper.Offer());
  EXPECT_FALSE(helper.Answer());
  EXPECT_EQ((*channel)->Send("x").error().what(), "connection is not up");
}

TEST_F(DataSession, ASecondStackCarriesDataBothWays) {
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = Offer("ndc_operator.js", {{"channels", {4}}}, "node-datachannel", 1);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  auto channel = AddPatternChannel(4, "ch4");
  ASSERT_TRUE(channel) << channel.error().what();
  ASSERT_TRUE(
      Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));
  // Open here is not yet open there: the operator's stack opens its end of
  // the channel on its own time, and refuses to send on it before.
  ASSERT_TRUE(peer->Next("open", kPeerWait));
  constexpr std::size_t kBytes = 4 * 1000 * 1000;
  peer->Send({{"cmd", "send"}, {"id", 4}, {"bytes", kBytes}, {"chunk", 16384}});
  for (std::size_t offset = 0; offset < kBytes; offset += 16384) {
    const std::size_t n = std::min<std::size_t>(16384, kBytes - offset);
    ASSERT_TRUE((*channel)->Send(Pattern(offset, n)));
  }
  ASSERT_TRUE(Eventually(
      [&] {
        core::MutexLock lock(mu);
        return received >= kBytes;
      },
      kPeerWait));
  auto report = ReportReaching(*peer, 4, kBytes, kPeerWait);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["bad"].get<std::size_t>(), 0u);
  core::MutexLock lock(mu);
  EXPECT_EQ(received, kBytes);
  EXPECT_EQ(bad, 0u);
}

// A browser offers no local candidate in a namespace of its own, so the
// session rests on the loopback candidate the agent advertises. The case
// runs itself again inside a private network namespace.
TEST_F(DataSession, ABrowserOperatorReceivesFromTheAgent) {
  if (!tarvo::testing::InOwnNetworkNamespace()) {
    return;
  }
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed: run scripts/install-deps";
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = Offer("chromium_operator.js", {{"channel", 5}}, "playwright-core", 1);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  auto channel = helper.AddDataChannel(5, "ch5", {.OnMessage = [&](DataChannel&, std::string_view bytes) {
                                         core::MutexLock lock(mu);
                                         received += bytes.size();
                                       }});
  ASSERT_TRUE(channel) << channel.error().what();
  ASSERT_TRUE(peer->Next("open", kPeerWait));
  // Open there is not yet open here: the agent's end opens on its own time
  // and refuses to send before.
  ASSERT_TRUE(
      Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));
  constexpr std::size_t kBytes = 2 * 1000 * 1000;
  for (std::size_t offset = 0; offset < kBytes; offset += 16000) {
    ASSERT_TRUE((*channel)->Send(Pattern(offset, 16000)));
  }
  EXPECT_TRUE(ReportReaching(*peer, 5, kBytes, kPeerWait));
  peer->Send({{"cmd", "send"}, {"id", 5}, {"bytes", 160000}, {"chunk", 16000}});
  EXPECT_TRUE(Eventually(
      [&] {
        core::MutexLock lock(mu);
        return received == 160000;
      },
      kPeerWait));
  peer->Send({{"cmd", "close"}});
}

// A session with the ICE configuration of a robot in the field (every
// interface, TCP candidates, no loopback restriction), between namespaces of
// the case's own: the operator can reach the agent only over their veth
// pair, and nothing joins the SSDP group of UPnP discovery.
TEST_F(DataSession, ARobotsICEConfigurationCarriesDataOverItsOwnInterfaceWithoutUPnP) {
  namespace tp = webrtc::testpeers;
  if (!tp::InAgentNamespace()) {
    auto pair = tp::VethNamespaces::Make();
    if (!pair) {
      GTEST_SKIP() << "no network namespaces of the test's own: " << pair.error().what();
    }
    EXPECT_EQ((*pair)->RunCase("DataSession.ARobotsICEConfigurationCarriesDataOverItsOwnInterfaceWithoutUPnP"), 0);
    return;
  }
  webrtc::UseLoopbackOnlyForTests(false);
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = Offer("werift_operator.js", {{"channels", {2}}, {"address", tp::kOperatorNamespaceAddress}}, "werift", 1,
                    "", tp::OperatorPrefix());
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  const auto answer = signaling::Decode(Answers()[0].sdp());
  ASSERT_TRUE(answer);
  EXPECT_NE(answer->SDP.find(std::string(" ") + tp::kAgentNamespaceAddress + " "), std::string::npos) << answer->SDP;
  EXPECT_NE(answer->SDP.find(" tcptype "), std::string::npos) << "no TCP candidate: " << answer->SDP;

  auto channel = AddPatternChannel(2, "ch2");
  ASSERT_TRUE(channel) << channel.error().what();
  ASSERT_TRUE(
      Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));
  constexpr std::size_t kBytes = 1000 * 1000;
  peer->Send({{"cmd", "send"}, {"id", 2}, {"bytes", kBytes}, {"chunk", 16384}});
  for (std::size_t offset = 0; offset < kBytes; offset += 16384) {
    ASSERT_TRUE((*channel)->Send(Pattern(offset, std::min<std::size_t>(16384, kBytes - offset))));
  }
  auto report = ReportReaching(*peer, 2, kBytes, kPeerWait);
  ASSERT_TRUE(report);
  EXPECT_EQ((*report)["bad"].get<std::size_t>(), 0u);
  EXPECT_TRUE(Eventually(
      [&] {
        core::MutexLock lock(mu);
        return received == kBytes && bad == 0;
      },
      kPeerWait));
  EXPECT_FALSE(tp::JoinedSSDPGroup()) << "a connection started UPnP discovery";
  webrtc::UseLoopbackOnlyForTests(true);
}

TEST_F(DataSession, StopAndBootEndTheSessionAndTheNextOfferIsAnswered) {
  auto peer = OpenWithOperator();
  ASSERT_NE(peer, nullptr);
  for (const std::string kind : {"stop", "boot"}) {
    SCOPED_TRACE(kind);
    Push(kind, "");
    ASSERT_TRUE(WaitForLine("rx signalling message - " + kind));
    ASSERT_TRUE(Eventually([&] { return !helper.IsUp() && !helper.Offer() && !helper.Answer(); }, kPeerWait));
    peer = Offer("werift_operator.js", {{"channels", {1}}}, "werift", Answers().size() + 1);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(Eventually([&] { return helper.IsUp(); }, kPeerWait));
  }
}

// Every session gives back the threads and sockets of its connection once
// it has ended: a leaked connection kept its whole stack, and a few dozen
// sessions took the process to its descriptor limit.
TEST_F(DataSession, BadInputIsLoggedUnansweredAndTheChannelServesTheNextOffer) {
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  const auto b64 = [](const std::string& text) { return signaling::Base64Encode(text); };
  struct Case {
    const char* name;
    std::string kind;
    std::string payload;
    const char* log;
  } cases[] = {
      {"payload not JSON", "offer", "{", "failed to unmarshal offer payload"},
      {"sdp not base64", "offer", OfferPayload("not*base64"), "failed to decode remote description"},
      {"base64 not JSON", "offer", OfferPayload(b64("hello")), "failed to decode remote description"},
      {"SDP that does not parse", "offer", OfferPayload(b64(R"({"type":"offer","sdp":"garbage"})")),
       "couldn't set remote description"},
      {"blank candidate", "ice-candidate", R"({"videoId":"x","candidate":""})", "ignoring blank ICE candidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = LinesWith(c.log);
    Push(c.kind, c.payload);
    ASSERT_TRUE(WaitForLine(c.log, before + 1));
  }
  EXPECT_TRUE(Answers().empty());
  EXPECT_FALSE(helper.IsUp());

  auto peer = Offer("werift_operator.js", {{"channels", {1}}}, "werift", 1);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  EXPECT_EQ(helper.Open(Context::Background(), kStream).error().what(), "already connected");

  // A second offer during the session is ignored and the session goes on.
  auto second = webrtc::testpeers::PeerProcess::Start("werift_operator.js", {{"channels", {1}}}, "werift");
  ASSERT_TRUE(second);
  auto offer = (*second)->Next("offer", kPeerWait);
  ASSERT_TRUE(offer);
  Push("offer", OfferPayload(*signaling::Encode({.Type = webrtc::SDPType::kOffer, .SDP = (*offer)["sdp"]})));
  ASSERT_TRUE(WaitForLine("ignoring offer signal because we already have one"));
  EXPECT_EQ(Answers().size(), 1u);
  EXPECT_TRUE(helper.IsUp());
}

TEST_F(DataSession, CandidatesBeforeTheOfferAreAddedOnceItIsAnswered) {
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  // Kept until the connection has the offer: one the stack takes, then one it refuses.
  Push("ice-candidate", R"({"candidate":"candidate:9 1 UDP 2130706431 127.0.0.1 9 typ host"})");
  Push("ice-candidate", R"({"candidate":"not a candidate"})");
  ASSERT_TRUE(WaitForLine("rx signalling message - ice candidate", 2));
  EXPECT_EQ(LinesWith("couldn't add ICE candidate"), 0u);
  auto peer = Offer("werift_operator.js", {{"channels", {1}}}, "werift", 1);
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  const auto refused = tarvo::testing::LogEntriesWith(*lines_, "couldn't add ICE candidate");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].value("candidate", ""), "not a candidate");
}

TEST_F(DataSession, OpenRefusesMissingSettingsAndEndsWithItsContext) {
  {
    DefaultWebRTCDataHelper bare;
    EXPECT_EQ(bare.Open(Context::Background(), kStream).error().what(), "no signalling address configured");
    bare.SetSignallingServer(Address());
    EXPECT_EQ(bare.Open(Context::Background(), kStream).error().what(), "no STUN/TURN servers configured");
    EXPECT_EQ(bare.AddDataChannel(1, "ch1").error().what(), "error adding channel to invalid connection");
  }
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto opened = std::async(std::launch::async, [&, c = ctx] { return helper.Open(c, kStream); });
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  cancel();
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  EXPECT_TRUE(opened.get().error().is(core::ErrCanceled));
  EXPECT_EQ(LinesWith("setup cancelled"), 1u);
  // The signalling stream is closed with it.
  EXPECT_TRUE(platform_->WaitForOpenStreams(kConnect, 0, kPeerWait));
}

TEST_F(DataSession, GatheringPastItsBoundDropsTheSessionUnanswered) {
  // A bound no gathering can meet.
  helper.SetGatheringTimeout(std::chrono::milliseconds(0));
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto peer = webrtc::testpeers::PeerProcess::Start("werift_operator.js", {{"channels", {1}}}, "werift");
  ASSERT_TRUE(peer) << peer.error().what();
  auto offer = (*peer)->Next("offer", kPeerWait);
  ASSERT_TRUE(offer);
  Push("offer", OfferPayload(*signaling::Encode({.Type = webrtc::SDPType::kOffer, .SDP = (*offer)["sdp"]})));
  ASSERT_TRUE(WaitForLine("timed out gathering candidates"));
  EXPECT_TRUE(Eventually([&] { return !helper.Offer(); }));
  EXPECT_TRUE(Answers().empty());
  helper.Close();
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
}

}  // namespace
TEST_F(DataSession, SendEndsWithTheSessionContextWhileItWaits) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto opened = std::async(std::launch::async, [&, c = ctx] { return helper.Open(c, kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  auto op = webrtc::testpeers::InProcessOperator::Offer(*platform_, kStream, 2, 1);
  ASSERT_TRUE(op) << op.error().what();
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  auto channel = helper.AddDataChannel(2, "stalled");
  ASSERT_TRUE(channel);
  ASSERT_TRUE(
      Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));
  // Queue more than the bound with the stack's own send (which never waits),
  // so that the next Send has to wait; its context has ended. The peer reads
  // as it goes, so keep queueing until the bound is passed (at most 64 MB).
  const std::string block(60 * 1024, 'b');
  for (int i = 0; i < 1000 && (*channel)->Internal().BufferedAmount() <= 2 * kMaxBufferedAmount; ++i) {
    auto status = (*channel)->Internal().Send(block);
    ASSERT_TRUE(status) << status.error().what();
  }
  cancel();
  ASSERT_GT((*channel)->Internal().BufferedAmount(), kMaxBufferedAmount);
  auto status = (*channel)->Send(block);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().what(), "send cancelled");
  // The session closes with the backlog delivered rather than torn down.
  EXPECT_TRUE(Eventually([&] { return (*channel)->Internal().BufferedAmount() == 0; }, kPeerWait));
}

}  // namespace tarvo::webrtchelpers
