/*
 * Delivers items to a receiver's client, over either a server-streaming or a bidirectional call.
 * Send reads the policy from the item's source, lets the concrete channel accept or refuse it, and
 * passes the item to a single serialized write that a timer or the end of the receiver can cut
 * short. For acknowledged delivery the sending thread then waits on the ack manager until
 * ProcessAckMessage, called from another thread, resolves the wait or it times out. On the
 * bidirectional channel Recv starts one reader task that feeds the inbound queue. Close ends that
 * task before it shuts off writes.
 */
#include "marmalade/receiver/channel.h"

#include <atomic>
#include <stop_token>
#include <utility>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/timer.h"

namespace tarvo::marmalade::receiver {

const ErrorKind ErrInvalidChannelPolicy("the receiver policy is invalid for the receiver channel");
const ErrorKind ErrForwardTimeout("timed out forwarding msg through receiver channel, require receiver to re-connect");

namespace pb = ::marmalade::v1;

namespace {

const ErrorKind ErrAckFailed("message ack was failed");
const ErrorKind ErrChannelClosedForWrites("receiver channel closed");

// A heartbeat goes out under the default policy.
const message::ReceiverPolicy kHeartbeatPolicy{};

}  // namespace

pb::TelemetryMessage TelemetryMessageWrapped::Unwrap() const {
  if (!TelemetryMessage) {
    pb::TelemetryMessage noop;
    noop.set_source(kNoopSource);
    noop.set_payload("{}");
    return noop;
  }
  // Stamps a copy, so the stored item stays unchanged and the time is that of this conversion,
  // just before the write.
  pb::TelemetryMessage out = *TelemetryMessage;
  (*out.mutable_meta())["t.gw.out"] = types::FromTimestamp(time::Now());
  return out;
}

void TelemetryMessageWrapped::TraceMessage(const Context& ctx, const char* traceName, const char* text,
                                           const Error* err) const {
  if (!IsTracable) {
    return;
  }
  auto log = logging::Extract(ctx).with({{"traceName", traceName}, {"dbg.trace", true}});
  if (TelemetryMessage) {
    log = log.with({{"msgID", TelemetryMessage->uid()}, {"seq", TelemetryMessage->seq()}});
  }
  if (err != nullptr) {
    log = log.with({{"error", err->what()}});
  }
  log.info(text);
}

namespace {

// The delivery logic both channels share; they differ in their validation,
// their wire form and their inbound side.
class DefaultChannel : public ReceiverChannel {
 public:
  // Resolves the waiter that sendUnary registered. sendUnary blocks its own thread meanwhile, so
  // the ack has to arrive on another one.
  Status ProcessAckMessage(const Context& ctx, const pb::ReceiverStreamMessage& ack) override {
    return ackManager_.ProcessAckMessage(ctx, &ack);
  }

  std::optional<ReceiverChannelError> Send(const Context& ctx, TelemetryMessageWrapped item) override {
    const auto log = logging::Extract(ctx);
    // A heartbeat has no source from which a policy could be read.
    const auto policy =
        item.TelemetryMessage ? message::ExtractReceiverPolicy(log, item.TelemetryMessage->source()) : kHeartbeatPolicy;
    // Refusal is permanent: the policy comes from the source, so sending the item again on this
    // channel would fail the same way.
    if (!ValidatePolicy(ctx, policy)) {
      const Error err(ErrInvalidChannelPolicy);
      item.TraceMessage(ctx, "ReceiverPolicyError", "Receiver policy was invalid", &err);
      return ReceiverChannelError{err, true};
    }
    if (policy.DeliveryPolicy == message::kPolicyFireAndForget) {
      return sendFireAndForget(ctx, item);
    }
    if (policy.DeliveryPolicy == message::kPolicyUnary) {
      return sendUnary(ctx, item, policy.Timeout);
    }
    // Only the bidirectional channel gets this far, as the other one refuses everything but
    // fire-and-forget above. The item is not written, and the caller sees a warning in the log but
    // no error.
    log.warn(policy.DeliveryPolicy == message::kPolicyStream ? "Unsupported stream delivery policy provided"
                                                             : "Unsupported delivery policy provided from source",
             {{"deliveryPolicy", policy.DeliveryPolicy}});
    return std::nullopt;
  }

