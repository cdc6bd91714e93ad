// The web caller service: service calls, cancellations and the receiver
// listing for clients that send one message per call (browsers over
// gRPC-Web). A call writes the gateway's own errors straight to its stream
// and ends; otherwise it streams the acks and answers of the transactions it
// opened, with a heartbeat every 2 s while any is open, and ends by itself
// once the last has ended. Its steps run as the relay streams' do.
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

// The size travels with the message so that exactly the amount taken from the budget is given back
// after the write.
struct Answer {
  ResponseMessage message;  // none: the answers passed the call's budget
  std::size_t bytes = 0;
};
// The queue's end and the ticker's beat arrive as events like the answers do, so they are handled
// in the call's own steps and not on the thread that raised them.
struct QueueEnded {};
struct Tick {};
using Event = std::variant<Answer, QueueEnded, Tick>;

// The frame of both web calls: its span, of the call's name, and what the
// calls share.
template <class Self>
class WebCall : public StreamLoop<Self, grpc::ServerWriteReactor<Out>, Out, Event> {
 public:
  using Base = StreamLoop<Self, grpc::ServerWriteReactor<Out>, Out, Event>;

  // log_ is built from rpc_, not from the parameter, which has been moved from by then. That
  // relies on rpc_ being declared before log_, as members are initialised in the order of their
  // declaration.
  WebCall(StreamHost& host, Context ctx, const RelayOptions& options, std::string rpc, bool single)
      : Base(host, std::move(ctx)),
        tables_(options.tables),
        base_(options.base),
        stage_(options.stage),
        tracing_(options.tracing),
        single_(single),
        rpc_(std::move(rpc)),
        log_(options.log.with({{"service", "WebServiceCaller"}, {"rpc", rpc_}})) {}

  // The call's span, of the call's name, ends with it.
  void Leave(const grpc::Status& status) {
    // Reached through self(), so a derived class's Stopping hides the empty one below without
    // being virtual. WebCaller stops its ticker there before the span ends.
    this->self().Stopping();
    EndSpan(*span_, status);
  }
  void Stopping() {}

 protected:
  // Both Start methods call this first, before any path that can end the call, because Leave
  // dereferences span_. Only the span is kept; later steps go on using ctx().
  void StartSpan() {
    auto [traced, span] = tracing_->StartSpan(this->ctx(), rpc_);
    span_ = span;
  }

  std::shared_ptr<Tables> tables_;
  // Tells the two ways a call can be cut short apart: when this context is done the server is
  // stopping, otherwise just the call has ended.
  Context base_;
  pb::Stage stage_;
  std::shared_ptr<tracer::DefaultTraceable> tracing_;
  // CallService and CancelService, rather than their list forms.
  const bool single_;
  const std::string rpc_;
  logging::Logger log_;
  tracer::SpanPtr span_;
};

// CallService (one request) and CallServices (a list of them).
class WebCaller final : public WebCall<WebCaller> {
 public:
  // Takes the requests by value, so they outlive the message they were copied from. single picks
  // the span and log name here and a few differences in texts later on.
  WebCaller(StreamHost& host, Context ctx, const RelayOptions& options, std::vector<pb::ServiceRequest> requests,
            bool single)
      : WebCall(host, std::move(ctx), options, single ? "CallService" : "CallServices", single),
        requests_(std::move(requests)) {}

  void Stopping() {
    // Still null when Start ended early on bad metadata.
    if (ticker_ != nullptr) {
      ticker_->stop();
    }
  }

