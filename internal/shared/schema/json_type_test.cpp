/*
 * Checks the JSON Schema documents that the builder types write, by comparing whole texts. Many
 * tests hand a table of cases to ExpectGenerated, which renders each schema through Gen and
 * compares it with the expected text once Doc has filled in "$schema". Because the comparison is
 * textual, member order, number format and escaping are checked too; members come out in byte
 * order of their names, so "$id" precedes "$schema" and "count" precedes "ok". Later tests cover
 * which state a builder shares with the value it was called on, what Copy separates, and how
 * schemas held by pointer behave.
 */
#include "internal/shared/schema/json_type.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/shared/schema/schema_test_util.h"

namespace tarvo::schema {
namespace {

using Json = nlohmann::json;

using testing::Doc;
using testing::kInf;
using testing::kNaN;

// The argument must hold a schema. An AnyJsonType made from a null pointer returns null from
// get(), which this call would dereference; NullSchemasAreNotStored therefore checks get()
// directly for that case.
std::string Gen(const AnyJsonType& t) { return t.get()->GenerateSchema("x", false); }

// Rows are filled by position, so the field order matters to each table below. Holding the schema
// as AnyJsonType lets one list mix strings, objects, unions and the other builder types.
struct Case {
  const char* name;
  AnyJsonType schema;
  std::string want;  // GenerateSchema("x", false), "@S" for "$schema"
};

// EXPECT rather than ASSERT lets the remaining rows run after a mismatch. The row's name is
// streamed because a failure reports the line of this loop, not that of the row.
void ExpectGenerated(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(Gen(c.schema), Doc(c.want)) << c.name;
  }
}

// What is left of a document when a part of it has no JSON form, such as NaN or infinity. The type
// and the valid keywords go as well, not just the value that could not be written.
const char* const kOnlyDocument = R"({"$id":"x",@S,"hidden":false})";

// String, bool, integer and number write their zero value as "default" even when none was set,
// while null has no default at all. In the last row 9223372036854775807 has 2^63 as its nearest
// double, whose shortest digits, 9223372036854776, are padded with zeros to 9223372036854776000.
TEST(JsonTypeTest, Scalars) {
  ExpectGenerated({
      {"zero string", JsonString(), R"({"$id":"x",@S,"default":"","hidden":false,"type":"string"})"},
      {"zero bool", JsonBool(), R"({"$id":"x",@S,"default":false,"hidden":false,"type":"boolean"})"},
      {"zero integer", JsonInt(), R"({"$id":"x",@S,"default":0,"hidden":false,"type":"integer"})"},
      {"zero number", JsonNum(), R"({"$id":"x",@S,"default":0,"hidden":false,"type":"number"})"},
      {"null", JsonNil(), R"({"$id":"x",@S,"hidden":false,"type":"null"})"},
      {"bool default", JsonBool().WithDefault(true), R"({"$id":"x",@S,"default":true,"hidden":false,"type":"boolean"})"},
      {"integer default", JsonInt().WithDefault(-3), R"({"$id":"x",@S,"default":-3,"hidden":false,"type":"integer"})"},
      {"string default", JsonString().WithDefault("a<b"),
       R"({"$id":"x",@S,"default":"a\u003cb","hidden":false,"type":"string"})"},
      // Numbers pass through doubles: beyond 2^53 they are rounded.
      {"largest integer default", JsonInt().WithDefault(std::numeric_limits<std::int64_t>::max()),
       R"({"$id":"x",@S,"default":9223372036854776000,"hidden":false,"type":"integer"})"},
  });
}

// Defaults are rounded to six decimals and lose trailing zeros: 1.23456789 gives 1.234568,
// 0.0000006 rounds up to 0.000001, 1e-7 falls to 0, and -12.0 is written as -12. A negative value
// that rounds to zero keeps its sign, so -4e-7 gives -0. Very large values use the exponent form.
TEST(JsonTypeTest, NumberDefaultsKeepSixDecimals) {
  struct NumCase {
    double value;
    std::string want;  // the text of "default"
  };
  const std::vector<NumCase> cases = {
      {1.23456789, "1.234568"}, {1e-7, "0"},    {-4e-7, "-0"},    {2.5, "2.5"},
      {0.0000006, "0.000001"}, {-12.0, "-12"}, {1e300, "1e+300"}, {123456.7890125, "123456.789012"},
  };
  for (const auto& c : cases) {
    // The expected number is spliced in as text. Comparing parsed values would accept 0 where -0
    // is wanted, since the two are equal as doubles.
    EXPECT_EQ(Gen(JsonNum().WithDefault(c.value)),
              Doc(R"({"$id":"x",@S,"default":)" + c.want + R"(,"hidden":false,"type":"number"})"))
        << c.value;
  }
  // For a number, a default without JSON form costs the document its type too. Unions and arrays
  // differ: a union leaves such a default out and an array writes an empty list, as their own
  // tests show.
  for (double bad : {kNaN, kInf, -kInf}) {
    EXPECT_EQ(Gen(JsonNum().WithDefault(bad)), Doc(kOnlyDocument)) << bad;
  }
}

// Setting a keyword twice keeps the last value, so "minimum" ends as 2. WithKeywords skips the
// reserved names one by one and still takes the rest of the map: "type" and "default" vanish while
// "format" and "maxLength" stay. "hidden" is not reserved, so the keyword wins over the flag
// passed to GenerateSchema.
TEST(JsonTypeTest, Keywords) {
  ExpectGenerated({
      {"added", JsonBool().WithKeyword("description", "on & off"),
       R"({"$id":"x",@S,"default":false,"description":"on \u0026 off","hidden":false,"type":"boolean"})"},
      {"replaced", JsonInt().WithKeyword("minimum", 1).WithKeyword("minimum", 2),
       R"({"$id":"x",@S,"default":0,"hidden":false,"minimum":2,"type":"integer"})"},
      {"structured value", JsonString().WithKeyword("examples", Json::array({"a", Json::object({{"b", nullptr}})})),
       R"({"$id":"x",@S,"default":"","examples":["a",{"b":null}],"hidden":false,"type":"string"})"},
      {"map skips reserved names",
       JsonString().WithKeywords({{"format", "date-time"}, {"type", "x"}, {"default", "y"}, {"maxLength", 5}}),
       R"({"$id":"x",@S,"default":"","format":"date-time","hidden":false,"maxLength":5,"type":"string"})"},
      {"content keywords", JsonString().WithContentMediaType("text/plain").WithContentEncoding("a").WithContentEncoding("base64"),
       R"({"$id":"x",@S,"contentEncoding":"base64","contentMediaType":"text/plain","default":"","hidden":false,"type":"string"})"},
      {"keyword named hidden", JsonBool().WithKeyword("hidden", true),
       R"({"$id":"x",@S,"default":false,"hidden":true,"type":"boolean"})"},
      {"large integers become doubles", JsonNum().WithKeyword("maximum", std::numeric_limits<std::uint64_t>::max()),
       R"({"$id":"x",@S,"default":0,"hidden":false,"maximum":18446744073709552000,"type":"number"})"},
  });
}

// A reserved name is ignored silently: the builder reports nothing and the document equals that of
// the bare type. For example, JsonInt with "type" set to "v" still says "type":"integer".
TEST(JsonTypeTest, ReservedKeywordsAreDropped) {
  const std::vector<std::string> common = {"$id", "$schema", "type", "default", "enum"};
  struct ReservedCase {
    const char* name;
    AnyJsonType base;
    // Number and array go through WithKeywords and the others through WithKeyword, so both ways of
    // setting a keyword are held to the same list of names.
    std::function<AnyJsonType(const std::string&)> with;  // base with the keyword set to "v"
    const char* extra;                                    // reserved for this type only
  };
  const std::vector<ReservedCase> cases = {
      {"bool", JsonBool(), [](const std::string& k) { return JsonBool().WithKeyword(k, "v"); }, nullptr},
      {"integer", JsonInt(), [](const std::string& k) { return JsonInt().WithKeyword(k, "v"); }, nullptr},
      {"number", JsonNum(), [](const std::string& k) { return JsonNum().WithKeywords({{k, "v"}}); }, nullptr},
      {"string", JsonString(), [](const std::string& k) { return JsonString().WithKeyword(k, "v"); }, nullptr},
      {"object", JsonObject(), [](const std::string& k) { return JsonObject().WithKeyword(k, "v"); }, "properties"},
      {"union", AnyOf(JsonInt()), [](const std::string& k) { return AnyOf(JsonInt()).WithKeyword(k, "v"); },
       "anyOf"},
      {"array", JsonArray<Json>(), [](const std::string& k) { return JsonArray<Json>().WithKeywords({{k, "v"}}); },
       "items"},
  };
  for (const auto& c : cases) {
    // Proves first that the builder does set an ordinary keyword. Without this, a builder that
    // ignored its arguments would pass the equality checks below.
    EXPECT_NE(Gen(c.with("description")).find(R"("description":"v")"), std::string::npos) << c.name;
    // A fresh copy for each type keeps its extra name from being tried on the next one, where it
    // may be an ordinary keyword.
    auto names = common;
    if (c.extra != nullptr) {
      names.push_back(c.extra);
    }
    for (const auto& name : names) {
      EXPECT_EQ(Gen(c.with(name)), Gen(c.base)) << c.name << " " << name;
    }
  }
  // The enumeration reserves only its own two names.
  EXPECT_EQ(Gen(EnumStrings({"a"}).WithKeywords({{"enum", 1}, {"default", "a"}})), Gen(EnumStrings({"a"})));
}

// An enumeration writes no "type" unless a keyword adds one, and keeps its values in the given
// order. A default appears only if its JSON text equals that of a member: 2.0 is written as 2 and
// so matches 2, but the number 1 does not match the string "1". A default that matches nothing is
// dropped without harm, whereas a member without JSON form reduces the whole document.
TEST(JsonTypeTest, Enumerations) {
  ExpectGenerated({
      {"values in order", Enum({"b", 1, true, nullptr}), R"({"$id":"x",@S,"enum":["b",1,true,null],"hidden":false})"},
      {"strings", EnumStrings({"on", "off"}), R"({"$id":"x",@S,"enum":["on","off"],"hidden":false})"},
      {"empty", Enum({}), R"({"$id":"x",@S,"enum":[],"hidden":false})"},
      {"zero value", JsonEnum(), R"({"$id":"x",@S,"enum":[],"hidden":false})"},
      {"typed by keyword", EnumStrings({"a"}).WithKeyword("type", "string"),
       R"({"$id":"x",@S,"enum":["a"],"hidden":false,"type":"string"})"},
      {"id keyword replaces the document id", EnumStrings({"a"}).WithKeyword("$id", "/other"),
       R"({"$id":"/other",@S,"enum":["a"],"hidden":false})"},
      {"default among the values", EnumStrings({"a", "b"}).WithDefault("b"),
       R"({"$id":"x",@S,"default":"b","enum":["a","b"],"hidden":false})"},
      {"default matched by JSON text", Enum({1, 2}).WithDefault(2.0),
       R"({"$id":"x",@S,"default":2,"enum":[1,2],"hidden":false})"},
      {"structured default", Enum({Json::object({{"a", 1}})}).WithDefault(Json::object({{"a", 1}})),
       R"({"$id":"x",@S,"default":{"a":1},"enum":[{"a":1}],"hidden":false})"},
      {"default not among the values", EnumStrings({"a"}).WithDefault("c"), R"({"$id":"x",@S,"enum":["a"],"hidden":false})"},
      {"default of another type", EnumStrings({"1"}).WithDefault(1), R"({"$id":"x",@S,"enum":["1"],"hidden":false})"},
      {"no default on an empty set", Enum({}).WithDefault(nullptr), R"({"$id":"x",@S,"enum":[],"hidden":false})"},
      {"NaN is never a member", Enum({kNaN}).WithDefault(kNaN), kOnlyDocument},
      {"value without JSON form", Enum({1, kInf}), kOnlyDocument},
  });
}

// WithEnum yields an enumeration that takes nothing from its receiver: the type, the default "z"
// and the "format" keyword are all gone from the result. Set a default or keywords after WithEnum
// if they are to appear.
TEST(JsonTypeTest, WithEnumDropsDefaultAndKeywords) {
  ExpectGenerated({
      {"string", JsonString().WithDefault("z").WithKeyword("format", "date-time").WithEnum({"a"}),
       R"({"$id":"x",@S,"enum":["a"],"hidden":false})"},
      {"bool", JsonBool().WithDefault(true).WithEnum({true, false}), R"({"$id":"x",@S,"enum":[true,false],"hidden":false})"},
      {"integer", JsonInt().WithKeyword("minimum", 0).WithEnum({3, -1}), R"({"$id":"x",@S,"enum":[3,-1],"hidden":false})"},
      {"number", JsonNum().WithEnum({0.5, 1}), R"({"$id":"x",@S,"enum":[0.5,1],"hidden":false})"},
  });
}

TEST(JsonTypeTest, Objects) {
  // The properties are added as "ok" then "count" but written in byte order, so insertion order
  // has no effect. The nested schemas carry no "$id", "$schema" or "hidden"; those belong to the
  // outer document.
  const auto status = JsonObject().WithProperty("ok", JsonBool()).WithProperty("count", JsonInt().WithDefault(3));
  EXPECT_EQ(status.GenerateSchema("/camera/status", false),
            Doc(R"({"$id":"/camera/status",@S,"hidden":false,"properties":{"count":{"default":3,"type":"integer"},)"
                R"("ok":{"default":false,"type":"boolean"}},"type":"object"})"));
  // "additionalProperties" holds either a flag or a schema, and the later call replaces the
  // earlier one. AsNamedListOf sets the pattern ".*" and forbids additional properties, yet keeps
  // properties already added. Keywords override those two members, since neither name is reserved.
  // A value without JSON form at any of the tested places, even inside a nested schema, reduces
  // the outer document to kOnlyDocument.
  ExpectGenerated({
      {"empty", JsonObject(), R"({"$id":"x",@S,"hidden":false,"type":"object"})"},
      {"property replaced", JsonObject().WithProperty("a", JsonInt()).WithProperty("a", JsonNil()),
       R"({"$id":"x",@S,"hidden":false,"properties":{"a":{"type":"null"}},"type":"object"})"},
      {"pattern and additional flag",
       JsonObject().WithPatternProperty("^s", JsonString()).WithAdditionalPropertiesAllowed(true),
       R"({"$id":"x",@S,"additionalProperties":true,"hidden":false,"patternProperties":{"^s":{"default":"","type":"string"}},"type":"object"})"},
      {"additional schema clears the flag",
       JsonObject().WithAdditionalPropertiesAllowed(false).WithAdditionalPropertiesSchema(JsonNil()),
       R"({"$id":"x",@S,"additionalProperties":{"type":"null"},"hidden":false,"type":"object"})"},
      {"additional flag clears the schema",
       JsonObject().WithAdditionalPropertiesSchema(JsonNil()).WithAdditionalPropertiesAllowed(false),
       R"({"$id":"x",@S,"additionalProperties":false,"hidden":false,"type":"object"})"},
      {"named list keeps properties", JsonObject().WithProperty("p", JsonInt()).AsNamedListOf(JsonBool()),
       R"({"$id":"x",@S,"additionalProperties":false,"hidden":false,"patternProperties":{".*":{"default":false,"type":"boolean"}},)"
       R"("properties":{"p":{"default":0,"type":"integer"}},"type":"object"})"},
      {"required is only a keyword", JsonObject().WithProperty("a", JsonNil()).WithKeyword("required", Json::array({"a"})),
       R"({"$id":"x",@S,"hidden":false,"properties":{"a":{"type":"null"}},"required":["a"],"type":"object"})"},
      {"keywords replace the members the object writes",
       JsonObject().AsNamedListOf(JsonNil()).WithKeywords({{"additionalProperties", true}, {"patternProperties", "p"}}),
       R"({"$id":"x",@S,"additionalProperties":true,"hidden":false,"patternProperties":"p","type":"object"})"},
      {"names are escaped", JsonObject().WithProperty("<&>", JsonNil()),
       R"({"$id":"x",@S,"hidden":false,"properties":{"\u003c\u0026\u003e":{"type":"null"}},"type":"object"})"},
      {"unencodable member", JsonObject().WithProperty("a", JsonInt().WithKeyword("maximum", kNaN)), kOnlyDocument},
      {"unencodable pattern", JsonObject().WithPatternProperty(".*", JsonNum().WithDefault(kInf)), kOnlyDocument},
      {"unencodable additional schema",
       JsonObject().WithAdditionalPropertiesSchema(JsonString().WithKeyword("x", kNaN)), kOnlyDocument},
      {"unencodable keyword", JsonObject().WithKeyword("x", Json::array({kNaN})), kOnlyDocument},
  });
}

// Only named properties decide whether the object counts as empty; a pattern property does not.
// The null form also drops the keywords, here "description". The switch acts on a stand-alone
// document only: embedded in another object, the same schema still says "type":"object".
TEST(JsonTypeTest, NullIfEmpty) {
  const auto empty = JsonObject().WithNullIfEmpty().WithKeyword("description", "d");
  ExpectGenerated({
      {"empty", empty, R"({"$id":"x",@S,"hidden":false,"type":"null"})"},
      {"pattern properties do not count", empty.WithPatternProperty(".*", JsonNil()),
       R"({"$id":"x",@S,"hidden":false,"type":"null"})"},
      {"with a property", JsonObject().WithNullIfEmpty().WithProperty("a", JsonNil()),
       R"({"$id":"x",@S,"hidden":false,"properties":{"a":{"type":"null"}},"type":"object"})"},
      {"embedded", JsonObject().WithProperty("e", JsonObject().WithNullIfEmpty()),
       R"({"$id":"x",@S,"hidden":false,"properties":{"e":{"type":"object"}},"type":"object"})"},
  });
}

// Two forms are possible. If the members are all plain null, bool, number, integer or string
// schemas, the union is a list of type names, and the members' defaults and keywords are lost. One
// object, array, enumeration or nested union is enough to switch to "anyOf", which writes each
// member in full.
TEST(JsonTypeTest, Unions) {
  // The form decides what an unencodable member does: a NaN keyword is harmless in the type list,
  // where it is never written, but reduces the document in "anyOf" form. A union has no "default"
  // until one is set, and an explicit null counts as set. Without members the result is type null,
  // and its default and keywords are ignored.
  ExpectGenerated({
      {"primitive members", AnyOf(JsonInt(), JsonString()), R"({"$id":"x",@S,"hidden":false,"type":["integer","string"]})"},
      {"duplicates kept", AnyOf(JsonNil(), JsonNum(), JsonNil(), JsonBool()),
       R"({"$id":"x",@S,"hidden":false,"type":["null","number","null","boolean"]})"},
      {"nullable drops member keywords", Nullable(JsonString().WithKeyword("format", "date-time").WithDefault("d")),
       R"({"$id":"x",@S,"hidden":false,"type":["string","null"]})"},
      {"unencodable member keywords are not written", Nullable(JsonInt().WithKeyword("maximum", kNaN)),
       R"({"$id":"x",@S,"hidden":false,"type":["integer","null"]})"},
      {"object member", AnyOf(JsonObject(), JsonNil()),
       R"({"$id":"x",@S,"anyOf":[{"type":"object"},{"type":"null"}],"hidden":false})"},
      {"enumeration member", Nullable(EnumStrings({"a"})),
       R"({"$id":"x",@S,"anyOf":[{"enum":["a"]},{"type":"null"}],"hidden":false})"},
      {"nested union", AnyOf(AnyOf(JsonInt()), JsonInt()),
       R"({"$id":"x",@S,"anyOf":[{"type":["integer"]},{"default":0,"type":"integer"}],"hidden":false})"},
      {"no members", AnyOf().WithKeyword("description", "d").WithDefault(1), R"({"$id":"x",@S,"hidden":false,"type":"null"})"},
      {"default and keywords", AnyOf(JsonInt(), JsonNil()).WithDefault(nullptr).WithKeyword("description", "d"),
       R"({"$id":"x",@S,"default":null,"description":"d","hidden":false,"type":["integer","null"]})"},
      {"default in anyOf form", AnyOf(JsonObject(), JsonNil()).WithDefault(Json::object()),
       R"({"$id":"x",@S,"anyOf":[{"type":"object"},{"type":"null"}],"default":{},"hidden":false})"},
      {"unencodable default left out", AnyOf(JsonNum(), JsonNil()).WithDefault(kNaN),
       R"({"$id":"x",@S,"hidden":false,"type":["number","null"]})"},
      {"unencodable anyOf member", AnyOf(JsonObject().WithKeyword("x", kNaN), JsonNil()), kOnlyDocument},
      {"all types", AllTypes(),
       R"({"$id":"x",@S,"anyOf":[{"type":"null"},{"default":false,"type":"boolean"},{"default":0,"type":"number"},)"
       R"({"default":0,"type":"integer"},{"default":"","type":"string"},{"type":"object"},{"default":[],"type":"array"}],"hidden":false})"},
  });
}

// An array always writes "default", as an empty list if none was set. Elements that are JsonObject
// values come out as {} whatever properties they have. A default holding NaN falls back to the
// empty list, but NaN inside the items schema reduces the whole document.
TEST(JsonTypeTest, Arrays) {
  ExpectGenerated({
      {"no default", JsonArray<Json>(), R"({"$id":"x",@S,"default":[],"hidden":false,"type":"array"})"},
      {"items", JsonArray<std::string>().WithItems(JsonString()).WithKeyword("minItems", 1),
       R"({"$id":"x",@S,"default":[],"hidden":false,"items":{"default":"","type":"string"},"minItems":1,"type":"array"})"},
      {"any values", JsonArray<Json>().WithDefault({1, "a", nullptr, Json::object({{"k", 0.5}})}),
       R"({"$id":"x",@S,"default":[1,"a",null,{"k":0.5}],"hidden":false,"type":"array"})"},
      {"strings", JsonArray<std::string>().WithDefault({"a", "<"}),
       R"({"$id":"x",@S,"default":["a","\u003c"],"hidden":false,"type":"array"})"},
      {"integers", JsonArray<std::int64_t>().WithDefault({-1, 2}),
       R"({"$id":"x",@S,"default":[-1,2],"hidden":false,"type":"array"})"},
      {"objects", JsonArray<JsonObject>().WithDefault({JsonObject(), JsonObject().WithProperty("a", JsonNil())}),
       R"({"$id":"x",@S,"default":[{},{}],"hidden":false,"type":"array"})"},
      {"empty default", JsonArray<std::string>().WithDefault({}),
       R"({"$id":"x",@S,"default":[],"hidden":false,"type":"array"})"},
      {"unencodable default becomes empty", JsonArray<Json>().WithDefault({1, kNaN}),
       R"({"$id":"x",@S,"default":[],"hidden":false,"type":"array"})"},
      {"unencodable items", JsonArray<Json>().WithItems(JsonNum().WithDefault(kNaN)), kOnlyDocument},
  });
}

TEST(JsonTypeTest, TextIsValidUtf8) {
  // Strings and names come out as a JSON reader would read them back, so
  // bytes that are not UTF-8 become U+FFFD itself; the id is written as given
  // and is escaped.
  const auto schema = JsonObject().WithProperty("n\xff", JsonString().WithDefault("a\xc0z"));
  // Each invalid byte is replaced by itself, so the three bytes of the id give three escapes,
  // while the single bad bytes in the name and the default give one character each. Ordinary
  // literals are needed here because raw ones would not process the hex escapes. A hex escape
  // takes as many hex digits as follow, so the character after it must not be one.
  EXPECT_EQ(schema.GenerateSchema("i\xed\xa0\x80", false),
            Doc("{\"$id\":\"i\\ufffd\\ufffd\\ufffd\",@S,\"hidden\":false,\"properties\":{\"n\xef\xbf\xbd\":"
                "{\"default\":\"a\xef\xbf\xbdz\",\"type\":\"string\"}},\"type\":\"object\"}"));
}

// Pins down a rule callers must know: a builder returns a new value but may also change the one it
// was called on.
TEST(JsonTypeTest, BuildersShareMapsWithTheReceiver) {
  // A map that exists is shared: later insertions show in every holder.
  const auto a = JsonString().WithKeyword("k", 1);
  // The first WithKeyword gave "a" a keyword map, so this call inserts "m" into that same map. The
  // default is held by value and stays with "b" alone.
  const auto b = a.WithKeyword("m", 2).WithDefault("b");
  // "m" shows up here although it was set through "b", and "default" is still the empty string.
  EXPECT_EQ(Gen(a), Doc(R"({"$id":"x",@S,"default":"","hidden":false,"k":1,"m":2,"type":"string"})"));
  EXPECT_EQ(Gen(b), Doc(R"({"$id":"x",@S,"default":"b","hidden":false,"k":1,"m":2,"type":"string"})"));

  // A map created by a builder belongs to the result only.
  const JsonString zero;
  // "zero" had no keyword map, so there was nothing to share and it stays unchanged.
  const auto withKeyword = zero.WithKeyword("k", 1);
  EXPECT_EQ(Gen(zero), Doc(R"({"$id":"x",@S,"default":"","hidden":false,"type":"string"})"));

  const auto o = JsonObject().WithProperty("a", JsonNil());
  const auto o2 = o.WithProperty("b", withKeyword);
  // "o" got its property map when "a" was added, so adding "b" through "o" changes "o" as well and
  // both render alike.
  EXPECT_EQ(Gen(o), Gen(o2));
  // The property holds a value that shares its keyword map.
  withKeyword.WithKeyword("late", true);
  // "late" reaches the document although the result of that builder call was thrown away: the
  // insertion went into the map that the stored property shares.
  EXPECT_EQ(Gen(o), Doc(R"({"$id":"x",@S,"hidden":false,"properties":{"a":{"type":"null"},)"
                        R"("b":{"default":"","k":1,"late":true,"type":"string"}},"type":"object"})"));
}

// Copy is the way out of the sharing shown above. The object nests schemas as property, pattern,
// additional schema, array items, union member and enumeration, so that each kind of holder has to
// copy what it holds.
TEST(JsonTypeTest, CopySharesNothing) {
  const auto inner = JsonInt().WithKeyword("minimum", 0);
  const auto items = JsonString().WithKeyword("format", "uri");
  const auto array = JsonArray<std::string>().WithItems(items).WithDefault({"a"}).WithKeyword("minItems", 1);
  const auto object = JsonObject()
                          .WithProperty("i", inner)
                          .WithPatternProperty("^p", inner)
                          .WithAdditionalPropertiesSchema(inner)
                          .WithProperty("arr", array)
                          .WithProperty("u", AnyOf(inner, JsonObject().WithProperty("x", inner)))
                          .WithProperty("e", EnumStrings({"a"}).WithKeyword("title", "t"))
                          .WithKeyword("title", "o");
  // Taken before the changes below, this text is the reference both for the untouched copy and for
  // the altered original.
  const std::string before = Gen(object);
  const auto copy = object.Copy();
  // ASSERT stops here on a mismatch, because the comparison after the changes says something about
  // sharing only if the copy started out equal.
  ASSERT_EQ(Gen(copy), before);

  // The results of these calls are discarded on purpose. Each one inserts into a map that already
  // exists and is therefore shared with the original object.
  inner.WithKeyword("maximum", 9);
  items.WithKeyword("pattern", "^h");
  array.WithKeyword("maxItems", 3);
  object.WithProperty("new", JsonNil()).WithPatternProperty("^q", JsonNil()).WithKeyword("description", "d");
  // Shows that the insertions did reach the original; otherwise the next check would pass even if
  // Copy shared its maps.
  EXPECT_NE(Gen(object), before);
  EXPECT_EQ(Gen(copy), before);

  // The same for a value with keywords only.
  const auto s = JsonBool().WithKeyword("k", 1);
  const auto sc = s.Copy();
  s.WithKeyword("m", 2);
  EXPECT_EQ(Gen(sc), Doc(R"({"$id":"x",@S,"default":false,"hidden":false,"k":1,"type":"boolean"})"));
}

// A schema given as a shared_ptr is kept by reference, so assigning to the pointee later changes
// what its holders write. A schema given by value is fixed except for the maps it shares.
TEST(JsonTypeTest, PointerForms) {
  auto text = std::make_shared<JsonString>();
  auto object = std::make_shared<JsonObject>();
  auto array = std::make_shared<JsonArray<Json>>();
  const auto holder = JsonObject().WithProperty("s", text).WithProperty("o", object).WithProperty("a", array);
  // Rendered as the pointees are at the time of rendering.
  *text = text->WithDefault("later");
  *object = object->WithProperty("p", JsonNil());
  *array = array->WithDefault({1});
  EXPECT_EQ(Gen(holder), Doc(R"({"$id":"x",@S,"hidden":false,"properties":{"a":{"default":[1],"type":"array"},)"
                             R"("o":{"properties":{"p":{"type":"null"}},"type":"object"},)"
                             R"("s":{"default":"later","type":"string"}},"type":"object"})"));

  // Never primitive in a union, but their copies are plain values.
  const auto nullable = Nullable(text);
  // Held by pointer, even a string schema forces the "anyOf" form, and so its default is written.
  EXPECT_EQ(Gen(nullable), Doc(R"({"$id":"x",@S,"anyOf":[{"default":"later","type":"string"},{"type":"null"}],"hidden":false})"));
  // The copy holds a plain string schema in place of the pointer. The union then qualifies for the
  // type list, and the default "later" is no longer written.
  EXPECT_EQ(Gen(nullable.Copy()), Doc(R"({"$id":"x",@S,"hidden":false,"type":["string","null"]})"));

  // A stand-alone document of a pointer form is the pointee's.
  auto empty = std::make_shared<JsonObject>(JsonObject().WithNullIfEmpty());
  // The pointer form hands the call to the pointee, so WithNullIfEmpty takes effect as it does for
  // a stand-alone object.
  EXPECT_EQ(AnyJsonType(empty).get()->GenerateSchema("x", false), Doc(R"({"$id":"x",@S,"hidden":false,"type":"null"})"));
}

// A null pointer is skipped as if the builder had not been called: no empty "properties" or
// "patternProperties" member appears, and the union lists only its other member.
TEST(JsonTypeTest, NullSchemasAreNotStored) {
  const std::shared_ptr<JsonString> none;
  ExpectGenerated({
      {"property", JsonObject().WithProperty("a", none).WithPatternProperty("b", none),
       R"({"$id":"x",@S,"hidden":false,"type":"object"})"},
      {"union member", AnyOf(JsonInt(), none), R"({"$id":"x",@S,"hidden":false,"type":["integer"]})"},
      {"items", JsonArray<Json>().WithItems(none), R"({"$id":"x",@S,"default":[],"hidden":false,"type":"array"})"},
  });
  EXPECT_EQ(AnyJsonType(none).get(), nullptr);
}

TEST(JsonTypeTest, HiddenFlag) {
  // The only case with the flag set to true. It also shows that slashes in the id are written
  // unescaped.
  EXPECT_EQ(JsonNil().GenerateSchema("/a/b", true), Doc(R"({"$id":"/a/b",@S,"hidden":true,"type":"null"})"));
}

}  // namespace
}  // namespace tarvo::schema
