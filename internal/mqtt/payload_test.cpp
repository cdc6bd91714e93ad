// The record of an MQTT message as telemetry: its JSON, CBOR and RAW
// encodings and the metadata of a received PUBLISH.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "internal/mqtt/payload.h"
#include "internal/shared/mqtt/client.h"

namespace tarvo::kinds::mqtt {
namespace {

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

}  // namespace
}  // namespace tarvo::kinds::mqtt
