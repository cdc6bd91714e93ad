/*
 * Tables for the two literal helpers, with the short and empty texts at the edges of their rules.
 */
#include "corelib/strings/integer_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::strings {
namespace {

// "0" leaves no digits at all, and "0x" and "0b" fall back to octal with their letter left over.
TEST(TakeBasePrefix, NamesTheBaseAndLeavesTheDigits) {
  struct Case {
    std::string text;
    int base;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"0b101", 2, "101"}, {"0B1", 2, "1"},     {"0o17", 8, "17"},  {"0x1F", 16, "1F"}, {"0XfF", 16, "fF"},
      {"017", 8, "17"},    {"0", 8, ""},         {"0x", 8, "x"},     {"0b", 8, "b"},     {"123", 10, "123"},
      {"", 10, ""},        {"x0", 10, "x0"},     {"0_1", 8, "_1"},
  };
  for (const auto& c : cases) {
    // The view is shortened in place while c.text stays whole for the messages.
    std::string_view digits = c.text;
    EXPECT_EQ(TakeBasePrefix(digits), c.base) << c.text;
    EXPECT_EQ(digits, c.rest) << c.text;
  }
}

// "1_000.5" passes because a point merely ends the run of digits, but "1_.5" and "1._5" fail since
// an underscore touches the point. "0x_" fails because nothing follows its underscore.
TEST(UnderscoresBetweenDigits, AllowsThemOnlyBetweenDigitsOrAfterAPrefix) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"1000", true},   {"1_000", true},   {"-1_0", true},  {"+1_0", true}, {"0x_ff", true}, {"0b_1_0", true},
      {"0xa_b", true},  {"1_000.5", true}, {"_1", false},   {"1_", false},  {"1__0", false}, {"-_1", false},
      {"1_.5", false},  {"1._5", false},   {"0x_", false},  {"1_a", false}, {"", true},      {"0xff_", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnderscoresBetweenDigits(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvo::strings
