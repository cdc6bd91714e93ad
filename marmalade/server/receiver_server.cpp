/*
 * Brings a stream receiver into the registry, runs it until it ends and removes it again, and
 * applies the telemetry requests that its client sends in separate calls. Those requests find the
 * receiver by the project ID in the call's metadata and the subscriber ID in the request, so
 * registration has to come first; otherwise they end with FAILED_PRECONDITION. The registry and
 * the subscription manager are the state these calls share: the first tells which receivers exist,
 * the second which sources they have subscribed to.
 */
#include "marmalade/server/receiver_server.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <utility>
#include <vector>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/logging/ctxlogging.h"
#include "marmalade/message/message.h"
#include "marmalade/router/router.h"
#include "marmalade/submanager/query.h"

namespace tarvo::marmalade::server {

namespace pbv1 = ::marmalade::v1;
using logging::kErrorFieldName;

namespace {

std::string Joined(const google::protobuf::RepeatedPtrField<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ","));
}

std::vector<std::string> List(const google::protobuf::RepeatedPtrField<std::string>& items) {
  return {items.begin(), items.end()};
}

// Ends the span when the request returns.
class Ended {
 public:
  explicit Ended(tracer::SpanPtr span) : span_(std::move(span)) {}
  // Runs on each return path, so no early return has to end the span itself.
  ~Ended() { span_->End(); }
  Ended(const Ended&) = delete;
  Ended& operator=(const Ended&) = delete;

 private:
  tracer::SpanPtr span_;
};

// A failure recorded on the span.
grpc::Status Refuse(const tracer::SpanPtr& span, grpc::StatusCode code, std::string text) {
  span->RecordError(Fail(Error(text)));
  return {code, std::move(text)};
}

}  // namespace

// Makes a receiver with the caller's factory and adds it to the registry; it is not run here. The
// project ID is required, while a missing callsign only leaves that field out of the log.
std::expected<receiverServerBase::ReceiverPtr, grpc::Status> receiverServerBase::RegisterReceiver(
    const Context& ctx, const MakeReceiver& make) {
  logging::Logger log = logging::Extract(ctx);
  auto project = ctxmeta::GetProjectIDFromIncoming(ctx);
  if (!project) {
    log.error("Not able to register stream receiver", {{kErrorFieldName, project.error()}});
    return std::unexpected(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, project.error().what()));
  }
  log = log.with({{"projectID", *project}});
  if (auto callsign = ctxmeta::GetCallsignFromIncoming(ctx)) {
    log = log.with({{"callsign", *callsign}});
  }
  log.info("Registering stream receiver");
  const Context logged = logging::Insert(ctx, log);
  auto made = make(logged);
  if (!made) {
    log.error("failed to create receiver", {{kErrorFieldName, made.error()}});
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "failed to create receiver"));
  }
  ReceiverPtr rx = *made;
  log = log.with({{"subscriberID", rx->SubscriberID()}});
  if (auto added = receiverRegistry_.Add(logged, rx); !added) {
    log.error("Failed to register new stream Receiver", {{kErrorFieldName, added.error()}});
    // The receiver exists already but nobody will run or remove it, so it is stopped before the
    // pointer is dropped.
    rx->Stop(logged);
    // A full registry may have room later, so it gets a code of its own, apart from INTERNAL for
    // other failures.
    if (added.error().is(registry::ErrLimitReached)) {
      return std::unexpected(grpc::Status(grpc::StatusCode::UNAVAILABLE, "Too many receivers."));
    }
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, added.error().what()));
  }
  log.info("Registered receiver");
  return rx;
}

// Blocks until the receiver's Run ends, then removes the receiver on success and failure alike, so
// that no later request finds it. The status is CANCELLED in both cases; an end without error puts
// <nil> where the error text would be.
std::pair<std::int64_t, grpc::Status> receiverServerBase::RunReceiver(const Context& ctx, const ReceiverPtr& rx) {
  const logging::Logger log =
      logging::Extract(ctx).with({{"projectID", rx->ProjectID()}, {"subscriberID", rx->SubscriberID()}});
  const Context logged = logging::Insert(ctx, log);
  auto [count, err] = rx->Run(logged);
  if (!err) {
    log.warn("Receiver stopped running", {{"received", count}, {kErrorFieldName, err.error()}});
  }
  removeReceiver(logged, rx);
  log.info("Receiver removed");
  return {count, grpc::Status(grpc::StatusCode::CANCELLED,
                              fmt::format("Receiver disconnected due to error: {}", err ? "<nil>" : err.error().what()))};
}

