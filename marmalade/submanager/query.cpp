/*
 * Turns a wire query into a tree of conditions and evaluates such a tree to a set of callsigns.
 * IntoV1 checks the request step by step and hands its callsign query to convert, which calls
 * itself for nested queries. Evaluate walks the finished tree, asks the collect function at each
 * predicate and unites the answers. The first error met ends either walk and is returned
 * unchanged.
 */
#include "marmalade/submanager/query.h"

#include "marmalade/message/message.h"
#include "protoshelf/telemetry/v1/telemetry.pb.h"

namespace tarvo::marmalade::query {

namespace pb = ::marmalade::v1;

// The codes are not looked at here: collect gets the whole predicate and decides what matches. The
// set drops repeats, so a, b, a becomes {a, b}.
Result<Callsigns> Predicate::Evaluate(const CollectCallsignsFunc& collect) const {
  auto found = collect(*this);
  if (!found) {
    return std::unexpected(found.error());
  }
  return Callsigns(found->begin(), found->end());
}

Result<Callsigns> Query::Evaluate(const CollectCallsignsFunc& collect) const {
  std::vector<Callsigns> parts;
  for (const auto& condition : Conditions) {
    auto part = condition->Evaluate(collect);
    if (!part) {
      return part;
    }
    parts.push_back(std::move(*part));
  }
  // Checked after the conditions have run, so a condition's own error is returned before this one.
  if (Op != 0) {
    return Fail("unknown query operation");
  }
  Callsigns out;
  for (auto& part : parts) {
    // merge leaves a callsign that out already has behind in part: {a, s} and {b, s} give {a, b,
    // s}. Without conditions the result is an empty set, not an error.
    out.merge(part);
  }
  return out;
}

namespace {

class NoopQueryManager final : public QueryManager {
 public:
  bool HasQuery(const std::string&) override { return false; }
  Status SubscribeQuery(const Context&, const Request&, const std::string&, const std::string&,
                        const SubscribeCallback&, const UnsubscribeCallback&) override {
    return Ok();
  }
  Status UnsubscribeQuery(const Context&, const std::string&, const UnsubscribeCallback&) override { return Ok(); }
};

Result<std::shared_ptr<const Query>> convert(const pb::Query& in) {
  if (in.operation() != pb::OR) {
    return Fail("unknown logical operation in v1 query");
  }
  auto out = std::make_shared<Query>();
  for (const auto& entry : in.queryorpredicates()) {
    switch (entry.content_case()) {
      case pb::QueryOrPredicate::kQuery: {
        auto nested = convert(entry.query());
        if (!nested) {
          return nested;
        }
        out->Conditions.push_back(std::move(*nested));
        break;
      }
      case pb::QueryOrPredicate::kPredicate: {
        const auto& predicate = entry.predicate();
        if (predicate.attribute() != pb::TAG) {
          return Fail("unknown predicate attribute");
        }
        if (predicate.operation() != pb::EQUAL) {
          return Fail("unknown comparison operation");
        }
        // The wire enums were checked above, so the two codes are the constants that query.h
        // defines.
        out->Conditions.push_back(std::make_shared<Predicate>(0, 0, predicate.value()));
        break;
      }
      // Reached when the entry has neither member of its oneof set.
      default:
        return Fail("type error, queryOrPredicate is neither");
    }
  }
  return std::shared_ptr<const Query>(std::move(out));
}

}  // namespace

std::shared_ptr<QueryManager> NewNoopQueryManager() { return std::make_shared<NoopQueryManager>(); }

Result<Request> IntoV1(const google::protobuf::Message* input) {
  if (input == nullptr) {
    return Fail("nil request");
  }
  // Null for a message of another type; an absent input was already told apart above.
  const auto* request = dynamic_cast<const pb::TelemetryQueryRequest*>(input);
  if (request == nullptr) {
    return Fail("input is not a v1 query request");
  }
  if (request->operation() != "subscribe") {
    return Fail("request operation must be subscribe");
  }
  if (!request->has_callsignquery()) {
    return Fail("query request has no callsign query");
  }
  auto query = convert(request->callsignquery());
  if (!query) {
    return std::unexpected(query.error());
  }
  auto sources = message::StandardizeSources({request->sources().begin(), request->sources().end()});
  if (!sources) {
    return std::unexpected(sources.error());
  }
  return Request{.Query = std::move(*query), .Sources = std::move(*sources), .SubscriberId = request->subscriberid()};
}

}  // namespace tarvo::marmalade::query
