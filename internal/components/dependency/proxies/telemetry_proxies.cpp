#include "internal/components/dependency/proxies/telemetry_proxies.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/mutex.h"
#include "internal/components/dependency/proxies/owned.h"

namespace tarvo::proxies {

namespace {

using types::TelemetryEndpointPtr;

// ---------------------------------------------------------------------------
// Subscriptions of telemetry senders

class subber final : public Subber {
 public:
  void Add(const Context& ctx, std::shared_ptr<types::Subber> provider) override {
    ProxyBase<types::Subber>::Replaced replaced;  // released after the lock
    core::ReaderLock lock(subscriptionsLock_);
    replaced = base_.Exchange(ctx, std::move(provider));
    // Through the forwarding function: a registration whose context has
    // already ended receives nothing.
    for (const auto& [sender, sources] : subscriptions_) {
      for (const auto& source : sources) {
        (void)Do(base_, [&](types::Subber& c) { c.Subscribe(source, sender); });
      }
    }
  }

  bool IsSubscribed(const std::string& source, const std::string& sender) override {
    return DoWithReturn(base_, [&](types::Subber& c) { return c.IsSubscribed(source, sender); }).value_or(false);
  }

  std::vector<bool> AreSubscribed(const std::vector<std::string>& sources,
                                  const std::vector<std::string>& senders) override {
    auto answers = DoWithReturn(base_, [&](types::Subber& c) { return c.AreSubscribed(sources, senders); });
    // The table of "no" is only made when there is no provider to answer.
    if (!answers) {
      return std::vector<bool>(sources.size() * senders.size(), false);
    }
    return std::move(*answers);
  }

  void Subscribe(const std::string& source, const std::string& sender) override {
    {
      core::WriterLock lock(subscriptionsLock_);
      subscriptions_[sender].insert(source);
    }
    (void)Do(base_, [&](types::Subber& c) { c.Subscribe(source, sender); });
  }

  void Unsubscribe(const std::string& source, const std::string& sender) override {
    {
      core::WriterLock lock(subscriptionsLock_);
      if (auto it = subscriptions_.find(sender); it != subscriptions_.end()) {
        it->second.erase(source);  // an emptied set stays
      }
    }
    (void)Do(base_, [&](types::Subber& c) { c.Unsubscribe(source, sender); });
  }

  void UnsubscribeAll(const std::string& sender) override {
    {
      core::WriterLock lock(subscriptionsLock_);
      subscriptions_.erase(sender);
    }
    (void)Do(base_, [&](types::Subber& c) { c.UnsubscribeAll(sender); });
  }

 private:
  ProxyBase<types::Subber> base_;
  core::SharedMutex subscriptionsLock_;
  // Sender -> sources.
  std::map<std::string, std::set<std::string>> subscriptions_ TARVO_GUARDED_BY(subscriptionsLock_);
};

// ---------------------------------------------------------------------------
// Local subscribers of the inward router

class telemetryRouterIn final : public TelemetryRouterIn {
 public:
  ~telemetryRouterIn() override {
    // First, so that no removal runs against the members below.
    watchers_.reset();
  }

  void Add(const Context& ctx, std::shared_ptr<types::InwardTelemetryRouter> provider) override {
    ProxyBase<types::InwardTelemetryRouter>::Replaced replaced;  // released after the lock
    std::vector<std::shared_ptr<subInfo>> trimmed;                // likewise
    core::WriterLock lock(subscribersLock_);
    replaced = base_.Exchange(ctx, std::move(provider));
    trimInactiveSubscriptions(trimmed);
    for (const auto& [subscriber, infos] : subscribers_) {
      for (const auto& info : infos) {
        // The provider's errors are discarded: a refused subscription stays
        // and is offered to the next provider.
        (void)Do(base_,
                 [&](types::InwardTelemetryRouter& c) { (void)c.Subscribe(info->ctx, subscriber, info->uri, info->cb); });
      }
    }
  }

  void InwardRouter() override {}

