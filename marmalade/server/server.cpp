/*
 * Takes telemetry in from robots and passes it on to receivers, for both versions of the gateway
 * service. A registration stream puts a sender in the shared registry and keeps it there while the
 * sender runs; the stream and unary telemetry calls look that sender up by project and callsign,
 * so a robot has to register before it sends. Each message is then converted to one common form
 * and handed to the route manager, whose answer can also make the sender unsubscribe from a source
 * nobody receives. Templates carry the wire types of the two versions, and the v2_ flag picks the
 * few differences in behaviour. Receiver calls are admitted here and then left to
 * receiverServerBase.
 */
#include "marmalade/server/server.h"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/time/clock.h"
#include "corelib-shared/types/uri.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/channel.h"
#include "corelib/core/timer.h"
#include "corelib/job-queue/job_queue.h"
#include "marmalade/message/message.h"
#include "marmalade/message/messagev1.h"
#include "marmalade/message/messagev2.h"
#include "marmalade/metrics/metrics.h"
#include "marmalade/router/direct_router.h"
#include "marmalade/router/receiver-group/rg_router.h"
#include "marmalade/sender/sender.h"
#include "marmalade/server/receiver_server.h"
#include "marmalade/server/stream_call.h"
#include "marmalade/submanager/query.h"

namespace tarvo::marmalade::server {

namespace pbv1 = ::marmalade::v1;
namespace pbv2 = ::telemetry::v2;
using logging::kErrorFieldName;

namespace {

// A message with this source is accepted but neither converted nor routed. The unary call answers
// it with OK before it looks for a registered sender; a stream has already been checked for one by
// then.
constexpr const char* kNoop = "noop";

// The text of an error in a status ("<nil>" for none).
std::string Text(const Status& status) { return status ? "<nil>" : status.error().what(); }

// The status a plain error reaches a caller as.
grpc::Status Unknown(const Error& err) { return {grpc::StatusCode::UNKNOWN, err.what()}; }

// Ends the span when the handler returns, after the last attributes.
class SpanEnd {
 public:
  explicit SpanEnd(tracer::SpanPtr span) : span_(std::move(span)) {}
  // The callback runs before End, while the span is still open for attributes. What it captures by
  // reference must be declared before the SpanEnd, since locals are destroyed in reverse order.
  ~SpanEnd() {
    if (last_) {
      last_();
    }
    span_->End();
  }
  // A copy would end the same span a second time and run the callback twice.
  SpanEnd(const SpanEnd&) = delete;
  SpanEnd& operator=(const SpanEnd&) = delete;
  // Holds one callback; a second call replaces the first.
  void Last(std::function<void()> fn) { last_ = std::move(fn); }

 private:
  tracer::SpanPtr span_;
  std::function<void()> last_;
};

// The last item of an ended stream's queue: since the worker runs the
// items in order, its turn (or its drop) means every earlier one is done.
class Marker final : public job_queue::WorkItem {
 public:
  explicit Marker(std::shared_ptr<core::Channel<bool>> reached) : reached_(std::move(reached)) {}
  // try_send keeps the queue's worker from blocking when the waiter has already given up. Drop
  // signals as Execute does, so that a queue that discards its items still wakes the waiter.
  void Drop() override { (void)reached_->try_send(true); }
  void Execute(const Context&) override { (void)reached_->try_send(true); }
  // The marker carries no payload, so it claims nothing of the queue's byte budget.
  std::uint64_t Size() const override { return 0; }

