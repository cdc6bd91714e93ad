// The direct router: every live receiver subscribed to exactly a message's
// project, callsign and source gets the message, each through its own
// Send, one after the other on the routing task (a receiver's Send only
// queues the message).
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "corelib-shared/types/uri.h"
#include "corelib/core/mutex.h"
#include "corelib/tracer/tracer.h"
#include "marmalade/router/router.h"

namespace tarvo::marmalade::router {

// A filter over a parsed source: null for a source that does not parse.
using SourceFilter = std::function<bool(const types::v1::TarvoURI* uri)>;

// Accepts a source whose query has no "rg" key (an empty "rg" counts as
// present); refuses one that does not parse. Sources of receiver groups
// so never enter the direct router.
bool NotContainsReceiverGroup(const types::v1::TarvoURI* uri);

class DirectRouter final : public Router, public tracer::DefaultTraceable {
 public:
  // A subscription is stored only when every filter accepts its source.
  explicit DirectRouter(std::vector<SourceFilter> filters = {});

  std::vector<std::string> GetRoutedSources(const std::string& projectID, const std::string& callsign) override;
  std::vector<ReceiverPtr> GetSubscribersBySource(const Context& ctx, const std::string& projectID,
                                                  const std::string& callsign, const std::string& source) override;
  Status RegisterSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                              const std::string& source, const ReceiverPtr& receiver,
                              const SubscribeOptions& options) override;
  IdleSources RemoveSubscriber(const Context& ctx, const ReceiverPtr& receiver) override;
  Status RemoveSubscription(const Context& ctx, const std::string& projectID, const std::string& callsign,
                            const std::string& source, const ReceiverPtr& receiver,
                            const UnsubscribeOptions& options) override;
  Status RouteMessage(const Context& ctx, const message::Telemetry& msg) override;
  bool SourceHasRoutes(const std::string& projectID, const std::string& callsign, const std::string& source) override;
  bool SubscriberHasRoutes(const std::string& projectID, const std::string& subscriberID) override;

  // The table itself, without filters or tracing.
  void Add(const std::string& projectID, const std::string& callsign, const std::string& source,
           const ReceiverPtr& receiver);
  void Remove(const std::string& projectID, const std::string& subscriberID, const std::string& callsign,
              const std::string& source);

 private:
  struct SourceKey {
    std::string projectID;
    std::string callsign;
    std::string source;
    auto operator<=>(const SourceKey&) const = default;
  };
  struct SubKey {
    std::string projectID;
    std::string subscriberID;
    auto operator<=>(const SubKey&) const = default;
  };
  struct CsKey {
    std::string projectID;
    std::string callsign;
    auto operator<=>(const CsKey&) const = default;
  };

  bool accepts(const std::string& source) const;
  void removeLocked(const SubKey& sub, const SourceKey& key) TARVO_REQUIRES(lock_);

  const std::vector<SourceFilter> filters_;
  core::SharedMutex lock_;
  // No map holds an empty set; a source is in sourcesByCallsign_ exactly
  // while its key is in subsBySource_, a subscriber in subsBySubId_ exactly
  // while it is in sourceKeysBySubId_.
  std::map<SourceKey, std::set<ReceiverPtr>> subsBySource_ TARVO_GUARDED_BY(lock_);
  std::map<SubKey, std::set<SourceKey>> sourceKeysBySubId_ TARVO_GUARDED_BY(lock_);
  std::map<CsKey, std::set<std::string>> sourcesByCallsign_ TARVO_GUARDED_BY(lock_);
  std::map<SubKey, ReceiverPtr> subsBySubId_ TARVO_GUARDED_BY(lock_);
};

}  // namespace tarvo::marmalade::router
