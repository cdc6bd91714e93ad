// The web caller service: service calls, cancellations and the receiver
// listing for clients that send one message per call (browsers over
// gRPC-Web). A call writes the gateway's own errors straight to its stream
// and ends; otherwise it streams the acks and answers of the transactions it
// opened, with a heartbeat every 2 s while any is open, and ends by itself
// once the last has ended.
#include <grpcpp/server_context.h>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/timer.h"
#include "placemat/service-gateway/calls.h"
#include "placemat/service-gateway/relay.h"
#include "placemat/service-gateway/response.h"
#include "placemat/service-gateway/stream_loop.h"

namespace tarvo::placemat::service_gateway {

namespace web {
namespace {

using Out = pb::ResponseChannelMessage;

struct Answer {
  ResponseMessage message;  // none: the answers passed the call's budget
  std::size_t bytes = 0;
};
struct QueueEnded {};
struct Tick {};
using Event = std::variant<Answer, QueueEnded, Tick>;

// One web call on a task of its own: its events come through one inbox, and
// each write is bounded through the call's own completion.
class WebCall : public grpc::ServerWriteReactor<Out> {
 public:
  using Reactor = grpc::ServerWriteReactor<Out>;

  WebCall(Context ctx, const RelayOptions& options, std::string rpc, bool single)
      : tables_(options.tables),
        base_(options.base),
        stage_(options.stage),
        tracing_(options.tracing),
        single_(single),
        rpc_(std::move(rpc)),
        log_(options.log.with({{"service", "WebServiceCaller"}, {"rpc", rpc_}})) {
    auto [call, cancel] = WithCancel(ctx);
    ctx_ = std::move(call);
    cancel_ = std::move(cancel);
  }

  // The call task's whole run, under the span of the call's name.
  void Run() {
    auto [traced, span] = tracing_->StartSpan(ctx(), rpc_);
    grpc::Status status = Serve();
    EndSpan(*span, status);
    End(std::move(status));
  }

  void OnWriteDone(bool ok) override { (void)written_.send(ok); }
  void OnCancel() override { cancel_(); }
  void OnDone() override { delete this; }

 protected:
  const Context& ctx() const { return ctx_; }
  const std::shared_ptr<Channel<Event>>& inbox() const { return inbox_; }
  std::optional<Event> Next() { return inbox_->receive(ctx_); }

  // Waits at most kWriteLimit for the write. A write that has not completed
  // in time is still gRPC's: the next write first waits for it, within the
  // same limit, since a call takes one write at a time.
  WriteOutcome Write(const Out& message) {
    if (pending_) {
      if (!AwaitWritten()) {
        return WriteOutcome::kTimedOut;
      }
    }
    out_ = message;
    pending_ = true;
    this->StartWrite(&out_);
    if (!AwaitWritten()) {
      return WriteOutcome::kTimedOut;
    }
    return lastWrite_ ? WriteOutcome::kWritten : WriteOutcome::kFailed;
  }

  // The task's last act: no member is touched after it.
  void End(grpc::Status status) {
    Stopping();
    inbox_->close_discarding();
    cancel_();
    this->Finish(std::move(status));
  }
  virtual grpc::Status Serve() = 0;
  // What a call stops before it finishes (its ticker).
  virtual void Stopping() {}

  std::shared_ptr<Tables> tables_;
  Context base_;
  pb::Stage stage_;
  std::shared_ptr<tracer::DefaultTraceable> tracing_;
  // CallService and CancelService, rather than their list forms.
  const bool single_;
  const std::string rpc_;
  logging::Logger log_;

 private:
  bool AwaitWritten() {
    auto [bounded, cancel] = WithTimeout(Context::Background(), kWriteLimit);
    std::optional<bool> done = written_.receive(bounded);
    cancel();
    if (!done) {
      return false;
    }
    pending_ = false;
    lastWrite_ = *done;
    return true;
  }