 private:
  std::shared_ptr<core::Channel<bool>> reached_;
};

// Project and subsystem come from the caller's own information and not from the message. The
// wrapper shares the message, so changes to it, such as the callsign, belong before the
// conversion.
template <class Wire>
message::TelemetryMessageWrapped<Wire> Wrapped(std::shared_ptr<Wire> msg, std::string project, std::string subsystem) {
  return message::TelemetryMessageWrapped<Wire>(std::move(msg), std::move(project), std::move(subsystem));
}

// Cuts by bytes: a payload of 1024 bytes is returned whole, one of 1500 bytes as its first 1024.
// The cut may fall inside a multi-byte character.
std::string Body(const std::string& payload) {
  return payload.size() <= kLoggedBodyBytes ? payload : payload.substr(0, kLoggedBodyBytes);
}

}  // namespace

// Members are initialized in the order the struct declares them, and the values here rely on it:
// routes is built from the two routers, and subs from routes and senders. Moving subs or routes
// further up in the struct would use members that are not constructed yet.
Pieces::Pieces(const Context& c, std::uint64_t receiverQueueSize)
    : ctx(c),
      direct(std::make_shared<router::DirectRouter>(std::vector<router::SourceFilter>{router::NotContainsReceiverGroup})),
      groups(std::make_shared<router::rg::AgentRGRouter>()),
      routes({direct, groups}),
      senders(ctx),
      receivers(ctx, -1),
      subs(ctx, routes, senders, query::NewNoopQueryManager()),
      rxFactory(receiverQueueSize) {}

Pieces::~Pieces() = default;

// The initializers read pieces_ and admit_, not the parameters they came from, because those have
// been moved from by then. This ties them to the order of the members in the class: pieces_ before
// admit_, admit_ before admitSender_. The default admission step copies the gateway's context and
// so keeps no reference to the pieces.
SenderSide::SenderSide(bool v2, std::shared_ptr<Pieces> pieces, std::shared_ptr<metrics::WicketServicer> wicket,
                       std::vector<std::string> oldSubscriptionsToRemove, Admit admit, Admit admitSender)
    : v2_(v2),
      pieces_(std::move(pieces)),
      wicket_(std::move(wicket)),
      oldSubscriptionsToRemove_(std::move(oldSubscriptionsToRemove)),
      admit_(admit ? std::move(admit)
                   : Admit([ctx = pieces_->ctx](const grpc::ServerContextBase& call)
                               -> std::expected<Context, grpc::Status> {
                       return ctxmeta::NewIncomingContext(ctx, call);
                     })),
      admitSender_(admitSender ? std::move(admitSender) : admit_),
      converter_(v2 ? messagev2::NewConverter() : messagev1::NewConverter()),
      calls_(pieces_->ctx, "gw-register") {}

SenderSide::~SenderSide() = default;

// An event that can't be sent is only logged, so a registration neither fails nor ends because of
// it. The data travels as std::any, so the compiler doesn't check that its type suits the event:
// the connected event passes a map of strings, the disconnected one a TarvoURIPath.
void SenderSide::platformEvent(const Context& ctx, const char* type, const std::string& source, std::any data,
                               const char* failure, const char* sentEvent) {
  if (auto sent = wicket_->SendPlatformEvent(ctx, type, source, message::GenerateUniqueID(), std::move(data)); !sent) {
    logging::Extract(ctx).warn(failure, {{kErrorFieldName, sent.error()}});
  }
  if (v2_) {
    if (auto span = tracer::SpanFromContext(ctx)) {
      span->AddEvent(sentEvent);
    }
  }
}

void SenderSide::Stats(const Context& ctx) {
  // Room for one tick only, so that a slow pass doesn't pile up work. If a pass takes 150 seconds,
  // the tick after 60 seconds fills the slot, the one after 120 finds it full and is dropped, and
  // a single pass follows at once. The ticker's callback shares ownership of the channel and can't
  // outlive it.
  auto ticks = std::make_shared<core::Channel<bool>>(1);
  const core::Ticker ticker(kStatsPeriod, [ticks] { (void)ticks->try_send(true); });
  const logging::Logger log = logging::Extract(ctx);
  const auto& gauges = metrics::Metrics();
  while (ticks->receive(ctx)) {
    auto [spanCtx, span] = StartSpan(ctx, "Stats");
    // Scoped to one turn of the loop, so each pass has its own span, also when the v2 branch
    // leaves through continue.
    const SpanEnd end(span);
    span->AddEvent("senders");
    for (const auto& [project, callsigns] : pieces_->senders.GetProjectCallsignMap()) {
      log.info("Project Sender Count.", {{"projectID", project}, {"senderCount", callsigns.size()}});
      (v2_ ? gauges.sendersV2 : gauges.senders)
          ->With({project, "senderCount"})
          .Set(static_cast<double>(callsigns.size()));
    }
    if (v2_) {
      continue;
    }
    span->AddEvent("receivers");
    for (const auto& [project, count] : pieces_->receivers.GetProjectCountMap()) {
      log.info("Project Receiver Count.", {{"projectID", project}, {"receiverCount", count}});
      gauges.receivers->With({project, "receiverCount"}).Set(static_cast<double>(count));
    }
  }
}

// Every path ends in ServeStream, also a refusal, because a callback method has to return a
// reactor and the status reaches the client through it. A call refused by admission takes no slot,
// so it doesn't count against the limit.
template <class Message>
grpc::ServerWriteReactor<Message>* SenderSide::serveRegistration(
    grpc::CallbackServerContext* call, std::string_view name,
    std::function<grpc::Status(const Context&, StreamCall<Message>&)> body, const Admit& admit) {
  auto admitted = admit(*call);
  if (!admitted) {
    return ServeStream<Message>(calls_, name, std::move(admitted), call, std::move(body));
  }
  // fetch_add returns the count before the call. With a limit of 128, the 128th open stream sees
  // 127 and is let in; the next one sees 128, gives its slot back and is refused. Adding first and
  // comparing afterwards keeps two simultaneous calls from both taking the last slot.
  if (registrations_->fetch_add(1) >= maxRegistrations) {
    registrations_->fetch_sub(1);
    return ServeStream<Message>(
        calls_, name, std::unexpected(grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, "too many open registrations")),
        call, std::move(body));
  }
  // The slot is given back when the call is gone, also one whose task
  // never started.
  std::shared_ptr<void> slot(nullptr, [open = registrations_](void*) { open->fetch_sub(1); });
  // A shared_ptr runs its deleter even for a null pointer, once, when the last copy goes.
  // std::function may copy this lambda, and shared ownership is what keeps the slot from being
  // given back more than once. The deleter holds the counter itself rather than the service, so it
  // still works if it runs after the service is gone.
  return ServeStream<Message>(calls_, name, std::move(admitted), call,
                              [body = std::move(body), slot = std::move(slot)](const Context& ctx,
                                                                               StreamCall<Message>& stream) {
                                return body(ctx, stream);
                              });
}

