// Reading the platform's JSON answers into records: member names are matched
// without regard to letter case (a later match wins), unknown members are
// ignored, and a member of the wrong kind is an error.
//
// Include only where answers are decoded: it brings nlohmann/json.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::clientkit::user {

// The member of an object whose name equals key without regard to ASCII
// letter case; null when there is none (or doc is not an object).
const nlohmann::json* FindMember(const nlohmann::json& doc, std::string_view key);

// The text of the member; empty when it is absent or null. Fails with "json:
// cannot unmarshal <kind> into field <key> of type string" for other kinds.
Result<std::string> StringMember(const nlohmann::json& doc, std::string_view key);

// StringMember of each named member into its field, in order; the first
// failure.
Status StringMembers(const nlohmann::json& doc,
                     std::initializer_list<std::pair<std::string_view, std::string*>> fields);

// The text parsed as JSON; fails with the parser's message.
Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace tarvo::clientkit::user
