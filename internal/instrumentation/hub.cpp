#include "internal/instrumentation/hub.h"

#include <atomic>
#include <map>
#include <optional>
#include <variant>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/group/group.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/channel.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"

namespace tarvo::instrumentation {
namespace {

std::string SchemaKind(const Value& value) {
  if (value.is_boolean()) {
    return "boolean";
  }
  if (value.is_number_integer()) {
    return "integer";
  }
  if (value.is_number_float()) {
    return "number";
  }
  if (value.is_string()) {
    return "string";
  }
  return "object";
}

void PublishToGroup(const Context& ctx, const EndpointPtr& endpoint, const Value& value) {
  dependency::group::GetAll<Publisher>(ctx)([&](const auto& member) {
    member->PublishInstrumentation(endpoint, value);
    return true;
  });
}

class Hub;

class HubEndpoint final : public Endpoint, public std::enable_shared_from_this<HubEndpoint> {
 public:
  HubEndpoint(std::string topic, std::weak_ptr<Hub> hub) : topic_(std::move(topic)), hub_(std::move(hub)) {}

  void Async(const Value& value) override;
  EndpointPtr Expect(const Value& value) override {
    Fix(SchemaKind(value), nullptr);
    return shared_from_this();
  }
  EndpointPtr Expect(std::shared_ptr<const Schemable> value) override {
    Fix("", std::move(value));
    return shared_from_this();
  }
  std::string Schema(std::string_view id_prefix) override {
    std::shared_ptr<const Schemable> own;
    std::string kind;
    {
      const core::MutexLock lock(mu_);
      if (!fixed_) {
        return "";
      }
      own = own_;
      kind = kind_;
    }
    const std::string id = CleanJoin(id_prefix, topic_);
    return own ? own->Schema(id) : KindSchema(id, kind);
  }
  void Sync(const Value& value) override;
  void SyncShared(std::shared_ptr<const Value> value) override;
  std::string Topic() override { return topic_; }

 private:
  void Fix(std::string kind, std::shared_ptr<const Schemable> own) {
    const core::MutexLock lock(mu_);
    if (!fixed_) {
      fixed_ = true;
      kind_ = std::move(kind);
      own_ = std::move(own);
    }
  }

  const std::string topic_;
  const std::weak_ptr<Hub> hub_;
  core::Mutex mu_;
  bool fixed_ TARVO_GUARDED_BY(mu_) = false;  // by the first value
  std::string kind_ TARVO_GUARDED_BY(mu_);
  std::shared_ptr<const Schemable> own_ TARVO_GUARDED_BY(mu_);
};

class Hub final : public Root, public std::enable_shared_from_this<Hub> {
 public:
  Hub(const Context& ctx, HubSettings settings) : ctx_(ctx), settings_(std::move(settings)), tasks_(ctx) {}
  ~Hub() override {
    ticker_.reset();
    tasks_.stop();
  }

  void Start() {
    tasks_.spawn([this](const Context& loop) { Loop(loop); });
    ticker_ = std::make_unique<Ticker>(std::chrono::duration_cast<Ticker::Clock::duration>(settings_.syncPeriod),
                                       [this] {
                                         // At most one tick waits while a flush runs.
                                         if (!tick_pending_.exchange(true)) {
                                           (void)inbox_.try_send(Tick{});
                                         }
                                       },
                                       Ticker::Phase::kShared);
  }

  EndpointPtr Endpoint(std::string_view topic) override {
    return std::make_shared<HubEndpoint>(std::string(topic), weak_from_this());
  }

  // The values are held shared: a document its owner records again every
  // period is neither copied in nor destroyed at each flush.
  void Store(EndpointPtr endpoint, std::shared_ptr<const Value> value) {
    const std::string topic = endpoint->Topic();
    const core::MutexLock lock(syncDataLock_);
    syncData_[topic] = {std::move(endpoint), std::move(value)};
  }

  void PublishNow(EndpointPtr endpoint, const Value& value) {
    (void)inbox_.try_send(Item{std::move(endpoint), std::make_shared<const Value>(value)});
  }

 private:
  struct Item {
    EndpointPtr endpoint;
    std::shared_ptr<const Value> value;
  };
  struct Tick {};
  using Event = std::variant<Item, Tick>;

  void Publish(const EndpointPtr& endpoint, const Value& value) {
    PublishToGroup(ctx_, endpoint, value);
    for (const auto& publisher : settings_.publishers) {
      publisher->PublishInstrumentation(endpoint, value);
    }
  }

  void Loop(const Context& ctx) {
    Drain(ctx);
    // The context carries the registry, which holds this hub: let go of it.
    ctx_ = Context();
  }

  // Only this task publishes, so only it reads ctx_.
  void Drain(const Context& ctx) {
    while (auto event = inbox_.receive(ctx)) {
      if (auto* item = std::get_if<Item>(&*event)) {
        Publish(item->endpoint, *item->value);
        continue;
      }
      tick_pending_ = false;  // one more tick may wait while this flush runs
      std::map<std::string, Item> due;
      {
        // Stores wait only for this swap, never for the publishers.
        const core::MutexLock lock(syncDataLock_);
        due.swap(syncData_);
      }
      for (const auto& [topic, item] : due) {
        if (ctx.done()) {
          return;
        }
        Publish(item.endpoint, *item.value);
      }
    }
  }

