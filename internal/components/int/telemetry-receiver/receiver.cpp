/*
 * Subscribes local callers to other robots' telemetry through a gateway client that lives from one
 * start to the next stop. OnConfigure stores the address, OnStart builds the client from it, and
 * Subscribe opens a stream on that client and blocks until its first result. Messages then flow
 * from the client's task through Wrapping, which filters them by source and repacks them for the
 * subscriber's callback. The client and the records of open subscriptions share
 * subscriptionsLock_, so stopping and unsubscribing can cancel a Subscribe that is still waiting.
 */
#include "internal/components/int/telemetry-receiver/receiver.h"

#include <grpcpp/support/client_interceptor.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "clientkit/common/dialer.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/core/channel.h"
#include "corelib/utility/utility.h"
#include "internal/shared/settings/settings.h"

namespace tarvo::kinds::telemetry_receiver {
namespace {

struct Settings {
  std::string name;
  std::string address;
};

const settings::Spec<Settings>& SettingsSpec() {
  static const settings::Spec<Settings> spec{
      settings::InstanceName(&Settings::name),
      settings::String("address", &Settings::address)
          .Default("")
          .Describe("The telemetry gateway's address; the platform's gRPC address when empty.")
          .OnMissing(settings::Policy::kSilent),
  };
  return spec;
}

// What the client's callback of one subscription needs; shared with the
// client's task, so it never reaches back into the component.
struct Wrapping {
  logging::Logger log;
  std::string subscriberName;
  std::string uri;     // canonical, for logs
  std::string source;  // the one source delivered
  types::TelemetryCallback cb;
  std::atomic<bool> handed{false};
  // The first result for the waiting Subscribe: an error, or none for a
  // message. Room for one, so handing it over never waits.
  Channel<std::optional<Error>> first{1};

