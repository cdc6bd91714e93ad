// util.format over raw script values, for the libraries built on it.
#pragma once

#include <string>
#include <string_view>

#include "nodeshim/vm/jsapi.h"

namespace tarvo::util {

// Writes the formatted text into out; false with a pending exception when a
// conversion or JSON.stringify throws.
bool FormatValues(JSContext* cx, std::string* out, std::string_view format, const JS::HandleValueArray& values);

}  // namespace tarvo::util
