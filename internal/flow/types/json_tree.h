// The JSON-tree side of the flow value conversions, for the converter's own
// sources: this header brings the JSON library in, so it stays out of every
// header that others include.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "corelib/core/error.h"
#include "internal/flow/types/value.h"

namespace tarvo::flow::types {

// Parses exactly one JSON value (white space around it allowed), refusing
// text nested deeper than the CBOR codec's bound before it parses. Numbers
// keep the JSON library's integer and float forms.
Result<nlohmann::json> ParseJSONText(std::string_view text);

// The generic form of a tree (see ReadGenericJSON); integers become
// "float64" like every other number. Fails for numbers that are not finite.
Result<Value> GenericFromTree(const nlohmann::json& tree);

// The generic form of a payload tree: objects, arrays, text, booleans as
// above, but integers keep their integer kind ("int64", or "uint64" above its
// range), as the payload codecs decode them.
Value PayloadTreeToValue(const nlohmann::json& tree);

// The decoders' error for a member whose value j is not of the field's type:
// "json: cannot unmarshal <kind> into field <field> of type <type>", the
// kind being "object", "array", "string", "bool", "number" or "null".
Error FieldTypeError(const nlohmann::json& j, std::string_view field, std::string_view type);

}  // namespace tarvo::flow::types