 protected:
  // No write reaches the stream from now on; waits for one under way (which
  // the end of the receiver's context has ended).
  void closeWrites() {
    const core::MutexLock lock(channelLock_);
    writesClosed_ = true;
  }
  // Writes the item's wire form to the client's stream.
  virtual Status write(const TelemetryMessageWrapped& item) = 0;
  // Ends the client's call.
  virtual void cancel() = 0;

 private:
  // The flag is kept apart from the status because a write ended by the timer fails like any other
  // write; the status alone would not tell the two cases apart.
  struct Written {
    Status status;
    bool timedOut = false;
  };

  // One write at a time; when the client has not taken it within limit, or
  // the receiver ends meanwhile, the call is ended so that the write returns.
  Written forward(const Context& ctx, const TelemetryMessageWrapped& item, std::chrono::nanoseconds limit) {
    logging::Extract(ctx).debug("Forwarding msg through channel");
    const core::MutexLock lock(channelLock_);
    // A stream ended for a write that timed out stays so: a write queued
    // behind that one (a heartbeat beside a delivery) reports the same cause.
    if (cutOff_) {
      return {Fail(Error(ErrForwardTimeout)), true};
    }
    if (writesClosed_) {
      return {Fail(Error(ErrChannelClosedForWrites)), false};
    }
    // Set by the timer's callback while this thread is blocked in write. Shared ownership keeps
    // the flag valid for as long as the callback exists.
    auto timedOut = std::make_shared<std::atomic<bool>>(false);
    core::Timer timer(std::chrono::duration_cast<core::Timer::Clock::duration>(limit), [this, timedOut] {
      // Must come before cancel(), which makes the blocked write return; in the other order this
      // thread could read false and report a plain write error.
      timedOut->store(true);
      cancel();
    });
    // If the context has already ended, the callback runs at once in this constructor, and the
    // write below then fails instead of blocking.
    const std::stop_callback onEnd(ctx.stop_token(), [this] { cancel(); });
    Written out{write(item)};
    timer.stop();
    // A write that succeeded just as the timer fired still counts as timed out, because the
    // callback also ends the call.
    out.timedOut = timedOut->load();
    // Cannot clear an earlier cut-off: forward returns at the top once the flag is set.
    cutOff_ = out.timedOut;
    return out;
  }

  // Tests the outcomes in a fixed order, because a timeout and an ended receiver both also make
  // the write fail. The timeout comes first, then the cancellation, which is no error, and only
  // then a failure of the stream itself. Both errors are permanent, since the stream cannot be
  // used further.
  std::optional<ReceiverChannelError> sendFireAndForget(const Context& ctx, const TelemetryMessageWrapped& item) {
    item.TraceMessage(ctx, "SendingMessageFF", "Sending message to receiver channel");
    const auto written = forward(ctx, item, kDefaultFireForgetTimeout);
    if (written.timedOut) {
      const Error err(ErrForwardTimeout);
      item.TraceMessage(ctx, "SendingMessageFFError", "Timedout sending message to receiver channel", &err);
      return ReceiverChannelError{err, true};
    }
    if (ctx.done()) {
      item.TraceMessage(ctx, "SendingMessageFF", "Cancelled");
      return std::nullopt;
    }
    if (!written.status) {
      item.TraceMessage(ctx, "SendingMessageFFError", "Sending message to receiver channel error",
                        &written.status.error());
      return ReceiverChannelError{written.status.error(), true};
    }
    item.TraceMessage(ctx, "SendingMessageFF", "Sent message to receiver channel");
    return std::nullopt;
  }

