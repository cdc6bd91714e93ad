#include "internal/shared/embedded-types/advertising_sourcer.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/component.h"
#include "internal/shared/embedded-types/internal.h"
#include "internal/shared/embedded-types/sourcer.h"

namespace tarvo::embedded_types {

// One passive topic: the advertised endpoint and the emit callbacks of the
// current subscriptions.
class DefaultAdvertisingSourcer::passiveTopic final : public types::PassiveTelemetryEndpoint,
                                                      public std::enable_shared_from_this<passiveTopic> {
 public:
  struct passiveEntry {
    types::TelemetryEmitCallback emit;
    CancelCallback onEnd;  // takes the entry out when its subscription ends
  };

  void SetEndpoint(types::TelemetryEndpointPtr endpoint) {
    const core::WriterLock lock(lock_);
    endpoint_ = std::move(endpoint);
  }

  std::shared_ptr<types::ComponentName> Component() override {
    auto endpoint = Endpoint();
    return endpoint ? endpoint->Component() : nullptr;
  }
  std::string JSONSchema() override {
    auto endpoint = Endpoint();
    return endpoint ? endpoint->JSONSchema() : std::string();
  }
  std::string Topic() override {
    auto endpoint = Endpoint();
    return endpoint ? endpoint->Topic() : std::string();
  }

  types::EmissionResult Emit(types::TelemetryMessagePtr message) override {
    std::vector<std::shared_ptr<passiveEntry>> entries;
    {
      const core::ReaderLock lock(lock_);
      entries = entries_;
    }
    std::optional<std::chrono::nanoseconds> next;
    for (const auto& entry : entries) {
      const auto result = entry->emit(message);
      next = next ? std::min(*next, result.NextReadyIn) : result.NextReadyIn;
    }
    return types::EmissionResult{.NextReadyIn = next.value_or(std::chrono::nanoseconds(0)), .EmitUnchanged = false};
  }

  bool Subscribed() override {
    const core::ReaderLock lock(lock_);
    return !entries_.empty();
  }

  // The on-subscribe handler: takes the subscription's emit until the
  // subscription ends, and returns at once, so that a subscription holds
  // no thread. The end's callback moves the entry aside (it cannot release
  // its own registration); the next subscription or the topic's end lets
  // those go.
  void OnSubscribe(const Context& ctx, types::TelemetryEmitCallback emit) {
    if (ctx.done()) {
      return;
    }
    auto entry = std::make_shared<passiveEntry>(passiveEntry{std::move(emit), nullptr});
    std::vector<std::shared_ptr<passiveEntry>> ended;
    {
      const core::WriterLock lock(lock_);
      ended.swap(ended_);
      entries_.push_back(entry);
    }
    // Runs at once when the subscription has ended meanwhile. The topic
    // outlives it: its end releases every registration, waiting for one
    // under way.
    auto on_end = ctx.on_cancel([this, raw = entry.get()] {
      const core::WriterLock lock(lock_);
      const auto it = std::find_if(entries_.begin(), entries_.end(), [raw](const auto& e) { return e.get() == raw; });
      if (it != entries_.end()) {
        ended_.push_back(std::move(*it));
        entries_.erase(it);
      }
    });
    const core::WriterLock lock(lock_);
    entry->onEnd = std::move(on_end);
  }

  ~passiveTopic() override {
    std::vector<std::shared_ptr<passiveEntry>> entries;
    std::vector<std::shared_ptr<passiveEntry>> ended;
    {
      const core::WriterLock lock(lock_);
      entries.swap(entries_);
      ended.swap(ended_);
    }
    // Released here, outside the lock that a callback under way takes.
    entries.clear();
  }

 private:
  types::TelemetryEndpointPtr Endpoint() {
    const core::ReaderLock lock(lock_);
    return endpoint_;
  }

  core::SharedMutex lock_;
  types::TelemetryEndpointPtr endpoint_ TARVO_GUARDED_BY(lock_);
  std::vector<std::shared_ptr<passiveEntry>> entries_ TARVO_GUARDED_BY(lock_);
  // Entries whose subscription ended, with their spent registrations.
  std::vector<std::shared_ptr<passiveEntry>> ended_ TARVO_GUARDED_BY(lock_);
};

// The calls end in DefaultCallableStop, which the owner runs while the whole
// component stands: here the component's own members are gone already.
DefaultAdvertisingSourcer::~DefaultAdvertisingSourcer() = default;

void DefaultAdvertisingSourcer::DefaultAdvertisingSourcerInit(const Context& ctx) { ctx_ = ctx; }

types::TelemetryEndpointPtr DefaultAdvertisingSourcer::Advertise(
    const Context& ctx, const std::string& topic, types::OnSubscribeCallback on_subscribe,
    std::vector<types::TelemetryAdvertisementOption> options) {
  return dependency::Get<types::TelemetryAdvertiser>(ctx_)->AdvertiseTopic(ctx, topic, std::move(on_subscribe),
                                                                           std::move(options));
}

std::shared_ptr<types::PassiveTelemetryEndpoint> DefaultAdvertisingSourcer::AdvertisedPassive(const std::string& topic) {
  const core::MutexLock lock(lock_);
  auto it = passive_.find(topic);
  return it == passive_.end() ? nullptr : it->second;
}

std::shared_ptr<types::PassiveTelemetryEndpoint> DefaultAdvertisingSourcer::AdvertisePassive(
    const Context& ctx, const std::string& topic, std::vector<types::TelemetryAdvertisementOption> options) {
  const core::MutexLock lock(lock_);
  if (auto it = passive_.find(topic); it != passive_.end()) {
    return it->second;
  }
  auto passive = std::make_shared<passiveTopic>();
  // The advertiser keeps the handler for as long as the advertisement; a
  // weak reference lets the topic go with the part.
  std::weak_ptr<passiveTopic> weak = passive;
  passive->SetEndpoint(Advertise(ctx, topic,
                                 [weak](const Context& sub, const types::TarvoURI&, types::TelemetryEmitCallback emit) {
                                   if (auto self = weak.lock()) {
                                     self->OnSubscribe(sub, std::move(emit));
                                   }
                                 },
                                 std::move(options)));
  passive_.emplace(topic, passive);
  return passive;
}

void DefaultAdvertisingSourcer::GetTelemetry(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                                             const types::CallableResponseQueue& responses) {
  internal::ServeListing(ctx, request, responses, [this](const types::TreelikeQuery& query) {
    return internal::TelemetryListing(AdvertisedDefinitions(query));
  });
}

types::SourceDefinitionMap DefaultAdvertisingSourcer::AdvertisedDefinitions(const types::TreelikeQuery& query) {
  types::SourceDefinitionMap listed;
  if (query.Type != types::kTreelikeQueryAll && query.Type != types::kTreelikeQueryByPath) {
    return listed;
  }
  const std::string root = Root();
  const std::string pattern = internal::QueryPath(query);
  for (const auto& endpoint : dependency::Get<types::TelemetryAdvertiser>(ctx_)->AdvertisedTopics()) {
    if (endpoint == nullptr) {
      continue;
    }
    const auto component = endpoint->Component();
    const std::string topic = endpoint->Topic();
    if (component == nullptr || component->Name() != root ||
        (query.Type == types::kTreelikeQueryByPath && !internal::MatchNamePattern(pattern, topic))) {
      continue;
    }
    const std::string schema = endpoint->JSONSchema();
    auto compact = internal::CompactJSON(schema);
    if (!compact) {
      CallableLog().warn("invalid JSON schema for topic", {{"topic", topic}, {"err", compact.error()}});
    }
    auto definition = std::make_shared<DefaultSourceDefinition>(compact.value_or(schema));
    definition->SetHash(definition->CalculateHash());
    listed[topic] = std::move(definition);
  }
  return listed;
}

void DefaultAdvertisingSourcer::BootstrapSourcerServiceDefinitions() {
  AddCallableDefinition("getTelemetry", internal::GetTelemetryImp(Root(), [this](const Context& ctx, auto request,
                                                                                 auto responses) {
                          GetTelemetry(ctx, request, responses);
                        }));
}

}  // namespace tarvo::embedded_types