// Senders' registrations are the one kind of call that goes through admitSender_; the rest use the
// general admission step.
template <class Config>
grpc::ServerWriteReactor<Config>* SenderSide::registerSender(grpc::CallbackServerContext* call) {
  return serveRegistration<Config>(
      call, "gw-sender", [this](const Context& ctx, StreamCall<Config>& stream) { return registration(ctx, stream); },
      admitSender_);
}

// Holds the call open for as long as the sender runs. The steps are: identify the caller, make the
// sender, add it to the registry, give it the existing subscriptions, run it, remove it. The
// returned status ends the stream, so a failure before the run needs no more than a return.
template <class Config>
grpc::Status SenderSide::registration(const Context& admitted, StreamCall<Config>& stream) {
  auto [spanCtx, span] = StartSpan(admitted, "RegisterSender");
  SpanEnd end(span);
  logging::Logger log = logging::Extract(base()).with({{"service", "RegisterSender"}});
  Context ctx = logging::Insert(spanCtx, log);
  log.info("Registering new sender");

  const std::string traceID = message::GenerateUniqueID();
  // The new id goes into the metadata before the context is given to the factory. The telemetry
  // calls later put the registered sender's TraceID on their spans under the same attribute name,
  // which lets them be matched with this registration.
  ctx = ctxmeta::SetTraceIDInIncoming(ctx, traceID);
  span->SetAttribute("roboticsTraceID", traceID);

  auto caller = ctxmeta::GetCallerInfoFromIncoming(ctx);
  if (!caller) {
    span->RecordError(std::unexpected(caller.error()));
    log.warn("Not able to extract fields from context", {{kErrorFieldName, caller.error()}});
    return {grpc::StatusCode::UNAUTHENTICATED, caller.error().what()};
  }
  log = log.with({{"callsign", caller->Callsign}, {"projectID", caller->ProjectID}});
  ctx = logging::Insert(ctx, log);
  span->SetAttribute("projectID", caller->ProjectID);
  span->SetAttribute("callsign", caller->Callsign);
  span->SetAttribute("agentVersion", caller->Version);
  Pieces& p = *pieces_;
  // Read when the handler returns and not here. After a completed run the sender has already been
  // removed, so the count leaves it out.
  end.Last([&p, span] { span->SetAttribute("senderCount", static_cast<std::int64_t>(p.senders.Count())); });

  // The factory chooses project, callsign and flags, while this callback fixes the wire type. The
  // stream is captured by reference, so the sender must not write to it once this call has
  // returned.
  auto made = p.txFactory.New(
      ctx,
      [&stream](const Context& c, const std::string& project, const std::string& callsign, bool subsFirst,
                bool events, const std::string& tid) -> std::shared_ptr<registry::RegisteredSender> {
        return sender::New<Config>(
            c, {.projectID = project, .callsign = callsign, .sendSubsFirst = subsFirst, .events = events, .traceID = tid},
            std::make_shared<CallConfigStream<Config>>(stream));
      },
      oldSubscriptionsToRemove_);
  if (!made) {
    log.error("error creating sender", {{kErrorFieldName, made.error()}});
    return {grpc::StatusCode::UNAUTHENTICATED, made.error().what()};
  }
  // The registry and the factory deal in RegisteredSender, but Run belongs to sender::Sender. A
  // null result here also keeps the dereferences below from failing.
  auto tx = std::dynamic_pointer_cast<sender::Sender>(*made);
  if (tx == nullptr) {
    log.error("error creating sender", {{kErrorFieldName, "the factory made no sender"}});
    return {grpc::StatusCode::UNAUTHENTICATED, "the factory made no sender"};
  }
  if (auto added = p.senders.Add(ctx, tx); !added) {
    grpc::Status status = Unknown(added.error());
    // A robot registering while its earlier sender is still in the registry gets ALREADY_EXISTS,
    // which a client can tell apart from the UNKNOWN given for other failures. Callsign r1 in
    // project p1 reads "sender already registered: r1 in p1".
    if (added.error().is(registry::ErrSenderExists)) {
      status = {grpc::StatusCode::ALREADY_EXISTS,
                fmt::format("sender already registered: {} in {}", caller->Callsign, caller->ProjectID)};
    }
    span->RecordError(Fail(Error(status.error_message())));
    log.error(v2_ ? "error adding sender " : "error adding sender", {{kErrorFieldName, added.error()}});
    // Dropped unrun: it has written nothing, and stopping it would end
    // this call before its status.
    return status;
  }
  // Subscriptions requested before the robot connected are handed over now. Adding the sender
  // first means that a request arriving in the meantime can already find it in the registry.
  p.subs.AssignExistingSubscriptions(ctx, *tx);
  span->AddEvent("sender registered", {{"senderCount", std::to_string(p.senders.Count())}});

  const std::string source = fmt::format("{}.{}/telemetry", caller->Callsign, caller->ProjectID);
  std::string token;
  // Registration goes on without a token; the connected event then carries an empty one.
  if (auto t = ctxmeta::GetAuthTokenFromIncoming(ctx)) {
    token = std::move(*t);
  } else {
    log.warn("failed to extract auth token from context", {{kErrorFieldName, t.error()}});
  }
  platformEvent(ctx, metrics::kEventTelemetryConnected, source,
                std::map<std::string, std::string>{{"project", caller->ProjectID},
                                                   {"callsign", caller->Callsign},
                                                   {"subsystem", caller->Subsystem},
                                                   {"token", token}},
                "Failed to send robot connected platform event", "robot connected platform event sent");

  // Blocks until the sender ends. There is no return between the successful Add above and the
  // Remove below, and it has to stay that way: an early return would leave a sender in the
  // registry whose stream is gone, and its robot could not register again.
  const Status ran = tx->Run(ctx, {});
  if (!ran) {
    log.warn("Sender stopped running", {{kErrorFieldName, ran.error()}});
    span->RecordError(ran);
  }
  // The pointer names this very sender beside its project and callsign, so that it can be told
  // from another one under the same key.
  p.senders.Remove(ctx, tx->ProjectID(), tx->Callsign(), tx.get());
  log.info("Sender removed");
  platformEvent(ctx, metrics::kEventTelemetryDisconnected, source,
                types::v1::TarvoURIPath{.Project = caller->ProjectID, .Callsign = caller->Callsign,
                                        .Subsystem = caller->Subsystem},
                "Failed to send robot disconnected platform event", "robot disconnected platform event sent");
  // The status is CANCELLED however the run ended. A run without an error gives "Sender
  // disconnected due to error: <nil>".
  return {grpc::StatusCode::CANCELLED, fmt::format("Sender disconnected due to error: {}", Text(ran))};
}

