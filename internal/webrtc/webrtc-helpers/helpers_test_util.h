// The fixture of the session tests: the platform double's camera service,
// a STUN/TURN server on 127.0.0.1, and operators of other stacks that offer
// through the double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/logging/memory_output.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/signaling/codec.h"
#include "internal/webrtc/testpeers/peer_process.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "testing/platform_double.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::webrtchelpers::testutil {

inline constexpr char kConnect[] = "/kestrel.v1.camera/connect";
inline constexpr char kAnswer[] = "/kestrel.v1.camera/answer";
inline constexpr char kStream[] = "/p-1/rover-2/videotest";
inline constexpr std::chrono::seconds kPeerWait{60};

// Closes a helper when the scope ends, so that an Open still waiting on
// another task returns (declare it after that task's future).
template <class Helper>
struct CloseOnExit {
  ~CloseOnExit() { helper.Close(); }
  Helper& helper;
};

struct SessionFixture : ::testing::Test {
  void SetUp() override {
    webrtc::UseLoopbackOnlyForTests(true);
    auto platform = tarvo::testing::PlatformDouble::Start();
    ASSERT_TRUE(platform) << platform.error().what();
    platform_ = std::move(*platform);
    turn_port_ = webrtc::testpeers::FreeUDPPort();
    const int relay = 40000 + static_cast<int>(std::hash<std::thread::id>{}(std::this_thread::get_id()) % 20000);
    auto turn = webrtc::testpeers::TurnServer::Start(turn_port_, relay, relay + 50, "tarvo", "turn-secret");
    ASSERT_TRUE(turn) << turn.error().what();
    turn_ = std::move(*turn);
  }

  logging::Logger Log() const { return logging::Logger().with_output(lines_).with_level(logging::Severity::kTrace); }
  url::URL Address() const { return url::URL{.Scheme = "grpc", .Host = platform_->grpc_address()}; }
  std::vector<webrtc::ServerDef> Stun() const { return {{.Urls = {"stun:127.0.0.1:" + std::to_string(turn_port_)}}}; }
  std::size_t LinesWith(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*lines_, msg).size(); }
  bool WaitForLine(std::string_view msg, std::size_t n = 1, std::chrono::milliseconds within = kPeerWait) const {
    return tarvo::testing::Eventually([&] { return LinesWith(msg) >= n; }, within);
  }

  void Push(const std::string& kind, const std::string& payload) {
    ::kestrel::v1::Message message;
    message.set_videoid(kStream);
    message.set_messagetype(kind);
    message.set_payload(payload);
    ASSERT_TRUE(platform_->Push(kConnect, message));
  }
  static std::string OfferPayload(const std::string& encoded_sdp, const std::string& command = "") {
    nlohmann::json doc = {{"videoId", kStream}, {"clientId", "operator-1"}, {"sdp", encoded_sdp}};
    if (!command.empty()) {
      doc["VideoCommand"] = command;  // keys match without regard to case
    }
    return doc.dump();
  }
  std::vector<::kestrel::v1::AnswerRequest> Answers() const {
    return platform_->Received<::kestrel::v1::AnswerRequest>(kAnswer);
  }

  // Starts an operator, pushes its offer and hands it the answer that the
  // n-th AnswerRequest carries. The operator is null when a step failed.
  // A prefix runs the operator under another command (another namespace).
  std::unique_ptr<webrtc::testpeers::PeerProcess> Offer(const std::string& script, const nlohmann::json& args,
                                                        const std::string& package, std::size_t n,
                                                        const std::string& command = "",
                                                        const std::vector<std::string>& prefix = {}) {
    auto peer = webrtc::testpeers::PeerProcess::Start(script, args, package, prefix);
    EXPECT_TRUE(peer) << (peer ? "" : peer.error().what());
    if (!peer) {
      return nullptr;
    }
    auto offer = (*peer)->Next("offer", kPeerWait);
    EXPECT_TRUE(offer) << "the operator made no offer";
    if (!offer) {
      return nullptr;
    }
    const auto encoded = signaling::Encode({.Type = webrtc::SDPType::kOffer, .SDP = (*offer)["sdp"]});
    Push("offer", OfferPayload(*encoded, command));
    EXPECT_TRUE(platform_->WaitForReceived(kAnswer, n, kPeerWait)) << "no answer";
    if (Answers().size() < n) {
      return nullptr;
    }
    auto answer = signaling::Decode(Answers()[n - 1].sdp());
    EXPECT_TRUE(answer) << answer.error().what();
    if (!answer) {
      return nullptr;
    }
    EXPECT_EQ(answer->Type, webrtc::SDPType::kAnswer);
    EXPECT_NE(answer->SDP.find("a=candidate:"), std::string::npos) << answer->SDP;
    (*peer)->Send({{"cmd", "answer"}, {"sdp", answer->SDP}});
    return std::move(*peer);
  }

  std::shared_ptr<logging::MemoryOutput> lines_ = std::make_shared<logging::MemoryOutput>();
  std::unique_ptr<tarvo::testing::PlatformDouble> platform_;
  std::unique_ptr<webrtc::testpeers::TurnServer> turn_;
  int turn_port_ = 0;
};

}  // namespace tarvo::webrtchelpers::testutil
