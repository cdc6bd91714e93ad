// The value tree of a configuration group and the readings both backends
// share: keys of member names joined by ".", lookup, merging writes, and the
// default text form of a value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::config::backend::tree {

using json = nlohmann::json;

// The member names of a key; none for the empty key.
std::vector<std::string> SplitKey(std::string_view key);

// The value at the key, or null when a member on the way is missing or is
// not an object. The empty key gives the root itself.
const json* Find(const json& root, std::string_view key);

// Merges src into dst: when both are objects, member by member (recursively);
// otherwise src replaces dst.
void Merge(json& dst, const json& src);

// Puts value at the key. Missing members on the way become empty objects and
// members on the way that are not objects are replaced by empty objects. With
// merge, an object written over an object is merged into it; otherwise the
// value replaces what was there. The empty key writes the root, and only an
// object: another value leaves the root alone.
void Put(json& root, std::string_view key, json value, bool merge);

// Removes the value at the key; the empty key empties the root.
void Erase(json& root, std::string_view key);

// The plain printing of a value: texts unchanged, booleans "true"/"false",
// integers in decimal, floating-point numbers as the shortest decimal that
// reads back the same (exponent form, "1e+06", when the decimal exponent is
// below -4 or at least 6), null as the empty text, lists and objects as
// compact JSON text.
std::string DefaultText(const json& value);

// The whole text read as a decimal number ("12", "-1.5", "1e3"); nothing when
// the text is not one.
std::optional<double> ParseDecimal(std::string_view text);

// The whole text read as a decimal integer ("-12"); nothing otherwise.
std::optional<long long> ParseInteger(std::string_view text);

// The number truncated toward zero when it fits a 64-bit integer.
std::optional<long long> Truncate(double value);

}  // namespace tarvo::config::backend::tree
