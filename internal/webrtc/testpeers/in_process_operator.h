// An operator on this process's own WebRTC stack, offering through the
// platform double's camera service: for tests and benchmarks that need both
// ends in one process.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "corelib/core/error.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/signaling/codec.h"
#include "protoshelf/kestrel/v1/kestrel.pb.h"
#include "testing/platform_double.h"

namespace tarvo::webrtc::testpeers {

struct InProcessOperator {
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> channel;

  // Makes the connection with a pre-negotiated channel of the id, offers it
  // on the stream and applies the n-th answer the double records.
  static Result<InProcessOperator> Offer(tarvo::testing::PlatformDouble& platform, const std::string& stream,
                                         std::uint16_t id, std::size_t n) {
    InProcessOperator op;
    auto pc = PeerConnection::New({}, logging::Nop());
    if (!pc) {
      return Fail(pc.error());
    }
    op.pc = *pc;
    auto channel = op.pc->CreateDataChannel("operator", {.Negotiated = true, .ID = id});
    if (!channel) {
      return Fail(channel.error());
    }
    op.channel = *channel;
    auto offer = op.pc->CreateOffer();
    if (!offer) {
      return Fail(offer.error());
    }
    if (auto status = op.pc->SetLocalDescription(*offer); !status) {
      return Fail(status.error());
    }
    if (auto status = op.pc->WaitGatheringComplete(Context::Background(), std::chrono::seconds(20)); !status) {
      return Fail(status.error());
    }
    const auto local = op.pc->LocalDescription();
    auto encoded = signaling::Encode(*local);
    ::kestrel::v1::Message message;
    message.set_videoid(stream);
    message.set_messagetype("offer");
    message.set_payload(nlohmann::json({{"videoId", stream}, {"sdp", *encoded}}).dump());
    if (auto status = platform.Push("/kestrel.v1.camera/connect", message); !status) {
      return Fail(status.error());
    }
    if (!platform.WaitForReceived("/kestrel.v1.camera/answer", n, std::chrono::seconds(60))) {
      return Fail("no answer to the in-process offer");
    }
    auto answer =
        signaling::Decode(platform.Received<::kestrel::v1::AnswerRequest>("/kestrel.v1.camera/answer")[n - 1].sdp());
    if (!answer) {
      return Fail(answer.error());
    }
    if (auto status = op.pc->SetRemoteDescription(*answer); !status) {
      return Fail(status.error());
    }
    return op;
  }
};

}  // namespace tarvo::webrtc::testpeers