  // Registers a waiter, writes the item and blocks until the ack, the timeout or the end of the
  // context. It takes the address of the contained message, so the item must not be a heartbeat.
  // The item is a copy, so marking it ackable does not affect the caller's.
  std::optional<ReceiverChannelError> sendUnary(const Context& ctx, TelemetryMessageWrapped item,
                                                std::chrono::nanoseconds limit) {
    const auto log = logging::Extract(ctx);
    item.IsAckable = true;
    item.TraceMessage(ctx, "SendingMessageUnary", "Sending ackable message to receiver channel");
    // The waiter exists before the write starts: a client that answers at
    // once finds it.
    auto waiter = ackManager_.WaitForAck(ctx, &*item.TelemetryMessage, limit);
    // Nothing has been written yet and the stream is intact, so the receiver may go on.
    if (!waiter) {
      item.TraceMessage(ctx, "SendingMessageUnaryError", "Waiting message acknowledgement error", &waiter.error());
      return ReceiverChannelError{waiter.error(), false};
    }
    const auto written = forward(ctx, item, limit);
    log.debug("Forward message channel returned",
              {{"forwardError", written.status ? std::string("<nil>") : written.status.error().what()}});
    // A timeout is left to the next check: it must be reported as permanent even when the receiver
    // ends at the same moment.
    if (ctx.done() && !written.timedOut) {
      item.TraceMessage(ctx, "SendingMessageUnary", "Cancelled");
      return std::nullopt;
    }
    if (written.timedOut || !written.status) {
      // A client that does not take the write in time is reported like one that does not
      // acknowledge, whereas fire-and-forget reports ErrForwardTimeout.
      const Error err = written.timedOut ? Error(ackmanager::ErrAckTimeout) : written.status.error();
      item.TraceMessage(ctx, "SendingMessageUnaryError", "Sending ackable message to receiver channel error", &err);
      return ReceiverChannelError{err, true};
    }
    item.TraceMessage(ctx, "SendingMessageUnary", "Ackable message sent to receiver and start waiting for acknowledgement");
    // An empty result is treated as the end of the wait without an answer, not as a nack.
    const auto result = (*waiter)->receive(ctx);
    if (!result) {
      item.TraceMessage(ctx, "SendingMessageUnary", "Cancelled");
      return std::nullopt;
    }
    if (result->IsAcked) {
      item.TraceMessage(ctx, "SendingMessageUnary", "Ackable message has been accepted by receiver");
      return std::nullopt;
    }
    log.info("Message ack was failed.");
    // Stands in when the nack carries no cause of its own.
    Error err(ErrAckFailed);
    if (result->AckError) {
      err = result->AckError->Err;
      log.warn("Message ack was failed due to the reason", {{"error", err.what()}});
    }
    item.TraceMessage(ctx, "SendingMessageUnaryError", "Ackable message Nacked", &err);
    // Checked before NoRetry, so a missing answer stops the receiver whatever that flag says,
    // while a nack from a responsive client does not.
    if (result->AckError && result->AckError->ErrorType == ackmanager::kTimeout) {
      item.TraceMessage(ctx, "SendingMessageUnaryError", "Wait ack message timed out.", &err);
      return ReceiverChannelError{err, true};
    }
    // A plain nack returns a non-permanent error, so the item may be sent again. With NoRetry set,
    // the caller gets nullopt, the same as after an ack, and the item is finished.
    if (!result->NoRetry) {
      item.TraceMessage(ctx, "SendingMessageUnaryError", "Ackable message nacked and retrying", &err);
      return ReceiverChannelError{err, false};
    }
    log.info("Message ack was failed but doesn't require retry");
    item.TraceMessage(ctx, "SendingMessageUnaryError", "Ackable message nacked with no retry", &err);
    return std::nullopt;
  }

  // Held for the whole of a blocking write. cancel() is what unblocks that write and so runs while
  // the lock is held; an override must never take it.
  core::Mutex channelLock_;
  // Set by the write that timed out and never reset; each later write then fails at once without
  // touching the stream.
  bool cutOff_ TARVO_GUARDED_BY(channelLock_) = false;
  bool writesClosed_ TARVO_GUARDED_BY(channelLock_) = false;
  ackmanager::MemoryAckManager ackManager_;
};

// Has no inbound side, so Recv returns a null queue and Close has no reader to end; it only waits
// for a write under way and bars further ones.
class ServerStreamChannel final : public DefaultChannel {
 public:
  explicit ServerStreamChannel(std::shared_ptr<TelemetryChannel> stream) : stream_(std::move(stream)) {}

  InboundQueue Recv(const Context&) override { return nullptr; }
  void Close() override { closeWrites(); }

  // Unary delivery needs an ack from the client, and this kind of call has no way to carry one
  // back.
  bool ValidatePolicy(const Context& ctx, const message::ReceiverPolicy& policy) override {
    if (policy.DeliveryPolicy == message::kPolicyFireAndForget) {
      return true;
    }
    logging::Extract(ctx).warn("Provided delivery policy is invalid for the non stream channel",
                               {{"deliveryPolicy", policy.DeliveryPolicy}});
    return false;
  }

 protected:
  Status write(const TelemetryMessageWrapped& item) override { return stream_->Send(item.Unwrap()); }
  void cancel() override { stream_->Cancel(); }

