/*
 * Applies each subscription change to the routes first and to the senders second. Subscribe adds
 * routes and then calls the sender of each callsign; the removing methods pass the idle sources
 * that the route manager returns to notifyIdle. Senders are looked up in the registry on each
 * call, so an absent one is skipped, and AssignExistingSubscriptions later gives it its sources
 * from the routes. Query subscriptions go to the query manager, which comes back into Subscribe
 * and Unsubscribe through callbacks.
 */
#include "marmalade/submanager/submanager.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::marmalade::submanager {

namespace {

// For log fields only: a list that cannot be encoded is logged as [] and does not disturb the
// call.
logging::RawJson list(const std::vector<std::string>& items) {
  return logging::RawJson{canonical_json::Encode(nlohmann::json(items)).value_or("[]")};
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) {
      out += separator;
    }
    out += item;
  }
  return out;
}

}  // namespace

SubManager::SubManager(const Context& ctx, router::RouteManager& routes, registry::SenderRegistry& senders,
                       std::shared_ptr<query::QueryManager> queries)
    : ctx_(ctx), routes_(routes), senders_(senders), queries_(std::move(queries)) {}

// Null both when the registry has no entry and when the entry is not a sender::Sender, so callers
// need one test. The returned pointer keeps the sender alive during the call even if the registry
// drops it meanwhile.
std::shared_ptr<sender::Sender> SubManager::senderOf(const std::string& projectID, const std::string& callsign) {
  return std::dynamic_pointer_cast<sender::Sender>(senders_.Get(projectID, callsign));
}

std::vector<std::string> SubManager::Subscribe(const Context& ctx, const router::ReceiverPtr& receiver,
                                               const std::vector<std::string>& sources,
                                               const std::vector<std::string>& callsigns,
                                               const router::SubscribeOptions& options) {
  const auto log = logging::Extract(ctx);
  const Context logCtx = logging::Insert(ctx, log);
  log.info("sub-m subscribe", {{"sources", list(sources)}});
  auto [valid, invalid] = receiver->ValidateSources(logCtx, sources);
  if (valid.empty()) {
    return invalid;
  }
  // Routes come before the sender lookup: a sender that registers after a failed lookup can then
  // still find its sources in the routes. With the order reversed it could miss them.
  routes_.AddSubscriptions(logCtx, receiver, callsigns, valid, options);
  for (const auto& callsign : callsigns) {
    if (const auto sender = senderOf(receiver->ProjectID(), callsign)) {
      // The sender gets all the valid sources, also those another receiver already routed, so it
      // must accept a source it has been told before.
      sender->Subscribe(logCtx, valid);
    } else {
      // The routes stay: the sender is told when it registers.
      log.warn("Sender not found for the subscription.", {{"subscriberID", receiver->SubscriberID()},
                                                          {"sources", list(valid)},
                                                          {"callsign", callsign},
                                                          {"projectID", receiver->ProjectID()}});
    }
  }
  return invalid;
}

Status SubManager::Unsubscribe(const Context& ctx, const router::ReceiverPtr& receiver,
                               const std::vector<std::string>& sources, const std::vector<std::string>& callsigns,
                               const router::UnsubscribeOptions& options) {
  // Started before the early return, so a call that changes nothing is traced too; each path below
  // has to end the span.
  auto [spanCtx, span] = StartSpan(
      ctx, "SubManagerUnsubscribe", {.attributes = {{"source", join(sources, ",")}, {"callsigns", join(callsigns, ",")}}});
  const auto log = logging::Extract(ctx);
  const Context logCtx = logging::Insert(spanCtx, log);
  if (sources.empty()) {
    log.debug("Not unsubscribing as length of sources is 0");
    span->End();
    return Ok();
  }
  log.info(fmt::format("sub-m unsubscribe for sources: [{}], callsigns: [{}]", join(sources, " "), join(callsigns, " ")));
  // A subscriber known only to the query manager passes this test as well.
  if (SubscriberActive(receiver->ProjectID(), receiver->SubscriberID())) {
    // idle holds, for each callsign, the sources that lost their last route with this removal;
    // only those are stopped at the sender.
    const auto idle = routes_.RemoveSubscriptions(logCtx, receiver, callsigns, sources, options);
    notifyIdle(logCtx, receiver->ProjectID(), idle);
  } else {
    log.debug("Not unsubscribing as subscriber ID does not exist");
    span->AddEvent("subscriber doesn't exists", {{"subscriberID", receiver->SubscriberID()}});
  }
  span->End();
  return Ok();
}

// Routes go first and the senders are told at once. The query manager therefore gets a callback
// that does nothing, since there are no routes left for it to remove.
void SubManager::RemoveSubscriber(const Context& ctx, const router::ReceiverPtr& receiver) {
  notifyIdle(ctx, receiver->ProjectID(), routes_.RemoveSubscriber(ctx, receiver));
  (void)queries_->UnsubscribeQuery(ctx, receiver->SubscriberID(),
                                   [](const Context&, const std::vector<std::string>&,
                                      const std::vector<std::string>&) { return Ok(); });
}

bool SubManager::SubscriberActive(const std::string& projectID, const std::string& subscriberID) {
  return routes_.SubscriberHasRoutes(projectID, subscriberID) || queries_->HasQuery(subscriberID);
}

// The sender is told even when nothing is routed to it; it then gets an empty list.
void SubManager::AssignExistingSubscriptions(const Context& ctx, sender::Sender& sender) {
  logging::Extract(ctx).info("Assigning existing subscriptions to sender");
  sender.Subscribe(ctx, routes_.GetRoutedSources(sender.ProjectID(), sender.Callsign()));
}

// A callsign without a sender is passed over, as there is nobody to stop.
void SubManager::notifyIdle(const Context& ctx, const std::string& projectID, const router::IdleSources& idle) {
  for (const auto& callsign : idle.Callsigns()) {
    if (const auto sender = senderOf(projectID, callsign)) {
      sender->Unsubscribe(ctx, idle.Sources(callsign));
    }
  }
}

// The callback holds a copy of the receiver pointer but only a bare this, so it must not be called
// after the manager is gone. It logs a failure with the caller's text and still returns it to the
// query manager.
query::UnsubscribeCallback SubManager::unsubscriber(const router::ReceiverPtr& receiver, std::string failure) {
  return [this, receiver, failure = std::move(failure)](const Context& ctx, const std::vector<std::string>& sources,
                                                        const std::vector<std::string>& callsigns) {
    auto done = Unsubscribe(ctx, receiver, sources, callsigns, {});
    if (!done) {
      logging::Extract(ctx).error(failure, {{"error", done.error().what()}});
    }
    return done;
  };
}

// The subscribe callback returns nothing, so sources that the receiver refuses are dropped here
// and do not reach the query manager.
Status SubManager::SubscribeQuery(const Context& ctx, const router::ReceiverPtr& receiver,
                                  const query::Request& request, const std::string& token) {
  return queries_->SubscribeQuery(
      ctx, request, receiver->ProjectID(), token,
      [this, receiver](const Context& c, const std::vector<std::string>& sources,
                       const std::vector<std::string>& callsigns) { (void)Subscribe(c, receiver, sources, callsigns, {}); },
      unsubscriber(receiver, "SubscribeQuery failed to call Unsubscribe from submanager"));
}

Status SubManager::UnsubscribeQuery(const Context& ctx, const router::ReceiverPtr& receiver) {
  return queries_->UnsubscribeQuery(ctx, receiver->SubscriberID(),
                                    unsubscriber(receiver, "UnsubscribeQuery failed to Unsubscribe from submanager"));
}

}  // namespace tarvo::marmalade::submanager
