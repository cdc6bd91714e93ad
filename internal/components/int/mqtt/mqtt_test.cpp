// The pure parts of the "mqtt" kind: the message record's encodings and
// metadata, the topic mapping, the PUBLISH of a control message, the
// settings and the client identifier.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/payload.h"
#include "corelib-shared/v2/types/uri.h"
#include "internal/components/int/mqtt/component.h"
#include "internal/components/int/mqtt/control.h"
#include "internal/components/int/mqtt/payload.h"
#include "internal/components/int/mqtt/settings.h"
#include "internal/components/int/mqtt/topics.h"

namespace tarvo::kinds::mqtt {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string Hex(const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    out += {kHex[u >> 4], kHex[u & 15]};
  }
  return out;
}

TEST(PayloadTest, EncodingsFollowTheIndicatorAndTheBytes) {
  struct Case {
    PFIState pfi;
    std::string bytes;
    std::string json;  // "" : checked to fail
    std::string cbor_hex;
  };
  const std::vector<Case> cases = {
      {0, "{}", R"("e30=")", "427b7d"},
      {kPFIAbsent, R"({"a":1})", R"({"a":1})", "477b2261223a317d"},
      {0, R"({"a":1})", R"("eyJhIjoxfQ==")", "477b2261223a317d"},
      {1, "hello", R"("hello")", "4568656c6c6f"},
      {1, "42", "42", "423432"},
      {1, std::string("\xff\x00", 2), R"("/wA=")", "42ff00"},
      {1, "", R"("")", "40"},
      // Valid JSON is compacted and HTML characters escaped, as the JSON
      // codec writes every value; member order is kept.
      {1, "{ \"b\" : \"<&>\", \"a\" : [ 1 , 2 ] }", R"({"b":"\u003c\u0026\u003e","a":[1,2]})", ""},
      // Text that is not JSON, with a control character.
      {1, "a\tb", R"("a\tb")", "43610962"},
  };
  for (const Case& c : cases) {
    const Payload p(c.pfi, "", c.bytes);
    auto j = p.MarshalJSON();
    ASSERT_TRUE(j.has_value()) << c.bytes;
    EXPECT_EQ(*j, c.json) << c.bytes;
    if (!c.cbor_hex.empty()) {
      auto cbor = p.MarshalCBOR();
      ASSERT_TRUE(cbor.has_value());
      EXPECT_EQ(Hex(*cbor), c.cbor_hex) << c.bytes;
    }
    EXPECT_EQ(p.MarshalRaw(), c.bytes);
  }
}

TEST(PayloadTest, CborKeepsOneWellFormedItemAndWrapsEverythingElse) {
  struct Case {
    std::string bytes;
    std::string want_hex;
  };
  const std::vector<Case> cases = {
      {"\x01", "01"},                                 // the integer 1
      {"hello", "4568656c6c6f"},                      // 'h' announces 8 bytes, 4 follow
      {"\x01\x02", "420102"},                         // two items
      {std::string(24, 'x'), "5818" + Hex(std::string(24, 'x'))},  // the one-byte length head
      {std::string(256, '\xff'), "590100" + Hex(std::string(256, '\xff'))},
  };
  for (const Case& c : cases) {
    auto cbor = Payload(1, "", c.bytes).MarshalCBOR();
    ASSERT_TRUE(cbor.has_value());
    EXPECT_EQ(Hex(*cbor), c.want_hex) << Hex(c.bytes);
  }
}

TEST(PayloadTest, TheTelemetryCodecsUseTheRecord) {
  auto record = std::make_shared<Payload>(0, "application/json", "{}");
  auto payload = types::NewValuePayload(std::shared_ptr<const types::PayloadObject>(record));
  EXPECT_EQ(payload->Bytes(types::JSONPayloadCodec), R"("e30=")");
  EXPECT_EQ(Hex(*payload->Bytes(types::CBORPayloadCodec)), "427b7d");
  EXPECT_EQ(payload->Bytes(types::RawPayloadCodec), "{}");

  auto copy = record->Clone();
  EXPECT_NE(copy.get(), record.get());
  EXPECT_EQ(copy->pfi(), 0);
  EXPECT_EQ(copy->contentType(), "application/json");
  EXPECT_EQ(copy->payload(), "{}");
}

TEST(PayloadTest, MetadataOfAPublish) {
  ::tarvo::mqtt::Publish p{.Topic = "t",
                           .PacketID = 7,
                           .PayloadFormat = 0,
                           .ContentType = "text/plain",
                           .UserProperties = {{"a", "1"}, {"b", "2"}, {"a", "3"}}};
  EXPECT_EQ(NewMetadata(p), (types::Metadata{{"mqtt.pid", "7"},
                                             {"mqtt.pfi", "0"},
                                             {"mqtt.contentType", "text/plain"},
                                             {"mqtt.user.a", "1,3"},
                                             {"mqtt.user.b", "2"}}));
  // QoS 0: no packet identifier; no indicator, no content type.
  EXPECT_EQ(NewMetadata(::tarvo::mqtt::Publish{.Topic = "t"}), types::Metadata{});
  // The indicator is read as a signed byte.
  EXPECT_EQ(NewMetadata(::tarvo::mqtt::Publish{.PayloadFormat = 0xFF}).at("mqtt.pfi"), "-1");
  EXPECT_EQ(Payload::FromPublish(::tarvo::mqtt::Publish{})->pfi(), kPFIAbsent);
}

