/*
 * Keeps one record per advertised topic, gives the advertising part a handler that runs each
 * subscription through State::Serve, and sends by copying a topic's emitter list and calling each
 * emitter. The records live in a shared State that those handlers hold too. Both ways of
 * advertising take the same steps: withdraw the earlier record, derive a cancellable context,
 * store the new record, then call the part. The mutex covers only bookkeeping: withdrawals,
 * emitters, handlers and subscriber callbacks run with it released.
 */
#include "internal/shared/integration/advertising_face.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/core/fatal.h"
#include "internal/shared/integration/subscriber_callbacks.h"

namespace tarvo::integration {

// One advertised topic: how it is withdrawn and the emitters of its current
// subscriptions.
struct AdvertisingFace::Advertised {
  CancelFunc withdraw;
  // Read and changed under State's mu. Shared pointers let a sender keep using an emitter that
  // Serve has erased meanwhile.
  std::vector<std::shared_ptr<types::TelemetryEmitCallback>> subscriptions;
};

struct AdvertisingFace::State {
  core::Mutex mu;
  logging::Logger log TARVO_GUARDED_BY(mu) = logging::Nop();
  std::optional<Context> run TARVO_GUARDED_BY(mu);
  // One record per name. A replaced record leaves the map but lives on in its handlers, so its
  // subscriptions are no longer counted or sent to.
  std::map<std::string, std::shared_ptr<Advertised>> topics TARVO_GUARDED_BY(mu);
  // Not under mu: Serve notifies after releasing it, so a callback can ask
  // CheckForTopicSubscribers without locking mu twice.
  SubscriberCallbacks callbacks;

  // The emitters of the topic's subscriptions now.
  std::vector<std::shared_ptr<types::TelemetryEmitCallback>> Subscriptions(const std::string& topic) {
    // The result is a copy, so callers loop over it without mu; an unknown topic gives an empty
    // list.
    const core::MutexLock lock(mu);
    auto it = topics.find(topic);
    return it == topics.end() ? std::vector<std::shared_ptr<types::TelemetryEmitCallback>>{}
                              : it->second->subscriptions;
  }