  Context ctx_;
  CancelFunc cancel_;
  std::shared_ptr<Channel<Event>> inbox_ = std::make_shared<Channel<Event>>();
  Channel<bool> written_;
  Out out_;
  bool pending_ = false;
  bool lastWrite_ = false;
};

// CallService (one request) and CallServices (a list of them).
class WebCaller final : public WebCall {
 public:
  WebCaller(Context ctx, const RelayOptions& options, std::vector<pb::ServiceRequest> requests, bool single)
      : WebCall(std::move(ctx), options, single ? "CallService" : "CallServices", single),
        requests_(std::move(requests)) {}

 private:
  void Stopping() override {
    if (ticker_ != nullptr) {
      ticker_->stop();
    }
  }

  grpc::Status Serve() override {
    auto info = getInfoFromContext(ctx());
    if (!info) {
      log_.warn("unable to extract call-context metadata from incoming", {{"error", info.error()}});
      return {grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"};
    }
    caller_ = std::move(*info);
    log_ = log_.with({{"callerCallsign", caller_.callsign},
                      {"callerProject", caller_.project},
                      {"callerSubsystem", caller_.subsystem}});
    queue_ = createInfiniteBufferedChannel(ctx());
    std::weak_ptr<Channel<Event>> to = inbox();
    queue_->serve(
        [to, budget = budget_](ResponseMessage message) {
          auto inbox = to.lock();
          if (inbox == nullptr) {
            return false;
          }
          const std::size_t bytes = message->ByteSizeLong();
          bool first_refusal = false;
          if (!budget->Take(bytes, first_refusal)) {
            if (first_refusal) {
              (void)inbox->send(Event(Answer{}));
            }
            return false;
          }
          if (!inbox->send(Event(Answer{std::move(message), bytes}))) {
            budget->Give(bytes);
            return false;
          }
          return true;
        },
        [to] {
          if (auto inbox = to.lock()) {
            (void)inbox->send(Event(QueueEnded{}));
          }
        });
    ticker_ = std::make_unique<Ticker>(kHeartbeatPeriod, [to] {
      if (auto inbox = to.lock()) {
        (void)inbox->send(Event(Tick{}));
      }
    });
    for (const pb::ServiceRequest& request : requests_) {
      if (auto refused = AdmitOne(request)) {
        return *refused;
      }
    }
    return ServeEvents(
        base_, log_, [&] { return Next(); }, [&](auto& e) { return Handle(e); });
  }

  // Writes one of the gateway's error results; the call's end.
  grpc::Status WriteRefusal(const Out& result, grpc::StatusCode code, const std::string& written,
                            const std::string& failed) {
    switch (Write(result)) {
      case WriteOutcome::kWritten:
        return {code, written};
      case WriteOutcome::kFailed:
        log_.warn("failed to send error result", {{"error", "EOF"}});
        return {code, failed};
      case WriteOutcome::kTimedOut:
        break;
    }
    log_.warn("timed out sending error result");
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending error result"};
  }

  std::optional<grpc::Status> AdmitOne(const pb::ServiceRequest& request) {
    if (queue_->send(OwnAnswer(request.uid(), stage_))) {
      log_.trace("queued response ack");
    }
    const txid key = MakeTxid(&request.uid(), caller_.project);
    const ::uri::v1::TarvoURI& target = request.header().source();
    std::shared_ptr<liveTransactionRecord> record;
    bool inUse = false;
    {
      core::WriterLock lock(tables_->liveTransactionsLock);
      if (tables_->liveTransactions.contains(key)) {
        inUse = true;
      } else if (target.path().project() == caller_.project) {
        record = NewTransactionRecord(target);
        tables_->liveTransactions[key] = record;
        log_.trace("created new transaction record", {{"transaction", key.hash}, {"endpoint", record->endpoint}});
        keys_.insert(key);
      }
    }
    if (inUse) {
      log_.warn("request had invalid transaction id", {{"transaction", key.hash}});
      return WriteRefusal(*OwnAnswer(request.uid(), stage_, kInvalidTransactionID),
                          grpc::StatusCode::INVALID_ARGUMENT, "request had invalid transaction id",
                          single_ ? "request had invalid transaction id: EOF" : "request had invalid transaction id");
    }
    if (record == nullptr) {
      log_.error("project within request was different from the project in header",
                 {{"callerProject", caller_.project}, {"projectInRequestUrl", target.path().project()}});
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "Unauthorised to perform service call for the project");
    }
    const logging::Logger log = log_.with({{"transaction", key.hash}});
    ReceiverLookup found = tables_->FindReceiver(record->project, record->callsign, record->subsystem);
    if (found.record == nullptr) {
      log.warn("no endpoint for request", {{found.missingLevel, found.missingValue}});
      bool closed = false;
      {
        core::WriterLock lock(tables_->liveTransactionsLock);
        closed = tables_->CloseOutLocked(key);
      }
      if (!closed && single_) {
        log.warn("No transaction found to be closed when receiverRecord is nil.");
      }
      keys_.erase(key);
      return WriteRefusal(*OwnAnswer(request.uid(), stage_, kNoReceiver), grpc::StatusCode::ABORTED,
                          "no endpoint for request", "failed to send error result: EOF");
    }
    makeResponseChanListeners(queue_, log, record);
    pb::ServiceRequests one;
    *one.add_requests() = request;
    std::string shown = log.enabled(logging::Severity::kInfo) ? RequestsText(one) : std::string();
    if (!Feed(*found.record->requests, std::move(one))) {
      log.error("timed out feeding request to sender");
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "server timed out feeding request");
    }
    log.info("queued request to sender", {{"requests", shown}});
    return std::nullopt;
  }

