/*
 * Checks how a DynamicMessage stores field values, writes them as JSON and reads them back. Most
 * tests take an empty message from a one-message dialect, put values in through SetField,
 * UnmarshalJSON or straight into Fields, then compare Fields, the JSON text or the error text. The
 * two entrances differ in strictness: SetField refuses a value of the wrong type, while
 * UnmarshalJSON converts numbers to the field's type and keeps some other values in the form they
 * came in. Writing to Fields directly goes round both, which lets a test set up states that
 * SetField would refuse.
 */
#include "mavwire/message.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mavwire/dialect.h"
#include "mavwire/test_util.h"

namespace tarvo::mavwire {
namespace {

using testutil::Common;
using testutil::DialectFromXML;

// One message with a field of every shape the JSON form treats apart.
const char* const kShapes =
    "<mavlink><messages><message id=\"1\" name=\"SHAPES\">"
    "<field type=\"uint8_t\" name=\"u8\"/><field type=\"uint8_t[4]\" name=\"bytes\"/>"
    "<field type=\"int16_t[3]\" name=\"i16s\"/><field type=\"uint16_t\" name=\"u16\"/>"
    "<field type=\"float\" name=\"f\"/><field type=\"float[3]\" name=\"fs\"/>"
    "<field type=\"double\" name=\"d\"/><field type=\"char[8]\" name=\"text\"/>"
    "<field type=\"uint64_t\" name=\"u64\"/><field type=\"int8_t\" name=\"i8\"/>"
    "</message></messages></mavlink>";

// The dialect is built once, on the first call, and the tests share it; they change only the
// messages made from it.
const std::shared_ptr<const DialectRT>& Shapes() {
  static const auto d = DialectFromXML(kShapes);
  return d;
}

// The 1 is the message id given in kShapes, so the two have to change together. The new message
// holds no fields at all, not zeros, and the tests that compare Fields.size() count on that.
std::unique_ptr<DynamicMessage> NewShapes() { return Shapes()->MessageById(1)->newMsg(); }

std::unique_ptr<DynamicMessage> NewCommandLong() { return *Common()->CreateMessageByName("COMMAND_LONG"); }

TEST(SetField, ChecksTheHeldForm) {
  struct Case {
    std::string field;
    Value value;
    std::string error;  // empty: stored
  };
  // The type decides, not the value: an int32 1 would fit u8 and is still refused. Names are
  // matched with their case, so "Text" is not "text". A float field holds its wrapper type, which
  // is why the error texts name JsonFloat32 and not float.
  const std::vector<Case> cases = {
      {"u8", std::uint8_t{1}, ""},
      {"u8", std::int32_t{1}, "incorrect type for field: u8 - expected uint8"},
      {"u16", std::int16_t{1}, "incorrect type for field: u16 - expected uint16"},
      {"bytes", std::vector<std::uint8_t>{1, 2, 3}, ""},  // the length is the codec's business
      {"bytes", std::uint8_t{1}, "incorrect type for field: bytes - expected []uint8"},
      {"f", JsonFloat32(2.5f), ""},
      {"f", JsonFloat64(2.5), "incorrect type for field: f - expected JsonFloat32"},
      {"fs", JsonFloat32(1), "incorrect type for field: fs - expected []JsonFloat32"},
      {"d", JsonFloat32(1), "incorrect type for field: d - expected JsonFloat64"},
      {"text", std::string("hi"), ""},
      {"text", std::vector<std::string>{"a"}, "incorrect type for field: text - expected string"},
      {"Text", std::string("hi"), "invalid field name: Text"},
      {"u8", true, "incorrect type for field: u8 - expected uint8"},
  };
  for (const Case& c : cases) {
    auto m = NewShapes();
    // With u16 already set to 9, a refused call has something it could damage: the int16 case aims
    // at this very field and must leave the 9 in place.
    m->Fields.emplace("u16", std::uint16_t{9});
    const auto before = m->Fields;
    auto s = m->SetField(c.field, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(s) << c.field << ": " << s.error().what();
      EXPECT_EQ(m->Fields.at(c.field), c.value);
    } else {
      ASSERT_FALSE(s) << c.field;
      EXPECT_EQ(s.error().what(), c.error);
      EXPECT_EQ(m->Fields, before);
    }
  }
}

// Plain floating values are accepted where their width equals the field's and are stored in the
// wrapper, element by element for a list. Readers of Fields therefore meet JsonFloat32 or
// JsonFloat64, never a bare float or double.
TEST(SetField, PlainFloatsAreWrapped) {
  auto m = NewCommandLong();
  ASSERT_TRUE(m->SetField("param1", 2.5f));
  EXPECT_EQ(m->Fields.at("param1"), Value(JsonFloat32(2.5f)));
  // The literal is a double. 2.5 has an exact float form, yet a double is not narrowed for a
  // 32-bit field.
  auto wide = m->SetField("param1", 2.5);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().what(), "incorrect type for field: param1 - expected JsonFloat32");
  ASSERT_TRUE(m->SetField("target_system", std::uint8_t{1}));
  auto wrong = m->SetField("target_system", std::int32_t{1});
  EXPECT_EQ(wrong.error().what(), "incorrect type for field: target_system - expected uint8");
  EXPECT_EQ(m->SetField("Target_System", std::uint8_t{1}).error().what(), "invalid field name: Target_System");

