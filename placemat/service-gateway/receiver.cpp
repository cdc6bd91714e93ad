// The receiver stream: one registration from its start to its end.
#include <fmt/core.h>

#include <string>
#include <utility>
#include <variant>

#include "corelib-shared/ctxmeta/grpc.h"
#include "placemat/service-gateway/relay.h"
#include "placemat/service-gateway/stream_loop.h"

namespace tarvo::placemat::service_gateway {

// A configured admit takes the place of the default entirely, the options' base context included;
// its error status is passed on unchanged.
std::expected<Context, grpc::Status> Admit(const RelayOptions& options, grpc::CallbackServerContext* call) {
  if (options.admit) {
    return options.admit(call);
  }
  return ctxmeta::NewIncomingContext(options.base, *call);
}

// The status becomes an error on the span only when it is not OK, so a normal end leaves none.
void EndSpan(tracer::Span& span, const grpc::Status& status) {
  if (!status.ok()) {
    span.RecordError(Status(std::unexpected(Error(status.error_message()))));
  }
  span.End();
}

namespace {

using HupOffer = std::shared_ptr<Handoff<std::string>>;
using RequestsOffer = std::shared_ptr<Handoff<pb::ServiceRequests>>;
using ChunksOffer = std::shared_ptr<Handoff<pb::ServiceRequestChunks>>;
using CancellationsOffer = std::shared_ptr<Handoff<pb::RequestCancellations>>;
using Given = std::variant<HupOffer, RequestsOffer, ChunksOffer, CancellationsOffer>;

// Declared ahead because the base class takes the stream itself as a template argument.
class ReceiverStream;
using ReceiverBase = BidiLoop<ReceiverStream, pb::ResponseChannelMessage, pb::RequestChannelMessage, Given>;

// Serves a record's hang-up into the stream: a reason sent on it is taken
// once the stream has taken it, within kHangUpLimit of the stream's own wait.
template <class Stream>
void ServeHangUp(Channel<std::string>& hup, std::weak_ptr<Stream> stream) {
  // The handler holds the stream weakly: the stream owns the record and the record this channel,
  // so a strong reference would keep all three alive for good. A stream already gone counts as a
  // reason not taken.
  hup.serve(
      [stream = std::move(stream)](std::string reason) {
        auto to = stream.lock();
        if (to == nullptr) {
          return false;
        }
        auto offer = std::make_shared<Handoff<std::string>>(std::move(reason));
        if (!to->Give(typename Stream::Event(Given(offer)))) {
          return false;
        }
        // Let go before the wait, so that a stream which ends meanwhile is not kept alive by the
        // one hanging it up.
        to.reset();
        return offer->Await(kHangUpLimit);
      },
      [] {});
}

// Serves a record's offers into the stream: each is posted to the stream's
// steps at once, and its giver waits for the outcome (Feed).
template <class T, class Stream>
void ServeOffers(OfferChannel<T>& channel, std::weak_ptr<Stream> stream) {
  // Unlike a hang-up, the handler does not wait: true means only that the offer was posted to the
  // stream. Whether the stream takes it is settled later, on the offer itself.
  channel.serve(
      [stream = std::move(stream)](std::shared_ptr<Handoff<T>> offer) {
        auto to = stream.lock();
        return to != nullptr && to->Give(typename Stream::Event(Given(std::move(offer))));
      },
      [] {});
}

// Relays between one connected receiver and the callers. Start enters the record in the table;
// offers made on the record's channels then arrive as Given events and are written to the
// receiver, while messages read from it are handed to the calls they answer. A Handle that returns
// a status ends the stream, and Leave undoes the registration.
class ReceiverStream final : public ReceiverBase {
 public:
  // The start registers, and may wait to hang up the old receiver of the
  // key under the table's writer lock.
  static constexpr bool kStartsOnLane = true;

  ReceiverStream(StreamHost& host, Context ctx, const RelayOptions& options)
      : ReceiverBase(host, std::move(ctx)),
        tables_(options.tables),
        storage_(options.storage),
        tracing_(options.tracing),
        log_(options.log.with({{"service", "ServiceReceiver"}, {"rpc", "RegisterReceiver"}})) {}

