/*
 * Pins down how one kind of flow value turns into another: numbers, durations, plain and JSON
 * text, lists, dictionaries, records, telemetry messages and URIs. Most cases pass through Conv,
 * which converts under a bare background context; Converted expects success and returns the new
 * value, while Err expects failure and returns its text. The cause flag separates two sorts of
 * failure: with a cause, a conversion was tried and went wrong; without one, no conversion applied
 * to the value. URI cases build their own context, because the URI builder is taken from a
 * registry carried in it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/telemetry.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/dependency/registry/registry.h"
#include "internal/flow/providers/instance.h"
#include "internal/flow/providers/kinds.h"
#include "internal/flow/types/json.h"

namespace tarvo::flow::providers {
namespace {

using namespace std::chrono_literals;
using types::Duration;
using types::JSONString;
namespace sh = tarvo::types;

// An unknown name is recorded as a test failure but does not stop the test; the invalid type is
// still returned, so later checks run with it.
Type T(std::string_view name) {
  Type t = KindByName(name);
  EXPECT_TRUE(t.valid()) << name;
  return t;
}

// The background context carries no dependency registry, so URI conversions, which depend on one,
// call ConvertValueToSignatureType directly with a context of their own.
Result<Value> Conv(const Value& v, std::string_view to) { return ConvertValueToSignatureType(Context::Background(), v, T(to)); }

// A failed conversion is recorded and an absent value returned, so the caller's comparison can go
// on without reading an empty result.
Value Converted(const Value& v, std::string_view to) {
  auto r = Conv(v, to);
  EXPECT_TRUE(r.has_value()) << types::DefaultText(v) << " -> " << to << ": " << (r ? "" : r.error().what());
  return r ? *r : Value();
}

// The text of the failure of a conversion that must fail; whether it had a
// cause through has_cause.
std::string Err(const Value& v, std::string_view to, bool* has_cause = nullptr) {
  auto r = Conv(v, to);
  EXPECT_FALSE(r.has_value()) << types::DefaultText(v) << " -> " << to << " gave " << (r ? types::DefaultText(*r) : "");
  // After an unexpected success has_cause is left as it was, so a flag shared between calls keeps
  // its earlier value.
  if (r) {
    return "";
  }
  if (has_cause != nullptr) {
    *has_cause = r.error().cause() != nullptr;
  }
  return r.error().what();
}

// Equality looks at the kind as well as the content: 300 as int16 differs from 300 as int64. The
// other tests lean on this, since comparing with Value::Of(std::int8_t{44}) then checks the
// result's kind along with its number.
TEST(FlowValue, KindsStayDistinct) {
  EXPECT_FALSE(Value::Of(std::int16_t{300}) == Value::Of(std::int64_t{300}));
  EXPECT_FALSE(Value::Of(std::int64_t{5}) == Value::Of(5.0));
  EXPECT_FALSE(Value::Of(std::string("a")) == Value::Of(JSONString{"a"}));
  EXPECT_FALSE(Value::Of(Duration(5)) == Value::Of(std::int64_t{5}));
  EXPECT_EQ(Value::Of(std::int16_t{300}).type(), T("int16"));
  EXPECT_EQ(Value::Of(JSONString{"1"}).type(), T("JSONString"));
  EXPECT_EQ(Value::StringListOf({"a"}).type(), T("[]string"));
  EXPECT_EQ(Value::ListOf({Value::Of("a")}).type(), T("[]interface{}"));
  // A nil value still knows its type, unlike a default-constructed Value, which is absent and has
  // none.
  EXPECT_EQ(Value::NilOf(Kind::kStringMap).type(), T("map[string]string"));
  EXPECT_TRUE(Value().absent());
}

TEST(FlowValue, TypeAcceptsAndCategories) {
  const Value ctx = Value::OfContext(Context::Background());
  const Value msg = Value::Of(sh::NewTelemetryMessage(nullptr));
  const Value num = Value::Of(std::int32_t{1});
  // The interface kinds take values of other kinds as they are, while the concrete ones want their
  // own kind exactly: int64 refuses an int32, with no widening.
  EXPECT_TRUE(T("interface{}").Accepts(ctx));
  EXPECT_TRUE(T("PayloadValue").Accepts(num));
  EXPECT_TRUE(T("TelemetryMessage").Accepts(msg));
  EXPECT_FALSE(T("TelemetryMessage").Accepts(num));
  EXPECT_TRUE(Type::ContextType().Accepts(ctx));
  EXPECT_FALSE(Type::ContextType().Accepts(num));
  EXPECT_TRUE(T("int32").Accepts(num));
  EXPECT_FALSE(T("int64").Accepts(num));
  // Absent is refused even by the widest type, so code that maps values has to deal with absence
  // before it asks Accepts.
  EXPECT_FALSE(T("interface{}").Accepts(Value()));

  // The category is the underlying shape, not the name: Duration counts as int64 and JSONString as
  // string, although both remain separate kinds for equality and conversion.
  const std::pair<const char*, const char*> categories[] = {
      {"bool", "bool"},   {"uint16", "uint16"},        {"JSONString", "string"}, {"Duration", "int64"},
      {"[]Transform", "slice"}, {"map[string]string", "map"}, {"Marker", "struct"},    {"PayloadValue", "interface"},
  };
  for (const auto& [kind, category] : categories) {
    EXPECT_EQ(T(kind).category(), category) << kind;
  }
  EXPECT_EQ(types::QuaternionRefType().category(), "ptr");
  // The exact size makes adding or dropping a kind a deliberate change that has to be repeated
  // here.
  EXPECT_EQ(KindTypesMapping().size(), 32U);
  // Lookup minds letter case: "string" is a kind, "String" is not.
  EXPECT_FALSE(KindByName("String").valid());
}

TEST(FlowConvert, NumbersAmongThemselves) {
  // Integers that do not fit keep their low bits instead of failing: 300 is 256 + 44, so int8 gets
  // 44. In the same way -1 becomes 65535 as uint16, and the largest uint64 becomes -1 as int64.
  EXPECT_EQ(Converted(Value::Of(std::int16_t{300}), "int8"), Value::Of(std::int8_t{44}));
  EXPECT_EQ(Converted(Value::Of(std::int8_t{-1}), "uint16"), Value::Of(std::uint16_t{65535}));
  EXPECT_EQ(Converted(Value::Of(std::numeric_limits<std::uint64_t>::max()), "int64"), Value::Of(std::int64_t{-1}));
  // Fractions are cut toward zero, not rounded, so -2.9 gives -2 and not -3.
  EXPECT_EQ(Converted(Value::Of(-2.9), "int32"), Value::Of(std::int32_t{-2}));
  EXPECT_EQ(Converted(Value::Of(std::int32_t{7}), "float32"), Value::Of(7.0F));
  EXPECT_EQ(Converted(Value::Of(true), "float64"), Value::Of(1.0));
  EXPECT_EQ(Converted(Value::Of(false), "uint8"), Value::Of(std::uint8_t{0}));
  // Truth means "not equal to zero", and NaN equals nothing, so it counts as true.
  EXPECT_EQ(Converted(Value::Of(std::nan("")), "bool"), Value::Of(true));
  EXPECT_EQ(Converted(Value::Of(0.0F), "bool"), Value::Of(false));
  // Widening keeps the float's exact value, which is slightly off 0.1; expecting the double
  // literal 0.1 here would fail.
  EXPECT_EQ(Converted(Value::Of(0.1F), "float64"), Value::Of(static_cast<double>(0.1F)));
}

// Out-of-range floats and NaN have one defined result: saturation (NaN is 0).
TEST(FlowConvert, FloatToIntegerSaturates) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Floats clamp to the nearest limit where integers would wrap: -2.9 to uint8 gives 0, not 254.
  // 9.3e18 lies just above the int64 limit of about 9.22e18, and 255.9 fits uint8 because its
  // fraction is dropped. Narrowing to float32 does not clamp to the largest float: 1e39 becomes
  // infinity.
  struct Case {
    Value in;
    const char* to;
    Value want;
  } cases[] = {
      {Value::Of(1e300), "int8", Value::Of(std::int8_t{127})},
      {Value::Of(-1e300), "int8", Value::Of(std::int8_t{-128})},
      {Value::Of(nan), "int32", Value::Of(std::int32_t{0})},
      {Value::Of(-2.9), "uint8", Value::Of(std::uint8_t{0})},
      {Value::Of(3e9), "int32", Value::Of(std::int32_t{2147483647})},
      {Value::Of(9.3e18), "int64", Value::Of(std::numeric_limits<std::int64_t>::max())},
      {Value::Of(-9.3e18), "int64", Value::Of(std::numeric_limits<std::int64_t>::min())},
      {Value::Of(1e20), "uint64", Value::Of(std::numeric_limits<std::uint64_t>::max())},
      {Value::Of(inf), "uint32", Value::Of(std::numeric_limits<std::uint32_t>::max())},
      {Value::Of(255.9F), "uint8", Value::Of(std::uint8_t{255})},
      {Value::Of(1e39), "float32", Value::Of(std::numeric_limits<float>::infinity())},
      {Value::Of(-1e39), "float32", Value::Of(-std::numeric_limits<float>::infinity())},
      {Value::Of(3.4028234e38), "float32", Value::Of(std::numeric_limits<float>::max())},
      {Value::Of(nan), "Duration", Value::Of(Duration(0))},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Converted(c.in, c.to), c.want) << types::DefaultText(c.in) << " -> " << c.to;
  }
}

TEST(FlowConvert, NumbersAndDurations) {
  // A plain number is a count of milliseconds, and a float loses its fraction before it is scaled:
  // 2.9 gives 2ms, not 2.9ms, and 0.5 gives zero.
  EXPECT_EQ(Converted(Value::Of(2.9), "Duration"), Value::Of(Duration(2ms)));
  EXPECT_EQ(Converted(Value::Of(-2.9), "Duration"), Value::Of(Duration(-2ms)));
  EXPECT_EQ(Converted(Value::Of(0.5), "Duration"), Value::Of(Duration(0)));
  EXPECT_EQ(Converted(Value::Of(std::int32_t{1500}), "Duration"), Value::Of(Duration(1500ms)));
  // Overflow wraps in 64 bits instead of failing.
  const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
  // Milliseconds are multiplied by 1000000 to get nanoseconds. The largest uint64 acts as -1
  // modulo 2^64, so the product wraps to -1000000, which is minus one millisecond.
  EXPECT_EQ(Converted(Value::Of(big), "Duration"),
            Value::Of(Duration(static_cast<std::int64_t>(big * std::uint64_t{1000000}))));
  // The expected value is multiplied as unsigned because signed overflow is undefined in C++. It
  // also wraps to -1000000: the 2^63 part vanishes when multiplied by an even number.
  EXPECT_EQ(Converted(Value::Of(std::numeric_limits<std::int64_t>::max()), "Duration"),
            Value::Of(Duration(static_cast<std::int64_t>(
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) * 1000000U))));
  // 1500us is 1.5ms. Numeric targets get whole milliseconds, even float64, and so does JSON text;
  // the string form keeps the fraction.
  const Value ms15 = Value::Of(Duration(1500us));
  EXPECT_EQ(Converted(ms15, "int64"), Value::Of(std::int64_t{1}));
  EXPECT_EQ(Converted(ms15, "float64"), Value::Of(1.0));
  EXPECT_EQ(Converted(ms15, "JSONString"), Value::Of(JSONString{"1"}));
  EXPECT_EQ(Converted(Value::Of(Duration(90s)), "string"), Value::Of("1m30s"));
  EXPECT_EQ(Converted(Value::Of(Duration(0)), "string"), Value::Of("0s"));
  EXPECT_EQ(Converted(ms15, "string"), Value::Of("1.5ms"));
  // Starts as true so that the later EXPECT_FALSE can pass only if Err really cleared it.
  bool cause = true;
  EXPECT_EQ(Err(Value::Of(true), "Duration", &cause),
            "convert; no conversion found for input value (true) with src type (bool) to dst type (Duration)");
  EXPECT_FALSE(cause);
  // Neither direction between bool and Duration exists, although both convert to and from numbers.
  // The message prints the value in its text form, 1.5ms.
  EXPECT_EQ(Err(ms15, "bool", &cause),
            "convert; no conversion found for input value (1.5ms) with src type (Duration) to dst type (bool)");
}

TEST(FlowConvert, TextToNumbers) {
  // Integer text follows literal syntax: a prefix picks the base, so "017" is octal 15 and "08" is
  // invalid, and an underscore may stand between digits or right after a prefix. Spaces are
  // refused, as is a sign on unsigned targets, even the plus in "+5". Out-of-range text fails
  // instead of wrapping: "300" to int8 is an error, while the number 300 would give 44.
  struct Case {
    const char* text;
    const char* to;
    Value want;  // absent: must fail with a cause
  } cases[] = {
      {"0x1F", "int32", Value::Of(std::int32_t{31})},
      {"017", "int32", Value::Of(std::int32_t{15})},
      {"0o17", "int64", Value::Of(std::int64_t{15})},
      {"0b101", "uint8", Value::Of(std::uint8_t{5})},
      {"1_000", "int32", Value::Of(std::int32_t{1000})},
      {"0x_1F", "uint32", Value::Of(std::uint32_t{31})},
      {"-128", "int8", Value::Of(std::int8_t{-128})},
      {"+7", "int16", Value::Of(std::int16_t{7})},
      {"18446744073709551615", "uint64", Value::Of(std::numeric_limits<std::uint64_t>::max())},
      {"300", "int8", Value()},
      {"-129", "int8", Value()},
      {"+5", "uint8", Value()},
      {"-1", "uint32", Value()},
      {" 1", "int32", Value()},
      {"1 ", "int32", Value()},
      {"1__0", "int32", Value()},
      {"_1", "int32", Value()},
      {"1_", "int32", Value()},
      {"08", "int32", Value()},
      {"", "int32", Value()},
      {"1.5", "float64", Value::Of(1.5)},
      {"0x1.8p3", "float64", Value::Of(12.0)},
      {"1_000.5", "float64", Value::Of(1000.5)},
      {"-Infinity", "float64", Value::Of(-std::numeric_limits<double>::infinity())},
      {"1e-400", "float64", Value::Of(0.0)},
      {"0.1", "float32", Value::Of(0.1F)},
      {"1e39", "float32", Value()},
      {"1e400", "float64", Value()},
      {"0x1.8", "float64", Value()},
      {"1e", "float64", Value()},
      {"abc", "float64", Value()},
  };
  // Float text has its own edges. A hexadecimal float needs its exponent: "0x1.8p3" is 1.5 * 8 =
  // 12, while "0x1.8" fails. Too small a number, "1e-400", quietly becomes 0, but too large a one
  // fails, so "1e39" to float32 is an error although the double 1e39 converts to infinity.
  for (const auto& c : cases) {
    if (c.want.absent()) {
      // Declared anew for each case, so a cause seen in an earlier row cannot satisfy a later one.
      bool cause = false;
      EXPECT_NE(Err(Value::Of(c.text), c.to, &cause), "") << c.text;
      EXPECT_TRUE(cause) << c.text;
    } else {
      EXPECT_EQ(Converted(Value::Of(c.text), c.to), c.want) << c.text << " -> " << c.to;
    }
  }
  // NaN reads as NaN.
  auto nan = Conv(Value::Of("nan"), "float64");
  // Stops the test on failure, because the next line reads the result. NaN does not equal itself
  // as a double, hence the isnan check in place of a comparison.
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(nan->get<double>()));
  // Text that reads as a number but does not fit is reported as a range error, not as a syntax
  // error.
  EXPECT_NE(Err(Value::Of("300"), "int8").find("value out of range"), std::string::npos);
}

TEST(FlowConvert, TextToBoolAndDuration) {
  // Text that is not a known true or false word is read as a number, and anything but zero is
  // true; hence "2", "-1" and "NaN" are true while "0.0" is false.
  const std::pair<const char*, bool> good[] = {{"2", true},   {"0.0", false}, {"NaN", true}, {"TRUE", true},
                                               {"F", false},  {"-1", true},   {"0", false},  {"18446744073709551615", true}};
  for (const auto& [text, want] : good) {
    EXPECT_EQ(Converted(Value::Of(text), "bool"), Value::Of(want)) << text;
  }
  bool cause = false;
  // The number reading comes last, so a word that is neither reports the float parser's failure as
  // its cause.
  EXPECT_NE(Err(Value::Of("yes"), "bool", &cause).find("ParseFloat"), std::string::npos);
  EXPECT_TRUE(cause);
  // "TRUE" is accepted above, but arbitrary mixing of upper and lower case is not.
  Err(Value::Of("tRuE"), "bool");
  // Duration text needs a unit. The number 1500 would mean milliseconds, yet the text "1500" is
  // refused; "0" is accepted without one.
  Err(Value::Of("1500"), "Duration", &cause);
  EXPECT_TRUE(cause);
  EXPECT_EQ(Converted(Value::Of("1500ms"), "Duration"), Value::Of(Duration(1500ms)));
  EXPECT_EQ(Converted(Value::Of("0"), "Duration"), Value::Of(Duration(0)));
  EXPECT_EQ(Converted(Value::Of("2h45m"), "Duration"), Value::Of(Duration(2h + 45min)));
}

// The three text forms of a float, side by side.
TEST(FlowConvert, FloatTextForms) {
  // The forms differ in when they use an exponent and how they write it: 1e-7 is "1e-07" by
  // default, "0.0000001" in plain form and "1e-7" in JSON. JSON writes 1e6 in full but switches to
  // an exponent at 1e21.
  struct Case {
    double v;
    // Tells the formatter that the number came from a float32, so the digits need only identify it
    // at that precision; 0.1F then prints as "0.1" despite its longer expansion as a double.
    bool single;
    const char* def;
    const char* plain;
    const char* json;
  } cases[] = {
      {1e6, false, "1e+06", "1000000", "1000000"},
      {1.5e-5, false, "1.5e-05", "0.000015", "0.000015"},
      {123456, false, "123456", "123456", "123456"},
      {0.0001, false, "0.0001", "0.0001", "0.0001"},
      {1e21, false, "1e+21", "1000000000000000000000", "1e+21"},
      {1e-7, false, "1e-07", "0.0000001", "1e-7"},
      {-2.5e300, false, "-2.5e+300", nullptr, "-2.5e+300"},
      {0.1, true, "0.1", "0.1", "0.1"},
      {16777216, true, "1.6777216e+07", "16777216", "16777216"},
      {0, false, "0", "0", "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(types::FormatFloatDefault(c.v, c.single), c.def) << c.v;
    // A row with a null plain text leaves that form unchecked.
    if (c.plain != nullptr) {
      EXPECT_EQ(types::FormatFloatPlain(c.v, c.single), c.plain) << c.v;
    }
    // The JSON form may have no result; "?" stands in for that and matches none of the expected
    // texts.
    EXPECT_EQ(types::FormatFloatJSON(c.v, c.single).value_or("?"), c.json) << c.v;
  }
  const Value f32 = Value::Of(0.1F);
  // Conversion to string uses the plain form and conversion to JSONString the JSON form. The two
  // agree on 0.1 but part at 1e21, which the next lines check.
  EXPECT_EQ(Converted(f32, "string"), Value::Of("0.1"));
  EXPECT_EQ(Converted(f32, "JSONString"), Value::Of(JSONString{"0.1"}));
  EXPECT_EQ(Converted(Value::Of(1e21), "string"), Value::Of("1000000000000000000000"));
  EXPECT_EQ(Converted(Value::Of(1e21), "JSONString"), Value::Of(JSONString{"1e+21"}));
  const Value nan = Value::Of(std::nan(""));
  bool cause = false;
  // JSON has no way to write NaN, so this fails with a cause, while the string target accepts NaN
  // and infinities as words.
  Err(nan, "JSONString", &cause);
  EXPECT_TRUE(cause);
  EXPECT_EQ(Converted(nan, "string"), Value::Of("NaN"));
  EXPECT_EQ(Converted(Value::Of(-std::numeric_limits<float>::infinity()), "string"), Value::Of("-Inf"));
}

TEST(FlowConvert, JSONTextToScalars) {
  auto J = [](const char* text) { return Value::Of(JSONString{text}); };
  // Inside JSON text a number is a count of nanoseconds, unlike a plain numeric value, which
  // counts milliseconds: 1500 here is 1500ns, not 1.5s.
  EXPECT_EQ(Converted(J("1500"), "Duration"), Value::Of(Duration(1500)));
  // Quoted text may hold an integer, again in nanoseconds and with an optional base prefix, or
  // duration text with a unit such as "1.5s".
  EXPECT_EQ(Converted(J("\"1500\""), "Duration"), Value::Of(Duration(1500)));
  EXPECT_EQ(Converted(J("\"0x10\""), "Duration"), Value::Of(Duration(16)));
  EXPECT_EQ(Converted(J("\"1.5s\""), "Duration"), Value::Of(Duration(1500ms)));
  EXPECT_EQ(Converted(J("2.9"), "Duration"), Value::Of(Duration(2)));
  bool cause = true;
  // Valid JSON of an unsuitable kind, true or null, counts as having no conversion and carries no
  // cause. Text that was tried as a duration and failed, such as "soon", does carry one.
  Err(J("true"), "Duration", &cause);
  EXPECT_FALSE(cause);
  Err(J("null"), "Duration", &cause);
  EXPECT_FALSE(cause);
  Err(J("\"soon\""), "Duration", &cause);
  EXPECT_TRUE(cause);
  // For these scalar targets null means the zero value, whereas for Duration just above it is
  // refused.
  EXPECT_EQ(Converted(J("null"), "int32"), Value::Of(std::int32_t{0}));
  EXPECT_EQ(Converted(J("null"), "bool"), Value::Of(false));
  EXPECT_EQ(Converted(J("null"), "string"), Value::Of(""));
  // JSON permits blanks around a value, so this passes although the plain text " 1" is refused as
  // a number.
  EXPECT_EQ(Converted(J(" 42 "), "int8"), Value::Of(std::int8_t{42}));
  EXPECT_EQ(Converted(J("1.0"), "float64"), Value::Of(1.0));
  EXPECT_EQ(Converted(J("0.1"), "float32"), Value::Of(0.1F));
  // Integers must be written as integers: "1.0" and "1e3" fail although their values are whole.
  // The rest cover wrong kinds, a number beyond int32, a second value after the first, empty text
  // and broken JSON.
  for (const char* bad : {"1.0", "1e3", "\"1\"", "true", "[1]", "300000000000", "1 2", "", "{"}) {
    Err(J(bad), "int32", &cause);
    EXPECT_TRUE(cause) << bad;
  }
  // JSON numbers are checked against the target's range, so there is no infinity here and no
  // wrapping of -1 for uint8 below.
  Err(J("1e39"), "float32", &cause);
  EXPECT_TRUE(cause);
  Err(J("-1"), "uint8", &cause);
  EXPECT_TRUE(cause);
  // "JSONString" to itself and to "interface{}" is not checked.
  EXPECT_EQ(Converted(J("not json"), "interface{}"), J("not json"));
  EXPECT_EQ(Converted(J("not json"), "JSONString"), J("not json"));

  // Plain text becomes a quoted JSON string with angle brackets written as escapes; reading it
  // back restores them.
  const Value abc = Converted(Value::Of("a<b>"), "JSONString");
  EXPECT_EQ(abc, J("\"a\\u003cb\\u003e\""));
  EXPECT_EQ(Converted(abc, "string"), Value::Of("a<b>"));
  // A JSONString holding bare letters is not valid JSON, and it is not passed through as ordinary
  // text either.
  Err(J("abc"), "string", &cause);
  EXPECT_TRUE(cause);
}

// Text from outside is bounded before it is parsed.
TEST(FlowConvert, DeepJSONFailsWithoutCrashing) {
  // Both depths must be refused and 100 levels accepted, so the limit lies somewhere between 100
  // and 600. The larger one would exhaust the stack of a parser that recursed without a bound.
  for (const std::size_t depth : {std::size_t{600}, std::size_t{200000}}) {
    // The brackets balance, so for the list target the depth is what has to be refused, not broken
    // syntax.
    const std::string deep = std::string(depth, '[') + std::string(depth, ']');
    for (const char* to : {"[]interface{}", "map[string]interface{}", "TelemetryMessage", "int32"}) {
      bool cause = false;
      EXPECT_NE(Err(Value::Of(JSONString{deep}), to, &cause), "") << to;
      EXPECT_TRUE(cause);
    }
    // The generic reader enforces the bound itself, not just the conversions built on it.
    EXPECT_FALSE(types::ReadGenericJSON(deep).has_value());
  }
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Conv(Value::Of(JSONString{ok}), "[]interface{}").has_value());
}

TEST(FlowConvert, InterfaceAndUnknownTypes) {
  // An opaque value has a type name but no kind the converter knows. It passes unchanged to
  // "interface{}" and finds no conversion to the other targets, not even to text.
  static const Type node = types::NewOpaqueType("*nodes.Wait", "ptr");
  const Value opaque = Value::OfOpaque(node, std::make_shared<int>(3));
  EXPECT_EQ(Converted(opaque, "interface{}"), opaque);
  EXPECT_EQ(Converted(Value::Of(JSONString{"[1"}), "interface{}"), Value::Of(JSONString{"[1"}));
  for (const char* to : {"string", "JSONString", "[]interface{}", "PayloadValue"}) {
    bool cause = true;
    EXPECT_EQ(Err(opaque, to, &cause),
              fmt::format("convert; no conversion found for input value (<*nodes.Wait>) with src type (*nodes.Wait) to "
                          "dst type ({})",
                          to));
    EXPECT_FALSE(cause);
  }
  // An absent value has no source type, shown as <nil>, and is turned away even by "interface{}".
  EXPECT_EQ(Err(Value(), "interface{}"),
            "convert; no conversion found for input value (<nil>) with src type (<nil>) to dst type (interface{})");
  // PayloadValue accepts an int32 yet has no conversion from one. Accepting and converting are
  // separate questions, so callers must ask Accepts first.
  Err(Value::Of(std::int32_t{1}), "PayloadValue");
  const Value msg = Value::Of(sh::NewTelemetryMessage(nullptr));
  EXPECT_EQ(Converted(msg, "TelemetryMessage"), msg);
}

TEST(FlowConvert, ConversionAvailable) {
  // The answer rests on the two types alone, before any value is known. True therefore does not
  // promise success: a "[]interface{}" may convert to "[]ControlAck", but a wrong element still
  // fails when the values arrive.
  struct Case {
    const char* from;
    const char* to;
    bool want;
  } cases[] = {
      {"interface{}", "PayloadValue", false}, {"PayloadValue", "PayloadValue", false}, {"JSONString", "Marker", true},
      {"bool", "Duration", false},            {"Duration", "bool", false},             {"int8", "Duration", true},
      {"string", "TarvoURI", true},           {"string", "Marker", false},             {"[]string", "[]ControlAck", false},
      {"[]interface{}", "[]ControlAck", true}, {"map[string]interface{}", "Transform", true},
      {"map[string]string", "Transform", false}, {"Transform", "map[string]interface{}", true},
      {"[]Transform", "[]interface{}", true},  {"TarvoURI", "TarvoURI", true},          {"ControlAck", "[]ControlAck", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConversionAvailable(T(c.from), T(c.to)), c.want) << c.from << " -> " << c.to;
  }
  EXPECT_FALSE(ConversionAvailable(T("string"), Type::ContextType()));
  EXPECT_FALSE(ConversionAvailable(types::MarkerSettingsType(), T("interface{}")));
  // An invalid type is refused as a source, not treated as "interface{}".
  EXPECT_FALSE(ConversionAvailable(Type(), T("interface{}")));
  EXPECT_TRUE(IsNumber(T("float32")));
  // Duration and bool convert to numbers but are not classed as numbers, just as JSONString is not
  // classed as a string.
  EXPECT_FALSE(IsNumber(T("Duration")));
  EXPECT_FALSE(IsNumber(T("bool")));
  EXPECT_TRUE(IsString(T("string")));
  EXPECT_FALSE(IsString(T("JSONString")));
}

// The fractions used, 0.5 and 1.5, are exact in binary, so round trips through text can be
// compared for equality.
types::TransformResponseMessage SampleTransform() {
  types::TransformResponseMessage t;
  t.ID = "arm";
  t.Parent = "body";
  t.Rotation = std::make_shared<const transform::Quaternion>(transform::Quaternion{0, 0, 0.5, 1});
  t.Timestamp = -12;
  t.Translation = std::make_shared<const transform::Vector3>(transform::Vector3{1.5, 0, -2});
  return t;
}

TEST(FlowConvert, ListsAndDictionaries) {
  const Value mixed = Value::ListOf({Value::Of(1.5), Value::Of("a"), Value::Of(true), Value()});
  // Elements become text one by one. The absent one reads "<nil>" in a string list but null in
  // JSON, as the next line shows.
  EXPECT_EQ(Converted(mixed, "[]string"), Value::StringListOf({"1.5", "a", "true", "<nil>"}));
  EXPECT_EQ(Converted(mixed, "JSONString"), Value::Of(JSONString{"[1.5,\"a\",true,null]"}));

  // The second element is a pointer-like opaque value, which is not taken for a ControlAck despite
  // its name; one such element fails the whole list.
  const Value acks = Value::ListOf({Value::Of(sh::ControlAck{"t1", "m", true, "final"}),
                                    Value::OfOpaque(types::NewOpaqueType("*ControlAck", "ptr"),
                                                    std::make_shared<const sh::ControlAck>())});
  bool cause = false;
  EXPECT_NE(Err(acks, "[]ControlAck", &cause).find(": an element in array cannot be converted"), std::string::npos);
  EXPECT_TRUE(cause);
  // An empty list stays an empty list of the new type; it needs no element to learn the type from.
  EXPECT_EQ(Converted(Value::ListOf({}), "[]ControlAck"), Value::Of(std::vector<sh::ControlAck>{}));
  EXPECT_EQ(Converted(Value::ListOf({Value::Of(sh::ControlAck{"t1", "m", true, "final"})}), "[]ControlAck"),
            Value::Of(std::vector<sh::ControlAck>{{"t1", "m", true, "final"}}));

  // Keys go in as b, a and come out sorted in both text forms, so the output does not depend on
  // insertion order.
  const Value dict = Value::MapOf({{"b", Value::Of("x")}, {"a", Value::Of(1.5)}});
  EXPECT_EQ(Converted(dict, "map[string]string"), Value::StringMapOf({{"a", "1.5"}, {"b", "x"}}));
  EXPECT_EQ(Converted(dict, "string"), Value::Of("map[a:1.5 b:x]"));
  EXPECT_EQ(Converted(dict, "JSONString"), Value::Of(JSONString{"{\"a\":1.5,\"b\":\"x\"}"}));
  EXPECT_EQ(Converted(Value::StringListOf({"a", "<"}), "JSONString"), Value::Of(JSONString{"[\"a\",\"\\u003c\"]"}));
  // A nil list is written as null, not as [].
  EXPECT_EQ(Converted(Value::NilOf(Kind::kStringList), "JSONString"), Value::Of(JSONString{"null"}));
  EXPECT_EQ(Converted(Value::StringListOf({"a"}), "[]interface{}"), Value::ListOf({Value::Of("a")}));

  // JSON text read into lists and dictionaries keeps the element kinds.
  EXPECT_EQ(Converted(Value::Of(JSONString{"[\"a\",null]"}), "[]string"), Value::StringListOf({"a", ""}));
  EXPECT_EQ(Converted(Value::Of(JSONString{"null"}), "[]string"), Value::NilOf(Kind::kStringList));
  // Numbers in generic JSON become float64, so 1 is expected as 1.0, and a null entry keeps its
  // key with an absent value.
  EXPECT_EQ(Converted(Value::Of(JSONString{"{\"k\":[1,{\"x\":null}]}"}), "map[string]interface{}"),
            Value::MapOf({{"k", Value::ListOf({Value::Of(1.0), Value::MapOf({{"x", Value()}})})}}));
  // JSON text read straight into strings is strict about element kinds. An existing
  // "[]interface{}" is not: there 1.5 turned into "1.5" above.
  Err(Value::Of(JSONString{"[1]"}), "[]string", &cause);
  EXPECT_TRUE(cause);
  Err(Value::Of(JSONString{"{\"k\":1}"}), "map[string]string", &cause);
  EXPECT_TRUE(cause);
  // 1e400 is valid JSON but exceeds the range of a double, and the read fails instead of storing
  // infinity.
  Err(Value::Of(JSONString{"[1e400]"}), "[]interface{}", &cause);
  EXPECT_TRUE(cause);
}

TEST(FlowConvert, RecordsAndDictionaries) {
  types::Marker marker{SampleTransform(), {"red", "cube", "arm"}, "m1"};
  const Value mv = Value::Of(marker);
  const Value asMap = Converted(mv, "map[string]interface{}");
  EXPECT_EQ(Converted(asMap, "Marker"), mv);

  const Value tv = Value::Of(SampleTransform());
  const Value tmap = Converted(tv, "map[string]interface{}");
  ASSERT_TRUE(tmap.holds<std::shared_ptr<const types::ValueMap>>());
  const auto& entries = *tmap.get<std::shared_ptr<const types::ValueMap>>();
  // The dictionary form holds the timestamp under "time", while reading a Transform back looks for
  // "tim". The direct round trip therefore finds no conversion and has no cause.
  EXPECT_EQ(entries.count("time"), 1U);
  EXPECT_EQ(entries.at("time"), Value::Of(std::int64_t{-12}));
  bool cause = true;
  Err(tmap, "Transform", &cause);
  EXPECT_FALSE(cause);
  types::ValueMap fixed = entries;
  // With "tim" added the dictionary converts; the leftover "time" entry does no harm.
  fixed["tim"] = fixed["time"];
  EXPECT_EQ(Converted(Value::MapOf(fixed), "Transform"), tv);
  // The timestamp must be an integer value already; -12.0 is refused although it is whole.
  fixed["tim"] = Value::Of(-12.0);  // a JSON number does not qualify
  Err(Value::MapOf(fixed), "Transform");

  // Marker JSON text: declared key order; the text converts back, but not
  // through a dictionary read from JSON.
  const Value mjson = Converted(mv, "JSONString");
  EXPECT_EQ(mjson.get<JSONString>().text,
            "{\"transform\":{\"id\":\"arm\",\"parent\":\"body\",\"rot\":{\"x\":0,\"y\":0,\"z\":0.5,\"w\":1},"
            "\"tim\":-12,\"pos\":{\"x\":1.5,\"y\":0,\"z\":-2}},\"settings\":{\"color\":\"red\",\"shape\":\"cube\","
            "\"label\":\"arm\"},\"id\":\"m1\"}");
  EXPECT_EQ(Converted(mjson, "Marker"), mv);
  // Reading this JSON into a dictionary turns the timestamp into a float64, which, as above, does
  // not qualify for a Transform.
  Err(Converted(mjson, "map[string]interface{}"), "Marker", &cause);
  EXPECT_FALSE(cause);

  // Keys are read without letter case; bad field types fail with a cause.
  EXPECT_EQ(Converted(Value::Of(JSONString{"{\"TXID\":\"t\",\"success\":true,\"extra\":1}"}), "ControlAck"),
            Value::Of(sh::ControlAck{"t", "", true, ""}));
  Err(Value::Of(JSONString{"{\"TxID\":5}"}), "ControlAck", &cause);
  EXPECT_TRUE(cause);
  Err(Value::Of(JSONString{"{\"tim\":1.5}"}), "Transform", &cause);
  EXPECT_TRUE(cause);
  // The payload travels as base64 in JSON, and "!!" is not valid base64.
  Err(Value::Of(JSONString{"{\"Payload\":\"!!\"}"}), "CommandResponse", &cause);
  EXPECT_TRUE(cause);
  Err(Value::Of(JSONString{"{\"Created\":\"yesterday\"}"}), "CallableResponse", &cause);
  EXPECT_TRUE(cause);

  sh::CommandResponse cmd;
  cmd.Tx = "x1";
  cmd.Payload = "ok";
  // As a string a command response is just its payload. JSON keeps the whole record and encodes
  // the payload, so "ok" becomes "b2s=".
  EXPECT_EQ(Converted(Value::Of(cmd), "string"), Value::Of("ok"));
  const Value cjson = Converted(Value::Of(cmd), "JSONString");
  EXPECT_EQ(cjson.get<JSONString>().text, "{\"Tx\":\"x1\",\"Status\":0,\"Msg\":\"\",\"Payload\":\"b2s=\",\"Meta\":null}");
  EXPECT_EQ(Converted(cjson, "CommandResponse"), Value::Of(cmd));
  // This record becomes its field values in braces, in declared order and without names.
  EXPECT_EQ(Converted(Value::Of(sh::ControlAck{"t1", "done", true, "finished"}), "string"), Value::Of("{t1 done true finished}"));

  sh::CallableResponse call;
  call.Msg = "m";
  // 1700000000 seconds is 22:13:20 UTC on 14 November 2023. The 250 milliseconds print as .25,
  // with the trailing zero dropped.
  call.Created = time::TimePoint(std::chrono::seconds(1700000000) + std::chrono::milliseconds(250));
  const Value calljson = Converted(Value::Of(call), "JSONString");
  EXPECT_NE(calljson.get<JSONString>().text.find("\"Created\":\"2023-11-14T22:13:20.25Z\""), std::string::npos)
      << calljson.get<JSONString>().text;
  EXPECT_EQ(Converted(calljson, "CallableResponse"), Value::Of(call));
  // A null element becomes a default record, so positions in the list are kept.
  EXPECT_EQ(Converted(Value::Of(JSONString{"[{\"TxID\":\"a\"},null]"}), "[]ControlAck"),
            Value::Of(std::vector<sh::ControlAck>{{"a", "", false, ""}, {}}));
}

TEST(FlowConvert, TelemetryMessages) {
  // The input is deliberately untidy: a non-string meta entry and a numeric creation time. The
  // entry "n" is dropped and the message still converts.
  const Value in = Value::Of(JSONString{"{\"meta\":{\"k\":\"v\",\"n\":1},\"payload\":{\"x\":1},\"created\":5}"});
  const Value mv = Converted(in, "TelemetryMessage");
  const auto msg = mv.message();
  ASSERT_NE(msg, nullptr);
  EXPECT_EQ(msg->Meta(), (sh::Metadata{{"k", "v"}}));
  EXPECT_TRUE(msg->Endpoints().empty());
  auto payload = msg->Payload()->Value();
  ASSERT_TRUE(payload);
  EXPECT_EQ(std::get<nlohmann::json>(**payload), nlohmann::json::parse("{\"x\":1}"));

  // null gives a real message with an empty payload and no meta, not a null pointer, so the
  // accessors below can be called on it.
  const Value empty = Converted(Value::Of(JSONString{"null"}), "TelemetryMessage");
  EXPECT_TRUE(sh::IsNilPayload(*empty.message()->Payload()));
  EXPECT_TRUE(empty.message()->Meta().empty());
  bool cause = false;
  Err(Value::Of(JSONString{"[1]"}), "TelemetryMessage", &cause);
  EXPECT_TRUE(cause);

  const Value out = Converted(mv, "JSONString");
  const std::string& text = out.get<JSONString>().text;
  const auto created = text.find("\"created\"");
  const auto endpoints = text.find("\"endpoints\"");
  const auto meta = text.find("\"meta\"");
  const auto pay = text.find("\"payload\"");
  // Keys are expected in alphabetical order. find returns npos, the largest value, for a missing
  // key, so losing "created", "endpoints" or "meta" breaks the chain as well.
  EXPECT_TRUE(created < endpoints && endpoints < meta && meta < pay) << text;
  EXPECT_NE(text.find("\"payload\":{\"x\":1}"), std::string::npos) << text;
  EXPECT_NE(Converted(empty, "JSONString").get<JSONString>().text.find("\"payload\":null"), std::string::npos);

  const Value two = Converted(Value::Of(JSONString{"[{\"payload\":2},null]"}), "[]TelemetryMessage");
  ASSERT_TRUE(two.holds<std::shared_ptr<const std::vector<sh::TelemetryMessagePtr>>>());
  // The null element still takes up a place in the list.
  EXPECT_EQ(two.get<std::shared_ptr<const std::vector<sh::TelemetryMessagePtr>>>()->size(), 2U);
  const Value none = Converted(Value::Of(JSONString{"null"}), "[]TelemetryMessage");
  // null in place of a message list gives an empty list, in contrast to "[]string", where it gives
  // a nil one.
  EXPECT_TRUE(none.get<std::shared_ptr<const std::vector<sh::TelemetryMessagePtr>>>()->empty());
  EXPECT_EQ(Converted(Value::ListOf({mv}), "[]TelemetryMessage").type(), T("[]TelemetryMessage"));
  Err(Value::ListOf({mv, Value::Of("x")}), "[]TelemetryMessage", &cause);
  EXPECT_TRUE(cause);
}

TEST(FlowConvert, TarvoURIThroughTheRegistry) {
  const Context ctx = registry::ContextWithRegistry(Context::Background(), std::make_shared<logging::Logger>());
  // The handle is typed as TarvoURIBuilder, the type LocalURI asks the registry for.
  registry::Register(ctx, std::shared_ptr<sh::TarvoURIBuilder>(sh::NewTarvoURIBuilder({.Project = "p", .Callsign = "c"})));
  // The text reads as callsign.project/component/topic, matching the builder's "c" and "p".
  auto uri = ConvertValueToSignatureType(ctx, Value::Of("c.p/cam/front"), T("TarvoURI"));
  ASSERT_TRUE(uri) << uri.error().what();
  const auto& u = *uri->get<std::shared_ptr<const sh::TarvoURI>>();
  EXPECT_EQ(u.Path.Component, "cam");
  EXPECT_EQ(u.Path.Topic, "front");
  EXPECT_EQ(*ConvertValueToSignatureType(ctx, *uri, T("string")), Value::Of(u.ToCanonical()));
  auto fromJson = ConvertValueToSignatureType(ctx, Value::Of(JSONString{"\"c.p/cam/front\""}), T("TarvoURI"));
  ASSERT_TRUE(fromJson);
  EXPECT_EQ(*fromJson, *uri);
  // A URI's JSON form does not read back as a URI: the way in accepts a JSON string holding the
  // address, as shown just above. The attempt fails with a cause.
  auto record = ConvertValueToSignatureType(ctx, *ConvertValueToSignatureType(ctx, *uri, T("JSONString")), T("TarvoURI"));
  ASSERT_FALSE(record);
  EXPECT_NE(record.error().cause(), nullptr);
  auto refused = ConvertValueToSignatureType(ctx, Value::Of("::"), T("TarvoURI"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().cause(), nullptr);
}

TEST(FlowProviders, ALocalServiceURIComesFromTheRegistrysBuilder) {
  // The three stages follow the lookup order: no registry in the context, a registry without a
  // builder, then both present. Each missing piece has its own message.
  auto none = LocalURI(Context::Background(), "/map/load");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "the context carries no dependency registry");
  const Context ctx = registry::ContextWithRegistry(Context::Background(), std::make_shared<logging::Logger>());
  auto unbuilt = LocalURI(ctx, "/map/load");
  ASSERT_FALSE(unbuilt);
  EXPECT_EQ(unbuilt.error().what(), "the dependency registry holds no URI builder");
  registry::Register(ctx, std::shared_ptr<sh::TarvoURIBuilder>(sh::NewTarvoURIBuilder({.Project = "p", .Callsign = "c"})));
  // The local text names just component and topic; the builder supplies callsign and project,
  // which gives "c.p/map/load".
  auto uri = LocalURI(ctx, "/map/load");
  ASSERT_TRUE(uri) << uri.error().what();
  EXPECT_EQ(uri->Path.Component, "map");
  EXPECT_EQ(uri->Path.Topic, "load");
  EXPECT_EQ(uri->ToCanonical(), "c.p/map/load");
}

}  // namespace
}  // namespace tarvo::flow::providers
