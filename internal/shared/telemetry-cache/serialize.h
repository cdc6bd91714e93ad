// The stored form of one cached message: a CBOR array of exactly three
// elements, [payload, meta, created]:
//   payload  byte string, the payload encoded with the JSON codec; null when
//            the payload gives no bytes
//   meta     map of text to text; null when the message has no meta
//   created  the creation time in nanoseconds since the Unix epoch
// Definite lengths and the shortest form of every head. A message read back
// has no endpoints and a JSON-encoded payload.
#pragma once

#include <string>
#include <string_view>

#include "corelib-shared/v2/types/telemetry.h"
#include "corelib/core/error.h"

namespace tarvo::telemetry_cache {

Result<std::string> Serialize(const types::TelemetryMessagePtr& msg);
// Fails for anything but that array (trailing bytes included).
Result<types::TelemetryMessagePtr> Deserialize(std::string_view value);

}  // namespace tarvo::telemetry_cache
