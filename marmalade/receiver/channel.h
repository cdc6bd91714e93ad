// How a receiver writes to its client's stream and reads what the client
// sends back.
//
// Each message goes out under the delivery policy of its source ("rx.p" and
// "rx.timeout"): fire-and-forget, bounded by 5 s whatever the source asks,
// or, on a bidirectional stream only, acknowledged by the client within the
// source's time limit. A delivery writes on the caller's thread, one write at
// a time per stream; its time limit is a timer that ends the call when the
// client does not take the write, so that a client who stops reading is cut
// off instead of holding the receiver.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "marmalade/ackmanager/ackmanager.h"
#include "marmalade/message/receiver_policy.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::receiver {

extern const ErrorKind ErrInvalidChannelPolicy;  // "the receiver policy is invalid for the receiver channel"
extern const ErrorKind ErrForwardTimeout;  // "timed out forwarding msg through receiver channel, require receiver to re-connect"

inline constexpr std::chrono::seconds kDefaultFireForgetTimeout{5};
inline constexpr const char* kNoopSource = "/tarvo/agent/telemetry/noop";

struct ReceiverChannelError {
  Error Err;
  // The receiver must stop and its client connect again.
  bool IsPermanent = false;
  std::string what() const { return Err.what(); }
};

// One item to deliver: a telemetry message or a heartbeat.
struct TelemetryMessageWrapped {
  // Empty for a heartbeat.
  std::optional<::marmalade::v1::TelemetryMessage> TelemetryMessage = {};
  bool IsAckable = false;
  // Delivery tracing is on for it.
  bool IsTracable = false;

  static TelemetryMessageWrapped Heartbeat() { return {}; }
  bool IsHeartbeat() const { return !TelemetryMessage.has_value(); }
  // The wire form: a heartbeat as the noop source with the payload "{}", a
  // message stamped "t.gw.out" with the agent clock's now.
  ::marmalade::v1::TelemetryMessage Unwrap() const;
  // One info line per delivery step, for traced items only.
  void TraceMessage(const Context& ctx, const char* traceName, const char* text, const Error* err = nullptr) const;
};

// The server side of a server-streaming call of telemetry messages.
class TelemetryChannel {
 public:
  virtual ~TelemetryChannel() = default;
  // Waits while the client does not take it; fails once the call ends.
  virtual Status Send(const ::marmalade::v1::TelemetryMessage& msg) = 0;
  // Ends the call: a write under way or to come fails.
  virtual void Cancel() = 0;
};

// The server side of a bidirectional receiver call.
class TelemetryStreamChannel {
 public:
  virtual ~TelemetryStreamChannel() = default;
  // The client's next message; fails once the call ends.
  virtual Result<::marmalade::v1::ReceiverStreamMessage> Recv() = 0;
  virtual Status Send(const ::marmalade::v1::TelemetryStreamMessage& msg) = 0;
  virtual void Cancel() = 0;
};

using InboundQueue = std::shared_ptr<core::Channel<::marmalade::v1::ReceiverStreamMessage>>;

class ReceiverChannel {
 public:
  virtual ~ReceiverChannel() = default;
  virtual Status ProcessAckMessage(const Context& ctx, const ::marmalade::v1::ReceiverStreamMessage& ack) = 0;
  // What the client sends, closed when its stream ends; null when the
  // client sends nothing.
  virtual InboundQueue Recv(const Context& ctx) = 0;
  // Delivers the item under its source's policy; an error that the item
  // could not be delivered, permanent when the receiver must stop.
  virtual std::optional<ReceiverChannelError> Send(const Context& ctx, TelemetryMessageWrapped item) = 0;
  virtual bool ValidatePolicy(const Context& ctx, const message::ReceiverPolicy& policy) = 0;
  // The receiver ends: a reader of the client's stream is ended (with the
  // call) and waited for, so that nothing reads the stream once the call's
  // handler has returned.
  virtual void Close() = 0;
};

// Over a server-streaming call: fire-and-forget only.
std::shared_ptr<ReceiverChannel> NewServerStreamChannel(std::shared_ptr<TelemetryChannel> stream);
// Over a bidirectional call: fire-and-forget and acknowledged.
std::shared_ptr<ReceiverChannel> NewBidiStreamChannel(std::shared_ptr<TelemetryStreamChannel> stream);

}  // namespace tarvo::marmalade::receiver