// Called when Run ends and when the last subscription goes, so it may come twice for one receiver,
// and both removals have to accept one that is already gone. The registry goes first: from then on
// requests no longer find the receiver by its ID.
void receiverServerBase::removeReceiver(const Context& ctx, const ReceiverPtr& rx) {
  const logging::Logger log =
      logging::Extract(ctx).with({{"projectID", rx->ProjectID()}, {"subscriberID", rx->SubscriberID()}});
  log.info("removing receiver from registry...");
  receiverRegistry_.Remove(ctx, rx->ProjectID(), rx->SubscriberID());
  log.info("removed receiver from registry");
  log.info("removing receiver from subscription manager...");
  subManager_.RemoveSubscriber(ctx, rx);
  log.info("removed receiver from subscription manager");
}

receiverServerBase::ReceiverPtr receiverServerBase::registered(const std::string& projectID,
                                                               const std::string& subscriberID) {
  // The cast gives null for a registered object of another type just as for a null pointer;
  // callers treat both as not registered.
  return std::dynamic_pointer_cast<receiver::Receiver>(receiverRegistry_.Get(projectID, subscriberID));
}

// Checks the project, the subscriber ID, the presence of an action and the registration before it
// changes anything, then applies the actions in the order given.
grpc::Status receiverServerBase::RequestTelemetry(const Context& callCtx, const pbv1::TelemetryRequest& request) {
  auto [ctx, span] = StartSpan(callCtx, "RequestTelemetry");
  const Ended end(span);
  logging::Logger log = logging::Extract(ctx);
  auto project = ctxmeta::GetProjectIDFromIncoming(ctx);
  if (!project) {
    log.warn("Project ID was not found", {{kErrorFieldName, project.error()}});
    return Refuse(span, grpc::StatusCode::UNAUTHENTICATED, project.error().what());
  }
  span->SetAttribute("projectID", *project);
  const std::string& id = request.subscriberid();
  if (id.empty()) {
    log.warn("Subscriber ID was not provided");
    return Refuse(span, grpc::StatusCode::INVALID_ARGUMENT, "empty subscriber ID provided");
  }
  span->SetAttribute("subscriberID", id);
  if (request.requestedactions().empty()) {
    log.debug("No action found in the request");
    return Refuse(span, grpc::StatusCode::INVALID_ARGUMENT,
                  "telemetry request must include at least one requested action");
  }
  std::string result;
  for (const auto& action : request.requestedactions()) {
    span->SetAttribute("callsigns", Joined(action.callsigns()));
    span->SetAttribute("source", Joined(action.sources()));
    result += fmt::format("{}: cs - {}", action.operation(), Joined(action.callsigns()));
    span->SetAttribute("result", result);
  }
  log = log.with({{"projectID", *project}, {"subscriberID", id}});
  const Context logged = logging::Insert(ctx, log);
  log.info("subscriber requested telemetry", {{"telemetryRequest", request.ShortDebugString()}});
  const ReceiverPtr rx = registered(*project, id);
  if (rx == nullptr) {
    log.warn("Receiver was not registered in system, drop the telemetry request");
    return Refuse(span, grpc::StatusCode::FAILED_PRECONDITION,
                  fmt::format("subscriber requested telemetry before it had registered: {} in {}", id, *project));
  }
  span->AddEvent("got receiver");
  std::vector<std::string> invalid;
  for (const auto& action : request.requestedactions()) {
    auto sources = message::StandardizeSources(List(action.sources()));
    if (!sources) {
      log.debug("Failed to standardize sources",
                {{"sources", Joined(action.sources())}, {kErrorFieldName, sources.error()}});
      return {grpc::StatusCode::UNKNOWN, sources.error().what()};
    }
    const std::vector<std::string> callsigns = List(action.callsigns());
    if (action.operation() == "subscribe") {
      log.debug("Subscribe options", {{"subOptions", "{}"}});
      invalid = subManager_.Subscribe(logged, rx, *sources, callsigns, {});
      // Candidates are named as the client wrote them, not in standardized form; the unsubscribe
      // branch does the same, so a source has the same name in both calls.
      for (const auto& source : action.sources()) {
        rx->RegisterCandidate(source);
      }
    } else if (action.operation() == "unsubscribe") {
      // receiverGroup stays empty unless the request carries that option, which differs from an
      // option with terminate false: the log shows {} for the first and {receiverGroup:
      // {terminate: false}} for the second. Of several such options the last counts.
      router::UnsubscribeOptions options;
      for (const auto& option : action.unsubscribeoperation().options()) {
        if (option.has_receivergroupunsubscribeoption()) {
          options.receiverGroup =
              router::ReceiverGroupUnsubscribeOptions{.terminate = option.receivergroupunsubscribeoption().terminate()};
        }
      }
      log.debug("Unsubscribe options",
                {{"unsubOptions", options.receiverGroup
                                      ? fmt::format("{{receiverGroup: {{terminate: {}}}}}", options.receiverGroup->terminate)
                                      : std::string("{}")}});
      (void)subManager_.Unsubscribe(logged, rx, *sources, callsigns, options);
      for (const auto& source : action.sources()) {
        rx->UnregisterCandidate(source);
      }
      // Asked only after the unsubscribe, when the answer tells whether anything is left. A
      // receiver without an active subscription leaves the registry, and later requests for it are
      // refused until it registers again.
      if (!subManager_.SubscriberActive(*project, id)) {
        removeReceiver(logged, rx);
      }
    }
  }
  // Invalid sources do not fail the request: they are logged and the client still gets OK.
  if (!invalid.empty()) {
    log.warn("found invalid sources within the telemetry request",
             {{"invalidSources", fmt::format("{}", fmt::join(invalid, ","))},
              {"telemetryRequest", request.ShortDebugString()}});
  }
  return grpc::Status::OK;
}

