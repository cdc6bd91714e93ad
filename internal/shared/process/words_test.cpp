#include "internal/shared/process/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::process {
namespace {

using Words = std::vector<std::string>;

TEST(SplitWords, FollowsTheQuotingOfAPosixShell) {
  struct Case {
    std::string text;
    Words words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n ", {}},
      {"a  b\tc\nd", {"a", "b", "c", "d"}},
      {R"(/usr/bin/env bash -c "TERM=xterm-256color sudo login ; true;")",
       {"/usr/bin/env", "bash", "-c", "TERM=xterm-256color sudo login ; true;"}},
      {R"(echo 'a "b" c' "d 'e' f")", {"echo", R"(a "b" c)", "d 'e' f"}},
      {R"(a'b'"c"d)", {"abcd"}},
      {R"('' "")", {"", ""}},
      {R"(a\ b \'c\' \\)", {"a b", "'c'", "\\"}},
      {"a\\\nb", {"ab"}},
      {R"("\$x \` \" \\ \n")", {R"($x ` " \ \n)"}},
      {R"('\n\' x)", {R"(\n\)", "x"}},
      {"$HOME * ~ ; | &&", {"$HOME", "*", "~", ";", "|", "&&"}},
  };
  for (const auto& c : cases) {
    auto words = SplitWords(c.text);
    ASSERT_TRUE(words) << c.text << ": " << words.error().what();
    EXPECT_EQ(*words, c.words) << c.text;
  }
}

TEST(SplitWords, RefusesUnclosedQuotesAndATrailingBackslash) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"echo 'a", "Unterminated single-quoted string"},
      {R"(echo "a)", "Unterminated double-quoted string"},
      {R"(echo "a\")", "Unterminated double-quoted string"},
      {"echo a\\", "Unterminated backslash-escape"},
  };
  for (const auto& [text, message] : cases) {
    auto words = SplitWords(text);
    ASSERT_FALSE(words) << text;
    EXPECT_EQ(words.error().what(), message) << text;
  }
}

}  // namespace
}  // namespace tarvo::process
