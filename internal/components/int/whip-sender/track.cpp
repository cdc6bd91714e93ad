/*
 * Publishes telemetry as RTP packets on one outgoing track and keeps its statistics. OnTelemetry
 * renumbers ready-made RTP packets and sends them at once, while MP4 fragments go to the queue of
 * H264Packetizer, whose task cuts them into packets and calls back into WriteRTPPacket. Both paths
 * meet in WriteRTPPacketUnsafe, which drops, writes and counts. The methods ending in Unsafe
 * expect stats_mu_ to be held by the caller. The capture anchor has its own lock, anchor_mu_, so
 * that a sender report can read it without waiting for a write.
 */
#include "internal/components/int/whip-sender/track.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "corelib-shared/time/clock.h"
#include "corelib/core/random.h"
#include "corelib/core/saturating.h"
#include "corelib/strings/strings.h"
#include "internal/shared/message-types/rtp/rtp.h"

namespace tarvo::kinds::whip_sender {

namespace {

std::uint32_t Random32() { return static_cast<std::uint32_t>(core::Random64() >> 32); }

// A type that is not listed, video included, gets 90 kHz. The rate matters when a raw RTP source
// jumps back and the gap has to be filled from elapsed time.
std::uint32_t ClockRateOf(std::string_view mime_type) {
  const std::string lower = strings::ToLower(mime_type);
  if (lower == "audio/opus") {
    return 48000;
  }
  if (lower == "audio/pcma" || lower == "audio/pcmu") {
    return 8000;
  }
  return 90000;
}

nlohmann::json CountsJSON(const Counts& c) { return {{"total", c.total}, {"rate", c.rate}}; }

std::uint64_t TicksOf(std::chrono::nanoseconds elapsed, std::uint64_t clock_hz) {
  // A negative span counts as zero; converted to unsigned it would become a huge number of ticks.
  const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed.count(), 0));
  // Multiplying first keeps the precision: 20 ms at 48 kHz is 20,000,000 x 48000 / 10^9 = 960
  // ticks, while dividing first would give 0.
  return ns * clock_hz / 1'000'000'000ULL;
}

}  // namespace

nlohmann::json ToJSON(const TrackStats& s) {
  return {{"path", s.Path},
          {"packetsSent", CountsJSON(s.PacketsSent)},
          {"bytesSent", CountsJSON(s.BytesSent)},
          {"headerBytesSent", s.HeaderBytesSent},
          {"NACKCount", s.NACKCount},
          {"FIRCount", s.FIRCount},
          {"PLICount", s.PLICount},
          {"drops", CountsJSON(s.Drops)},
          {"connection", s.Connection},
          {"error", s.Error},
          {"whip-failures", s.WHIPFailures},
          {"ice-failures", s.ICEFailures},
          {"ice-disconnects", s.ICEDisconnects},
          {"pipelineLatencyMs", s.PipelineLatencyMs}};
}

// Returns views into s, so the buffer must outlive the result. The scan looks for the three-byte
// start code, and a four-byte code is found through its last three bytes. For 00 00 00 01 67 AA 00
// 00 00 01 68 the result is 67 AA and 68.
std::vector<std::string_view> SplitAnnexB(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i + 2 < s.size()) {
    if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
      if (start != std::string_view::npos) {
        std::size_t end = i;
        // A NAL unit does not end in a zero byte, so zeros here belong to the next, longer start
        // code. The bound on start stops the trimming at two adjacent start codes; that yields an
        // empty view, which PayloadH264 skips.
        while (end > start && s[end - 1] == 0) {
          --end;
        }
        out.push_back(s.substr(start, end - start));
      }
      i += 3;
      start = i;
      continue;
    }
    ++i;
  }
  // Input that ends right after a start code adds no unit for it.
  if (start != std::string_view::npos && start < s.size()) {
    out.push_back(s.substr(start));
  } else if (start == std::string_view::npos && !s.empty()) {
    out.push_back(s);  // no start code: one NAL unit
  }
  return out;
}

