#include "internal/components/int/persistent-sender/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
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

TEST(PersistentRecordTest, TheEstimateCountsTextsMetaAndAFixedOverhead) {
  EXPECT_EQ(EstimateRecordSize("", "", "", "", "", "", {}), 264u);
  EXPECT_EQ(EstimateRecordSize("robot/status", "{}", "always-on", "diagnostics", "cs", "proj", {{"k", "vv"}, {"a", ""}}),
            12u + 2 + 9 + 11 + 2 + 4 + 264 + 3 + 1);
}

TEST(PersistentRecordTest, KeysAreTwentyCharactersThatSortInStoringOrder) {
  // The encoding: five bits per character from the most significant bit, the
  // last character holding the last bit and four zero bits.
  std::array<std::uint8_t, 12> zero{};
  EXPECT_EQ(RecordKeys::Encode(zero), "00000000000000000000");
  std::array<std::uint8_t, 12> ones;
  ones.fill(0xFF);
  EXPECT_EQ(RecordKeys::Encode(ones), "vvvvvvvvvvvvvvvvvvvg");
  std::array<std::uint8_t, 12> first{};
  first[0] = 0x80;
  EXPECT_EQ(RecordKeys::Encode(first), "g0000000000000000000");

  RecordKeys keys({1, 2, 3, 4, 5}, 41);
  // Two keys of one second differ only in their last characters.
  const std::string a = keys.Make(1700000000, 41);
  const std::string b = keys.Make(1700000000, 42);
  EXPECT_EQ(a.size(), 20u);
  EXPECT_LT(a, b);
  EXPECT_EQ(a.substr(0, 16), b.substr(0, 16));
  // A later second sorts after every counter of an earlier one.
  EXPECT_LT(keys.Make(1700000000, 0xFFFFFF), keys.Make(1700000001, 0));

  // Made keys ascend, even across a counter that wraps within a second.
  RecordKeys wrapping({9, 9, 9, 9, 9}, 0xFFFFFE);
  std::vector<std::string> made;
  for (int i = 0; i < 5; ++i) {
    made.push_back(wrapping.Next());
  }
  for (std::size_t i = 1; i < made.size(); ++i) {
    EXPECT_LT(made[i - 1], made[i]) << i;
  }
  RecordKeys real;
  std::set<std::string> unique;
  std::string last;
  for (int i = 0; i < 10000; ++i) {
    std::string key = real.Next();
    ASSERT_GT(key, last);
    unique.insert(key);
    last = std::move(key);
  }
  EXPECT_EQ(unique.size(), 10000u);
}

}  // namespace
}  // namespace tarvo::kinds::persistent_sender
