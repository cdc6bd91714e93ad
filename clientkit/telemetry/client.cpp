#include "clientkit/telemetry/client.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "corelib-shared/ctxmeta/ctxmeta.h"
#include "corelib-shared/ctxmeta/grpc.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/backoff.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/shared/service-stream/redial.h"
#include "protoshelf/telemetry/v1/telemetry.grpc.pb.h"

namespace tarvo::clientkit::telemetry {
namespace {

namespace pb = ::marmalade::v1;

enum class State {
  kObtainSubscriptionID,
  kSubscribe,
  kRouteMessages,
  kStreamInterrupted,
  kBackoff,
  kDone,
};

Error StatusError(const grpc::Status& status) {
  if (status.ok()) {
    return Error("EOF");
  }
  return Errorf("rpc error: code = {} desc = {}", static_cast<int>(status.error_code()), status.error_message());
}

// The current identity's token on the call, and the context's metadata.
Status PrepareCall(const common::Client& base, const Context& ctx, grpc::ClientContext& call) {
  if (auto creds = base.GetAuthCallOpts()) {
    call.set_credentials(std::move(creds));
  }
  return ctxmeta::ApplyOutgoing(ctx, call);
}

// One open receive stream. The link cancels the call when the subscription
// ends; it is declared after the call context, so it is unregistered first.
struct ReceiveCall {
  grpc::ClientContext call;
  std::unique_ptr<grpc::ClientReader<pb::TelemetryMessage>> reader;
  CancelCallback link;
  bool finished = false;

  // The call's final status, once.
  grpc::Status Finish() {
    if (finished || reader == nullptr) {
      return grpc::Status::OK;
    }
    finished = true;
    return reader->Finish();
  }
  // Ends the call and takes its status, so that gRPC releases it.
  void Release() {
    link.reset();
    call.TryCancel();
    (void)Finish();
  }
  ~ReceiveCall() { Release(); }
};

// One subscription.
struct Stream {
  Context ctx;
  CancelFunc cancel;
  types::v1::TarvoURI uri;
  TelemetrySubscriptionCallback cb;
  std::string subscriptionID;
  core::Backoff backoff{kBackoffMin, kBackoffMax};
  std::unique_ptr<ReceiveCall> receiver;
};

class telemetryClient final : public TelemetryClient, public common::Client {
 public:
  telemetryClient() = default;
  ~telemetryClient() override {
    // Every subscription ends (after its last "unsubscribe") before the stub
    // and the set it uses go.
    tasks_.stop();
  }

  Status Subscribe(const Context& ctx, const types::v1::TarvoURI& uri, TelemetrySubscriptionCallback cb) override;
  std::size_t Subscriptions() const override {
    const core::ReaderLock lock(clientLock_);
    return subscriptions_.size();
  }

 private:
  // The whole life of one subscription, on its own task.
  void Run(const Context& task_ctx, const std::shared_ptr<Stream>& s);
  // One receive stream: from obtaining the subscriber id to the stream's
  // end (the back-off state) or the subscription's.
  void Attempt(Stream& s);
  State ObtainSubscriptionID(Stream& s);
  State SubscribeState(Stream& s);
  State RouteMessages(Stream& s);
  State StreamInterrupted(Stream& s);
  void Deliver(Stream& s, const pb::TelemetryMessage& m);

  // The subscriber id from the first message of a new receive stream;
  // nullopt when the subscription's context ended first.
  Result<std::optional<std::string>> OpenReceiver(Stream& s);
  Status RequestTelemetry(const Context& ctx, grpc::ClientContext& call, const pb::TelemetryRequest& request);
  Result<pb::TelemetryRequest> BuildRequest(const Stream& s, const char* operation) const;
  Status Unsubscribe(Stream& s);

  std::shared_ptr<pb::TelemetryGateway::Stub> Stub() const {
    const core::ReaderLock lock(clientLock_);
    return client_;
  }
  std::string Remaining() const;