  // The queue must be served before the first request is admitted, since AdmitOne begins by
  // queuing an acknowledgement.
  void Start() {
    StartSpan();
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
    queue_ = createInfiniteBufferedChannel(ctx());
    // The callbacks hold the call weakly: the call owns the queue and the ticker, and a strong
    // reference back would keep all of them alive. Once the call is gone, lock() gives null and
    // the message is refused.
    std::weak_ptr<WebCaller> to = Weak();
    queue_->serve(
        [to, budget = budget_](ResponseMessage message) {
          auto call = to.lock();
          if (call == nullptr) {
            return false;
          }
          const std::size_t bytes = message->ByteSizeLong();
          bool first_refusal = false;
          if (!budget->Take(bytes, first_refusal)) {
            // Only the first refusal posts the empty Answer that cuts the caller off; later ones
            // just turn their message away, so the call is told once.
            if (first_refusal) {
              (void)call->Give(Event(Answer{}));
            }
            return false;
          }
          if (!call->Give(Event(Answer{std::move(message), bytes}))) {
            // Handle will not run for an event that was not accepted, so the bytes have to be
            // returned here.
            budget->Give(bytes);
            return false;
          }
          return true;
        },
        [to] {
          if (auto call = to.lock()) {
            (void)call->Give(Event(QueueEnded{}));
          }
        });
    // Posts a Tick and nothing more; whether a heartbeat is due or the call is over is decided in
    // Handle.
    ticker_ = std::make_unique<Ticker>(kHeartbeatPeriod, [to] {
      if (auto call = to.lock()) {
        (void)call->Give(Event(Tick{}));
      }
    });
    // The first request that is not admitted ends the whole call. In a list of A, B and C where B
    // is refused, A has already gone to its receiver and C is never looked at. With an empty list
    // nothing is opened, and the first tick ends the call with OK.
    for (const pb::ServiceRequest& request : requests_) {
      if (!AdmitOne(request)) {
        return;
      }
    }
  }

  // A caller that left gets OK, as there is nobody to tell of an error; a stopping server reports
  // ABORTED with its reason.
  void ContextEnded() {
    if (base_.done()) {
      log_.debug("server-side hang-up", {{"reason", kServerShuttingDown}});
      End({grpc::StatusCode::ABORTED, std::string(kServerShuttingDown)});
      return;
    }
    End(grpc::Status::OK);
  }

  // Returning a status ends the call, while nullopt lets it run on. The outcome of the write
  // arrives later, in the function passed to Write.
  std::optional<grpc::Status> Handle(Answer& answer) {
    // Past the budget the caller is cut off at once, before the answers
    // still pending are written.
    if (answer.message == nullptr || budget_->refused()) {
      log_.warn("timed out sending response",
                {{"pendingBytes", budget_->pending()}, {"limitBytes", budget_->limit()}});
      return grpc::Status(grpc::StatusCode::CANCELLED, "timed out sending responses");
    }
    // The answer is captured by value, which keeps the message and its size for the bookkeeping
    // after the write.
    Write(*answer.message, [answer](WebCaller& s, WriteOutcome written) -> std::optional<grpc::Status> {
      // Comes before the switch so that the failing outcomes, which return from inside it, give
      // their bytes back as well.
      s.budget_->Give(answer.bytes);
      switch (written) {
        case WriteOutcome::kWritten:
          break;
        case WriteOutcome::kFailed:
          s.log_.warn("failed to send response", {{"error", "EOF"}});
          return grpc::Status(grpc::StatusCode::CANCELLED, "failed to send responses: EOF");
        case WriteOutcome::kTimedOut:
          s.log_.warn("timed out sending response");
          return grpc::Status(grpc::StatusCode::CANCELLED, "timed out sending responses");
      }
      // Done only after a successful write, so a transaction is not closed out before its result
      // has gone to the stream.
      return s.KeepBooks(*answer.message);
    });
    return std::nullopt;
  }

  std::optional<grpc::Status> Handle(QueueEnded& /*ended*/) {
    // The queue's end may be handled before the context's own, so the cause is checked here;
    // otherwise a server shutdown could be reported as a normal end.
    if (ctx().done()) {
      // The queue ends with the call's context: the context's end tells why.
      ContextEnded();
      // ContextEnded has already set the final status through End.
      return std::nullopt;
    }
    log_.debug("EOF on aggregate response channel out");
    return grpc::Status::OK;
  }

