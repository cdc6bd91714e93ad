// The caller stream: requests, chunks and cancellations routed to their
// receivers, the gateway's own acks and results, and the answers written
// back with the bookkeeping that closes transactions out.
#include <string>
#include <utility>
#include <variant>

#include "corelib-shared/time/v1/clock.h"
#include "placemat/service-gateway/calls.h"
#include "placemat/service-gateway/relay.h"
#include "placemat/service-gateway/response.h"
#include "placemat/service-gateway/stream_loop.h"

namespace tarvo::placemat::service_gateway {

namespace {

struct Answer {
  ResponseMessage message;  // none: the answers passed the stream's budget
  std::size_t bytes = 0;
};

class CallerStream;
using CallerBase = BidiLoop<CallerStream, pb::RequestChannelMessage, pb::ResponseChannelMessage, Answer>;

class CallerStream final : public CallerBase {
 public:
  CallerStream(StreamHost& host, Context ctx, const RelayOptions& options)
      : CallerBase(host, std::move(ctx)),
        tables_(options.tables),
        base_(options.base),
        stage_(options.stage),
        tracing_(options.tracing),
        log_(options.log.with({{"service", "ServiceCaller"}, {"rpc", "CallServices"}})) {}

  void Start() {
    auto [traced, span] = tracing_->StartSpan(ctx(), "CallServices");
    traced_ = traced;
    span_ = span;
    log_ = log_.with({{"transactionID", tracer::TraceIDString(span->Trace())}});
    auto info = getInfoFromContext(ctx());
    if (!info) {
      log_.warn("unable to extract call-context metadata from incoming", {{"error", info.error()}});
      End({grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"});
      return;
    }
    caller_ = std::move(*info);
    log_ = log_.with({{"callerCallsign", caller_.callsign},
                      {"callerProject", caller_.project},
                      {"callerSubsystem", caller_.subsystem}});
    log_.info("services caller connected");
    queue_ = createInfiniteBufferedChannel(ctx());
    queue_->serve(
        [to = Weak(), budget = budget_](ResponseMessage message) {
          auto stream = to.lock();
          if (stream == nullptr) {
            return false;
          }
          const std::size_t bytes = message->ByteSizeLong();
          bool first_refusal = false;
          if (!budget->Take(bytes, first_refusal)) {
            if (first_refusal) {
              (void)stream->Give(Event(Answer{}));
            }
            return false;
          }
          if (!stream->Give(Event(Answer{std::move(message), bytes}))) {
            budget->Give(bytes);
            return false;
          }
          return true;
        },
        [] {});
    ReadNext();
    RestartHeartbeat();
    RestartWatchdog();
    auto [reading, rxSpan] = tracing_->StartSpan(traced_, "rx thread");
    rxSpan_ = rxSpan;
  }

  void ContextEnded() {
    if (base_.done()) {
      log_.debug("server-side hang-up", {{"reason", kServerShuttingDown}});
      End({grpc::StatusCode::ABORTED, std::string(kServerShuttingDown)});
      return;
    }
    End(grpc::Status::OK);
  }

  void Leave(const grpc::Status& status) {
    if (rxSpan_ != nullptr) {
      rxSpan_->End();
    }
    EndSpan(*span_, status);
  }

  std::optional<grpc::Status> Handle(Read& read) {
    if (!read.message) {
      log_.info("services caller disconnect");
      return grpc::Status::OK;
    }
    RestartWatchdog();
    if (auto end = HandleMessage(*read.message)) {
      return end;
    }
    ReadNext();
    return std::nullopt;
  }

  std::optional<grpc::Status> Handle(Heartbeat& tick) { return SendHeartbeat(tick, log_); }

  std::optional<grpc::Status> Handle(Watchdog& tick) {
    if (!Current(tick)) {
      return std::nullopt;
    }
    log_.debug("server-side hang-up", {{"reason", "heartbeat watchdog strike"}});
    return grpc::Status(grpc::StatusCode::ABORTED, "heartbeat watchdog strike");
  }

  std::optional<grpc::Status> Handle(Answer& answer) {
    // Past the budget the caller is cut off at once, before the answers
    // still pending are written.
    if (answer.message == nullptr || budget_->refused()) {
      log_.warn("timed out sending responses",
                {{"pendingBytes", budget_->pending()}, {"limitBytes", budget_->limit()}});
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending responses");
    }
    Write(*answer.message, [answer](CallerStream& s, WriteOutcome written) -> std::optional<grpc::Status> {
      s.budget_->Give(answer.bytes);
      switch (written) {
        case WriteOutcome::kWritten:
          break;
        case WriteOutcome::kFailed:
          s.log_.warn("failed to send responses", {{"error", "EOF"}});
          return grpc::Status(grpc::StatusCode::CANCELLED, "failed to send responses: EOF");
        case WriteOutcome::kTimedOut:
          s.log_.warn("timed out sending responses");
          return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending responses");
      }
      if (s.log_.enabled(logging::Severity::kTrace)) {
        s.log_.trace("sent responses", {{"responses", answer.message->ShortDebugString()}});
      }
      s.RestartHeartbeat();
      s.KeepBooks(*answer.message);
      return std::nullopt;
    });
    return std::nullopt;
  }

 private:
  // After an answer has been written: progress moves lastResponse, a result
  // closes its transaction out.
  void KeepBooks(const pb::ResponseChannelMessage& message) {
    if (message.has_chunks()) {
      log_.info("received chunks response");
      for (const pb::ServiceResponseChunk& chunk : message.chunks().chunks()) {
        log_.info("received response chunks", {{"txid", chunk.uid().hash()}});
        const bool ack = chunk.content_case() == pb::ServiceResponseChunk::kAck;
        Account(chunk.uid(), ack, ack && chunk.ack().stage() == pb::AGENT,
                chunk.content_case() == pb::ServiceResponseChunk::kResult,
                "received response chunk ack and set the last response timestamp",
                "received default response chunk and set the last response timestamp",
                "closing out transaction due to ServiceResponseChunk_Result");
      }
    } else if (message.has_responses()) {
      log_.info("received responses");
      for (const pb::ServiceResponse& response : message.responses().responses()) {
        log_.info("received response", {{"txid", response.uid().hash()}});
        const bool ack = response.content_case() == pb::ServiceResponse::kAck;
        Account(response.uid(), ack, ack && response.ack().stage() == pb::AGENT,
                response.content_case() == pb::ServiceResponse::kResult,
                "received service response ack and set the last response timestamp",
                "received default service response and set the last response timestamp",
                "closing out transaction due to ServiceResponse_Result");
      }
    }
  }

  void Account(const pb::ServiceCallUID& uid, bool ack, bool agentAck, bool result, std::string_view ackText,
               std::string_view defaultText, std::string_view closingText) {
    const txid key = MakeTxid(&uid, caller_.project);
    if (!ack || agentAck) {
      core::WriterLock lock(tables_->liveTransactionsLock);
      if (auto it = tables_->liveTransactions.find(key); it != tables_->liveTransactions.end()) {
        it->second->lastResponse = time::v1::Now();
        log_.info(ack ? ackText : defaultText,
                  {{"txid", key.hash},
                   {"lastResponse", std::chrono::duration_cast<std::chrono::milliseconds>(
                                        it->second->lastResponse.time_since_epoch())
                                        .count()}});
      }
    }
    if (!result) {
      return;
    }
    core::WriterLock lock(tables_->liveTransactionsLock);
    auto it = tables_->liveTransactions.find(key);
    if (it == tables_->liveTransactions.end()) {
      log_.error("failed to close out transaction; no such txid", {{"transaction", key.hash}});
      return;
    }
    const auto duration = time::v1::Now() - it->second->started;
    log_.debug(closingText, {{"txid", key.hash},
                             {"transaction", key.hash},
                             {"duration", std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()}});
    (void)tables_->CloseOutLocked(key);
  }

  // The gateway's own answer for one item, straight into the queue.
  void QueueOwn(const pb::ServiceCallUID& uid, std::optional<std::pair<pb::ResultStatus, std::string_view>> result,
                std::string_view logText, const logging::Logger& log) {
    if (queue_->send(OwnAnswer(uid, stage_, result)) && !logText.empty()) {
      log.trace(logText);
    }
  }
  void QueueAck(const pb::ServiceCallUID& uid, std::string_view logText, const logging::Logger& log) {
    QueueOwn(uid, std::nullopt, logText, log);
  }
  void QueueFatal(const pb::ServiceCallUID& uid, const logging::Logger& log) {
    QueueOwn(uid, kInvalidTransactionID, "queued error result", log);
  }
  void QueueNoReceiver(const pb::ServiceCallUID& uid, const logging::Logger& log) {
    QueueOwn(uid, kNoReceiver, "queued error result", log);
  }

  std::optional<grpc::Status> HandleMessage(const pb::RequestChannelMessage& message) {
    if (message.content_case() == pb::RequestChannelMessage::kHeartbeat) {
      log_.trace("rx heartbeat");
      return std::nullopt;
    }
    auto [traced, span] = tracing_->StartSpan(traced_, "RequestMessage");
    const logging::Logger streamLog = log_;
    log_ = log_.with({{"serviceTransactionID", tracer::TraceIDString(span->Trace())}});
    log_.info("service request started for none heartbeat");
    std::optional<grpc::Status> end;
    switch (message.content_case()) {
      case pb::RequestChannelMessage::kRequests:
        end = HandleRequests(message.requests());
        break;
      case pb::RequestChannelMessage::kChunks:
        end = HandleChunks(message.chunks());
        break;
      case pb::RequestChannelMessage::kCancellations:
        HandleCancellations(message.cancellations());
        break;
      default:
        break;
    }
    log_.info("service request ended for none heartbeat");
    log_ = streamLog;
    EndSpan(*span, end.value_or(grpc::Status::OK));
    return end;
  }

  // Looks the receiver up, logging the first missing level.
  std::shared_ptr<connectedReceiverRecord> Route(const liveTransactionRecord& target, std::string_view missingText,
                                                 const logging::Logger& log) {
    ReceiverLookup found = tables_->FindReceiver(target.project, target.callsign, target.subsystem);
    if (found.record == nullptr) {
      log.warn(missingText, {{found.missingLevel, found.missingValue}});
    }
    return found.record;
  }

  std::optional<grpc::Status> HandleRequests(const pb::ServiceRequests& requests) {
    log_.info("service requests", {{"len", requests.requests_size()}});
    for (const pb::ServiceRequest& request : requests.requests()) {
      QueueAck(request.uid(), "queued response ack", log_);
      const txid key = MakeTxid(&request.uid(), caller_.project);
      const ::uri::v1::TarvoURI& target = request.header().source();
      std::shared_ptr<liveTransactionRecord> record;
      {
        core::WriterLock lock(tables_->liveTransactionsLock);
        if (tables_->liveTransactions.contains(key)) {
          log_.warn("request had invalid transaction id", {{"transaction", key.hash}});
          QueueFatal(request.uid(), log_);
          continue;
        }
        if (target.path().project() != caller_.project) {
          record = nullptr;
        } else {
          record = NewTransactionRecord(target);
          tables_->liveTransactions[key] = record;
          log_.trace("created new transaction record", {{"transaction", key.hash}, {"endpoint", record->endpoint}});
        }
      }
      if (record == nullptr) {
        log_.error("project within request was different from the project in header",
                   {{"callerProject", caller_.project}, {"projectInRequestUrl", target.path().project()}});
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unauthorised to perform service call for the project");
      }
      const logging::Logger log = log_.with({{"transaction", key.hash}});
      auto receiver = Route(*record, "no endpoint for request", log);
      if (receiver == nullptr) {
        QueueNoReceiver(request.uid(), log);
        continue;
      }
      log.trace("found suitable endpoint for routing");
      makeResponseChanListeners(queue_, log, record);
      pb::ServiceRequests one;
      *one.add_requests() = request;
      std::string shown = log.enabled(logging::Severity::kInfo) ? RequestsText(one) : std::string();
      if (Feed(*receiver->requests, std::move(one))) {
        log.info("queued request to sender", {{"requests", shown}});
      } else {
        log.error("timed out feeding request to sender");
      }
    }
    return std::nullopt;
  }

  std::optional<grpc::Status> HandleChunks(const pb::ServiceRequestChunks& chunks) {
    log_.trace("rx request chunks", {{"len", chunks.chunks_size()}});
    for (const pb::ServiceRequestChunk& chunk : chunks.chunks()) {
      QueueAck(chunk.uid(), "queued response ack", log_);
      const txid key = MakeTxid(&chunk.uid(), caller_.project);
      std::shared_ptr<liveTransactionRecord> record;
      bool created = false;
      std::optional<std::string> foreignProject;
      {
        core::WriterLock lock(tables_->liveTransactionsLock);
        auto it = tables_->liveTransactions.find(key);
        const bool known = it != tables_->liveTransactions.end();
        if (known == (chunk.chunkindex() == 0)) {
          log_.warn("request chunk had invalid transaction id",
                    {{"transaction", key.hash}, {"index", chunk.chunkindex()}, {"chunks", chunk.chunkcount()}});
          QueueFatal(chunk.uid(), log_);
          continue;
        }
        if (known) {
          record = it->second;
        } else {
          const ::uri::v1::TarvoURI target =
              chunk.content_case() == pb::ServiceRequestChunk::kHeader ? chunk.header().source() : ::uri::v1::TarvoURI();
          if (target.path().project() != caller_.project) {
            foreignProject = target.path().project();
          } else {
            record = NewTransactionRecord(target);
            tables_->liveTransactions[key] = record;
            created = true;
            log_.trace("created new transaction record", {{"transaction", key.hash}, {"endpoint", record->endpoint}});
          }
        }
      }
      if (foreignProject) {
        log_.error("project within chunk request was different from the project in header",
                   {{"callerProject", caller_.project}, {"projectInRequestUrl", *foreignProject}});
        return grpc::Status(grpc::StatusCode::UNAUTHENTICATED,
                            "Unauthorised to perform service chunk call for the project");
      }
      const logging::Logger log = log_.with({{"transaction", key.hash}});
      auto receiver = Route(*record, "no endpoint for request chunk", log);
      if (receiver == nullptr) {
        QueueNoReceiver(chunk.uid(), log);
        continue;
      }
      if (created) {
        makeResponseChanListeners(queue_, log, record);
      }
      pb::ServiceRequestChunks one;
      *one.add_chunks() = chunk;
      if (!Feed(*receiver->requestChunks, std::move(one))) {
        log.error("timed out feeding request chunk to sender");
      }
    }
    return std::nullopt;
  }

  void HandleCancellations(const pb::RequestCancellations& cancellations) {
    for (const pb::RequestCancellation& cancellation : cancellations.cancellations()) {
      QueueAck(cancellation.uid(), "", log_);
      const txid key = MakeTxid(&cancellation.uid(), caller_.project);
      std::shared_ptr<liveTransactionRecord> record;
      {
        core::WriterLock lock(tables_->liveTransactionsLock);
        if (auto it = tables_->liveTransactions.find(key); it != tables_->liveTransactions.end()) {
          record = it->second;
        }
      }
      if (record == nullptr) {
        log_.warn("cannot cancel; invalid transaction id", {{"transaction", key.hash}});
        continue;
      }
      const logging::Logger log = log_.with({{"transaction", key.hash}});
      auto receiver = Route(*record, "no endpoint for cancellation", log);
      if (receiver == nullptr) {
        continue;
      }
      pb::RequestCancellations one;
      *one.add_cancellations() = cancellation;
      if (!Feed(*receiver->cancellations, std::move(one))) {
        log.error("timed out feeding cancellation to sender");
      }
    }
  }

  std::shared_ptr<Tables> tables_;
  Context base_;
  pb::Stage stage_;
  std::shared_ptr<tracer::DefaultTraceable> tracing_;
  Context traced_;
  logging::Logger log_;
  CallContext caller_;
  tracer::SpanPtr span_;
  tracer::SpanPtr rxSpan_;
  std::shared_ptr<ResponseQueue> queue_;
  const std::shared_ptr<AnswerBudget> budget_ = std::make_shared<AnswerBudget>();
};

}  // namespace

CallerService::CallerService(RelayOptions options) : options_(std::move(options)) {}

CallerService::~CallerService() = default;

grpc::ServerBidiReactor<pb::RequestChannelMessage, pb::ResponseChannelMessage>* CallerService::CallServices(
    grpc::CallbackServerContext* call) {
  return CallerStream::Begin(host_, Admit(options_, call), options_);
}

grpc::ServerUnaryReactor* CallerService::ListKnownReceivers(grpc::CallbackServerContext* call,
                                                            const google::protobuf::Empty* /*request*/,
                                                            pb::ReceiverRecords* response) {
  grpc::ServerUnaryReactor* reactor = call->DefaultReactor();
  auto admitted = Admit(options_, call);
  if (!admitted) {
    reactor->Finish(std::move(admitted.error()));
    return reactor;
  }
  auto [traced, span] = options_.tracing->StartSpan(*admitted, "ListKnownReceivers");
  auto info = getInfoFromContext(traced);
  if (!info) {
    grpc::Status refused(grpc::StatusCode::UNKNOWN, info.error().what());
    EndSpan(*span, refused);
    reactor->Finish(std::move(refused));
    return reactor;
  }
  options_.tables->ListReceivers(info->project, *response);
  span->End();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace tarvo::placemat::service_gateway