  auto s = NewShapes();
  ASSERT_TRUE(s->SetField("fs", std::vector<float>{1, 2}));
  EXPECT_EQ(s->Fields.at("fs"), Value(std::vector<JsonFloat32>{JsonFloat32(1), JsonFloat32(2)}));
  ASSERT_TRUE(s->SetField("d", 0.5));
  EXPECT_EQ(s->Fields.at("d"), Value(JsonFloat64(0.5)));

  // A raw message has an id and undecoded bytes but no named fields, so the call fails whatever
  // the name, and the bytes stay as they were.
  MessageRaw raw(5, {1, 2});
  EXPECT_EQ(raw.SetField("x", std::uint8_t{1}).error().what(), "cannot set fields in raw message");
  EXPECT_EQ(raw.Content, (std::vector<std::uint8_t>{1, 2}));
}

// MarshalJSON writes the shortest digits that read back as the same value at the field's own
// width, so 0.1f gives 0.1 and not the longer digits of its double value. The exponent form starts
// below 1e-6 and at 1e21. String instead writes five decimals. JSON has no number for NaN or the
// infinities, so these become quoted words, spelled differently from what String gives.
TEST(JsonFloat, Texts) {
  const float inf32 = std::numeric_limits<float>::infinity();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, std::string>> f32 = {
      {JsonFloat32(std::nanf("")).MarshalJSON(), "\"nan\""}, {JsonFloat32(inf32).MarshalJSON(), "\"+inf\""},
      {JsonFloat32(-inf32).MarshalJSON(), "\"-inf\""},       {JsonFloat32(0.1f).MarshalJSON(), "0.1"},
      {JsonFloat32(1.1f).MarshalJSON(), "1.1"},              {JsonFloat32(1e-6f).MarshalJSON(), "0.000001"},
      {JsonFloat32(1e-7f).MarshalJSON(), "1e-7"},            {JsonFloat32(1e21f).MarshalJSON(), "1e+21"},
      {JsonFloat32(-0.0f).MarshalJSON(), "-0"},              {JsonFloat32(2.5f).String(), "2.50000"},
      {JsonFloat32(0.1f).String(), "0.10000"},               {JsonFloat32(std::nanf("")).String(), "NaN"},
      {JsonFloat32(-inf32).String(), "-Inf"},
  };
  for (const auto& [got, want] : f32) {
    EXPECT_EQ(got, want);
  }
  const std::vector<std::pair<std::string, std::string>> f64 = {
      {JsonFloat64(std::nan("")).MarshalJSON(), "\"nan\""}, {JsonFloat64(inf).MarshalJSON(), "\"+inf\""},
      {JsonFloat64(-inf).MarshalJSON(), "\"-inf\""},        {JsonFloat64(0.1).MarshalJSON(), "0.1"},
      {JsonFloat64(1e21).MarshalJSON(), "1e+21"},           {JsonFloat64(123456789.5).MarshalJSON(), "123456789.5"},
      {JsonFloat64(2.5).String(), "2.50000"},               {JsonFloat64(inf).String(), "+Inf"},
  };
  for (const auto& [got, want] : f64) {
    EXPECT_EQ(got, want);
  }
}

TEST(MarshalJSON, SortedCompactMembers) {
  // The fields are set out of alphabetical order on purpose: type goes in first and comes out
  // last, so the order of the output is that of the names.
  auto hb = *Common()->CreateMessageByName("HEARTBEAT");
  ASSERT_TRUE(hb->SetField("type", std::uint8_t{2}));
  ASSERT_TRUE(hb->SetField("autopilot", std::uint8_t{3}));
  ASSERT_TRUE(hb->SetField("base_mode", std::uint8_t{81}));
  ASSERT_TRUE(hb->SetField("custom_mode", std::uint32_t{0}));
  ASSERT_TRUE(hb->SetField("system_status", std::uint8_t{4}));
  ASSERT_TRUE(hb->SetField("mavlink_version", std::uint8_t{3}));
  EXPECT_EQ(*hb->MarshalJSON(),
            R"({"autopilot":3,"base_mode":81,"custom_mode":0,"mavlink_version":3,"system_status":4,"type":2})");

  auto s = NewShapes();
  // Bytes are written as base64 text, 1 2 3 4 becoming AQIDBA==, while the other lists are written
  // as JSON arrays. Fields that were not set, such as u8 and d, do not appear in the output.
  s->Fields.emplace("bytes", std::vector<std::uint8_t>{1, 2, 3, 4});
  s->Fields.emplace("i16s", std::vector<std::int16_t>{-1, 2});
  s->Fields.emplace("fs", std::vector<JsonFloat32>{JsonFloat32(0.1f), JsonFloat32(std::nanf(""))});
  s->Fields.emplace("text", std::string("a<b>&\xe2\x80\xa8\xff\"\n"));
  s->Fields.emplace("u64", std::uint64_t{18446744073709551615u});
  // A bool in an int8 field is written as true: the writer goes by the value held, not by the type
  // the dialect declares.
  s->Fields.emplace("i8", true);
  EXPECT_EQ(*s->MarshalJSON(), R"({"bytes":"AQIDBA==","fs":[0.1,"nan"],"i16s":[-1,2],"i8":true,)"
                               R"("text":"a\u003cb\u003e\u0026\u2028\ufffd\"\n","u64":18446744073709551615})");
}