// Needs an authentication token as well as the project, because SubscribeQuery takes it; the check
// comes before the operation is looked at, so an unsubscribe needs one too.
grpc::Status receiverServerBase::RequestTelemetryQuery(const Context& callCtx,
                                                       const pbv1::TelemetryQueryRequest& request) {
  auto [ctx, span] = StartSpan(callCtx, "RequestTelemetryQuery");
  const Ended end(span);
  logging::Logger log = logging::Extract(ctx);
  auto project = ctxmeta::GetProjectIDFromIncoming(ctx);
  if (!project) {
    return Refuse(span, grpc::StatusCode::UNAUTHENTICATED, project.error().what());
  }
  auto token = ctxmeta::GetAuthTokenFromIncoming(ctx);
  if (!token) {
    return Refuse(span, grpc::StatusCode::UNAUTHENTICATED, token.error().what());
  }
  span->SetAttribute("projectID", *project);
  const std::string& id = request.subscriberid();
  if (id.empty()) {
    return Refuse(span, grpc::StatusCode::INVALID_ARGUMENT, "empty subscriber ID provided");
  }
  const ReceiverPtr rx = registered(*project, id);
  if (rx == nullptr) {
    return Refuse(span, grpc::StatusCode::FAILED_PRECONDITION,
                  fmt::format("subscriber requested telemetry query before it had registered: {} in {}", id, *project));
  }
  span->SetAttribute("subscriberID", id);
  span->SetAttribute("operation", request.operation());
  span->SetAttribute("callsignQuery", request.callsignquery().ShortDebugString());
  span->SetAttribute("source", Joined(request.sources()));
  log = log.with({{"projectID", *project}, {"subscriberID", id}});
  const Context logged = logging::Insert(ctx, log);
  log.info(fmt::format("subscriber {} requested telemetry with query: {}", id, request.ShortDebugString()));
  if (request.operation() == "subscribe") {
    // A query that cannot be converted is the client's error, INVALID_ARGUMENT; a failure in the
    // subscription manager below is INTERNAL.
    auto converted = query::IntoV1(&request);
    if (!converted) {
      return {grpc::StatusCode::INVALID_ARGUMENT, converted.error().what()};
    }
    if (auto subscribed = subManager_.SubscribeQuery(logged, rx, *converted, *token); !subscribed) {
      return Refuse(span, grpc::StatusCode::INTERNAL, subscribed.error().what());
    }
    // Reached only once the manager has accepted the query, so a refused one leaves no candidates
    // behind.
    rx->RegisterQueryCandidates(List(request.sources()));
  } else if (request.operation() == "unsubscribe") {
    // Only the receiver is passed on, no query or sources from the request. Unlike
    // RequestTelemetry, this path does not go on to remove the receiver.
    if (auto unsubscribed = subManager_.UnsubscribeQuery(logged, rx); !unsubscribed) {
      return Refuse(span, grpc::StatusCode::INTERNAL, unsubscribed.error().what());
    }
    rx->UnregisterQueryCandidates();
  }
  return grpc::Status::OK;
}

}  // namespace tarvo::marmalade::server
