// JSON parameters and results of service callbacks, and MarshalRaw, for the
// managers' sources (this header brings the JSON library).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corelib/canonical-json/canonical_json.h"
#include "internal/dji/shared/service_callback.h"

namespace tarvo::dji::shared {

// The JSON text of any value with a JSON form, or the encoder's error. A
// record whose readers expect its members in a fixed order gives that form
// with an OrderedForm(const T&) returning an nlohmann::ordered_json, found
// by argument-dependent lookup; its text is then that form's.
template <class T>
Result<std::string> MarshalRaw(const T& value) {
  try {
    if constexpr (requires(const T& v) {
                    { OrderedForm(v) } -> std::same_as<nlohmann::ordered_json>;
                  }) {
      return OrderedForm(value).dump();
    }
    return nlohmann::json(value).dump();
  } catch (const nlohmann::json::exception& e) {
    return Fail("json: {}", e.what());
  }
}

// Decodes the payload as JSON (nesting bounded before parsing) into a new P;
// a failure reads "failed to unmarshal request: <decoder's message>".
template <class P>
Decoder<P> JsonDecoder() {
  return [](std::string_view payload) -> Result<P> {
    auto tree = canonical_json::Parse(payload);
    if (!tree) {
      return Fail(std::move(tree.error()), "failed to unmarshal request");
    }
    try {
      return tree->get<P>();
    } catch (const nlohmann::json::exception& e) {
      return Fail(Error(e.what()), "failed to unmarshal request");
    }
  };
}

// Encodes the result as its JSON text.
template <class R>
Encoder<R> JsonEncoder() {
  return [](const R& result) { return MarshalRaw(result); };
}

}  // namespace tarvo::dji::shared
