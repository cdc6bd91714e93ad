// What the host diagnostics component's services share: the request and
// response bodies of no value and of any value, and the closing of a call's
// channel when its handler returns.
#pragma once

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/services.h"

namespace tarvo::kinds::diag_host::service_parts {

inline const nlohmann::json kNull = {{"type", "null"}};
inline const nlohmann::json kAny = {
    {"type", nlohmann::json::array({"null", "boolean", "number", "integer", "string", "object", "array"})}};

struct CloseOnReturn {
  types::CallableResponseQueue responses;
  ~CloseOnReturn() { responses->close(); }
};

}  // namespace tarvo::kinds::diag_host::service_parts