  std::optional<grpc::Status> Handle(Answer& answer) {
    // Past the budget the caller is cut off at once, before the answers
    // still pending are written.
    if (answer.message == nullptr || budget_->refused()) {
      log_.warn("timed out sending response",
                {{"pendingBytes", budget_->pending()}, {"limitBytes", budget_->limit()}});
      return grpc::Status(grpc::StatusCode::CANCELLED, "timed out sending responses");
    }
    const WriteOutcome written = Write(*answer.message);
    budget_->Give(answer.bytes);
    switch (written) {
      case WriteOutcome::kWritten:
        break;
      case WriteOutcome::kFailed:
        log_.warn("failed to send response", {{"error", "EOF"}});
        return grpc::Status(grpc::StatusCode::CANCELLED, "failed to send responses: EOF");
      case WriteOutcome::kTimedOut:
        log_.warn("timed out sending response");
        return grpc::Status(grpc::StatusCode::CANCELLED, "timed out sending responses");
    }
    return KeepBooks(*answer.message);
  }

  std::optional<grpc::Status> Handle(QueueEnded& /*ended*/) {
    log_.debug("EOF on aggregate response channel out");
    return grpc::Status::OK;
  }

  std::optional<grpc::Status> Handle(Tick& /*tick*/) {
    {
      core::ReaderLock lock(tables_->liveTransactionsLock);
      std::erase_if(keys_, [&](const txid& key) TARVO_NO_THREAD_SAFETY_ANALYSIS {
        return !tables_->liveTransactions.contains(key);
      });
    }
    if (keys_.empty()) {
      return grpc::Status::OK;
    }
    Out heartbeat;
    heartbeat.mutable_heartbeat();
    switch (Write(heartbeat)) {
      case WriteOutcome::kWritten:
        return std::nullopt;
      case WriteOutcome::kFailed:
        log_.warn("failed to send heartbeat", {{"error", "EOF"}});
        return grpc::Status(grpc::StatusCode::ABORTED, "failed to send heartbeat: EOF");
      case WriteOutcome::kTimedOut:
        break;
    }
    log_.warn("timed out sending heartbeat");
    return grpc::Status(grpc::StatusCode::ABORTED, "timed out sending heartbeat");
  }

