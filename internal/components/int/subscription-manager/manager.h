// The subscription manager: the one table of which sender is subscribed to
// which telemetry endpoint (the ledger), and the turning of those
// subscriptions into subscriptions at the producers.
//
// Two kinds of producer are served. A Sourcer (a member of the registry
// group) is handed each subscription through its own Subscribe and
// Unsubscribe. A component that advertised topics through
// TelemetryAdvertiser has its subscriptions delivered here: subscriptions
// that differ only in query keys the topic does not handle share one group,
// whose callback runs once, and each sender of the group gets the emitted
// messages under its own delivery settings (delivery.h).
//
// A subscription that cannot be completed yet (no producer, no matching
// definition, topic not advertised) stays in the ledger as pending, without
// a time limit, and is completed by a later definitions change, a newly seen
// Sourcer (the group is followed every second) or a later advertisement.
//
// Locks, each a reader/writer lock: schemaCBLock_ before ledgerLock_ before
// sourcesLock_. The advertisers lock is never held together with the ledger
// lock; the ledger lock may be held while an advertisement's locks are
// taken, never the other way round. A Sourcer's Subscribe and Unsubscribe
// run under the ledger lock: a Sourcer must not call back into the manager
// from them. No callback of an advertising component (onSubscribe,
// onTopicActive, onPoke) and no routing runs under any of these locks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corelib-shared/types/component.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/timer.h"
#include "internal/components/int/subscription-manager/delivery.h"
#include "internal/components/int/subscription-manager/settings.h"
#include "internal/shared/embedded-types/instrumented.h"

