/*
 * Compares whole addresses, so a row fixes the order, escaping and number formatting of the query
 * at once. Rows pass a map of typed values to addQueryParamsToAddress; the second test calls the
 * encoder directly with lists that are already text.
 */
#include "internal/http-api/requests/query.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::http_api::requests {
namespace {

using nlohmann::json;

TEST(Query, AddsValuesByTheirKind) {
  struct Case {
    std::string name;
    std::string address;
    QueryValues values;
    std::string want;
  };
  // Plain and JSON values differ on purpose in these rows: a typed list repeats its name
  // ("i=3&i=1&i=2"), while a JSON list becomes one encoded text. Null adds nothing by itself but
  // is kept inside an object. A non-empty map rewrites the query even if nothing is added, so
  // "b=%41&a=1" turns into "a=1&b=A"; only the empty map leaves "%7e" alone. Infinity inside a
  // list drops the parameter, whereas a bare NaN is written as "NaN".
  const std::vector<Case> cases = {
      {"empty map keeps a non-canonical address", "HTTP://h//p?z=1&a=%7e", {}, "HTTP://h//p?z=1&a=%7e"},
      {"unparsable address", "http://h/p q\x01", {{"a", std::string("1")}}, "http://h/p q\x01"},
      {"existing value first, names sorted, blank and slash", "http://h/p?b=2",
       {{"a", std::string("x y/z")}, {"b", std::int64_t{3}}}, "http://h/p?a=x+y/z&b=2&b=3"},
      {"slash in a name stays escaped", "http://h/p", {{"a/b", std::string("c/d")}}, "http://h/p?a%2Fb=c/d"},
      {"empty string", "http://h/p", {{"a", std::string()}}, "http://h/p?a="},
      {"null alone re-encodes the query", "http://h/p?b=%41&a=1", {{"n", json(nullptr)}, {"m", std::monostate{}}},
       "http://h/p?a=1&b=A"},
      {"boolean", "http://h/p", {{"t", json(true)}, {"f", false}}, "http://h/p?f=false&t=true"},
      {"mixed JSON list", "http://h/p", {{"l", json::parse(R"([1,"a"])")}}, "http://h/p?l=%5B1%2C%22a%22%5D"},
      {"JSON list of strings is one JSON text", "http://h/p", {{"l", json::parse(R"(["a","b"])")}},
       "http://h/p?l=%5B%22a%22%2C%22b%22%5D"},
      {"JSON object, members sorted", "http://h/p", {{"o", json::parse(R"({"z":1,"a":"<"})")}},
       "http://h/p?o=%7B%22a%22%3A%22%5Cu003c%22%2C%22z%22%3A1%7D"},
      {"JSON numbers", "http://h/p", {{"a", json(1000000.0)}, {"b", json(3)}, {"c", json(0.00001)}, {"d", json(1.5)}},
       "http://h/p?a=1e%2B06&b=3&c=1e-05&d=1.5"},
      {"typed numbers", "http://h/p",
       {{"i", std::int64_t{-12}}, {"u", std::uint64_t{18446744073709551615ULL}}, {"f", 0.1f}, {"d", 123456.0}},
       "http://h/p?d=123456&f=0.1&i=-12&u=18446744073709551615"},
      {"typed lists spread over the name", "http://h/p",
       {{"i", std::vector<std::int64_t>{3, 1, 2}}, {"s", std::vector<std::string>{"x", "y z"}},
        {"b", std::vector<std::uint8_t>{7, 255}}, {"f", std::vector<double>{1e21, 2.5}}},
       "http://h/p?b=7&b=255&f=1e%2B21&f=2.5&i=3&i=1&i=2&s=x&s=y+z"},
      {"value without a JSON form is left out", "http://h/p",
       {{"obj", json::parse(R"({"x": null})")}, {"inf", json::array({std::numeric_limits<double>::infinity()})},
        {"bytes", json::parse(R"(["\u00e9"])")}},
       "http://h/p?bytes=%5B%22%C3%A9%22%5D&obj=%7B%22x%22%3Anull%7D"},
      {"a float's default text, NaN too", "http://h/p", {{"n", json(std::numeric_limits<double>::quiet_NaN())}},
       "http://h/p?n=NaN"},
      {"user, port, fragment and escaped path kept", "http://u:p%40w@h:8080/a%20b/c?x=1#frag",
       {{"y", std::string("2")}}, "http://u:p%40w@h:8080/a%20b/c?x=1&y=2#frag"},
      {"relative reference", "/p", {{"a", std::string("1")}}, "/p?a=1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(addQueryParamsToAddress(c.address, c.values), c.want) << c.name;
  }
}

TEST(Query, EncodesSortedEscapedPairs) {
  // Names sort by byte, so "A" precedes "a b". The value "/%2F" shows the two kinds of slash: the
  // real one stays, and the percent sign of the other is escaped to give "/%252F". The name "e"
  // has no values and leaves no trace, not even a separator.
  const url::Values values = {{"b", {"2", "1"}}, {"a b", {"~-_.!*'()"}}, {"A", {"/%2F"}}, {"e", {}}};
  EXPECT_EQ(encodeQueryValues(values), "A=/%252F&a+b=~-_.%21%2A%27%28%29&b=2&b=1");
  EXPECT_EQ(encodeQueryValues({}), "");
}

}  // namespace
}  // namespace tarvo::http_api::requests