  void Start() {
    auto [traced, span] = tracing_->StartSpan(ctx(), "RegisterReceiver");
    // Set before the first possible End, because Leave ends this span even when the registration
    // was refused.
    span_ = span;
    auto info = getInfoFromContext(ctx());
    if (!info) {
      log_.warn("unable to extract call-context metadata from incoming", {{"error", info.error()}});
      End({grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"});
      return;
    }
    key_ = std::move(*info);
    log_ = log_.with({{"callsign", key_.callsign}, {"project", key_.project}, {"subsystem", key_.subsystem}});
    record_ = std::make_shared<connectedReceiverRecord>();
    // The channels are served before Register puts the record in the table, since from then on
    // others can find it and send on them.
    ServeHangUp(*record_->hup, Weak());
    ServeOffers(*record_->requests, Weak());
    ServeOffers(*record_->requestChunks, Weak());
    ServeOffers(*record_->cancellations, Weak());
    if (auto refused = Register(); !refused.ok()) {
      End(std::move(refused));
      return;
    }
    // Set only after the record is in the table, so that a refused stream does not try to remove
    // it or its storage entry in Leave.
    registered_ = true;
    storage_->Add(key_.project, key_.callsign);
    log_.debug("registered receiver");
    // The reads are the call's own completions; the span covers them.
    auto [reading, rxSpan] = tracing_->StartSpan(traced, "rx thread");
    rxSpan_ = rxSpan;
    // Asks for one message; Handle asks for the next when it is done with that one.
    ReadNext();
    RestartHeartbeat();
    RestartWatchdog();
  }

  void ContextEnded() { End(grpc::Status::OK); }

  void Leave(const grpc::Status& status) {
    if (registered_) {
      rxSpan_->End();
      // Whoever hung the stream up holds the receivers' write lock while waiting for "done".
      // Taking the lock here would leave both sides waiting until a limit ran out, so this branch
      // removes the entry without it.
      if (hungUp_) {
        tables_->RemoveHungUpReceiver(key_, record_.get());
      } else {
        core::WriterLock lock(tables_->connectedReceiversLock);
        tables_->RemoveReceiverLocked(key_, record_.get());
      }
      (void)storage_->Remove(key_.project, key_.callsign);
      log_.debug("unregistered receiver");
      // Whoever hung the stream up waits for "done"; a stream that ends on
      // its own has nobody to tell, and waits for nobody.
      if (hungUp_) {
        // Bounded, because the other side may have stopped waiting already. The entry is removed
        // before this, so that a replacement woken by "done" no longer finds the old receiver.
        auto [bounded, cancel] = WithTimeout(Context::Background(), kDoneOfferLimit);
        (void)record_->hupDone->send(bounded, std::string(kHangUpDone));
        cancel();
      }
    }
    EndSpan(*span_, status);
  }

  std::optional<grpc::Status> Handle(Read& read) {
    // No message means the reads have ended, which counts as a normal end of the stream.
    if (!read.message) {
      return grpc::Status::OK;
    }
    // Every message counts as a sign of life, not only a heartbeat.
    RestartWatchdog();
    const pb::ResponseChannelMessage& message = *read.message;
    switch (message.content_case()) {
      case pb::ResponseChannelMessage::kHeartbeat:
        log_.trace("rx heartbeat");
        break;
      case pb::ResponseChannelMessage::kResponses:
        log_.trace("rx responses", {{"len", message.responses().responses_size()}});
        // A batch may answer different calls, so it is split: three responses become three
        // messages, each looked up by its own uid. Their order is kept.
        for (const pb::ServiceResponse& response : message.responses().responses()) {
          auto one = std::make_shared<pb::ResponseChannelMessage>();
          *one->mutable_responses()->add_responses() = response;
          HandOver(response.uid(), std::move(one), "no callers listening to responses");
        }
        break;
      case pb::ResponseChannelMessage::kChunks:
        log_.trace("rx response chunks", {{"len", message.chunks().chunks_size()}});
        for (const pb::ServiceResponseChunk& chunk : message.chunks().chunks()) {
          auto one = std::make_shared<pb::ResponseChannelMessage>();
          *one->mutable_chunks()->add_chunks() = chunk;
          HandOver(chunk.uid(), std::move(one), "no callers listening to response chunks");
        }
        break;
      // Other content is skipped without ending the stream; it has still restarted the watchdog.
      default:
        break;
    }
    // Asked for only after the whole message is handed over, so a slow caller holds back further
    // reading instead of letting messages pile up or overtake one another.
    ReadNext();
    return std::nullopt;
  }

  std::optional<grpc::Status> Handle(Heartbeat& tick) { return SendHeartbeat(tick, log_); }

  std::optional<grpc::Status> Handle(Watchdog& tick) {
    // A tick left over from before the last restart says nothing about the receiver now and is
    // ignored.
    if (!Current(tick)) {
      return std::nullopt;
    }
    log_.warn("rx heartbeat watchdog strike");
    return grpc::Status(grpc::StatusCode::ABORTED, "rx heartbeat watchdog strike");
  }

  std::optional<grpc::Status> Handle(Given& given) {
    // The type of the offer picks the Deliver overload.
    return std::visit([&](auto& offer) { return Deliver(offer); }, given);
  }

  // An offer that waits behind a write: its giver's limit runs from now.
  void Waits(Event& event) {
    // Other events, such as a heartbeat, have no giver waiting and need no notice.
    if (auto* given = std::get_if<Given>(&event)) {
      std::visit([](auto& offer) { offer->Hold(); }, *given);
    }
  }
  // An offer dropped at the stream's end: its giver gives up at once.
  void Dropped(Event& event) {
    // Without this the giver would learn of the end only when its own wait ran out.
    if (auto* given = std::get_if<Given>(&event)) {
      std::visit([](auto& offer) { offer->Refuse(); }, *given);
    }
  }

 private:
  // Hangs up a receiver with the same key (each in its turn), then enters
  // the table. It runs on the host's lane, apart from the steps of the old
  // stream it waits for, so the waits here end with the old stream's
  // answer or the limits.
  grpc::Status Register() {
    // Held from the first lookup to the insert, so no other registration can take the key in
    // between.
    core::WriterLock lock(tables_->connectedReceiversLock);
    // Looks again after each hang-up, since the old stream removes its own entry; the loop ends
    // once the key is free.
    while (auto old = tables_->FindReceiverLocked(key_.project, key_.callsign, key_.subsystem).record) {
      auto [reasonBound, cancelReason] = WithTimeout(Context::Background(), kHangUpLimit);
      const bool told = old->hup->send(reasonBound, std::string(kKickedByReplacement));
      cancelReason();
      // The newcomer is refused and the old receiver keeps its place in the table.
      if (!told) {
        log_.error("failed to hang up existing receiver");
        return {grpc::StatusCode::DEADLINE_EXCEEDED, "failed to hang up on existing receiver connection"};
      }
      auto [doneBound, cancelDone] = WithTimeout(Context::Background(), kDoneLimit);
      const bool done = old->hupDone->receive(doneBound).has_value();
      cancelDone();
      // Without the answer the old stream cannot be taken to have left, so the newcomer is refused
      // here too.
      if (!done) {
        log_.error("failed to hang up existing receiver");
        return {grpc::StatusCode::DEADLINE_EXCEEDED, "failed to hang up existing receiver"};
      }
    }
    tables_->InsertReceiverLocked(key_, record_);
    return grpc::Status::OK;
  }

  void HandOver(const pb::ServiceCallUID& uid, ResponseMessage message, std::string_view nobody) {
    // The project comes from the receiver's registration and not from the message.
    const txid key = MakeTxid(&uid, key_.project);
    // An answer that cannot be handed over is logged and dropped; the stream and its other calls
    // go on.
    switch (tables_->HandToTransaction(key, std::move(message), kAnswerLimit)) {
      case AnswerHandOver::kHanded:
        break;
      case AnswerHandOver::kNobodyListening:
        log_.warn(nobody, {{"txid", key.hash}});
        break;
      case AnswerHandOver::kNoTransaction:
        log_.warn("no transaction for response", {{"txid", key.hash}});
        break;
    }
  }

  std::optional<grpc::Status> Deliver(HupOffer& offer) {
    // The giver has given up, so the stream stays connected as if the hang-up had never come.
    if (!offer->Take()) {
      return std::nullopt;
    }
    // Set only for a hang-up that was taken, as it tells Leave that someone holds the table's lock
    // and waits for "done".
    hungUp_ = true;
    log_.debug("server-side hang-up", {{"reason", offer->item}});
    return grpc::Status(grpc::StatusCode::CANCELLED, fmt::format("server-side hang-up: {}", offer->item));
  }

  // What one kind of item is called in the outcome texts.
  struct Words {
    // Views of string literals, so the copy kept by the write's callback stays valid after Send
    // has returned.
    std::string_view sent, failed, failedStatus, timedOut;
  };

  template <class Offer, class Fill>
  std::optional<grpc::Status> Send(Offer& offer, const Words& words, int len, Fill fill) {
    // Taking the offer releases its giver before the write has started: to the giver, true means
    // accepted by the stream, not written to the receiver. A later write failure ends the stream
    // instead.
    if (!offer->Take()) {
      return std::nullopt;
    }
    pb::RequestChannelMessage message;
    fill(message, std::move(offer->item));
    // The outcome comes later through the callback, whose status, if it returns one, ends the
    // stream.
    Write(std::move(message), [words, len](ReceiverStream& s, WriteOutcome outcome) -> std::optional<grpc::Status> {
      switch (outcome) {
        case WriteOutcome::kWritten:
          s.log_.trace(words.sent, {{"len", len}});
          // What was just written shows the receiver that the stream is alive, so the wait for the
          // next heartbeat starts afresh.
          s.RestartHeartbeat();
          return std::nullopt;
        case WriteOutcome::kFailed:
          s.log_.warn(words.failed, {{"error", "EOF"}});
          // For requests the text reads "failed to send requests: EOF".
          return grpc::Status(grpc::StatusCode::CANCELLED, fmt::format("{}EOF", words.failedStatus));
        case WriteOutcome::kTimedOut:
          break;
      }
      s.log_.warn(words.timedOut);
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, std::string(words.timedOut));
    });
    // Nothing to report yet; the stream goes on while the write is under way.
    return std::nullopt;
  }

  std::optional<grpc::Status> Deliver(RequestsOffer& offer) {
    // Counted here because Send moves the item into the message, and the log line comes only after
    // the write.
    const int len = offer->item.requests_size();
    return Send(offer,
                {"sent requests", "failed to send requests", "failed to send requests: ", "timed out sending requests"},
                len, [](pb::RequestChannelMessage& m, pb::ServiceRequests v) { *m.mutable_requests() = std::move(v); });
  }
  std::optional<grpc::Status> Deliver(ChunksOffer& offer) {
    const int len = offer->item.chunks_size();
    return Send(offer,
                {"sent chunks", "failed to send request chunks", "failed to send request chunks: ",
                 "timed out sending request chunks"},
                len, [](pb::RequestChannelMessage& m, pb::ServiceRequestChunks v) { *m.mutable_chunks() = std::move(v); });
  }
  std::optional<grpc::Status> Deliver(CancellationsOffer& offer) {
    const int len = offer->item.cancellations_size();
    return Send(offer,
                {"sent cancellations", "failed to send cancellations", "failed to send cancellations ",
                 "timed out sending cancellations"},
                len, [](pb::RequestChannelMessage& m, pb::RequestCancellations v) {
                  *m.mutable_cancellations() = std::move(v);
                });
  }

  std::shared_ptr<Tables> tables_;
  std::shared_ptr<storage::ConnectedCallsignStorage> storage_;
  std::shared_ptr<tracer::DefaultTraceable> tracing_;
  // Gains the callsign, project and subsystem once Start has read them from the context.
  logging::Logger log_;
  tracer::SpanPtr span_;
  // Set only after a successful registration, so Leave touches it only under registered_.
  tracer::SpanPtr rxSpan_;
  CallContext key_;
  // Shared with the table, and still needed after the entry is removed, because "done" goes out on
  // its channel.
  std::shared_ptr<connectedReceiverRecord> record_;
  bool registered_ = false;
  bool hungUp_ = false;
};

}  // namespace

ReceiverService::ReceiverService(RelayOptions options) : options_(std::move(options)) {}

ReceiverService::~ReceiverService() = default;

grpc::ServerBidiReactor<pb::ResponseChannelMessage, pb::RequestChannelMessage>* ReceiverService::RegisterReceiver(
    grpc::CallbackServerContext* call) {
  // Admission comes first; its result, a context or a refusal, is passed to Begin as it is.
  return ReceiverStream::Begin(host_, Admit(options_, call), options_);
}

}  // namespace tarvo::placemat::service_gateway