  std::optional<grpc::Status> Handle(Tick& /*tick*/) {
    {
      // A read lock is enough: the shared table is only looked at, and what changes is this call's
      // own keys_. This catches transactions that others have closed out. With t1 and t2 open and
      // t1 gone from the table, the heartbeat goes on for t2; with both gone the call ends.
      core::ReaderLock lock(tables_->liveTransactionsLock);
      // The analysis treats a lambda as a function of its own and cannot see the lock taken
      // outside it, hence the annotation.
      std::erase_if(keys_, [&](const txid& key) TARVO_NO_THREAD_SAFETY_ANALYSIS {
        return !tables_->liveTransactions.contains(key);
      });
    }
    if (keys_.empty()) {
      return grpc::Status::OK;
    }
    Out heartbeat;
    // Touching the field is enough to mark it as set, which makes this an otherwise empty
    // heartbeat message.
    heartbeat.mutable_heartbeat();
    Write(std::move(heartbeat), [](WebCaller& s, WriteOutcome written) -> std::optional<grpc::Status> {
      switch (written) {
        case WriteOutcome::kWritten:
          // A heartbeat is not an answer, so no lastResponse moves.
          return std::nullopt;
        case WriteOutcome::kFailed:
          s.log_.warn("failed to send heartbeat", {{"error", "EOF"}});
          return grpc::Status(grpc::StatusCode::ABORTED, "failed to send heartbeat: EOF");
        case WriteOutcome::kTimedOut:
          break;
      }
      s.log_.warn("timed out sending heartbeat");
      return grpc::Status(grpc::StatusCode::ABORTED, "timed out sending heartbeat");
    });
    return std::nullopt;
  }

