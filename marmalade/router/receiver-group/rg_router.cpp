/*
 * Keeps groups of receivers per exact source text and hands each message of such a source to one
 * live member in turn. A subscription passes the "rg" check, finds or creates its group and route
 * under the router's lock, then joins the group under the group's own lock; a message looks its
 * group up by project, callsign and source and goes through Group::Send. The four tables of
 * AgentRGRouter describe the same routes from different sides and change together under lock_. The
 * router's lock and a group's lock are never held at the same time here, so keep calls into a
 * group outside lock_.
 */
#include "marmalade/router/receiver-group/rg_router.h"

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib-shared/types/uri.h"
#include "corelib/url/url.h"

namespace tarvo::marmalade::router::rg {

// The choice of kind matters to RouteManager::RouteMessage: it ignores ErrNoReceivers, but
// ErrNoActiveReceivers from a group makes the whole routing call fail, even when another router
// took the message.
const ErrorKind ErrNilMessage("telemetry message was nil");
const ErrorKind ErrNoActiveReceivers("no active receivers");
const ErrorKind ErrSubscriberExists("subscriber already exists");
const ErrorKind ErrNoSubscriber("subscriber doesn't exist");
const ErrorKind ErrInvalidGroup("invalid rg value provided");

namespace {

const types::v1::tarvoURIBuilder& emptyBuilder() {
  static const types::v1::tarvoURIBuilder builder;  // no default parts
  return builder;
}

// A source this router leaves to the others: a local URI without "rg".
bool foreign(const std::string& source) {
  // A source that does not parse is not foreign, so the caller goes on to GetReceiverGroup.
  // "/cam/frames" is foreign, while "/cam/frames?rg=" is not: it has the key, and is then refused
  // with ErrInvalidGroup.
  const auto uri = emptyBuilder().FromLocal(source);
  return uri && !(uri->Query && uri->Query->contains("rg"));
}

logging::Logger subscriptionLog(const Context& ctx, const std::string& projectID, const std::string& callsign,
                                const std::string& source, const receiver::RoutableReceiver& receiver) {
  return logging::Extract(ctx).with(
      {{"projectID", projectID}, {"callsign", callsign}, {"source", source}, {"subscriberID", receiver.SubscriberID()}});
}

}  // namespace

// Callers here use only the success or failure; the name itself is not part of the group's key.
// "/cam/frames?rg=workers" and "/cam/frames?q=1&rg=workers" both yield "workers" yet form two
// groups.
Result<std::string> GetReceiverGroup(const std::string& source) {
  auto parsed = url::Parse(source);
  if (!parsed) {
    return std::unexpected(parsed.error());
  }
  const auto query = url::ParseQuery(parsed->RawQuery);
  const auto it = query.find("rg");
  // Only the first "rg" value counts, so an empty first value fails even if a later one is filled.
  if (it == query.end() || it->second.empty() || it->second.front().empty()) {
    return Fail(Error(ErrInvalidGroup));
  }
  return it->second.front();
}

// ---- groups ----

Group::Group(RoutingKey key) : key_(std::move(key)) {
  // Its own root: a group outlives the request that made it.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

// Cancels the group's own context when the last holder lets go, also for a group that was never
// terminated.
Group::~Group() { cancel_(); }

// Keeps the rule Send relies on: subscriptions_ and free_ hold the same ids, each once. The
// duplicate check comes first because a second entry in free_ would give that member two turns per
// round.
Status Group::Add(const ReceiverPtr& receiver) {
  const auto id = receiver->SubscriberID();
  const core::MutexLock lock(subscriptionsLock_);
  if (subscriptions_.contains(id)) {
    return Fail(Error(ErrSubscriberExists));
  }
  subscriptions_.emplace(id, receiver);
  free_.push_back(id);
  return Ok();
}

Status Group::Remove(const std::string& subscriberID) {
  const core::MutexLock lock(subscriptionsLock_);
  if (subscriptions_.erase(subscriberID) == 0) {
    return Fail(Error(ErrNoSubscriber));
  }
  // Without this the id would stay in the waiting list and the at() in Send would throw for it.
  std::erase(free_, subscriberID);
  return Ok();
}

// Picks the member under the lock and delivers after releasing it. The checks run in a fixed
// order: no members, then the group's cancellation, then the caller's, so a terminated group that
// is also empty reports ErrNoActiveReceivers.
Status Group::Send(const Context& ctx, const message::Telemetry& msg) {
  ReceiverPtr taker;
  {
    const core::MutexLock lock(subscriptionsLock_);
    if (subscriptions_.empty()) {
      return Fail(Error(ErrNoActiveReceivers));
    }
    if (ctx_.done()) {
      return ctx_.status();
    }
    if (ctx.done()) {
      return ctx.status();
    }
    // The member that has waited longest takes it and waits again at the
    // back; a stopped member, which would lose it, is passed over.
    for (std::size_t tries = free_.size(); tries > 0 && !taker; --tries) {
      // With free_ as a, b, c and a stopped, the first try moves a to the back and the second
      // picks b, leaving c, a, b. The number of tries is fixed at the start, so a group whose
      // members have all stopped ends after one round with no taker.
      const auto id = free_.front();
      free_.pop_front();
      free_.push_back(id);
      auto& candidate = subscriptions_.at(id);
      if (!candidate->Stopped()) {
        taker = candidate;
      }
    }
  }
  if (!taker) {
    return Fail(Error(ErrNoActiveReceivers));
  }
  // Runs without the lock, so a receiver's Send cannot hold up joins and leaves. A member removed
  // just after it was picked can still be handed this message.
  taker->Send(ctx, msg);
  return Ok();
}

bool Group::HasSubscriptions() {
  const core::MutexLock lock(subscriptionsLock_);
  return !subscriptions_.empty();
}

// Copies the members in order of subscriber id, not of waiting; stopped members are included.
std::vector<ReceiverPtr> Group::GetSubscribers() {
  const core::MutexLock lock(subscriptionsLock_);
  std::vector<ReceiverPtr> out;
  for (const auto& [id, rx] : subscriptions_) {
    out.push_back(rx);
  }
  return out;
}

void Group::Terminate() { cancel_(); }

// ---- the router ----

Status AgentRGRouter::RegisterSubscription(const Context& ctx, const std::string& projectID,
                                           const std::string& callsign, const std::string& source,
                                           const ReceiverPtr& receiver, const SubscribeOptions&) {
  // Success rather than an error, because RouteManager offers each subscription to all its routers
  // and logs each failure.
  if (foreign(source)) {
    return Ok();
  }
  const auto log = subscriptionLog(ctx, projectID, callsign, source, *receiver);
  if (auto name = GetReceiverGroup(source); !name) {
    log.error("cannot register routing subscriber for receiver group", {{"error", name.error().what()}});
    return Fail(name.error());
  }
  GroupPtr group;
  {
    // Lookup-or-create and the route in one hold: concurrent first
    // subscriptions to one source join one group.
    const core::WriterLock lock(lock_);
    const RoutingKey key{callsign, projectID, source};
    auto& slot = routings_[key];
    if (!slot) {
      slot = std::make_shared<Group>(key);
    }
    group = slot;
    // The slot is already filled, so the try_emplace inside changes nothing and only the other
    // three tables are updated.
    addRouteLocked(receiver->SubscriberID(), group);
  }
  // The route exists before the member does, so a message arriving in between finds the group and
  // may fail with ErrNoActiveReceivers. A repeated join fails here and leaves the first membership
  // and its route as they were.
  if (auto added = group->Add(receiver); !added) {
    log.error("failed to add routing subscription", {{"error", added.error().what()}});
    return added;
  }
  return Ok();
}

// The group is asked first; if the receiver is not a member, the tables stay untouched and the
// caller gets no error, just a logged warning.
void AgentRGRouter::leave(const Context& ctx, const ReceiverPtr& receiver, const GroupPtr& group) {
  const auto id = receiver->SubscriberID();
  if (auto removed = group->Remove(id); !removed) {
    logging::Extract(ctx).warn("failed to remove subscription from group",
                               {{"error", removed.error().what()}, {"subID", id}});
    return;
  }
  RemoveRoute(id, group);
}

Status AgentRGRouter::RemoveSubscription(const Context& ctx, const std::string& projectID,
                                         const std::string& callsign, const std::string& source,
                                         const ReceiverPtr& receiver, const UnsubscribeOptions& options) {
  if (foreign(source)) {
    return Ok();
  }
  const auto log = subscriptionLog(ctx, projectID, callsign, source, *receiver);
  log.info("removing routing subscriber for receiver group msg route");
  if (auto name = GetReceiverGroup(source); !name) {
    log.error("failed to remove routing subscriber for receiver group", {{"error", name.error().what()}});
    return Fail(name.error());
  }
  const auto group = GetGroupBySource(projectID, callsign, source);
  // No group means nothing to remove, so unsubscribing again after a termination succeeds.
  if (!group) {
    return Ok();
  }
  // The logger goes in with the context so that a warning from leave carries the project, callsign
  // and source.
  leave(logging::Insert(ctx, log), receiver, group);
  if (Terminate(&options)) {
    // Termination follows even when the receiver was not a member, and ends the group for the
    // members that remain. Taking the group out of the tables first keeps new messages from
    // finding it; a sender that already holds it meets the cancellation.
    RemoveGroup(group);
    group->Terminate();
  }
  return Ok();
}

IdleSources AgentRGRouter::RemoveSubscriber(const Context& ctx, const ReceiverPtr& receiver) {
  // GetSubscriberGroups returns a copy and releases the lock, which leave needs: it takes the same
  // lock for writing through RemoveRoute.
  for (const auto& group : GetSubscriberGroups(receiver->ProjectID(), receiver->SubscriberID())) {
    leave(ctx, receiver, group);
  }
  return {};
}

Status AgentRGRouter::RouteMessage(const Context& ctx, const message::Telemetry& msg) {
  if (msg.IsNil()) {
    return Fail(Error(ErrNilMessage));
  }
  if (!msg.Uri->Query || !msg.Uri->Query->contains("rg")) {
    return Fail(Error(ErrNoReceivers));
  }
  // The match is on the whole source text, so a message with the same parameters in another order
  // does not reach the group.
  const auto group = GetGroupBySource(msg.Uri->Path.Project, msg.Uri->Path.Callsign, msg.Source());
  if (!group) {
    return Fail(Error(ErrNoReceivers));
  }
  return group->Send(ctx, msg);
}

std::vector<ReceiverPtr> AgentRGRouter::GetSubscribersBySource(const Context&, const std::string& projectID,
                                                               const std::string& callsign, const std::string& source) {
  const auto group = GetGroupBySource(projectID, callsign, source);
  return group ? group->GetSubscribers() : std::vector<ReceiverPtr>{};
}

void AgentRGRouter::addRouteLocked(const std::string& subscriberID, const GroupPtr& group) {
  const auto& key = group->Key();
  const SubscriberKey sub{key.projectID, subscriberID};
  routings_.try_emplace(key, group);
  groupSubscribers_[key].insert(sub);
  subscribers_[sub].insert(key);
  // Also switches a source back on that DisableSource had turned off.
  subscriptionSources_[CallsignKey{key.projectID, key.callsign}][key.source] = true;
}

void AgentRGRouter::AddRoute(const std::string& subscriberID, const GroupPtr& group) {
  const core::WriterLock lock(lock_);
  addRouteLocked(subscriberID, group);
}

void AgentRGRouter::RemoveRoute(const std::string& subscriberID, const GroupPtr& group) {
  const auto& key = group->Key();
  const SubscriberKey sub{key.projectID, subscriberID};
  const core::WriterLock lock(lock_);
  if (const auto it = subscribers_.find(sub); it != subscribers_.end()) {
    it->second.erase(key);
    // SubscriberHasRoutes tests only whether the key is present, so an empty set left here would
    // count as a route.
    if (it->second.empty()) {
      subscribers_.erase(it);
    }
  }
  // An emptied member set stays with its group.
  if (const auto it = groupSubscribers_.find(key); it != groupSubscribers_.end()) {
    it->second.erase(sub);
  }
}

// Works by the group's key and leaves the Group object and its member list alone. A later
// subscription to the same source then starts a new group.
void AgentRGRouter::RemoveGroup(const GroupPtr& group) {
  const auto& key = group->Key();
  const core::WriterLock lock(lock_);
  if (const auto members = groupSubscribers_.find(key); members != groupSubscribers_.end()) {
    // The member set is the only way from the group to its subscribers' entries, so it is walked
    // before it is erased.
    for (const auto& sub : members->second) {
      if (const auto it = subscribers_.find(sub); it != subscribers_.end()) {
        it->second.erase(key);
        if (it->second.empty()) {
          subscribers_.erase(it);
        }
      }
    }
    groupSubscribers_.erase(members);
  }
  const CallsignKey cs{key.projectID, key.callsign};
  if (const auto sources = subscriptionSources_.find(cs); sources != subscriptionSources_.end()) {
    sources->second.erase(key.source);
    if (sources->second.empty()) {
      subscriptionSources_.erase(sources);
    }
  }
  routings_.erase(key);
}

GroupPtr AgentRGRouter::GetGroupBySource(const std::string& projectID, const std::string& callsign,
                                         const std::string& source) {
  const core::ReaderLock lock(lock_);
  // RoutingKey starts with the callsign, unlike the parameter lists here; all its fields are
  // strings, so a swapped pair would still compile.
  const auto it = routings_.find(RoutingKey{callsign, projectID, source});
  return it == routings_.end() ? nullptr : it->second;
}

std::vector<GroupPtr> AgentRGRouter::GetSubscriberGroups(const std::string& projectID,
                                                         const std::string& subscriberID) {
  const core::ReaderLock lock(lock_);
  std::vector<GroupPtr> out;
  const auto it = subscribers_.find(SubscriberKey{projectID, subscriberID});
  if (it == subscribers_.end()) {
    return out;
  }
  for (const auto& key : it->second) {
    if (const auto group = routings_.find(key); group != routings_.end()) {
      out.push_back(group->second);
    }
  }
  return out;
}

// Affects only SourceHasRoutes and GetRoutedSources. Messages still reach the group, since
// RouteMessage looks in routings_, and an unknown source is ignored.
void AgentRGRouter::DisableSource(const std::string& projectID, const std::string& callsign,
                                  const std::string& source) {
  const core::WriterLock lock(lock_);
  const auto sources = subscriptionSources_.find(CallsignKey{projectID, callsign});
  if (sources == subscriptionSources_.end()) {
    return;
  }
  if (const auto it = sources->second.find(source); it != sources->second.end()) {
    it->second = false;
  }
}

bool AgentRGRouter::SourceHasRoutes(const std::string& projectID, const std::string& callsign,
                                    const std::string& source) {
  const core::ReaderLock lock(lock_);
  const auto sources = subscriptionSources_.find(CallsignKey{projectID, callsign});
  if (sources == subscriptionSources_.end()) {
    return false;
  }
  const auto it = sources->second.find(source);
  return it != sources->second.end() && it->second;
}

bool AgentRGRouter::SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID) {
  const core::ReaderLock lock(lock_);
  return subscribers_.contains(SubscriberKey{projectID, subscriberID});
}

std::vector<std::string> AgentRGRouter::GetRoutedSources(const std::string& projectID, const std::string& callsign) {
  const core::ReaderLock lock(lock_);
  std::vector<std::string> out;
  const auto sources = subscriptionSources_.find(CallsignKey{projectID, callsign});
  if (sources == subscriptionSources_.end()) {
    return out;
  }
  for (const auto& [source, enabled] : sources->second) {
    if (enabled) {
      out.push_back(source);
    }
  }
  return out;
}

}  // namespace tarvo::marmalade::router::rg
