/*
 * Looks up members of parsed JSON answers and turns them into text, reporting a wrong kind as an
 * error and not as an exception. The lookup feeds the single-member reader, which in turn feeds
 * the reader of several fields.
 */
#include "clientkit/auth/user/decode.h"

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/strings/strings.h"

namespace tarvo::clientkit::user {

const nlohmann::json* FindMember(const nlohmann::json& doc, std::string_view key) {
  if (!doc.is_object()) {
    return nullptr;
  }
  // An exact spelling wins over any other casing. Otherwise the loop keeps the last match in the
  // object's own order, which is sorted by key: for "token", a member "Token" beats "TOKEN".
  if (auto exact = doc.find(key); exact != doc.end()) {
    return &*exact;
  }
  const nlohmann::json* found = nullptr;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (strings::EqualFold(it.key(), key)) {
      found = &it.value();
    }
  }
  return found;
}

Result<std::string> StringMember(const nlohmann::json& doc, std::string_view key) {
  const nlohmann::json* member = FindMember(doc, key);
  if (member == nullptr || member->is_null()) {
    return std::string();
  }
  if (!member->is_string()) {
    return Fail("json: cannot unmarshal {} into field {} of type string", member->type_name(), key);
  }
  return member->get<std::string>();
}

Status StringMembers(const nlohmann::json& doc,
                     std::initializer_list<std::pair<std::string_view, std::string*>> fields) {
  // Fields before the failing one have already been overwritten, while the failing one and those
  // after it keep their old values.
  for (const auto& [key, field] : fields) {
    auto text = StringMember(doc, key);
    if (!text) {
      return Fail(std::move(text.error()));
    }
    *field = std::move(*text);
  }
  return Ok();
}

Result<nlohmann::json> ParseJSON(std::string_view text) { return canonical_json::Parse(text); }

}  // namespace tarvo::clientkit::user
