/*
 * Groups a stream of RTP packets into access units and sends each one as a telemetry message. The
 * track reader and the publish calls put batches into one channel without a buffer, and the loop
 * in Run feeds them packet by packet to the assembler. The assembler's packet list and last-seen
 * header values are thus touched by the loop alone and have no lock, while its counters are atomic
 * so that other threads can read them. The reader closes the channel at the end of the stream,
 * which ends the loop; the end of the context ends both.
 */
#include "internal/shared/message-types/rtp/publisher.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/channel.h"
#include "corelib/core/task.h"
#include "internal/shared/message-types/rtp/publisher_internal.h"
#include "internal/shared/message-types/rtp/rtp.h"

namespace tarvo::rtp {

const ErrorKind ErrEndOfStream("EOF");

namespace {

constexpr std::size_t kReadBufferSize = 1500;
constexpr std::chrono::seconds kReadErrorLogInterval{60};
constexpr logging::Level kWarnLevel = 3;
constexpr logging::Level kTraceLevel = 6;

bool IsKnownCodec(const std::string& codec) {
  return codec == "VP8" || codec == "VP9" || codec == "H264" || codec == "OPUS";
}

}  // namespace

namespace internal {

AccessUnitAssembler::AccessUnitAssembler(std::string topic, std::string codec, SendTelemetryFunc send,
                                         logging::Logger log)
    : topic_(std::move(topic)),
      codec_(std::move(codec)),
      send_(std::move(send)),
      log_(std::move(log)),
      suppression_(types::NewSuppression()) {}

// Compares the packet with the one before it, records it as the last seen, then stores, sends or
// drops it. The packet must not be null; the publish methods filter nulls out before the
// hand-over.
void AccessUnitAssembler::Take(WirePacketPtr packet) {
  const WireHeader& h = packet->header;
  if (previous_marker_ && h.timestamp == timestamp_) {
    suppression_->DoLogAtLevel(log_, "marker/timestamp", kWarnLevel, kTraceLevel)
        .Msg("RTP stream didn't advance timestamp after marker", {{"last", timestamp_}, {"this", h.timestamp}});
  }
  // Zero is the start value, so the first packet has nothing to be compared with; the packet after
  // a real number 0 is not checked either.
  if (sequence_number_ != 0) {
    // The cast wraps the sum to 16 bits: after 65535 the expected number is 0.
    const auto expected = static_cast<std::uint16_t>(sequence_number_ + 1);
    if (h.sequence_number != expected) {
      log_.warn("RTP sequence miss", {{"expected", expected}, {"got", h.sequence_number}});
    }
  }
  // Recorded before the empty-payload return below, so a packet that is not kept still moves the
  // expected sequence number on.
  timestamp_ = h.timestamp;
  sequence_number_ = h.sequence_number;
  previous_marker_ = h.marker;
  bytes_.fetch_add(static_cast<std::int64_t>(packet->payload.size()));

  // Tested before the empty-payload and limit checks: a marker packet without payload still ends
  // the unit, and a full list of 4096 packets goes out as 4097.
  if (h.marker) {
    access_units_.fetch_add(1);
    unit_.push_back(std::move(packet));
    auto unit = std::make_shared<const Payload>(std::exchange(unit_, {}));
    auto message = types::NewTelemetryMessage(
        types::NewValuePayload(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(std::move(unit)))),
        {{"mimetype", std::string(kMimeType)}, {"codec", codec_}});
    send_(topic_, std::move(message));
    return;
  }
  if (packet->payload.empty()) {
    return;
  }
  // The 4097th packet without a marker drops the 4096 gathered and becomes the first of a new
  // list.
  if (unit_.size() >= kMaxAccessUnitPackets) {
    suppression_->DoLogAtLevel(log_, "access-unit-unbounded", kWarnLevel, kTraceLevel)
        .Msg("RTP access unit reached packet limit with no marker; discarding accumulator",
             {{"discarded", static_cast<std::int64_t>(unit_.size())}, {"timestamp", h.timestamp}});
    discarded_access_units_.fetch_add(1);
    unit_.clear();
  }
  unit_.push_back(std::move(packet));
}

// The last sequence number, the timestamp and the counters stay, so the next packet is still
// compared with the last one taken.
void AccessUnitAssembler::Reset() { unit_.clear(); }

}  // namespace internal

class PublisherConfig {
 public:
  std::shared_ptr<TrackRemote> track;
  logging::Logger log = logging::Nop();
};

PublisherOption WithTrack(std::shared_ptr<TrackRemote> track) {
  return [track = std::move(track)](PublisherConfig& c) { c.track = track; };
}

PublisherOption WithLogger(logging::Logger log) {
  return [log = std::move(log)](PublisherConfig& c) { c.log = log; };
}

namespace {

class PublisherImpl final : public Publisher {
 public:
  // config_ is declared before assembler_ and so is built first; its logger is read from the
  // member because the parameter has been moved from.
  PublisherImpl(std::string topic, std::string codec, SendTelemetryFunc send, PublisherConfig config)
      : config_(std::move(config)),
        assembler_(std::move(topic), std::move(codec), std::move(send), config_.log) {}

