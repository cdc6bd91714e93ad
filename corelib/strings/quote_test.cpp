/*
 * Compares the whole output of QuoteText with the expected quoted text for plain, escaped, UTF-8
 * and invalid input.
 */
#include "corelib/strings/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvo::strings {
namespace {

TEST(QuoteText, EscapesLikeAQuotedLiteral) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "\"plain\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"caf\xc3\xa9 \xe2\x9c\x93", "\"caf\xc3\xa9 \xe2\x9c\x93\""},
      {"\xff\xc3", R"("\xff\xc3")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(QuoteText(in), want) << in;
  }
}

}  // namespace
}  // namespace tarvo::strings
