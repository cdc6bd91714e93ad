// JSON text of flow values, and the message dictionary of a telemetry
// message.
//
// Writing: lists as arrays (an absent list as null), dictionaries as objects
// with their keys in ascending byte order (absent: null), records as objects
// with their keys in declared order, text with "<", ">" and "&" written as
// \u003c \u003e \u0026 and invalid UTF-8 as U+FFFD, integers in decimal,
// floats with the fewest digits that read back at their own precision (plain
// unless the magnitude is below 1e-6 or at least 1e21), bytes as padded
// standard base64, times as RFC 3339 with the fraction that is not zero.
// NaN, infinities and opaque values without a JSON form are errors.
//
// Reading (ReadGenericJSON): the text must hold exactly one JSON value and
// is refused before parsing when nested deeper than the CBOR codec's bound;
// objects become "map[string]interface{}", arrays "[]interface{}", numbers
// "float64", strings "string", true and false "bool", null the absent value.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::types {

// The JSON text of a value (compact). A "Duration" nested in a list or a
// dictionary is its count of nanoseconds.
Result<std::string> ToJSONText(const Value& value);

// The JSON text of one value of an opaque type, for types whose record is
// defined above this library (a mission report). Registered once, before the
// first value of the type is made; later registrations of a type replace the
// earlier one.
using OpaqueJSONWriter = std::function<Result<std::string>(const void* value)>;
void RegisterOpaqueJSON(Type type, OpaqueJSONWriter writer);

// One JSON value read into its generic form.
Result<Value> ReadGenericJSON(std::string_view text);

// The dictionary a telemetry message is written as: "created" (a time),
// "endpoints" ([]string), "meta" (map[string]string) and "payload" (the
// payload's value in its generic form; absent for a message without one, or
// whose payload cannot be decoded).
Value MessageDictionary(const tarvo::types::TelemetryMessage& message);

// Opaque types of the message dictionary: a point in time (written as RFC
// 3339) and a byte string (written as base64, shown as a list of byte values).
Type TimeType();
Type BytesType();

}  // namespace tarvo::flow::types
