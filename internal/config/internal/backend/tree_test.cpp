#include "internal/config/internal/backend/tree.h"

#include <gtest/gtest.h>

namespace tarvo::config::backend::tree {
namespace {

TEST(ConfigTreeTest, DefaultTextOfEachKind) {
  struct Case {
    json value;
    std::string text;
  };
  const std::vector<Case> cases = {
      {5.0, "5"},
      {0.5, "0.5"},
      {123456.0, "123456"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {-2.5e-7, "-2.5e-07"},
      {1000000, "1000000"},  // integers are printed whole
      {-3, "-3"},
      {json(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {true, "true"},
      {false, "false"},
      {"text", "text"},
      {json(), ""},
      {json::array({1, "a"}), R"([1,"a"])"},
      {json{{"b", 1}, {"a", "<"}}, R"({"a":"\u003c","b":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultText(c.value), c.text) << c.value.dump();
  }
}

TEST(ConfigTreeTest, TextReadings) {
  EXPECT_EQ(ParseDecimal("1e3"), 1000.0);
  EXPECT_EQ(ParseDecimal("+1.5"), 1.5);
  EXPECT_EQ(ParseDecimal("-0.25"), -0.25);
  EXPECT_EQ(ParseDecimal("1.5x"), std::nullopt);
  EXPECT_EQ(ParseDecimal(""), std::nullopt);
  EXPECT_EQ(ParseDecimal("+-1"), std::nullopt);
  EXPECT_EQ(ParseInteger("-12"), -12);
  EXPECT_EQ(ParseInteger("9007199254740993"), 9007199254740993LL);
  EXPECT_EQ(ParseInteger("1.0"), std::nullopt);
  EXPECT_EQ(Truncate(-3.9), -3);
  EXPECT_EQ(Truncate(1e300), std::nullopt);
}

TEST(ConfigTreeTest, FindWalksObjectsOnly) {
  const json root = {{"a", {{"b", {{"c", 1}}}}}, {"s", "text"}, {"n", nullptr}};
  ASSERT_NE(Find(root, "a.b.c"), nullptr);
  EXPECT_EQ(*Find(root, "a.b.c"), 1);
  EXPECT_EQ(Find(root, "a.x"), nullptr);
  EXPECT_EQ(Find(root, "s.x"), nullptr);  // through a text
  EXPECT_EQ(Find(root, ""), &root);
  ASSERT_NE(Find(root, "n"), nullptr);
  EXPECT_TRUE(Find(root, "n")->is_null());
}

TEST(ConfigTreeTest, PutMergesOrReplaces) {
  json root = {{"a", "text"}, {"o", {{"x", 1}, {"y", {{"z", 2}}}}}};
  Put(root, "a.b", 1, true);
  EXPECT_EQ(root["a"], json({{"b", 1}}));

  Put(root, "o", json{{"y", {{"w", 3}}}}, true);
  EXPECT_EQ(root["o"], json({{"x", 1}, {"y", {{"z", 2}, {"w", 3}}}}));

  Put(root, "o", json{{"y", 4}}, false);
  EXPECT_EQ(root["o"], json({{"y", 4}}));

  Put(root, "", 7, true);  // only an object can be the root
  EXPECT_TRUE(root.is_object());
  Put(root, "", json{{"new", true}}, false);
  EXPECT_EQ(root, json({{"new", true}}));

  Erase(root, "new");
  EXPECT_EQ(root, json::object());
}

// Merging walks both trees without recursing: however deep two object chains
// go (values set from code are not bounded by the file reader's depth
// limit), merging them cannot exhaust the stack, and still merges member by
// member at every level.
TEST(ConfigTreeTest, MergeOfDeepTreesNeedsNoStack) {
  constexpr int kLevels = 200000;
  json dst;
  json src;
  json* d = &dst;
  json* s = &src;
  for (int i = 0; i < kLevels; ++i) {
    (*d)["kept"] = i;
    d = &(*d)["next"];
    (*s)["added"] = i;
    s = &(*s)["next"];
  }
  *d = json{{"leaf", "old"}, {"other", 1}};
  *s = json{{"leaf", "new"}};
  Merge(dst, src);
  const json* at = &dst;
  for (int i = 0; i < kLevels; ++i) {
    ASSERT_EQ(at->value("kept", -1), i);
    ASSERT_EQ(at->value("added", -1), i);
    ASSERT_TRUE(at->contains("next"));
    at = &at->at("next");
  }
  EXPECT_EQ(*at, (json{{"leaf", "new"}, {"other", 1}}));
}

}  // namespace
}  // namespace tarvo::config::backend::tree
