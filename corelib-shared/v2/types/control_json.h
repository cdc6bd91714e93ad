#pragma once
// JSON forms of the control and callable types.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "corelib-shared/v2/types/control.h"

namespace tarvo::types {

// {"endpoint", "payload", "txid", "meta", "created"}, in this order: the
// endpoint's JSON form (null for a request without endpoint), the payload in
// standard base64, the metadata object and the creation time in RFC 3339
// with nanoseconds.
nlohmann::ordered_json CallableRequestToJSON(const CallableRequest& request);

// {"schema": {"request", "response"}, "children", "hash"}; no children are
// written as null.
void to_json(nlohmann::json& j, const CallableSchema& schema);
void from_json(const nlohmann::json& j, CallableSchema& schema);
void to_json(nlohmann::json& j, const CallableDefinition& definition);
void from_json(const nlohmann::json& j, CallableDefinition& definition);

// {"type", "data"}; a null "data" reads as no data.
void to_json(nlohmann::json& j, const TreelikeQuery& query);
void from_json(const nlohmann::json& j, TreelikeQuery& query);

namespace internal {
// Standard base64 with padding.
std::string EncodeBase64(std::string_view bytes);
// Fails with "illegal base64 data at input byte N" on malformed input.
Result<std::string> DecodeBase64(std::string_view text);
}  // namespace internal

}  // namespace tarvo::types