TEST(UnmarshalJSON, ConvertsByTheFieldsType) {
  const float inf32 = std::numeric_limits<float>::infinity();
  struct Case {
    std::string json;
    std::string field;
    Value want;
  };
  // Integers wrap to the field's width instead of failing: 300 - 256 = 44 for u8, 200 - 256 = -56
  // for i8. A string for a uint8 field is taken as base64 even when the field is a single number,
  // so "AQ==" leaves a one-byte list in u8, whereas u16 keeps the string itself. An integer list
  // keeps its numbers and drops the other elements. Float fields also read numbers from text,
  // hexadecimal included: 0x1p-2 is 1 * 2^-2 = 0.25. Of two equal keys the later one wins.
  const std::vector<Case> cases = {
      {R"({"u8":257})", "u8", std::uint8_t{1}},
      {R"({"u8":300})", "u8", std::uint8_t{44}},
      {R"({"u8":-1})", "u8", std::uint8_t{255}},
      {R"({"i8":200})", "i8", std::int8_t{-56}},
      {R"({"u64":9223372036854775807})", "u64", std::uint64_t{9223372036854775807u}},
      {R"({"u64":-1})", "u64", std::uint64_t{18446744073709551615u}},
      {R"({"bytes":"AQIDBA=="})", "bytes", std::vector<std::uint8_t>{1, 2, 3, 4}},
      {R"({"bytes":[1,2,3,4]})", "bytes", std::vector<std::uint8_t>{1, 2, 3, 4}},
      {R"({"bytes":"AQID\r\nBA=="})", "bytes", std::vector<std::uint8_t>{1, 2, 3, 4}},
      {R"({"u8":"AQ=="})", "u8", std::vector<std::uint8_t>{1}},
      {R"({"i16s":[1,null,{"a":[1]},[2],"x",true,2]})", "i16s", std::vector<std::int16_t>{1, 2}},
      {R"({"i16s":[]})", "i16s", std::vector<std::int16_t>{}},
      {R"({"f":1})", "f", JsonFloat32(1)},
      {R"({"f":0.1})", "f", JsonFloat32(0.1f)},
      {R"({"f":1e300})", "f", JsonFloat32(inf32)},
      {R"({"f":"+inf"})", "f", JsonFloat32(inf32)},
      {R"({"f":"-Infinity"})", "f", JsonFloat32(-inf32)},
      {R"({"f":"0x1p-2"})", "f", JsonFloat32(0.25f)},
      {R"({"d":"1.5e3"})", "d", JsonFloat64(1500)},
      {R"({"fs":[1,"2",3.5]})", "fs", std::vector<JsonFloat32>{JsonFloat32(1), JsonFloat32(2), JsonFloat32(3.5)}},
      {R"({"text":"a\nb"})", "text", std::string("a\nb")},
      {R"({"text":["a",1,"b"]})", "text", std::vector<std::string>{"a", "b"}},
      {R"({"u16":"x"})", "u16", std::string("x")},
      {R"({"u16":true})", "u16", true},
      {R"({"u8":1,"u8":2})", "u8", std::uint8_t{2}},
  };
  for (const Case& c : cases) {
    auto m = NewShapes();
    auto s = m->UnmarshalJSON(c.json);
    ASSERT_TRUE(s) << c.json << ": " << s.error().what();
    ASSERT_EQ(m->Fields.size(), 1u) << c.json;
    EXPECT_EQ(m->Fields.at(c.field), c.want) << c.json;
  }
  // NaN stands apart from the table because it compares unequal even to itself, so isnan has to
  // decide.
  auto nan = NewShapes();
  ASSERT_TRUE(nan->UnmarshalJSON(R"({"f":"NaN"})"));
  EXPECT_TRUE(std::isnan(std::get<JsonFloat32>(nan->Fields.at("f")).F));

  // Nothing stored for these, and nothing cleared.
  for (const std::string json : {R"({})", R"({"u8":null})", R"({"text":5})", R"({"u8":{"x":[1,{}]}})"}) {
    auto m = NewShapes();
    // A size of 1 afterwards covers both sides, as only u16 was there before. A number for a text
    // field or an object for a number is passed over and still counts as success, so success does
    // not mean that each member was stored.
    m->Fields.emplace("u16", std::uint16_t{7});
    ASSERT_TRUE(m->UnmarshalJSON(json)) << json;
    EXPECT_EQ(m->Fields.size(), 1u) << json;
  }
}