 private:
  const std::shared_ptr<TelemetryChannel> stream_;
};

class BidiStreamChannel final : public DefaultChannel {
 public:
  explicit BidiStreamChannel(std::shared_ptr<TelemetryStreamChannel> stream) : stream_(std::move(stream)) {}
  // Makes sure that the reader has ended before the members go. After an explicit Close this
  // second one does not cancel the stream again, because closed_ is already set.
  ~BidiStreamChannel() override { Close(); }

  void Close() override {
    bool reading = false;
    {
      // Once only: after the first the call may be gone.
      const core::MutexLock lock(recvLock_);
      // True just for the first Close, and only if Recv was called before it.
      reading = inbound_ != nullptr && !closed_;
      closed_ = true;
    }
    if (reading) {
      // The reader waits in the stream's read: end the call first.
      stream_->Cancel();
    }
    // Done without recvLock_, so a concurrent Recv is not held up while the reader ends.
    reader_.stop();
    closeWrites();
  }

  InboundQueue Recv(const Context& ctx) override {
    const core::MutexLock lock(recvLock_);
    // A stream has one reader and one queue. Later calls get the same queue, and their context is
    // ignored: the reader keeps the first one.
    if (inbound_) {
      return inbound_;
    }
    inbound_ = std::make_shared<core::Channel<pb::ReceiverStreamMessage>>(0);
    // After Close no reader may start. The closed queue tells the consumer at once that nothing
    // will come.
    if (closed_) {
      inbound_->close();
      return inbound_;
    }
    // The reader gets its own shares of the queue and the stream, so it uses neither this object
    // nor the guarded inbound_ field.
    auto queue = inbound_;
    auto stream = stream_;
    const auto spawned = reader_.spawn("rx-reader", [ctx, queue, stream](const Context&) {
      const auto log = logging::Extract(ctx);
      while (true) {
        auto msg = stream->Recv();
        if (!msg) {
          log.warn("got error, exiting", {{"error", msg.error().what()}});
          break;
        }
        log.debug("Message received from stream receiver", {{"msg", msg->ShortDebugString()}});
        // Fails when the context ends while the message waits for a consumer; the message is then
        // dropped and reading stops.
        if (!queue->send(ctx, std::move(*msg))) {
          log.info("stream channel context has closed, exiting");
          break;
        }
      }
      // Reached from both exits of the loop, so a consumer learns of the end however it came.
      queue->close();
    });
    if (!spawned) {
      logging::Extract(ctx).error("failed to start the stream reader", {{"error", spawned.error().what()}});
      // With no reader running, nobody else would close the queue, and a consumer would wait on it
      // without end.
      inbound_->close();
    }
    return inbound_;
  }

  // Accepts even policies that Send does not support; those end there in a warning instead of
  // stopping the receiver.
  bool ValidatePolicy(const Context&, const message::ReceiverPolicy&) override { return true; }

 protected:
  Status write(const TelemetryMessageWrapped& item) override {
    pb::TelemetryStreamMessage out;
    // This wire form has a heartbeat of its own, so the noop message that Unwrap makes for the
    // server-streaming call is not used here.
    if (item.IsHeartbeat()) {
      out.mutable_heartbeat();
    } else {
      *out.mutable_message() = item.Unwrap();
      // Tells the client whether an answer is expected; sendUnary sets the flag on its copy before
      // the write.
      out.set_isackable(item.IsAckable);
    }
    return stream_->Send(out);
  }
  void cancel() override { stream_->Cancel(); }

 private:
  const std::shared_ptr<TelemetryStreamChannel> stream_;
  core::Mutex recvLock_;
  InboundQueue inbound_ TARVO_GUARDED_BY(recvLock_);
  // Stays set after the first Close, which keeps a later Recv from starting a reader on a call
  // that may be gone.
  bool closed_ TARVO_GUARDED_BY(recvLock_) = false;
  core::TaskGroup reader_;
};

}  // namespace

std::shared_ptr<ReceiverChannel> NewServerStreamChannel(std::shared_ptr<TelemetryChannel> stream) {
  return std::make_shared<ServerStreamChannel>(std::move(stream));
}

std::shared_ptr<ReceiverChannel> NewBidiStreamChannel(std::shared_ptr<TelemetryStreamChannel> stream) {
  return std::make_shared<BidiStreamChannel>(std::move(stream));
}

}  // namespace tarvo::marmalade::receiver
