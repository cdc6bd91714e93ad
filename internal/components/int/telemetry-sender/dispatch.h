// The two ways of sending one source's cached messages to the telemetry
// gateway: a unary SendTelemetryMessage call per message, or one long-lived
// SendTelemetry client stream per source.
//
// A dispatch belongs to one worker: Send, BackoffRequired and
// LastSentPayloadSize are called from its send loop only, Cancel from any
// task. Send runs the call on the caller's task (no task per send). A unary
// call runs under a deadline timer that cancels it when it fires; a stream
// write is never cancelled for its deadline, since that would discard what
// the stream still carries (StreamDispatch). The worker's context ending or
// Cancel cancel either at once. Every failure is logged and classified
// for the worker: ErrMessageOversize and ErrMessageUnsendable for messages
// that can never go, exactly ErrDeadlineExceeded when no answer came in time,
// any other error for failures a later attempt may overcome, with
// BackoffRequired telling whether to wait before that attempt.
//
// A stream write that succeeds only means the message left the agent: the
// gateway may still lose it. A unary call's OK means the gateway has it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "corelib/core/timer.h"
#include "internal/components/int/telemetry-sender/message.h"
#include "internal/components/int/telemetry-sender/worker.h"
#include "internal/shared/transportconfig/transportconfig.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"

namespace tarvo::kinds::telemetry_sender {

// One per-call option: applied to the call before it starts.
using CallOption = std::function<void(grpc::ClientContext&)>;
using CallOptions = std::vector<CallOption>;

// What the dispatches of one client share.
struct GatewayAccess {
  logging::Logger log = logging::Nop();
  std::shared_ptr<marmalade::v1::TelemetryGateway::StubInterface> stub;
  // The per-call credentials, asked anew for every call.
  std::function<CallOptions()> auth_call_options;
  // Told of every failed call's status (token refresh on "jwt expired" or
  // Unauthenticated).
  std::function<void(const grpc::Status&)> handle_grpc_error;
};

// The options of one call: the credentials, then gzip when asked for.
CallOptions SendCallOptions(const GatewayAccess& access, bool gzip);

// The outcome of one call, before classification.
struct CallOutcome {
  bool ok = false;
  bool end_of_stream = false;  // a stream that ended with OK under a write
  bool has_status = false;     // status holds the call's gRPC status
  grpc::Status status;
  Error error{""};  // the failure when there is no gRPC status
};

class GrpcDispatch : public MessageDispatch {
 public:
  GrpcDispatch(GatewayAccess access, std::string source, bool gzip, std::chrono::nanoseconds ttl);
  virtual ~GrpcDispatch() = default;
  GrpcDispatch(const GrpcDispatch&) = delete;
  GrpcDispatch& operator=(const GrpcDispatch&) = delete;

  // Sends message as entry seq of the source within timeout, running
  // meanwhile (when it is set) once before it returns, as SendWhile says.
  virtual Status SendMessage(const Context& ctx, const types::TelemetryMessage* message, std::uint64_t seq,
                             std::chrono::nanoseconds timeout, const Meanwhile& meanwhile) = 0;
  Status SendMessage(const Context& ctx, const types::TelemetryMessage* message, std::uint64_t seq,
                     std::chrono::nanoseconds timeout) {
    return SendMessage(ctx, message, seq, timeout, Meanwhile{});
  }
  // Abandons the send in flight and the open stream, if any.
  virtual void CancelSend() = 0;

  Status Send(const Context& ctx, const telemetry_cache::Cacheable& item, std::chrono::nanoseconds timeout) override {
    return SendMessage(ctx, item.TelemetryMessage.get(), item.Seq, timeout, Meanwhile{});
  }
  Status SendWhile(const Context& ctx, const telemetry_cache::Cacheable& item, std::chrono::nanoseconds timeout,
                   const Meanwhile& meanwhile) override {
    return SendMessage(ctx, item.TelemetryMessage.get(), item.Seq, timeout, meanwhile);
  }
  void Cancel() override { CancelSend(); }
  void EncodeAhead(const types::TelemetryMessage& message) override { converter_.EncodeAhead(message); }
  bool BackoffRequired() override { return backoff_required_.load(); }
  std::int64_t LastSentPayloadSize() override { return last_sent_payload_size_.load(); }
  const std::string& source() const { return source_; }

 protected:
  // The wire message of the entry, with the source's meta; oversize and
  // unencodable entries fail without touching the flags.
  Status Prepare(const types::TelemetryMessage* message, std::uint64_t seq, marmalade::v1::TelemetryMessage& wire);
  // Logs and classifies the outcome; kind is "unary" or "stream".
  Status Classify(const CallOutcome& outcome, std::chrono::nanoseconds timeout, const char* kind);
  CallOptions Options() const { return SendCallOptions(access_, gzip_); }

