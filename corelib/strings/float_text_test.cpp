/*
 * Checks the number texts with tables of values and expected strings. The JSON, General and Plain
 * helpers send each row to the double or the float overload, so one table covers both widths. The
 * later tests cover the fixed and shortest forms, which exist for doubles alone, and the widening
 * of floats.
 */
#include "corelib/strings/float_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::strings {
namespace {

struct Case {
  double value;
  // The value is cast to float just before the call, so rounding to 32 bits is part of what the
  // row checks.
  bool single;  // written at 32 bits
  std::string want;
};

std::string JSON(const Case& c) {
  return c.single ? JSONNumberText(static_cast<float>(c.value)) : JSONNumberText(c.value);
}
std::string General(const Case& c) {
  return c.single ? GeneralNumberText(static_cast<float>(c.value)) : GeneralNumberText(c.value);
}
std::string Plain(const Case& c) {
  return c.single ? PlainNumberText(static_cast<float>(c.value)) : PlainNumberText(c.value);
}

// The rows stand on both sides of each limit: 1e20 and 1e21, 1e-6 and 1e-7. 16777217 is 2^24 + 1,
// which a float cannot hold, so the cast gives 16777216. The last value is the largest float,
// whose shortest digits are 3.4028235.
TEST(FloatText, JSONFormSwitchesToExponentsBelowOneMillionthAndFrom1e21) {
  const std::vector<Case> cases = {
      {0, false, "0"},
      {1000000, false, "1000000"},
      {1e20, false, "100000000000000000000"},
      {1e21, false, "1e+21"},
      {1.5e300, false, "1.5e+300"},
      {1e-6, false, "0.000001"},
      {1e-7, false, "1e-7"},
      {-2.5e-8, false, "-2.5e-8"},
      {0.1, false, "0.1"},
      {0.1, true, "0.1"},  // shortest at 32 bits, not the widened expansion
      {16777217, true, "16777216"},
      {1e-7, true, "1e-7"},
      {3.4028234663852886e38, true, "3.4028235e+38"},
  };
  for (const Case& c : cases) {
    // The width goes into the message because 0.1 and 1e-7 appear at both widths.
    EXPECT_EQ(JSON(c), c.want) << c.value << (c.single ? " (32 bits)" : "");
  }
}

// 123456 and 1000000 have exponents 5 and 6, 0.0001 and 0.00001 have -4 and -5, so each limit is
// tested from both sides. The widened 0.1f row goes through the double overload and needs 17
// digits, where the 32-bit row needs one.
TEST(FloatText, GeneralFormHasTwoExponentDigitsBelow1e_4AndFromOneMillion) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0, false, "0"},
      {-0.0, false, "-0"},
      {123456, false, "123456"},
      {1000000, false, "1e+06"},
      {1500000, true, "1.5e+06"},
      {0.0001, false, "0.0001"},
      {0.00001, false, "1e-05"},
      {0.000015, false, "1.5e-05"},
      {1e100, false, "1e+100"},
      {0.1, true, "0.1"},
      {0.1, false, "0.1"},
      {static_cast<double>(0.1f), false, "0.10000000149011612"},
      {std::nan(""), false, "NaN"},
      {std::nan(""), true, "NaN"},
      {inf, false, "+Inf"},
      {-inf, true, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(General(c), c.want) << c.value << (c.single ? " (32 bits)" : "");
  }
}

// Covers the three layouts of plain notation. -2.5e-8 puts seven zeros after the point before
// "25", the largest float has 8 digits followed by 31 zeros, and 123.456 has its point inside the
// digits.
TEST(FloatText, PlainFormNeverSwitchesToExponents) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {0, false, "0"},
      {-0.0, false, "-0"},
      {1e21, false, "1000000000000000000000"},
      {1.5e6, false, "1500000"},
      {-2.5e-8, false, "-0.000000025"},
      {0.000015, true, "0.000015"},
      {0.1, true, "0.1"},
      {static_cast<double>(0.1f), false, "0.10000000149011612"},
      {3.4028234663852886e38, true, "340282350000000000000000000000000000000"},
      {123.456, false, "123.456"},
      {std::nan(""), true, "NaN"},
      {inf, false, "+Inf"},
      {-inf, true, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Plain(c), c.want) << c.value << (c.single ? " (32 bits)" : "");
  }
}

// The two forms are checked side by side on the same value, since they differ just in the format
// given to to_chars.
TEST(FloatText, FixedAndShortestFormsAreTheLibraryTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    std::string fixed;
    std::string shortest;
  } cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {123.5, "123.5", "123.5"},
      {0.001, "0.001", "0.001"},  // as long as "1e-03": the plain one
      {0.0001, "0.0001", "1e-04"},
      {1e16, "10000000000000000", "1e+16"},
      // Past 2^53 the fixed form writes the value's exact digits, not the
      // shortest ones padded with zeros.
      {1e23, "99999999999999991611392", "1e+23"},
      {-1.2345678901234568e29, "-123456789012345677877719597056", "-1.2345678901234568e+29"},
      {std::nan(""), "NaN", "NaN"},
      {inf, "+Inf", "+Inf"},
      {-inf, "-Inf", "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FixedNumberText(c.value), c.fixed) << c.value;
    EXPECT_EQ(ShortestNumberText(c.value), c.shortest) << c.value;
  }
  // The longest texts fit: the smallest subnormal and the largest double.
  const std::string tiny = FixedNumberText(std::numeric_limits<double>::denorm_min());
  // The smallest subnormal is written as 5e-324: "0.", then 323 zeros and a 5, which makes 326
  // characters.
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  EXPECT_EQ(tiny.back(), '5');
  EXPECT_EQ(tiny.size(), 326u);
  // The largest double is about 1.8e308, so its whole part has 309 digits and there is no
  // fraction.
  EXPECT_EQ(FixedNumberText(std::numeric_limits<double>::max()).size(), 309u);
  EXPECT_EQ(FixedNumberText(0.1), PlainNumberText(0.1));
}

// The wanted doubles are the decimal literals, not the widened floats. 1e-45f is really about
// 1.4e-45, but its shortest text is "1e-45", so the result must equal the double 1e-45.
TEST(FloatText, AWidenedFloatIsTheDoubleOfItsShortestText) {
  const struct {
    float value;
    double want;
  } cases[] = {
      {0.1f, 0.1},
      {-2.5e-8f, -2.5e-8},
      {16777216.0f, 16777216.0},
      {3.4028235e38f, 3.4028235e38},
      {1e-45f, 1e-45},  // the smallest subnormal
      {0.0f, 0.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortestFloatAsDouble(c.value), c.want) << c.value;
    // The text of the double is the float's own.
    EXPECT_EQ(PlainNumberText(ShortestFloatAsDouble(c.value)), PlainNumberText(c.value)) << c.value;
  }
  // -0.0 equals 0.0 in a comparison, so the sign bit is tested directly; NaN equals nothing,
  // itself included, so it needs isnan.
  EXPECT_TRUE(std::signbit(ShortestFloatAsDouble(-0.0f)));
  EXPECT_TRUE(std::isnan(ShortestFloatAsDouble(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(ShortestFloatAsDouble(-std::numeric_limits<float>::infinity()), -std::numeric_limits<double>::infinity());
}

}  // namespace
}  // namespace tarvo::strings
