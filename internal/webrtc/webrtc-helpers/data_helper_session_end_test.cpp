// The data helper's sessions as they end: what an ended session gives back,
// and a killed operator ending the session through ICE failure (a program
// of its own: each of these runs several WebRTC sessions or waits out the
// connection's failure).
#include "internal/webrtc/webrtc-helpers/data_helper.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "internal/webrtc/webrtc-helpers/data_helper_test_util.h"
#include "internal/webrtc/webrtc-helpers/helpers_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::webrtchelpers {
namespace {

using namespace testutil;
using tarvo::testing::Eventually;

TEST_F(DataSession, EndedSessionsGiveBackTheirThreadsAndSockets) {
  auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
  CloseOnExit<decltype(helper)> closer{helper};
  ASSERT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
  const auto session = [&] {
    auto peer = Offer("werift_operator.js", {{"channels", {1}}}, "werift", Answers().size() + 1);
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(Eventually([&] { return helper.IsUp(); }, kPeerWait));
    auto channel = helper.AddDataChannel(1, "ch1", {});
    ASSERT_TRUE(channel) << channel.error().what();
    ASSERT_TRUE(
        Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));
    ASSERT_TRUE((*channel)->Send(Pattern(0, 4000)));
    ASSERT_TRUE(ReportReaching(*peer, 1, 4000, kPeerWait));
    Push("stop", "");
    ASSERT_TRUE(Eventually([&] { return !helper.IsUp() && !helper.Offer(); }, kPeerWait));
  };
  // The first session makes what the process keeps for every later one
  // (the stack's registry and shared threads, the signalling stream).
  ASSERT_NO_FATAL_FAILURE(session());
  ASSERT_EQ(opened.wait_for(kPeerWait), std::future_status::ready);
  ASSERT_TRUE(opened.get());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto baseline = tarvo::testing::ProcessResources::Now();
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_NO_FATAL_FAILURE(session());
  }
  EXPECT_TRUE(tarvo::testing::BackToBaseline(baseline));
}

TEST_F(DataSession, KilledPeerEndsTheSessionThroughICEFailure) {
  auto peer = OpenWithOperator();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(helper.IsUp());
  auto channel = helper.AddDataChannel(1, "ch1", {});
  ASSERT_TRUE(channel) << channel.error().what();
  ASSERT_TRUE(
      Eventually([&] { return (*channel)->Internal().ReadyState() == webrtc::DataChannelState::kOpen; }, kPeerWait));
  peer->Kill();
  // Nothing drains the channel now: a sender soon waits on a full buffer,
  // and the connection's end (not only the session's) releases it.
  auto sender = std::async(std::launch::async, [&]() -> std::string {
    for (std::size_t offset = 0; offset < 64 * 1024 * 1024; offset += 16384) {
      auto sent = (*channel)->Send(Pattern(offset, 16384));
      if (!sent) {
        return sent.error().what();
      }
    }
    return "all sent";
  });
  // Data that nobody acknowledges fails the connection within 15 s, well
  // before the stack's keepalives would.
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(Eventually([&] { return !helper.IsUp(); }, std::chrono::seconds(120)));
  const auto took = std::chrono::steady_clock::now() - killed;
  EXPECT_LT(took, std::chrono::seconds(15))
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_EQ(sender.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const std::string ended = sender.get();
  EXPECT_TRUE(ended == "connection is not up" || ended == "data channel is not open") << ended;
  EXPECT_FALSE(helper.Offer());
  // The helper listens on: a new operator gets a session.
  peer = Offer("werift_operator.js", {{"channels", {1}}}, "werift", Answers().size() + 1);
  ASSERT_NE(peer, nullptr);
  EXPECT_TRUE(Eventually([&] { return helper.IsUp(); }, kPeerWait));
}

}  // namespace
}  // namespace tarvo::webrtchelpers
