/*
 * Spreads subscriptions, removals and messages over a list of routers and merges their answers.
 * Sources are standardised when a subscription is added, then offered to every router for each
 * callsign; a router that does not serve a source is expected to say so without failing the rest.
 * Removals collect the callsign and source pairs that no router serves any more in an IdleSources.
 * A message goes to all routers, and their results are reduced to one status.
 */
#include "marmalade/router/router.h"

#include <google/protobuf/map.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/ctxlogging.h"
#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::marmalade::router {

// Means that a router has no route for the message, which RouteMessage does not treat as a failure
// of that router.
const ErrorKind ErrNoReceivers("no receiver registered for this source");

namespace {

// Encoded as raw JSON so that the log field holds an array instead of a quoted string; if encoding
// fails, the field shows an empty array.
logging::RawJson list(const std::vector<std::string>& items) {
  return logging::RawJson{canonical_json::Encode(nlohmann::json(items)).value_or("[]")};
}

logging::RawJson metadata(const message::Telemetry& msg) {
  nlohmann::json out = nlohmann::json::object();
  if (msg.Metadata) {
    for (const auto& [key, value] : *msg.Metadata) {
      out[key] = value;
    }
  }
  return logging::RawJson{canonical_json::Encode(out).value_or("{}")};
}

}  // namespace

void IdleSources::Add(const std::string& callsign, const std::string& source) {
  // The map is created on the first Add, so the readers below must check that it exists.
  if (!m_) {
    m_.emplace();
  }
  (*m_)[callsign].insert(source);
}

std::vector<std::string> IdleSources::Callsigns() const {
  std::vector<std::string> out;
  if (m_) {
    for (const auto& [callsign, sources] : *m_) {
      out.push_back(callsign);
    }
  }
  return out;
}

std::vector<std::string> IdleSources::Sources(const std::string& callsign) const {
  if (!m_) {
    return {};
  }
  const auto it = m_->find(callsign);
  if (it == m_->end()) {
    return {};
  }
  return {it->second.begin(), it->second.end()};
}

// Starts from a copy and adds the other's pairs, so neither operand changes.
IdleSources IdleSources::Union(const IdleSources& other) const {
  IdleSources out = *this;
  if (other.m_) {
    for (const auto& [callsign, sources] : *other.m_) {
      for (const auto& source : sources) {
        out.Add(callsign, source);
      }
    }
  }
  return out;
}

RouteManager::RouteManager(std::vector<std::shared_ptr<Router>> routers) : routers_(std::move(routers)) {}

// Tries each combination: 2 sources, 3 callsigns and 2 routers make 12 registrations. A failure is
// logged and skipped, and the caller is not told of it.
void RouteManager::AddSubscriptions(const Context& ctx, const ReceiverPtr& receiver,
                                    const std::vector<std::string>& callsigns, const std::vector<std::string>& sources,
                                    const SubscribeOptions& options) {
  const auto log = logging::Extract(ctx).with({{"callsigns", list(callsigns)}, {"sources", list(sources)}});
  log.info("Adding subscriptions to message route manager");
  // Every registration lands before this returns, so that an unsubscribe
  // that follows finds what it is to remove.
  for (const auto& source : sources) {
    // Routers may compare source text exactly, as the receiver-group router does, so they are
    // given the standard form and not the caller's spelling.
    auto normalised = message::StandardizeSource(source);
    if (!normalised) {
      log.warn("did not register subscription for source which can not be normalized",
               {{"source", source}, {"error", normalised.error().what()}});
      continue;
    }
    for (const auto& callsign : callsigns) {
      for (const auto& router : routers_) {
        if (auto registered =
                router->RegisterSubscription(ctx, receiver->ProjectID(), callsign, *normalised, receiver, options);
            !registered) {
          log.error("Failed to register routing subscriber for the msg router",
                    {{"error", registered.error().what()}, {"callsign", callsign}, {"source", *normalised}});
        }
      }
    }
  }
}

// Joins the lists in router order without removing duplicates.
std::vector<std::string> RouteManager::GetRoutedSources(const std::string& projectID, const std::string& callsign) {
  std::vector<std::string> out;
  for (const auto& router : routers_) {
    auto sources = router->GetRoutedSources(projectID, callsign);
    out.insert(out.end(), sources.begin(), sources.end());
  }
  return out;
}

Result<std::vector<ReceiverPtr>> RouteManager::GetSubscribersBySource(const Context& ctx,
                                                                      const std::string& projectID,
                                                                      const std::string& callsign,
                                                                      const std::string& source) {
  std::vector<ReceiverPtr> out;
  for (const auto& router : routers_) {
    auto found = router->GetSubscribersBySource(ctx, projectID, callsign, source);
    out.insert(out.end(), found.begin(), found.end());
  }
  // Finding nobody is a normal result: the caller gets an empty list, not an error.
  if (out.empty()) {
    logging::Extract(ctx).debug("No subscribers found by source");
  }
  return out;
}

