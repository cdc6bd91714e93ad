// The media side of one published stream: a Track takes the telemetry
// messages of one local topic (RTP packets, or fragmented MP4 with H.264
// video) and writes RTP into the stack's send-only track, with a continuous
// sequence-number and timestamp series of its own whatever happens to the
// incoming media. fMP4 samples are paced in real time by the packetizer's
// task. The track keeps the stream's capture anchor for the sender reports
// and the statistics the component publishes.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/clock.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "internal/components/int/whip-sender/sender_report.h"
#include "internal/shared/message-types/mp4/mp4.h"
#include "internal/shared/message-types/rtp/wire.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::whip_sender {

// The largest RTP payload the packetizer makes.
inline constexpr std::size_t kMaxPayloadSize = 1200;
// The payload type of packetized H.264 (the stack writes the negotiated one).
inline constexpr std::uint8_t kH264PayloadType = 96;

struct Counts {
  std::uint64_t total = 0;
  std::uint64_t rate = 0;
  bool operator==(const Counts&) const = default;
};

// The statistics of one stream, published as a JSON document.
struct TrackStats {
  std::string Path;
  Counts PacketsSent;
  Counts BytesSent;
  std::uint64_t HeaderBytesSent = 0;
  std::uint32_t NACKCount = 0;
  std::uint32_t FIRCount = 0;
  std::uint32_t PLICount = 0;
  Counts Drops;
  std::string Connection;
  std::string Error;
  std::uint64_t WHIPFailures = 0;
  std::uint64_t ICEFailures = 0;
  std::uint64_t ICEDisconnects = 0;
  double PipelineLatencyMs = 0;
};

nlohmann::json ToJSON(const TrackStats& stats);

// Splits an Annex-B access unit into RTP payloads of at most max_size bytes
// (RFC 6184, non-interleaved: single NAL units, and fragmentation units FU-A
// for larger ones). Access-unit delimiters and filler data are left out.
std::vector<std::string> PayloadH264(std::string_view annexb, std::size_t max_size);

// The NAL units of an Annex-B byte stream, without their start codes.
std::vector<std::string_view> SplitAnnexB(std::string_view stream);

// Where a track's packets go: one RTP packet and its capture time (zero:
// none).
using RTPWriteFn = std::function<void(rtp::WirePacket packet, time::TimePoint capture)>;

// Turns fMP4 fragments into paced H.264 RTP packets on a task of its own.
class H264Packetizer {
 public:
  // Starts the task, which ends with ctx. A random first sequence number and
  // timestamp; `pace` false sends every sample at once (benchmarks).
  H264Packetizer(const Context& ctx, logging::Logger log, RTPWriteFn write, bool pace = true);
  ~H264Packetizer();
  H264Packetizer(const H264Packetizer&) = delete;
  H264Packetizer& operator=(const H264Packetizer&) = delete;

  // Queues one fragment; never waits.
  void EnqueueFragment(mp4::FragmentPtr fragment, time::TimePoint capture);

  // Processes one fragment on the caller's thread (the task's step).
  Status ProcessFragment(const Context& ctx, const mp4::Fragment& fragment, time::TimePoint capture);

  // The RTP timestamp of a decode time (90 kHz): the first sample gives the
  // random base, later ones follow the decode times, and a decode time below
  // the last continues by the monotonic time elapsed.
  std::uint32_t TranslateTFDT(std::uint64_t tfdt, std::uint32_t timescale);

 private:
  struct Queued {
    mp4::FragmentPtr fragment;
    time::TimePoint capture;
  };
  Status MaybeRefreshInit(const std::string& init);

  logging::Logger log_;
  RTPWriteFn write_;
  bool pace_;
  std::shared_ptr<Channel<Queued>> buf_;
  std::optional<mp4::VideoTrackInfo> info_;
  std::string init_bytes_;
  std::uint16_t seq_;
  std::uint32_t base_rtp_ts_;
  std::uint64_t last_sample_tfdt_ = 0;
  std::uint32_t last_rtp_ts_ = 0;
  core::SteadyClock::time_point last_send_wall_{};
  bool has_last_ = false;
  core::TaskGroup task_;
};