  Status Subscribe(const Context& ctx, const std::string& subscriber, const types::TarvoURI& uri,
                   types::TelemetryCallback cb) override {
    auto info = std::make_shared<subInfo>(subInfo{ctx, uri, cb});
    std::vector<std::shared_ptr<subInfo>> trimmed;  // released after the lock
    {
      core::WriterLock lock(subscribersLock_);
      // A subscription whose context has passed its deadline but not yet
      // been ended by its timer goes here, before its watcher runs.
      trimInactiveSubscriptions(trimmed);
      subscribers_[subscriber].push_back(info);
    }
    // The record holds the caller's context, which carries the registry that
    // holds this proxy: it is let go as soon as that context ends, not at the
    // next subscription or provider, which may never come.
    // Held weakly: the record may be gone already (an UnsubscribeAll, or a
    // trim), and its storage is not reused for another while this is held.
    std::weak_ptr<subInfo> key = info;
    info.reset();
    watchers_->Watch(ctx, [this, subscriber, key] {
      std::shared_ptr<subInfo> removed = key.lock();  // released last, after the lock
      if (removed == nullptr) {
        return;
      }
      core::WriterLock lock(subscribersLock_);
      if (auto it = subscribers_.find(subscriber); it != subscribers_.end()) {
        (void)TakeByIdentity(it->second, removed.get());
      }
    });
    return DoWithReturn(
               base_, [&](types::InwardTelemetryRouter& c) { return c.Subscribe(ctx, subscriber, uri, std::move(cb)); })
        .value_or(Ok());
  }

  void UnsubscribeAll(const std::string& subscriber) override {
    std::vector<std::shared_ptr<subInfo>> removed;  // released after the lock
    {
      core::WriterLock lock(subscribersLock_);
      if (auto it = subscribers_.find(subscriber); it != subscribers_.end()) {
        removed = std::move(it->second);
        subscribers_.erase(it);
      }
    }
    (void)Do(base_, [&](types::InwardTelemetryRouter& c) { c.UnsubscribeAll(subscriber); });
  }

 private:
  struct subInfo {
    Context ctx;
    types::TarvoURI uri;
    types::TelemetryCallback cb;
  };

  // Keeps only the subscriptions whose context has not ended, moving the
  // others to trimmed; a subscriber whose subscriptions all ended keeps an
  // empty list.
  void trimInactiveSubscriptions(std::vector<std::shared_ptr<subInfo>>& trimmed) TARVO_REQUIRES(subscribersLock_) {
    for (auto& [subscriber, infos] : subscribers_) {
      std::erase_if(infos, [&](std::shared_ptr<subInfo>& info) {
        if (!EndedWithoutCancelling(info->ctx)) {
          return false;
        }
        trimmed.push_back(std::move(info));
        return true;
      });
    }
  }

  ProxyBase<types::InwardTelemetryRouter> base_;
  core::SharedMutex subscribersLock_;
  // Subscriber -> its subscriptions, oldest first.
  std::map<std::string, std::vector<std::shared_ptr<subInfo>>> subscribers_ TARVO_GUARDED_BY(subscribersLock_);
  std::unique_ptr<DoneWatchers> watchers_ = std::make_unique<DoneWatchers>();
};

// ---------------------------------------------------------------------------
// Advertisements

// Answers for an advertisement that no provider has taken yet.
class placeholderEndpoint final : public types::TelemetryEndpoint {
 public:
  placeholderEndpoint(std::shared_ptr<types::ComponentName> component_name, std::string topic, std::string json_schema)
      : componentName_(std::move(component_name)), topic_(std::move(topic)), jsonSchema_(std::move(json_schema)) {}

  std::shared_ptr<types::ComponentName> Component() override { return componentName_; }
  std::string JSONSchema() override { return jsonSchema_; }
  std::string Topic() override { return topic_; }

 private:
  std::shared_ptr<types::ComponentName> componentName_;
  std::string topic_;
  std::string jsonSchema_;
};

// The endpoint handed to the advertiser: it stands in front of the
// placeholder, then of the endpoint of the latest provider that took the
// advertisement.
class liveEndpoint final : public types::TelemetryEndpoint {
 public:
  explicit liveEndpoint(TelemetryEndpointPtr delegate) : delegate_(std::move(delegate)) {}

  std::shared_ptr<types::ComponentName> Component() override {
    core::ReaderLock lock(delegateLock_);
    return delegate_->Component();
  }
  std::string JSONSchema() override {
    core::ReaderLock lock(delegateLock_);
    return delegate_->JSONSchema();
  }
  std::string Topic() override {
    core::ReaderLock lock(delegateLock_);
    return delegate_->Topic();
  }

  void update(TelemetryEndpointPtr endpoint) {
    if (endpoint == nullptr) {
      return;  // a provider that answers with no endpoint leaves the current one
    }
    core::WriterLock lock(delegateLock_);
    delegate_ = std::move(endpoint);
  }

