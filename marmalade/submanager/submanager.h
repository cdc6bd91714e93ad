// The one place where receivers' subscriptions enter and leave the
// gateway: it keeps the routes and the senders in step. A subscription adds
// the routes and tells the sender of each callsign to send the sources;
// sources that nobody receives any more are stopped at their senders; a
// sender that registers is told at once what it must send.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/registry/registry.h"
#include "marmalade/router/router.h"
#include "marmalade/sender/sender.h"
#include "marmalade/submanager/query.h"

namespace tarvo::marmalade::submanager {

class SubManager : public tracer::DefaultTraceable {
 public:
  // ctx is the gateway's; the route manager, the sender registry and the
  // query manager outlive the manager.
  SubManager(const Context& ctx, router::RouteManager& routes, registry::SenderRegistry& senders,
             std::shared_ptr<query::QueryManager> queries);

  // The sources (already normalised) that the receiver's channel cannot
  // deliver; the others are routed and announced to the callsigns' senders.
  std::vector<std::string> Subscribe(const Context& ctx, const router::ReceiverPtr& receiver,
                                     const std::vector<std::string>& sources,
                                     const std::vector<std::string>& callsigns,
                                     const router::SubscribeOptions& options);
  // Always succeeds.
  Status Unsubscribe(const Context& ctx, const router::ReceiverPtr& receiver, const std::vector<std::string>& sources,
                     const std::vector<std::string>& callsigns, const router::UnsubscribeOptions& options);
  void RemoveSubscriber(const Context& ctx, const router::ReceiverPtr& receiver);
  bool SubscriberActive(const std::string& projectID, const std::string& subscriberID);
  void AssignExistingSubscriptions(const Context& ctx, sender::Sender& sender);
  Status SubscribeQuery(const Context& ctx, const router::ReceiverPtr& receiver, const query::Request& request,
                        const std::string& token);
  Status UnsubscribeQuery(const Context& ctx, const router::ReceiverPtr& receiver);

 private:
  std::shared_ptr<sender::Sender> senderOf(const std::string& projectID, const std::string& callsign);
  void notifyIdle(const Context& ctx, const std::string& projectID, const router::IdleSources& idle);
  query::UnsubscribeCallback unsubscriber(const router::ReceiverPtr& receiver, std::string failure);

  Context ctx_;
  router::RouteManager& routes_;
  registry::SenderRegistry& senders_;
  const std::shared_ptr<query::QueryManager> queries_;
};

}  // namespace tarvo::marmalade::submanager