// Reads messages on the call's thread and routes them on the queue's worker, in the order they
// came. The sender is looked up once, when the stream opens, and the work items share ownership of
// it, so the object stays valid even if it leaves the registry meanwhile.
template <class Wire>
grpc::Status SenderSide::sendTelemetry(grpc::ServerContext* call, grpc::ServerReader<Wire>* reader) {
  auto admitted = admit_(*call);
  if (!admitted) {
    return admitted.error();
  }
  // Before the span's end, which reads it.
  std::int64_t count = 0;
  auto [spanCtx, span] = StartSpan(*admitted, "SendTelemetry");
  SpanEnd end(span);
  logging::Logger log = logging::Extract(base()).with({{"service", "SendTelemetry"}});
  Context ctx = logging::Insert(spanCtx, log);
  end.Last([this, span, &count] { span->SetAttribute(v2_ ? "sendCount" : "sentCount", count); });

  auto caller = ctxmeta::GetCallerInfoFromIncoming(ctx);
  if (!caller) {
    span->RecordError(std::unexpected(caller.error()));
    return {grpc::StatusCode::UNAUTHENTICATED, caller.error().what()};
  }
  log = log.with({{"projectID", caller->ProjectID}, {"callsign", caller->Callsign}});
  ctx = logging::Insert(ctx, log);
  span->SetAttribute("projectID", caller->ProjectID);
  span->SetAttribute("callsign", caller->Callsign);
  span->SetAttribute("agentVersion", caller->Version);

  auto tx = pieces_->senders.Get(caller->ProjectID, caller->Callsign);
  auto registered = std::dynamic_pointer_cast<sender::Sender>(tx);
  // Casting a null pointer gives null again, so this one check covers both an unknown sender and
  // one of another type.
  if (registered == nullptr) {
    log.warn(fmt::format("no record of sender {} - it may have sent telemetry before it was registered",
                         caller->Callsign));
    const std::string refused =
        fmt::format("sender sent telemetry before it had registered: {} in {}", caller->Callsign, caller->ProjectID);
    span->RecordError(Fail(Error(refused)));
    // The code is ABORTED, and FailedPrecondition appears only in the text. For the same state the
    // unary call returns the code FAILED_PRECONDITION, so clients that branch on the code see two
    // different answers.
    return {grpc::StatusCode::ABORTED, "rpc error: code = FailedPrecondition desc = " + refused};
  }
  span->SetAttribute("roboticsTraceID", registered->TraceID());
  span->AddEvent("starting sending telemetry");

  // The queue's worker routes under the call's context; it ends (and is
  // joined) before the call returns.
  auto [queueCtx, stopQueue] = WithCancel(ctx);
  auto queue = job_queue::New(messageQueueSize, {job_queue::WithLogger(log)});
  queue->Run(queueCtx);
  // Each return from here on must go through finish. It cancels the queue's context first and then
  // destroys the queue, while the service, the sender and the context that the items use still
  // exist.
  auto finish = [&](grpc::Status status) {
    stopQueue();
    queue.reset();
    return status;
  };

  auto wire = std::make_shared<Wire>();
  while (reader->Read(wire.get())) {
    (*wire->mutable_meta())["t.gw.in"] = types::FromTimestamp(time::Now());
    ++count;
    std::vector<job_queue::WorkItemOption> options{job_queue::WithWorkItemLogger(log)};
    // The created field is taken as nanoseconds since the epoch: 1500000000 is one and a half
    // seconds after it. When no deadline comes back, the item is queued without one.
    if (auto deadline = message::Deadline(time::TimePoint(std::chrono::nanoseconds(wire->created())), &wire->meta())) {
      options.push_back(job_queue::WithDeadline(*deadline));
    }
    // Recorded before the message is looked at, so no-ops and messages that later fail to convert
    // are counted too. The unary call records only after a successful conversion.
    metrics::RecordIncomingMessageSize(caller->ProjectID, wire->source(), wire->payload().size());
    auto item = job_queue::NewWorkItem(
        [this, tx, wire](const Context& c) { routeStreamMessage(c, tx, wire); }, wire->payload().size(),
        std::move(options));
    // The queued item shares the message just read. Reading into the same object again would
    // overwrite a message the worker may still be routing. The replacement comes before the null
    // check, so the next turn has a fresh message on either path.
    wire = std::make_shared<Wire>();
    if (item == nullptr) {
      continue;
    }
    // When the queue takes no more items, the call ends with OK and what the client still sends is
    // not read.
    if (!queue->In().send(std::move(item))) {
      return finish(grpc::Status::OK);
    }
  }
  // Read returns false both when the client has finished its stream and when the call was broken
  // off. Only in the first case is it worth waiting for the messages still queued.
  const bool cancelled = call->IsCancelled() || ctx.done();
  const Error err(cancelled ? "context canceled" : "EOF");
  if (!cancelled) {
    // The client ended its stream: what it sent and the queue still holds
    // is routed before the call ends (at most the queue's budget).
    auto reached = std::make_shared<core::Channel<bool>>(1);
    // The wait ends when the marker is run or dropped, or when ctx ends. If the queue refuses the
    // marker there is nothing to wait for, as no signal would come.
    if (queue->In().send(std::make_unique<Marker>(reached))) {
      (void)reached->receive(ctx);
    }
  }
  log.warn(fmt::format("error receiving from sender {} on telemetry stream: {}", caller->Callsign, err.what()),
           {{kErrorFieldName, err}});
  span->RecordError(Fail(err));
  // Even a stream the client finished normally ends with CANCELLED, with the text "EOF"; clients
  // must not take that code alone as a sign of lost messages.
  return finish({grpc::StatusCode::CANCELLED, err.what()});
}