  mutable core::SharedMutex clientLock_;
  std::shared_ptr<pb::TelemetryGateway::Stub> client_ TARVO_GUARDED_BY(clientLock_);
  std::shared_ptr<grpc::Channel> channel_ TARVO_GUARDED_BY(clientLock_);
  std::set<const Stream*> subscriptions_ TARVO_GUARDED_BY(clientLock_);
  // Last: its tasks end before the members they use go.
  TaskGroup tasks_;
};

Status telemetryClient::Subscribe(const Context& ctx, const types::v1::TarvoURI& uri,
                                  TelemetrySubscriptionCallback cb) {
  if (auto valid = uri.IsValid(); !valid) {
    return valid;
  }
  {
    const core::WriterLock lock(clientLock_);
    if (client_ == nullptr) {
      auto channel = Dialer->Dial();
      if (!channel) {
        Log.error("could not connect to telemetry broker", {{"err", channel.error()}});
        return Fail(std::move(channel.error()));
      }
      channel_ = *channel;
      client_ = pb::TelemetryGateway::NewStub(channel_);
    }
  }
  auto s = std::make_shared<Stream>();
  s->uri = uri.Copy();
  types::TarvoURI current{.Scheme = uri.Scheme,
                          .Authority = uri.Authority,
                          .Path = {.Project = uri.Path.Project,
                                   .Callsign = uri.Path.Callsign,
                                   .Subsystem = uri.Path.Subsystem,
                                   .Component = uri.Path.Component,
                                   .Topic = uri.Path.Topic},
                          .Query = uri.Query};
  std::tie(s->ctx, s->cancel) = WithCancel(AppendURIHeadersToContext(ctx, current));
  s->cb = std::move(cb);
  {
    const core::WriterLock lock(clientLock_);
    subscriptions_.insert(s.get());
  }
  tasks_.spawn([this, s](const Context& task_ctx) { Run(task_ctx, s); });
  return Ok();
}

std::string telemetryClient::Remaining() const {
  const core::ReaderLock lock(clientLock_);
  std::string out = "[";
  for (const Stream* s : subscriptions_) {
    if (out.size() > 1) {
      out += " ";
    }
    out += s->uri.ToCanonical();
  }
  return out + "]";
}

void telemetryClient::Run(const Context& task_ctx, const std::shared_ptr<Stream>& s) {
  {
    // The client's own end ends the subscription too.
    auto link = task_ctx.on_cancel([cancel = s->cancel] { cancel(); });
    // The first stream opens at once; the subscription's back-off is waited
    // between streams only, and reset by a subscription made.
    service_stream::RunRedial(s->ctx, service_stream::IdentityWait{}, Log,
                              {.backoff = &s->backoff,
                               .backoffFirst = false,
                               .attempt = [&](core::Backoff&) { Attempt(*s); }});
  }
  Log.error("context cancelled for telemetry stream; unsubscribing", {{"uri", s->uri.ToCanonical()}});
  if (auto u = Unsubscribe(*s); !u) {
    Log.error("error unsubscribing", {{"err", u.error()}});
  }
  s->receiver.reset();
  bool removed = false;
  {
    const core::WriterLock lock(clientLock_);
    removed = subscriptions_.erase(s.get()) > 0;
  }
  if (removed) {
    Log.trace("subscription removed", {{"remaining_client_subscriptions", Remaining()}});
  }
}

void telemetryClient::Attempt(Stream& s) {
  State state = State::kObtainSubscriptionID;
  while (!s.ctx.done() && state != State::kBackoff && state != State::kDone) {
    switch (state) {
      case State::kObtainSubscriptionID:
        state = ObtainSubscriptionID(s);
        break;
      case State::kSubscribe:
        state = SubscribeState(s);
        break;
      case State::kRouteMessages:
        state = RouteMessages(s);
        break;
      case State::kStreamInterrupted:
        state = StreamInterrupted(s);
        break;
      case State::kBackoff:
      case State::kDone:
        break;
    }
  }
  if (state == State::kBackoff && !s.ctx.done()) {
    s.receiver.reset();
  }
}

Result<std::optional<std::string>> telemetryClient::OpenReceiver(Stream& s) {
  auto stub = Stub();
  auto receiver = std::make_unique<ReceiveCall>();
  if (auto prepared = PrepareCall(*this, s.ctx, receiver->call); !prepared) {
    Log.trace("failed to set up stream receiver", {{"err", prepared.error()}});
    return Fail(std::move(prepared.error()), "failed to set up stream receiver");
  }
  receiver->reader = stub->RegisterReceiver(&receiver->call, pb::RegistrationMessage{});
  receiver->link = s.ctx.on_cancel([call = &receiver->call] { call->TryCancel(); });
  s.receiver = std::move(receiver);

  pb::TelemetryMessage first;
  while (true) {
    if (!s.receiver->reader->Read(&first)) {
      if (s.ctx.done()) {
        return std::optional<std::string>();
      }
      return Fail(StatusError(s.receiver->Finish()), "failed to receive first message on telemetry receive stream");
    }
    if (first.ByteSizeLong() != 0) {
      break;
    }
  }
  const auto payload = canonical_json::ParseOrDiscarded(first.payload());
  const auto id = payload.is_object() ? payload.find("subscriberId") : payload.end();
  if (!payload.is_object() || (id != payload.end() && !id->is_string())) {
    return Fail(Error(payload.is_discarded() ? "the payload is not JSON" : "the payload is not a subscriber payload"),
                "failed to parse subscription ID");
  }
  std::string subscriber = id == payload.end() ? std::string() : id->get<std::string>();
  if (subscriber.empty()) {
    return Fail("subscriber ID was empty for sources");
  }
  return std::optional<std::string>(std::move(subscriber));
}

State telemetryClient::ObtainSubscriptionID(Stream& s) {
  auto id = OpenReceiver(s);
  if (id && !id->has_value()) {
    return State::kObtainSubscriptionID;  // the context ended; the machine stops
  }
  if (!id) {
    s.receiver.reset();
    Log.trace("failed to obtain subscription ID", {{"err", id.error()}});
    s.cb(Fail(std::move(id.error()), "failed to obtain subscription ID"));
    return State::kBackoff;
  }
  s.subscriptionID = std::move(**id);
  return State::kSubscribe;
}

Result<pb::TelemetryRequest> telemetryClient::BuildRequest(const Stream& s, const char* operation) const {
  auto source = s.uri.ToLocal();
  if (!source) {
    return Fail(std::move(source.error()));
  }
  pb::TelemetryRequest request;
  request.set_subscriberid(s.subscriptionID);
  auto* action = request.add_requestedactions();
  action->set_operation(operation);
  action->add_callsigns(s.uri.Path.Callsign);
  action->add_sources(*source);
  return request;
}

Status telemetryClient::RequestTelemetry(const Context& ctx, grpc::ClientContext& call,
                                         const pb::TelemetryRequest& request) {
  if (auto prepared = PrepareCall(*this, ctx, call); !prepared) {
    return prepared;
  }
  auto stub = Stub();
  pb::TelemetryRequestAck ack;
  const auto link = ctx.on_cancel([&call] { call.TryCancel(); });
  const grpc::Status status = stub->RequestTelemetry(&call, request, &ack);
  if (!status.ok()) {
    return Fail(StatusError(status));
  }
  return Ok();
}

State telemetryClient::SubscribeState(Stream& s) {
  auto request = BuildRequest(s, "subscribe");
  Status sent = Ok();
  if (!request) {
    sent = Fail(std::move(request.error()), "building subscription request failed");
  } else {
    grpc::ClientContext call;
    if (auto requested = RequestTelemetry(s.ctx, call, *request); !requested) {
      sent = Fail(std::move(requested.error()), "could not request telemetry:");
    }
  }
  if (!sent) {
    Log.trace("failed to request telemetry", {{"err", sent.error()}});
    s.cb(Fail(std::move(sent.error()), "failed to request telemetry"));
    return State::kBackoff;
  }
  s.backoff.Reset();
  return State::kRouteMessages;
}

State telemetryClient::RouteMessages(Stream& s) {
  ReceiveCall& receiver = *s.receiver;
  // The watchdog measures the stream's silence: it restarts at every message
  // as soon as the message is read, and an expiry while the callback runs is
  // dropped (the watchdog then restarts when the callback has returned).
  struct Watch {
    core::Mutex mu;
    bool delivering TARVO_GUARDED_BY(mu) = false;
    bool expiredWhileDelivering TARVO_GUARDED_BY(mu) = false;
    bool struck TARVO_GUARDED_BY(mu) = false;
  } watch;
  auto strike = [&watch, &receiver] {
    const core::MutexLock lock(watch.mu);
    if (watch.delivering) {
      watch.expiredWhileDelivering = true;
      return;
    }
    watch.struck = true;
    receiver.call.TryCancel();
  };
  core::Timer watchdog;
  watchdog.reset(kWatchdogTimeout, strike);
  pb::TelemetryMessage m;
  while (receiver.reader->Read(&m)) {
    {
      const core::MutexLock lock(watch.mu);
      if (watch.struck) {
        break;
      }
      watch.delivering = true;
      watch.expiredWhileDelivering = false;
    }
    watchdog.reset(kWatchdogTimeout, strike);
    Log.trace("received msg on telemetry stream", {{"source", m.source()}, {"uid", m.uid()}});
    Deliver(s, m);
    bool expired = false;
    {
      const core::MutexLock lock(watch.mu);
      watch.delivering = false;
      expired = watch.expiredWhileDelivering;
    }
    if (expired) {
      watchdog.reset(kWatchdogTimeout, strike);
    }
  }
  watchdog.stop();
  bool struck = false;
  {
    const core::MutexLock lock(watch.mu);
    struck = watch.struck;
  }
  if (struck) {
    Log.error("watchdog timer strike for telemetry stream", {{"uri", s.uri.ToCanonical()}});
  } else if (s.ctx.done()) {
    Log.trace("context cancelled on receive message stream");
  } else {
    Log.error("error on message stream receiver", {{"err", StatusError(receiver.Finish())}});
  }
  if (!s.ctx.done()) {
    return State::kStreamInterrupted;
  }
  Log.trace("context cancelled; returning from subscription without redialling", {{"uri", s.uri.ToCanonical()}});
  s.cb(Fail(s.ctx.status().error()));
  return State::kDone;
}

void telemetryClient::Deliver(Stream& s, const pb::TelemetryMessage& m) {
  auto source = types::v1::URIBuilder().FromLocal(m.source());
  if (!source) {
    Log.trace("dropping message whose source does not parse", {{"source", m.source()}});
    return;
  }
  if (source->Path.Component != s.uri.Path.Component || !source->GlobTopic(s.uri.Path.Topic)) {
    return;
  }
  s.cb(TelemetryMessage{.Created = m.created(),
                        .UID = m.uid(),
                        .Payload = m.payload(),
                        .Source = m.source(),
                        .Callsign = m.callsign(),
                        .Seq = m.seq(),
                        .Meta = {m.meta().begin(), m.meta().end()}});
}

State telemetryClient::StreamInterrupted(Stream& s) {
  if (auto u = Unsubscribe(s); !u) {
    Log.error("failed to unsubscribe", {{"err", u.error()}});
  }
  Log.trace("stream interrupted; redialling");
  return State::kBackoff;
}

Status telemetryClient::Unsubscribe(Stream& s) {
  // Without a subscriber id nothing was subscribed on any stream; the
  // gateway would refuse the request.
  if (s.subscriptionID.empty()) {
    s.receiver.reset();
    return Ok();
  }
  auto request = BuildRequest(s, "unsubscribe");
  if (!request) {
    return Fail(std::move(request.error()));
  }
  auto md = ctxmeta::FromOutgoingContext(s.ctx);
  if (!md) {
    return Fail("unable to extract metadata from context");
  }
  // A context of its own, so that the request goes out after the
  // subscription's context has ended; bounded, so that a gateway that does
  // not answer cannot hold the subscription's end.
  const Context fresh = ctxmeta::NewOutgoingContext(Context::Background(), std::move(*md));
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + kUnsubscribeTimeout);
  if (auto requested = RequestTelemetry(fresh, call, *request); !requested) {
    Log.error("request unsubscribe failed", {{"err", requested.error()}});
    s.receiver.reset();
    return requested;
  }
  s.receiver.reset();
  return Ok();
}

}  // namespace

Result<std::shared_ptr<TelemetryClient>> NewTelemetryClient(common::AuthFunc auth, std::string address,
                                                            logging::Logger log,
                                                            std::vector<common::DialOption> options) {
  auto client = std::make_shared<telemetryClient>();
  if (auto init = client->InitBase(std::move(auth), std::move(address), log, std::move(options)); !init) {
    log.error("failed to make the telemetry client", {{"err", init.error()}});
    return Fail(std::move(init.error()));
  }
  return std::shared_ptr<TelemetryClient>(std::move(client));
}

}  // namespace tarvo::clientkit::telemetry
