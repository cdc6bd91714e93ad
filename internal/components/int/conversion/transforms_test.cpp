// The preset conversions: ROS tf messages, Spot odometry and kinematic
// states, static transforms, and the time stamps they carry.
#include "internal/components/int/conversion/transforms.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::kinds::conversion {
namespace {

using nlohmann::json;

// Builds one element of a tf message. The pose is fixed, position 1, 2, 3 with the identity
// rotation, so in the expected texts the elements differ only in their ids and times. The stamp
// comes in as JSON, which lets a case choose seconds and nanoseconds freely.
json Stamped(const std::string& child, const std::string& parent, json stamp) {
  return {{"header", {{"stamp", std::move(stamp)}, {"frame_id", parent}}},
          {"child_frame_id", child},
          {"transform", {{"translation", {{"x", 1}, {"y", 2}, {"z", 3}}}, {"rotation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}};
}

// Turns the records into JSON texts so that one comparison covers id, parent, rotation, time,
// position and key order, as well as the number and order of the outputs.
std::vector<std::string> Texts(const std::vector<TransformOutput>& out) {
  std::vector<std::string> texts;
  for (const auto& o : out) {
    texts.push_back(*TransformJSON(o.transform));
  }
  return texts;
}

// Checks the carry in both directions and both sides of the upper limit. 10 s with 1,500,000,000
// ns carries one second up and gives 11,500,000,000; 10 s with -1 ns borrows one second and gives
// 9 s and 999,999,999 ns.
TEST(ConversionTransforms, UnixNanosCarriesNanosecondsAndRefusesOverflow) {
  struct Case {
    std::int64_t s, ns;
    // An empty value means that the sum has to be refused.
    std::optional<std::int64_t> want;
  };
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The largest result is 9,223,372,036 s and 854,775,807 ns; one nanosecond more is refused.
  // 1,854,775,807 ns carries into 9,223,372,037 s and is out of range too. With kMax seconds,
  // taking off kMax nanoseconds removes only about 9.2 billion seconds, so the rest still does not
  // fit once scaled to nanoseconds.
  for (const Case& c : {Case{10, 1'500'000'000, 11'500'000'000}, Case{10, -1, 9'999'999'999}, Case{0, 0, 0},
                        Case{-1, 500'000'000, -500'000'000}, Case{9'223'372'036, 854'775'807, kMax},
                        Case{9'223'372'036, 854'775'808, std::nullopt}, Case{kMax, -kMax, std::nullopt},
                        Case{9'223'372'036, 1'854'775'807, std::nullopt}}) {
    SCOPED_TRACE(std::to_string(c.s) + " s " + std::to_string(c.ns) + " ns");
    auto got = UnixNanos(c.s, c.ns);
    if (c.want) {
      // Stops the test here, because the next line reads the value and may do so only when there
      // is one.
      ASSERT_TRUE(got.has_value()) << got.error().what();
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_FALSE(got.has_value());
    }
  }
}

// A bad element costs only itself: of the five elements the third and the fourth are skipped, and
// the fifth is still converted after them.
TEST(ConversionTransforms, ROSTransformsArePrefixedStampedAndSkippedAlone) {
  // The first stamp carries 1,500,000,000 ns, so 10 s becomes 11,500,000,000. The second has an
  // empty parent, which stays empty, and an id with a leading slash, which is kept behind the
  // prefix as "r1//laser". The fourth, at 9,223,372,037 s, is past the signed 64-bit range in
  // nanoseconds.
  const json message = {{"transforms",
                         {Stamped("base_link", "odom", {{"sec", 10}, {"nsec", 1'500'000'000}}),
                          Stamped("/laser", "", {{"sec", 1}, {"nsec", 0}}),
                          {{"child_frame_id", "no_header"}, {"transform", json::object()}},
                          Stamped("far", "odom", {{"sec", 9'223'372'037}, {"nsec", 0}}),
                          Stamped("cam", "base_link", {{"sec", 2}, {"nsec", 5}})}}};
  std::vector<TransformOutput> out;
  // Two metadata entries go in, and the check on each output expects just "frame" to come out.
  const auto skipped = ConvertROS(message.dump(), "r1/", {{"ros.type", "tf2_msgs/TFMessage"}, {"frame", "x"}}, out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{
                            R"({"id":"r1/base_link","parent":"r1/odom","rot":{"x":0,"y":0,"z":0,"w":1},"tim":11500000000,"pos":{"x":1,"y":2,"z":3}})",
                            R"({"id":"r1//laser","parent":"","rot":{"x":0,"y":0,"z":0,"w":1},"tim":1000000000,"pos":{"x":1,"y":2,"z":3}})",
                            R"({"id":"r1/cam","parent":"r1/base_link","rot":{"x":0,"y":0,"z":0,"w":1},"tim":2000000005,"pos":{"x":1,"y":2,"z":3}})"}));
  for (const auto& o : out) {
    EXPECT_EQ(o.meta, (types::Metadata{{"frame", "x"}}));
  }
  ASSERT_EQ(skipped.size(), 2u);  // the one without header, the one out of range
  // The error lines follow the order of the elements, so the first one belongs to the element
  // without a header.
  EXPECT_EQ(skipped[0].line, "error unmarshalling ros transforms");
  EXPECT_EQ(skipped[0].error.what(), "transform without header");

  // The converters append, so the earlier outputs have to go before emptiness can be checked.
  out.clear();
  const auto bad = ConvertROS(R"({"transforms":[{"child_frame_id":3}]})", "", {}, out);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].line, "error unmarshalling ros transforms");
}

// The id comes from the name argument, not from the message. An empty frame_id turns into the bare
// prefix "s/" here, whereas a ROS transform with an empty parent keeps it empty.
TEST(ConversionTransforms, SpotOdometryNamesTheFrameAndPrefixesAnEmptyParent) {
  const json odom = {{"header", {{"stamp", {{"sec", 3}, {"nsec", 4}}}, {"frame_id", ""}}},
                     {"pose", {{"pose", {{"position", {{"x", 1}, {"y", 0}, {"z", 0}}},
                                         {"orientation", {{"x", 0}, {"y", 0}, {"z", 0}, {"w", 1}}}}}}}};
  std::vector<TransformOutput> out;
  EXPECT_TRUE(ConvertSpotOdometry(odom.dump(), "ros_vision", "s/", {{"k", "v"}}, out).empty());
  EXPECT_EQ(Texts(out), (std::vector<std::string>{
                            R"({"id":"s/ros_vision","parent":"s/","rot":{"x":0,"y":0,"z":0,"w":1},"tim":3000000004,"pos":{"x":1,"y":0,"z":0}})"}));
  EXPECT_EQ(out[0].meta, (types::Metadata{{"k", "v"}}));

  out.clear();
  // The pose is missing as well, but the reported cause is the stamp.
  const auto skipped = ConvertSpotOdometry(R"({"header":{"frame_id":"odom"}})", "ros_odom", "", {}, out);
  EXPECT_TRUE(out.empty());
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].line, "error unmarshalling spot odom transform");
  EXPECT_EQ(skipped[0].error.what(), "odometry without stamp");
}

// Two edges and one static frame give three outputs, all at 7 s and 5 ns, that is 7,000,000,005.
// The edges come in key order, "body" before "odom", as a JSON object of this library sorts its
// keys.
TEST(ConversionTransforms, SpotKinematicsGiveEveryEdgeThenTheStaticFrameAtTheAcquisitionTime) {
  const json state = {
      {"acquisition_timestamp", {{"seconds", 7}, {"nanos", 5}}},
      {"transforms_snapshot",
       {{"child_to_parent_edge_map",
         {{"body", {{"parent_frame_name", "odom"},
                    {"parent_tform_child", {{"position", {{"x", 1.5}}}, {"rotation", {{"w", 1}}}}}}},
          {"odom", {{"parent_tform_child", {{"position", {{"z", -2}}}}}}}}}}}};
  std::vector<TransformOutput> out;
  EXPECT_TRUE(ConvertSpotKinematics(state.dump(), "", {{"k", "v"}}, out).empty());
  // Coordinates left out of a position or rotation read as 0, as with {"x": 1.5}. A rotation left
  // out as a whole stays null, and an edge without a parent name gets an empty parent.
  EXPECT_EQ(Texts(out), (std::vector<std::string>{
                            R"({"id":"body","parent":"odom","rot":{"x":0,"y":0,"z":0,"w":1},"tim":7000000005,"pos":{"x":1.5,"y":0,"z":0}})",
                            R"({"id":"odom","parent":"","rot":null,"tim":7000000005,"pos":{"x":0,"y":0,"z":-2}})",
                            R"({"id":"fl-h","parent":"body","rot":{"x":0,"y":0,"z":0,"w":1},"tim":7000000005,"pos":{"x":0,"y":0,"z":0}})"}));
  EXPECT_FALSE(out[0].meta.has_value());
  EXPECT_EQ(out[2].meta, (types::Metadata{{"k", "v"}}));

  // Seconds given as a string, seconds out of range, a parent name that is a number, and a message
  // that is not an object. Each gives one error line and no output at all, so the static frame is
  // missing too.
  for (const char* bad : {R"({"acquisition_timestamp":{"seconds":"7"}})",
                          R"({"acquisition_timestamp":{"seconds":9223372037}})",
                          R"({"transforms_snapshot":{"child_to_parent_edge_map":{"a":{"parent_frame_name":1}}}})", "[1]"}) {
    SCOPED_TRACE(bad);
    out.clear();
    const auto skipped = ConvertSpotKinematics(bad, "", {}, out);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].line, "error unmarshalling spot transforms");
  }
}

// The stamp 42 replaces the "tim" of 1 in the first element. The two elements before the string
// stay in the output, and the string ends the run, so "never" does not appear.
TEST(ConversionTransforms, StaticTransformsAreStampedNowAndStopAtTheFirstBadElement) {
  const json settings = {{"transforms",
                          {{{"id", "mast"}, {"parent", "base"}, {"tim", 1}, {"pos", {{"x", 1}, {"y", 2}, {"z", 3}}}},
                           {{"id", "free"}},
                           "not an object",
                           {{"id", "never"}}}}};
  std::vector<TransformOutput> out;
  auto skipped = ConvertStatic(settings, "p/", 42, out);
  EXPECT_EQ(Texts(out), (std::vector<std::string>{
                            R"({"id":"p/mast","parent":"p/base","rot":null,"tim":42,"pos":{"x":1,"y":2,"z":3}})",
                            R"({"id":"p/free","parent":"","rot":null,"tim":42,"pos":null})"}));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].line, "invalid item in 'transforms' setting for static_transforms preset");

  struct Case {
    json settings;
    const char* line;
  };
  // A missing list, an id that is a number and a fractional "tim" each fail, the last although a
  // good "tim" would be overwritten by the stamp. "later" is a good element but comes after a bad
  // one, so the output stays empty.
  for (const Case& c : {Case{json::object(), "invalid 'transforms' setting for static_transforms preset"},
                        Case{{{"transforms", {{{"id", 1}}, {{"id", "later"}}}}},
                             "failed to unmarshal transform in static_transforms preset"},
                        Case{{{"transforms", {{{"id", "a"}, {"tim", 1.5}}}}},
                             "failed to unmarshal transform in static_transforms preset"}}) {
    SCOPED_TRACE(c.settings.dump());
    out.clear();
    skipped = ConvertStatic(c.settings, "", 1, out);
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].line, c.line);
  }
}

}  // namespace
}  // namespace tarvo::kinds::conversion
