// Helpers shared by the capability parts of this folder: compacting JSON
// texts, the change-detection hash, name patterns of definition listings and
// the reading of listing requests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/error.h"

namespace tarvo::embedded_types::internal {

// The text with the white space between JSON tokens removed, everything else
// (member order, escapes, number forms) kept as written; the parser's error
// when the text is not one valid JSON value. The compact forms of valid
// texts are kept (process-wide, bounded), so a text seen before costs a look-up.
Result<std::string> CompactJSON(std::string_view text);

// A 64-bit structural hash (FNV-1a): every field is added with its length in
// front, so that the field boundaries count.
class StructHash {
 public:
  StructHash& Add(std::string_view field);
  StructHash& Add(std::uint64_t field);
  std::uint64_t Sum() const { return h_; }
  // Lower-case hexadecimal without leading zeros.
  std::string Hex() const;

 private:
  void Bytes(std::string_view bytes);
  std::uint64_t h_ = 14695981039346656037ULL;
};

// Whether the name matches the listing pattern: "*" matches any run of
// characters, "/" included; every other character matches itself. The empty
// pattern matches only the empty name.
bool MatchNamePattern(std::string_view pattern, std::string_view name);

// The "path" text of the query's data; empty when it is missing or not text.
std::string QueryPath(const types::TreelikeQuery& query);
// Whether the query's data has "showHidden" set to JSON true.
bool QueryShowHidden(const types::TreelikeQuery& query);

// The query of a listing request's payload {"query": {...}}: the query
// selecting the empty name for an empty payload or one without "query"; an
// error when the payload is not such an object.
Result<types::TreelikeQuery> ListingQuery(std::string_view payload);

// Serves one call of a listing service: reads the request's query (status 1
// "failed to unmarshal request" when it cannot), lists with it, sends the
// one response (unless the call's context ends first) and closes the queue.
void ServeListing(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                  const types::CallableResponseQueue& responses,
                  const std::function<Result<std::string>(const types::TreelikeQuery&)>& list);

// The "getTelemetry" listing: {topic: the JSON form of its definition}.
Result<std::string> TelemetryListing(const types::SourceDefinitionMap& definitions);

// Whether the request schema text marks a hidden callable (its top-level
// "hidden" is JSON true); an error when the text is not JSON.
Result<bool> HiddenSchema(std::string_view schema);

// The built-in listing services of the component root with their schemas:
// "getTelemetry" and "getServices".
types::CallableImp GetTelemetryImp(std::string_view root, types::CallableHandler handler);
types::CallableImp GetServicesImp(std::string_view root, types::CallableHandler handler);

// The JSON form of a source definition, {"schema", "hasChildren", "parent",
// "hash"} in this order.
nlohmann::ordered_json SourceDefinitionJSON(types::SourceDefinition& definition);

// Sends one response of a listing service: status 0 with the payload, or 1
// with the error's text; unless the call's context ends first. Then closes
// the queue.
void SendListingResponse(const Context& ctx, const std::string& tx_id, Result<std::string> payload,
                         const types::CallableResponseQueue& responses);

}  // namespace tarvo::embedded_types::internal
