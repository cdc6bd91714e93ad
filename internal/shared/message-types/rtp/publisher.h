#pragma once
// Publishing a stream of RTP packets as telemetry: one message per access
// unit (every kept packet up to and including the next one with the marker
// bit set), tagged "mimetype" = "rtp.v0" and "codec" = the codec name.
//
//   auto pub = NewPublisher("video", "H264", send, WithTrack(track), WithLogger(log));
//   pub.value()->Run(ctx);   // until ctx ends or the track reports the end of stream
//
// Packets come from the track (one RTP packet per read) or from Publish and
// PublishBatch (a reader that takes several datagrams per wake hands them
// over together; TryPublishBatch lets it go on reading while the loop is
// busy). The
// send operation runs in the publishing loop's task: a slow send holds up the
// loop, and with it the track reader and the callers of Publish.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/message-types/rtp/wire.h"

namespace tarvo::rtp {

// The error kind a track reports at the end of its stream ("EOF").
extern const ErrorKind ErrEndOfStream;

// Attributes a track gives with each packet it reads.
using PacketAttributes = std::map<std::string, std::string>;

struct TrackRead {
  std::size_t bytes = 0;
  PacketAttributes attributes;
};

// A source of RTP packets, one per read, as a WebRTC remote track delivers
// them. The end of the stream is an error of kind ErrEndOfStream.
class TrackRemote {
 public:
  virtual ~TrackRemote() = default;
  virtual Result<TrackRead> Read(std::span<char> buffer) = 0;
};

// The owning component's telemetry send operation.
using SendTelemetryFunc = std::function<void(const std::string& topic, types::TelemetryMessagePtr message)>;

class Publisher {
 public:
  virtual ~Publisher() = default;
  // Access units sent.
  virtual std::uint64_t AccessUnits() const = 0;
  // The sum of the payload lengths of every packet taken.
  virtual std::int64_t Bytes() const = 0;
  // Access units dropped because 4096 packets came without a marker.
  virtual std::uint64_t DiscardedAccessUnits() const = 0;
  // Hands a packet to the publishing loop, waiting until the loop has it or
  // ctx ends (the packet is then dropped). Does nothing when ctx has ended.
  virtual void Publish(const Context& ctx, WirePacketPtr packet) = 0;
  // Hands several packets, in order, to the publishing loop in one hand-over,
  // waiting as Publish does; on the end of ctx all of them are dropped.
  // Null packets are left out.
  virtual void PublishBatch(const Context& ctx, std::vector<WirePacketPtr> packets) = 0;
  // Hands the packets over as PublishBatch does, but only when the loop is
  // waiting for packets at this moment, and without waiting for it to take
  // them: true then, with `packets` left empty. False, `packets` untouched,
  // when the loop is busy (or not running): the caller keeps them for a
  // later hand-over, so that a reader never waits on a busy loop.
  virtual bool TryPublishBatch(std::vector<WirePacketPtr>& packets) = 0;
  // Runs the publishing loop and, with a track, the track reader; returns
  // when both have ended.
  virtual void Run(const Context& ctx) = 0;
};

class PublisherConfig;
using PublisherOption = std::function<void(PublisherConfig&)>;

// The source track read by Run.
PublisherOption WithTrack(std::shared_ptr<TrackRemote> track);
// The logger; without one the publisher logs nothing.
PublisherOption WithLogger(logging::Logger log);

// A publisher of access units on topic. The codec must be "VP8", "VP9",
// "H264" or "OPUS" ("unrecognized codec"); send must be set ("nil send
// telemetry function"). Options are applied in order.
Result<std::unique_ptr<Publisher>> NewPublisher(std::string topic, std::string codec, SendTelemetryFunc send,
                                                std::vector<PublisherOption> options = {});

}  // namespace tarvo::rtp
