// The inward telemetry router: how the agent's own components subscribe to
// telemetry, from this robot or from others through the platform.
//
// A local subscription (a URI of this robot, default scheme "msg") is
// recorded and subscribed in the Subber under "<router UID>::<subscriber>";
// as a TelemetrySender the router then receives the messages of those
// endpoints from the outward router and passes each to every matching
// subscription once, however many of its endpoints match. Any other URI is
// handed to every TelemetryReceiver, which delivers to the callback itself.
//
// A subscription holds no thread while nothing waits for its callback. The
// messages delivered to it wait, in the order Send handed them over, in a
// queue of at most kInboxCapacity; a task started when the first of them
// comes runs the callback for each in turn and ends once none has come for
// kDeliveryLinger (so a subscription that is sent to steadily keeps one
// delivery task rather than starting one per message). So
// Send (on the outward router's worker, under the router's lock) never runs
// a callback nor waits for one. A subscriber too slow to keep up loses the
// oldest queued messages (counted, logged at most once per 10 s per
// subscription) rather than growing the queue without limit. When the
// context ends, queued messages are dropped and, once a callback under way
// has returned, the entry is removed and a local subscription is withdrawn
// from the Subber, on a task of the router's: the thread that ended the
// context only starts it. The router's end ends every subscription.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/context.h"
#include "corelib/core/done_watchers.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "agentkit/dependency/dependency.h"

namespace tarvo::kinds::telemetry_router_in {

inline constexpr const char* kKind = "telemetry-router-in";
inline constexpr const char* kDefaultScheme = "msg";
// The messages one subscription may have waiting for its callback.
inline constexpr std::size_t kInboxCapacity = 1024;
// How long a delivery task waits for the next message before it ends; real
// time: it bounds what an idle subscription costs, not when anything is sent.
inline constexpr std::chrono::milliseconds kDeliveryLinger{2000};

class Router final : public types::v1::LifecycleComponent,
                     public types::InwardTelemetryRouter,
                     public types::TelemetrySender {
 public:
  // ctx: the component's context; its registry serves every lookup. The
  // registry is held weakly: the registry's proxy holds this router, and a
  // strong reference back would keep both alive for good.
  explicit Router(const Context& ctx);
  ~Router() override;

  void InwardRouter() override {}
  Status Subscribe(const Context& ctx, const std::string& subscriber_id, const types::TarvoURI& uri,
                   types::TelemetryCallback cb) override;
  void UnsubscribeAll(const std::string& subscriber_id) override;

  Status Send(types::TelemetryMessagePtr message) override;
  // "<kind>:<instance name>".
  std::string UID() override;
  // The id under which a subscriber's local subscriptions are held in the
  // Subber: "<UID>::<subscriber>".
  std::string SenderID(const std::string& subscriber_id);

  // The subscriptions recorded, oldest first: "<subscriber> <canonical URI>".
  std::vector<std::string> Subscriptions() const;
  // Messages dropped, oldest first, from the queues of subscribers that did
  // not keep up.
  std::uint64_t Dropped() const { return dropped_.load(); }

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  Status OnStart(const Context& ctx) override;
  void OnStop() override;

  struct Entry {
    std::string subscriberName;
    types::TarvoURI addr;
    bool local = false;
    std::string source;  // the local form, for the Subber
    std::string senderID;
    Context ctx;
    CancelFunc cancel;
    types::TelemetryCallback cb;
    core::Mutex mu;
    std::deque<types::TelemetryMessagePtr> inbox TARVO_GUARDED_BY(mu);  // in Send's order
    // A task delivers the inbox, or ends the entry; set for good once the
    // entry's end has begun.
    bool busy TARVO_GUARDED_BY(mu) = false;
    bool ended TARVO_GUARDED_BY(mu) = false;  // the context has ended
    // The delivery task waits here for the next message or the end.
    std::condition_variable changed;
    bool lingering TARVO_GUARDED_BY(mu) = false;
    std::atomic<std::uint64_t> dropped{0};
    std::shared_ptr<types::Suppression> suppress = types::NewSuppression();
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Queues a message for the entry, dropping its oldest when full, and
  // starts the entry's delivery when none runs.
  void Enqueue(const EntryPtr& entry, const types::TelemetryMessagePtr& message);
  // The delivery task of one entry: runs the callback for every queued
  // message, until none has come for kDeliveryLinger or the entry has ended.
  void Deliver(const Context& task, const EntryPtr& entry);
  // Ends the entry once its context ends: Finish runs on the delivery task
  // under way, else on a task started for it.
  void Watch(const EntryPtr& entry);
  void Ended(const EntryPtr& entry);
  // Drops what is queued, removes the entry and withdraws a local one.
  void Finish(Entry& entry);
  // Removes the entry; true when it was still recorded.
  bool Remove(const Entry* entry);

  // A context carrying the component's registry, or nullopt once the
  // registry is gone.
  std::optional<Context> RegistryContext() const;

  const std::weak_ptr<dependency::Registry> registry_;

  mutable core::SharedMutex subscribersLock_;
  std::vector<EntryPtr> subscribers_ TARVO_GUARDED_BY(subscribersLock_);
  std::atomic<std::uint64_t> dropped_{0};

  // The deliveries and the ends of subscriptions. Destroyed after the
  // watchers (which start ends) and before every other member, so no task
  // outlives the members it uses.
  TaskGroup tasks_;
  // The subscriptions' contexts; declared last: destroyed first.
  core::DoneWatchers watchers_;
};

}  // namespace tarvo::kinds::telemetry_router_in
