#include "internal/components/int/subscription-manager/source.h"

#include <gtest/gtest.h>

namespace tarvo::kinds::subscription_manager {
namespace {

using namespace std::chrono_literals;

TEST(SubscriptionSourceTest, SplitQueryAndDepth) {
  EXPECT_EQ(SplitSource("/c/t/x"), (std::vector<std::string_view>{"", "c", "t", "x"}));
  EXPECT_EQ(SplitSource("noslash"), (std::vector<std::string_view>{"noslash"}));
  EXPECT_EQ(SecondElement("/c/t"), "c");
  EXPECT_EQ(SecondElement("x/c"), "c");
  EXPECT_EQ(SecondElement("/c"), "c");
  EXPECT_FALSE(SecondElement("c").has_value());

  EXPECT_EQ(QueryText("/c/t"), "");
  EXPECT_EQ(QueryText("/c/t?a=1"), "a=1");
  EXPECT_EQ(QueryText("/c/t?a=1?b=2?c"), "a=1&b=2&c");

  const std::vector<std::pair<std::string, std::int64_t>> depths = {
      {"/c/t", 0},           {"/c/t?depth=2", 2},        {"/c/t?depth=-1", -1},
      {"/c/t?depth=2x", 0},  {"/c/t?depth=1.5", 0},      {"/c/t?depth=", 0},
      {"/c/t?depth=3&depth=9", 3}, {"/c/t?a=1?depth=4", 4}, {"/c/t?depth=99999999999999999999", 0},
  };
  for (const auto& [source, depth] : depths) {
    EXPECT_EQ(SourceDepth(source), depth) << source;
  }
  EXPECT_EQ(KeyComponent("/cam/a/b?x=1"), "cam");
  EXPECT_EQ(KeyComponent("cam/a"), "cam");
}

TEST(SubscriptionSourceTest, SenderIdsWithADetailAnswerForTheirId) {
  EXPECT_TRUE(SenderMatches("A", "A"));
  EXPECT_TRUE(SenderMatches("A::x", "A"));
  EXPECT_TRUE(SenderMatches("A::x::y", "A"));
  EXPECT_FALSE(SenderMatches("AB::x", "A"));
  EXPECT_FALSE(SenderMatches("A:x", "A"));
  EXPECT_FALSE(SenderMatches("A", "A::x"));
  EXPECT_FALSE(SenderMatches("B::A", "A"));
}

TEST(SubscriptionSourceTest, TopicPatterns) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool match;
  };
  const Case cases[] = {
      {"*", "a", true},
      {"*", "a/b", false},
      {"*/b", "a/b", true},
      {"a*", "a", true},
      {"a*c", "abbc", true},
      {"a*c", "abbcd", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"?", "é", true},  // one character, two bytes
      {"[a-c]x", "bx", true},
      {"[a-c]x", "dx", false},
      {"[^a-c]x", "dx", true},
      {"[^a-c]x", "ax", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"a/*/c", "a/b/c", true},
      {"a/*/c", "a/b/d/c", false},
      // Malformed patterns match nothing.
      {"[a-", "a", false},
      {"[]", "]", false},
      {"[c-a]", "b", false},
      {"a\\", "a", false},
      {"[-]", "-", false},
      {"", "", true},
      {"", "a", false},
      // Bytes that are no character match only themselves: an overlong
      // "[" or "*" is no wildcard, a lone continuation byte is one byte.
      {"a\xC1\x9B", "a\xC1\x9B", true},
      {"a\xC1\x9B" "b]", "ab", false},
      {"a\xC0\xAA", "abc", false},
      {"a\xC0\xAA", "a\xC0\xAA", true},
      {"\xED\xA0\x80", "\xED\xA0\x80", true},
      {"?", "\x80", true},
      {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchTopicPattern(c.pattern, c.topic), c.match) << c.pattern << " " << c.topic;
  }
  // Many stars over a long text stay linear (no backtracking blow-up).
  EXPECT_FALSE(MatchTopicPattern(std::string(200, '*') + "b", std::string(5000, 'a')));
}

TEST(SubscriptionSourceTest, NormalisedKeyKeepsTheHandledKeysOnly) {
  auto builder = types::NewTarvoURIBuilder({.Project = "p", .Callsign = "r"});
  const std::vector<std::string> handled = {"mode", "res"};
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/c/t", "/c/t"},
      {"/c/t?int=1s&diff", "/c/t"},
      {"/c/t?mode=a", "/c/t?mode=a"},
      {"/c/t?mode=", "/c/t"},
      {"/c/t?res=hi&mode=b&mode=c&int=2s", "/c/t?mode=b&res=hi"},
      {"/c/t?mode=a+b", "/c/t?mode=a+b"},
      {"/c/t?mode=%26x", "/c/t?mode=%26x"},
  };
  for (const auto& [source, key] : cases) {
    auto uri = builder->FromLocal(source);
    ASSERT_TRUE(uri.has_value()) << source;
    EXPECT_EQ(NormalisedKey(*uri, handled), key) << source;
  }
}

TEST(SubscriptionSourceTest, DeliverySettingsFromTheQuery) {
  struct Case {
    types::QueryMap query;
    std::chrono::nanoseconds default_interval, min_interval;
    DeliverySettings want;
  };
  const Case cases[] = {
      {{}, 0s, 0s, {}},
      {{{"int", {"1s"}}}, 0s, 0s, {.interval = 1s}},
      {{{"int", {"250ms", "9s"}}}, 0s, 0s, {.interval = 250ms}},
      {{{"int", {"abc"}}}, 0s, 0s, {}},
      {{{"int", {"-1s"}}}, 0s, 0s, {}},
      {{{"int", {"0s"}}}, 0s, 100ms, {.interval = 100ms}},
      {{{"int", {"10ms"}}}, 0s, 100ms, {.interval = 100ms}},
      {{}, 2s, 0s, {.interval = 2s}},
      // "diff" takes the minimum interval as its base, not the default.
      {{{"diff", {""}}}, 2s, 50ms, {.interval = 50ms, .changesOnly = true}},
      // The heartbeat becomes the interval when the base is 0 or longer.
      {{{"diff.hb", {"5s"}}}, 0s, 0s, {.interval = 5s, .changesOnly = true, .latch = true, .heartbeat = 5s}},
      {{{"diff.hb", {"5s"}}}, 0s, 1s, {.interval = 1s, .changesOnly = true, .latch = true, .heartbeat = 5s}},
      {{{"latch.hb", {"2s"}}, {"diff.hb", {"10s"}}}, 0s, 0s,
       {.interval = 10s, .changesOnly = true, .latch = true, .heartbeat = 10s}},
      {{{"latch.hb", {"2s"}}}, 20s, 0s, {.interval = 2s, .latch = true, .heartbeat = 2s}},
      {{{"latch.hb", {"x"}}}, 0s, 0s, {.latch = true}},
      {{{"latch", {}}}, 0s, 0s, {.latch = true}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(ReadDeliverySettings(c.query, c.default_interval, c.min_interval), c.want) << "case " << i;
  }
}

}  // namespace
}  // namespace tarvo::kinds::subscription_manager