  // Serves one subscription of the advertised topic with handler: counted
  // and told about while it lasts.
  static void Serve(const std::shared_ptr<State>& state, const std::shared_ptr<Advertised>& advertised,
                    const std::string& topic, const types::OnSubscribeCallback& handler, const Context& sub,
                    const types::TarvoURI& uri, types::TelemetryEmitCallback emit) {
    // A pointer of its own identifies the subscription: std::erase below compares pointers, so
    // with two open, the end of one leaves the other's emitter listed.
    auto emitter = std::make_shared<types::TelemetryEmitCallback>(std::move(emit));
    {
      const core::MutexLock lock(state->mu);
      advertised->subscriptions.push_back(emitter);
    }
    // Told after the list has changed, here and at the end, so a callback that checks a topic
    // still advertised by this record finds the new state.
    state->callbacks.Notify(topic, true);
    // Blocks while the subscription is served. Once the handler returns, the emitter is dropped,
    // even if sub has not ended.
    handler(sub, uri, *emitter);
    {
      const core::MutexLock lock(state->mu);
      std::erase(advertised->subscriptions, emitter);
    }
    state->callbacks.Notify(topic, false);
  }
};

AdvertisingFace::AdvertisingFace(embedded_types::DefaultAdvertisingSourcer& sourcer, std::string project,
                                 std::string callsign, Documents documents)
    : sourcer_(sourcer),
      project_(std::move(project)),
      callsign_(std::move(callsign)),
      documents_(std::move(documents)),
      state_(std::make_shared<State>()) {}

AdvertisingFace::~AdvertisingFace() {
  std::map<std::string, std::shared_ptr<Advertised>> topics;
  {
    const core::MutexLock lock(state_->mu);
    // Swapped out so that mu is free while the contexts are cancelled: a handler woken by that
    // takes mu in Serve to drop its emitter.
    topics.swap(state_->topics);
  }
  for (const auto& [name, advertised] : topics) {
    advertised->withdraw();
  }
}

void AdvertisingFace::SetLogger(logging::Logger log) {
  const core::MutexLock lock(state_->mu);
  state_->log = std::move(log);
}

void AdvertisingFace::Start(const Context& run) {
  const core::MutexLock lock(state_->mu);
  // A later Start affects just the topics defined after it; those already advertised keep the
  // context they were derived from.
  state_->run = run;
}

void AdvertisingFace::Advertise(Owner owner, const Context& ctx, const std::string& topic,
                                const Advertisement& advertisement, types::OnSubscribeCallback handler) {
  RememberTopic(owner, topic);
  // Must come before the new record is stored: it finds records by name, and afterwards would
  // withdraw the new one.
  RemoveTelemetry(topic);
  auto [advertised_ctx, withdraw] = WithCancel(ctx);
  auto advertised = std::make_shared<Advertised>();
  advertised->withdraw = withdraw;
  {
    const core::MutexLock lock(state_->mu);
    // Stored before the part is called, so that a subscription which starts at once is already
    // found by name.
    state_->topics[topic] = advertised;
  }
  std::vector<types::TelemetryAdvertisementOption> options{
      [document = advertisement.draft.empty()
                      ? TopicDocument(documents_, sourcer_.Root(), topic, advertisement.hidden, advertisement.schema)
                      : DraftTopicDocument(documents_, sourcer_.Root(), topic, advertisement.hidden,
                                           advertisement.draft, advertisement.schema)](
          types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(document); }};
  // Zero or less adds no option: 1s and 0s give the document and a default of 1000000000 ns, while
  // 2s and 100ms give three options.
  if (const auto d = advertisement.default_interval; d > std::chrono::nanoseconds::zero()) {
    options.emplace_back([d](types::TelemetryEndpointConfig& c) { c.ApplyDefaultInterval(d); });
  }
  if (const auto d = advertisement.min_interval; d > std::chrono::nanoseconds::zero()) {
    options.emplace_back([d](types::TelemetryEndpointConfig& c) { c.ApplyMinInterval(d); });
  }
  // The advertiser keeps the handler as long as the advertisement, which
  // may be longer than the face: it holds the state, not the face.
  (void)sourcer_.Advertise(
      advertised_ctx, topic,
      [state = state_, advertised, topic, handler = std::move(handler)](
          const Context& sub, const types::TarvoURI& uri, types::TelemetryEmitCallback emit) {
        // Serve gets this advertisement's own record and does not look the name up, so a
        // subscription that outlasts a replacement erases its emitter from the list it joined.
        State::Serve(state, advertised, topic, handler, sub, uri, std::move(emit));
      },
      std::move(options));
}

void AdvertisingFace::Advertise(Owner owner, const Context& ctx, const Topic& topic,
                                std::chrono::nanoseconds default_interval, std::chrono::nanoseconds min_interval,
                                types::OnSubscribeCallback handler) {
  // topic.schema is a function, called on each advertisement; without one the body is null and the
  // document describes an open object.
  Advertise(owner, ctx, std::string(topic.name),
            {.schema = topic.schema != nullptr ? topic.schema() : nullptr,
             .default_interval = default_interval,
             .min_interval = min_interval,
             .hidden = topic.hidden,
             .draft = topic.draft},
            std::move(handler));
}

bool AdvertisingFace::CheckForTopicSubscribers(std::string_view topic) {
  return !state_->Subscriptions(std::string(topic)).empty();
}

void AdvertisingFace::DefineControl(const std::string& topic, ControlCallback /*callback*/) {
  core::Fatal("a control topic on a component without a control part: " + topic);
}

void AdvertisingFace::DefineService(const std::string& name, bool hidden,
                                    std::shared_ptr<const schema::JsonType> request,
                                    std::shared_ptr<const schema::JsonType> response, ServiceCallback callback) {
  sourcer_.AddCallableDefinition(
      name, types::CallableImp{ServiceDefinition(documents_, sourcer_.Root(), name, hidden, request, response),
                               std::move(callback)});
}

void AdvertisingFace::DefineServiceDocuments(const std::string& name, std::string request, std::string response,
                                             ServiceCallback callback) {
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {std::move(request), std::move(response)};
  sourcer_.AddCallableDefinition(name, types::CallableImp{std::move(definition), std::move(callback)});
}

void AdvertisingFace::DefineTelemetry(const std::string& topic, bool hidden) {
  DefineTelemetry(topic, hidden, nullptr);
}

void AdvertisingFace::DefineTelemetry(const std::string& topic, bool hidden,
                                      const std::shared_ptr<const schema::JsonType>& schema) {
  advertiseDefined(topic, TopicDocument(documents_, sourcer_.Root(), topic, hidden, schema));
}

void AdvertisingFace::DefineDraftTelemetry(const std::string& topic, bool hidden, std::string_view draft,
                                           const std::shared_ptr<const schema::JsonType>& schema) {
  advertiseDefined(topic, DraftTopicDocument(documents_, sourcer_.Root(), topic, hidden, draft, schema));
}

void AdvertisingFace::DefineTelemetryDocument(const std::string& topic, const std::string& document) {
  advertiseDefined(topic, document);
}

// Common end of the telemetry Define calls, which differ in how they make the document. It is the
// sole option passed, so no intervals are applied.
void AdvertisingFace::advertiseDefined(const std::string& topic, std::string document) {
  std::optional<Context> run;
  {
    const core::MutexLock lock(state_->mu);
    // Copied out because RemoveTelemetry and the store below lock mu again.
    run = state_->run;
  }
  if (!run) {
    core::Fatal("a topic defined before the face's run: " + topic);
  }
  // Not remembered again: AddTopic has noted it under its owner. The
  // subscription lasts until its context ends; the face's sends reach it.
  RemoveTelemetry(topic);
  auto [advertised_ctx, withdraw] = WithCancel(*run);
  auto advertised = std::make_shared<Advertised>();
  advertised->withdraw = withdraw;
  {
    const core::MutexLock lock(state_->mu);
    state_->topics[topic] = advertised;
  }
  (void)sourcer_.Advertise(
      advertised_ctx, topic,
      [state = state_, advertised, topic](const Context& sub, const types::TarvoURI& uri,
                                          types::TelemetryEmitCallback emit) {
        // Waits for the subscription's end and emits nothing itself. If it returned at once, Serve
        // would drop the emitter and later sends would miss the subscription.
        State::Serve(state, advertised, topic, [](const Context& c, auto&&...) { c.wait(); }, sub, uri,
                     std::move(emit));
      },
      {[document = std::move(document)](types::TelemetryEndpointConfig& c) { c.ApplyJSONSchema(document); }});
}

logging::Logger AdvertisingFace::GetLogger(std::string_view name) {
  const core::MutexLock lock(state_->mu);
  return name.empty() ? state_->log : state_->log.with({{"sub-component", name}});
}

void AdvertisingFace::RegisterSubscribersCallback(const std::string& name, SubscriberCallback callback) {
  state_->callbacks.Set(name, std::move(callback));
}

void AdvertisingFace::RemoveService(const std::string& name) { sourcer_.RemoveCallableDefinition(name); }

void AdvertisingFace::RemoveTelemetry(const std::string& topic) {
  std::shared_ptr<Advertised> advertised;
  {
    const core::MutexLock lock(state_->mu);
    auto it = state_->topics.find(topic);
    if (it == state_->topics.end()) {
      return;
    }
    advertised = std::move(it->second);
    // Taken out under the lock, so of two calls at once just one finds the record and withdraws
    // it. From here on, new sends by name miss its subscriptions, even while their handlers are
    // still returning.
    state_->topics.erase(it);
  }
  advertised->withdraw();
}

void AdvertisingFace::SendTelemetry(const std::string& topic, const nlohmann::json& value) {
  const auto subscriptions = state_->Subscriptions(topic);
  // Without subscriptions no payload is built. Otherwise one message serves them all: three
  // subscriptions mean one payload and three emits.
  if (subscriptions.empty()) {
    return;
  }
  const auto message = types::NewTelemetryMessage(types::NewValuePayload(value));
  for (const auto& emit : subscriptions) {
    (void)(*emit)(message);
  }
}

void AdvertisingFace::SendTelemetryObject(const std::string& topic,
                                          std::shared_ptr<const types::PayloadObject> value) {
  const auto subscriptions = state_->Subscriptions(topic);
  // Checked before value is moved below. A null object is dropped, not sent as a JSON null.
  if (!value || subscriptions.empty()) {
    return;
  }
  const auto message = types::NewTelemetryMessage(types::NewValuePayload(std::move(value)));
  for (const auto& emit : subscriptions) {
    (void)(*emit)(message);
  }
}

void AdvertisingFace::SendTelemetryMessage(const std::string& topic, const types::TelemetryMessagePtr& message) {
  // The returned copy lives until the loop ends, and mu is already released, so a slow emitter
  // delays this send but not Serve.
  for (const auto& emit : state_->Subscriptions(topic)) {
    (void)(*emit)(message);
  }
}

}  // namespace tarvo::integration