// Runs on the queue's worker, apart from the client's call, so a failure can't be returned: it
// ends up on the span, in the log or in the message's trace, and the stream goes on with the next
// message.
template <class Wire>
void SenderSide::routeStreamMessage(const Context& jobCtx, const std::shared_ptr<registry::RegisteredSender>& tx,
                                    const std::shared_ptr<Wire>& msg) {
  auto [spanCtx, span] = StartSpan(jobCtx, "ProcessTelemetryStreamMessage");
  SpanEnd end(span);
  logging::Logger log = logging::Extract(jobCtx);
  auto caller = ctxmeta::GetCallerInfoFromIncoming(jobCtx);
  if (!caller) {
    span->RecordError(std::unexpected(caller.error()));
    return;
  }
  span->SetAttribute("env", env);
  span->SetAttribute("callsign", caller->Callsign);
  span->SetAttribute("projectID", caller->ProjectID);
  span->SetAttribute("source", msg->source());
  // The caller's own callsign replaces whatever the message carried, so a sender can't publish
  // under another one. It has to happen before the conversion, which reads this message.
  msg->set_callsign(caller->Callsign);
  log = log.with({{"source", msg->source()}, {"traceID", tracer::TraceIDString(span->Trace())}});
  const Context ctx = logging::Insert(spanCtx, log);
  if (msg->source() == kNoop) {
    log.debug("Received a Telemetry Stream noop");
    return;
  }
  log.debug("Received a Telemetry Stream msg");
  const auto wrapped = Wrapped(msg, caller->ProjectID, caller->Subsystem);
  auto converted = converter_->Into(&wrapped);
  if (!converted) {
    log.error("converting message failed", {{kErrorFieldName, converted.error()}});
    span->RecordError(std::unexpected(converted.error()));
    return;
  }
  message::Telemetry& t = *converted;
  if (t.Uid.empty()) {
    t.Uid = message::GenerateUniqueID();
  }
  const Status routed = pieces_->routes.RouteMessage(ctx, &t);
  const std::string source = t.Source();
  // Done whether or not routing succeeded: the message shows that the source is still active, even
  // if nobody receives it.
  if (auto s = std::dynamic_pointer_cast<sender::Sender>(tx)) {
    s->ResetActiveSourceWatchdog(source);
  }
  if (routed) {
    log.debug("Telemetry stream msg routed");
    if (auto trace = t.Trace(ctx, "MessageRouting")) {
      trace.Msg("Telemetry stream msg routed");
    }
    return;
  }
  // Only a lack of receivers makes the sender unsubscribe from the source. Other routing errors
  // leave the subscription alone, since there may still be someone who wants the data.
  if (routed.error().is(router::ErrNoReceivers)) {
    // Looked up again instead of using tx, because the robot may have registered anew since this
    // stream opened, and the sender registered now is the one that has to stop sending.
    if (auto now = std::dynamic_pointer_cast<sender::Sender>(pieces_->senders.Get(caller->ProjectID, caller->Callsign))) {
      now->Unsubscribe(ctx, {source});
    }
    if (auto trace = t.Trace(ctx, "MessageRoutingError")) {
      trace.Msg("Cannot find message receivers");
    }
  } else {
    if (auto trace = t.Trace(ctx, "MessageRoutingError")) {
      trace.Error(routed.error()).Msg("unexpected error");
    }
    log.debug("unexpected error sending message to submanager", {{"msgID", t.Uid}, {kErrorFieldName, routed.error()}});
  }
  span->RecordError(routed);
}