// Reads the stack's counters of the session's stream with the SSRC.
using StatsGetter = std::function<std::optional<webrtc::OutboundRTPStats>(std::uint32_t ssrc)>;

class Track : public CaptureAnchorSource {
 public:
  // A track for the source path with the MIME type ("video/H264", "audio/opus",
  // "audio/pcma", "audio/pcmu"). Packets go to the stack's track, or to
  // `sink` when one is given (tests).
  static Result<std::shared_ptr<Track>> New(const Context& ctx, logging::Logger log, std::string path,
                                            std::string mime_type,
                                            std::function<Status(const std::string& packet)> sink = nullptr);
  ~Track() override;

  // The stack's send-only track the sessions add.
  const std::shared_ptr<webrtc::TrackLocalStaticRTP>& Local() const { return local_; }
  std::uint32_t ClockRate() const { return clock_hz_; }

  // The subscription callback.
  void OnTelemetry(const types::TelemetryMessagePtr& message);

  void OnConnectionState(webrtc::ICEConnectionState state);
  void SetSSRC(std::uint32_t ssrc);
  void SetStatsGetter(StatsGetter getter);
  // The session's sender reports, which see every packet written from now
  // on; null stops that.
  void SetSenderReporter(std::shared_ptr<SenderReporter> reporter);
  // Sets the error text: packets are dropped until ClearError.
  void SetError(const tarvo::Error& error);
  void ClearError();
  void WHIPFailed();

  // A snapshot; the rates start again from zero.
  TrackStats Stats();

  std::optional<CaptureAnchor> GetCaptureAnchor(std::uint32_t ssrc) const override;

  // The output timestamp of an incoming one (see the file comment).
  std::uint32_t TranslateRawRTPTS(std::uint32_t in);

 private:
  Track(logging::Logger log, std::string path, std::string mime_type, std::uint32_t clock_hz);
  void ForwardUnsafe(const std::vector<rtp::WirePacketPtr>& packets, time::TimePoint capture)
      TARVO_REQUIRES(stats_mu_);
  void SetCaptureAnchorUnsafe(std::uint32_t rtp_ts, time::TimePoint capture) TARVO_REQUIRES(stats_mu_);
  void WriteRTPPacketUnsafe(const rtp::WirePacket& packet) TARVO_REQUIRES(stats_mu_);
  void WriteRTPPacket(rtp::WirePacket packet, time::TimePoint capture);
  void CountDropUnsafe() TARVO_REQUIRES(stats_mu_);

  logging::Logger log_;
  std::string path_;
  std::string mime_type_;
  std::shared_ptr<webrtc::TrackLocalStaticRTP> local_;
  std::function<Status(const std::string&)> sink_;
  std::unique_ptr<H264Packetizer> h264_;

  std::uint32_t rtp_base_ts_;
  std::uint32_t clock_hz_;
  bool rtp_has_base_ = false;
  std::uint32_t rtp_last_in_ts_ = 0;
  std::uint32_t rtp_last_out_ts_ = 0;
  core::SteadyClock::time_point rtp_last_send_wall_{};
  std::uint16_t raw_rtp_seq_;

  mutable core::Mutex anchor_mu_;
  std::optional<CaptureAnchor> anchor_ TARVO_GUARDED_BY(anchor_mu_);

  core::Mutex stats_mu_;
  TrackStats stats_ TARVO_GUARDED_BY(stats_mu_);
  std::uint32_t ssrc_ = 0;
  StatsGetter stats_getter_;
  std::shared_ptr<SenderReporter> reporter_;
};

}  // namespace tarvo::kinds::whip_sender
