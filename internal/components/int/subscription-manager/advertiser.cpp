// The advertised way of the subscription manager: topics that components
// advertise, the groups of their subscriptions and the ledger entries those
// subscriptions keep.
#include <algorithm>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/subscription-manager/manager.h"
#include "internal/components/int/subscription-manager/source.h"

namespace tarvo::kinds::subscription_manager {

using std::chrono::nanoseconds;

// One advertisement. The options are applied before the record is shared;
// afterwards only the groups and the activity cancellation change, under
// normalizedSubsLock.
struct SubscriptionManager::AdvertisedTopic final : types::TelemetryEndpointConfig {
  types::OnSubscribeCallback onSubscribe;
  std::string jsonSchema;
  std::vector<std::string> handledQueryParams;
  types::OnTopicActiveCallback onTopicActive;
  nanoseconds defaultInterval{0};
  nanoseconds minInterval{0};
  types::OnPokeCallback onPoke;

  core::SharedMutex normalizedSubsLock;
  std::optional<Context> activeCtx TARVO_GUARDED_BY(normalizedSubsLock);
  std::optional<CancelFunc> activeCancel TARVO_GUARDED_BY(normalizedSubsLock);
  std::map<std::string, GroupPtr> normalizedSubs TARVO_GUARDED_BY(normalizedSubsLock);  // by normalised key

  void ApplyDefaultInterval(nanoseconds interval) override { defaultInterval = interval; }
  void ApplyHandledQueryParams(std::vector<std::string> keys) override { handledQueryParams = std::move(keys); }
  void ApplyJSONSchema(std::string schema) override { jsonSchema = std::move(schema); }
  void ApplyMinInterval(nanoseconds interval) override { minInterval = interval; }
  void ApplyOnPoke(types::OnPokeCallback cb) override { onPoke = std::move(cb); }
  void ApplyOnTopicActive(types::OnTopicActiveCallback cb) override { onTopicActive = std::move(cb); }

  // Ends the activity cancellation once the last group is gone; the caller
  // runs the returned function after releasing the locks.
  std::optional<CancelFunc> EndActivityLocked() TARVO_REQUIRES(normalizedSubsLock) {
    std::optional<CancelFunc> end;
    if (normalizedSubs.empty() && activeCancel) {
      end = std::move(activeCancel);
      activeCancel.reset();
      activeCtx.reset();
    }
    return end;
  }
};

struct SubscriptionManager::AdvertiserState {
  std::shared_ptr<types::ComponentName> componentName;
  core::SharedMutex topicsLock;
  std::map<std::string, AdvertisedTopicPtr> topics TARVO_GUARDED_BY(topicsLock);  // by topic path
};

namespace {

class Endpoint final : public types::TelemetryEndpoint {
 public:
  Endpoint(std::shared_ptr<types::ComponentName> component, std::string topic, std::string schema)
      : component_(std::move(component)), topic_(std::move(topic)), schema_(std::move(schema)) {}
  std::shared_ptr<types::ComponentName> Component() override { return component_; }
  std::string JSONSchema() override { return schema_; }
  std::string Topic() override { return topic_; }

