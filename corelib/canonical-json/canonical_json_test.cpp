/*
 * Checks the canonical writer and the JSON readers, mostly with tables of inputs and the exact
 * bytes or errors they must give. Encode is compared with literal text first, then its output goes
 * back through the JSON library's own parser, so a wrong byte and a lost value both show. The
 * depth and value counters are tested on raw text, and again through the readers that refuse text
 * over a bound before parsing it. A few helpers build or measure trees independently of the code
 * under test, which makes their results a second opinion.
 */
#include "corelib/canonical-json/canonical_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/utf8/utf8.h"

namespace tarvo::canonical_json {
namespace {

using Json = nlohmann::json;

// One table row. The value is built by the JSON library from a plain C++ value, which does not
// check strings for valid UTF-8, so rows can carry broken bytes as far as the writer.
struct Case {
  const char* name;
  Json value;
  std::string want;
};

// The ASSERT returns from this helper only: a value that fails to encode skips the remaining rows,
// while the calling test goes on. A mere difference in text is recorded and the next row still
// runs.
void ExpectCompact(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const auto got = Encode(c.value);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(CanonicalJsonTest, EscapesStrings) {
  ExpectCompact({
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c/", R"("a\"b\\c/")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete stays raw", "\x7f", "\"\x7f\""},
      {"html characters", "<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbours of the separators stay raw", "\u2027\u202a", "\"\u2027\u202a\""},
      {"valid multibyte stays raw", "\u00e9\u20ac\U0001F600\uFFFD", "\"\u00e9\u20ac\U0001F600\uFFFD\""},
      {"empty", "", R"("")"},
  });
}

TEST(CanonicalJsonTest, ReplacesInvalidUtf8ByteByByte) {
  ExpectCompact({
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"byte never in UTF-8", "\xff", R"("\ufffd")"},
      {"overlong two bytes", "\xc0\x80", R"("\ufffd\ufffd")"},
      {"overlong three bytes", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong four bytes", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"high surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"low surrogate", "\xed\xbf\xbf", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"truncated at the end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
      {"truncated before ASCII", "\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
      {"largest code point is valid", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"invalid in a name", Json{{"\xff<", 1}}, R"({"\ufffd\u003c":1})"},
  });
}

TEST(CanonicalJsonTest, LenientDumpReplacesWhatEncodeRefuses) {
  // U+FFFD as its three UTF-8 bytes. LenientDump writes the character itself, where Encode writes
  // the six-character escape.
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<Case> cases = {
      {"lone continuation", "a\x80z", "\"a" + fffd + "z\""},
      {"invalid in a name", Json{{"\xff", 1}}, "{\"" + fffd + "\":1}"},
      {"invalid deep inside", Json::array({"ok", Json{{"k", "\xc3("}}}), "[\"ok\",{\"k\":\"" + fffd + "(\"}]"},
      {"compact, sorted, no extra escapes", Json{{"b", 1}, {"a", "<&>\n"}}, R"({"a":"<&>\n","b":1})"},
      {"valid multi-byte text kept", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
      {"NaN has no JSON form", std::nan(""), "null"},
  };
  for (const auto& c : cases) {
    std::string got;
    // The library's dump throws on invalid UTF-8 unless told to replace it, so losing that setting
    // would show here as an exception.
    ASSERT_NO_THROW(got = LenientDump(c.value)) << c.name;
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_FALSE(Encode(std::nan("")).has_value()) << "the canonical writer refuses what the lenient one writes";

  // The names are added in an order that sorting would reverse ("inviteCode" before "verifier"),
  // so the expected text fails if the ordered overload goes through a sorted tree.
  nlohmann::ordered_json ordered;
  ordered["verifier"] = "v\xff";
  ordered["inviteCode"] = 7;
  EXPECT_EQ(LenientDump(ordered), "{\"verifier\":\"v" + fffd + "\",\"inviteCode\":7}") << "insertion order kept";
}

TEST(CanonicalJsonTest, ToValidUtf8ReplacesWhatEncodeEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain <&>", "plain <&>"},
      {"\u00e9\u2028\U0001F600", "\u00e9\u2028\U0001F600"},
      {"a\x80z", "a\uFFFDz"},
      {"\xc0\x80", "\uFFFD\uFFFD"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"x\xe2\x82", "x\uFFFD\uFFFD"},
  };
  for (const auto& [in, want] : cases) {
    const std::string got = ToValidUtf8(in);
    EXPECT_EQ(got, want) << in;
    // Reading Encode's text back gives the same string.
    EXPECT_EQ(Json::parse(*Encode(in)).get<std::string>(), got) << in;
  }
}

TEST(CanonicalJsonTest, WritesNumbers) {
  // The rows sit on both sides of each switch of form: 1e-6 is still plain and 9.999e-7 is not,
  // 1e20 is plain and 1e21 is not. 123456789012345680000 has 17 shortest digits,
  // 12345678901234568, and four zeros that only fill the places up to the decimal point. The two
  // 64-bit extremes would lose digits if integers passed through a double.
  ExpectCompact({
      {"integer zero", 0, "0"},
      {"negative integer", -42, "-42"},
      {"smallest signed", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"largest unsigned", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"double zero", 0.0, "0"},
      {"negative zero", -0.0, "-0"},
      {"integral double", 100.0, "100"},
      {"one tenth", 0.1, "0.1"},
      {"fraction", -2.5, "-2.5"},
      {"smallest plain", 1e-6, "0.000001"},
      {"just below plain", 9.999e-7, "9.999e-7"},
      {"small exponent", 1e-7, "1e-7"},
      {"negative small exponent", -1.5e-7, "-1.5e-7"},
      {"largest plain power", 1e20, "100000000000000000000"},
      {"shortest digits padded with zeros", 123456789012345680000.0, "123456789012345680000"},
      {"smallest exponent form", 1e21, "1e+21"},
      {"large negative", -1.5e300, "-1.5e+300"},
      {"smallest subnormal", 5e-324, "5e-324"},
      {"largest double", 1.7976931348623157e308, "1.7976931348623157e+308"},
      {"many digits", 1234.5678901234567, "1234.5678901234567"},
  });
}

TEST(CanonicalJsonTest, CompactRemovesOnlyTheWhiteSpaceBetweenTokens) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{ \"b\" : [1, 2.50e1],\n\t\"a\": \"x y\" }", R"({"b":[1,2.50e1],"a":"x y"})"},  // order and forms kept
      {R"([ "q\" , " , "\\" ])", R"(["q\" , ","\\"])"},  // escaped quotes and backslashes inside strings
      {"\xEF\xBB\xBF {} ", "{}"},
      {" null ", "null"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Compact(in), want) << in;
  }
}

TEST(CanonicalJsonTest, RejectsValuesWithoutJsonForm) {
  // The nested row needs the error to travel up through an array and an object instead of leaving
  // partial text behind.
  const std::vector<std::pair<const char*, Json>> cases = {
      {"NaN", std::numeric_limits<double>::quiet_NaN()},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"negative infinity", -std::numeric_limits<double>::infinity()},
      {"nested NaN", Json{{"a", Json::array({1, std::nan("")})}}},
      {"binary", Json::binary({1, 2, 3})},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_FALSE(Encode(value).has_value()) << name;
    // Indented output must refuse the same values as compact output.
    EXPECT_FALSE(Encode(value, Options::Indented("  ")).has_value()) << name;
  }
}