  // After an answer has been written: progress moves lastResponse, a result
  // closes its transaction out; the call is over once none of its own is open.
  std::optional<grpc::Status> KeepBooks(const Out& message) {
    if (message.has_chunks()) {
      for (const pb::ServiceResponseChunk& chunk : message.chunks().chunks()) {
        const bool ack = chunk.content_case() == pb::ServiceResponseChunk::kAck;
        if (Account(chunk.uid(), !ack || chunk.ack().stage() == pb::AGENT,
                    chunk.content_case() == pb::ServiceResponseChunk::kResult)) {
          return grpc::Status::OK;
        }
      }
    } else if (message.has_responses()) {
      for (const pb::ServiceResponse& response : message.responses().responses()) {
        const bool ack = response.content_case() == pb::ServiceResponse::kAck;
        if (Account(response.uid(), !ack || response.ack().stage() == pb::AGENT,
                    response.content_case() == pb::ServiceResponse::kResult)) {
          return grpc::Status::OK;
        }
      }
    }
    return std::nullopt;
  }

  // True when the call has no open transaction left.
  bool Account(const pb::ServiceCallUID& uid, bool progress, bool result) {
    const txid key = MakeTxid(&uid, caller_.project);
    if (progress) {
      core::WriterLock lock(tables_->liveTransactionsLock);
      if (auto it = tables_->liveTransactions.find(key); it != tables_->liveTransactions.end()) {
        it->second->lastResponse = time::v1::Now();
      }
    }
    if (!result) {
      return false;
    }
    {
      core::WriterLock lock(tables_->liveTransactionsLock);
      auto it = tables_->liveTransactions.find(key);
      if (it == tables_->liveTransactions.end()) {
        if (single_) {
          log_.error("failed to close out transaction; no such txid");
        } else {
          log_.error("failed to close out transaction; no such txid", {{"transaction", key.hash}});
        }
      } else {
        const auto duration = time::v1::Now() - it->second->started;
        log_.debug("closing out transaction",
                   {{"transaction", key.hash},
                    {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()}});
        (void)tables_->CloseOutLocked(key);
      }
    }
    keys_.erase(key);
    return keys_.empty();
  }

  std::vector<pb::ServiceRequest> requests_;
  CallContext caller_;
  std::set<txid> keys_;
  std::shared_ptr<ResponseQueue> queue_;
  const std::shared_ptr<AnswerBudget> budget_ = std::make_shared<AnswerBudget>();
  // Last: stopped before the rest goes.
  std::unique_ptr<Ticker> ticker_;
};

// CancelService (one cancellation) and CancelServices (a list of them).
class WebCanceller final : public WebCall {
 public:
  WebCanceller(Context ctx, const RelayOptions& options, std::vector<pb::RequestCancellation> cancellations,
               bool single)
      : WebCall(std::move(ctx), options, single ? "CancelService" : "CancelServices", single),
        cancellations_(std::move(cancellations)) {}