// Handles a single message on the call's own thread, without a queue, so the client learns the
// result of routing from the status. The answer message is left as it is.
template <class Wire, class Ack>
grpc::Status SenderSide::sendTelemetryMessage(grpc::ServerContext* call, const Wire* request, Ack* /*answer*/) {
  auto admitted = admit_(*call);
  if (!admitted) {
    return admitted.error();
  }
  auto [spanCtx, span] = StartSpan(*admitted, "SendTelemetryMessage");
  SpanEnd end(span);
  logging::Logger log = logging::Extract(base()).with({{"service", "SendTelemetryMessage"}});
  // The request is const, but the arrival time and the callsign have to be written into it, so the
  // handler works on its own copy.
  auto msg = std::make_shared<Wire>(*request);
  (*msg->mutable_meta())["t.gw.in"] = types::FromTimestamp(time::Now());
  // A message whose meta holds cid 42 is logged with correlationID 42. Without the entry an id is
  // made up for the log lines only; it is not written into the message.
  const auto cid = msg->meta().find("cid");
  log = log.with({{"correlationID", cid != msg->meta().end() ? cid->second : message::GenerateUniqueID()}});
  Context ctx = logging::Insert(spanCtx, log);

  auto caller = ctxmeta::GetCallerInfoFromIncoming(ctx);
  if (!caller) {
    span->RecordError(std::unexpected(caller.error()));
    return {grpc::StatusCode::UNAUTHENTICATED, caller.error().what()};
  }
  if (v2_) {
    span->SetAttribute("env", env);
  } else {
    span->SetAttribute("messageSource", msg->source());
  }
  span->SetAttribute("callsign", caller->Callsign);
  span->SetAttribute("projectID", caller->ProjectID);
  span->SetAttribute("source", msg->source());
  span->SetAttribute("agentVersion", caller->Version);
  if (v2_) {
    log = log.with({{"traceID", tracer::TraceIDString(span->Trace())}});
  }
  log = log.with({{"callsign", caller->Callsign}, {"projectID", caller->ProjectID}, {"source", msg->source()}});
  ctx = logging::Insert(ctx, log);
  if (msg->source() == kNoop) {
    log.debug("Received a Telemetry Unary noop");
    return grpc::Status::OK;
  }
  log.debug("Received the Telemetry Unary msg");
  auto registered = std::dynamic_pointer_cast<sender::Sender>(pieces_->senders.Get(caller->ProjectID, caller->Callsign));
  if (registered == nullptr) {
    // A caller's whole payload (up to the message limit) has no place in the
    // log: its beginning tells what it was.
    log.warn(fmt::format("no record of sender {} - it may have sent telemetry message before it was registered",
                         caller->Callsign),
             {{"msgBody", Body(msg->payload())}});
    const std::string refused =
        fmt::format("sender sent telemetry before it had registered: {} in {}", caller->Callsign, caller->ProjectID);
    span->RecordError(Fail(Error(refused)));
    return {grpc::StatusCode::FAILED_PRECONDITION, refused};
  }
  span->SetAttribute("roboticsTraceID", registered->TraceID());
  msg->set_callsign(caller->Callsign);
  const auto wrapped = Wrapped(msg, caller->ProjectID, caller->Subsystem);
  auto converted = converter_->Into(&wrapped);
  if (!converted) {
    log.error("converting message failed", {{kErrorFieldName, converted.error()}});
    span->RecordError(std::unexpected(converted.error()));
    return Unknown(converted.error());
  }
  message::Telemetry& t = *converted;
  if (t.Uid.empty()) {
    t.Uid = message::GenerateUniqueID();
  }
  const std::string source = t.Source();
  metrics::RecordIncomingMessageSize(caller->ProjectID, source, msg->payload().size());
  // The stream does this after routing, this call before it. In both, the result of routing has no
  // influence on the watchdog.
  registered->ResetActiveSourceWatchdog(source);
  const Status routed = pieces_->routes.RouteMessage(ctx, &t);
  if (routed) {
    log.debug("Telemetry Unary msg routed");
    if (auto trace = t.Trace(ctx, "MessageRouting")) {
      trace.Msg("Telemetry unary msg routed");
    }
    return grpc::Status::OK;
  }
  if (auto trace = t.Trace(ctx, "MessageRoutingError")) {
    trace.Error(routed.error()).Msg("Unexpected routing error");
  }
  if (routed.error().is(router::ErrNoReceivers)) {
    if (auto now = std::dynamic_pointer_cast<sender::Sender>(pieces_->senders.Get(caller->ProjectID, caller->Callsign))) {
      now->Unsubscribe(ctx, {source});
    }
    // A heartbeat without receivers is answered with ABORTED. Another source without receivers
    // also causes the unsubscribe above, but then falls through to UNKNOWN with the router's error
    // text.
    if (source == kHeartbeatSource) {
      log.warn(fmt::format("error sending heartbeat message with no receivers. source {} from {} in {}", source,
                           caller->Callsign, caller->ProjectID),
               {{kErrorFieldName, routed.error()}});
      const std::string refused =
          fmt::format("receiver not found for heartbeat: {} in {}", caller->Callsign, caller->ProjectID);
      span->RecordError(Fail(Error(refused)));
      return {grpc::StatusCode::ABORTED, refused};
    }
  }
  log.debug("unexpected error sending message to submanager", {{"msgID", t.Uid}, {kErrorFieldName, routed.error()}});
  span->RecordError(routed);
  return Unknown(routed.error());
}

