// MQTT topics as telemetry names and back, and the names a broker refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/mqtt/topics.h"

namespace tarvo::kinds::mqtt {
namespace {

// Both tables call the function with prefix and text and compare the whole result, so a change in
// the set of unescaped bytes shows up as well as a change in the prefix handling.
TEST(TopicsTest, IncomingAndOutgoingNames) {
  struct Case {
    std::string prefix;
    std::string text;
    std::string want;
  };
  // A topic outside the prefix, such as "other/x", is still encoded and returned rather than
  // refused.
  const std::vector<Case> incoming = {
      {"robots/r1", "robots/r1/arm state:ok", "arm%20state%3Aok"},
      {"robots/r1", "robots/r1/sensors/t", "sensors/t"},
      {"robots/r1", "other/x", "other/x"},
      {"", "a/b", "a/b"},
      {"", "a#b%c;d,e?f$&+=@~", "a%23b%25c%3Bd%2Ce%3Ff$&+=@~"},
      // A prefix whose characters change under the encoding is never removed.
      {"robots r1", "robots r1/x", "robots%20r1/x"},
  };
  for (const Case& c : incoming) {
    EXPECT_EQ(RemoveTopicPrefix(c.prefix, c.text), c.want) << c.text;
  }
  // "%23" becomes the wildcard "#" because decoding comes first. Without a prefix the leading
  // slash survives: "/a%20b" gives "/a b".
  const std::vector<Case> outgoing = {
      {"robots/r1", "%23", "robots/r1/#"},
      {"robots/r1", "/+/state", "robots/r1/+/state"},
      {"robots/r1", "cmd/go", "robots/r1/cmd/go"},
      {"", "cmd/go", "cmd/go"},
      {"", "/a%20b", "/a b"},
      {"robots/r1", "arm%20state%3Aok", "robots/r1/arm state:ok"},
  };
  for (const Case& c : outgoing) {
    EXPECT_EQ(AddTopicPrefix(c.prefix, c.text), c.want) << c.text;
  }
  // Broken escapes fail with and without a prefix, since the text is decoded before the prefix is
  // looked at.
  EXPECT_FALSE(AddTopicPrefix("robots/r1", "bad%zz").has_value());
  EXPECT_FALSE(AddTopicPrefix("", "%2").has_value());
}

TEST(TopicsTest, PublishNamesABrokerRefusesAreRefused) {
  // Empty levels are allowed, hence "/" and "a//b". The last two names cover sequences of two and
  // four bytes.
  for (const std::string good : {"a", "cmd/go", "/", "a//b", "$x/y", "caf\xc3\xa9", "\xf0\x9f\xa4\x96/arm"}) {
    EXPECT_TRUE(CheckTopicName(good).has_value()) << good;
  }
  // Exactly the longest length allowed; the table below holds the one a byte longer.
  EXPECT_TRUE(CheckTopicName(std::string(65535, 'a')).has_value());
  struct Case {
    std::string topic;
    std::string why;
  };
  // The NUL case passes its length, 7, because a string made from the bare literal would end at
  // the NUL. EF BF BF is U+FFFF and EF B7 90 is U+FDD0, one for each half of the non-character
  // test. C0 AF is an overlong form and ED A0 80 a surrogate, both invalid in UTF-8.
  for (const Case& c : std::vector<Case>{
           {"", "may not be empty"},
           {std::string(65536, 'a'), "longer than 65535 bytes"},
           {"cmd/+", "wildcards"},
           {"cmd/#", "wildcards"},
           {"a+b", "wildcards"},
           {std::string("cmd/a\0b", 7), "NUL"},
           {"cmd/\x01", "control characters"},
           {"cmd/\x7f", "control characters"},
           {"cmd/\xc2\x85", "control characters"},
           {"cmd/\xef\xbf\xbf", "non-characters"},
           {"cmd/\xef\xb7\x90", "non-characters"},
           {"cmd/\xff", "valid UTF-8"},
           {"cmd/\xc0\xaf", "valid UTF-8"},
           {"cmd/\xed\xa0\x80", "valid UTF-8"},
       }) {
    const Status checked = CheckTopicName(c.topic);
    ASSERT_FALSE(checked.has_value()) << c.topic;
    EXPECT_TRUE(checked.error().what().starts_with("invalid MQTT topic \"")) << checked.error().what();
    EXPECT_NE(checked.error().what().find(c.why), std::string::npos) << checked.error().what();
  }
}

TEST(TopicsTest, SubscriptionFiltersABrokerRefusesAreRefused) {
  // A wildcard may stand next to empty levels, as in "/#", "+/" and "a//#".
  for (const std::string good : {"#", "+", "a/#", "+/+", "a/+/b", "/#", "+/", "a//#", "$SYS/#", "caf\xc3\xa9/+"}) {
    EXPECT_TRUE(CheckTopicFilter(good).has_value()) << good;
  }
  struct Case {
    std::string filter;
    std::string why;
  };
  // "a#" breaks the whole-level rule although its "#" comes last, while "#/" has a whole-level "#"
  // that is not last.
  for (const Case& c : std::vector<Case>{
           {"", "may not be empty"},
           {std::string(65536, 'a'), "longer than 65535 bytes"},
           {"a/#/b", "must be the last level"},
           {"#/", "must be the last level"},
           {"a#", "whole level"},
           {"a/b#", "whole level"},
           {"a/+b", "whole level"},
           {"++", "whole level"},
           {std::string("a/\0/b", 5), "NUL"},
           {"a/\x01", "control characters"},
           {"a/\xff/#", "valid UTF-8"},
           {"a/\xef\xbf\xbf", "non-characters"},
       }) {
    const Status checked = CheckTopicFilter(c.filter);
    ASSERT_FALSE(checked.has_value()) << c.filter;
    EXPECT_TRUE(checked.error().what().starts_with("invalid MQTT topic filter \"")) << checked.error().what();
    // Matching a fragment of the reason proves that the intended rule refused the filter, not
    // another one that happened to fail first.
    EXPECT_NE(checked.error().what().find(c.why), std::string::npos) << checked.error().what();
  }
}

}  // namespace
}  // namespace tarvo::kinds::mqtt