TEST(CanonicalJsonTest, SortsMembersAndKeepsArrayOrder) {
  // The names come unsorted on two levels. Byte order puts "B" (0x42) before "a" (0x61), and "a"
  // before "ab", since a name sorts before its own extensions.
  const Json doc = Json::parse(R"({"b":1,"a":[true,null,{"d":"x","c":{}}],"":[],"B":false,"ab":0.5})");
  ExpectCompact({
      {"nested", doc, R"({"":[],"B":false,"a":[true,null,{"c":{},"d":"x"}],"ab":0.5,"b":1})"},
      {"scalar at the top", Json(true), "true"},
      {"null at the top", Json(nullptr), "null"},
      {"empty containers", Json::array({Json::object(), Json::array()}), "[{},[]]"},
  });
}

// The writer checks the order of names itself; this records that the tree's
// own map already iterates in byte order, including bytes above 0x7f.
TEST(CanonicalJsonTest, TreeIteratesNamesInByteOrder) {
  // Bytes from 0x80 up are negative where char is signed; comparing them as signed values would
  // put "\xff" before "a".
  const std::vector<std::string> names = {"\xc3\xa9", "a", "B", "\x7f", "ab", "", "\xff", "a\x80"};
  Json o = Json::object();
  for (const auto& n : names) {
    o[n] = 1;
  }
  std::vector<std::string> iterated;
  for (const auto& [name, value] : o.items()) {
    iterated.push_back(name);
  }
  auto want = names;
  // The expected order is worked out separately from the map: memcmp compares as unsigned bytes
  // over the common length, and on a tie the shorter name goes first. For "a" and "ab" one byte is
  // equal, then 1 < 2 decides.
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
    return c != 0 ? c < 0 : a.size() < b.size();
  });
  EXPECT_EQ(iterated, want);
  EXPECT_EQ(*Encode(o), "{\"\":1,\"B\":1,\"a\":1,\"ab\":1,\"a\\ufffd\":1,\"\x7f\":1,\"\xc3\xa9\":1,\"\\ufffd\":1}");
}