IdleSources RouteManager::RemoveSubscriber(const Context& ctx, const ReceiverPtr& receiver) {
  IdleSources all;
  for (const auto& router : routers_) {
    // All routers drop the receiver before any source is checked below; a check in between could
    // still see a route that a later router is about to remove.
    all = all.Union(router->RemoveSubscriber(ctx, receiver));
  }
  IdleSources out;
  for (const auto& callsign : all.Callsigns()) {
    for (const auto& source : all.Sources(callsign)) {
      // A source idle in one router may still be served by another, so each candidate is checked
      // against all of them. Receiver groups add no candidates, as their router returns an empty
      // set.
      if (!SourceHasRoutes(receiver->ProjectID(), callsign, source)) {
        out.Add(callsign, source);
      }
    }
  }
  return out;
}

IdleSources RouteManager::RemoveSubscriptions(const Context& ctx, const ReceiverPtr& receiver,
                                              const std::vector<std::string>& callsigns,
                                              const std::vector<std::string>& sources,
                                              const UnsubscribeOptions& options) {
  auto [spanCtx, span] = StartSpan(ctx, "RouterManager.RemoveSubscriptions", {});
  const auto log = logging::Extract(ctx).with({{"sources", list(sources)},
                                               {"subscriberID", receiver->SubscriberID()},
                                               {"traceID", tracer::TraceIDString(span->Trace())},
                                               {"projectID", receiver->ProjectID()}});
  log.info("Removing subscriptions from message route manager");
  IdleSources out;
  for (const auto& source : sources) {
    for (const auto& callsign : callsigns) {
      for (const auto& router : routers_) {
        // Errors are logged and the loop goes on, so one failing router does not keep the others
        // from removing their part.
        if (auto removed = router->RemoveSubscription(spanCtx, receiver->ProjectID(), callsign, source, receiver, options);
            !removed) {
          log.error("Failed to remove routing subscriber from the msg router", {{"error", removed.error().what()}});
        }
      }
      // Asked once all routers have handled the pair. It depends only on the routes that are left,
      // so a pair nobody had subscribed to is reported too, while a receiver group's source is
      // held back until the group is terminated or the source disabled.
      if (!SourceHasRoutes(receiver->ProjectID(), callsign, source)) {
        out.Add(callsign, source);
      }
      log.info("Removed routing subscription", {{"deletedCallsign", callsign}, {"deletedSource", source}});
    }
  }
  span->End();
  return out;
}

// Takes a pointer because it may fill in the message's Uid. The nil check has to come first, since
// the log fields read through msg->Uri.
Status RouteManager::RouteMessage(const Context& ctx, message::Telemetry* msg) {
  if (message::IsNil(msg)) {
    return Fail("nil message");
  }
  const Context routeCtx = logging::Insert(
      ctx, logging::Extract(ctx).with({{"msgMeta", metadata(*msg)},
                                       {"projectID", msg->Uri->Path.Project},
                                       {"callsign", msg->Uri->Path.Callsign},
                                       {"source", msg->Source()}}));
  // Set before the loop so that all routers pass on the same id; an id already present is kept.
  if (msg->Uid.empty()) {
    msg->Uid = message::GenerateUniqueID();
  }
  bool routed = false;
  std::optional<Error> failed;
  // Each router gets the message even after another has taken it or failed.
  for (const auto& router : routers_) {
    const auto status = router->RouteMessage(routeCtx, *msg);
    if (status) {
      routed = true;
    } else if (!status.error().is(ErrNoReceivers)) {
      // A later failure replaces an earlier one, so only the last is returned.
      failed = status.error();
    }
  }
  // Failure outranks success: if one router delivers and a receiver group answers
  // ErrNoActiveReceivers, the caller gets that error although the message was delivered once.
  if (failed) {
    return Fail(*failed);
  }
  if (routed) {
    return Ok();
  }
  logging::Extract(routeCtx).debug("There is no receiver interested in this source.");
  return Fail(Error(ErrNoReceivers));
}

// One router is enough, and the search stops at the first that says yes. Both removal methods use
// this to decide what is idle.
bool RouteManager::SourceHasRoutes(const std::string& projectID, const std::string& callsign,
                                   const std::string& source) {
  for (const auto& router : routers_) {
    if (router->SourceHasRoutes(projectID, callsign, source)) {
      return true;
    }
  }
  return false;
}

bool RouteManager::SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID) {
  for (const auto& router : routers_) {
    if (router->SubscriberHasRoutes(projectID, subscriberID)) {
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::marmalade::router
