// Pieces shared by the schema values and the schema documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"

namespace tarvo::schema::internal {

// The value as a JSON reader gives it back after it was written: every number
// a double, every string and name valid UTF-8. False when some value has no
// JSON form.
bool Normalize(const nlohmann::json& value, nlohmann::json& out);

// {"$id": id, "$schema": kDraft07} and, when given, "hidden".
nlohmann::json Document(std::string_view id, const std::optional<bool>& hidden);

// The canonical text of a document made of Document and rendered members.
std::string Canonical(const nlohmann::json& doc, const canonical_json::Options& options);

}  // namespace tarvo::schema::internal
