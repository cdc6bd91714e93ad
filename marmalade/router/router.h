// The telemetry gateway's routing: which receivers get each message.
//
// A message and a subscription match on three texts: the project, the
// callsign and the normalised local source, query included, compared for
// equality (no glob anywhere). A subscription is stored under the receiver's
// own project. The route manager asks its routers one after the other on
// the caller's task (the direct router first, then the receiver-group
// router), and registers and removes subscriptions with each of them before
// it returns.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/message/message.h"
#include "marmalade/receiver/routable.h"

namespace tarvo::marmalade::router {

// Nobody takes the message; recognised by identity.
extern const ErrorKind ErrNoReceivers;  // "no receiver registered for this source"

using ReceiverPtr = std::shared_ptr<receiver::RoutableReceiver>;

// Passed through every subscription; no router reads it.
struct SubscribeOptions {};

struct ReceiverGroupUnsubscribeOptions {
  bool terminate = false;
};

struct UnsubscribeOptions {
  std::optional<ReceiverGroupUnsubscribeOptions> receiverGroup = {};
  const ReceiverGroupUnsubscribeOptions* ReceiverGroup() const {
    return receiverGroup ? &*receiverGroup : nullptr;
  }
};

// True when the options ask for the source's receiver group to be dissolved.
inline bool Terminate(const UnsubscribeOptions* options) {
  const auto* group = options != nullptr ? options->ReceiverGroup() : nullptr;
  return group != nullptr && group->terminate;
}

// The (callsign, source) pairs that no router routes any more, for the
// project of the receiver whose removal produced them.
class IdleSources {
 public:
  void Add(const std::string& callsign, const std::string& source);
  std::vector<std::string> Callsigns() const;
  // Empty for an absent callsign.
  std::vector<std::string> Sources(const std::string& callsign) const;
  IdleSources Union(const IdleSources& other) const;
  bool Empty() const { return !m_ || m_->empty(); }

 private:
  std::optional<std::map<std::string, std::set<std::string>>> m_;
};

// One router's subscription table and delivery.
class Router {
 public:
  virtual ~Router() = default;
  virtual std::vector<std::string> GetRoutedSources(const std::string& projectID, const std::string& callsign) = 0;
  virtual std::vector<ReceiverPtr> GetSubscribersBySource(const Context& ctx, const std::string& projectID,
                                                          const std::string& callsign, const std::string& source) = 0;
  virtual Status RegisterSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                                      const std::string& source, const ReceiverPtr& receiver,
                                      const SubscribeOptions& options) = 0;
  virtual IdleSources RemoveSubscriber(const Context& ctx, const ReceiverPtr& receiver) = 0;
  virtual Status RemoveSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                                    const std::string& source, const ReceiverPtr& receiver,
                                    const UnsubscribeOptions& options) = 0;
  // The message is not changed; a router hands each receiver its own copy.
  virtual Status RouteMessage(const Context& ctx, const message::Telemetry& msg) = 0;
  virtual bool SourceHasRoutes(const std::string& projectID, const std::string& callsign,
                               const std::string& source) = 0;
  virtual bool SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID) = 0;
};

class RouteManager : public tracer::DefaultTraceable {
 public:
  // The routers in the order they are asked.
  explicit RouteManager(std::vector<std::shared_ptr<Router>> routers);

  // Every (callsign, normalised source) pair registered with every router
  // before it returns; sources that cannot be normalised are left out with
  // a warning, a router's refusal is logged.
  void AddSubscriptions(const Context& ctx, const ReceiverPtr& receiver, const std::vector<std::string>& callsigns,
                        const std::vector<std::string>& sources, const SubscribeOptions& options);
  std::vector<std::string> GetRoutedSources(const std::string& projectID, const std::string& callsign);
  Result<std::vector<ReceiverPtr>> GetSubscribersBySource(const Context& ctx, const std::string& projectID,
                                                          const std::string& callsign, const std::string& source);
  IdleSources RemoveSubscriber(const Context& ctx, const ReceiverPtr& receiver);
  // The sources are used as given (already normalised).
  IdleSources RemoveSubscriptions(const Context& ctx, const ReceiverPtr& receiver,
                                  const std::vector<std::string>& callsigns, const std::vector<std::string>& sources,
                                  const UnsubscribeOptions& options);
  // A message without a uid is given one before any router sees it. The
  // error of a router that failed with anything but ErrNoReceivers wins.
  Status RouteMessage(const Context& ctx, message::Telemetry* msg);
  bool SourceHasRoutes(const std::string& projectID, const std::string& callsign, const std::string& source);
  bool SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID);

 private:
  const std::vector<std::shared_ptr<Router>> routers_;
};

}  // namespace tarvo::marmalade::router
