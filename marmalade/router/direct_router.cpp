/*
 * Delivers a telemetry message to the receivers subscribed to exactly its project, callsign and
 * source. The routes are held in four indexes under one reader-writer lock: by source, by
 * callsign, and two by subscriber. Add and removeLocked change them together and drop entries that
 * become empty, so that the presence of a key means a route exists. Lookups return copies, which
 * lets RouteMessage send and remove without holding the lock.
 */
#include "marmalade/router/direct_router.h"

#include "corelib-shared/logging/ctxlogging.h"

namespace tarvo::marmalade::router {

namespace {

// One builder shared by all calls; a function-local static is made on first use, even when several
// threads arrive at once.
const types::v1::tarvoURIBuilder& emptyBuilder() {
  static const types::v1::tarvoURIBuilder builder;  // no default parts
  return builder;
}

}  // namespace

// False for a null uri too, so with this filter a source that does not parse is not accepted. A
// uri without a query passes.
bool NotContainsReceiverGroup(const types::v1::TarvoURI* uri) {
  return uri != nullptr && !(uri->Query && uri->Query->contains("rg"));
}

DirectRouter::DirectRouter(std::vector<SourceFilter> filters) : filters_(std::move(filters)) {}

// A source that does not parse reaches the filters as null, and they decide about it. The first
// filter to refuse settles it; with no filters every source is accepted.
bool DirectRouter::accepts(const std::string& source) const {
  const auto uri = emptyBuilder().FromLocal(source);
  const types::v1::TarvoURI* parsed = uri ? &*uri : nullptr;
  for (const auto& filter : filters_) {
    if (!filter(parsed)) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> DirectRouter::GetRoutedSources(const std::string& projectID, const std::string& callsign) {
  const core::ReaderLock lock(lock_);
  const auto it = sourcesByCallsign_.find(CsKey{projectID, callsign});
  if (it == sourcesByCallsign_.end()) {
    return {};
  }
  // The copy is made before the lock is released, so the caller can go through it while routes
  // change.
  return {it->second.begin(), it->second.end()};
}

std::vector<ReceiverPtr> DirectRouter::GetSubscribersBySource(const Context&, const std::string& projectID,
                                                              const std::string& callsign, const std::string& source) {
  const core::ReaderLock lock(lock_);
  const auto it = subsBySource_.find(SourceKey{projectID, callsign, source});
  if (it == subsBySource_.end()) {
    return {};
  }
  return {it->second.begin(), it->second.end()};
}

// A source the filters refuse is not an error: nothing is stored and the caller still gets Ok.
Status DirectRouter::RegisterSubscription(const Context&, const std::string& projectID, const std::string& callsign,
                                          const std::string& source, const ReceiverPtr& receiver,
                                          const SubscribeOptions&) {
  if (accepts(source)) {
    Add(projectID, callsign, source, receiver);
  }
  return Ok();
}

Status DirectRouter::RemoveSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                                        const std::string& source, const ReceiverPtr& receiver,
                                        const UnsubscribeOptions&) {
  // The same filters as on registering, so a refused source has nothing stored to remove and makes
  // no spans.
  if (!accepts(source)) {
    return Ok();
  }
  auto [spanCtx, span] = StartSpan(ctx, "DirectRouter.RemoveSubscription", {});
  auto [innerCtx, inner] = StartSpan(spanCtx, "RemoveSubscribersBySource", {});
  span->SetAttribute("tarvo.operation", std::string("RemoveSubscribersBySource"));
  span->SetAttribute("tarvo.success", true);
  span->SetAttribute("tarvo.callsign", callsign);
  span->SetAttribute("tarvo.projectId", projectID);
  span->SetAttribute("tarvo.marmalade.subscriberId", receiver->SubscriberID());
  span->SetAttribute("tarvo.marmalade.telem_message_source", source);
  Remove(projectID, receiver->SubscriberID(), callsign, source);
  inner->End();
  span->End();
  return Ok();
}

// Takes the receiver off all its sources and returns those left with no receiver. If it had
// sources A and B and another receiver also has B, the result holds only A.
IdleSources DirectRouter::RemoveSubscriber(const Context&, const ReceiverPtr& receiver) {
  const SubKey sub{receiver->ProjectID(), receiver->SubscriberID()};
  std::vector<SourceKey> keys;
  {
    const core::ReaderLock lock(lock_);
    const auto it = sourceKeysBySubId_.find(sub);
    if (it == sourceKeysBySubId_.end()) {
      return {};
    }
    // Copied because Remove takes the lock for writing and erases from this very set; the read
    // lock must be released before the loop below.
    keys.assign(it->second.begin(), it->second.end());
  }
  IdleSources out;
  for (const auto& key : keys) {
    Remove(key.projectID, sub.subscriberID, key.callsign, key.source);
    if (!SourceHasRoutes(key.projectID, key.callsign, key.source)) {
      out.Add(key.callsign, key.source);
    }
  }
  return out;
}

// Succeeds once the message was handed to at least one receiver. A nil message, a source without
// subscribers and one whose receivers are all stopped give ErrNoReceivers.
Status DirectRouter::RouteMessage(const Context& ctx, const message::Telemetry& msg) {
  if (msg.IsNil()) {
    return Fail(Error(ErrNoReceivers));
  }
  const auto& path = msg.Uri->Path;
  const auto source = msg.Source();
  const auto receivers = GetSubscribersBySource(ctx, path.Project, path.Callsign, source);
  if (receivers.empty()) {
    return Fail(Error(ErrNoReceivers));
  }
  const auto base = logging::Extract(ctx);
  bool delivered = false;
  for (const auto& rx : receivers) {
    const auto log = base.with({{"subscriberID", rx->SubscriberID()}});
    log.debug("Found receiver for the msg");
    if (rx->Stopped()) {
      log.warn("Receiver is stopping or stopped, couldn't not route message in direct msg route");
      log.info("Removing subscription from the router...");
      (void)RemoveSubscription(ctx, path.Project, path.Callsign, source, rx, UnsubscribeOptions{});
      log.info("Removed subscription from the router");
      continue;
    }
    // Send only queues the message: the receivers are served in turn.
    rx->Send(ctx, msg);
    delivered = true;
  }
  if (!delivered) {
    base.debug("message not sent, no active receivers registered for the callsign");
    return Fail(Error(ErrNoReceivers));
  }
  return Ok();
}

bool DirectRouter::SourceHasRoutes(const std::string& projectID, const std::string& callsign,
                                   const std::string& source) {
  const core::ReaderLock lock(lock_);
  // Enough as a test because removeLocked erases a source's entry along with its last receiver.
  return subsBySource_.contains(SourceKey{projectID, callsign, source});
}

bool DirectRouter::SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID) {
  const core::ReaderLock lock(lock_);
  return subsBySubId_.contains(SubKey{projectID, subscriberID});
}

void DirectRouter::Add(const std::string& projectID, const std::string& callsign, const std::string& source,
                       const ReceiverPtr& receiver) {
  const SourceKey key{projectID, callsign, source};
  const SubKey sub{projectID, receiver->SubscriberID()};
  // Held over all four changes, so that no reader sees a route in one index and not in another.
  const core::WriterLock lock(lock_);
  subsBySource_[key].insert(receiver);
  sourceKeysBySubId_[sub].insert(key);
  subsBySubId_[sub] = receiver;
  sourcesByCallsign_[CsKey{projectID, callsign}].insert(source);
}

// Takes the write lock itself, so it must not be called with the lock held.
void DirectRouter::Remove(const std::string& projectID, const std::string& subscriberID, const std::string& callsign,
                          const std::string& source) {
  const core::WriterLock lock(lock_);
  removeLocked(SubKey{projectID, subscriberID}, SourceKey{projectID, callsign, source});
}

// The caller holds the lock for writing. Does nothing for an unknown subscriber. With two
// receivers on one source, removing the first leaves the source listed under its callsign;
// removing the second clears both entries.
void DirectRouter::removeLocked(const SubKey& sub, const SourceKey& key) {
  const auto found = subsBySubId_.find(sub);
  if (found == subsBySubId_.end()) {
    return;
  }
  // A copy, since the entry found may be erased just below while the receiver is still needed to
  // take it out of the source's set.
  const ReceiverPtr receiver = found->second;
  if (const auto keys = sourceKeysBySubId_.find(sub); keys != sourceKeysBySubId_.end()) {
    keys->second.erase(key);
    // The subscriber is forgotten only with its last source; until then its entry is needed to
    // find the receiver for later removals.
    if (keys->second.empty()) {
      sourceKeysBySubId_.erase(keys);
      subsBySubId_.erase(sub);
    }
  }
  const auto subs = subsBySource_.find(key);
  if (subs == subsBySource_.end()) {
    return;
  }
  subs->second.erase(receiver);
  if (!subs->second.empty()) {
    return;
  }
  // No receiver is left for the source, so it also leaves its callsign's list, and the callsign
  // goes when that list is empty.
  subsBySource_.erase(subs);
  const CsKey cs{key.projectID, key.callsign};
  if (const auto sources = sourcesByCallsign_.find(cs); sources != sourcesByCallsign_.end()) {
    sources->second.erase(key.source);
    if (sources->second.empty()) {
      sourcesByCallsign_.erase(sources);
    }
  }
}

}  // namespace tarvo::marmalade::router