 private:
  grpc::Status Serve() override {
    auto info = getInfoFromContext(ctx());
    if (!info) {
      log_.warn("unable to extract call-context metadata from incoming", {{"error", info.error()}});
      if (single_) {
        return {grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"};
      }
      return {grpc::StatusCode::UNKNOWN, std::string("invalid call-context metadata: ") + info.error().what()};
    }
    caller_ = std::move(*info);
    log_ = log_.with({{"callsign", caller_.callsign}, {"project", caller_.project}, {"subsystem", caller_.subsystem}});
    for (const pb::RequestCancellation& cancellation : cancellations_) {
      grpc::Status status = CancelOne(cancellation);
      if (single_) {
        return status;
      }
    }
    return grpc::Status::OK;
  }

  // Every failure is logged here; CancelService ends with its status.
  grpc::Status CancelOne(const pb::RequestCancellation& cancellation) {
    switch (Write(*OwnAnswer(cancellation.uid(), stage_))) {
      case WriteOutcome::kWritten:
        break;
      case WriteOutcome::kFailed:
        log_.warn("failed to send ack", {{"error", "EOF"}});
        return {grpc::StatusCode::ABORTED, "failed to send ack: EOF"};
      case WriteOutcome::kTimedOut:
        log_.warn("timed out sending ack");
        return {grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending ack"};
    }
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
      return {grpc::StatusCode::INVALID_ARGUMENT, "invalid transaction id"};
    }
    ReceiverLookup found = tables_->FindReceiver(record->project, record->callsign, record->subsystem);
    if (found.record == nullptr) {
      const std::string_view field = found.missingLevel == "project"    ? "endpointProject"
                                     : found.missingLevel == "callsign" ? "endpointCallsign"
                                                                        : "endpointSubsystem";
      log_.warn("no endpoint for cancellation", {{"transaction", key.hash}, {field, found.missingValue}});
      return {grpc::StatusCode::ABORTED, "no endpoint for cancellation"};
    }
    pb::RequestCancellations one;
    *one.add_cancellations() = cancellation;
    if (!Feed(*found.record->cancellations, std::move(one))) {
      log_.error("timed out feeding cancellation to sender", {{"transaction", key.hash}});
      return {grpc::StatusCode::DEADLINE_EXCEEDED, "served timed out feeding cancellation"};
    }
    return grpc::Status::OK;
  }

  std::vector<pb::RequestCancellation> cancellations_;
  CallContext caller_;
};

}  // namespace
}  // namespace web

using web::WebCaller;
using web::WebCanceller;

WebCallerService::WebCallerService(RelayOptions options) : options_(std::move(options)) {}

WebCallerService::~WebCallerService() { loops_.wait(); }

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CallService(grpc::CallbackServerContext* call,
                                                                                    const pb::ServiceRequest* request) {
  return StartStream<WebCaller>(loops_, Admit(options_, call), "svc-web-call", options_,
                                std::vector<pb::ServiceRequest>{*request}, true);
}

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CallServices(
    grpc::CallbackServerContext* call, const pb::ServiceRequests* requests) {
  return StartStream<WebCaller>(loops_, Admit(options_, call), "svc-web-call", options_,
                                std::vector<pb::ServiceRequest>(requests->requests().begin(), requests->requests().end()),
                                false);
}

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CancelService(
    grpc::CallbackServerContext* call, const pb::RequestCancellation* cancellation) {
  return StartStream<WebCanceller>(loops_, Admit(options_, call), "svc-web-cancel", options_,
                                   std::vector<pb::RequestCancellation>{*cancellation}, true);
}

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CancelServices(
    grpc::CallbackServerContext* call, const pb::RequestCancellations* cancellations) {
  return StartStream<WebCanceller>(
      loops_, Admit(options_, call), "svc-web-cancel", options_,
      std::vector<pb::RequestCancellation>(cancellations->cancellations().begin(), cancellations->cancellations().end()),
      false);
}

grpc::ServerUnaryReactor* WebCallerService::ListKnownReceivers(grpc::CallbackServerContext* call,
                                                               const google::protobuf::Empty* /*request*/,
                                                               pb::ReceiverRecords* response) {
  grpc::ServerUnaryReactor* reactor = call->DefaultReactor();
  auto admitted = Admit(options_, call);
  if (!admitted) {
    reactor->Finish(std::move(admitted.error()));
    return reactor;
  }
  auto [traced, span] = options_.tracing->StartSpan(*admitted, "ListKnownReceivers");
  // The token check has verified the caller's project, when it names one.
  std::optional<std::string> project;
  if (auto md = ctxmeta::FromIncomingContext(traced)) {
    if (const std::vector<std::string>* values = md->Values(ctxmeta::kProjectIDKey);
        values != nullptr && !values->empty()) {
      project = values->front();
    }
  }
  options_.tables->ListReceivers(project, *response);
  span->End();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace tarvo::placemat::service_gateway