// Members are stored as the text is read, and a failure does not undo the earlier ones: with
// {"u8":1,"foo":1,"u16":2} u8 is kept and u16 is never reached. A caller that needs all or nothing
// has to drop the message after an error.
TEST(UnmarshalJSON, Failures) {
  struct Case {
    std::string json;
    std::string error;  // a prefix for the JSON reader's own texts
    std::size_t kept;   // members stored before the failure
  };
  const std::string noEnd = "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol";
  // Integers are read as signed 64-bit first, so 9223372036854775808, one past the largest, fails
  // even though u64 could hold it. Integer fields take no fraction or exponent, not even 1.0. The
  // base64 position counts the decoded JSON string with its line breaks: in AQ, newline, ID!A==
  // the exclamation mark is at index 5. Float text beyond the range is an error, while the bare
  // number 1e300 becomes infinity in a 32-bit field.
  const std::vector<Case> cases = {
      {R"({"u8":1,"foo":1,"u16":2})", "Field Unknown: foo", 1},
      {R"({"u8":1.0})", "Field: u8: " + noEnd, 0},
      {R"({"u8":1e2})", "Field: u8: " + noEnd, 0},
      {R"({"d":1e400})", "Field: d: " + noEnd, 0},
      {R"({"text":1.5})", "Field: text: " + noEnd, 0},
      {R"({"u8":9223372036854775808})", "Field: u8: Value is number, but overflowed while parsing", 0},
      {R"({"u8":-9223372036854775809})", "Field: u8: Value is number, but overflowed while parsing", 0},
      {R"({"u64":18446744073709551615})", "Field: u64: Value is number, but overflowed while parsing", 0},
      {R"({"u8":2,"bytes":"AQIDBA="})", "Byte Array Field: bytes: illegal base64 data at input byte ", 1},
      {R"({"bytes":"AQ\nID!A=="})", "Byte Array Field: bytes: illegal base64 data at input byte 5", 0},
      {R"({"f":"x"})", R"(Field: f: strconv.ParseFloat: parsing "x": invalid syntax)", 0},
      {R"({"f":"-nan"})", R"(Field: f: strconv.ParseFloat: parsing "-nan": invalid syntax)", 0},
      {R"({"f":"1e999"})", R"(Field: f: strconv.ParseFloat: parsing "1e999": value out of range)", 0},
      {R"({"fs":[1,"x",2]})", R"(Field: fs: strconv.ParseFloat: parsing "x": invalid syntax)", 0},
      {R"({"i16s":[1,1.5]})", R"(Field: i16s: strconv.ParseInt: parsing "1.5": invalid syntax)", 0},
      {R"({"f":nan})", "[json.exception.parse_error", 0},
      {R"({"u8":1,"u16":)", "[json.exception.parse_error", 1},
      {R"([1])", "JSON text is not an object", 0},
      {R"(5)", "JSON text is not an object", 0},
      {R"("x")", "JSON text is not an object", 0},
      {R"({"u8":)" + std::string(600, '[') + std::string(600, ']') + "}", "JSON text nested deeper than 512", 0},
  };
  for (const Case& c : cases) {
    auto m = NewShapes();
    auto s = m->UnmarshalJSON(c.json);
    ASSERT_FALSE(s) << c.json;
    // Each expected text is compared as a prefix, so anything that follows it in the actual error
    // goes unnoticed.
    EXPECT_TRUE(s.error().what().starts_with(c.error)) << c.json << ": " << s.error().what();
    EXPECT_EQ(m->Fields.size(), c.kept) << c.json;
  }
}