  std::uint64_t AccessUnits() const override { return assembler_.access_units(); }
  std::int64_t Bytes() const override { return assembler_.bytes(); }
  std::uint64_t DiscardedAccessUnits() const override { return assembler_.discarded_access_units(); }

  void Publish(const Context& ctx, WirePacketPtr packet) override {
    if (ctx.done() || !packet) {
      return;
    }
    packets_.send(ctx, std::make_shared<Packets>(Packets{std::move(packet)}));
  }

  void PublishBatch(const Context& ctx, std::vector<WirePacketPtr> packets) override {
    if (ctx.done()) {
      return;
    }
    std::erase(packets, nullptr);
    if (packets.empty()) {
      return;
    }
    packets_.send(ctx, std::make_shared<Packets>(std::move(packets)));
  }

  bool TryPublishBatch(std::vector<WirePacketPtr>& packets) override {
    std::erase(packets, nullptr);
    if (packets.empty()) {
      return true;
    }
    // The batch stays with the caller until the channel has taken it: a
    // refused try leaves the caller's packets as they were.
    auto batch = std::make_shared<Packets>(std::move(packets));
    if (packets_.try_send(batch)) {
      packets.clear();
      return true;
    }
    // A refused try_send leaves the batch in place, so its packets go back to the caller in the
    // same order.
    packets = std::move(*batch);
    return false;
  }

  void Run(const Context& ctx) override {
    std::optional<Task> reader;
    if (config_.track) {
      reader.emplace(ctx, "rtp-reader", [this](const Context& c) { ReadTrack(c); });
    }
    PublishLoop(ctx);
    // The reader uses this object, so Run waits for it; a Read that blocks delays the return.
    if (reader) {
      reader->wait();
    }
  }

 private:
  void PublishLoop(const Context& ctx) {
    for (;;) {
      auto batch = packets_.receive(ctx);
      if (!batch) {
        // receive gives nothing both on a closed channel and on an ended context; this check tells
        // the two apart for the log.
        if (!ctx.done()) {
          config_.log.debug("done RTP publishing: EOF");
        }
        // A unit that has no marker yet is dropped, not sent.
        assembler_.Reset();
        return;
      }
      for (auto& packet : **batch) {
        assembler_.Take(std::move(packet));
      }
    }
  }

  void ReadTrack(const Context& ctx) {
    const logging::Logger& log = config_.log;
    auto suppression = types::NewSuppression();
    while (!ctx.done()) {
      std::string buffer(kReadBufferSize, '\0');
      auto read = config_.track->Read(std::span<char>(buffer.data(), buffer.size()));
      if (!read) {
        if (read.error().is(ErrEndOfStream)) {
          log.warn("track read returned EOF; exiting RTP packet routing");
          packets_.close();
          return;
        }
        // Keyed by the error text: the reads "boom", "boom", "other" within the interval log two
        // lines.
        if (suppression->DoWithTimeout(read.error().what(), kReadErrorLogInterval)) {
          log.error("error reading RTP packet", {{"err", read.error()}});
        }
        continue;
      }
      if (read->bytes == 0) {
        log.error("no data read from track");
        continue;
      }
      const std::size_t size = std::min(read->bytes, buffer.size());
      auto packet = ParseRTP(std::string_view(buffer).substr(0, size));
      if (!packet) {
        log.error("error unmarshalling RTP packet", {{"err", packet.error()}});
        continue;
      }
      if (!packets_.send(ctx, std::make_shared<Packets>(Packets{std::make_shared<const WirePacket>(std::move(*packet))}))) {
        break;
      }
    }
    if (ctx.done()) {
      log.debug("context error; exiting RTP read loop", {{"err", ctx.status().error()}});
    }
  }

  PublisherConfig config_;
  internal::AccessUnitAssembler assembler_;
  // The hand-over from the track reader, Publish and PublishBatch to the
  // loop, a batch of packets at a time. It holds no batch of its own: a send
  // returns once the loop has taken the batch, so a slow loop holds up every
  // producer (but for TryPublishBatch, which then leaves its batch with its
  // caller). A batch goes by pointer so that a refused try keeps it whole.
  using Packets = std::vector<WirePacketPtr>;
  Channel<std::shared_ptr<Packets>> packets_{0};
};

}  // namespace

Result<std::unique_ptr<Publisher>> NewPublisher(std::string topic, std::string codec, SendTelemetryFunc send,
                                                std::vector<PublisherOption> options) {
  if (!IsKnownCodec(codec)) {
    return Fail("unrecognized codec");
  }
  if (!send) {
    return Fail("nil send telemetry function");
  }
  PublisherConfig config;
  // A null option is skipped; of two options that set the same field, the later one wins.
  for (const auto& option : options) {
    if (option) {
      option(config);
    }
  }
  return std::make_unique<PublisherImpl>(std::move(topic), std::move(codec), std::move(send), std::move(config));
}

}  // namespace tarvo::rtp