 private:
  const std::shared_ptr<types::ComponentName> component_;
  const std::string topic_;
  const std::string schema_;
};

void RunAll(std::vector<CancelFunc>& cancels) {
  for (const auto& cancel : cancels) {
    cancel();
  }
  cancels.clear();
}

}  // namespace

SubscriptionManager::AdvertiserStatePtr SubscriptionManager::AdvertiserOf(std::string_view component) {
  const core::ReaderLock lock(advertisersLock_);
  const auto it = advertisers_.find(component);
  return it == advertisers_.end() ? nullptr : it->second;
}

types::TelemetryEndpointPtr SubscriptionManager::AdvertiseTopic(
    const Context& ctx, const std::string& topic, types::OnSubscribeCallback on_subscribe,
    std::vector<types::TelemetryAdvertisementOption> options) {
  const auto name = dependency::Get<types::ComponentName>(ctx);
  const std::string root = name->Name();
  auto record = std::make_shared<AdvertisedTopic>();
  record->onSubscribe = std::move(on_subscribe);
  for (const auto& option : options) {
    if (option) {
      option(*record);
    }
  }
  AdvertiserStatePtr state;
  {
    const core::WriterLock lock(advertisersLock_);
    auto& slot = advertisers_[root];
    if (slot == nullptr) {
      slot = std::make_shared<AdvertiserState>();
      slot->componentName = name;
    }
    state = slot;
    const core::WriterLock topics(state->topicsLock);
    state->topics[topic] = record;
  }
  // The withdrawal runs on the worker: the callback runs on whichever task
  // ends the advertisement's context and only posts.
  {
    const std::weak_ptr<SubscriptionManager> self = weak_from_this();
    auto watch = ctx.on_cancel([jobs = jobs_, self, state, root, topic, record] {
      (void)jobs->send([self, state, root, topic, record] {
        if (const auto manager = self.lock()) {
          manager->Withdraw(state, root, topic, record);
        }
      });
    });
    const core::MutexLock lock(watchesLock_);
    watches_[record.get()] = std::move(watch);
  }
  bool any = false;
  {
    const core::ReaderLock lock(ledgerLock_);
    any = !subs_.empty();
  }
  if (any) {
    (void)jobs_->send([self = weak_from_this(), root] {
      if (const auto manager = self.lock()) {
        manager->RetryDeferred(root);
      }
    });
  }
  Log.debug("advertiser: topic registered", {{"root", root}, {"topic", topic}});
  return std::make_shared<Endpoint>(name, topic, record->jsonSchema);
}

std::vector<types::TelemetryEndpointPtr> SubscriptionManager::AdvertisedTopics() {
  std::vector<types::TelemetryEndpointPtr> out;
  const core::ReaderLock lock(advertisersLock_);
  for (const auto& [root, state] : advertisers_) {
    const core::ReaderLock topics(state->topicsLock);
    for (const auto& [topic, record] : state->topics) {
      out.push_back(std::make_shared<Endpoint>(state->componentName, topic, record->jsonSchema));
    }
  }
  return out;
}

void SubscriptionManager::Withdraw(const AdvertiserStatePtr& state, const std::string& root, const std::string& topic,
                                   const AdvertisedTopicPtr& record) {
  {
    const core::MutexLock lock(watchesLock_);
    watches_.erase(record.get());
  }
  bool deleted = false;
  std::size_t remaining = 0;
  {
    const core::WriterLock lock(state->topicsLock);
    const auto it = state->topics.find(topic);
    if (it != state->topics.end() && it->second == record) {
      state->topics.erase(it);
      deleted = true;
    }
    remaining = state->topics.size();
  }
  const bool reverted = RevertLedger(record);
  std::vector<CancelFunc> cancels;
  {
    const core::WriterLock lock(record->normalizedSubsLock);
    for (const auto& [key, group] : record->normalizedSubs) {
      cancels.push_back(group->cancel);
    }
    record->normalizedSubs.clear();
    if (auto end = record->EndActivityLocked()) {
      cancels.push_back(*end);
    }
  }
  RunAll(cancels);
  if (reverted) {
    RetryDeferred(root);
  }
  if (!deleted) {
    Log.debug("advertiser: stale topic withdrawn; a newer advertisement is registered",
              {{"root", root}, {"topic", topic}});
    return;
  }
  if (remaining == 0) {
    const core::WriterLock lock(advertisersLock_);
    const core::ReaderLock topics(state->topicsLock);
    const auto it = advertisers_.find(root);
    if (state->topics.empty() && it != advertisers_.end() && it->second == state) {
      advertisers_.erase(it);
    }
  }
  Log.debug("advertiser: topic withdrawn", {{"root", root}, {"topic", topic}});
}

bool SubscriptionManager::RevertLedger(const AdvertisedTopicPtr& record) {
  std::vector<std::pair<std::string, std::string>> pairs;  // ledger key, status key
  {
    const core::ReaderLock lock(record->normalizedSubsLock);
    for (const auto& [key, group] : record->normalizedSubs) {
      const core::ReaderLock senders(group->sendersLock);
      for (const auto& [id, sender] : group->senders) {
        if (!sender->subscriptionSource.empty()) {
          pairs.emplace_back(sender->subscriptionSource, sender->originalSource);
        }
      }
    }
  }
  if (pairs.empty()) {
    return false;
  }
  std::size_t count = 0;
  {
    const core::WriterLock lock(ledgerLock_);
    for (const auto& [ledger_key, status_key] : pairs) {
      const auto it = subs_.find(ledger_key);
      if (it == subs_.end()) {
        Log.debug("advertiser: no ledger entry to revert — sender likely unsubscribed concurrently",
                  {{"ledgerKey", ledger_key}, {"statusKey", status_key}});
        continue;
      }
      if (it->second.statuses.contains(status_key)) {
        EraseStatus(ledger_key, it->second, status_key);
        ++count;
      }
    }
  }
  if (count > 0) {
    Log.debug("advertiser: reverted active subscriptions to pending for withdrawn topic", {{"reverted", count}});
  }
  return count > 0;
}

void SubscriptionManager::RetryDeferred(const std::string& root) {
  const auto state = AdvertiserOf(root);
  if (state == nullptr) {
    return;
  }
  std::vector<std::pair<std::string, std::string>> pending;  // source, sender
  {
    const core::ReaderLock lock(ledgerLock_);
    for (const auto& [key, entry] : subs_) {
      const auto parts = SplitSource(key);
      if (parts.size() < 3 || parts[1] != root) {
        continue;
      }
      const auto start = static_cast<std::size_t>(parts[2].data() - key.data());
      std::string topic = key.substr(start);
      topic = topic.substr(0, topic.find('?'));
      bool retry = topic.find('*') != std::string::npos;
      if (!retry) {
        const auto own = entry.statuses.find(key);
        if (own == entry.statuses.end() || !own->second) {
          const core::ReaderLock topics(state->topicsLock);
          retry = state->topics.contains(topic);
        }
      }
      if (retry) {
        for (const auto& sender : entry.senders) {
          pending.emplace_back(key, sender);
        }
      }
    }
  }
  for (const auto& [source, sender] : pending) {
    SubscribeFor(source, sender, /*retry=*/true);
  }
}

SenderRecordPtr SubscriptionManager::NewSenderRecord(const AdvertisedTopic& record, const types::TarvoURI& uri,
                                                     std::string original, std::string subscription,
                                                     std::string subscription_key) {
  auto sender = std::make_shared<SenderRecord>();
  sender->originalSource = std::move(original);
  sender->subscriptionSource = std::move(subscription);
  sender->subscriptionKey = std::move(subscription_key);
  sender->settings =
      ReadDeliverySettings(uri.Query.value_or(types::QueryMap{}), record.defaultInterval, record.minInterval);
  return sender;
}

std::function<void()> SubscriptionManager::Activate(const AdvertisedTopicPtr& record, const std::string& key,
                                                    const types::TarvoURI& reduced, const std::string& sender,
                                                    const SenderRecordPtr& first) {
  record->normalizedSubsLock.AssertHeld();  // the caller's
  std::optional<Context> activated;
  if (record->normalizedSubs.empty() && record->onTopicActive && !record->activeCtx) {
    auto [active, end] = WithCancel(ctx_);
    record->activeCtx = active;
    record->activeCancel = end;
    activated = active;
  }
  auto [group_ctx, group_cancel] = WithCancel(record->activeCtx ? *record->activeCtx : ctx_);
  auto group = std::make_shared<Group>(group_ctx, group_cancel, record->onPoke, route_, [this](std::function<void()> fn) {
    return groupTasks_.spawn("subs-heartbeat", [fn = std::move(fn)](const Context&) { fn(); }).has_value();
  });
  {
    const core::WriterLock lock(group->sendersLock);  // not shared yet: never contended
    group->senders[sender] = first;
  }
  record->normalizedSubs[key] = group;
  Log.debug("advertiser: new normalised subscription activated", {{"subscriptionSource", first->subscriptionSource},
                                                                   {"originalSource", first->originalSource},
                                                                   {"sender", sender},
                                                                   {"normalized", key}});
  const bool heartbeat = first->settings.heartbeat > std::chrono::nanoseconds(0);
  return [this, activated, on_active = record->onTopicActive, on_subscribe = record->onSubscribe, group, reduced,
          heartbeat] {
    if (activated && on_active) {
      on_active(*activated);
    }
    if (heartbeat) {
      WakeHeartbeat(*group);
    }
    if (on_subscribe) {
      groupTasks_.spawn([group, on_subscribe, reduced](const Context&) {
        on_subscribe(group->ctx, reduced, MakeEmit(group));
      });
    }
  };
}

namespace {

types::TarvoURI Reduced(types::TarvoURI uri, const std::vector<std::string>& handled) {
  uri.Query = HandledQuery(uri, handled);
  return uri;
}

}  // namespace

void SubscriptionManager::SubscribeAdvertised(const AdvertiserStatePtr& state, const types::TarvoURI& uri,
                                              const std::string& source, const std::string& sender) {
  AdvertisedTopicPtr record;
  {
    const core::ReaderLock lock(state->topicsLock);
    if (const auto it = state->topics.find(uri.Path.Topic); it != state->topics.end()) {
      record = it->second;
    }
  }
  if (record == nullptr) {
    Log.warn("advertiser: topic not yet advertised; deferring subscription", {{"source", source}, {"sender", sender}});
    return;
  }
  const std::string key = NormalisedKey(uri, record->handledQueryParams);
  auto local = uri.ToLocal();
  auto info = NewSenderRecord(*record, uri, source, source, local ? *local : source);
  GroupPtr joined;
  std::function<void()> follow_up;
  {
    const core::WriterLock lock(record->normalizedSubsLock);
    if (const auto it = record->normalizedSubs.find(key); it != record->normalizedSubs.end()) {
      joined = it->second;
      const core::WriterLock senders(joined->sendersLock);
      joined->senders[sender] = info;
    } else {
      follow_up = Activate(record, key, Reduced(uri, record->handledQueryParams), sender, info);
    }
  }
  if (joined) {
    Join(*joined, info);
    Log.debug("advertiser: added sender to existing normalised subscription",
              {{"source", source}, {"sender", sender}, {"normalized", key}});
  }
  if (follow_up) {
    follow_up();
  }
}

void SubscriptionManager::SubscribeWildcard(const AdvertiserStatePtr& state, const types::TarvoURI& uri,
                                            const std::string& source, const std::string& sender, bool retry) {
  std::vector<std::pair<std::string, AdvertisedTopicPtr>> matches;
  {
    const core::ReaderLock lock(state->topicsLock);
    for (const auto& [path, record] : state->topics) {
      if (MatchTopicPattern(uri.Path.Topic, path)) {
        matches.emplace_back(path, record);
      }
    }
  }
  bool member = false;
  {
    const core::WriterLock lock(ledgerLock_);
    if (retry && !MemberLocked(source, sender)) {
      return;
    }
    member = !subs_[source].senders.insert(sender).second;
  }
  if (matches.empty()) {
    if (!member) {
      Log.warn("advertiser: wildcard matched no topics yet; deferring subscription",
               {{"source", source}, {"sender", sender}});
    }
    return;
  }
  const auto mark = source.find('?');
  const std::string query = mark == std::string::npos ? std::string() : source.substr(mark);
  auto local = uri.ToLocal();
  bool left = false;  // the sender left while it was being joined
  for (const auto& [path, record] : matches) {
    const std::string concrete = "/" + uri.Path.Component + "/" + path + query;
    types::TarvoURI concrete_uri = uri;
    concrete_uri.Path.Topic = path;
    const std::string key = NormalisedKey(concrete_uri, record->handledQueryParams);
    auto info = NewSenderRecord(*record, uri, concrete, source, local ? *local : source);
    GroupPtr joined;
    std::function<void()> follow_up;
    {
      const core::WriterLock lock(record->normalizedSubsLock);
      if (const auto it = record->normalizedSubs.find(key); it != record->normalizedSubs.end()) {
        const core::WriterLock senders(it->second->sendersLock);
        if (!it->second->senders.contains(sender)) {
          it->second->senders[sender] = info;
          joined = it->second;
        }
      } else {
        follow_up = Activate(record, key, Reduced(concrete_uri, record->handledQueryParams), sender, info);
      }
    }
    if (joined) {
      Log.debug("advertiser: wildcard — added sender to existing normalised subscription",
                {{"source", source}, {"topic", path}, {"sender", sender}});
      Join(*joined, info);
    }
    if (follow_up) {
      follow_up();
    }
    const core::WriterLock lock(ledgerLock_);
    if (const auto it = subs_.find(source); it != subs_.end() && it->second.senders.contains(sender)) {
      SetStatus(source, it->second, concrete, true);
    } else {
      left = true;
    }
  }
  if (left) {
    (void)RemoveAdvertised(state, sender, &source);
  }
}

bool SubscriptionManager::RecordAdvertisedEntry(const AdvertiserStatePtr& state, const std::string& source,
                                                const std::string& sender, bool retry) {
  const core::WriterLock lock(ledgerLock_);
  if (retry && !MemberLocked(source, sender)) {
    return false;
  }
  const bool active = AdvertisedCheck(state, source, sender);
  auto& entry = subs_[source];
  entry.senders.insert(sender);
  if (active) {
    SetStatus(source, entry, source, true);
  } else {
    EraseStatus(source, entry, source);
  }
  return true;
}

std::optional<std::string> SubscriptionManager::RemoveAdvertised(const AdvertiserStatePtr& state,
                                                                 const std::string& sender,
                                                                 const std::string* source) {
  std::string local;
  if (source != nullptr) {
    local = *source;
    if (auto uri = Builder()->FromLocal(*source)) {
      if (auto text = uri->ToLocal()) {
        local = *text;
      }
    }
  }
  const std::string shown = source != nullptr ? *source : std::string("(all)");
  std::optional<std::string> subscription;
  std::vector<CancelFunc> cancels;
  {
    const core::ReaderLock lock(state->topicsLock);
    for (const auto& [topic, record] : state->topics) {
      const core::WriterLock groups(record->normalizedSubsLock);
      bool deactivated = false;
      for (auto it = record->normalizedSubs.begin(); it != record->normalizedSubs.end();) {
        const GroupPtr group = it->second;
        bool removed = false;
        bool empty = false;
        {
          const core::WriterLock senders(group->sendersLock);
          const auto s = group->senders.find(sender);
          if (s != group->senders.end() &&
              (source == nullptr || s->second->subscriptionSource == *source ||
               s->second->subscriptionKey == local)) {
            subscription = s->second->subscriptionSource;
            group->senders.erase(s);
            removed = true;
            empty = group->senders.empty();
          }
        }
        if (!removed) {
          ++it;
          continue;
        }
        if (!empty) {
          Log.debug("advertiser: sender removed; subscription still active", {{"source", shown}, {"sender", sender}});
          ++it;
          continue;
        }
        cancels.push_back(group->cancel);
        it = record->normalizedSubs.erase(it);
        deactivated = true;
        Log.debug("advertiser: normalised subscription deactivated",
                  {{"source", shown}, {"sender", sender}, {"topic", topic}});
      }
      if (deactivated) {
        if (auto end = record->EndActivityLocked()) {
          cancels.push_back(*end);
        }
      }
    }
  }
  // Ending a context runs the callbacks registered on it, which may be the
  // component's: never under these locks.
  RunAll(cancels);
  return subscription;
}

bool SubscriptionManager::AdvertisedCheck(const AdvertiserStatePtr& state, const std::string& source,
                                          const std::string& sender) {
  const core::ReaderLock lock(state->topicsLock);
  for (const auto& [topic, record] : state->topics) {
    const core::ReaderLock groups(record->normalizedSubsLock);
    for (const auto& [key, group] : record->normalizedSubs) {
      const core::ReaderLock senders(group->sendersLock);
      if (const auto it = group->senders.find(sender); it != group->senders.end()) {
        if (it->second->originalSource == source) {
          return true;
        }
        continue;
      }
      for (auto it = group->senders.lower_bound(sender); it != group->senders.end() && it->first.starts_with(sender);
           ++it) {
        if (SenderMatches(it->first, sender) && it->second->originalSource == source) {
          return true;
        }
      }
    }
  }
  return false;
}

void SubscriptionManager::ReportAdvertised(std::vector<std::string>& elements) {
  const core::ReaderLock lock(advertisersLock_);
  for (const auto& [root, state] : advertisers_) {
    const core::ReaderLock topics(state->topicsLock);
    for (const auto& [topic, record] : state->topics) {
      const core::ReaderLock groups(record->normalizedSubsLock);
      for (const auto& [key, group] : record->normalizedSubs) {
        const core::ReaderLock senders(group->sendersLock);
        for (const auto& [id, sender] : group->senders) {
          if (sender->originalSource == sender->subscriptionSource) {
            elements.push_back("OK " + sender->originalSource + "\t(to:" + id + ")");
          }
        }
      }
    }
  }
}

}  // namespace tarvo::kinds::subscription_manager
