// A JSON document as the host value that scripts see: null, booleans,
// numbers, texts, arrays as lists and objects as maps, member for member.
// Binary values (from CBOR) become byte sequences. Integers beyond the signed
// 64-bit range become floats, as scripts would see them anyway.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "nodeshim/vm/host_value.h"

namespace tarvo::js {

vm::HostValue HostValueFromJson(const nlohmann::json& value);

}  // namespace tarvo::js