namespace tarvo::kinds::subscription_manager {

inline constexpr const char* kKind = "subscription-manager";
inline constexpr const char* kReportTopic = "subscription-manager/subscriptions";

class SubscriptionManager final : public types::v1::LifecycleComponent,
                                  public embedded_types::DefaultInstrumented,
                                  public types::Subber,
                                  public types::TelemetryAdvertiser,
                                  public std::enable_shared_from_this<SubscriptionManager> {
 public:
  // ctx is the creation context; the manager's own cancellation, from which
  // every group descends, is made from it.
  explicit SubscriptionManager(const Context& ctx);
  ~SubscriptionManager() override;

  bool IsSubscribed(const std::string& source, const std::string& sender_id) override;
  // The same answers as IsSubscribed pair by pair, with each source looked up
  // once and the ledger's lock taken once for the whole table.
  std::vector<bool> AreSubscribed(const std::vector<std::string>& sources,
                                  const std::vector<std::string>& sender_ids) override;
  void Subscribe(const std::string& source, const std::string& sender_id) override;
  void Unsubscribe(const std::string& source, const std::string& sender_id) override;
  void UnsubscribeAll(const std::string& sender_id) override;

  types::TelemetryEndpointPtr AdvertiseTopic(const Context& ctx, const std::string& topic,
                                             types::OnSubscribeCallback on_subscribe,
                                             std::vector<types::TelemetryAdvertisementOption> options) override;
  std::vector<types::TelemetryEndpointPtr> AdvertisedTopics() override;

  const Settings& settings() const { return settings_; }

  // One pass over the registry's Sourcer group (what the worker runs twice
  // every second) and the report text, for the tests.
  void FollowSourcers();
  std::string Report();

 private:
  Status OnConfigure(const types::v1::ComponentConfig& config) override;
  // Follows the Sourcer group once, then twice every second on the worker
  // (publishing the report between the two) until ctx ends.
  Status OnStart(const Context& ctx) override;
  void StopTicks();
  // Ends every group of every advertised topic.
  void OnStop() override;

  struct SubInfo {
    std::map<std::string, bool> statuses;  // status key: true active, false pending
    std::set<std::string> senders;
  };
  struct AdvertisedTopic;
  struct AdvertiserState;
  using AdvertisedTopicPtr = std::shared_ptr<AdvertisedTopic>;
  using AdvertiserStatePtr = std::shared_ptr<AdvertiserState>;

  std::shared_ptr<types::TarvoURIBuilder> Builder() const;

  // Subscribe, or, with retry, the retry of a deferred subscription: that
  // one only goes on while the sender is still a member of the source's
  // ledger entry, so that a sender that left meanwhile is not subscribed
  // again behind its back.
  void SubscribeFor(const std::string& source, const std::string& sender, bool retry);

  // The Sourcer way.
  void SubscribeSourcer(const std::string& source, const std::string& sender, bool retry);
  void UnsubscribeSourcerLocked(const std::string& source, const std::string& sender) TARVO_REQUIRES(ledgerLock_);
  bool LedgerCheck(const std::string& source, const std::string& sender);
  // Calls fn with each ledger entry that answers for a source: the source's
  // own entry and every entry that holds the source's status as active.
  template <class Fn>
  void VisitLedgerEntriesLocked(const std::string& source, Fn&& fn) const TARVO_REQUIRES_SHARED(ledgerLock_);
  std::vector<std::string> MatchingSources(const types::TarvoURI& uri, const std::string& source);
  std::shared_ptr<types::Sourcer> SourcerOf(const std::string& root);
  void OnDefinitions(types::Sourcer* sourcer, const std::string& root,
                     const std::optional<types::SourceDefinitionMap>& definitions);

  // Status changes keep the index of active keys in step. All under the
  // ledger lock (write).
  void SetStatus(const std::string& ledger_key, SubInfo& entry, const std::string& key, bool active)
      TARVO_REQUIRES(ledgerLock_);
  void EraseStatus(const std::string& ledger_key, SubInfo& entry, const std::string& key) TARVO_REQUIRES(ledgerLock_);
  void EraseEntry(std::map<std::string, SubInfo>::iterator it) TARVO_REQUIRES(ledgerLock_);
  bool AnyActive(const std::string& key) const TARVO_REQUIRES_SHARED(ledgerLock_);

  // The advertised way.
  AdvertiserStatePtr AdvertiserOf(std::string_view component);
  void SubscribeAdvertised(const AdvertiserStatePtr& state, const types::TarvoURI& uri, const std::string& source,
                           const std::string& sender);
  void SubscribeWildcard(const AdvertiserStatePtr& state, const types::TarvoURI& uri, const std::string& source,
                         const std::string& sender, bool retry);
  // False (and nothing recorded) when a retry finds the sender gone.
  bool RecordAdvertisedEntry(const AdvertiserStatePtr& state, const std::string& source, const std::string& sender,
                             bool retry);
  // Whether the sender is a member of the source's ledger entry (under the
  // ledger lock).
  bool MemberLocked(const std::string& source, const std::string& sender) const TARVO_REQUIRES_SHARED(ledgerLock_);
  // Takes the sender out of every advertised group where it holds the source
  // (a null source: every group). A group left without senders is
  // deactivated and a topic left without groups ends its activity; the
  // cancellations run once the locks are released. Gives the subscription
  // source of the last entry removed, or nothing when none was.
  std::optional<std::string> RemoveAdvertised(const AdvertiserStatePtr& state, const std::string& sender,
                                              const std::string* source);
  bool AdvertisedCheck(const AdvertiserStatePtr& state, const std::string& source, const std::string& sender);
  void ReportAdvertised(std::vector<std::string>& elements);
  void Withdraw(const AdvertiserStatePtr& state, const std::string& root, const std::string& topic,
                const AdvertisedTopicPtr& record);
  bool RevertLedger(const AdvertisedTopicPtr& record);
  void RetryDeferred(const std::string& root);
  // Makes a new group for key k of the record (under its normalizedSubsLock)
  // and returns the follow-up to run once that lock is released.
  std::function<void()> Activate(const AdvertisedTopicPtr& record, const std::string& key, const types::TarvoURI& reduced,
                                 const std::string& sender, const SenderRecordPtr& first);
  SenderRecordPtr NewSenderRecord(const AdvertisedTopic& record, const types::TarvoURI& uri, std::string original,
                                  std::string subscription, std::string subscription_key);

  Settings settings_;

  Context ctx_;  // the manager's own cancellation
  CancelFunc cancel_;

  core::Mutex schemaCBLock_;  // one definitions change at a time
  mutable core::SharedMutex ledgerLock_;
  std::map<std::string, SubInfo> subs_ TARVO_GUARDED_BY(ledgerLock_);
  // Status key to the ledger keys that hold it as active: IsSubscribed and
  // the duplicate check answer without a scan of the ledger.
  std::unordered_map<std::string, std::set<std::string>> active_ TARVO_GUARDED_BY(ledgerLock_);

  core::SharedMutex sourcesLock_;
  std::map<std::string, std::shared_ptr<types::Sourcer>> sources_ TARVO_GUARDED_BY(sourcesLock_);

  core::SharedMutex advertisersLock_;
  std::map<std::string, AdvertiserStatePtr, std::less<>> advertisers_ TARVO_GUARDED_BY(advertisersLock_);

  // Withdrawals and retries run on one worker, in the order posted; the
  // advertisements' end-of-context callbacks only post.
  std::shared_ptr<Channel<std::function<void()>>> jobs_ = std::make_shared<Channel<std::function<void()>>>();
  core::Mutex watchesLock_;
  std::map<const void*, CancelCallback> watches_ TARVO_GUARDED_BY(watchesLock_);  // by advertisement record
  RouteFunc route_;

  // Last: stopped (joined) before the tables above go.
  TaskGroup groupTasks_;              // the callback tasks and heartbeat passes of the groups
  // Every second the worker follows the Sourcer group and publishes the
  // report; the ticker ends with the context given to OnStart.
  std::unique_ptr<Ticker> ticks_;
  Context ticksCtx_;  // kept, so that its end still reaches the ticker
  CancelCallback stopTicks_;
  std::atomic<bool> tickQueued_{false};
  std::unique_ptr<Task> worker_;
};

}  // namespace tarvo::kinds::subscription_manager
