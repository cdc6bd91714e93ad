// Telemetry queries: a subscription by a query over callsigns instead of a
// list of callsigns, its conversion from the version-1 wire request, and
// the query manager that holds query subscriptions. The gateway's query
// manager accepts every query and does nothing with it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "corelib/core/context.h"
#include "corelib/core/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarvo::marmalade::query {

struct Predicate;

// Finds the callsigns that satisfy a predicate; given by whoever evaluates.
using CollectCallsignsFunc = std::function<Result<std::vector<std::string>>(const Predicate&)>;
using Callsigns = std::set<std::string>;

class Condition {
 public:
  virtual ~Condition() = default;
  virtual Result<Callsigns> Evaluate(const CollectCallsignsFunc& collect) const = 0;
};

// 0, the one attribute, is a tag of the callsign; 0, the one comparison,
// is equality.
struct Predicate final : Condition {
  std::uint8_t Attribute = 0;
  std::uint8_t Comparison = 0;
  std::string Value = {};
  Predicate() = default;
  Predicate(std::uint8_t attribute, std::uint8_t comparison, std::string value)
      : Attribute(attribute), Comparison(comparison), Value(std::move(value)) {}
  Result<Callsigns> Evaluate(const CollectCallsignsFunc& collect) const override;
};

// Op 0, the one operation, is the union of the conditions' results.
struct Query final : Condition {
  std::uint8_t Op = 0;
  std::vector<std::shared_ptr<const Condition>> Conditions = {};
  Result<Callsigns> Evaluate(const CollectCallsignsFunc& collect) const override;
};

struct Request {
  std::shared_ptr<const query::Query> Query = {};
  // Normalised.
  std::vector<std::string> Sources = {};
  std::string SubscriberId = {};
};

// Called by a query manager to subscribe its subscriber to, or unsubscribe
// it from, the sources for a set of callsigns.
using SubscribeCallback =
    std::function<void(const Context&, const std::vector<std::string>&, const std::vector<std::string>&)>;
using UnsubscribeCallback =
    std::function<Status(const Context&, const std::vector<std::string>&, const std::vector<std::string>&)>;

class QueryManager {
 public:
  virtual ~QueryManager() = default;
  virtual bool HasQuery(const std::string& subscriberID) = 0;
  virtual Status SubscribeQuery(const Context& ctx, const Request& request, const std::string& projectID,
                                const std::string& token, const SubscribeCallback& subscribe,
                                const UnsubscribeCallback& unsubscribe) = 0;
  virtual Status UnsubscribeQuery(const Context& ctx, const std::string& subscriberID,
                                  const UnsubscribeCallback& unsubscribe) = 0;
};

// Holds no query: every call succeeds and calls back nothing.
std::shared_ptr<QueryManager> NewNoopQueryManager();

// Converts a version-1 TelemetryQueryRequest; anything else, an absent
// request, an operation other than "subscribe", an unknown operation,
// attribute or comparison, an entry that is neither a query nor a
// predicate, a missing callsign query and a source that cannot be
// normalised are refused.
Result<Request> IntoV1(const google::protobuf::Message* input);

}  // namespace tarvo::marmalade::query
