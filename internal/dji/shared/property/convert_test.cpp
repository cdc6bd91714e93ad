#include "internal/dji/shared/property/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::dji::property {
namespace {

using nlohmann::json;

enum class Cover { kClosed = 0, kOpen = 1, kMoving = 2 };
enum class Other { kClosed = 0 };

const IntEnumTable<Cover> kCoverInts = {{0, Cover::kClosed}, {1, Cover::kOpen}, {2, Cover::kMoving}};
const StringEnumTable<Cover> kCoverTexts = {{"Closed", Cover::kClosed}, {"OPEN", Cover::kOpen}};

// The text of a result: the value's JSON, or "err: " and the error's text.
std::string Show(const Result<Value>& r) {
  return r ? r->ToJson().dump() : "err: " + r.error().what();
}

TEST(DjiPropertyConvert, KeyPathWalk) {
  const json data = json::parse(R"({
    "a": {"b": 7},
    "list": [{"x": 1}, {"x": 2}],
    "n": null,
    "num": 3,
    "empty": []
  })");
  struct Case {
    std::vector<std::string> path;
    std::string want;  // the JSON found, or "err: " + the text
  };
  const std::vector<Case> cases = {
      {{}, data.dump()},
      {{"a", "b"}, "7"},
      {{"list", "1", "x"}, "2"},
      {{"list", "0"}, R"({"x":1})"},
      // Null and scalars end the walk: the rest of the path is skipped.
      {{"n", "anything", "more"}, "null"},
      {{"num", "x"}, "3"},
      {{"a", "missing"}, "err: named value not found in map"},
      {{"list", "2"}, "err: out-of-bound array index as property name"},
      {{"list", "-1"}, "err: out-of-bound array index as property name"},
      {{"empty", "0"}, "err: out-of-bound array index as property name"},
      {{"list", "x"}, R"(err: invalid array index as property name: parsing "x": invalid syntax)"},
      {{"list", "1.0"}, R"(err: invalid array index as property name: parsing "1.0": invalid syntax)"},
  };
  for (const Case& c : cases) {
    auto got = GetValueFromMap(&data, c.path);
    EXPECT_EQ(got ? (*got)->dump() : "err: " + got.error().what(), c.want) << ::testing::PrintToString(c.path);
  }
  auto absent = GetValueFromMap(nullptr, {"a"});
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().is(ErrValueNotFound));
  auto missing = GetValueFromMap(&data, {"zzz"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrValueNotFound));
}

TEST(DjiPropertyConvert, FromJsonTable) {
  struct Case {
    const char* name;
    Result<Value> (*conv)(const Value&);
    json in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"int", IntFromJSON, 2.9, "2"},
      {"int", IntFromJSON, -2.9, "-2"},
      {"int", IntFromJSON, 12, "12"},
      {"int", IntFromJSON, "12", "12"},
      {"int", IntFromJSON, "-4", "-4"},
      {"int", IntFromJSON, true, "1"},
      {"int", IntFromJSON, false, "0"},
      {"int", IntFromJSON, 65535, "err: value unknown (65535)"},
      {"int", IntFromJSON, 65535.0, "err: value unknown (65535)"},
      {"int", IntFromJSON, "x1", R"(err: parsing "x1": invalid syntax: type conversion failed)"},
      {"int", IntFromJSON, 1e300, "err: type conversion failed"},
      {"int", IntFromJSON, nullptr, "err: type conversion failed"},
      {"int", IntFromJSON, json::array(), "err: type conversion failed"},
      {"float", FloatFromJSON, 65535, "65535.0"},
      {"float", FloatFromJSON, 1.5, "1.5"},
      {"float", FloatFromJSON, true, "1.0"},
      {"float", FloatFromJSON, "2.25", "2.25"},
      {"float", FloatFromJSON, "abc", R"(err: parsing "abc": invalid syntax: type conversion failed)"},
      {"float", FloatFromJSON, json::object(), "err: type conversion failed"},
      {"string", StringFromJSON, 3, R"("3")"},
      {"string", StringFromJSON, 1.5, R"("1.5")"},
      {"string", StringFromJSON, 1e21, R"("1000000000000000000000")"},
      {"string", StringFromJSON, 0.0001, R"("0.0001")"},
      {"string", StringFromJSON, false, R"("false")"},
      {"string", StringFromJSON, "t", R"("t")"},
      {"string", StringFromJSON, nullptr, "err: type conversion failed"},
      {"bool", BoolFromJSON, 0, "false"},
      {"bool", BoolFromJSON, 1.0, "true"},
      {"bool", BoolFromJSON, 2, "err: type conversion failed"},
      {"bool", BoolFromJSON, true, "true"},
      {"bool", BoolFromJSON, json::array({1}), "err: type conversion failed"},
      {"bool", BoolFromJSON, "yes", R"(err: parsing "yes": invalid syntax: type conversion failed)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Show(c.conv(Value::Of(c.in))), c.want) << c.name << " of " << c.in.dump();
  }
  for (const char* t : {"1", "t", "T", "true", "True", "TRUE"}) {
    EXPECT_EQ(Show(BoolFromJSON(Value::Of(json(t)))), "true") << t;
  }
  for (const char* f : {"0", "f", "F", "false", "False", "FALSE"}) {
    EXPECT_EQ(Show(BoolFromJSON(Value::Of(json(f)))), "false") << f;
  }
  // Text failures still test as a conversion failure; only integers treat
  // 65535 as unknown.
  EXPECT_TRUE(IntFromJSON(Value::Of(json("x"))).error().is(ErrTypeConversion));
  EXPECT_TRUE(IntFromJSON(Value::Of(json(65535))).error().is(ErrValueUnknown));
  // A value that is not JSON at all is not converted.
  EXPECT_TRUE(IntFromJSON(Value::Of(std::int64_t{3})).error().is(ErrTypeConversion));
}