TEST(CanonicalJsonTest, Indents) {
  // Has empty containers inside filled ones, which must stay {} and [] on the line of their name,
  // and a "<" to show that indenting leaves the escapes unchanged.
  const Json doc = Json::parse(R"({"z":{},"a":[1,{"y":[],"x":"<"}],"m":{"k":null}})");
  struct IndentCase {
    const char* name;
    Json value;
    std::string unit;
    std::string want;
  };
  const std::vector<IndentCase> cases = {
      {"two spaces", doc, "  ",
       "{\n"
       "  \"a\": [\n"
       "    1,\n"
       "    {\n"
       "      \"x\": \"\\u003c\",\n"
       "      \"y\": []\n"
       "    }\n"
       "  ],\n"
       "  \"m\": {\n"
       "    \"k\": null\n"
       "  },\n"
       "  \"z\": {}\n"
       "}"},
      {"tabs", Json::parse(R"({"b":[true],"a":1})"), "\t", "{\n\t\"a\": 1,\n\t\"b\": [\n\t\ttrue\n\t]\n}"},
      {"empty object", Json::object(), "  ", "{}"},
      {"empty array", Json::array(), "  ", "[]"},
      {"scalar", Json("x"), "  ", "\"x\""},
  };
  for (const auto& c : cases) {
    const auto got = Encode(c.value, Options::Indented(c.unit));
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Text read back gives the same tree, and writing it again the same bytes.
TEST(CanonicalJsonTest, RoundTrips) {
  const std::vector<double> values = {0.1, 1e-6, 9.999e-7, 1e21, 1e20, 5e-324, 1.7976931348623157e308,
                                      123456789012345680000.0, 3.141592653589793, -2.2250738585072014e-308};
  for (double v : values) {
    const std::string text = *Encode(v);
    // Compared exactly, without a tolerance, because the shortest form must give back the same
    // double. 1e20 is written without point or exponent; it does not fit 64 bits, so the parser
    // reads it as a double again.
    EXPECT_EQ(Json::parse(text).get<double>(), v) << text;
  }
  const Json doc = Json::parse(R"({"a":["\u2028<>&",1.5e-9,{"b":-0.25}],"c":"\u00e9"})");
  const std::string once = *Encode(doc);
  EXPECT_EQ(Json::parse(once), doc);
  EXPECT_EQ(*Encode(Json::parse(once)), once);
  // Indentation adds only white space between tokens, so reading the indented text and writing it
  // compactly must end in the same bytes.
  EXPECT_EQ(*Encode(Json::parse(*Encode(doc, Options::Indented("  ")))), once);
}

TEST(CanonicalJsonTest, NestingDepthCountsOnlyBracketsOutsideStrings) {
  const struct {
    std::string text;
    std::size_t limit;
    std::size_t depth;
  } cases[] = {
      {"1", 10, 0},
      {R"({"a": [1, {"b": []}]})", 10, 4},
      {R"({"a": "[[[{{{"})", 10, 1},
      {R"({"a": "\"[[[", "b": {}})", 10, 2},
      {R"({"a": "\\", "b": [[]]})", 10, 3},  // an escaped backslash ends before the quote
      {std::string(600, '[') + std::string(600, ']'), 512, 513},  // stops at the first level too deep
      {std::string(512, '{') + std::string(512, '}'), 512, 512},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters go into a failure message, since some texts are over a thousand
    // brackets long.
    EXPECT_EQ(NestingDepth(c.text, c.limit), c.depth) << c.text.substr(0, 40);
  }
}

// Text from outside is refused before parsing when it nests too deeply, and
// with the parser's message when it is no JSON; anything else reads whole.
TEST(CanonicalJsonTest, ParseBoundsNestingBeforeReading) {
  // The brackets are balanced, so the text is valid JSON and depth is the only reason to refuse
  // it. One level less, below, must read.
  auto deep = Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what(), "JSON nested deeper than 512 levels");
  auto just = Parse(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']'));
  ASSERT_TRUE(just) << just.error().what();
  auto broken = Parse(R"({"a": )");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().what(), ::testing::HasSubstr("parse error"));
  auto read = Parse(R"({"a": [1, "[[["]})");
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(*read, Json::parse(R"({"a": [1, "[[["]})"));
}

// The parser quotes the token it failed in: for text cut inside a long
// string that is the whole string so far. Each reader keeps a bounded
// beginning of that message, whole UTF-8 sequences only, and says how long
// it was; a short message stays as it is.
TEST(CanonicalJsonTest, AParseErrorOfTextCutInsideALongStringIsBounded) {
  // The string is never closed and grows to about two megabytes, all of which the parser quotes as
  // its last token.
  std::string cut = R"({"name":"x)";
  for (int i = 0; i < 1 << 20; ++i) {
    cut += "\xc3\xa9";  // é: two bytes, so that a cut may fall inside one
  }
  // The readers have different result types, so each is wrapped to return just its message. The
  // text holds at most two values, which keeps the bound of 10 from refusing it before the parser
  // has its say.
  const std::vector<std::pair<const char*, std::function<std::string()>>> readers = {
      {"Parse", [&] { return Parse(cut).error().what(); }},
      {"Parse with limits", [&] { return Parse(cut, ReadLimits{.maxValues = 10}).error().what(); }},
      {"ParseOrdered", [&] { return ParseOrdered(cut).error().what(); }},
  };
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    const std::string error = read();
    EXPECT_THAT(error, ::testing::HasSubstr("parse error"));
    // The 32 leaves room for the suffix: "... (" is 5 bytes, the length 7 digits and " bytes)" 7
    // more, 19 in all.
    EXPECT_LE(error.size(), kMaxErrorTextBytes + 32);
    // A cut after the first byte of an é would leave a lone 0xC3 and make the message invalid
    // UTF-8.
    EXPECT_TRUE(utf8::Valid(error));
    EXPECT_THAT(error, ::testing::MatchesRegex(R"(.*\.\.\. \([0-9]{7} bytes\))"));
  }
  const std::string shortOne = Parse(R"({"a": )").error().what();
  // The message is already below the bound, so bounding it a second time must add no suffix.
  EXPECT_EQ(BoundedErrorText(shortOne), shortOne);
}

// Every value of a tree, counted from the parsed tree itself.
std::size_t TreeValues(const Json& j) {
  std::size_t n = 1;
  // Iterating an object visits the member values and not their names, which is the rule ValueCount
  // follows. {"a":1,"b":[true,false,null]} gives 1 for the object, 1 for the number and 4 for the
  // array with its elements: 6.
  if (j.is_structured()) {
    for (const auto& child : j) {
      n += TreeValues(child);
    }
  }
  return n;
}

// The count before parsing matches the tree the parser builds, member names
// aside, whatever the strings hold and however the text is spaced.
TEST(CanonicalJsonTest, ValueCountMatchesTheParsedTree) {
  for (const std::string text : {
           "0", "\"a\"", "[]", "{}", "[0,0,0]", R"({"a":1,"b":[true,false,null]})",
           R"( { "a" : "x" , "b" : { "c" : -1.5e3 } } )", R"(["{[,:\"", "\\", {"k\"ey":"v"}])",
           R"({"a":{},"b":[{},[]],"c":""})", "[\n1,\n\t2\r\n]",
       }) {
    // The limit is far above any of these counts, so the scan runs to the end. In the row with
    // "{[,:\"" the brackets and comma inside the string add nothing, and neither does the name
    // with the escaped quote: the array, two strings, the object and "v" make 5.
    EXPECT_EQ(ValueCount(text, 1000), TreeValues(Json::parse(text))) << text;
  }
  // It stops as soon as the text holds more than the limit.
  std::string zeros = "[0";
  for (int i = 0; i < 1000; ++i) {
    zeros += ",0";
  }
  zeros += "]";
  // The text holds 1002 values, the array and 1001 zeros; 11 is limit + 1 and shows that the scan
  // stopped there.
  EXPECT_EQ(ValueCount(zeros, 10), 11u);
}

TEST(CanonicalJsonTest, ParseWithLimitsRefusesTooManyValuesBeforeReading) {
  const ReadLimits limits{.maxValues = 5};  // the object, the array, its two numbers and "x"
  auto just = Parse(R"({"a":[1,2],"b":"x"})", limits);
  ASSERT_TRUE(just) << just.error().what();
  EXPECT_EQ(*just, Json::parse(R"({"a":[1,2],"b":"x"})"));
  // One more number makes six values, the first count over the bound.
  auto over = Parse(R"({"a":[1,2,3],"b":"x"})", limits);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().what(), "JSON holds more than 5 values");
  // The nesting bound and the parser's own errors still apply.
  auto deep = Parse(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']'), ReadLimits{.maxValues = 1000});
  // 513 nested arrays are 513 values, well under 1000, so the error can only come from the depth.
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().what(), "JSON nested deeper than 512 levels");
  auto broken = Parse(R"({"a": )", limits);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().what(), ::testing::HasSubstr("parse error"));
}

// The discarding readers give what the library's own non-throwing parse
// gives, except that too deep a text is discarded before it is read.
TEST(CanonicalJsonTest, DiscardingReadersBoundNestingToo) {
  const std::string deep = std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']');
  const std::string just = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(ParseOrDiscarded(deep).is_discarded());
  EXPECT_TRUE(ParseOrderedOrDiscarded(deep).is_discarded());
  EXPECT_FALSE(ParseOrDiscarded(just).is_discarded());
  // "1 2" starts with a complete value; the text behind it is what makes it not one JSON value.
  for (const std::string_view bad : {"", "{\"a\": ", "1 2", "nul"}) {
    EXPECT_TRUE(ParseOrDiscarded(bad).is_discarded()) << bad;
    EXPECT_TRUE(ParseOrderedOrDiscarded(bad).is_discarded()) << bad;
  }
  EXPECT_EQ(ParseOrDiscarded(R"({"b": 1, "a": "[["})"), Json({{"a", "[["}, {"b", 1}}));
  const auto ordered = ParseOrderedOrDiscarded(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(ordered.is_object());
  // The first member is the first in the text; a sorted tree would begin with "a".
  EXPECT_EQ(ordered.begin().key(), "b");

  auto read = ParseOrdered(R"({"b": 1, "a": 2})");
  ASSERT_TRUE(read) << read.error().what();
  EXPECT_EQ(read->begin().key(), "b");
  auto too_deep = ParseOrdered(deep);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().what(), "JSON nested deeper than 512 levels");
  auto broken = ParseOrdered("[1,");
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().what(), ::testing::HasSubstr("parse error"));
}

// A tree of n levels, built without recursion: arrays, or objects under the
// name "k" when objects is set, around a 1.
Json Nested(std::size_t n, bool objects) {
  // Built from the inside out: the 1 is wrapped n times, so n = 2 gives [[1]] and n = 0 the bare
  // 1. The scalar itself adds no level.
  Json root = 1;
  for (std::size_t i = 0; i < n; ++i) {
    Json outer = objects ? Json::object() : Json::array();
    if (objects) {
      // Moved, not copied: copying a tree recurses once per level, which at 100,000 levels could
      // overflow the stack in the helper itself, and would repeat the whole work for each level
      // added.
      outer["k"] = std::move(root);
    } else {
      outer.push_back(std::move(root));
    }
    root = std::move(outer);
  }
  return root;
}

// The writer recurses once per level: a tree deeper than its bound fails
// instead of overflowing the stack (a tree a hundred thousand levels deep
// used to crash it), however the caller sets the bound.
TEST(CanonicalJsonTest, EncodeRefusesTreesNestedDeeperThanTheBound) {
  // The rows meet the bound exactly and pass it by one, for arrays and objects alike. The row with
  // a bound of 1,000,000 fails only because Encode takes it as kMaxDepth; taken literally it would
  // admit the 100,000 levels.
  const struct {
    const char* name;
    std::size_t levels;
    bool objects;
    std::size_t max_depth;
    bool ok;
  } cases[] = {
      {"512 arrays", kMaxDepth, false, kMaxDepth, true},
      {"512 objects", kMaxDepth, true, kMaxDepth, true},
      {"513 arrays", kMaxDepth + 1, false, kMaxDepth, false},
      {"513 objects", kMaxDepth + 1, true, kMaxDepth, false},
      {"100,000 arrays", 100000, false, kMaxDepth, false},
      {"100,000 objects", 100000, true, kMaxDepth, false},
      {"a bound above the default is the default", 100000, false, 1000000, false},
      {"3 levels under a bound of 3", 3, true, 3, true},
      {"4 levels under a bound of 3", 4, true, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json tree = Nested(c.levels, c.objects);
    for (const Options& base : {Options::Compact(), Options::Indented("  ")}) {
      // A copy, because the elements of the braced list are const and each row sets its own bound.
      Options options = base;
      options.maxDepth = c.max_depth;
      const auto got = Encode(tree, options);
      ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().what());
      // Only accepted trees are parsed and compared. They have at most 512 levels, so the
      // recursion in comparing them stays shallow.
      if (c.ok) {
        EXPECT_EQ(Json::parse(*got), tree);
        // Ties the two counts together: what the writer accepts as n levels, NestingDepth must
        // also measure as n, or a reader with the same bound could refuse text that Encode wrote.
        EXPECT_EQ(NestingDepth(*got, c.max_depth), c.levels);
      } else {
        EXPECT_NE(got.error().what().find("nested deeper than"), std::string::npos) << got.error().what();
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::canonical_json
