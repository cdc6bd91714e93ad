#include "internal/components/int/http-v2/paths.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tarvo::kinds::http_v2 {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

TEST(HttpV2Names, ServiceAndTopicNamesAreCleanedPaths) {
  struct Case {
    std::string path, method, service, topic;
  } cases[] = {
      {"status", "GET", "apis/robot/status/get", "apis/robot/status"},
      {"", "get", "apis/robot/get", "apis/robot"},
      {"a//b/./c/", "post", "apis/robot/a/b/c/post", "apis/robot/a/b/c"},
      {"a/../Robots/{id}", "head", "apis/robot/Robots/{id}/head", "apis/robot/Robots/{id}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseServiceName("robot", c.path, c.method), c.service) << c.path;
    EXPECT_EQ(topicName("robot", c.path), c.topic) << c.path;
  }
}

TEST(HttpV2Paths, ExpandsConfiguredPlaceholdersFirstParameterSlowest) {
  http_api::requests::API api;
  api.PathParams = {{"a", {"1", "2"}}, {"b", {"x", "y"}}, {"none", {}}, {"unused", {"q"}}};
  EXPECT_EQ(generatePathCombinations(api, "{a}/{b}"), (Strings{"1/x", "1/y", "2/x", "2/y"}));
  EXPECT_EQ(generatePathCombinations(api, "{a}/t/{a}"), (Strings{"1/t/1", "2/t/2"}));
  // Unconfigured placeholders stay; a path without any is itself.
  EXPECT_EQ(generatePathCombinations(api, "robots/{id}/{a}"), (Strings{"robots/{id}/1", "robots/{id}/2"}));
  EXPECT_EQ(generatePathCombinations(api, "robots/{id}"), (Strings{"robots/{id}"}));
  EXPECT_EQ(generatePathCombinations(api, "status"), (Strings{"status"}));
  // An empty value list gives nothing at all.
  EXPECT_TRUE(generatePathCombinations(api, "{a}/{none}").empty());
}

TEST(HttpV2Keys, SourcesWithEqualIntervalsAndModesShareAKey) {
  auto a = ParseKey("apis/r/status?int=500ms&limit=3", "r", "status");
  auto b = ParseKey("apis/r/status?int=0.5s&limit=4", "r", "status");
  auto c = ParseKey("apis/r/status?int=1s", "r", "status");
  auto d = ParseKey("apis/r/status", "r", "status");
  auto e = ParseKey("apis/r/status?int=", "r", "status");
  ASSERT_TRUE(a && b && c && d && e);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->interval, 500ms);
  EXPECT_NE(*a, *c);
  EXPECT_EQ(*c, *d);
  EXPECT_EQ(*d, *e);
  auto sse = ParseKey("apis/r/status?stream=sse&parse=fmp4&stream=unary", "r", "status");
  ASSERT_TRUE(sse);
  EXPECT_EQ(sse->streamMode, "sse");
  EXPECT_EQ(sse->parseMode, "fmp4");
  EXPECT_NE(*sse, *d);
}

TEST(HttpV2Keys, RefusesBadAndNonPositiveIntervals) {
  struct Case {
    std::string source, error;
  } cases[] = {
      {"apis/r/s?int=soon", "invalid interval format soon: "},
      {"apis/r/s?int=0s", "invalid interval format 0s: interval must be positive"},
      {"apis/r/s?int=-1s", "invalid interval format -1s: interval must be positive"},
      {"apis/r/s%zz?int=1s", "failed to parse source as URL apis/r/s%zz?int=1s: "},
  };
  for (const auto& c : cases) {
    auto key = ParseKey(c.source, "r", "s");
    ASSERT_FALSE(key) << c.source;
    EXPECT_TRUE(key.error().what().starts_with(c.error)) << key.error().what();
  }
}

TEST(HttpV2Keys, EndpointQueryTakesOtherMembersFirstValue) {
  EXPECT_EQ(QueryParamsOf("apis/r/s?int=1s&stream=sse&parse=x&limit=1&limit=2&INT=5"),
            (std::map<std::string, std::string>{{"INT", "5"}, {"limit", "1"}}));
  EXPECT_TRUE(QueryParamsOf("apis/r/s").empty());
}

TEST(HttpV2Topics, SplitsApiAndPath) {
  EXPECT_EQ(SplitTopic("apis/r").value(), (std::pair<std::string, std::string>{"r", ""}));
  EXPECT_EQ(SplitTopic("apis/r/a/b").value(), (std::pair<std::string, std::string>{"r", "a/b"}));
  EXPECT_EQ(SplitTopic("apis").error().what(), "invalid topic format apis");
}

}  // namespace
}  // namespace tarvo::kinds::http_v2