TEST(DjiPropertyConvert, Enumerations) {
  // Reading and writing an integer enumeration.
  auto from_int = EnumFromInt<Cover>(IntFromJSON, kCoverInts);
  EXPECT_EQ(from_int(Value::Of(json(1))).value(), Value::Of(Cover::kOpen));
  EXPECT_TRUE(from_int(Value::Of(json(9))).error().is(ErrEnumOutOfBound));
  auto pre = from_int(Value::Of(json("x")));
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().what(), R"(pre-conversion failed: parsing "x": invalid syntax: type conversion failed)");
  EXPECT_TRUE(pre.error().is(ErrTypeConversion));
  EXPECT_TRUE(from_int(Value::Of(json(65535))).error().is(ErrValueUnknown));
  EXPECT_TRUE(EnumFromInt<Cover>(nullptr, kCoverInts)(Value::Of(1.0)).error().is(ErrTypeConversion));

  auto to_int = IntFromEnum<Cover>(nullptr, kCoverInts);
  EXPECT_EQ(to_int(Value::Of(Cover::kMoving)).value(), Value::Of(std::int64_t{2}));
  // Same number, another enumeration type: not this table's value.
  EXPECT_TRUE(to_int(Value::Of(Other::kClosed)).error().is(ErrTypeConversion));
  EXPECT_TRUE(to_int(Value::Of(std::int64_t{0})).error().is(ErrTypeConversion));
  EXPECT_TRUE(to_int(Value::Of(static_cast<Cover>(7))).error().is(ErrEnumOutOfBound));

  // Texts: any letter case in, the table's spelling out.
  auto from_text = EnumFromString<Cover>(StringFromJSON, kCoverTexts);
  for (const char* t : {"closed", "CLOSED", "Closed"}) {
    EXPECT_EQ(from_text(Value::Of(json(t))).value(), Value::Of(Cover::kClosed)) << t;
  }
  EXPECT_EQ(from_text(Value::Of(json("open"))).value(), Value::Of(Cover::kOpen));
  EXPECT_TRUE(from_text(Value::Of(json("ajar"))).error().is(ErrEnumOutOfBound));
  auto not_text = EnumFromString<Cover>(nullptr, kCoverTexts)(Value::Of(std::int64_t{1}));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().what(), "not a string: type conversion failed");
  auto desc = StringFromEnum<Cover>(nullptr, kCoverTexts);
  EXPECT_EQ(Show(desc(Value::Of(Cover::kOpen))), R"("OPEN")");
  EXPECT_EQ(Show(desc(Value::Of(Cover::kClosed))), R"("Closed")");
  EXPECT_TRUE(desc(Value::Of(Cover::kMoving)).error().is(ErrEnumOutOfBound));
  EXPECT_TRUE(desc(Value::Of(true)).error().is(ErrTypeConversion));

  // An on/off field shown as a boolean, both ways.
  auto read = BoolFromEnum<OnOffState>(EnumFromInt<OnOffState>(IntFromJSON, OnOffStateEnums), OnOffState::kOn,
                                       OnOffState::kOff);
  EXPECT_EQ(read(Value::Of(json(1))).value(), Value::Of(true));
  EXPECT_EQ(read(Value::Of(json(0))).value(), Value::Of(false));
  EXPECT_TRUE(read(Value::Of(json(2))).error().is(ErrEnumOutOfBound));
  auto write = IntFromEnum<OnOffState>(EnumFromBool<OnOffState>(nullptr, OnOffState::kOn, OnOffState::kOff),
                                       OnOffStateEnums);
  EXPECT_EQ(write(Value::Of(true)).value(), Value::Of(std::int64_t{1}));
  EXPECT_EQ(write(Value::Of(false)).value(), Value::Of(std::int64_t{0}));
  auto not_bool = write(Value::Of(std::int64_t{1}));
  ASSERT_FALSE(not_bool);
  EXPECT_EQ(not_bool.error().what(), "pre-conversion failed: type conversion failed");
  EXPECT_TRUE(BoolFromEnum<Cover>(nullptr, Cover::kOpen, Cover::kClosed)(Value::Of(Cover::kMoving))
                  .error()
                  .is(ErrEnumOutOfBound));
}

