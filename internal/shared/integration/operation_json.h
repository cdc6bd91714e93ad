// JSON parameters and results of operations (operation.h): a request body
// decoded into a record, a result written as its JSON text. This header
// brings the JSON library.
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "corelib/core/error.h"

namespace tarvo::integration {

// The payload read as JSON (nesting bounded before parsing) into a new P by
// its from_json; a failure reads "failed to unmarshal request: <the reader's
// or the record's message>".
template <class P>
Result<P> DecodeJson(std::string_view payload) {
  auto tree = canonical_json::Parse(payload);
  if (!tree) {
    return Fail(std::move(tree.error()), "failed to unmarshal request");
  }
  try {
    return tree->get<P>();
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error(e.what()), "failed to unmarshal request");
  }
}

// The compact JSON text of any value with a JSON form, as the JSON library
// writes it, or "json: <the library's message>" (a string that is not UTF-8).
// A record whose readers expect its members in a fixed order gives that form
// with an OrderedForm(const T&) returning an nlohmann::ordered_json, found by
// argument-dependent lookup; its text is then that form's.
template <class T>
Result<std::string> EncodeJson(const T& value) {
  try {
    if constexpr (requires(const T& v) {
                    { OrderedForm(v) } -> std::same_as<nlohmann::ordered_json>;
                  }) {
      return OrderedForm(value).dump();
    } else {
      return nlohmann::json(value).dump();
    }
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: {}", e.what());
  }
}

}  // namespace tarvo::integration
