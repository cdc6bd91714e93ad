// Reading the members of a DJI record's JSON object into typed fields, as
// the managers' parsers do: an absent or null member leaves its field at the
// zero value; a member of the wrong type fails with its key named; an
// enumeration's number is looked up in its table of texts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::dji::fields {

inline Result<std::string> Text(const nlohmann::json& v) {
  if (!v.is_string()) {
    return Fail("expected a string, got {}", v.dump());
  }
  return v.get<std::string>();
}

inline Result<std::int64_t> Integer(const nlohmann::json& v) {
  if (!v.is_number_integer() ||
      (v.is_number_unsigned() && v.get<std::uint64_t>() > std::numeric_limits<std::int64_t>::max())) {
    return Fail("expected an integer, got {}", v.dump());
  }
  return v.get<std::int64_t>();
}

inline Result<double> Real(const nlohmann::json& v) {
  if (!v.is_number()) {
    return Fail("expected a number, got {}", v.dump());
  }
  return v.get<double>();
}

// The text of the number in texts (indexed from 0); another integer fails
// with the fault.
inline Result<std::string> EnumText(const nlohmann::json& v, const std::vector<std::string_view>& texts,
                                    const ErrorKind& fault) {
  const auto number = Integer(v);
  if (!number) {
    return Fail(number.error());
  }
  if (*number < 0 || *number >= static_cast<std::int64_t>(texts.size())) {
    return Fail(Error(fault));
  }
  return std::string(texts[static_cast<std::size_t>(*number)]);
}

// Reads the member through read into out.
template <class T, class Read>
Status Member(const nlohmann::json& object, const char* key, T& out, Read read) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    return Ok();
  }
  auto value = read(*it);
  if (!value) {
    return Fail(value.error(), "\"{}\"", key);
  }
  out = std::move(*value);
  return Ok();
}

}  // namespace tarvo::dji::fields
