#include "internal/components/int/persistent-sender/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tarvo::kinds::persistent_sender {
namespace {

using nlohmann::json;

TEST(PersistentRecordTest, SourceAndDataIDsComeFromTheEndpointsPath) {
  struct Case {
    std::string endpoint;
    std::string source;
    std::string data;
  };
  for (const Case& c : std::vector<Case>{
           {"/diagnostics/robot/status?diff.hb=10s", "diagnostics", "robot/status"},
           {"/a/b/c/d?lantern.id=s1", "a", "b/c/d"},
           {"/spot/pose", "spot", "pose"},
           {"/a/b?x=/y/z", "a", "b"},
           {"/a/", "a", ""},
       }) {
    SCOPED_TRACE(c.endpoint);
    auto ids = parseSourceAndDataIDs(c.endpoint);
    ASSERT_TRUE(ids.has_value()) << ids.error().what();
    EXPECT_EQ(ids->sourceId, c.source);
    EXPECT_EQ(ids->dataId, c.data);
  }
  for (const auto& [endpoint, pieces] : std::vector<std::pair<std::string, int>>{{"/a", 2}, {"", 1}, {"a", 1}}) {
    auto ids = parseSourceAndDataIDs(endpoint);
    ASSERT_FALSE(ids.has_value()) << endpoint;
    EXPECT_EQ(ids.error().what(),
              "source had incorrect number of segments, expected at least 3 but got: " + std::to_string(pieces));
  }
}

TEST(PersistentRecordTest, StreamIDsAreAddedToTheQueryInKeyOrder) {
  EXPECT_EQ(withStreamID(kAlwaysOnTopics[0], kAlwaysOnStream),
            "/diagnostics/robot/status?diff.hb=10s&lantern.id=always-on");
  EXPECT_EQ(withStreamID(kAlwaysOnTopics[1], kAlwaysOnStream),
            "/diagnostics/robot/status/contributors?diff.hb=120s&lantern.id=always-on");
  // An earlier stream is replaced; other keys stay, sorted.
  EXPECT_EQ(withStreamID("/a/b?z=1&lantern.id=old&a=2", "new"), "/a/b?a=2&lantern.id=new&z=1");
  EXPECT_EQ(withStreamID("/a/b", "s 1"), "/a/b?lantern.id=s+1");
  EXPECT_FALSE(withStreamID("/a/\x01", "s").has_value());
}

TEST(PersistentRecordTest, StreamTopicsBecomeSourcesWithTheirIntervalAndStream) {
  struct Case {
    std::uint64_t frequency;
    std::string source;
  };
  for (const Case& c : std::vector<Case>{
           {500, "/spot/pose?int=500ms&lantern.id=s1"},
           {0, "/spot/pose?lantern.id=s1"},
           {250, "/spot/pose?int=250ms&lantern.id=s1"},
           {1000, "/spot/pose?int=1s&lantern.id=s1"},
           {1500, "/spot/pose?int=1.5s&lantern.id=s1"},
           {90000, "/spot/pose?int=1m30s&lantern.id=s1"},
           {3600000, "/spot/pose?int=1h0m0s&lantern.id=s1"},
       }) {
    EXPECT_EQ(StreamSource({"s1", "/spot/pose", "json", c.frequency}), c.source);
  }
}

TEST(PersistentRecordTest, StreamsAreReadFromTheGroupItems) {
  auto streams = ReadStreams(json::parse(R"({
    "s1": {"name": "Poses", "data": [{"sourceId": "spot", "dataId": "pose", "type": "json", "frequency": 500, "id": "x"},
                                     {"sourceId": "spot", "dataId": "arm/joints", "frequency": 250.0}]},
    "s2": {"name": "Empty"},
    "s3": {"data": null}
  })"));
  ASSERT_TRUE(streams.has_value()) << streams.error().what();
  ASSERT_EQ(streams->size(), 3u);
  const auto& s1 = (*streams)[0];
  EXPECT_EQ(s1.ID, "s1");
  EXPECT_EQ(s1.Name, "Poses");
  ASSERT_EQ(s1.Data.size(), 2u);
  EXPECT_EQ(s1.Data[0].source, "/spot/pose");
  EXPECT_EQ(s1.Data[0].streamID, "s1");
  EXPECT_EQ(s1.Data[0].dataType, "json");
  EXPECT_EQ(s1.Data[0].frequency, 500u);
  EXPECT_EQ(s1.Data[1].source, "/spot/arm/joints");
  EXPECT_EQ(s1.Data[1].frequency, 250u);
  EXPECT_TRUE((*streams)[1].Data.empty());
  EXPECT_TRUE((*streams)[2].Data.empty());

  for (const char* bad : {R"({"s": {"data": "x"}})", R"({"s": {"data": [1]}})", R"({"s": {"data": [{"sourceId": 3}]}})",
                          R"({"s": {"data": [{"frequency": -1}]}})", R"({"s": {"data": [{"frequency": 1.5}]}})",
                          R"({"s": {"data": [{"frequency": "1"}]}})", R"({"s": 7})"}) {
    EXPECT_FALSE(ReadStreams(json::parse(bad)).has_value()) << bad;
  }
}

// A frequency is an interval in milliseconds that the subscription holds in
// nanoseconds: the largest that fits is taken, one more is refused with the
// stream's error (under the sanitizers the conversion past it was a report,
// and without them a wrapped interval).
TEST(PersistentRecordTest, AFrequencyPastTheLongestIntervalIsRefusedWithItsStream) {
  struct Case {
    std::string frequency;
    std::string source;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{
           {"9223372036854", "/spot/pose?int=2562047h47m16.854s&lantern.id=s1"},
           {"9223372036854.0", "/spot/pose?int=2562047h47m16.854s&lantern.id=s1"},
           {"9223372036855", ""},
           {"10000000000000", ""},
           {"18446744073709551615", ""},
           {"1e19", ""},
       }) {
    SCOPED_TRACE(c.frequency);
    auto streams = ReadStreams(json::parse(R"({"s1": {"data": [{"sourceId": "spot", "dataId": "pose", "frequency": )" +
                                           c.frequency + "}]}}"));
    if (c.source.empty()) {
      ASSERT_FALSE(streams.has_value());
      EXPECT_EQ(streams.error().what(), "stream s1: frequency is past the longest interval, 9223372036854 ms");
      continue;
    }
    ASSERT_TRUE(streams.has_value()) << streams.error().what();
    ASSERT_EQ(streams->size(), 1u);
    ASSERT_EQ((*streams)[0].Data.size(), 1u);
    EXPECT_EQ(StreamSource((*streams)[0].Data[0]), c.source);
  }
}

TEST(PersistentRecordTest, TheEstimateCountsTextsMetaAndAFixedOverhead) {
  EXPECT_EQ(EstimateRecordSize("", "", "", "", "", "", {}), 264u);
  EXPECT_EQ(EstimateRecordSize("robot/status", "{}", "always-on", "diagnostics", "cs", "proj", {{"k", "vv"}, {"a", ""}}),
            12u + 2 + 9 + 11 + 2 + 4 + 264 + 3 + 1);
}

}  // namespace
}  // namespace tarvo::kinds::persistent_sender
