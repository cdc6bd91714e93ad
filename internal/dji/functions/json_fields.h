// Reading the members of a DJI record's JSON object into typed fields, as
// the managers' parsers do: an absent or null member leaves its field at the
// zero value; a member of the wrong type fails with its key named; an
// enumeration's number is looked up in its table of texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/dji/shared/whole_number.h"

namespace tarvo::dji::fields {

inline Result<std::string> Text(const nlohmann::json& v) {
  if (!v.is_string()) {
    return Fail("expected a string, got {}", v.dump());
  }
  return v.get<std::string>();
}

// A whole number written as one (a float, even 3.0, is no integer here),
// within the 64-bit range.
inline Result<std::int64_t> Integer(const nlohmann::json& v) {
  if (!v.is_number_integer()) {
    return Fail("expected an integer, got {}", v.dump());
  }
  return shared::WholeNumber<std::int64_t>(v);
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
// kind throws the decoder's type error, and so does a number written as a
// float where a whole number belongs, or one beyond the range of T (read
// through the one checked conversion, never cut to T's width).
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
    auto whole = shared::WholeNumber<T>(*it);
    if (!whole) {
      throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\": " + whole.error().what(),
                                               &*it);
    }
    out = *whole;
  } else {
    out = it->get<T>();
  }
}

}  // namespace tarvo::dji::fields
