/*
 * Checks version parsing, ranges and precedence through tables of literal texts. Rows pass through
 * Parse first, so the ordering and range tests also depend on it accepting their texts. The ASSERT
 * checks come before a result is dereferenced and end the test at the first text that is wrongly
 * refused.
 */
#include "corelib/semver/semver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::semver {
namespace {

TEST(Version, ParsesAndNormalisesTheTextsDocumentsCarry) {
  struct Case {
    std::string text;
    std::string want;  // empty: refused
  };
  // Among the refused rows, "3.0-" has a dash with no identifier after it, "3..1" an empty middle
  // part, and "3.0 " a blank left over after the last number.
  const std::vector<Case> cases = {
      {"1.2", "1.2.0"},
      {"2.0", "2.0.0"},
      {"3.0.3", "3.0.3"},
      {"3.1.0", "3.1.0"},
      {"3", "3.0.0"},
      {"v3.1", "3.1.0"},
      {"3.1.0-rc.1+build.5", "3.1.0-rc.1"},
      {"", ""},
      {"x.y", ""},
      {"3.0.3.1", ""},
      {"3..1", ""},
      {"03.0", ""},
      {"3.0-", ""},
      {"3.0 ", ""},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(v.has_value()) << c.text;
    } else {
      ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().message();
      EXPECT_EQ(v->Text(), c.want) << c.text;
    }
  }
}

TEST(Version, RangesPickTheDocumentModel) {
  auto v2 = Constraint::Parse(">=2 <3");
  auto v3 = Constraint::Parse(">=3");
  ASSERT_TRUE(v2.has_value());
  ASSERT_TRUE(v3.has_value());
  struct Case {
    std::string version;
    bool in_v2;
    bool in_v3;
  };
  // The two ranges meet at 3.0.0 without overlapping. "2.0.0-rc1" is in neither, because a
  // pre-release ranks below 2.0.0 and so fails ">=2".
  const std::vector<Case> cases = {
      {"1.2", false, false}, {"2.0", true, false},   {"2.9.9", true, false},
      {"3.0.0", false, true}, {"3.0.3", false, true}, {"3.1.0", false, true},
      {"4.0", false, true},   {"2.0.0-rc1", false, false},
  };
  for (const auto& c : cases) {
    auto v = Parse(c.version);
    ASSERT_TRUE(v.has_value()) << c.version;
    EXPECT_EQ(v2->Check(*v), c.in_v2) << c.version;
    EXPECT_EQ(v3->Check(*v), c.in_v3) << c.version;
  }
  EXPECT_FALSE(Constraint::Parse("").has_value());
  EXPECT_FALSE(Constraint::Parse(">=two").has_value());
}

TEST(Version, PreReleasesOrderBelowTheirRelease) {
  // Neighbours differ by one rule each: "alpha" begins the longer "alpha.1", the number 1 is below
  // the word "beta", and 2 is below 11 by value although "11" sorts first as text.
  const std::vector<std::string> ascending = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                                              "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",      "1.0.0"};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto a = Parse(ascending[i]);
    auto b = Parse(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    // Both directions are checked, so a comparison that gave the same answer whichever way round
    // would fail.
    EXPECT_TRUE(Compare(*a, *b) < 0) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_TRUE(Compare(*b, *a) > 0) << ascending[i + 1] << " > " << ascending[i];
  }
}

// The agent versions robots send: build numbers compare by value, a missing
// release number is 0, build metadata is ignored.
TEST(Version, AgentVersionsOrderByPrecedence) {
  struct Case {
    std::string a;
    std::string b;
    int want;  // the sign of Compare(a, b)
  };
  // "4160x" is not all digits, so it counts as a word and ranks above the number 4160. "04160"
  // ties with "4160" because leading zeros are dropped in the comparison, not in parsing.
  const std::vector<Case> cases = {
      {"0.0.6-4159", "0.0.6-4160", -1}, {"0.0.6-4160", "0.0.6-4160", 0}, {"0.0.6", "0.0.6-4160", 1},
      {"0.1.0", "0.0.6-4160", 1},       {"0.0.6-999", "0.0.6-4160", -1}, {"v0.0.6-4160+abc", "0.0.6-4160", 0},
      {"0.1", "0.1.0", 0},              {"0.0.6-04160", "0.0.6-4160", 0}, {"0.0.6-4160.a", "0.0.6-4160", 1},
      {"0.0.6-4160x", "0.0.6-4160", 1},
  };
  for (const auto& c : cases) {
    auto a = Parse(c.a);
    auto b = Parse(c.b);
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    const auto got = Compare(*a, *b);
    EXPECT_EQ(got < 0 ? -1 : (got > 0 ? 1 : 0), c.want) << c.a << " vs " << c.b;
  }
  EXPECT_FALSE(Parse("unknown").has_value());
}

}  // namespace
}  // namespace tarvo::semver