  void operator()(Result<clientkit::telemetry::TelemetryMessage> got) {
    // Only the first result is handed over, and this happens before the source check, so a first
    // message from another source also ends the wait in Subscribe with success.
    if (!handed.exchange(true)) {
      (void)first.try_send(got ? std::nullopt : std::optional<Error>(got.error()));
    }
    if (!got) {
      // Cancellation is the normal end of a subscription, by UnsubscribeAll or OnStop for example,
      // so it is not logged as an error.
      if (got.error().is(core::ErrCanceled)) {
        log.info("context canceled; unsubscribed", {{"subscriberName", subscriberName}, {"uri", uri}});
      } else {
        log.error("error in telemetry receiver callback", {{"err", got.error()}});
      }
      return;
    }
    log.trace("received msg in subscription callback", {{"source", got->Source}});
    if (got->Source != source) {
      return;
    }
    auto message = types::NewTelemetryMessage(
        types::NewEncodedPayload(std::move(got->Payload), types::JSONPayloadCodec), std::move(got->Meta));
    // Source is still intact here, as only Payload and Meta were moved out of the result above.
    message->AddEndpoint(got->Source);
    cb(std::move(message));
  }
};

}  // namespace

Receiver::Receiver()
    : LifecycleComponent(kKind, types::v1::LifecycleOptions()
                                    // A configuration is taken only while stopped, so a start without one
                                    // leaves it stopped, not failed.
                                    .OnlyConfigurableWhenStopped()
                                    .UnconfiguredStartLeaves(types::v1::ComponentStopped)
                                    // Without a robot token the receiver stays starting.
                                    .FailedStartLeaves(std::nullopt)
                                    .Logs("starting telemetry receiver...", "", "stopping telemetry receiver...",
                                          "stopped telemetry receiver")) {}

Receiver::~Receiver() {
  // The client's subscriptions end before the statistics they report to.
  std::shared_ptr<clientkit::telemetry::TelemetryClient> client;
  {
    const core::WriterLock lock(subscriptionsLock_);
    client = std::move(client_);
  }
  client.reset();
}

void Receiver::DefaultPlatformerInit(const Context& ctx) {
  DefaultPlatformer::DefaultPlatformerInit(ctx);
  // Kept because HasAuthManager looks up the registry later and is given no context of its own.
  registryCtx_ = ctx;
}

std::string Receiver::Address() { return GetUID().Addr(); }

Status Receiver::OnConfigure(const types::v1::ComponentConfig& config) {
  const auto decoded = SettingsSpec().Read(config.Settings, Log);
  if (!decoded.name.empty()) {
    SetInstanceName(decoded.name);
  }
  // Cleared first, so an empty or unparsable address never leaves the previous configuration's one
  // in place.
  address_.reset();
  if (!decoded.address.empty()) {
    auto parsed = types::ParseAddress(decoded.address, "dns");
    if (!parsed) {
      return Fail(std::move(parsed.error()), "failed to parse address");
    }
    address_ = std::move(*parsed);
  }
  return Ok();
}

bool Receiver::HasAuthManager() const {
  auto registry = dependency::FromContext(registryCtx_);
  return registry != nullptr && dependency::GetFromRegistry<auth::Auther>(*registry) != nullptr;
}

Status Receiver::OnStart(const Context& /*ctx*/) {
  // The order matters: the token is asked for only once an auth manager is known to be registered.
  if (!HasAuthManager() || GetToken().empty()) {
    return Fail("attempted to start component without auth manager");
  }
  // Made once and reused by the clients of later starts.
  if (statsHandler_ == nullptr) {
    statsHandler_ = networker::NewGRPCStatsHandler(*this);
  }
  if (address_) {
    SetAddress(*address_);
  }
  // Qualified because Receiver's own Address() returns the component's UID address, not the server
  // to dial.
  const std::string host = DefaultPlatformer::Address().Host;

  clientkit::common::AuthFunc identity;
  if (utility::IsPrivateIP(host)) {
    Log.warn("using insecure connection to telemetry gateway");
    auto id = GetID();
    const std::string callsign = id ? id->Callsign() : std::string();
    const std::string project = id ? id->ProjectID() : std::string();
    identity = [callsign, project]() -> std::shared_ptr<auth::Identity> {
      return auth::NewRobotIdentity(callsign, project, "", "", "");
    };
  } else {
    identity = [this]() -> std::shared_ptr<auth::Identity> { return GetID(); };
  }
  auto client = clientkit::telemetry::NewTelemetryClient(
      std::move(identity), host, Log, {clientkit::common::WithInterceptors([handler = statsHandler_] {
        return networker::StatsInterceptors(handler);
      })});
  if (!client) {
    // Set explicitly, because a failed start otherwise leaves the state as it was, which is meant
    // for the missing-token case above.
    SetState(types::v1::ComponentStopped);
    return Fail(std::move(client.error()), "failed to make the telemetry client");
  }
  {
    const core::WriterLock lock(subscriptionsLock_);
    subscriptions_.clear();
    client_ = std::move(*client);
  }
  return Ok();
}

// Returns a shared reference, so a Subscribe already under way keeps its client alive even if
// OnStop drops the member meanwhile.
std::shared_ptr<clientkit::telemetry::TelemetryClient> Receiver::Client() const {
  const core::ReaderLock lock(subscriptionsLock_);
  return client_;
}

// Blocks until the stream yields its first message or error, and returns that error if there is
// one. The subscriber's callback runs on the client's task and may be called before this returns.
Status Receiver::Subscribe(const Context& ctx, const std::string& subscriber_name, const types::TarvoURI& uri,
                           types::TelemetryCallback cb) {
  auto client = Client();
  if (State() != types::v1::ComponentStarted || client == nullptr) {
    return Fail("attempted to subscribe to telemetry receiver which is not started");
  }
  const std::string canonical = uri.ToCanonical();
  auto converted = types::v1::URIBuilder().FromCanonical(canonical);
  if (!converted) {
    return Fail(std::move(converted.error()), "failed to convert uri");
  }
  auto wrapping = std::make_shared<Wrapping>();
  wrapping->log = Log;
  wrapping->subscriberName = subscriber_name;
  wrapping->uri = canonical;
  wrapping->source = converted->ToLocal().value_or("");
  wrapping->cb = std::move(cb);
  auto [sub_ctx, cancel] = WithCancel(ctx);

  auto started = client->Subscribe(sub_ctx, *converted, [wrapping](Result<clientkit::telemetry::TelemetryMessage> got) {
    (*wrapping)(std::move(got));
  });
  // Refused at once: nothing has been recorded yet, so cancelling the context is the whole
  // cleanup.
  if (!started) {
    cancel();
    Log.error("failed to subscribe",
              {{"err", started.error()}, {"subscriberName", subscriber_name}, {"uri", canonical}});
    return started;
  }
  // Recorded before the wait, so that a Stop or an UnsubscribeAll meanwhile
  // ends this subscription too.
  std::uint64_t recorded = 0;
  {
    const core::WriterLock lock(subscriptionsLock_);
    // One subscriber may hold several subscriptions, even to the same URI, so each entry gets its
    // own number. If "viewer" holds 4 and 5 and 5 fails, only 5 is erased below and 4 goes on.
    recorded = ++lastEntry_;
    subscriptions_[subscriber_name].push_back({recorded, converted->Copy(), cancel});
  }
  // No lock is held while waiting; otherwise UnsubscribeAll and OnStop could not get in to cancel
  // this context.
  const auto first = wrapping->first.receive(sub_ctx);
  if (first && first->has_value()) {
    cancel();
    {
      const core::WriterLock lock(subscriptionsLock_);
      // The name may be gone already if UnsubscribeAll or OnStop ran during the wait. A name whose
      // last entry goes is erased too, so a name present in the map has at least one subscription.
      if (auto it = subscriptions_.find(subscriber_name); it != subscriptions_.end()) {
        std::erase_if(it->second, [&](const subscriptionRecordEntry& e) { return e.id == recorded; });
        if (it->second.empty()) {
          subscriptions_.erase(it);
        }
      }
    }
    Log.error("failed to subscribe", {{"err", **first}, {"subscriberName", subscriber_name}, {"uri", canonical}});
    return Fail(**first);
  }
  Log.info("subscribed", {{"subscriberName", subscriber_name}, {"uri", canonical}});
  return Ok();
}

// The caller must hold subscriptionsLock_ for writing. OnStop passes a reference to the map's own
// key, so subscriber_name must not be used after the erase.
bool Receiver::cancelLocked(const std::string& subscriber_name) {
  auto it = subscriptions_.find(subscriber_name);
  if (it == subscriptions_.end()) {
    return false;
  }
  for (const auto& entry : it->second) {
    Log.debug("cancelling subscription", {{"subscriberName", subscriber_name}, {"uri", entry.uri.ToCanonical()}});
    entry.cancel();
  }
  subscriptions_.erase(it);
  return true;
}

// Ends every subscription recorded under the name, whatever its URI, without waiting for the
// streams to finish. A repeated call finds nothing and only warns.
void Receiver::UnsubscribeAll(const std::string& subscriber_name) {
  const core::WriterLock lock(subscriptionsLock_);
  if (!cancelLocked(subscriber_name)) {
    Log.warn("unsubscribe requested for non-existent subscriber name", {{"subscriberName", subscriber_name}});
  }
}

void Receiver::OnStop() {
  Log.trace("cancelling all subscriptions...");
  std::shared_ptr<clientkit::telemetry::TelemetryClient> client;
  {
    const core::WriterLock lock(subscriptionsLock_);
    // Each pass erases the first name, so the loop ends once the map is empty.
    while (!subscriptions_.empty()) {
      cancelLocked(subscriptions_.begin()->first);
    }
    // Leaves client_ null, so Subscribe refuses until the next start. The client is released after
    // the lock, so its teardown does not hold up callers who need the lock.
    client = std::move(client_);
  }
  Log.trace("finished cancelling all subscriptions");
  // Its subscriptions end, each after its last "unsubscribe"; the next Start
  // makes a new client.
  client.reset();
}

}  // namespace tarvo::kinds::telemetry_receiver
