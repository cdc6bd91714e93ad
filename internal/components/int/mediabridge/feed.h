// The gateway's telemetry feed: one subscription at the telemetry gateway
// per topic a browser asks for, and the RTP packets of every message written
// into the browser's track.
//
//   auto uri = CreateURI(project, callsign, component, "camera/front");
//   feed.ReadFromTelemetry(ctx, *uri, token, [&](Result<TelemetryMessage> m) {
//     if (m) onTelemetryMsgCallback(log, *m, track);
//   });
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clientkit/telemetry/client.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/shared/message-types/rtp/wire.h"

namespace tarvo::kinds::mediabridge {

// Where a subscription's packets go: one whole RTP packet per call.
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual Status WriteRTP(std::string_view packet) = 0;
};

// The address of a topic of another robot: the builder's reading of the
// topic text (a path with an optional query) under the project, callsign and
// component, with "enc" = "json" added when the query names no "enc".
Result<types::v1::TarvoURI> CreateURI(std::string_view project, std::string_view callsign, std::string_view component,
                                      std::string_view topic);

// A running subscription: it lasts until its context ends and while this
// handle is held (the handle owns the subscription's client and connection).
struct FeedSubscription {
  std::shared_ptr<clientkit::telemetry::TelemetryClient> client;
};

class GrpcService {
 public:
  // apiBase: the telemetry gateway as host, colon and port.
  GrpcService(logging::Logger log, std::string apiBase);

  const std::string& APIBase() const { return apiBase_; }

  // Subscribes to the topic at the gateway with a client of its own: plain
  // text and no token towards a private address, otherwise TLS with the
  // browser's token on every call. The callback gets every message of the
  // topic, or an error, on the subscription's own task until ctx ends.
  Result<FeedSubscription> ReadFromTelemetry(const Context& ctx, const types::v1::TarvoURI& uri,
                                             const std::string& token,
                                             clientkit::telemetry::TelemetrySubscriptionCallback cb) const;

 private:
  logging::Logger logger_;
  std::string apiBase_;
};

// The RTP packets of a message's payload, decoded with the codec that the
// metadata "encoding" names (JSON when absent or unknown): a list of packet
// objects. Elements that are not packet objects with a header are passed
// over; a payload that does not decode gives what was read before the
// failure (nothing for a malformed one) and the error.
struct DecodedPackets {
  std::vector<rtp::WirePacketPtr> packets;
  std::optional<Error> error;
};
DecodedPackets DecodeRTPPayload(const clientkit::telemetry::TelemetryMessage& msg);

// Writes every packet of the message into the track, in order. A payload
// that does not decode is logged, and what was decoded is still written; a
// failed write is logged and the next packet goes on.
void onTelemetryMsgCallback(const logging::Logger& log, const clientkit::telemetry::TelemetryMessage& msg,
                            RTPWriter& track);

}  // namespace tarvo::kinds::mediabridge