  // After an answer has been written: progress moves lastResponse, a result
  // closes its transaction out; the call is over once none of its own is open.
  std::optional<grpc::Status> KeepBooks(const Out& message) {
    // Chunks and whole responses follow the same rules. An ack counts as progress only at stage
    // AGENT, other content always does, and only a result closes the transaction. So an AGENT ack
    // updates lastResponse and leaves the call open, while an ack of another stage changes
    // nothing.
    if (message.has_chunks()) {
      for (const pb::ServiceResponseChunk& chunk : message.chunks().chunks()) {
        const bool ack = chunk.content_case() == pb::ServiceResponseChunk::kAck;
        if (Account(chunk.uid(), !ack || chunk.ack().stage() == pb::AGENT,
                    chunk.content_case() == pb::ServiceResponseChunk::kResult)) {
          // Account has just found keys_ empty, so the rest of the message could not close
          // anything more of this call's.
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
    // Built with the caller's project exactly as in AdmitOne; any difference would make the lookup
    // miss the transaction.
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
      // The lock was released after the progress step, so the entry may have been closed out in
      // between and has to be looked up again.
      core::WriterLock lock(tables_->liveTransactionsLock);
      auto it = tables_->liveTransactions.find(key);
      if (it == tables_->liveTransactions.end()) {
        if (single_) {
          log_.error("failed to close out transaction; no such txid");
        } else {
          log_.error("failed to close out transaction; no such txid", {{"transaction", key.hash}});
        }
      } else {
        // Read before CloseOutLocked, which drops the entry that holds the start time.
        const auto duration = time::v1::Now() - it->second->started;
        log_.debug("closing out transaction",
                   {{"transaction", key.hash},
                    {"duration", std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count()}});
        (void)tables_->CloseOutLocked(key);
      }
    }
    // Removed even when the table no longer had the entry; otherwise a transaction closed by
    // someone else would still count as open here.
    keys_.erase(key);
    return keys_.empty();
  }

 private:
  // Writes one of the gateway's error results; the call ends after it.
  void WriteRefusal(const Out& result, grpc::StatusCode code, std::string written, std::string failed) {
    // Goes straight to the stream and not through queue_. Both texts are moved into the completion
    // because it runs after this function may have returned. A written and a failed result share
    // the given code and differ in text; a timeout replaces the code with DEADLINE_EXCEEDED.
    Write(result, [code, written = std::move(written), failed = std::move(failed)](
                      WebCaller& s, WriteOutcome outcome) -> std::optional<grpc::Status> {
      switch (outcome) {
        case WriteOutcome::kWritten:
          return grpc::Status(code, written);
        case WriteOutcome::kFailed:
          s.log_.warn("failed to send error result", {{"error", "EOF"}});
          return grpc::Status(code, failed);
        case WriteOutcome::kTimedOut:
          break;
      }
      s.log_.warn("timed out sending error result");
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending error result");
    });
  }

  // False once the call is over or its end is under way.
  bool AdmitOne(const pb::ServiceRequest& request) {
    // Queued ahead of the checks, so a request refused below may have had its ack queued too. A
    // queue that no longer accepts messages is not treated as an error here.
    if (queue_->send(OwnAnswer(request.uid(), stage_))) {
      log_.trace("queued response ack");
    }
    const txid key = MakeTxid(&request.uid(), caller_.project);
    // The header's source is the address the receiver is looked up by.
    const ::uri::v1::TarvoURI& target = request.header().source();
    std::shared_ptr<liveTransactionRecord> record;
    bool inUse = false;
    {
      // The check and the insertion share one write lock, so two calls using the same id cannot
      // both find it free.
      core::WriterLock lock(tables_->liveTransactionsLock);
      if (tables_->liveTransactions.contains(key)) {
        inUse = true;
      } else if (target.path().project() == caller_.project) {
        record = NewTransactionRecord(target);
        tables_->liveTransactions[key] = record;
        log_.trace("created new transaction record", {{"transaction", key.hash}, {"endpoint", record->endpoint}});
        // Reached only for a transaction opened here. A duplicate id is left out, because its
        // entry belongs to the call that opened it.
        keys_.insert(key);
      }
    }
    // Handled after the lock is released, so the table is not held while the refusal is written.
    if (inUse) {
      log_.warn("request had invalid transaction id", {{"transaction", key.hash}});
      WriteRefusal(*OwnAnswer(request.uid(), stage_, kInvalidTransactionID), grpc::StatusCode::INVALID_ARGUMENT,
                   "request had invalid transaction id",
                   single_ ? "request had invalid transaction id: EOF" : "request had invalid transaction id");
      return false;
    }
    // The id was free, so a missing record can only mean that the projects differ, such as a
    // caller of p1 naming a receiver of p2. No error message is written; the status alone tells
    // the caller.
    if (record == nullptr) {
      log_.error("project within request was different from the project in header",
                 {{"callerProject", caller_.project}, {"projectInRequestUrl", target.path().project()}});
      End({grpc::StatusCode::UNAUTHENTICATED, "Unauthorised to perform service call for the project"});
      return false;
    }
    const logging::Logger log = log_.with({{"transaction", key.hash}});
    ReceiverLookup found = tables_->FindReceiver(record->project, record->callsign, record->subsystem);
    if (found.record == nullptr) {
      log.warn("no endpoint for request", {{found.missingLevel, found.missingValue}});
      bool closed = false;
      {
        core::WriterLock lock(tables_->liveTransactionsLock);
        // The transaction was entered before the receiver was known, so it has to be taken out
        // again. The result is false when someone else closed it out after the insertion.
        closed = tables_->CloseOutLocked(key);
      }
      if (!closed && single_) {
        log.warn("No transaction found to be closed when receiverRecord is nil.");
      }
      keys_.erase(key);
      WriteRefusal(*OwnAnswer(request.uid(), stage_, kNoReceiver), grpc::StatusCode::ABORTED,
                   "no endpoint for request", "failed to send error result: EOF");
      return false;
    }
    // Must come before the request is fed: a receiver may answer as soon as it has the request,
    // and with nothing taking from the record's channel that answer would find nobody listening.
    makeResponseChanListeners(queue_, log, record);
    pb::ServiceRequests one;
    *one.add_requests() = request;
    // Made before one is moved into Feed, since the log line further down still needs the text,
    // and skipped when that line would not be logged.
    std::string shown = log.enabled(logging::Severity::kInfo) ? RequestsText(one) : std::string();
    if (!Feed(*found.record->requests, std::move(one))) {
      log.error("timed out feeding request to sender");
      End({grpc::StatusCode::DEADLINE_EXCEEDED, "server timed out feeding request"});
      return false;
    }
    // Logged only once the receiver's stream has taken the request, not when it has been answered.
    log.info("queued request to sender", {{"requests", shown}});
    return true;
  }

  std::vector<pb::ServiceRequest> requests_;
  CallContext caller_;
  // The transactions this call opened and has not yet seen end; the call is over when the set
  // becomes empty.
  std::set<txid> keys_;
  // Null until Start has read the caller's metadata.
  std::shared_ptr<ResponseQueue> queue_;
  // Shared, since the queue's callback keeps its own reference and uses the budget without going
  // through the call.
  const std::shared_ptr<AnswerBudget> budget_ = std::make_shared<AnswerBudget>();
  // Last: stopped before the rest goes.
  std::unique_ptr<Ticker> ticker_;
};

// CancelService (one cancellation) and CancelServices (a list of them).
class WebCanceller final : public WebCall<WebCanceller> {
 public:
  WebCanceller(StreamHost& host, Context ctx, const RelayOptions& options,
               std::vector<pb::RequestCancellation> cancellations, bool single)
      : WebCall(host, std::move(ctx), options, single ? "CancelService" : "CancelServices", single),
        cancellations_(std::move(cancellations)) {}

  // Needs neither a queue nor a ticker: each ack is written directly, and the answers to a
  // cancelled call travel on the stream of the call that opened it.
  void Start() {
    StartSpan();
    auto info = getInfoFromContext(ctx());
    if (!info) {
      log_.warn("unable to extract call-context metadata from incoming", {{"error", info.error()}});
      if (single_) {
        End({grpc::StatusCode::INVALID_ARGUMENT, "invalid call-context metadata"});
        return;
      }
      // The list form adds the cause to its text and uses a different code from the single form,
      // so clients of the two see different statuses for the same failure.
      End({grpc::StatusCode::UNKNOWN, std::string("invalid call-context metadata: ") + info.error().what()});
      return;
    }
    caller_ = std::move(*info);
    log_ = log_.with({{"callsign", caller_.callsign}, {"project", caller_.project}, {"subsystem", caller_.subsystem}});
    // With an empty list this ends the call with OK at once.
    CancelFrom(0);
  }

  // The cancellations run to their end: a call that has gone only fails
  // their writes.
  void ContextEnded() {}

  // The shared Event type needs a handler for each alternative; this class starts nothing that
  // posts these events.
  std::optional<grpc::Status> Handle(Answer& /*answer*/) { return std::nullopt; }
  std::optional<grpc::Status> Handle(QueueEnded& /*ended*/) { return std::nullopt; }
  std::optional<grpc::Status> Handle(Tick& /*tick*/) { return std::nullopt; }

 private:
  // Acknowledges cancellation i, then hands it on; CancelService ends with
  // its status, CancelServices goes on to the next one.
  void CancelFrom(std::size_t i) {
    // Each step starts the next from the completion of its own write, so one write is under way at
    // a time. With two cancellations the calls are CancelFrom(0), CancelFrom(1) and CancelFrom(2),
    // the last of which ends the call.
    if (i == cancellations_.size()) {
      End(grpc::Status::OK);
      return;
    }
    Write(*OwnAnswer(cancellations_[i].uid(), stage_),
          [i](WebCanceller& s, WriteOutcome outcome) -> std::optional<grpc::Status> {
            grpc::Status status;
            switch (outcome) {
              case WriteOutcome::kWritten:
                // Runs only after the ack has been written; a cancellation whose ack failed is not
                // handed on.
                status = s.CancelOne(s.cancellations_[i]);
                break;
              case WriteOutcome::kFailed:
                s.log_.warn("failed to send ack", {{"error", "EOF"}});
                status = grpc::Status(grpc::StatusCode::ABORTED, "failed to send ack: EOF");
                break;
              case WriteOutcome::kTimedOut:
                s.log_.warn("timed out sending ack");
                status = grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "timed out sending ack");
                break;
            }
            if (s.single_) {
              return status;
            }
            // The status is dropped here, so one failed cancellation does not stop the rest and
            // the list form still ends with OK; the log is where its failure shows.
            s.CancelFrom(i + 1);
            return std::nullopt;
          });
  }

  // After its ack: every failure is logged here.
  grpc::Status CancelOne(const pb::RequestCancellation& cancellation) {
    // The key carries the caller's own project, so the id of another project's transaction is
    // simply not found.
    const txid key = MakeTxid(&cancellation.uid(), caller_.project);
    std::shared_ptr<liveTransactionRecord> record;
    {
      core::WriterLock lock(tables_->liveTransactionsLock);
      if (auto it = tables_->liveTransactions.find(key); it != tables_->liveTransactions.end()) {
        // Copying the pointer lets the lock go before the receiver lookup and before Feed, which
        // may wait. The record stays valid even if the transaction is closed out meanwhile.
        record = it->second;
      }
    }
    if (record == nullptr) {
      log_.warn("cannot cancel; invalid transaction id", {{"transaction", key.hash}});
      return {grpc::StatusCode::INVALID_ARGUMENT, "invalid transaction id"};
    }
    // Routed by what the record stored when the call was opened, not by anything in the
    // cancellation.
    ReceiverLookup found = tables_->FindReceiver(record->project, record->callsign, record->subsystem);
    if (found.record == nullptr) {
      // A failed lookup names one of three levels, so what is neither project nor callsign must be
      // the subsystem.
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
    // OK means that the receiver's stream took the cancellation. The transaction stays in the
    // table, as handing a cancellation on does not close it out.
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

WebCallerService::~WebCallerService() = default;

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CallService(grpc::CallbackServerContext* call,
                                                                                    const pb::ServiceRequest* request) {
  // A single call is run as a list of one, with the flag keeping the single form's name and texts.
  // Admit's result is passed on as it is, so a refusal is left for Begin to deal with.
  return WebCaller::Begin(host_, Admit(options_, call), options_,
                                std::vector<pb::ServiceRequest>{*request}, true);
}

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CallServices(
    grpc::CallbackServerContext* call, const pb::ServiceRequests* requests) {
  // The requests are copied, since the call goes on after this function has returned.
  return WebCaller::Begin(host_, Admit(options_, call), options_,
                                std::vector<pb::ServiceRequest>(requests->requests().begin(), requests->requests().end()),
                                false);
}

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CancelService(
    grpc::CallbackServerContext* call, const pb::RequestCancellation* cancellation) {
  // The flag makes the cancellation's own status the status of the call.
  return WebCanceller::Begin(host_, Admit(options_, call), options_,
                                   std::vector<pb::RequestCancellation>{*cancellation}, true);
}

grpc::ServerWriteReactor<pb::ResponseChannelMessage>* WebCallerService::CancelServices(
    grpc::CallbackServerContext* call, const pb::RequestCancellations* cancellations) {
  return WebCanceller::Begin(
      host_, Admit(options_, call), options_,
      std::vector<pb::RequestCancellation>(cancellations->cancellations().begin(), cancellations->cancellations().end()),
      false);
}

grpc::ServerUnaryReactor* WebCallerService::ListKnownReceivers(grpc::CallbackServerContext* call,
                                                               const google::protobuf::Empty* /*request*/,
                                                               pb::ReceiverRecords* response) {
  // gRPC owns this reactor, so it is not deleted here; each path must finish it exactly once.
  grpc::ServerUnaryReactor* reactor = call->DefaultReactor();
  auto admitted = Admit(options_, call);
  if (!admitted) {
    // There is no Begin on this path to report the refusal, so it is done here, before a span is
    // opened.
    reactor->Finish(std::move(admitted.error()));
    return reactor;
  }
  auto [traced, span] = options_.tracing->StartSpan(*admitted, "ListKnownReceivers");
  // The token check has verified the caller's project, when it names one.
  std::optional<std::string> project;
  if (auto md = ctxmeta::FromIncomingContext(traced)) {
    if (const std::vector<std::string>* values = md->Values(ctxmeta::kProjectIDKey);
        values != nullptr && !values->empty()) {
      // Copied because the metadata ends with the enclosing block. The first of several values is
      // used, where getInfoFromContext would report an error.
      project = values->front();
    }
  }
  // The response has to be complete before Finish, which sends it.
  options_.tables->ListReceivers(project, *response);
  span->End();
  reactor->Finish(grpc::Status::OK);
  return reactor;
}

}  // namespace tarvo::placemat::service_gateway
