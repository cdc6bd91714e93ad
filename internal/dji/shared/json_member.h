// Members of the JSON objects the platform sends in requests, found as the
// platform's own reader finds them: by name in any letter case.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/strings/strings.h"

namespace tarvo::dji::shared {

// The member of an object whose name matches the key in any letter case, or
// null; an exact match wins.
inline const nlohmann::json* FoldedMember(const nlohmann::json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) {
    return &*it;
  }
  for (const auto& [name, value] : object.items()) {
    if (strings::EqualFold(name, key)) {
      return &value;
    }
  }
  return nullptr;
}

// Reads the member found as FoldedMember finds it into out, leaving out as it
// is when the member is absent or null.
template <class T>
void ReadFolded(const nlohmann::json& object, std::string_view key, T& out) {
  if (const nlohmann::json* m = FoldedMember(object, key); m != nullptr && !m->is_null()) {
    out = m->get<T>();
  }
}

}  // namespace tarvo::dji::shared
