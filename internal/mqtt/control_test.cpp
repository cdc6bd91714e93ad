// A control message as the PUBLISH that carries it: the properties its
// metadata chooses, the expiry interval and the refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/control.h"
#include "internal/mqtt/control.h"
#include "internal/shared/mqtt/client.h"

namespace tarvo::kinds::mqtt {
namespace {

using namespace std::chrono_literals;

// Holds the agent clock at one fixed moment, which the tests pass in as the current time. The
// seconds left are therefore exact, and no case depends on how long the test takes to run.
class ControlTest : public ::testing::Test {
 protected:
  const time::TimePoint now_ = time::TimePoint(std::chrono::hours(490000));

  // The age is taken off now_ to give the creation time, so a larger age leaves less of the TTL.
  // The cast brings the nanoseconds to the tick of the clock.
  std::shared_ptr<types::ControlMessage> Message(std::map<std::string, std::string> meta, std::string payload = "hi",
                                                 std::chrono::nanoseconds age = 0s) {
    return types::NewControlMessageAtTimeFromTopic(std::move(payload), std::move(meta),
                                                   now_ - std::chrono::duration_cast<time::TimePoint::duration>(age),
                                                   "cmd/go", "tx");
  }
};

TEST_F(ControlTest, MetadataChoosesTheProperties) {
  // Created 10 s ago with a TTL of 30 s, the message has 20 s left. The key "other" must leave no
  // trace, "1,2" must stay one value, and the empty value of "b" must still give a property.
  auto p = BuildPublishFromControl("robots/c1/cmd/go",
                                   *Message({{"mqtt.retain", "True"},
                                             {"mqtt.contentType", "application%2Fjson"},
                                             {"mqtt.user.a", "1,2"},
                                             {"mqtt.user.b", ""},
                                             {"other", "x"},
                                             {"ttl", "30s"}},
                                            "{}", 10s),
                                   now_);
  ASSERT_TRUE(p.has_value()) << p.error().what();
  EXPECT_EQ(p->Topic, "robots/c1/cmd/go");
  EXPECT_EQ(p->QoS, 0);
  EXPECT_TRUE(p->Retain);
  EXPECT_EQ(p->ContentType, "application/json");
  EXPECT_EQ(p->PayloadFormat, 1);
  EXPECT_EQ(p->UserProperties, (std::vector<::tarvo::mqtt::UserProperty>{{"a", "1,2"}, {"b", ""}}));
  EXPECT_EQ(p->MessageExpiry, 20U);
  EXPECT_EQ(p->Payload, "{}");

  // Without a TTL the interval is absent, which differs from an interval of 0.
  auto plain = BuildPublishFromControl("cmd/go", *Message({}, ""), now_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Retain);
  EXPECT_EQ(plain->PayloadFormat, 1);  // the empty payload is valid UTF-8
  EXPECT_EQ(plain->MessageExpiry, std::nullopt);
  EXPECT_EQ(plain->ContentType, "");
  // The byte 0xFF occurs nowhere in valid UTF-8, so this payload turns the indicator to 0.
  EXPECT_EQ(BuildPublishFromControl("cmd/go", *Message({}, "\xff"), now_)->PayloadFormat, 0);
}

TEST_F(ControlTest, ExpiryIsTheWholeSecondsLeftAndNeverZero) {
  struct Case {
    std::string ttl;
    std::chrono::nanoseconds age;
    std::optional<std::uint32_t> want;  // nothing: already expired
  };
  // The cases walk both sides of each boundary. An age of 10.5 s leaves 19.5 s, cut to 19; an age
  // equal to the TTL is already expired. The last TTL is 9,223,369,200 seconds, above the 32-bit
  // maximum of 4,294,967,295, so the interval stops at that maximum.
  const std::vector<Case> cases = {
      {"30s", 10s, 20},
      {"30s", 10500ms, 19},
      {"1500", 0s, 1},   // whole milliseconds: 1.5 s
      {"2s", 1500ms, 1},  // half a second left: 1, since 0 would never expire
      {"30s", 31s, std::nullopt},
      {"30s", 30s, std::nullopt},
      {"2562047h", 0s, std::numeric_limits<std::uint32_t>::max()},  // far beyond the interval's range
  };
  for (const Case& c : cases) {
    // The TTL is the only metadata key, so a failure can come from nothing but the expiry step.
    auto p = BuildPublishFromControl("t", *Message({{"ttl", c.ttl}}, "x", c.age), now_);
    if (!c.want) {
      ASSERT_FALSE(p.has_value()) << c.ttl;
      EXPECT_EQ(p.error().what(), "message TTL has already expired");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.ttl << ": " << p.error().what();
    // Both sides are optionals, so a missing interval fails here as well as a wrong number.
    EXPECT_EQ(p->MessageExpiry, c.want) << c.ttl;
  }
}

TEST_F(ControlTest, BadMetadataFailsWithItsText) {
  struct Case {
    std::map<std::string, std::string> meta;
    std::string want;
  };
  // Each case holds one bad key, so the prefix shows which step refused it. Only the first spells
  // out the parser's own text; the other two end where that text begins, which is why the check
  // below compares the start alone.
  const std::vector<Case> cases = {
      {{{"mqtt.retain", "yes"}}, R"(failed to parse retain flag from metadata: parsing "yes": invalid syntax)"},
      {{{"mqtt.contentType", "a%zz"}}, "failed to unescape content type from metadata: "},
      {{{"ttl", "soon"}}, "failed to parse TTL from metadata: "},
  };
  for (const Case& c : cases) {
    auto p = BuildPublishFromControl("t", *Message(c.meta), now_);
    ASSERT_FALSE(p.has_value()) << c.want;
    EXPECT_TRUE(std::string(p.error().what()).starts_with(c.want)) << p.error().what();
  }
}

}  // namespace
}  // namespace tarvo::kinds::mqtt