  GatewayAccess access_;
  std::string source_;
  WireConverter converter_;
  bool gzip_;
  std::string ttl_text_;  // the "ttl" meta of every message
  // The wire message of the send in progress, kept from send to send so
  // that its buffers are reused (the send loop's only).
  marmalade::v1::TelemetryMessage wire_;
  std::atomic<bool> backoff_required_{false};
  std::atomic<std::int64_t> last_sent_payload_size_{0};
  bool suppress_sending_errors_ = false;  // the send loop's only
  bool told_oversize_ = false;            // the send loop's only
};

// One SendTelemetryMessage call per message.
//
// A send with work to do meanwhile starts its call, does the work while the
// call is on its way, and then waits for the answer on the dispatch's own
// completion queue, on the sending thread as a plain call would.
class UnaryDispatch : public GrpcDispatch {
 public:
  using GrpcDispatch::GrpcDispatch;
  using GrpcDispatch::SendMessage;
  ~UnaryDispatch() override;

  Status SendMessage(const Context& ctx, const types::TelemetryMessage* message, std::uint64_t seq,
                     std::chrono::nanoseconds timeout, const Meanwhile& meanwhile) override;
  void CancelSend() override;
  transportconfig::TxPolicy Policy() override { return transportconfig::TxPolicy::Unary; }

 private:
  // The call of wire with work to do while it is under way.
  grpc::Status CallWhile(grpc::ClientContext& call, const marmalade::v1::TelemetryMessage& wire,
                         marmalade::v1::TelemetryMessageAck& ack, const Meanwhile& meanwhile);

  grpc::CompletionQueue answers_;  // the send loop's only
  core::Mutex cancel_mu_;
  grpc::ClientContext* in_flight_ TARVO_GUARDED_BY(cancel_mu_) = nullptr;
};

// One SendTelemetry client stream for all the source's messages; a failed
// write replaces the stream, not the connection.
//
// A successful write has only handed the message to the transport, and the
// entry is then deleted as sent. Ending the call (Cancel, the worker's
// context, a broken connection) discards whatever the transport and the
// gateway had not yet read; on a healthy link that never happens for a send
// deadline: a write that the gateway's flow control holds past its deadline
// waits until the gateway reads on and then counts as sent. A write that
// fails past its deadline counts as ErrDeadlineExceeded and replaces the
// stream.
class StreamDispatch : public GrpcDispatch {
 public:
  using GrpcDispatch::GrpcDispatch;
  using GrpcDispatch::SendMessage;
  ~StreamDispatch() override;

  // A write waits for no answer: meanwhile runs before it.
  Status SendMessage(const Context& ctx, const types::TelemetryMessage* message, std::uint64_t seq,
                     std::chrono::nanoseconds timeout, const Meanwhile& meanwhile) override;
  void CancelSend() override;
  transportconfig::TxPolicy Policy() override { return transportconfig::TxPolicy::Stream; }
  // A backlog goes in bursts: every write of a burst but its last is left
  // in the transport's buffer (a buffer hint), so that the burst leaves in
  // a few large writes rather than one per message.
  bool SendsInBursts() override { return true; }
  void FollowedAtOnce(bool more) override { follows_ = more; }
  // A write left in the buffer that no write followed: the stream's
  // sending side is closed, which puts it out, and the stream ends (the
  // next send opens another).
  void Flush() override;

 private:
  struct Stream {
    std::shared_ptr<grpc::ClientContext> call;
    marmalade::v1::TelemetryStreamAck ack;
    std::unique_ptr<grpc::ClientWriterInterface<marmalade::v1::TelemetryMessage>> writer;
    CancelCallback hook;  // cancels the call when the sender's context ends
  };

  // Opens the stream within timeout; fails with "deadline exceeded opening
  // telemetry stream" when it does not open in time.
  Status OpenStream(const Context& ctx, std::chrono::nanoseconds timeout);
  // Cancels and finishes the current stream; returns its final status.
  grpc::Status CloseStream();
  // The current stream. Only the sending thread replaces it (under mu_), so
  // what this returns stays valid on that thread until it opens or closes a
  // stream itself; CancelSend reads it under mu_ from any thread.
  Stream* Current() TARVO_EXCLUDES(mu_);

  core::Mutex mu_;
  std::unique_ptr<Stream> stream_ TARVO_GUARDED_BY(mu_);
  std::atomic<bool> stream_dead_{false};
  core::Timer deadline_;
  bool follows_ = false;   // the next write is followed at once (the send loop's)
  bool buffered_ = false;  // the last write was left in the buffer (the send loop's)
};

}  // namespace tarvo::kinds::telemetry_sender
