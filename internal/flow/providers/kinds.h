// The flow kind table and the one converter between flow value kinds.
//
// KindTypesMapping names the 32 kinds as flow manifests and visual-script
// graphs write them ("int8", "[]string", "map[string]interface{}",
// "Duration", "interface{}", ...; case-sensitive). ConversionAvailable
// answers from the kinds alone whether the converter has a rule for a pair;
// ConvertValueToSignatureType applies it to one value.
//
// Defined results where a plain cast would be undefined:
//  - integer to integer keeps the low bits (two's complement);
//  - a float to an integer kind drops the fraction and saturates: values
//    below the kind's range give its minimum, above it its maximum, NaN 0;
//  - float64 to float32 rounds, and gives an infinity of the same sign
//    beyond the single-precision range;
//  - a number to "Duration" counts milliseconds and multiplies in unsigned
//    64-bit arithmetic, so an overflow wraps around instead of failing.
//
// A failure is "convert; no conversion found for input value (%v) with src
// type (%v) to dst type (%v)", wrapped around the reader's or writer's error
// where one failed (the cause stays reachable through Error::cause()).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::providers {

using types::Kind;
using types::Type;
using types::Value;

// Kind name to kind; built once, read-only afterwards.
const std::map<std::string, Type, std::less<>>& KindTypesMapping();
// The kind of a name, or an invalid Type when the table has none.
Type KindByName(std::string_view name);

// The ten number kinds.
bool IsNumber(const Type& type);
// "string" only.
bool IsString(const Type& type);
// Whether values of the first kind convert to the second. Types outside the
// kind table, and invalid types, give false.
bool ConversionAvailable(const Type& from, const Type& to);

// The value converted to target. ctx carries the dependency registry, where
// the URI builder is found when text becomes a "TarvoURI".
Result<Value> ConvertValueToSignatureType(const Context& ctx, const Value& value, const Type& target);

// The error text of a failed conversion, without a cause.
std::string NoConversionText(const Value& value, const Type& target);

}  // namespace tarvo::flow::providers
