// The receiver-group router: receivers that subscribe to exactly the same
// source carrying an "rg" query key (same project, callsign and whole
// source text) form one group, and each message of that source goes to one
// member of the group, so that several receivers share one stream of work.
//
// A group's free members wait in a first-in-first-out list that the
// routing task serves: the member that has waited longest takes the next
// message and goes to the back. A member's Send only queues the message, so
// a member is free again as soon as it has it; no member has a task of its
// own. A group outlives its last member (its source stays routed and its
// messages fail with "no active receivers") until an unsubscribe that asks
// for termination dissolves it.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/core/mutex.h"
#include "marmalade/router/router.h"

namespace tarvo::marmalade::router::rg {

extern const ErrorKind ErrNilMessage;         // "telemetry message was nil"
extern const ErrorKind ErrNoActiveReceivers;  // "no active receivers"
extern const ErrorKind ErrSubscriberExists;   // "subscriber already exists"
extern const ErrorKind ErrNoSubscriber;       // "subscriber doesn't exist"
extern const ErrorKind ErrInvalidGroup;       // "invalid rg value provided"

// The group named by the source's first "rg" value, read with the general
// URL parser; an absent or empty value is ErrInvalidGroup.
Result<std::string> GetReceiverGroup(const std::string& source);

struct RoutingKey {
  std::string callsign;
  std::string projectID;
  std::string source;
  auto operator<=>(const RoutingKey&) const = default;
};

class Group {
 public:
  explicit Group(RoutingKey key);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  const RoutingKey& Key() const { return key_; }
  // ErrSubscriberExists for a subscriber already in the group.
  Status Add(const ReceiverPtr& receiver);
  // ErrNoSubscriber for one that is not.
  Status Remove(const std::string& subscriberID);
  // Hands the message to the member that has waited longest, skipping
  // members that have stopped; ErrNoActiveReceivers without a live member,
  // the group's cancellation once it is terminated.
  Status Send(const Context& ctx, const message::Telemetry& msg);
  bool HasSubscriptions();
  std::vector<ReceiverPtr> GetSubscribers();
  void Terminate();

 private:
  const RoutingKey key_;
  Context ctx_;
  CancelFunc cancel_;
  core::Mutex subscriptionsLock_;
  std::map<std::string, ReceiverPtr> subscriptions_ TARVO_GUARDED_BY(subscriptionsLock_);
  // The members' subscriber ids, the one that has waited longest first.
  std::deque<std::string> free_ TARVO_GUARDED_BY(subscriptionsLock_);
};

using GroupPtr = std::shared_ptr<Group>;

class AgentRGRouter final : public Router {
 public:
  std::vector<std::string> GetRoutedSources(const std::string& projectID, const std::string& callsign) override;
  std::vector<ReceiverPtr> GetSubscribersBySource(const Context& ctx, const std::string& projectID,
                                                  const std::string& callsign, const std::string& source) override;
  Status RegisterSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                              const std::string& source, const ReceiverPtr& receiver,
                              const SubscribeOptions& options) override;
  // Always empty: a group stays when its members leave.
  IdleSources RemoveSubscriber(const Context& ctx, const ReceiverPtr& receiver) override;
  Status RemoveSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                            const std::string& source, const ReceiverPtr& receiver,
                            const UnsubscribeOptions& options) override;
  Status RouteMessage(const Context& ctx, const message::Telemetry& msg) override;
  bool SourceHasRoutes(const std::string& projectID, const std::string& callsign, const std::string& source) override;
  bool SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID) override;

  // The registry's own operations.
  void AddRoute(const std::string& subscriberID, const GroupPtr& group);
  void RemoveRoute(const std::string& subscriberID, const GroupPtr& group);
  void RemoveGroup(const GroupPtr& group);
  GroupPtr GetGroupBySource(const std::string& projectID, const std::string& callsign, const std::string& source);
  std::vector<GroupPtr> GetSubscriberGroups(const std::string& projectID, const std::string& subscriberID);
  // The source stops counting as routed while its group stays.
  void DisableSource(const std::string& projectID, const std::string& callsign, const std::string& source);

 private:
  struct SubscriberKey {
    std::string projectID;
    std::string subscriberID;
    auto operator<=>(const SubscriberKey&) const = default;
  };
  struct CallsignKey {
    std::string projectID;
    std::string callsign;
    auto operator<=>(const CallsignKey&) const = default;
  };

  void addRouteLocked(const std::string& subscriberID, const GroupPtr& group) TARVO_REQUIRES(lock_);
  // Takes the receiver out of the group and its route out of the tables.
  void leave(const Context& ctx, const ReceiverPtr& receiver, const GroupPtr& group);

  core::SharedMutex lock_;
  std::map<RoutingKey, GroupPtr> routings_ TARVO_GUARDED_BY(lock_);
  // A source is routed for a callsign while it is here with true.
  std::map<CallsignKey, std::map<std::string, bool>> subscriptionSources_ TARVO_GUARDED_BY(lock_);
  std::map<RoutingKey, std::set<SubscriberKey>> groupSubscribers_ TARVO_GUARDED_BY(lock_);
  std::map<SubscriberKey, std::set<RoutingKey>> subscribers_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::marmalade::router::rg
