// Query strings of request addresses, from loosely typed parameter values:
// the "query" object of a service call, or a subscription's extra query
// parameters.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corelib/url/url.h"

namespace tarvo::http_api::requests {

// One parameter value. A JSON value carries what a decoded call brings: a
// JSON string stays text, a number is written as a number, null adds
// nothing, and anything else (a boolean, a list, an object) goes as its
// compact JSON text.
using QueryValue =
    std::variant<std::monostate, std::string, bool, std::int64_t, std::uint64_t, float, double, std::vector<std::string>,
                 std::vector<std::int64_t>, std::vector<std::uint64_t>, std::vector<std::uint8_t>, std::vector<float>,
                 std::vector<double>, nlohmann::json>;

using QueryValues = std::map<std::string, QueryValue>;

// The address with the values added to its query: an empty map gives the
// address back byte for byte, and so does an address that is not a URL.
std::string addQueryParamsToAddress(std::string_view address, const QueryValues& values);

// The query without "?": names in byte order, each name's values in order,
// escaped as query components, with "/" left unescaped in values.
std::string encodeQueryValues(const url::Values& values);

}  // namespace tarvo::http_api::requests