TEST(TopicsTest, IncomingAndOutgoingNames) {
  struct Case {
    std::string prefix;
    std::string text;
    std::string want;
  };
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
  EXPECT_FALSE(AddTopicPrefix("robots/r1", "bad%zz").has_value());
  EXPECT_FALSE(AddTopicPrefix("", "%2").has_value());
}

TEST(TopicsTest, PublishNamesABrokerRefusesAreRefused) {
  for (const std::string good : {"a", "cmd/go", "/", "a//b", "$x/y", "caf\xc3\xa9", "\xf0\x9f\xa4\x96/arm"}) {
    EXPECT_TRUE(CheckTopicName(good).has_value()) << good;
  }
  EXPECT_TRUE(CheckTopicName(std::string(65535, 'a')).has_value());
  struct Case {
    std::string topic;
    std::string why;
  };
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

class ControlTest : public ::testing::Test {
 protected:
  const time::TimePoint now_ = time::TimePoint(std::chrono::hours(490000));

  std::shared_ptr<types::ControlMessage> Message(std::map<std::string, std::string> meta, std::string payload = "hi",
                                                 std::chrono::nanoseconds age = 0s) {
    return types::NewControlMessageAtTimeFromTopic(std::move(payload), std::move(meta),
                                                   now_ - std::chrono::duration_cast<time::TimePoint::duration>(age),
                                                   "cmd/go", "tx");
  }
};

TEST_F(ControlTest, MetadataChoosesTheProperties) {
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

  auto plain = BuildPublishFromControl("cmd/go", *Message({}, ""), now_);
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->Retain);
  EXPECT_EQ(plain->PayloadFormat, 1);  // the empty payload is valid UTF-8
  EXPECT_EQ(plain->MessageExpiry, std::nullopt);
  EXPECT_EQ(plain->ContentType, "");
  EXPECT_EQ(BuildPublishFromControl("cmd/go", *Message({}, "\xff"), now_)->PayloadFormat, 0);
}

TEST_F(ControlTest, ExpiryIsTheWholeSecondsLeftAndNeverZero) {
  struct Case {
    std::string ttl;
    std::chrono::nanoseconds age;
    std::optional<std::uint32_t> want;  // nothing: already expired
  };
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
    auto p = BuildPublishFromControl("t", *Message({{"ttl", c.ttl}}, "x", c.age), now_);
    if (!c.want) {
      ASSERT_FALSE(p.has_value()) << c.ttl;
      EXPECT_EQ(p.error().what(), "message TTL has already expired");
      continue;
    }
    ASSERT_TRUE(p.has_value()) << c.ttl << ": " << p.error().what();
    EXPECT_EQ(p->MessageExpiry, c.want) << c.ttl;
  }
}

TEST_F(ControlTest, BadMetadataFailsWithItsText) {
  struct Case {
    std::map<std::string, std::string> meta;
    std::string want;
  };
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

TEST(SettingsTest, DefaultsNullRetentionAndRefusals) {
  auto empty = SettingsSpec().ReadChecked(json::object());
  ASSERT_TRUE(empty.has_value());
  const Settings defaults = WithDefaults(*empty);
  EXPECT_EQ(defaults.name, "mqtt");
  EXPECT_EQ(defaults.url, "mqtt://127.0.0.1:1883");
  EXPECT_EQ(defaults.subscribe, std::vector<std::string>{"#"});
  EXPECT_EQ(defaults.retention, Retention{});
  EXPECT_EQ(defaults.topicPrefix, "");
  EXPECT_EQ(defaults.maxPacketSize, 4u << 20);

  auto blank = SettingsSpec().ReadChecked(json{{"name", ""}, {"url", ""}, {"subscribe", json::array()}});
  ASSERT_TRUE(blank.has_value());
  EXPECT_EQ(WithDefaults(*blank), defaults);

  auto off = SettingsSpec().ReadChecked(json{{"retention", nullptr}});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ(off->retention, std::nullopt);

  auto partial = SettingsSpec().ReadChecked(json{{"retention", {{"ttl", "10m"}}}});
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->retention, (Retention{.enabled = true, .ttl = 10min}));
  auto disabled = SettingsSpec().ReadChecked(json{{"retention", {{"enabled", false}}}});
  EXPECT_EQ(disabled->retention, (Retention{.enabled = false, .ttl = 0s}));

  for (const json& bad : {json{{"name", 5}}, json{{"subscribe", "#"}}, json{{"retention", {{"ttl", "soon"}}}},
                          json{{"retention", 3}}, json{{"maxPacketSize", 0}}, json{{"maxPacketSize", 268435456}},
                          json{{"maxPacketSize", "1MB"}}}) {
    auto refused = SettingsSpec().ReadChecked(bad);
    ASSERT_FALSE(refused.has_value()) << bad.dump();
    EXPECT_TRUE(std::string(refused.error().what()).starts_with("failed to unmarshal settings: ")) << bad.dump();
  }
}

TEST(IdentityTest, ClientIDAndLoggedURL) {
  EXPECT_EQ(ClientID("p1", "c1", ""), "tarvo-agent:p1.c1/mqtt");
  EXPECT_EQ(ClientID("p1", "c1", "s"), "tarvo-agent:p1.c1.s/mqtt");
  EXPECT_EQ(URLForLog("mqtt://user:secret@broker:1883/x"), "mqtt://broker:1883/x");
  EXPECT_EQ(URLForLog("mqtt://broker:1883"), "mqtt://broker:1883");
  EXPECT_EQ(URLForLog("mqtts://a@b@host"), "mqtts://host");
}

}  // namespace
}  // namespace tarvo::kinds::mqtt
