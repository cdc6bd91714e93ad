/*
 * Answers the listing calls of a component and supplies the text helpers around them. A call
 * enters at ServeListing, which reads the query with ListingQuery, hands it to the caller's list
 * function and lets SendListingResponse turn the result into a response and close the queue.
 * Failures travel as Result values, and the two readers that convert parsed JSON turn nlohmann
 * exceptions into such errors. The one piece of shared mutable state is the table behind
 * CompactJSON, which a mutex guards; the other functions work on their arguments alone.
 */
#include "internal/shared/embedded-types/internal.h"

#include <fmt/core.h>

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "corelib-shared/time/clock.h"
#include "corelib-shared/v2/types/control_json.h"
#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/transform/transform_json.h"
#include "internal/shared/schema/json_type.h"

namespace tarvo::embedded_types::internal {

namespace {

// The compact forms of valid texts already compacted, keyed by the text as
// given: components define the same topics and services with the same
// schemas at every start. Process-wide and bounded: the whole table goes
// when it would hold more than kMaxBytes of texts; a text that is not JSON
// is never kept (its error comes from parsing it again).
class CompactCache {
 public:
  static constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

  // Returns a copy rather than a reference, because another thread may clear the table as soon as
  // the lock is released.
  std::optional<std::string> Find(std::string_view text) {
    const core::MutexLock lock(mu_);
    auto it = compact_.find(text);
    return it == compact_.end() ? std::nullopt : std::optional<std::string>(it->second);
  }

  void Store(std::string_view text, const std::string& compact) {
    const std::size_t size = text.size() + compact.size();
    // Clearing could not make room for such a pair, so it is turned away before the table is
    // touched.
    if (size > kMaxBytes) {
      return;
    }
    const core::MutexLock lock(mu_);
    // With 3 MiB held, a pair of 2 MiB would reach 5 MiB, so the table is emptied first and ends
    // up holding 2 MiB.
    if (bytes_ + size > kMaxBytes) {
      compact_.clear();
      bytes_ = 0;
    }
    // Two threads can miss the same text and both store it; the second emplace inserts nothing,
    // and its size must not be counted again.
    if (compact_.emplace(std::string(text), compact).second) {
      bytes_ += size;
    }
  }

 private:
  // Together with std::equal_to<>, is_transparent lets find take a string_view without building a
  // std::string for each look-up.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  core::Mutex mu_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> compact_ TARVO_GUARDED_BY(mu_);
  // Sum of key and value sizes in compact_; it has to change together with the table.
  std::size_t bytes_ TARVO_GUARDED_BY(mu_) = 0;
};

// The static is initialised once even when threads race, and is never destroyed, so calls during
// process exit still find it.
CompactCache& Compacted() {
  static auto* cache = new CompactCache();  // lives as long as the process
  return *cache;
}

}  // namespace

Result<std::string> CompactJSON(std::string_view text) {
  if (auto known = Compacted().Find(text)) {
    return std::move(*known);
  }
  // Parsing only checks the text; its result is dropped and Compact works on the original
  // characters. No lock is held meanwhile.
  if (auto parsed = canonical_json::Parse(text); !parsed) {
    return Fail("{}", parsed.error().what());
  }
  std::string compact = canonical_json::Compact(text);
  Compacted().Store(text, compact);
  return compact;
}

// The cast to unsigned char avoids sign extension: a byte 0xE9 in a signed char would otherwise
// flip the upper 56 bits too. The product wraps modulo 2^64.
void StructHash::Bytes(std::string_view bytes) {
  for (const char c : bytes) {
    h_ ^= static_cast<unsigned char>(c);
    h_ *= 1099511628211ULL;
  }
}

// Shifting fixes the order to lowest byte first on any host: 258 is hashed as 2, 1 and six zero
// bytes.
StructHash& StructHash::Add(std::uint64_t field) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<char>((field >> (8 * i)) & 0xff);
  }
  Bytes(std::string_view(bytes, sizeof bytes));
  return *this;
}

// The length keeps "ab", "c" apart from "a", "bc": the first is hashed as 2, ab, 1, c and the
// second as 1, a, 2, bc.
StructHash& StructHash::Add(std::string_view field) {
  Add(static_cast<std::uint64_t>(field.size()));
  Bytes(field);
  return *this;
}

std::string StructHash::Hex() const { return fmt::format("{:x}", h_); }