// The base takes over the pieces first, which leaves the parameter of that name empty. It also
// hides the accessor, hence this->pieces() for the receiver side, which keeps references into the
// shared pieces.
TeleGatewayServer::TeleGatewayServer(std::shared_ptr<Pieces> pieces, std::shared_ptr<metrics::WicketServicer> wicket,
                                     std::vector<std::string> oldSubscriptionsToRemove, Admit admit,
                                     Admit admitSender)
    : SenderSide(false, std::move(pieces), std::move(wicket), std::move(oldSubscriptionsToRemove), std::move(admit),
                 std::move(admitSender)),
      rxServer_(std::make_unique<receiverServerBase>(this->pieces().subs, this->pieces().receivers)) {}

// The receivers' calls use rxServer_: they end first.
TeleGatewayServer::~TeleGatewayServer() { stopCalls(); }

// The registration message is not read: who registers is decided by the call's metadata.
grpc::ServerWriteReactor<pbv1::ConfigMessage>* TeleGatewayServer::RegisterSender(grpc::CallbackServerContext* call,
                                                                                 const pbv1::RegistrationMessage*) {
  return registerSender<pbv1::ConfigMessage>(call);
}
grpc::Status TeleGatewayServer::SendTelemetry(grpc::ServerContext* call,
                                              grpc::ServerReader<pbv1::TelemetryMessage>* reader,
                                              pbv1::TelemetryStreamAck*) {
  return sendTelemetry(call, reader);
}
grpc::Status TeleGatewayServer::SendTelemetryMessage(grpc::ServerContext* call, const pbv1::TelemetryMessage* request,
                                                     pbv1::TelemetryMessageAck* answer) {
  return sendTelemetryMessage(call, request, answer);
}

grpc::ServerWriteReactor<pbv1::TelemetryMessage>* TeleGatewayServer::RegisterReceiver(
    grpc::CallbackServerContext* call, const pbv1::RegistrationMessage*) {
  return registerReceiver(call, "RegisterReceiver", false);
}
grpc::ServerWriteReactor<pbv1::TelemetryMessage>* TeleGatewayServer::RegisterServerStreamReceiverOverGRPC(
    grpc::CallbackServerContext* call, const pbv1::RegistrationMessage*) {
  return registerReceiver(call, "RegisterReceiverGRPC", true);
}

