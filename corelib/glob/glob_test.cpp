/*
 * Checks Compile and Match through the public interface: a table of patterns with texts and
 * expected answers, patterns that must be refused, separators outside ASCII, and patterns that
 * would take a backtracking matcher very long. Cases share no state of their own; each compiles
 * its pattern anew.
 */
#include "corelib/glob/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::glob {
namespace {

// Five separators, so that "*" and "?" stop at more than "/"; cases that pass "/" alone show that
// "." is then an ordinary character.
constexpr std::string_view kFive = "/.:?&";

struct Case {
  // Owned strings, so that a case can hold a NUL byte; such a case has to give its length, or the
  // literal would end at the NUL.
  std::string pattern;
  std::string text;
  std::string_view separators;
  bool match;
};

TEST(GlobTest, MatchesPatternTable) {
  const std::vector<Case> cases = {
      // Stars and separators.
      {"rover*", "rover7", kFive, true},
      {"front/*", "front/image", "/", true},
      {"front/*", "front/image/raw", "/", false},
      {"front/**", "front/image/raw", "/", true},
      {"*", "a.b", kFive, false},
      {"**", "a.b", kFive, true},
      {"*", "a.b", "/", true},
      {"*", "", kFive, true},
      {"**", "", kFive, true},
      {"a*b", "ab", kFive, true},
      {"a*b", "axxb", kFive, true},
      {"a*b", "ax/b", kFive, false},
      {"a**b", "ax/.b", kFive, true},
      {"***", "a/b", "/", true},
      {"*/*", "a/b", "/", true},
      {"*/*", "ab", "/", false},
      {"*a*a*b", "xaxxab", "/", true},
      {"**/raw", "front/image/raw", "/", true},
      {"**/raw", "front/image/raw2", "/", false},
      // Question mark.
      {"?", "a", kFive, true},
      {"?", "", kFive, false},
      {"?", "ab", kFive, false},
      {"?", "/", "/", false},
      {"a?c", "abc", kFive, true},
      {"a?c", "a.c", kFive, false},
      {"?", "\xc3\xa9", kFive, true},  // one character of two bytes
      {"??", "\xc3\xa9", kFive, false},
      {"?", "\xff", kFive, true},  // a byte that is not UTF-8 is one character
      // Brackets.
      {"[abc]", "b", kFive, true},
      {"[abc]", "d", kFive, false},
      {"[a-z]x", "qx", kFive, true},
      {"[a-z]", "Q", kFive, false},
      {"[!a-z]", "Q", kFive, true},
      {"[!a-z]", "q", kFive, false},
      {"[!a]", "/", "/", true},
      {"[/]", "/", "/", true},
      {"[-a]", "-", kFive, true},
      {"[a-]", "-", kFive, true},
      {"[\\]]", "]", kFive, true},
      {"[\\!a]", "!", kFive, true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xa9", kFive, true},
      {"[abc]", "", kFive, false},
      // Braces.
      {"{front,rear}/image", "rear/image", "/", true},
      {"{front,rear}/image", "side/image", "/", false},
      {"{front,rear}/image", "front/image", "/", true},
      {"a{,b}", "a", kFive, true},
      {"a{,b}", "ab", kFive, true},
      {"{}", "", kFive, true},
      {"{a,{b,c}d}", "cd", kFive, true},
      {"{a,{b,c}d}", "c", kFive, false},
      {"{*.json,raw/**}", "raw/a/b", "/", true},
      {"{*.json,raw/**}", "x/a.json", "/", false},
      {"x{a,b}*{c,d}", "xbzzd", kFive, true},
      // Escapes and plain characters.
      {"\\*", "*", kFive, true},
      {"\\*", "a", kFive, false},
      {"a\\?", "a?", kFive, true},
      {"\\{a,b\\}", "{a,b}", kFive, true},
      {"a,b}", "a,b}", kFive, true},
      {"rover7", "rover7", kFive, true},
      {"rover7", "rover", kFive, false},
      {"", "", kFive, true},
      {"", "x", kFive, false},
      {std::string("a\0b", 3), std::string("a\0b", 3), kFive, true},
  };
  for (const auto& c : cases) {
    // Names the row in a failure, as all rows share the same assertions.
    SCOPED_TRACE("pattern " + c.pattern + " text " + c.text);
    auto g = Compile(c.pattern, c.separators);
    ASSERT_TRUE(g.has_value()) << g.error().what();
    EXPECT_EQ(g->Match(c.text), c.match);
  }
}

TEST(GlobTest, RejectsPatternsThatDoNotCompile) {
  // "[!]" is refused because nothing is left after the negation, "a{b,{c}" because only its inner
  // brace is closed, and "[a\\" because it ends inside an escape within a set.
  for (std::string bad : {"[abc", "[", "[!", "[]", "[!]", "{a,b", "{", "a{b,{c}", "\\", "ab\\", "[z-a]", "[a\\"}) {
    EXPECT_FALSE(Compile(bad, kFive).has_value()) << bad;
  }
  // Nesting is bounded; a moderate depth is fine.
  std::string deep(150, '{');
  // Each level holds one option, the next level, down to an empty pair, so the whole pattern
  // matches just the empty text.
  deep += std::string(150, '}');
  auto ok = Compile(deep, kFive);
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(ok->Match(""));
  std::string too_deep(10000, '{');
  too_deep += std::string(10000, '}');
  // Refused on the way down, at the first brace past the limit, so the recursion does not grow
  // with the pattern.
  EXPECT_FALSE(Compile(too_deep, kFive).has_value());
}

TEST(GlobTest, NonAsciiSeparators) {
  // The separators given replace any notion of a default one, so "/" and "." are plain characters
  // in the next check.
  auto g = Compile("*", "\xc2\xa7");  // section sign
  ASSERT_TRUE(g.has_value());
  EXPECT_TRUE(g->Match("a/b.c"));
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  EXPECT_FALSE(g->Match("a\xc2\xa7" "b"));
}

TEST(GlobTest, ManyStarsDoNotBacktrack) {
  // A backtracking matcher needs exponential time here; the automaton stays
  // linear in the text. The test would not finish otherwise.
  auto g = Compile("*a*a*a*a*a*a*a*a*a*a*b", "/");
  ASSERT_TRUE(g.has_value());
  const std::string text(20000, 'a');
  // With no "b" at the end the answer is known only after the last character, while several stars
  // stay live throughout.
  EXPECT_FALSE(g->Match(text));
  EXPECT_TRUE(g->Match(text + "b"));
  // Five groups of three options give 243 ways through, but many of them meet in the same nodes,
  // which are tracked once.
  auto braces = Compile("{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}c", "/");
  ASSERT_TRUE(braces.has_value());
  // 15 is the longest run the groups can take, five times "aaa", so the result turns on the last
  // character alone.
  EXPECT_FALSE(braces->Match(std::string(15, 'a') + "b"));
  EXPECT_TRUE(braces->Match(std::string(15, 'a') + "c"));
}

}  // namespace
}  // namespace tarvo::glob