  Context ctx_;  // read and released by the publishing task only
  const HubSettings settings_;
  core::Mutex syncDataLock_;
  // The latest Sync value per topic since the last flush.
  std::map<std::string, Item> syncData_ TARVO_GUARDED_BY(syncDataLock_);
  Channel<Event> inbox_;
  std::atomic<bool> tick_pending_{false};
  std::unique_ptr<Ticker> ticker_;
  TaskGroup tasks_;
};

void HubEndpoint::Async(const Value& value) {
  Fix(SchemaKind(value), nullptr);
  if (auto hub = hub_.lock()) {
    hub->PublishNow(shared_from_this(), value);
  }
}

void HubEndpoint::Sync(const Value& value) {
  Fix(SchemaKind(value), nullptr);
  if (auto hub = hub_.lock()) {
    hub->Store(shared_from_this(), std::make_shared<const Value>(value));
  }
}

void HubEndpoint::SyncShared(std::shared_ptr<const Value> value) {
  if (value == nullptr) {
    return;
  }
  Fix(SchemaKind(*value), nullptr);
  if (auto hub = hub_.lock()) {
    hub->Store(shared_from_this(), std::move(value));
  }
}

class FanoutPublisher final : public Publisher {
 public:
  explicit FanoutPublisher(const Context& ctx) : ctx_(ctx) {}
  void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) override {
    PublishToGroup(ctx_, endpoint, value);
  }

 private:
  const Context ctx_;
};

class WrappedEndpoint final : public Endpoint, public std::enable_shared_from_this<WrappedEndpoint> {
 public:
  WrappedEndpoint(std::string prefix, EndpointPtr endpoint) : prefix_(std::move(prefix)), endpoint_(std::move(endpoint)) {}

  void Async(const Value& value) override { endpoint_->Async(value); }
  EndpointPtr Expect(const Value& value) override {
    endpoint_->Expect(value);
    return shared_from_this();
  }
  EndpointPtr Expect(std::shared_ptr<const Schemable> value) override {
    endpoint_->Expect(std::move(value));
    return shared_from_this();
  }
  std::string Schema(std::string_view id_prefix) override { return endpoint_->Schema(CleanJoin(id_prefix, prefix_)); }
  void Sync(const Value& value) override { endpoint_->Sync(value); }
  void SyncShared(std::shared_ptr<const Value> value) override { endpoint_->SyncShared(std::move(value)); }
  std::string Topic() override {
    // The topic keeps no leading slash, as the wrapped topics have none.
    std::string joined = CleanJoin(prefix_, endpoint_->Topic());
    return joined.substr(1);
  }

 private:
  const std::string prefix_;
  const EndpointPtr endpoint_;
};

class PublisherWrapper final : public Publisher {
 public:
  PublisherWrapper(std::shared_ptr<Publisher> in, std::string prefix) : in_(std::move(in)), prefix_(std::move(prefix)) {}
  void PublishInstrumentation(const EndpointPtr& endpoint, const Value& value) override {
    in_->PublishInstrumentation(std::make_shared<WrappedEndpoint>(prefix_, endpoint), value);
  }

 private:
  const std::shared_ptr<Publisher> in_;
  const std::string prefix_;
};

}  // namespace

Option WithPublisher(std::vector<std::shared_ptr<Publisher>> publishers) {
  return [publishers = std::move(publishers)](HubSettings& settings) {
    settings.publishers.insert(settings.publishers.end(), publishers.begin(), publishers.end());
  };
}

Option WithSyncPeriod(std::chrono::nanoseconds period) {
  return [period](HubSettings& settings) { settings.syncPeriod = period; };
}

std::shared_ptr<Root> New(const Context& ctx, std::vector<Option> options) {
  HubSettings settings;
  for (const auto& option : options) {
    option(settings);
  }
  auto hub = std::make_shared<Hub>(ctx, std::move(settings));
  hub->Start();
  return hub;
}

std::shared_ptr<Publisher> NewFanoutPublisher(const Context& ctx) { return std::make_shared<FanoutPublisher>(ctx); }

std::shared_ptr<Publisher> NewPublisherWrapper(std::shared_ptr<Publisher> publisher, std::string prefix) {
  return std::make_shared<PublisherWrapper>(std::move(publisher), std::move(prefix));
}

std::string CleanJoin(std::string_view a, std::string_view b) {
  std::vector<std::string_view> parts;
  for (std::string_view piece : {a, b}) {
    std::size_t start = 0;
    while (start <= piece.size()) {
      const std::size_t end = std::min(piece.find('/', start), piece.size());
      const std::string_view element = piece.substr(start, end - start);
      if (element == "..") {
        if (!parts.empty()) {
          parts.pop_back();
        }
      } else if (!element.empty() && element != ".") {
        parts.push_back(element);
      }
      start = end + 1;
    }
  }
  std::string path;
  for (const auto part : parts) {
    path += '/';
    path += part;
  }
  return path.empty() ? std::string("/") : path;
}

std::string KindSchema(std::string_view id, std::string_view kind) {
  // The writer sorts members, which keeps "$id", "$schema", "type" in this order.
  return canonical_json::LenientDump(nlohmann::json{{"$id", id}, {"$schema", kDraft07}, {"type", kind}});
}

}  // namespace tarvo::instrumentation
