#include "internal/setup/prompt/prompt.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo::prompt {
namespace {

std::vector<std::optional<std::string>> ReadAll(const std::string& input, int lines) {
  std::istringstream in(input);
  std::vector<std::optional<std::string>> out;
  for (int i = 0; i < lines; ++i) {
    out.push_back(ReadLine(in));
  }
  return out;
}

TEST(ReadLineTest, LinesWithoutTheirEnds) {
  using Lines = std::vector<std::optional<std::string>>;
  EXPECT_EQ(ReadAll("one\r\n two \n\nlast", 5), (Lines{"one", " two ", "", "last", std::nullopt}));
  EXPECT_EQ(ReadAll("", 2), (Lines{std::nullopt, std::nullopt}));
  EXPECT_EQ(ReadAll("a\rb\n", 1), (Lines{"a\rb"}));  // only a carriage return before the end goes

  // The longest line still reads; a longer one reads as nothing and is
  // skipped whole, so the next line is read normally.
  const std::string longest(kMaxLine, 'x');
  EXPECT_EQ(ReadAll(longest + "\r\n", 1), (Lines{longest}));
  EXPECT_EQ(ReadAll(longest + "yy\nnext\n", 2), (Lines{std::nullopt, "next"}));
}

TEST(ParseDecimalTest, SignAndDigitsOnly) {
  struct Case {
    const char* text;
    std::optional<long long> want;
  };
  for (const Case& c : {Case{"2", 2}, Case{"+2", 2}, Case{"02", 2}, Case{"-3", -3}, Case{"0", 0}, Case{" 2", {}},
                        Case{"2 ", {}}, Case{"1.5", {}}, Case{"x", {}}, Case{"", {}}, Case{"+", {}}, Case{"-", {}},
                        Case{"+-1", {}}, Case{"99999999999999999999", {}}}) {
    EXPECT_EQ(ParseDecimal(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace tarvo::prompt
