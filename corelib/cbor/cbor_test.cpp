/*
 * Checks the encoders, the decoder and the well-formedness check against byte sequences written in
 * hexadecimal. Hex and ToHex convert between readable text and raw bytes, and encoded output is
 * compared as hex so that a mismatch can be read in the failure message. The larger tests loop
 * over tables whose rows carry a name, an input and the outcome; the name is streamed into the
 * assertion to identify the failing row. Tables of encodings go through ExpectCanonical, while the
 * decoding and well-formedness tests loop over their own.
 */
#include "corelib/cbor/cbor.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarvo::cbor {
namespace {

using json = nlohmann::json;
using Bytes = std::string;

// Bytes from hexadecimal text; spaces are ignored.
Bytes Hex(std::string_view text) {
  Bytes out;
  // The first digit of a pair waits here; -1 means none is waiting. A digit left over at the end
  // is dropped, so text needs an even number of digits.
  int high = -1;
  for (char c : text) {
    if (c == ' ') {
      continue;
    }
    const int nibble = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<char>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each char as unsigned keeps b >> 4 within 0 to 15; where char is signed, a byte from
  // 0x80 up would give a negative index into kDigits.
  for (const unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

json Binary(std::vector<std::uint8_t> b) { return json::binary(std::move(b)); }

// Both ends are included: Range(1, 25) has 25 items and so needs the two-byte array head 98 19.
json Range(int from, int to) {
  json a = json::array();
  for (int i = from; i <= to; ++i) {
    a.push_back(i);
  }
  return a;
}

struct EncodeCase {
  std::string name;
  json value;
  std::string hex;
};

// ASSERT_TRUE returns from this helper at the first value that fails to encode, so later rows of
// that table do not run; a wrong encoding is reported by EXPECT_EQ and the loop goes on. The
// wanted text passes through Hex and ToHex to reach the same lower-case form without spaces.
void ExpectCanonical(const std::vector<EncodeCase>& cases) {
  for (const auto& c : cases) {
    auto got = EncodeCanonical(c.value);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().what();
    EXPECT_EQ(ToHex(*got), ToHex(Hex(c.hex))) << c.name;
  }
}

// The examples of RFC 8949 appendix A whose value a generic tree can hold, in
// their preferred (deterministic) encoding.
TEST(CborEncodeCanonicalTest, RfcAppendixAExamples) {
  // 1000000 is 0xf4240, too big for two bytes, so it takes the four-byte argument after 1a; -100
  // is stored as 99, or 0x63, after 38. In nlohmann::json a braced list becomes an object when
  // each element is a pair starting with a string, and an array otherwise; json::array forces an
  // array.
  ExpectCanonical({
      {"0", 0, "00"},
      {"1", 1, "01"},
      {"10", 10, "0a"},
      {"23", 23, "17"},
      {"24", 24, "1818"},
      {"25", 25, "1819"},
      {"100", 100, "1864"},
      {"1000", 1000, "1903e8"},
      {"1000000", 1000000, "1a000f4240"},
      {"1000000000000", 1000000000000, "1b000000e8d4a51000"},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
      {"-1", -1, "20"},
      {"-10", -10, "29"},
      {"-100", -100, "3863"},
      {"-1000", -1000, "3903e7"},
      {"0.0", 0.0, "f90000"},
      {"-0.0", -0.0, "f98000"},
      {"1.0", 1.0, "f93c00"},
      {"1.1", 1.1, "fb3ff199999999999a"},
      {"1.5", 1.5, "f93e00"},
      {"65504.0", 65504.0, "f97bff"},
      {"100000.0", 100000.0, "fa47c35000"},
      {"3.4028234663852886e+38", 3.4028234663852886e+38, "fa7f7fffff"},
      {"1.0e+300", 1.0e+300, "fb7e37e43c8800759c"},
      {"5.960464477539063e-8", 5.960464477539063e-8, "f90001"},
      {"0.00006103515625", 0.00006103515625, "f90400"},
      {"-4.0", -4.0, "f9c400"},
      {"-4.1", -4.1, "fbc010666666666666"},
      {"Infinity", std::numeric_limits<double>::infinity(), "f97c00"},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {"-Infinity", -std::numeric_limits<double>::infinity(), "f9fc00"},
      {"false", false, "f4"},
      {"true", true, "f5"},
      {"null", nullptr, "f6"},
      {"h''", Binary({}), "40"},
      {"h'01020304'", Binary({1, 2, 3, 4}), "4401020304"},
      {"\"\"", "", "60"},
      {"\"a\"", "a", "6161"},
      {"\"IETF\"", "IETF", "6449455446"},
      {"\"\\\"\\\\\"", "\"\\", "62225c"},
      {"\"\\u00fc\"", "\xc3\xbc", "62c3bc"},
      {"\"\\u6c34\"", "\xe6\xb0\xb4", "63e6b0b4"},
      {"\"\\ud800\\udd51\"", "\xf0\x90\x85\x91", "64f0908591"},
      {"[]", json::array(), "80"},
      {"[1, 2, 3]", {1, 2, 3}, "83010203"},
      {"[1, [2, 3], [4, 5]]", json::array({1, {2, 3}, {4, 5}}), "8301820203820405"},
      {"[1..25]", Range(1, 25), "98190102030405060708090a0b0c0d0e0f101112131415161718181819"},
      {"{}", json::object(), "a0"},
      {"{\"a\": 1, \"b\": [2, 3]}", {{"a", 1}, {"b", {2, 3}}}, "a26161016162820203"},
      {"[\"a\", {\"b\": \"c\"}]", json::array({"a", {{"b", "c"}}}), "826161a161626163"},
      {"{a..e}",
       {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}, {"e", "E"}},
       "a56161614161626142616361436164614461656145"},
  });
}

// Neighbouring rows such as 255 and 256 sit on both sides of a change in argument width. Negative
// numbers are off by one because -1 - n is stored: -256 holds 255 and fits one byte, -257 holds
// 256 and needs two.
TEST(CborEncodeCanonicalTest, IntegerHeadsAtEveryWidthBoundary) {
  ExpectCanonical({
      {"255", 255, "18ff"},
      {"256", 256, "190100"},
      {"65535", 65535, "19ffff"},
      {"65536", 65536, "1a00010000"},
      {"2^32-1", 4294967295LL, "1affffffff"},
      {"2^32", 4294967296LL, "1b0000000100000000"},
      {"-24", -24, "37"},
      {"-25", -25, "3818"},
      {"-256", -256, "38ff"},
      {"-257", -257, "390100"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
      {"int64 max", std::numeric_limits<std::int64_t>::max(), "1b7fffffffffffffff"},
      {"unsigned 1 as signed 1", json(std::uint64_t{1}), "01"},
  });
}

// The rows walk the edges of ExactHalf and WriteFloat. 1023 * 2^-24 shifts down to 0x3ff, the last
// subnormal; 2^-25 lies below the half range and 1.5 * 2^-24 leaves a bit under the mask, so both
// stay single. A half has ten mantissa bits and 2049 needs eleven. 65504 is the largest finite
// half, so 65505 and 65536 take four bytes.
TEST(CborEncodeCanonicalTest, FloatsTakeTheShortestExactWidth) {
  const auto from_bits = [](std::uint64_t bits) { return std::bit_cast<double>(bits); };
  ExpectCanonical({
      {"largest half subnormal", 1023 * std::ldexp(1.0, -24), "f903ff"},
      {"half of the smallest half subnormal", std::ldexp(1.0, -25), "fa33000000"},
      {"1.5 * 2^-24 is no half", 1.5 * std::ldexp(1.0, -24), "fa33c00000"},
      {"2048 is a half", 2048.0, "f96800"},
      {"2049 needs single precision", 2049.0, "fa45001000"},
      {"65505 needs single precision", 65505.0, "fa477fe100"},
      {"65536 overflows half", 65536.0, "fa47800000"},
      {"smallest single subnormal", std::ldexp(1.0, -149), "fa00000001"},
      {"1/3 needs double precision", 1.0 / 3.0, "fb3fd5555555555555"},
      {"smallest double subnormal", std::numeric_limits<double>::denorm_min(), "fb0000000000000001"},
      {"signalling NaN", std::numeric_limits<double>::signaling_NaN(), "f97e00"},
      {"negative NaN", -std::numeric_limits<double>::quiet_NaN(), "f97e00"},
      {"NaN with payload", from_bits(0x7ff8000000000001ULL), "f97e00"},
      {"float 1.0 differs from integer 1", 1.0, "f93c00"},
  });
}

TEST(CborEncodeCanonicalTest, MapKeysSortBytewiseByTheirEncoding) {
  // Shorter keys first (their heads are smaller), then bytewise with bytes
  // above 0x7f after ASCII; a key of 24 bytes takes a two-byte head and sorts
  // after every shorter key.
  const std::string long_key(24, 'a');
  // The values number the keys in source order, so the output shows which key went where: in
  // canonical order they read 3, 7, 2, 1, 5, 4, 6.
  json value = {{"aa", 1}, {"b", 2}, {"", 3}, {"\xc3\xa9", 4}, {"zz", 5}, {long_key, 6}, {"B", 7}};
  auto got = EncodeCanonical(value);
  ASSERT_TRUE(got.has_value());
  std::string long_key_hex;
  for (int i = 0; i < 24; ++i) {
    long_key_hex += "61";
  }
  EXPECT_EQ(ToHex(*got), "a7"
                         "6003"                  // "": 3
                         "614207"                // "B": 7
                         "616202"                // "b": 2
                         "62616101"              // "aa": 1
                         "627a7a05"              // "zz": 5
                         "62c3a904"              // "\u00e9": 4
                         "7818" + long_key_hex + "06");

  // Nested maps are ordered too, and the tree's own member order (plain string
  // order: "aa" before "b") does not leak into the canonical form.
  auto nested = EncodeCanonical(json{{"k", {{"aa", 1}, {"b", 2}}}});
  ASSERT_TRUE(nested.has_value());
  EXPECT_EQ(ToHex(*nested), "a1616b" "a2" "616202" "62616101");
}

// Tag 23 fits in the initial byte as d7, while 24 needs d8 and one more byte. The byte string head
// follows: 45 for five bytes, 44 for four.
TEST(CborEncodeCanonicalTest, ByteStringSubtypeBecomesATag) {
  ExpectCanonical({
      {"subtype 24", json::binary({0x64, 0x49, 0x45, 0x54, 0x46}, 24), "d818456449455446"},
      {"subtype 23", json::binary({1, 2, 3, 4}, 23), "d74401020304"},
  });
}

TEST(CborEncodeCanonicalTest, RefusesWhatItCannotEncode) {
  EXPECT_FALSE(EncodeCanonical(json(json::value_t::discarded)).has_value());
  // The discarded value sits inside an array, so the failure has to come back through the
  // recursion after the array head is already written.
  EXPECT_FALSE(EncodeCanonical(json::array({1, json(json::value_t::discarded)})).has_value());

  json deep = 0;
  // Wraps 0 in 512 arrays at depths 0 to 511, the last depth EncodeValue accepts. The map added
  // further down moves the innermost array to depth 512, which also shows that maps and arrays
  // share one count.
  for (std::size_t i = 0; i < kMaxNestingDepth; ++i) {
    deep = json::array({std::move(deep)});
  }
  EXPECT_TRUE(EncodeCanonical(deep).has_value());
  deep = json{{"k", std::move(deep)}};
  auto too_deep = EncodeCanonical(deep);
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_NE(too_deep.error().what().find("deeper"), std::string::npos);
}

// Encode leaves aa before b, as the tree stores its keys, where the canonical form would put b
// first. Floats are shortened here too: 2.5 is 1.25 * 2^1 and goes out as the half f9 41 00.
TEST(CborEncodeTest, PlainEncodingKeepsTheTreeOrder) {
  auto got = Encode(json{{"aa", 1}, {"b", 2.5}});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(ToHex(*got), "a2" "626161" "01" "6162" "f94100");
  EXPECT_FALSE(Encode(json(json::value_t::discarded)).has_value());
}

struct DecodeCase {
  std::string name;
  std::string hex;
  json want;
};

TEST(CborDecodeTest, GenericFormOfRfcExamples) {
  // Decode also accepts encodings that are not the shortest, such as an infinity in four or eight
  // bytes. In the nested tags row two tag frames are open when the byte string arrives, and
  // Deliver drops both. Indefinite strings and containers must give the same trees as definite
  // ones.
  const std::vector<DecodeCase> cases = {
      {"uint64 max", "1bffffffffffffffff", std::numeric_limits<std::uint64_t>::max()},
      {"int64 min", "3b7fffffffffffffff", std::numeric_limits<std::int64_t>::min()},
      {"-1000", "3903e7", -1000},
      {"half 1.5", "f93e00", 1.5},
      {"half subnormal", "f90001", 5.960464477539063e-8},
      {"single", "fa47c35000", 100000.0},
      {"double", "fb3ff199999999999a", 1.1},
      {"infinity as single", "fa7f800000", std::numeric_limits<double>::infinity()},
      {"infinity as double", "fbfff0000000000000", -std::numeric_limits<double>::infinity()},
      {"text", "64f0908591", "\xf0\x90\x85\x91"},
      {"bytes", "4401020304", Binary({1, 2, 3, 4})},
      {"tag 0 is dropped", "c074323031332d30332d32315432303a30343a30305a", "2013-03-21T20:04:00Z"},
      {"tag 1 is dropped", "c11a514b67b0", 1363896240},
      {"tag 23 is dropped", "d74401020304", Binary({1, 2, 3, 4})},
      {"tag 32 is dropped", "d82076687474703a2f2f7777772e6578616d706c652e636f6d", "http://www.example.com"},
      {"nested tags", "d818d8184100", Binary({0})},
      {"indefinite bytes", "5f42010243030405ff", Binary({1, 2, 3, 4, 5})},
      {"indefinite text", "7f657374726561646d696e67ff", "streaming"},
      {"empty indefinite array", "9fff", json::array()},
      {"mixed indefinite arrays", "9f018202039f0405ffff", json::array({1, {2, 3}, {4, 5}})},
      {"definite in indefinite", "9f01820203820405ff", json::array({1, {2, 3}, {4, 5}})},
      {"indefinite in definite", "83018202039f0405ff", json::array({1, {2, 3}, {4, 5}})},
      {"indefinite map", "bf61610161629f0203ffff", {{"a", 1}, {"b", {2, 3}}}},
      {"indefinite map in array", "826161bf61626163ff", json::array({"a", {{"b", "c"}}})},
      {"indefinite map of two", "bf6346756ef563416d7421ff", {{"Fun", true}, {"Amt", -2}}},
      {"repeated key keeps the last value", "a2616101616102", {{"a", 2}}},
  };
  for (const auto& c : cases) {
    auto got = Decode(Hex(c.hex));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().what();
    // nlohmann::json compares numbers by value across its number types, so a 1 decoded as unsigned
    // equals the signed literal 1. The row checks the value, not the stored number type.
    EXPECT_EQ(*got, c.want) << c.name << ": got " << got->dump();
  }
}

TEST(CborDecodeTest, NaNDecodesToNaN) {
  // NaN is unequal to itself, so comparing with a wanted tree cannot test it. One NaN of each
  // width is decoded, and the type is asserted before get reads a double.
  for (const auto* hex : {"f97e00", "fa7fc00000", "fb7ff8000000000000"}) {
    auto got = Decode(Hex(hex));
    ASSERT_TRUE(got.has_value()) << hex;
    ASSERT_TRUE(got->is_number_float()) << hex;
    EXPECT_TRUE(std::isnan(got->get<double>())) << hex;
  }
}

TEST(CborDecodeTest, CanonicalEncodingRoundTrips) {
  // The byte string has no subtype, because Decode drops the tag a subtype would become and the
  // trees would then differ. 7 comes back as unsigned and still compares equal.
  json value = {{"n", -5},   {"u", 7},          {"f", 0.1},         {"h", 0.5},
                {"s", "x"},  {"b", Binary({9})}, {"a", {1, nullptr, true}},
                {"m", {{"zz", 1}, {"a", json::object()}}}};
  auto bytes = EncodeCanonical(value);
  ASSERT_TRUE(bytes.has_value());
  auto back = Decode(*bytes);
  ASSERT_TRUE(back.has_value()) << back.error().what();
  EXPECT_EQ(*back, value);
}

TEST(CborDecodeTest, RefusesItemsWithoutGenericForm) {
  // All but the last row are well-formed CBOR that the tree has no place for. The argument
  // 0x8000000000000000 is 2^63, so that number is -2^63 - 1, one below int64. In a1 80 01 the
  // empty array closes at once and arrives as a key that is not text.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"integer map keys", "a201020304"},
      {"array map key", "a18001"},
      {"undefined", "f7"},
      {"simple 16", "f0"},
      {"simple 255", "f8ff"},
      {"negative below int64", "3bffffffffffffffff"},
      {"negative just below int64", "3b8000000000000000"},
      {"malformed", "62 61"},
  };
  for (const auto& [name, hex] : cases) {
    EXPECT_FALSE(Decode(Hex(hex)).has_value()) << name;
  }
}

struct WellFormedCase {
  std::string name;
  Bytes bytes;
  bool want;
};

// Puts n copies of b before tail. A tail of {0x00} is a string of one zero byte, which gives the
// nested heads their innermost item.
Bytes Repeat(std::uint8_t b, std::size_t n, Bytes tail = {}) {
  Bytes out(n, static_cast<char>(b));
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(CborWellFormedTest, Table) {
  // In a2 01 01 01 the count 2 exceeds 3 / 2 = 1 pair, so the map fails at its head. In 9f c0 ff
  // ff the first break meets the tag frame, not the array. 200000 bytes of d8 read as 100000 tags,
  // each with d8 as its one-byte number, and parsing stops at the 513th level.
  const std::vector<WellFormedCase> cases = {
      // Well-formed, including items a generic tree cannot hold.
      {"uint", Hex("1b000000e8d4a51000"), true},
      {"bignum tag", Hex("c249010000000000000000"), true},
      {"negative beyond int64", Hex("3bffffffffffffffff"), true},
      {"undefined", Hex("f7"), true},
      {"simple 16", Hex("f0"), true},
      {"simple 255", Hex("f8ff"), true},
      {"integer map keys", Hex("a201020304"), true},
      {"tag 0", Hex("c074323031332d30332d32315432303a30343a30305a"), true},
      {"indefinite bytes", Hex("5f42010243030405ff"), true},
      {"indefinite text with empty chunk", Hex("7f6060ff"), true},
      {"indefinite nested", Hex("9f018202039f0405ffff"), true},
      {"indefinite map", Hex("bf61610161629f0203ffff"), true},
      {"empty indefinite map", Hex("bfff"), true},
      {"array of 25", Hex("98190102030405060708090a0b0c0d0e0f101112131415161718181819"), true},
      {"half float", Hex("f97c00"), true},
      // Empty and truncated heads.
      {"empty", {}, false},
      {"1-byte argument missing", Hex("18"), false},
      {"2-byte argument short", Hex("1901"), false},
      {"4-byte argument short", Hex("1a010203"), false},
      {"8-byte argument short", Hex("1b01020304050607"), false},
      {"half float short", Hex("f900"), false},
      {"single float short", Hex("fa000000"), false},
      {"double float short", Hex("fb00000000000000"), false},
      {"tag argument short", Hex("d9 01"), false},
      {"tag without content", Hex("c0"), false},
      // Lengths beyond the buffer.
      {"byte string past end", Hex("41"), false},
      {"text string past end", Hex("6261"), false},
      {"4-byte length past end", Hex("5affffffff00"), false},
      {"8-byte length past end", Hex("7bffffffffffffffff00"), false},
      {"array item missing", Hex("8201"), false},
      {"huge array", Hex("9bffffffffffffffff00"), false},
      {"second map value missing", Hex("a2010101"), false},
      {"map of one pair missing its value", Hex("a101"), false},
      {"huge map", Hex("bb7fffffffffffffff0000"), false},
      {"chunk past end", Hex("5f4401ff"), false},
      // Reserved additional information.
      {"ai 28", Hex("1c"), false},
      {"ai 29", Hex("3d"), false},
      {"ai 30", Hex("5e"), false},
      {"ai 28 in array", Hex("9c"), false},
      {"ai 28 in map", Hex("bc"), false},
      {"ai 28 tag", Hex("dc"), false},
      {"ai 28 simple", Hex("fc"), false},
      // Indefinite lengths where they are not allowed or not closed.
      {"indefinite unsigned", Hex("1f"), false},
      {"indefinite negative", Hex("3f"), false},
      {"indefinite tag", Hex("df00"), false},
      {"lone break", Hex("ff"), false},
      {"break in definite array", Hex("81ff"), false},
      {"array never closed", Hex("9f0102"), false},
      {"bytes never closed", Hex("5f4101"), false},
      {"text chunk in byte string", Hex("5f6161ff"), false},
      {"nested indefinite chunk", Hex("5f5f4100ffff"), false},
      {"integer chunk in text", Hex("7f01ff"), false},
      {"map key without value", Hex("bf6161ff"), false},
      {"break in tag", Hex("9fc0ffff"), false},
      // Bad simple values.
      {"two-byte simple 0", Hex("f800"), false},
      {"two-byte simple 31", Hex("f81f"), false},
      // Trailing bytes.
      {"two items", Hex("0000"), false},
      {"array then byte", Hex("8000"), false},
      {"null then break", Hex("f6ff"), false},
      {"string then garbage", Hex("616100"), false},
      // Nesting.
      {"512 arrays", Repeat(0x81, kMaxNestingDepth, {0x00}), true},
      {"513 arrays", Repeat(0x81, kMaxNestingDepth + 1, {0x00}), false},
      {"512 indefinite arrays", Concat(Repeat(0x9f, kMaxNestingDepth, {0x00}), Repeat(0xff, kMaxNestingDepth)), true},
      {"513 tags", Repeat(0xc0, kMaxNestingDepth + 1, {0x00}), false},
      {"100000 indefinite arrays", Repeat(0x9f, 100000), false},
      {"100000 tags", Repeat(0xd8, 200000), false},
      {"100000 maps", Repeat(0xa1, 200000), false},
  };
  for (const auto& c : cases) {
    auto st = CheckWellFormed(c.bytes);
    EXPECT_EQ(st.has_value(), c.want) << c.name << (st ? "" : ": " + st.error().what());
    // IsWellFormed uses the same default depth limit as the call above, so both must agree on each
    // row.
    EXPECT_EQ(IsWellFormed(c.bytes), c.want) << c.name;
  }
}

TEST(CborWellFormedTest, EveryCanonicalEncodingIsWellFormed) {
  for (const json& v : {json(1), json("x"), json{{"a", {1, 2.5, nullptr}}}, Binary({1, 2})}) {
    auto bytes = EncodeCanonical(v);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(IsWellFormed(*bytes)) << v.dump();
  }
}

TEST(CborWellFormedTest, DepthLimitIsAParameter) {
  // Two arrays fill a limit of 2, and a third is refused before it is pushed. With a limit of 0 a
  // bare integer still passes, because a scalar opens no frame.
  EXPECT_TRUE(CheckWellFormed(Hex("818100"), 2).has_value());
  EXPECT_FALSE(CheckWellFormed(Hex("81818100"), 2).has_value());
  EXPECT_FALSE(CheckWellFormed(Hex("81c000"), 1).has_value());  // a tag is a level
  EXPECT_TRUE(CheckWellFormed(Hex("00"), 0).has_value());
}

TEST(CborWellFormedTest, ErrorsSayWhatIsWrong) {
  // The messages are compared whole, so a change of wording or offset fails here. In 19 01 the
  // argument needs two bytes and one is left; the offset is 1, right after the initial byte,
  // because nothing of a short argument is consumed.
  EXPECT_EQ(CheckWellFormed(Hex("0000")).error().what(), "1 trailing bytes after the data item at offset 1");
  EXPECT_EQ(CheckWellFormed(Hex("1901")).error().what(), "unexpected end of data at offset 1");
  EXPECT_EQ(CheckWellFormed(Hex("8100")).has_value(), true);
}

}  // namespace
}  // namespace tarvo::cbor
