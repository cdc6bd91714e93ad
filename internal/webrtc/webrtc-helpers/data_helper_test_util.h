// The data helper's test fixture: a helper set up against the platform
// double's signalling and STUN, whose channels check the test pattern as
// it comes, and the operator's reports of what it received. Shared by the
// data helper's test files, which are programs of their own.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "internal/webrtc/webrtc-helpers/data_helper.h"
#include "internal/webrtc/webrtc-helpers/helpers_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::webrtchelpers::testutil {

// Bytes in the test pattern: byte(o) = o % 251.
inline std::string Pattern(std::size_t offset, std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((offset + i) % 251);
  }
  return out;
}

// Asks `peer` for its report on channel `id` until that counts `bytes` or
// more: the report then, or nullopt when it did not within `within`.
inline std::optional<nlohmann::json> ReportReaching(webrtc::testpeers::PeerProcess& peer, int id, std::size_t bytes,
                                             std::chrono::milliseconds within) {
  std::optional<nlohmann::json> report;
  const bool reached = ::tarvo::testing::Eventually(
      [&] {
        peer.Send({{"cmd", "report"}, {"id", id}});
        report = peer.Next("report", std::chrono::seconds(5));
        return report && (*report)["bytes"].get<std::size_t>() >= bytes;
      },
      within);
  return reached ? report : std::nullopt;
}

class CountingProvider final : public networker::Provider {
 public:
  void RegisterReceived(time::TimePoint, std::uint64_t bytes) override { received += bytes; }
  void RegisterSent(time::TimePoint, std::uint64_t bytes) override { sent += bytes; }
  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
};

struct DataSession : SessionFixture {
  void SetUp() override {
    SessionFixture::SetUp();
    helper.SetLog(Log(), 6);
    helper.SetSignallingServer(Address());
    helper.SetStunServers(Stun());
    helper.SetNetworkProvider(provider);
  }

  // Opens the helper and answers a werift operator with channel 1; the
  // operator is null when that failed.
  std::unique_ptr<webrtc::testpeers::PeerProcess> OpenWithOperator() {
    auto opened = std::async(std::launch::async, [this] { return helper.Open(Context::Background(), kStream); });
    EXPECT_TRUE(platform_->WaitForOpenStreams(kConnect, 1, kPeerWait));
    auto peer = Offer("werift_operator.js", {{"channels", {1}}}, "werift", Answers().size() + 1);
    if (opened.wait_for(kPeerWait) != std::future_status::ready) {
      ADD_FAILURE() << "Open did not return";
      helper.Close();
      return nullptr;
    }
    auto status = opened.get();
    EXPECT_TRUE(status) << status.error().what();
    return peer;
  }

  // A data channel on the helper whose messages are checked against the
  // pattern as they come: counted in received, each that differs in bad.
  Result<std::shared_ptr<DataChannel>> AddPatternChannel(std::uint16_t id, const std::string& label) {
    return helper.AddDataChannel(id, label, {.OnMessage = [this](DataChannel&, std::string_view bytes) {
                                   core::MutexLock lock(mu);
                                   bad += Pattern(received, bytes.size()) == bytes ? 0 : 1;
                                   received += bytes.size();
                                 }});
  }

  // What the channel's message handler saw. Declared before the helper, so
  // that the helper (and its handlers) go first.
  core::Mutex mu;
  std::size_t received TARVO_GUARDED_BY(mu) = 0;
  std::size_t bad TARVO_GUARDED_BY(mu) = 0;
  std::shared_ptr<CountingProvider> provider = std::make_shared<CountingProvider>();
  DefaultWebRTCDataHelper helper;
};

}  // namespace tarvo::webrtchelpers::testutil