 private:
  core::SharedMutex delegateLock_;
  TelemetryEndpointPtr delegate_ TARVO_GUARDED_BY(delegateLock_);
};

// Keeps only the JSON schema of the advertisement options.
class proxySchemaExtractor final : public types::TelemetryEndpointConfig {
 public:
  void ApplyDefaultInterval(std::chrono::nanoseconds /*interval*/) override {}
  void ApplyHandledQueryParams(std::vector<std::string> /*keys*/) override {}
  void ApplyJSONSchema(std::string schema) override { schema_ = std::move(schema); }
  void ApplyMinInterval(std::chrono::nanoseconds /*interval*/) override {}
  void ApplyOnPoke(types::OnPokeCallback /*cb*/) override {}
  void ApplyOnTopicActive(types::OnTopicActiveCallback /*cb*/) override {}

  const std::string& schema() const { return schema_; }

 private:
  std::string schema_;
};

struct topicAd {
  Context ctx;
  std::shared_ptr<types::ComponentName> componentName;
  std::string topic;
  types::OnSubscribeCallback onSubscribe;
  std::vector<types::TelemetryAdvertisementOption> opts;
  std::shared_ptr<liveEndpoint> endpoint;
};

class topicAdvertiserProxy final : public TelemetryAdvertiserProxy {
 public:
  ~topicAdvertiserProxy() override {
    // First, so that no removal runs against the members below.
    watchers_.reset();
  }

  void Add(const Context& ctx, std::shared_ptr<types::TelemetryAdvertiser> provider) override {
    ProxyBase<types::TelemetryAdvertiser>::Replaced replaced;  // released after the lock
    core::MutexLock lock(pendingLock_);
    replaced = base_.Exchange(ctx, provider);
    if (provider == nullptr) {
      return;
    }
    // Called directly, without the live test: a registration whose context
    // has already ended still receives the advertisements.
    for (const auto& ad : pending_) {
      if (!EndedWithoutCancelling(ad->ctx)) {
        ad->endpoint->update(provider->AdvertiseTopic(ad->ctx, ad->topic, ad->onSubscribe, ad->opts));
      }
    }
  }

  TelemetryEndpointPtr AdvertiseTopic(const Context& ctx, const std::string& topic,
                                      types::OnSubscribeCallback on_subscribe,
                                      std::vector<types::TelemetryAdvertisementOption> options) override {
    auto component_name = dependency::Get<types::ComponentName>(ctx);
    proxySchemaExtractor extractor;
    for (const auto& option : options) {
      if (option) {
        option(extractor);
      }
    }
    auto endpoint = std::make_shared<liveEndpoint>(
        std::make_shared<placeholderEndpoint>(component_name, topic, extractor.schema()));
    auto ad = std::make_shared<topicAd>(
        topicAd{ctx, std::move(component_name), topic, std::move(on_subscribe), std::move(options), endpoint});
    {
      core::MutexLock lock(pendingLock_);
      pending_.push_back(ad);
      if (auto provided = DoWithReturn(base_, [&](types::TelemetryAdvertiser& c) {
            return c.AdvertiseTopic(ctx, topic, ad->onSubscribe, ad->opts);
          })) {
        endpoint->update(std::move(*provided));
      }
    }
    const topicAd* key = ad.get();
    ad.reset();
    watchers_->Watch(ctx, [this, key] {
      std::shared_ptr<topicAd> removed;  // released last, after the lock
      core::MutexLock lock(pendingLock_);
      removed = TakeByIdentity(pending_, key);
    });
    return endpoint;
  }

  std::vector<TelemetryEndpointPtr> AdvertisedTopics() override {
    if (auto topics = DoWithReturn(base_, [](types::TelemetryAdvertiser& c) { return c.AdvertisedTopics(); })) {
      return std::move(*topics);
    }
    std::vector<TelemetryEndpointPtr> out;
    core::MutexLock lock(pendingLock_);
    for (const auto& ad : pending_) {
      if (!EndedWithoutCancelling(ad->ctx)) {
        out.push_back(ad->endpoint);
      }
    }
    return out;
  }

 private:
  ProxyBase<types::TelemetryAdvertiser> base_;
  core::Mutex pendingLock_;
  std::vector<std::shared_ptr<topicAd>> pending_ TARVO_GUARDED_BY(pendingLock_);  // oldest first
  std::unique_ptr<DoneWatchers> watchers_ = std::make_unique<DoneWatchers>();
};

}  // namespace

std::shared_ptr<Subber> NewSubber() { return std::make_shared<subber>(); }
std::shared_ptr<TelemetryRouterIn> NewTelemetryRouterIn() { return std::make_shared<telemetryRouterIn>(); }
std::shared_ptr<TelemetryAdvertiserProxy> NewTelemetryAdvertiserProxy() {
  return std::make_shared<topicAdvertiserProxy>();
}

}  // namespace tarvo::proxies
