// The telemetry subscription client: telemetry that another robot (or the
// platform) publishes, received through the platform's telemetry gateway.
//
//   auto client = telemetry::NewTelemetryClient(auth, "gateway:443", log);
//   (*client)->Subscribe(ctx, uri, [](Result<telemetry::TelemetryMessage> m) { ... });
//
// Each subscription keeps itself alive until its context ends: it opens a
// receive stream (RegisterReceiver), reads the subscriber id that the
// gateway names in the stream's first message, asks for the topic
// (RequestTelemetry "subscribe"), hands every message of the subscribed
// component whose topic matches the subscribed topic (a glob, "/" the
// separator) to the callback, and restarts after a stream that ends, fails
// or stays silent for 10 s: "unsubscribe", then a new stream after a
// jittered back-off of 200 ms growing to 60 s, which restarts at 200 ms after
// every successful "subscribe". When the context ends the subscription sends
// one last "unsubscribe" on a context of its own carrying the same identity
// metadata.
//
// The callback gets each delivered message in stream order, an error after
// each failed attempt, and the cancellation error once when the context ends
// while messages are being routed. Calls for one subscription never overlap:
// each subscription is one task that reads its stream; the read ends when the
// subscription's context ends (the call is cancelled), so a redial never
// leaves a reader behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "clientkit/common/client.h"
#include "clientkit/common/dialer.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/types/uri.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace tarvo::clientkit::telemetry {

// One message as the gateway relayed it.
struct TelemetryMessage {
  std::int64_t Created = 0;  // nanoseconds since the Unix epoch
  std::string UID;
  std::string Payload;  // bytes
  std::string Source;   // local form: /component/topic[?query]
  std::string Callsign;
  std::uint64_t Seq = 0;
  std::map<std::string, std::string> Meta;
};

// A delivered message, or the error of a failed attempt (or the end of the
// subscription).
using TelemetrySubscriptionCallback = std::function<void(Result<TelemetryMessage>)>;

// The timings of every subscription.
inline constexpr std::chrono::milliseconds kBackoffMin{200};
inline constexpr std::chrono::seconds kBackoffMax{60};
inline constexpr std::chrono::seconds kWatchdogTimeout{10};
// How long the last "unsubscribe" of an ended subscription may take.
inline constexpr std::chrono::seconds kUnsubscribeTimeout{5};

// The source of the stream's first message, which names the subscriber id.
inline constexpr const char* kSubscribedSource = "/tarvo/agent/telemetry/subscribed";

class TelemetryClient {
 public:
  virtual ~TelemetryClient() = default;
  // Starts a subscription to the topic that uri names; returns at once. The
  // subscription lives until ctx ends. Fails, starting nothing, with "missing
  // project", "missing callsign", "missing component" or "missing topic" (the
  // first empty part of the URI's path, in that order) or the dial error.
  // The gateway is dialled at the first Subscribe that needs it.
  virtual Status Subscribe(const Context& ctx, const types::v1::TarvoURI& uri, TelemetrySubscriptionCallback cb) = 0;
  // How many subscriptions are running.
  virtual std::size_t Subscriptions() const = 0;
};

// A client over the cloud client base (auth, address and the extra dial
// options as InitBase takes them). When the base refuses them the error is
// logged at error level and returned. Destroying the client ends its
// subscriptions, each after its last "unsubscribe".
Result<std::shared_ptr<TelemetryClient>> NewTelemetryClient(common::AuthFunc auth, std::string address,
                                                            logging::Logger log,
                                                            std::vector<common::DialOption> options = {});

}  // namespace tarvo::clientkit::telemetry
