#include "internal/components/int/telemetry-sender/dispatch.h"

#include <grpcpp/grpcpp.h>

#include <utility>

#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib/duration/duration.h"
#include "internal/components/int/telemetry-sender/message.h"
#include "internal/shared/networker/grpc_networker.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

constexpr const char* kNoReceiver = "no receiver registered for this source";
// The longest a stream ended to put out its buffer waits for the gateway.
constexpr auto kFlushLimit = std::chrono::seconds(5);

Error StatusError(const grpc::Status& status) {
  return Errorf("rpc error: code = {} desc = {}", networker::CodeName(status.error_code()), status.error_message());
}

CallOutcome TimedOut() {
  CallOutcome outcome;
  outcome.has_status = true;
  outcome.status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "non-GRPC deadline timeout");
  return outcome;
}

CallOutcome FromStatus(const grpc::Status& status) {
  CallOutcome outcome;
  if (status.ok()) {
    outcome.ok = true;
  } else {
    outcome.has_status = true;
    outcome.status = status;
  }
  return outcome;
}

CallOutcome FromError(Error error) {
  CallOutcome outcome;
  outcome.error = std::move(error);
  return outcome;
}

// Frees the payload of the kept wire message when a send ends, so that a
// large one is not held until the next send.
struct PayloadRelease {
  marmalade::v1::TelemetryMessage& wire;
  ~PayloadRelease() { std::string().swap(*wire.mutable_payload()); }
};

// Runs a send's meanwhile work once: where the send calls it, or as the send
// returns when it ended before that.
class MeanwhileOnce {
 public:
  explicit MeanwhileOnce(const MessageDispatch::Meanwhile& fn) : fn_(fn) {}
  ~MeanwhileOnce() { operator()(); }
  MeanwhileOnce(const MeanwhileOnce&) = delete;
  MeanwhileOnce& operator=(const MeanwhileOnce&) = delete;
  void operator()() {
    if (fn_ && !done_) {
      done_ = true;
      fn_();
    }
  }

 private:
  const MessageDispatch::Meanwhile& fn_;
  bool done_ = false;
};

// Puts the context's outgoing metadata and the options on a call.
Status PrepareCall(const Context& ctx, grpc::ClientContext& call, const CallOptions& options) {
  if (auto applied = ctxmeta::ApplyOutgoing(ctx, call); !applied) {
    return applied;
  }
  for (const auto& option : options) {
    option(call);
  }
  return Ok();
}

}  // namespace

CallOptions SendCallOptions(const GatewayAccess& access, bool gzip) {
  CallOptions options = access.auth_call_options ? access.auth_call_options() : CallOptions{};
  if (gzip) {
    options.emplace_back([](grpc::ClientContext& call) { call.set_compression_algorithm(GRPC_COMPRESS_GZIP); });
  }
  return options;
}

GrpcDispatch::GrpcDispatch(GatewayAccess access, std::string source, bool gzip, std::chrono::nanoseconds ttl)
    : access_(std::move(access)),
      source_(std::move(source)),
      converter_(source_),
      gzip_(gzip),
      ttl_text_(duration::Format(ttl)) {}

Status GrpcDispatch::Prepare(const types::TelemetryMessage* message, std::uint64_t seq,
                             marmalade::v1::TelemetryMessage& wire) {
  if (auto converted = converter_.Convert(message, wire); !converted) {
    return Fail(Error(converted.error().what(), Error(ErrMessageUnsendable)));
  }
  wire.set_seq(seq);
  (*wire.mutable_meta())["ttl"] = ttl_text_;
  if (const std::size_t size = EstimateSize(wire); size > kMaxMessageSize) {
    // Dropped (and counted) by the caller; told once per source, as the
    // topic then never reaches the platform.
    if (!std::exchange(told_oversize_, true)) {
      access_.log.warn("telemetry message larger than the uplink takes; dropped",
                       {{"source", source_}, {"size", size}, {"limit", kMaxMessageSize}});
    }
    return Fail(MessageOversizeError());
  }
  return Ok();
}