// Sends a NAL unit whole when it fits and splits it otherwise. With max_size 6, a unit of 10 bytes
// loses its header byte and the other 9 go out as parts of 4, 4 and 1, making payloads of 6, 6 and
// 3 bytes.
std::vector<std::string> PayloadH264(std::string_view annexb, std::size_t max_size) {
  std::vector<std::string> out;
  // A fragment spends two bytes on its headers. With a max_size of 2 the room would be zero and
  // the loop below would never advance; with less, the subtraction would wrap.
  if (max_size < 3) {
    return out;
  }
  for (std::string_view nal : SplitAnnexB(annexb)) {
    if (nal.empty()) {
      continue;
    }
    const auto header = static_cast<unsigned char>(nal[0]);
    const int type = header & 0x1f;
    if (type == 9 || type == 12) {
      continue;  // access-unit delimiter, filler data
    }
    if (nal.size() <= max_size) {
      out.emplace_back(nal);
      continue;
    }
    // FU-A: indicator (F, NRI, type 28), header (S, E, type), then a part.
    const std::size_t room = max_size - 2;
    // The original header byte is not sent; the receiver rebuilds it from the two fragment
    // headers. For 0x65 the indicator is 0x7C, and the second byte is 0x85 on the first part, 0x05
    // in the middle and 0x45 on the last.
    std::string_view rest = nal.substr(1);
    bool first = true;
    while (!rest.empty()) {
      const std::size_t n = std::min(room, rest.size());
      const bool last = n == rest.size();
      std::string p;
      p.reserve(n + 2);
      p.push_back(static_cast<char>((header & 0xe0) | 28));
      // Start and end are never set together: a unit that gets here has at least max_size bytes
      // after its header, more than one part can hold.
      p.push_back(static_cast<char>((first ? 0x80 : 0) | (last ? 0x40 : 0) | type));
      p.append(rest.substr(0, n));
      out.push_back(std::move(p));
      rest.remove_prefix(n);
      first = false;
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// H264Packetizer

H264Packetizer::H264Packetizer(const Context& ctx, logging::Logger log, RTPWriteFn write, bool pace)
    : log_(std::move(log)),
      write_(std::move(write)),
      pace_(pace),
      buf_(std::make_shared<Channel<Queued>>()),
      seq_(static_cast<std::uint16_t>(Random32())),
      base_rtp_ts_(Random32()),
      task_(ctx) {
  buf_->bind(task_.context());
  // Fragments are handled one at a time on this task, which is why the track info, the sequence
  // number and the timestamp state need no lock. A fragment that fails is logged and the loop goes
  // on with the next; errors caused by stopping are not logged.
  task_.spawn([this](const Context& task_ctx) {
    while (auto item = buf_->receive(task_ctx)) {
      auto status = ProcessFragment(task_ctx, *item->fragment, item->capture);
      if (!status && !task_ctx.done()) {
        log_.warn("h264: error processing fragment", {{"error", status.error()}});
      }
    }
  });
}

// The task uses this object's members, so it has to stop before they are destroyed.
H264Packetizer::~H264Packetizer() { task_.stop(); }

// The track calls this with stats_mu_ held, and the write callback takes the same lock. Fragments
// therefore have to be processed on the task and not in this call.
void H264Packetizer::EnqueueFragment(mp4::FragmentPtr fragment, time::TimePoint capture) {
  buf_->send(Queued{std::move(fragment), capture});
}

Status H264Packetizer::MaybeRefreshInit(const std::string& init) {
  // The init segment comes with every fragment, so it is parsed again only when its bytes differ.
  // If parsing fails, the earlier info and bytes stay in place and the next fragment tries again.
  if (info_ && init == init_bytes_) {
    return Ok();
  }
  auto info = mp4::ParseVideoTrackInfo(init);
  if (!info) {
    return Fail(info.error(), "h264: failed to parse video track info from init segment");
  }
  info_ = *info;
  init_bytes_ = init;
  log_.debug("h264: parsed init segment", {{"trackID", info_->TrackID},
                                           {"timescale", info_->Timescale},
                                           {"lengthSize", info_->LengthSize},
                                           {"spsCount", info_->SPS.size()},
                                           {"ppsCount", info_->PPS.size()}});
  return Ok();
}

// Maps decode times to a 90 kHz timeline that starts at a random value and continues across
// restarts of the source. At a timescale of 15360, a step of 512 advances it by 512 x 90000 /
// 15360 = 3000 ticks.
std::uint32_t H264Packetizer::TranslateTFDT(std::uint64_t tfdt, std::uint32_t timescale) {
  const auto now = core::SteadyClock::now();
  std::uint32_t out = 0;
  if (!has_last_) {
    out = base_rtp_ts_;
  } else if (tfdt >= last_sample_tfdt_) {
    // A timescale of 0 would divide by zero: such a track is read at 90 kHz.
    const std::uint64_t scale = timescale == 0 ? 90000 : timescale;
    out = last_rtp_ts_ + static_cast<std::uint32_t>((tfdt - last_sample_tfdt_) * 90000ULL / scale);
  } else {
    // The decode time went back, as when a source restarts. The difference says nothing then, so
    // the timeline advances by the wall time since the previous sample.
    out = last_rtp_ts_ + static_cast<std::uint32_t>(TicksOf(now - last_send_wall_, 90000));
  }
  has_last_ = true;
  last_sample_tfdt_ = tfdt;
  last_rtp_ts_ = out;
  last_send_wall_ = now;
  return out;
}

Status H264Packetizer::ProcessFragment(const Context& ctx, const mp4::Fragment& fragment, time::TimePoint capture) {
  // This has to come first: the track ID and the NAL length size used below are taken from the
  // init segment.
  if (auto status = MaybeRefreshInit(fragment.Init); !status) {
    return status;
  }
  auto track_id = mp4::MediaFragmentTrackID(fragment.Media);
  if (!track_id) {
    return Fail(track_id.error(), "h264: cannot read fragment track_id");
  }
  // A fragment of another track is skipped without an error.
  if (*track_id != info_->TrackID) {
    return Ok();
  }
  auto samples = mp4::ExtractSamplesFromMedia(fragment.Media, *track_id, info_->LengthSize);
  if (!samples) {
    return Fail(samples.error(), "h264: failed to extract samples from fragment");
  }
  if (samples->empty()) {
    return Ok();
  }
  std::string parameter_sets;
  for (const auto& sps : info_->SPS) {
    // The length is given because the literal begins with a zero byte and would otherwise be read
    // as an empty string.
    parameter_sets.append("\0\0\0\1", 4).append(sps);
  }
  for (const auto& pps : info_->PPS) {
    parameter_sets.append("\0\0\0\1", 4).append(pps);
  }
  const auto start = core::SteadyClock::now();
  const std::uint64_t base = samples->front().TFDT;
  bool first_packet = true;
  for (const auto& sample : *samples) {
    // The parameter sets go in front of every sample, so a receiver that joins late does not
    // depend on having seen the start of the stream.
    const std::string data = parameter_sets + sample.AnnexB;
    const auto payloads = PayloadH264(data, kMaxPayloadSize);
    if (pace_) {
      const auto offset = mp4::DecodeTimeOffset(sample.TFDT, base, info_->Timescale);
      // Each due time is counted from the start of the fragment and not from the previous sample,
      // so delays do not add up. The saturating sum keeps an extreme offset from overflowing the
      // clock.
      const auto due = core::SaturatingAdd(start, std::chrono::duration_cast<core::SteadyClock::duration>(offset));
      const auto now = core::SteadyClock::now();
      // A wait that is cut short ends the fragment, and its remaining samples are not sent.
      if (due > now && !ctx.wait_for(due - now)) {
        return Fail(ctx.status().error());
      }
    }
    // Called after the wait, so that the wall time it stores is close to the moment of sending.
    // All packets of the sample share this timestamp.
    const std::uint32_t ts = TranslateTFDT(sample.TFDT, info_->Timescale);
    for (std::size_t i = 0; i < payloads.size(); ++i) {
      rtp::WirePacket packet;
      packet.header.version = 2;
      packet.header.payload_type = kH264PayloadType;
      packet.header.sequence_number = seq_++;
      packet.header.timestamp = ts;
      // The marker tells the receiver that the access unit is complete.
      packet.header.marker = i + 1 == payloads.size();
      packet.payload = payloads[i];
      // The capture time belongs to the fragment's first packet. Later ones carry an epoch time,
      // which SetCaptureAnchorUnsafe ignores; otherwise later timestamps would be tied to the same
      // capture moment.
      write_(std::move(packet), first_packet ? capture : time::TimePoint{});
      first_packet = false;
    }
  }
  return Ok();
}

// ---------------------------------------------------------------------------
// Track

Track::Track(logging::Logger log, std::string path, std::string mime_type, std::uint32_t clock_hz)
    : log_(std::move(log)),
      path_(std::move(path)),
      mime_type_(std::move(mime_type)),
      rtp_base_ts_(Random32()),
      clock_hz_(clock_hz),
      raw_rtp_seq_(static_cast<std::uint16_t>(Random32())) {
  stats_.Path = path_;
}

Track::~Track() { h264_.reset(); }

Result<std::shared_ptr<Track>> Track::New(const Context& ctx, logging::Logger log, std::string path,
                                          std::string mime_type, std::function<Status(const std::string&)> sink) {
  std::shared_ptr<Track> track(new Track(log, path, mime_type, ClockRateOf(mime_type)));
  track->local_ = std::make_shared<webrtc::TrackLocalStaticRTP>(path, path, mime_type);
  track->sink_ = std::move(sink);
  if (mime_type == "video/H264") {
    // The packetizer's task ends before the track goes (the track owns it
    // and stops it first), so it may call the track directly.
    Track* self = track.get();
    track->h264_ = std::make_unique<H264Packetizer>(
        ctx, log, [self](rtp::WirePacket packet, time::TimePoint capture) {
          self->WriteRTPPacket(std::move(packet), capture);
        });
  }
  return track;
}

std::uint32_t Track::TranslateRawRTPTS(std::uint32_t in) {
  const auto now = core::SteadyClock::now();
  std::uint32_t out = 0;
  if (!rtp_has_base_) {
    out = rtp_base_ts_;
    rtp_has_base_ = true;
  } else {
    // The signed difference survives a wrap: 0x00000010 after 0xFFFFFFF0 is 32 ticks forward. A
    // negative result means the source went back, and the output then advances by elapsed time
    // instead.
    const auto diff = static_cast<std::int32_t>(in - rtp_last_in_ts_);
    if (diff >= 0) {
      out = rtp_last_out_ts_ + static_cast<std::uint32_t>(diff);
    } else {
      out = rtp_last_out_ts_ + static_cast<std::uint32_t>(TicksOf(now - rtp_last_send_wall_, clock_hz_));
    }
  }
  rtp_last_in_ts_ = in;
  rtp_last_out_ts_ = out;
  rtp_last_send_wall_ = now;
  return out;
}

// Payloads that are already typed objects are used directly; the others are converted according to
// the mimetype in the metadata. The lock is held throughout, so raw packets of two messages cannot
// interleave in the numbering.
void Track::OnTelemetry(const types::TelemetryMessagePtr& message) {
  core::MutexLock lock(stats_mu_);
  auto value = message->Payload() != nullptr ? message->Payload()->Value()
                                             : Result<types::PayloadValuePtr>(Fail("message has no payload"));
  if (!value || *value == nullptr) {
    log_.warn("track unable to handle telemetry without payload",
              {{"error", value ? tarvo::Error("no payload value") : value.error()}});
    return;
  }
  const auto capture = message->Created();
  if (const auto* object = std::get_if<std::shared_ptr<const types::PayloadObject>>(value->get())) {
    if (const auto* list = dynamic_cast<const rtp::Payload*>(object->get())) {
      ForwardUnsafe(list->Packets(), capture);
      return;
    }
    if (auto fragment = std::dynamic_pointer_cast<const mp4::Fragment>(*object)) {
      if (h264_ == nullptr) {
        log_.warn("received mp4 fragment but track has no H264 packetizer");
        return;
      }
      h264_->EnqueueFragment(fragment, capture);
      return;
    }
  }
  const auto meta = message->Meta();
  const auto mime = meta.find("mimetype");
  // Without a mimetype the name stays empty, matches neither format, and the message ends in the
  // warning at the bottom.
  const std::string mime_type = mime != meta.end() ? mime->second : "";
  if (mime_type == rtp::kMimeType) {
    auto packets = rtp::PayloadFromInterface(**value);
    if (!packets) {
      log_.warn("failed to convert deserialized RTP payload", {{"error", packets.error()}});
      return;
    }
    ForwardUnsafe(*packets, capture);
    return;
  }
  if (mime_type == mp4::kMimeType) {
    auto fragment = mp4::FragmentFromInterface(**value);
    if (!fragment || *fragment == nullptr) {
      log_.warn("failed to deserialize mp4 fragment",
                {{"error", fragment ? tarvo::Error("no fragment") : fragment.error()}});
      return;
    }
    if (h264_ == nullptr) {
      log_.warn("received mp4 fragment but track has no H264 packetizer");
      return;
    }
    h264_->EnqueueFragment(*fragment, capture);
    return;
  }
  // The names are picked by variant index, so they must keep the order of the payload value's
  // alternatives.
  static constexpr const char* kKinds[] = {"nothing", "json", "bytes", "object"};
  log_.warn("unsupported telemetry payload type", {{"mimeType", mime_type}, {"payload", kKinds[(*value)->index()]}});
}

void Track::ForwardUnsafe(const std::vector<rtp::WirePacketPtr>& packets, time::TimePoint capture) {
  bool first = true;
  for (const auto& in : packets) {
    // A null entry uses up no sequence number, so it leaves no gap for the receiver.
    if (in == nullptr) {
      continue;
    }
    // The header is rewritten on a copy, which leaves the message's own packet as it was.
    rtp::WirePacket packet = *in;
    packet.header.timestamp = TranslateRawRTPTS(in->header.timestamp);
    packet.header.sequence_number = raw_rtp_seq_++;
    if (first) {
      SetCaptureAnchorUnsafe(packet.header.timestamp, capture);
      first = false;
    }
    WriteRTPPacketUnsafe(packet);
  }
}

void Track::SetCaptureAnchorUnsafe(std::uint32_t rtp_ts, time::TimePoint capture) {
  // An epoch time stands for an unknown capture time and leaves the previous anchor in place.
  if (capture == time::TimePoint{}) {
    return;
  }
  {
    // Taken while stats_mu_ is held. GetCaptureAnchor takes anchor_mu_ alone, so the two locks
    // have one order.
    core::MutexLock lock(anchor_mu_);
    anchor_ = CaptureAnchor{.RTPTimestamp = rtp_ts, .CaptureTime = capture};
  }
  stats_.PipelineLatencyMs = std::chrono::duration<double, std::milli>(time::Now() - capture).count();
}

void Track::CountDropUnsafe() {
  stats_.Drops.total += 1;
  stats_.Drops.rate += 1;
}

void Track::WriteRTPPacketUnsafe(const rtp::WirePacket& packet) {
  // The error text doubles as a gate: from SetError until ClearError packets are counted as drops
  // and not written. Their sequence numbers are already used, so the receiver sees a gap.
  if (!stats_.Error.empty()) {
    CountDropUnsafe();
    return;
  }
  auto bytes = rtp::MarshalRTP(packet);
  // A sink, when given, replaces the local track as the destination.
  Status written = bytes ? (sink_ ? sink_(*bytes) : local_->WriteRTP(*bytes)) : Status(Fail(bytes.error()));
  if (!written) {
    log_.warn("writing RTP packet failed", {{"error", written.error()}});
    CountDropUnsafe();
    return;
  }
  // Reached only after a successful write, so drops stay out of the sender report. The size passed
  // on is the payload without the RTP header.
  if (reporter_ != nullptr && local_->PayloadType()) {
    reporter_->RecordRTP(local_->SSRC(), packet.header.sequence_number, packet.header.timestamp,
                         packet.payload.size());
  }
}

// The packetizer's task enters here without stats_mu_, unlike ForwardUnsafe, which runs under the
// lock of OnTelemetry.
void Track::WriteRTPPacket(rtp::WirePacket packet, time::TimePoint capture) {
  core::MutexLock lock(stats_mu_);
  SetCaptureAnchorUnsafe(packet.header.timestamp, capture);
  WriteRTPPacketUnsafe(packet);
}

void Track::OnConnectionState(webrtc::ICEConnectionState state) {
  const std::string name(webrtc::ToString(state));
  log_.info("peer connection state has changed", {{"state", name}});
  core::MutexLock lock(stats_mu_);
  stats_.Connection = name;
  if (state == webrtc::ICEConnectionState::kDisconnected) {
    stats_.ICEDisconnects += 1;
  } else if (state == webrtc::ICEConnectionState::kFailed || state == webrtc::ICEConnectionState::kClosed) {
    stats_.ICEFailures += 1;
  }
}

void Track::SetSSRC(std::uint32_t ssrc) {
  core::MutexLock lock(stats_mu_);
  // This value is passed to the stats getter; the sender report uses the SSRC of the local track.
  ssrc_ = ssrc;
}

void Track::SetStatsGetter(StatsGetter getter) {
  core::MutexLock lock(stats_mu_);
  stats_getter_ = std::move(getter);
}

void Track::SetSenderReporter(std::shared_ptr<SenderReporter> reporter) {
  core::MutexLock lock(stats_mu_);
  reporter_ = std::move(reporter);
}

void Track::SetError(const tarvo::Error& error) {
  core::MutexLock lock(stats_mu_);
  stats_.Error = error.what();
}

void Track::ClearError() {
  core::MutexLock lock(stats_mu_);
  stats_.Error.clear();
}

void Track::WHIPFailed() {
  core::MutexLock lock(stats_mu_);
  stats_.WHIPFailures += 1;
}

// Each call returns the growth since the previous one and sets the rates back to zero, so two
// readers would split the counts between them.
TrackStats Track::Stats() {
  core::UniqueLock lock(stats_mu_);
  // The getter is copied because SetStatsGetter may replace it while the lock is released.
  StatsGetter getter = stats_getter_;
  const std::uint32_t ssrc = ssrc_;
  // The stack is asked outside the lock: its answer may wait on its own
  // threads, which must not wait for a write of this track.
  lock.Unlock();
  std::optional<webrtc::OutboundRTPStats> stack;
  if (getter) {
    stack = getter(ssrc);
  }
  lock.Lock();
  if (stack) {
    // A redialled session counts from zero again: its whole count is new.
    const auto grow = [](Counts& c, std::uint64_t now) {
      // With a total of 500, a reading of 620 adds 120 to the rate. A reading of 30 after a redial
      // adds 30, and the total becomes 30.
      c.rate += now >= c.total ? now - c.total : now;
      c.total = now;
    };
    grow(stats_.PacketsSent, stack->PacketsSent);
    grow(stats_.BytesSent, stack->BytesSent);
    stats_.HeaderBytesSent = stack->HeaderBytesSent;
    stats_.NACKCount = stack->NACKCount;
    stats_.FIRCount = stack->FIRCount;
    stats_.PLICount = stack->PLICount;
  }
  // The copy has to be made before the rates are cleared.
  TrackStats copy = stats_;
  stats_.PacketsSent.rate = 0;
  stats_.BytesSent.rate = 0;
  stats_.Drops.rate = 0;
  return copy;
}

// The track keeps a single anchor, so the SSRC does not matter. The result is empty until a packet
// with a known capture time has come through.
std::optional<CaptureAnchor> Track::GetCaptureAnchor(std::uint32_t) const {
  core::MutexLock lock(anchor_mu_);
  return anchor_;
}

}  // namespace tarvo::kinds::whip_sender