bool MatchNamePattern(std::string_view pattern, std::string_view name) {
  // The classic greedy wildcard match: on a mismatch, let the latest "*"
  // take one more character. Linear in practice, never exponential.
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_n = 0;
  while (n < name.size()) {
    // Tested before the literal comparison, so that a "*" in the name cannot use up the pattern's
    // "*" as an ordinary character.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_n = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  // Stars left at the end match an empty run, so "a*" accepts "a".
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

std::string QueryPath(const types::TreelikeQuery& query) {
  if (query.Data == nullptr || !query.Data->is_object()) {
    return "";
  }
  auto it = query.Data->find("path");
  // The type test comes before get, so {"path": 5} gives an empty text instead of an exception.
  return it != query.Data->end() && it->is_string() ? it->get<std::string>() : "";
}

bool QueryShowHidden(const types::TreelikeQuery& query) {
  if (query.Data == nullptr || !query.Data->is_object()) {
    return false;
  }
  auto it = query.Data->find("showHidden");
  // The number 1 and the text "true" are not booleans and count as false.
  return it != query.Data->end() && it->is_boolean() && it->get<bool>();
}

Result<types::TreelikeQuery> ListingQuery(std::string_view payload) {
  if (payload.empty()) {
    return types::TreelikeQuery{};
  }
  auto parsed = canonical_json::Parse(payload);
  if (!parsed) {
    return Fail("{}", parsed.error().what());
  }
  try {
    const auto& request = *parsed;
    // A JSON null is accepted like an empty payload, in line with the "null" type in the request
    // schemas below.
    if (request.is_null()) {
      return types::TreelikeQuery{};
    }
    if (!request.is_object()) {
      return Fail("request is not an object");
    }
    auto it = request.find("query");
    if (it == request.end() || it->is_null()) {
      return types::TreelikeQuery{};
    }
    if (!it->is_object()) {
      return Fail("query is not an object");
    }
    // The conversion can throw on members of the wrong type; the handler below turns that into an
    // error.
    return it->get<types::TreelikeQuery>();
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

void ServeListing(const Context& ctx, const std::shared_ptr<types::CallableRequest>& request,
                  const types::CallableResponseQueue& responses,
                  const std::function<Result<std::string>(const types::TreelikeQuery&)>& list) {
  const std::string tx_id = request ? request->TxID() : std::string();
  auto query = ListingQuery(request ? request->Payload() : std::string());
  // list runs only for a readable query. The parser's own message is replaced by the fixed text,
  // and a null request counts as an empty payload.
  SendListingResponse(ctx, tx_id, query ? list(*query) : Fail("failed to unmarshal request"), responses);
}

Result<std::string> TelemetryListing(const types::SourceDefinitionMap& definitions) {
  // Starting from an explicit object makes an empty map come out as {} and not as null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, definition] : definitions) {
    if (definition != nullptr) {
      out[name] = SourceDefinitionJSON(*definition);
    }
  }
  auto text = transform::WriteOrderedJSON(out);
  if (!text) {
    return Fail("failed to marshal telemetry definitions to JSON");
  }
  return text;
}

Result<bool> HiddenSchema(std::string_view schema) {
  auto parsed = canonical_json::Parse(schema);
  if (!parsed) {
    return Fail("{}", parsed.error().what());
  }
  try {
    const auto& doc = *parsed;
    if (!doc.is_object()) {
      // A valid schema need not be an object: the text true is JSON, has no members and so counts
      // as not hidden.
      return false;
    }
    auto it = doc.find("hidden");
    return it != doc.end() && it->is_boolean() && it->get<bool>();
  } catch (const nlohmann::json::exception& e) {
    return Fail("{}", e.what());
  }
}

namespace {

using OJson = nlohmann::ordered_json;

// {"type": ["object", "null"], ...} of the listing requests: the tree-like
// query under "query".
OJson QueryProperties() {
  OJson query_props;
  query_props["type"] = OJson{{"type", "integer"}};
  query_props["data"] = OJson{{"type", "object"}};
  OJson query;
  query["type"] = "object";
  query["properties"] = std::move(query_props);
  OJson props;
  props["query"] = std::move(query);
  return props;
}

std::string Write(const OJson& doc) {
  auto text = transform::WriteOrderedJSON(doc);
  return text ? *text : std::string();
}

// Members are written in insertion order, so "$id" and "$schema" lead the text. Root "arm1" and
// name "getServices" give "/arm1/getServices".
OJson Head(std::string_view root, std::string_view name) {
  OJson doc;
  doc["$id"] = fmt::format("/{}/{}", root, name);
  doc["$schema"] = std::string(schema::kDraft07);
  return doc;
}

}  // namespace

types::CallableImp GetTelemetryImp(std::string_view root, types::CallableHandler handler) {
  OJson request = Head(root, "getTelemetry");
  // This is the member HiddenSchema looks for.
  request["hidden"] = true;
  request["type"] = OJson::array({"object", "null"});
  request["properties"] = QueryProperties();
  OJson response = Head(root, "getTelemetry");
  response["type"] = "array";
  response["items"] = OJson{{"type", "object"}};
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {Write(request), Write(response)};
  return types::CallableImp{std::move(definition), std::move(handler)};
}

// The response here is one object, while that of getTelemetry is an array. Reordering the
// assignments would change the schema text.
types::CallableImp GetServicesImp(std::string_view root, types::CallableHandler handler) {
  OJson request = Head(root, "getServices");
  request["type"] = OJson::array({"object", "null"});
  request["hidden"] = true;
  request["properties"] = QueryProperties();
  OJson response = Head(root, "getServices");
  response["type"] = OJson::array({"object"});
  response["properties"] = OJson::object();
  auto definition = std::make_shared<types::CallableDefinition>();
  definition->Schema = {Write(request), Write(response)};
  return types::CallableImp{std::move(definition), std::move(handler)};
}

nlohmann::ordered_json SourceDefinitionJSON(types::SourceDefinition& definition) {
  OJson j;
  j["schema"] = definition.Schema();
  j["hasChildren"] = definition.HasChildren();
  const auto parent = definition.Parent();
  // An empty parent is written as null, so readers can tell a source without a parent.
  j["parent"] = parent.empty() ? OJson(nullptr) : OJson(parent);
  j["hash"] = definition.Hash();
  return j;
}

void SendListingResponse(const Context& ctx, const std::string& tx_id, Result<std::string> payload,
                         const types::CallableResponseQueue& responses) {
  types::CallableResponse response;
  response.TxID = tx_id;
  response.Created = time::Now();
  if (payload) {
    response.Status = types::CallableStatusSuccess;
    response.Payload = std::move(*payload);
  } else {
    response.Status = types::CallableStatusFailed;
    response.Msg = payload.error().what();
  }
  // The response has to be sent before the queue is closed.
  responses->send(ctx, std::move(response));
  responses->close();
}

}  // namespace tarvo::embedded_types::internal
