// Reading the members of a DJI record's JSON object into typed fields, as
// the managers' parsers do: an absent or null member leaves its field at the
// zero value; a member of the wrong type fails with its key named; an
// enumeration's number is looked up in its table of texts.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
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

// The throwing form, for decoders that read a whole record inside one try
// block: a member read as T when present and not null; a member of the wrong
// kind throws the decoder's type error, a fraction where a whole number
// belongs too.
template <class T>
void Read(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) {
    return;
  }
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (!it->is_number_integer()) {
      throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" must be a whole number", &*it);
    }
  }
  out = it->get<T>();
}

}  // namespace tarvo::dji::fields