Status GrpcDispatch::Classify(const CallOutcome& outcome, std::chrono::nanoseconds timeout, const char* kind) {
  const auto& log = access_.log;
  const std::string prefix = std::string(kind) + " send failed; ";
  if (outcome.ok) {
    if (suppress_sending_errors_) {
      log.info("message send successful", {{"source", source_}});
    }
    suppress_sending_errors_ = false;
    backoff_required_ = false;
    return Ok();
  }
  if (outcome.end_of_stream) {
    const Error eof("EOF");
    if (!suppress_sending_errors_) {
      log.error(prefix + "EOF", {{"err", eof}, {"source", source_}});
    }
    backoff_required_ = true;
    suppress_sending_errors_ = true;
    return Fail(eof);
  }
  if (!outcome.has_status) {
    log.error(prefix + "unknown error", {{"err", outcome.error}, {"source", source_}});
    backoff_required_ = true;
    return Fail(outcome.error);
  }
  const grpc::Status& status = outcome.status;
  if (access_.handle_grpc_error) {
    access_.handle_grpc_error(status);
  }
  const auto code = static_cast<int>(status.error_code());
  switch (status.error_code()) {
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      log.debug(prefix + "deadline exceeded",
                {{"code", code}, {"deadline", duration::Format(timeout)}, {"source", source_}});
      return Fail(ErrDeadlineExceeded);
    case grpc::StatusCode::FAILED_PRECONDITION:
      log.warn(prefix + "no receiver registered", {{"code", code}, {"source", source_}});
      backoff_required_ = true;
      return Fail(StatusError(status));
    case grpc::StatusCode::UNAVAILABLE:
      log.error(prefix + "the gateway was unavailable", {{"code", code}, {"source", source_}});
      backoff_required_ = true;
      return Fail(StatusError(status));
    default:
      break;
  }
  if (!suppress_sending_errors_) {
    if (status.error_message() == kNoReceiver) {
      log.warn(prefix + "no receiver", {{"code", code}, {"source", source_}});
    } else {
      log.error(prefix + "unknown gRPC error",
                {{"code", code}, {"err", Error(status.error_message())}, {"source", source_}});
    }
  }
  backoff_required_ = true;
  suppress_sending_errors_ = true;
  return Fail(StatusError(status));
}

// ---------------------------------------------------------------------------

UnaryDispatch::~UnaryDispatch() {
  // Every call's answer was taken by its send: nothing is left to drain but
  // the shutdown itself.
  answers_.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (answers_.Next(&tag, &ok)) {
  }
}

grpc::Status UnaryDispatch::CallWhile(grpc::ClientContext& call, const marmalade::v1::TelemetryMessage& wire,
                                      marmalade::v1::TelemetryMessageAck& ack, const Meanwhile& meanwhile) {
  grpc::Status status;
  auto answer = access_.stub->PrepareAsyncSendTelemetryMessage(&call, wire, &answers_);
  answer->StartCall();
  answer->Finish(&ack, &status, &call);
  meanwhile();
  // The call's only completion; it comes whatever the call's end (answer,
  // deadline, cancel), and the queue is not shut down while a send runs.
  void* tag = nullptr;
  bool ok = false;
  if (!answers_.Next(&tag, &ok)) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "the dispatch is going");
  }
  return status;
}

