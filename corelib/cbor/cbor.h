// CBOR (RFC 8949) for the agent's generic values.
//
// The generic form of a decoded value is an nlohmann::json tree: maps with
// text keys, arrays, text, signed and unsigned 64-bit integers, doubles,
// booleans, null, and byte strings (the tree's binary type).
//
//   EncodeCanonical: the core deterministic encoding (shortest heads, definite
//                    lengths, map keys ordered bytewise by their encoded form,
//                    floats in the shortest of 16/32/64 bits that holds the
//                    value exactly, every NaN as f9 7e 00). Equal trees give
//                    equal bytes, which is what content hashes need.
//   Encode:          plain CBOR, definite lengths, no ordering promise.
//   Decode:          the generic form of one data item; tags are dropped
//                    (the tagged content is kept).
//   IsWellFormed:    whether bytes are exactly one well-formed data item.
//
// Decoding and validation take untrusted input: they never read past the end
// and refuse nesting deeper than kMaxNestingDepth (arrays, maps and tags each
// count one level), so a hostile item cannot exhaust the stack of the code
// that later walks the tree.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "corelib/core/error.h"

namespace tarvo::cbor {

inline constexpr std::size_t kMaxNestingDepth = 512;

// The core deterministic encoding of value. Fails for a discarded value and
// for a tree nested deeper than kMaxNestingDepth. A byte string whose subtype
// is set is written as that tag around the byte string.
Result<std::string> EncodeCanonical(const nlohmann::json& value);

// Plain CBOR of value (definite lengths; map keys in the tree's order).
Result<std::string> Encode(const nlohmann::json& value);

// The generic form of the single data item in bytes. Fails for bytes that are
// not exactly one well-formed item, for items the generic form cannot hold
// (maps with non-text keys, simple values other than false/true/null,
// undefined, negative integers below -2^63), and for nesting deeper than
// kMaxNestingDepth.
Result<nlohmann::json> Decode(std::string_view bytes);

// Ok when bytes hold exactly one well-formed CBOR data item (RFC 8949
// appendix C) with nothing after it and nesting no deeper than max_depth;
// otherwise an error that says what is wrong and at which offset.
Status CheckWellFormed(std::string_view bytes, std::size_t max_depth = kMaxNestingDepth);

inline bool IsWellFormed(std::string_view bytes) { return CheckWellFormed(bytes).has_value(); }

}  // namespace tarvo::cbor
