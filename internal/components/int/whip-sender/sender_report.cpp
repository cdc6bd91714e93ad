/*
 * Turns the packets written on a stream into the clock pair and counters of a sender report. The
 * write path enters through RecordRTP, which updates the stream's record with RecordPacket; Report
 * reads the same record through BuildSenderInfo. Both hold mu_ while they touch the record, so a
 * report sees a packet entirely or not at all. A stream has to be bound before its packets count,
 * and binding it again starts from an empty record.
 */
#include "internal/components/int/whip-sender/sender_report.h"

#include <cmath>

namespace tarvo::kinds::whip_sender {

NTPTime ToNTP(SystemTime t) {
  const auto unix_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const double seconds = static_cast<double>(unix_ns) / 1e9 + static_cast<double>(kNTPUnixOffset);
  NTPTime out;
  // Going through 64 bits lets the seconds wrap modulo 2^32 when the NTP era ends in 2036; a
  // double beyond the 32-bit range must not be cast to 32 bits directly.
  out.Seconds = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
  const double whole = static_cast<double>(static_cast<std::uint64_t>(seconds));
  // The remainder is below 1, so the product fits 32 bits: 0.5 gives 2147483647.5, stored as
  // 2147483647.
  out.Fraction = static_cast<std::uint32_t>((seconds - whole) * 4294967295.0);
  return out;
}

std::uint32_t ExtrapolateRTP(std::uint32_t base, double clock_rate, std::chrono::nanoseconds elapsed) {
  const double seconds = static_cast<double>(elapsed.count()) / 1e9;
  const double ticks = clock_rate * seconds;
  // Truncated to 32 bits: whole ticks modulo 2^32 (negative spans wrap).
  const auto whole = static_cast<std::int64_t>(ticks);
  // The product passes through a signed integer first because casting a negative double to an
  // unsigned type is undefined. Minus one second at 90 kHz gives -90000, which wraps here so that
  // the sum is base - 90000.
  return base + static_cast<std::uint32_t>(static_cast<std::uint64_t>(whole));
}

bool AnchorUsable(const CaptureAnchor& anchor, SystemTime now) {
  const auto age = now - anchor.CaptureTime;
  return age >= std::chrono::nanoseconds::zero() && age < kMaxAnchorAge;
}

void RecordPacket(SentRecord& record, std::uint16_t sequence, std::uint32_t timestamp, std::size_t payload_size,
                  SystemTime now) {
  // The cast takes the distance modulo 65536: from 65535 to 0 is 1 ahead, a duplicate is 0 ahead,
  // and from 10 to 9 is 65535 ahead, which counts as older.
  const auto ahead = static_cast<std::uint16_t>(sequence - record.LastSequence);
  if (!record.Counted || (ahead >= 1 && ahead <= 32767)) {
    record.LastSequence = sequence;
    // Packets of one frame share a timestamp. Moving the time with each of them would make the
    // extrapolated RTP time lag by as long as the frame took to send.
    if (!record.Counted || timestamp != record.LastRTPTimestamp) {
      record.LastRTPTimestamp = timestamp;
      record.LastWriteTime = now;
    }
  }
  record.Counted = true;
  record.PacketCount += 1;
  record.OctetCount += static_cast<std::uint32_t>(payload_size);
}

std::uint32_t ReportRTPTime(const SentRecord& record, double clock_rate, const std::optional<CaptureAnchor>& anchor,
                            SystemTime now) {
  // The anchor's age is not checked here; Report discards an unusable one before it gets this far.
  if (anchor) {
    return ExtrapolateRTP(anchor->RTPTimestamp, clock_rate,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(now - anchor->CaptureTime));
  }
  // The system clock can be set back, so a write time may lie after now; the timestamp is then
  // reported as it was sent. With nothing sent the result is 0.
  if (!record.Counted || now < record.LastWriteTime) {
    return record.LastRTPTimestamp;
  }
  return ExtrapolateRTP(record.LastRTPTimestamp, clock_rate,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(now - record.LastWriteTime));
}

webrtc::SenderInfo BuildSenderInfo(const SentRecord& record, double clock_rate,
                                   const std::optional<CaptureAnchor>& anchor, SystemTime now) {
  const NTPTime ntp = ToNTP(now);
  return webrtc::SenderInfo{.NTPSeconds = ntp.Seconds,
                            .NTPFraction = ntp.Fraction,
                            .RTPTime = ReportRTPTime(record, clock_rate, anchor, now),
                            .PacketCount = record.PacketCount,
                            .OctetCount = record.OctetCount};
}

SenderReporter::SenderReporter(logging::Logger log, std::function<SystemTime()> now,
                               std::weak_ptr<const CaptureAnchorSource> anchors)
    : log_(std::move(log)), now_(std::move(now)), anchors_(std::move(anchors)) {}

void SenderReporter::BindLocalStream(std::uint32_t ssrc, double clock_rate) {
  core::MutexLock lock(mu_);
  streams_[ssrc] = Stream{.clock_rate = clock_rate, .record = {}};
}

void SenderReporter::UnbindLocalStream(std::uint32_t ssrc) {
  core::MutexLock lock(mu_);
  streams_.erase(ssrc);
}

void SenderReporter::RecordRTP(std::uint32_t ssrc, std::uint16_t sequence, std::uint32_t timestamp,
                               std::size_t payload_size) {
  const SystemTime now = now_();
  core::MutexLock lock(mu_);
  auto it = streams_.find(ssrc);
  if (it != streams_.end()) {
    RecordPacket(it->second.record, sequence, timestamp, payload_size, now);
  }
}

std::optional<webrtc::SenderInfo> SenderReporter::Report(std::uint32_t ssrc) {
  const SystemTime now = now_();
  std::optional<CaptureAnchor> anchor;
  // The source is asked before mu_ is taken, so its own lock is never acquired inside this one.
  // Once the source is gone, the report falls back to the last packet sent.
  if (auto source = anchors_.lock()) {
    anchor = source->GetCaptureAnchor(ssrc);
    if (anchor && !AnchorUsable(*anchor, now)) {
      log_.debug("ignoring implausible capture anchor for Sender Report",
                 {{"ssrc", ssrc},
                  {"age", std::chrono::duration_cast<std::chrono::nanoseconds>(now - anchor->CaptureTime).count()}});
      anchor.reset();
    }
  }
  core::MutexLock lock(mu_);
  auto it = streams_.find(ssrc);
  if (it == streams_.end()) {
    return std::nullopt;
  }
  return BuildSenderInfo(it->second.record, it->second.clock_rate, anchor, now);
}

}  // namespace tarvo::kinds::whip_sender