TEST(DjiPropertyConvert, PositionsAndOrientations) {
  const json osd = json::parse(R"({
    "latitude": 1.5, "longitude": 2.5, "height": 30,
    "attitude_head": 90, "attitude_pitch": -1, "attitude_roll": 0.5,
    "gimbal_yaw": 10, "gimbal_pitch": 20,
    "alternate_land_point": {"latitude": 3, "longitude": 4, "height": 5}
  })");
  EXPECT_EQ(ParsePosition(osd).value(), (Position{1.5, 2.5, 30}));
  EXPECT_EQ(ParseHomeAlt(osd).value(), (Position{3, 4, 5}));
  EXPECT_EQ(ParseAircraftOrientation(osd).value(), (Orientation{90, -1, 0.5}));
  // One key missing or not a number: not found.
  EXPECT_TRUE(ParseGimbalOrientation(osd).error().is(ErrValueNotFound));
  EXPECT_TRUE(ParsePosition(json{{"latitude", 1}, {"longitude", "2"}, {"height", 3}}).error().is(ErrValueNotFound));
  EXPECT_TRUE(ParseHomeAlt(json{{"alternate_land_point", 1}}).error().is(ErrValueNotFound));
  EXPECT_TRUE(ParsePosition(json(3)).error().is(ErrValueNotFound));

  EXPECT_EQ(OrientationHeading(Value::Of(Orientation{45, 0, 0})).value(), Value::Of(45.0));
  EXPECT_TRUE(OrientationHeading(Value::Of(45.0)).error().is(ErrTypeConversion));
  EXPECT_EQ(Value::Of(Position{1, 2, 3}).ToJson(), json::parse(R"({"latitude":1.0,"longitude":2.0,"altitude":3.0})"));
}

TEST(DjiPropertyConvert, ValuesAreTypedAndCopied) {
  // Equal only with the same type and value.
  EXPECT_EQ(Value::Of(Cover::kClosed), Value::Of(Cover::kClosed));
  EXPECT_NE(Value::Of(Cover::kClosed), Value::Of(Other::kClosed));
  EXPECT_NE(Value::Of(std::int64_t{1}), Value::Of(1.0));
  EXPECT_EQ(Value(), Value());
  EXPECT_NE(Value(), Value::Of(false));
  // A list inside a value is never shared with its copies.
  Value list = Value::Of(std::vector<int>{1, 2});
  Value copy = list;
  EXPECT_NE(list.As<std::vector<int>>(), copy.As<std::vector<int>>());
  // Decoding makes a value of the same type.
  auto decoded = Value::Of(Cover::kClosed).Decode(json(2));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, Value::Of(Cover::kMoving));
  EXPECT_FALSE(Value::Of(std::int64_t{0}).Decode(json("x")));
  EXPECT_EQ(Value::Of(true).Decode(json(true)).value(), Value::Of(true));
}

}  // namespace
}  // namespace tarvo::dji::property
