// The numbers of the RTCP sender reports of a published stream.
//
// The stack sends its own sender reports; the session replaces their sender
// information with what a SenderReporter computes, so that a report's NTP
// time and RTP time belong to the same capture moment: the capture anchor
// of the stream (the output timestamp of a packet and when its media was
// captured) extrapolated to the report's time when it is younger than 10 s,
// otherwise the last timestamp sent extrapolated by the time since it was
// sent. The arithmetic is in pure functions; SenderReporter holds the
// per-stream records that the write path fills for every packet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/mutex.h"
#include "internal/webrtc/peer_connection.h"

namespace tarvo::kinds::whip_sender {

using SystemTime = std::chrono::system_clock::time_point;

// Seconds between the NTP epoch (1900) and the Unix epoch (1970).
inline constexpr std::uint64_t kNTPUnixOffset = 2'208'988'800ULL;
// The oldest capture anchor a report uses.
inline constexpr std::chrono::seconds kMaxAnchorAge{10};

struct NTPTime {
  std::uint32_t Seconds = 0;
  std::uint32_t Fraction = 0;
  bool operator==(const NTPTime&) const = default;
};

// The NTP form of a time: t = Unix seconds + 2,208,988,800 as a double; the
// seconds are t truncated, the fraction (t - seconds) x (2^32 - 1) truncated.
NTPTime ToNTP(SystemTime t);

// The RTP time `elapsed` after `base` at the clock rate: base + rate x
// seconds, the product truncated to 32 bits (modulo 2^32).
std::uint32_t ExtrapolateRTP(std::uint32_t base, double clock_rate, std::chrono::nanoseconds elapsed);

// A capture anchor: the output RTP timestamp of a packet and when the media
// in it was captured.
struct CaptureAnchor {
  std::uint32_t RTPTimestamp = 0;
  SystemTime CaptureTime{};
};

// The source of a stream's capture anchor (the track).
class CaptureAnchorSource {
 public:
  virtual ~CaptureAnchorSource() = default;
  virtual std::optional<CaptureAnchor> GetCaptureAnchor(std::uint32_t ssrc) const = 0;
};

// The anchor when its age at `now` is at least zero and below 10 s.
bool AnchorUsable(const CaptureAnchor& anchor, SystemTime now);

// What a report knows of the packets sent on one stream.
struct SentRecord {
  bool Counted = false;            // a packet has been counted
  std::uint16_t LastSequence = 0;  // newest sequence number
  std::uint32_t LastRTPTimestamp = 0;
  SystemTime LastWriteTime{};      // when LastRTPTimestamp was first sent
  std::uint32_t PacketCount = 0;   // wrapping
  std::uint32_t OctetCount = 0;    // payload bytes, wrapping
};

// Counts one packet: a newer sequence number (1 to 32767 ahead, or the first
// packet) moves the last timestamp (and its time, when the timestamp
// changed); every packet counts.
void RecordPacket(SentRecord& record, std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload_size,
                  SystemTime now);

// The report's RTP time: from the anchor when there is one, else the last
// timestamp sent, extrapolated to now when now is not before its write time.
std::uint32_t ReportRTPTime(const SentRecord& record, double clock_rate, const std::optional<CaptureAnchor>& anchor,
                            SystemTime now);

// The sender information of a report at now.
webrtc::SenderInfo BuildSenderInfo(const SentRecord& record, double clock_rate,
                                   const std::optional<CaptureAnchor>& anchor, SystemTime now);

// The sender-report state of one session: a record per local stream, filled
// by the write path, and the reports built from it.
class SenderReporter {
 public:
  SenderReporter(logging::Logger log, std::function<SystemTime()> now, std::weak_ptr<const CaptureAnchorSource> anchors);

  // Starts recording the stream (replacing a record of the same SSRC).
  void BindLocalStream(std::uint32_t ssrc, double clock_rate);
  void UnbindLocalStream(std::uint32_t ssrc);
  // Records one packet sent on the stream; unknown SSRCs are ignored.
  void RecordRTP(std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload_size);
  // The sender information of a report for the stream now; nothing for an
  // unknown SSRC.
  std::optional<webrtc::SenderInfo> Report(std::uint32_t ssrc);

 private:
  struct Stream {
    double clock_rate = 90000;
    SentRecord record;
  };
  logging::Logger log_;
  std::function<SystemTime()> now_;
  std::weak_ptr<const CaptureAnchorSource> anchors_;
  core::Mutex mu_;
  std::map<std::uint32_t, Stream> streams_ TARVO_GUARDED_BY(mu_);
};

}  // namespace tarvo::kinds::whip_sender