// Both receiver registrations come through here and differ only in the span's name and in when the
// span ends. The task keeps name as a bare pointer, so it must outlive the call; the two callers
// pass string literals.
grpc::ServerWriteReactor<pbv1::TelemetryMessage>* TeleGatewayServer::registerReceiver(grpc::CallbackServerContext* call,
                                                                                     const char* name,
                                                                                     bool endSpanOnceRegistered) {
  return serveRegistration<pbv1::TelemetryMessage>(
      call, "gw-receiver",
      [this, name, endSpanOnceRegistered](const Context& admitted, StreamCall<pbv1::TelemetryMessage>& stream) {
        return runReceiver(admitted, stream, name, endSpanOnceRegistered);
      },
      admit());
}

// Registration and run belong together: once RegisterReceiver has succeeded, RunReceiver must
// follow, because it is what removes the receiver again. The channel is built over the call's
// stream, which lasts only as long as this body.
grpc::Status TeleGatewayServer::runReceiver(const Context& admitted, StreamCall<pbv1::TelemetryMessage>& stream,
                                            const char* name, bool endSpanOnceRegistered) {
  auto [spanCtx, span] = StartSpan(admitted, name);
  SpanEnd end(span);
  const Context ctx = logging::Insert(spanCtx, logging::Extract(base()).with({{"service", name}}));
  auto made = rxServer_->RegisterReceiver(ctx, [&](const Context& c) {
    return pieces().rxFactory.New(c, std::make_shared<CallTelemetryChannel>(stream));
  });
  if (!made) {
    span->RecordError(Fail(Error(made.error().error_message())));
    return made.error();
  }
  // For this variant the span measures the registration alone and not the whole life of the
  // receiver.
  if (endSpanOnceRegistered) {
    span->End();
  }
  // Blocks until the receiver ends. The status is an error even after an ordinary disconnect, so
  // it is recorded on the span in each case.
  auto [count, status] = rxServer_->RunReceiver(ctx, *made);
  span->SetAttribute("receivedCount", count);
  span->RecordError(Fail(Error(status.error_message())));
  return status;
}

// Runs apart from the receiver's own stream and reaches the receiver through the shared registry.
// The status from rxServer_ is returned unchanged, and the acknowledgement stays at its defaults.
grpc::Status TeleGatewayServer::RequestTelemetry(grpc::ServerContext* call, const pbv1::TelemetryRequest* request,
                                                 pbv1::TelemetryRequestAck*) {
  auto admitted = admit()(*call);
  if (!admitted) {
    return admitted.error();
  }
  auto [spanCtx, span] = StartSpan(*admitted, "RequestTelemetry");
  SpanEnd end(span);
  return rxServer_->RequestTelemetry(
      logging::Insert(spanCtx, logging::Extract(base()).with({{"service", "RequestTelemetry"}})), *request);
}

grpc::Status TeleGatewayServer::RequestTelemetryQuery(grpc::ServerContext* call,
                                                      const pbv1::TelemetryQueryRequest* request,
                                                      pbv1::TelemetryRequestAck*) {
  auto admitted = admit()(*call);
  if (!admitted) {
    return admitted.error();
  }
  auto [spanCtx, span] = StartSpan(*admitted, "RequestTelemetryQuery");
  SpanEnd end(span);
  return rxServer_->RequestTelemetryQuery(
      logging::Insert(spanCtx, logging::Extract(base()).with({{"service", "RequestTelemetryQuery"}})), *request);
}

// The true passed to the base selects the v2 converter and the v2 gauges, attribute names and span
// events; there is no receiver side to set up.
SenderServer::SenderServer(std::shared_ptr<Pieces> pieces, std::shared_ptr<metrics::WicketServicer> wicket,
                           std::vector<std::string> oldSubscriptionsToRemove, Admit admit, Admit admitSender)
    : SenderSide(true, std::move(pieces), std::move(wicket), std::move(oldSubscriptionsToRemove), std::move(admit),
                 std::move(admitSender)) {}

// The tasks hold a pointer to this object, so they are joined while it is still whole, before the
// base's members are destroyed.
SenderServer::~SenderServer() { stopCalls(); }

grpc::ServerWriteReactor<pbv2::ConfigMessage>* SenderServer::RegisterSender(grpc::CallbackServerContext* call,
                                                                            const pbv2::RegistrationMessage*) {
  return registerSender<pbv2::ConfigMessage>(call);
}
grpc::Status SenderServer::SendTelemetry(grpc::ServerContext* call, grpc::ServerReader<pbv2::TelemetryMessage>* reader,
                                         pbv2::TelemetryStreamAck*) {
  return sendTelemetry(call, reader);
}
grpc::Status SenderServer::SendTelemetryMessage(grpc::ServerContext* call, const pbv2::TelemetryMessage* request,
                                                pbv2::TelemetryMessageAck* answer) {
  return sendTelemetryMessage(call, request, answer);
}

}  // namespace tarvo::marmalade::server
