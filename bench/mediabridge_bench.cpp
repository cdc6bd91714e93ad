// RTP telemetry through the gateway's feed: messages per second decoded and
// written into a negotiated H.264 track (a werift peer receiving on
// loopback), beside decoding alone with the payload codecs, in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "internal/components/int/mediabridge/feed.h"
#include "internal/shared/message-types/rtp/rtp.h"
#include "internal/webrtc/peer_connection.h"
#include "internal/webrtc/testpeers/peer_process.h"

namespace tarvo::kinds::mediabridge {
namespace {

// Measures how fast telemetry messages carrying RTP are decoded, and how fast they are decoded and
// written to a live video track. The peer process makes the offer and this side answers it;
// measuring starts once the connection is up. Each iteration then builds a fresh batch off the
// clock and passes it first through the decoder alone, then through the feed callback, which
// writes through a small adapter to the track. Sequence numbers run on from batch to batch.
constexpr int kMessages = 500;
constexpr int kPacketsPerMessage = 4;

// Adapts the track to the writer interface the feed callback takes, and hands the track's own
// status back to the caller. It shares ownership of the track with the function that created it.
class TrackWriter final : public RTPWriter {
 public:
  explicit TrackWriter(std::shared_ptr<webrtc::TrackLocalStaticRTP> track) : track_(std::move(track)) {}
  Status WriteRTP(std::string_view packet) override { return track_->WriteRTP(packet); }

 private:
  std::shared_ptr<webrtc::TrackLocalStaticRTP> track_;
};

// kMessages access units of kPacketsPerMessage packets of 1,000 bytes, in
// JSON, numbered on from first_seq (the track's protection refuses a
// sequence number it has sent before).
std::vector<clientkit::telemetry::TelemetryMessage> Messages(std::uint16_t& seq) {
  std::vector<clientkit::telemetry::TelemetryMessage> out;
  for (int m = 0; m < kMessages; ++m) {
    std::vector<rtp::WirePacketPtr> unit;
    for (int p = 0; p < kPacketsPerMessage; ++p) {
      rtp::WirePacket packet;
      packet.header.version = 2;
      packet.header.payload_type = 96;
      // Advances the caller's counter, so the first batch uses 1 to 2000 and the second starts at
      // 2001.
      packet.header.sequence_number = seq++;
      // The packets of one unit share a timestamp: all four of unit 2 carry 6000.
      packet.header.timestamp = 3000u * static_cast<std::uint32_t>(m);
      // In RTP video the marker closes an access unit, so here only p == 3 sets it.
      packet.header.marker = p == kPacketsPerMessage - 1;
      packet.payload = std::string(1000, static_cast<char>(0x41 + p));
      unit.push_back(std::make_shared<const rtp::WirePacket>(std::move(packet)));
    }
    clientkit::telemetry::TelemetryMessage msg;
    msg.Payload = *rtp::Payload(unit).MarshalJSON();
    out.push_back(std::move(msg));
  }
  return out;
}

void BM_FeedDecodeAndWrite(benchmark::State& state) {
  webrtc::UseLoopbackOnlyForTests(true);
  auto peer = webrtc::testpeers::PeerProcess::Start("werift_operator.js",
                                                    {{"channels", nlohmann::json::array()}, {"video", true}}, "werift");
  if (!peer) {
    state.SkipWithError(peer.error().what().c_str());
    return;
  }
  auto offer = (*peer)->Next("offer", std::chrono::seconds(30));
  auto pc = webrtc::PeerConnection::New({}, logging::Nop());
  if (!offer || !pc) {
    state.SkipWithError("no offer or no peer connection");
    return;
  }
  auto track = std::make_shared<webrtc::TrackLocalStaticRTP>("video", "tarvo", "video/H264");
  (void)(*pc)->AddTrack(track);
  (void)(*pc)->SetRemoteDescription({.Type = webrtc::SDPType::kOffer, .SDP = (*offer)["sdp"].get<std::string>()});
  // The track and the remote offer are already in place, so the answer can cover the video.
  auto answer = (*pc)->CreateAnswer();
  // The answer goes to the peer in one message with no candidates sent later, so gathering has to
  // finish before the local description is read.
  if (!answer || !(*pc)->SetLocalDescription(*answer) ||
      !(*pc)->WaitGatheringComplete(Context::Background(), std::chrono::seconds(20))) {
    state.SkipWithError("the answer could not be made");
    return;
  }
  (*peer)->Send({{"cmd", "answer"}, {"sdp", (*pc)->LocalDescription()->SDP}});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*pc)->GetConnectionState() != webrtc::PeerConnectionState::kConnected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The wait ends on connection or on the deadline; this tells the two apart.
  if ((*pc)->GetConnectionState() != webrtc::PeerConnectionState::kConnected) {
    state.SkipWithError("the peer never connected");
    return;
  }

  TrackWriter writer(track);
  std::uint16_t seq = 1;
  double decode_seconds = 0;
  double write_seconds = 0;
  std::int64_t messages = 0;
  std::size_t decoded_packets = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto batch = Messages(seq);
    state.ResumeTiming();
    // The benchmark's timer spans both loops, so separate clock readings split the time between
    // them.
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& msg : batch) {
      decoded_packets += DecodeRTPPayload(msg).packets.size();
    }
    auto t1 = std::chrono::steady_clock::now();
    for (const auto& msg : batch) {
      // Takes the message still encoded, so write_seconds includes decoding as well as writing.
      onTelemetryMsgCallback(logging::Nop(), msg, writer);
    }
    auto t2 = std::chrono::steady_clock::now();
    decode_seconds += std::chrono::duration<double>(t1 - t0).count();
    write_seconds += std::chrono::duration<double>(t2 - t1).count();
    messages += kMessages;
  }
  // Keeps the decode loop's result in use, so the compiler can't drop that work.
  benchmark::DoNotOptimize(decoded_packets);
  state.SetItemsProcessed(messages);
  state.counters["decode_msgs_per_s"] = static_cast<double>(messages) / decode_seconds;
  state.counters["decode_write_msgs_per_s"] = static_cast<double>(messages) / write_seconds;
  // How many times longer a message takes decoded and written into the
  // track than decoded alone.
  state.counters["write_to_decode_time_ratio"] = write_seconds / decode_seconds;
  (*pc)->Close();
  (*peer)->Send({{"cmd", "close"}});
}
// Ten iterations use 10 * 500 * 4 = 20,000 sequence numbers, which fit in 16 bits without
// wrapping; raising the counts past 65,535 packets would repeat numbers.
BENCHMARK(BM_FeedDecodeAndWrite)->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvo::kinds::mediabridge