Status UnaryDispatch::SendMessage(const Context& ctx, const types::TelemetryMessage* message, std::uint64_t seq,
                                  std::chrono::nanoseconds timeout, const Meanwhile& meanwhile) {
  MeanwhileOnce once(meanwhile);
  marmalade::v1::TelemetryMessage& wire = wire_;
  const PayloadRelease release{wire};
  if (auto prepared = Prepare(message, seq, wire); !prepared) {
    return prepared;
  }
  backoff_required_ = false;
  CallOutcome outcome;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    outcome = TimedOut();
    backoff_required_ = true;
  } else if (ctx.done()) {
    outcome = FromError(ctx.status().error());
  } else {
    grpc::ClientContext call;
    if (auto prepared_call = PrepareCall(ctx, call, Options()); !prepared_call) {
      outcome = FromError(prepared_call.error());
    } else {
      std::atomic<bool> timed_out{false};
      std::atomic<bool> cancelled{false};
      {
        const core::MutexLock lock(cancel_mu_);
        in_flight_ = &call;
      }
      grpc::Status status;
      {
        core::Timer deadline(timeout, [&] {
          timed_out = true;
          call.TryCancel();
        });
        auto hook = ctx.on_cancel([&] {
          cancelled = true;
          call.TryCancel();
        });
        marmalade::v1::TelemetryMessageAck ack;
        if (meanwhile) {
          status = CallWhile(call, wire, ack, [&] { once(); });
        } else {
          status = access_.stub->SendTelemetryMessage(&call, wire, &ack);
        }
        deadline.stop();
      }
      {
        const core::MutexLock lock(cancel_mu_);
        in_flight_ = nullptr;
      }
      if (status.ok()) {
        outcome = FromStatus(status);
      } else if (timed_out) {
        outcome = TimedOut();
        backoff_required_ = true;
      } else if (cancelled || ctx.done()) {
        outcome = FromError(Error(core::ErrCanceled));
      } else {
        outcome = FromStatus(status);
      }
    }
  }
  last_sent_payload_size_ = outcome.ok ? static_cast<std::int64_t>(wire.payload().size()) : 0;
  return Classify(outcome, timeout, "unary");
}

void UnaryDispatch::CancelSend() {
  const core::MutexLock lock(cancel_mu_);
  if (in_flight_ != nullptr) {
    in_flight_->TryCancel();
  }
}

// ---------------------------------------------------------------------------

StreamDispatch::~StreamDispatch() {
  deadline_.stop();
  if (Stream* current = Current(); current != nullptr) {
    current->call->TryCancel();
    CloseStream();
  }
}

StreamDispatch::Stream* StreamDispatch::Current() {
  const core::MutexLock lock(mu_);
  return stream_.get();
}

Status StreamDispatch::OpenStream(const Context& ctx, std::chrono::nanoseconds timeout) {
  auto stream = std::make_unique<Stream>();
  stream->call = std::make_shared<grpc::ClientContext>();
  if (auto prepared = PrepareCall(ctx, *stream->call, Options()); !prepared) {
    access_.log.error("stream message send failed: couldn't create message stream",
                      {{"err", prepared.error()}, {"source", source_}});
    return prepared;
  }
  auto call = stream->call;
  stream->hook = ctx.on_cancel([call] { call->TryCancel(); });
  Stream& opening = *stream;
  {
    const core::MutexLock lock(mu_);
    stream_ = std::move(stream);
    stream_dead_ = false;
  }
  access_.log.trace("stream sender worker opening new stream", {{"source", source_}});
  std::atomic<bool> timed_out{false};
  if (timeout <= std::chrono::nanoseconds::zero()) {
    timed_out = true;
  } else {
    deadline_.reset(timeout, [&timed_out, call] {
      timed_out = true;
      call->TryCancel();
    });
    opening.writer = access_.stub->SendTelemetry(call.get(), &opening.ack);
    deadline_.stop();
  }
  if (timed_out) {
    call->TryCancel();
    CloseStream();
    return Fail("deadline exceeded opening telemetry stream");
  }
  if (opening.writer == nullptr) {
    const Error failed("no stream was opened");
    access_.log.error("stream message send failed: couldn't create message stream",
                      {{"err", failed}, {"source", source_}});
    CloseStream();
    return Fail(failed);
  }
  return Ok();
}

grpc::Status StreamDispatch::CloseStream() {
  buffered_ = false;  // what was buffered goes with the stream
  std::unique_ptr<Stream> stream;
  {
    const core::MutexLock lock(mu_);
    stream = std::move(stream_);
    stream_dead_ = true;
  }
  if (stream == nullptr) {
    return grpc::Status::OK;
  }
  stream->hook.reset();
  if (stream->writer == nullptr) {
    return grpc::Status(grpc::StatusCode::CANCELLED, "stream was not opened");
  }
  return stream->writer->Finish();
}

