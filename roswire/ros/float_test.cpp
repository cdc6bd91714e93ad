/*
 * Runs one table of values through both widths and both text forms.
 */
#include "roswire/ros/float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::ros {
namespace {

TEST(JsonFloat, FixedTextAndJSONText) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::string text64, json64, text32, json32;
  };
  // Fixed text loses digits that JSON text keeps: 2.000004 becomes 2.00000 but stays 2.000004 in
  // JSON, and 1e-7 becomes 0.00000. At 1e21 the widths part, since the nearest float is
  // 1000000020040877342720.
  const std::vector<Case> cases = {
      {1.5, "1.50000", "1.5", "1.50000", "1.5"},
      {2.000004, "2.00000", "2.000004", "2.00000", "2.000004"},
      {-0.000016, "-0.00002", "-0.000016", "-0.00002", "-0.000016"},
      {0.1, "0.10000", "0.1", "0.10000", "0.1"},
      {1000000, "1000000.00000", "1000000", "1000000.00000", "1000000"},
      {1e-7, "0.00000", "1e-7", "0.00000", "1e-7"},
      {1e21, "1000000000000000000000.00000", "1e+21", "1000000020040877342720.00000", "1e+21"},
      {std::nan(""), "NaN", "\"nan\"", "NaN", "\"nan\""},
      {inf, "+Inf", "\"+inf\"", "+Inf", "\"+inf\""},
      {-inf, "-Inf", "\"-inf\"", "-Inf", "\"-inf\""},
  };
  for (const Case& c : cases) {
    // Adds the value to a failure message, as the checks below are the same for every row.
    SCOPED_TRACE(c.value);
    EXPECT_EQ(JsonFloat64{c.value}.String(), c.text64);
    EXPECT_EQ(JsonFloat64{c.value}.MarshalJSON(), c.json64);
    EXPECT_EQ(JsonFloat32{static_cast<float>(c.value)}.String(), c.text32);
    EXPECT_EQ(JsonFloat32{static_cast<float>(c.value)}.MarshalJSON(), c.json32);
  }
}

}  // namespace
}  // namespace tarvo::ros