TEST(UnmarshalJSON, RoundTripOfTheWrittenForm) {
  auto m = NewShapes();
  m->Fields.emplace("bytes", std::vector<std::uint8_t>{0, 255, 7});
  m->Fields.emplace("fs", std::vector<JsonFloat32>{JsonFloat32(std::numeric_limits<float>::infinity()),
                                                   JsonFloat32(1e-7f), JsonFloat32(-0.0f)});
  m->Fields.emplace("d", JsonFloat64(-std::numeric_limits<double>::infinity()));
  m->Fields.emplace("text", std::string("\xc3\xa9<&>"));
  m->Fields.emplace("i16s", std::vector<std::int16_t>{-32768, 32767});
  m->Fields.emplace("u64", std::uint64_t{9223372036854775807u});
  // The comparison is between two written texts, so it covers the quoted infinities, the sign of
  // -0 and the base64 bytes without comparing the held values.
  const std::string json = *m->MarshalJSON();
  auto back = NewShapes();
  ASSERT_TRUE(back->UnmarshalJSON(json)) << json;
  EXPECT_EQ(*back->MarshalJSON(), json);

  // Writing covers the full uint64 range but reading ends at 2^63 - 1, the value used in the round
  // trip above. 2^64 - 1 is written in full and then refused.
  auto big = NewShapes();
  big->Fields.emplace("u64", std::uint64_t{18446744073709551615u});
  EXPECT_EQ(*big->MarshalJSON(), R"({"u64":18446744073709551615})");
  EXPECT_FALSE(NewShapes()->UnmarshalJSON(*big->MarshalJSON()));
}

TEST(UnmarshalJSON, CommandLong) {
  auto m = NewCommandLong();
  ASSERT_TRUE(m->UnmarshalJSON(R"({"target_system":1,"confirmation":0})"));
  // Only the members named in the JSON are set. The confirmation of 0 counts as a stored value,
  // which is different from a field left out.
  EXPECT_EQ(m->Fields.size(), 2u);
  EXPECT_EQ(m->Fields.at("target_system"), Value(std::uint8_t{1}));
  EXPECT_EQ(m->Fields.at("confirmation"), Value(std::uint8_t{0}));
}

}  // namespace
}  // namespace tarvo::mavwire