Status StreamDispatch::SendMessage(const Context& ctx, const types::TelemetryMessage* message, std::uint64_t seq,
                                   std::chrono::nanoseconds timeout, const Meanwhile& meanwhile) {
  if (meanwhile) {
    meanwhile();
  }
  marmalade::v1::TelemetryMessage& wire = wire_;
  const PayloadRelease release{wire};
  if (auto prepared = Prepare(message, seq, wire); !prepared) {
    return prepared;
  }
  Stream* current = Current();
  if (current == nullptr || stream_dead_) {
    if (current != nullptr) {
      current->call->TryCancel();
      CloseStream();
    }
    if (auto opened = OpenStream(ctx, timeout); !opened) {
      backoff_required_ = true;
      last_sent_payload_size_ = 0;
      return opened;
    }
    current = Current();
  }
  CallOutcome outcome;
  auto call = current->call;
  if (timeout <= std::chrono::nanoseconds::zero()) {
    // Nothing was written, so the stream and what it carries stay as they are.
    outcome = TimedOut();
    backoff_required_ = true;
    last_sent_payload_size_ = 0;
    return Classify(outcome, timeout, "stream");
  }
  // The deadline does not cancel the write. A write waits only while the
  // gateway's flow control holds it (a slow reader) or while a stalled
  // connection is still taken for alive; cancelling the call then would
  // discard every earlier message the transport still held, each of them
  // already reported sent. A slow gateway's write ends when it reads on, a
  // dead connection's when keepalive gives it up; the worker's context and
  // Cancel still end the call at once.
  const auto started = core::Timer::Clock::now();
  const bool hinted = std::exchange(follows_, false);
  const bool written =
      current->writer->Write(wire, hinted ? grpc::WriteOptions().set_buffer_hint() : grpc::WriteOptions());
  const bool timed_out = core::Timer::Clock::now() - started >= timeout;
  if (written) {
    outcome.ok = true;
    buffered_ = hinted;
  } else if (timed_out && !stream_dead_ && !ctx.done()) {
    outcome = TimedOut();
    backoff_required_ = true;
    call->TryCancel();
    CloseStream();
  } else if (ctx.done()) {
    outcome = FromError(ctx.status().error());
    call->TryCancel();
    CloseStream();
  } else {
    // The write found the stream ended: its final status tells why.
    const bool cancelled_here = stream_dead_;
    const grpc::Status final_status = CloseStream();
    if (cancelled_here) {
      outcome = FromError(Error(core::ErrCanceled));
    } else if (final_status.ok()) {
      outcome.end_of_stream = true;
    } else {
      outcome = FromStatus(final_status);
    }
  }
  last_sent_payload_size_ = outcome.ok ? static_cast<std::int64_t>(wire.payload().size()) : 0;
  return Classify(outcome, timeout, "stream");
}

void StreamDispatch::Flush() {
  if (!std::exchange(buffered_, false)) {
    return;
  }
  Stream* current = Current();
  if (current == nullptr || stream_dead_) {
    return;
  }
  access_.log.trace("stream sender worker ending its stream to put out what it buffered", {{"source", source_}});
  // The gateway answers the closed sending side once it has read it all;
  // one that does not within the limit is given up, as a stalled stream.
  auto call = current->call;
  deadline_.reset(kFlushLimit, [call] { call->TryCancel(); });
  (void)current->writer->WritesDone();
  const grpc::Status status = CloseStream();
  deadline_.stop();
  if (!status.ok()) {
    access_.log.debug("stream ended to put out its buffer failed",
                      {{"code", static_cast<int>(status.error_code())}, {"source", source_}});
  }
}

void StreamDispatch::CancelSend() {
  const core::MutexLock lock(mu_);
  stream_dead_ = true;
  if (stream_ != nullptr) {
    stream_->call->TryCancel();
  }
}

}  // namespace tarvo::kinds::telemetry_sender
