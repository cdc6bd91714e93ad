/*
 * Wraps scope symbols as opaque flow values and unwraps them again, and checks the target and
 * result list of a native function.
 */
#include "internal/flow/providers/native_function.h"

#include <utility>

namespace tarvo::flow::providers {

types::Type SymbolType() {
  static const types::Type type = types::NewOpaqueType("Symbol", "interface");
  return type;
}

types::Value SymbolValue(types::SymbolPtr symbol) {
  if (symbol == nullptr) {
    return {};
  }
  return types::Value::OfOpaque(SymbolType(), std::make_shared<const types::SymbolPtr>(std::move(symbol)));
}

types::SymbolPtr SymbolFromValue(const types::Value& value) {
  auto held = value.opaque<types::SymbolPtr>(SymbolType());
  return held == nullptr ? nullptr : *held;
}

Status CheckNativeFunction(const NativeFunction& fn) { return CheckNativeFunction(fn, "nv"); }

Status CheckNativeFunction(const NativeFunction& fn, const char* tag) {
  if (!fn.target) {
    return Fail("{}; target not a function", tag);
  }
  // A missing result list counts as no results.
  const std::size_t results = fn.Out ? fn.Out->size() : 0;
  if (results > 2) {
    return Fail("{}; too many return values", tag);
  }
  // Only the second of two results must be the error; a single result may be of any type, and is
  // not looked at here.
  if (results == 2 && !((*fn.Out)[1] == ErrorType())) {
    return Fail("{}; return value does not contain an error type", tag);
  }
  return Ok();
}

}  // namespace tarvo::flow::providers
