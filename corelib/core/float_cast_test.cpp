/*
 * Runs one table of doubles through FloatToInt for three integer types, with nullopt expected
 * where the truncated value does not fit. Many rows sit right at a type's limit, where truncation
 * and the spacing of doubles decide the answer. uint8_t is checked apart from the table, at its
 * upper edge.
 */
#include "corelib/core/float_cast.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarvo::core {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Run under the sanitizers: a conversion past a type's range would be
// reported there as undefined.
TEST(FloatToInt, ConvertsWhatTheTypeHoldsAndRefusesTheRest) {
  struct Case {
    double v;
    std::optional<std::int64_t> signed64;
    std::optional<std::uint64_t> unsigned64;
    std::optional<std::int32_t> signed32;
  };
  // Truncation comes before the range test. So -0.9 becomes 0 and fits uint64 while -1.0 does not,
  // and 2147483647.9 becomes 2147483647 and fits int32 while 2147483648.0 does not.
  const Case cases[] = {
      {0.0, 0, 0u, 0},
      {-0.9, 0, 0u, 0},
      {-1.0, -1, std::nullopt, -1},
      {2.75, 2, 2u, 2},
      {-2.75, -2, std::nullopt, -2},
      {2147483647.9, 2147483647, 2147483647u, 2147483647},
      {2147483648.0, 2147483648, 2147483648u, std::nullopt},
      {-2147483648.9, -2147483648, std::nullopt, std::numeric_limits<std::int32_t>::min()},
      {-2147483649.0, -2147483649, std::nullopt, std::nullopt},
      // 2^63: past int64, within uint64; -2^63 is int64's least value.
      {9223372036854775808.0, std::nullopt, 9223372036854775808u, std::nullopt},
      {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt},
      // The largest double below 2^63 and below 2^64.
      {9223372036854774784.0, 9223372036854774784, 9223372036854774784u, std::nullopt},
      {18446744073709549568.0, std::nullopt, 18446744073709549568u, std::nullopt},
      {18446744073709551616.0, std::nullopt, std::nullopt, std::nullopt},
      {1e20, std::nullopt, std::nullopt, std::nullopt},
      {-1e20, std::nullopt, std::nullopt, std::nullopt},
      {1e27, std::nullopt, std::nullopt, std::nullopt},
      {kInf, std::nullopt, std::nullopt, std::nullopt},
      {-kInf, std::nullopt, std::nullopt, std::nullopt},
      {kNaN, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Puts the input into a failure message, as the rows share the same three checks.
    SCOPED_TRACE(c.v);
    EXPECT_EQ(FloatToInt<std::int64_t>(c.v), c.signed64);
    EXPECT_EQ(FloatToInt<std::uint64_t>(c.v), c.unsigned64);
    EXPECT_EQ(FloatToInt<std::int32_t>(c.v), c.signed32);
  }
  // uint8_t has 8 digits, so the first refused value is 256; 255.5 truncates to 255 and passes.
  EXPECT_EQ(FloatToInt<std::uint8_t>(255.5), std::uint8_t{255});
  EXPECT_EQ(FloatToInt<std::uint8_t>(256.0), std::nullopt);
}

}  // namespace
}  // namespace tarvo::core
