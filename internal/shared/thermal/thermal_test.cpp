/*
 * Checks ConvertThermalDataToCSV against literal strings, mostly through tables of named cases
 * whose loop uses SCOPED_TRACE so that a failure names its case. Successful conversions are
 * compared as whole texts and failures as whole error messages, so a change of number format or
 * wording shows up here. A separate test keeps the pixels and changes only the sides.
 */
#include "internal/shared/thermal/thermal.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::thermal {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(ThermalCSVTest, WritesScaledRows) {
  struct Case {
    const char* name;
    ThermalData data;
    const char* csv;
  };
  // The initialisers follow the field order of ThermalData: Values, Gain, Offset, Width, Height.
  // So {{10}, 2, -1, 1, 1} is one pixel, 10 × 2 − 1 = 19.
  const std::vector<Case> cases = {
      {"gain 0 means 1", {{1, 2, 3, 4}, 0, 0, 2, 2}, "1.000000,2.000000,\n3.000000,4.000000,\n"},
      {"gain and offset", {{10}, 2, -1, 1, 1}, "19.000000,\n"},
      {"offset without gain", {{1, -1}, 0, 0.5, 2, 1}, "1.500000,-0.500000,\n"},
      // 0.1234564 × 2 − 1 = −0.7530872, six decimals −0.753087; non-numbers
      // keep their names.
      {"hand-computed image",
       {{1, -2.5, 0.1234564, 10, kNaN, kInf}, 2, -1, 3, 2},
       "1.000000,-6.000000,-0.753087,\n19.000000,NaN,+Inf,\n"},
      {"negative infinity and rounding", {{-kInf, 1.0000006, 273.15}, 0, 0, 3, 1}, "-Inf,1.000001,273.150000,\n"},
      {"empty rows", {{}, 0, 0, 0, 3}, "\n\n\n"},
      {"no rows", {{}, 5, 5, 4, 0}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto csv = ConvertThermalDataToCSV(&c.data);
    // Ends the test on a failed conversion, before the next line dereferences the result.
    ASSERT_TRUE(csv) << csv.error().what();
    EXPECT_EQ(*csv, c.csv);
  }
}

TEST(ThermalCSVTest, RowsFollowWidth) {
  // Six values as 3 × 2 and as 2 × 3 give different line breaks.
  ThermalData d{{1, 2, 3, 4, 5, 6}, 0, 0, 3, 2};
  EXPECT_EQ(*ConvertThermalDataToCSV(&d), "1.000000,2.000000,3.000000,\n4.000000,5.000000,6.000000,\n");
  // The product stays 6, so the same pixels still pass validation and only the line breaks move.
  d.Width = 2;
  d.Height = 3;
  EXPECT_EQ(*ConvertThermalDataToCSV(&d), "1.000000,2.000000,\n3.000000,4.000000,\n5.000000,6.000000,\n");
}

TEST(ThermalCSVTest, InvalidData) {
  struct Case {
    const char* name;
    const ThermalData* data;
    const char* error;
  };
  const ThermalData five{{1, 2, 3, 4, 5}, 0, 0, 3, 2};
  // −2 × −3 = 6 matches the six values, so only the sign check can reject this record.
  const ThermalData negative{{1, 2, 3, 4, 5, 6}, 0, 0, -2, -3};
  const ThermalData overflow{{1}, 0, 0, std::int64_t{1} << 62, 4};
  // The table holds bare pointers, so the records above must outlive it.
  const std::vector<Case> cases = {
      {"absent", nullptr, "invalid thermal data: nil thermal data"},
      {"count", &five, "invalid thermal data: thermal data values length: 5 does not match width: 3 and height: 2"},
      {"negative sides", &negative, "invalid thermal data: thermal data width: -2 and height: -3 must not be negative"},
      {"overflowing product", &overflow,
       "invalid thermal data: thermal data values length: 1 does not match width: 4611686018427387904 and height: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto csv = ConvertThermalDataToCSV(c.data);
    ASSERT_FALSE(csv);
    EXPECT_EQ(csv.error().what(), c.error);
  }
}

}  // namespace
}  // namespace tarvo::thermal
