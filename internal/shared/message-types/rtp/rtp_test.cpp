/*
 * Tests the conversions between wire packets, Packet records and the JSON and CBOR forms of
 * Payload. Wire builds the basic packet, and Decoded stands for a value that a JSON decoder has
 * produced. The first tests cover the two struct conversions, the next ones the encoded forms,
 * partly through the payload codecs and partly by calling Payload directly. The last ones read
 * decoded values back, including which inputs fail with which message and which are quietly
 * dropped.
 */
#include "internal/shared/message-types/rtp/rtp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corelib-shared/v2/types/payload.h"
#include "corelib/cbor/cbor.h"

namespace tarvo::rtp {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The packet has no CSRCs and no extensions; tests that need them copy it and change the copy. The
// ssrc has its top bit set, so a conversion through a signed 32-bit type would show up as a
// negative number.
WirePacketPtr Wire(std::uint16_t seq, bool marker, std::string payload) {
  auto p = std::make_shared<WirePacket>();
  p->header.version = 2;
  p->header.payload_type = 96;
  p->header.sequence_number = seq;
  p->header.timestamp = 9000;
  p->header.ssrc = 0xABCDEF01;
  p->header.marker = marker;
  p->payload = std::move(payload);
  return p;
}

// json::parse throws on malformed text, so the cases passed here must be valid JSON even when
// their content is wrong for a packet.
types::PayloadValue Decoded(std::string_view json_text) { return types::PayloadValue(json::parse(json_text)); }

TEST(RTPPacket, FromLibraryCopiesTheHeaderAndOneExtensionPerId) {
  WirePacket w = *Wire(7, true, "\x01\x02");
  w.header.csrc = {5, 6};
  w.header.extension = true;
  w.header.extension_profile = kOneByteExtensionProfile;
  // Id 3 appears twice on purpose: the record must keep "a", drop "c", and list 3 before 1 because
  // packet order counts, not numeric order.
  w.header.extensions = {{3, "a"}, {1, "b"}, {3, "c"}};
  const Packet p = FromLibraryRTP(w);
  ASSERT_TRUE(p.Header);
  EXPECT_EQ(p.Header->Version, 2);
  EXPECT_TRUE(p.Header->Marker);
  EXPECT_TRUE(p.Header->Extension);
  EXPECT_EQ(p.Header->PayloadOffset, 0);
  EXPECT_EQ(p.Header->PayloadType, 96);
  EXPECT_EQ(p.Header->SequenceNumber, 7);
  EXPECT_EQ(p.Header->Timestamp, 9000u);
  EXPECT_EQ(p.Header->SSRC, 0xABCDEF01u);
  EXPECT_THAT(p.Header->CSRC, ElementsAre(5u, 6u));
  EXPECT_EQ(p.Header->ExtensionProfile, kOneByteExtensionProfile);
  ASSERT_EQ(p.Header->Extensions.size(), 2u);
  EXPECT_EQ(p.Header->Extensions[0].ID, 3);
  EXPECT_EQ(p.Header->Extensions[0].Payload, "a");
  EXPECT_EQ(p.Header->Extensions[1].ID, 1);
  EXPECT_EQ(p.Payload, "\x01\x02");

  w.header.extension = false;  // extensions without the bit are not carried
  EXPECT_TRUE(FromLibraryRTP(w).Header->Extensions.empty());
}

TEST(RTPPacket, ToLibrary) {
  // A missing Packet gives no wire packet at all, in contrast to the Packet without a header
  // below, which gives one with a zero header.
  EXPECT_FALSE(ToLibraryRTP(nullptr));

  const Packet bare{std::nullopt, "xyz"};
  auto zero = ToLibraryRTP(&bare);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->payload, "xyz");
  EXPECT_EQ(zero->header.version, 0);
  EXPECT_EQ(zero->header.sequence_number, 0);
  EXPECT_FALSE(zero->header.extension);

  Header h;
  h.Version = 2;
  h.Marker = true;
  h.PayloadOffset = 99;  // not carried
  h.PayloadType = 111;
  // The largest 16-bit value, to show that it passes through without being cut or changing sign.
  h.SequenceNumber = 65535;
  h.Timestamp = 1;
  h.SSRC = 2;
  h.CSRC = {3};
  // Extension bit clear: the first extension picks the one-byte profile,
  // and the one that does not fit it (id 15) is left out.
  h.Extensions = {{1, "ab"}, {15, "x"}, {2, "c"}};
  const Packet full{h, "p"};
  auto w = ToLibraryRTP(&full);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->header.marker);
  EXPECT_EQ(w->header.payload_type, 111);
  EXPECT_EQ(w->header.sequence_number, 65535);
  EXPECT_THAT(w->header.csrc, ElementsAre(3u));
  EXPECT_TRUE(w->header.extension);
  EXPECT_EQ(w->header.extension_profile, kOneByteExtensionProfile);
  EXPECT_THAT(w->header.GetExtensionIDs(), ElementsAre(1, 2));
  // Writing and parsing the result shows that the header is consistent enough to go on the wire,
  // with its extensions intact, and not merely filled in.
  auto bytes = MarshalRTP(*w);
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto back = ParseRTP(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->header.GetExtension(2), "c");
}

TEST(RTPPayload, JSONFormHasEveryKeyAndEmptyListsAsArrays) {
  auto unit = std::make_shared<const Payload>(std::vector<WirePacketPtr>{Wire(1, true, "hi")});
  // The unit is wrapped as a PayloadObject so that the bytes are produced through the codec; the
  // last check then compares them with a direct MarshalJSON call.
  auto payload = types::NewValuePayload(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(unit)));
  auto bytes = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(bytes) << bytes.error().what();
  // Parsing into plain json sorts the members, so this test proves keys and values but not their
  // order.
  const json j = json::parse(*bytes);
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  const json& h = j[0]["header"];
  // Base64 of "hi".
  EXPECT_EQ(j[0]["payload"], "aGk=");
  EXPECT_EQ(h["payloadOffset"], 0);
  EXPECT_EQ(h["csrc"], json::array());
  EXPECT_EQ(h["extensions"], json::array());
  EXPECT_EQ(h["version"], 2);
  EXPECT_EQ(h["marker"], true);
  EXPECT_EQ(h["padding"], false);
  EXPECT_EQ(h["extension"], false);
  EXPECT_EQ(h["payloadType"], 96);
  EXPECT_EQ(h["sequenceNumber"], 1);
  EXPECT_EQ(h["timestamp"], 9000);
  EXPECT_EQ(h["ssrc"], 0xABCDEF01u);
  EXPECT_EQ(h["extensionProfile"], 0);
  // The count catches an added key, which the checks by name would not notice.
  EXPECT_EQ(h.size(), 12u);
  EXPECT_EQ(*bytes, *unit->MarshalJSON());
}

TEST(RTPPayload, CBORFormUsesByteStringsAndNullForAMissingHeader) {
  // The explicit length keeps the leading zero byte, which would otherwise end the literal. 0xff
  // never occurs in valid UTF-8, so these bytes could not pass as a text string.
  Payload unit({Wire(1, false, std::string("\x00\xff", 2)), nullptr});
  auto bytes = unit.MarshalCBOR();
  ASSERT_TRUE(bytes) << bytes.error().what();
  auto tree = cbor::Decode(*bytes);
  ASSERT_TRUE(tree) << tree.error().what();
  ASSERT_EQ(tree->size(), 2u);
  const json& first = (*tree)[0];
  ASSERT_TRUE(first["payload"].is_binary());
  EXPECT_THAT(first["payload"].get_binary(), ElementsAre(0x00, 0xff));
  EXPECT_TRUE(first["header"]["ssrc"].is_number_unsigned());
  // The second packet is missing altogether, so the whole element is null and not just its header.
  EXPECT_TRUE((*tree)[1].is_null());
}

TEST(RTPPayload, MembersComeInFieldOrderInJSONAndCBOR) {
  auto a = std::make_shared<WirePacket>(*Wire(513, true, "hi"));
  a->header.csrc = {7};
  a->header.extension = true;
  a->header.extension_profile = kOneByteExtensionProfile;
  a->header.extensions = {{2, "z"}};
  auto unit = std::make_shared<const Payload>(std::vector<WirePacketPtr>{a, nullptr});
  auto payload = types::NewValuePayload(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(unit)));

  // The text is compared as a whole because order would be lost in a parse to sorted json. The
  // ssrc 2882400001 is 0xABCDEF01 from Wire, and "eg==" is base64 of "z".
  const std::string want_json =
      R"([{"header":{"version":2,"padding":false,"extension":true,"marker":true,"payloadOffset":0,)"
      R"("payloadType":96,"sequenceNumber":513,"timestamp":9000,"ssrc":2882400001,"csrc":[7],)"
      R"("extensionProfile":48862,"extensions":[{"id":2,"payload":"eg=="}]},"payload":"aGk="},null])";
  auto text = payload->Bytes(types::JSONPayloadCodec);
  ASSERT_TRUE(text) << text.error().what();
  EXPECT_EQ(*text, want_json);

  auto cbor_bytes = payload->Bytes(types::CBORPayloadCodec);
  ASSERT_TRUE(cbor_bytes) << cbor_bytes.error().what();
  // Decoding into ordered_json keeps the members as they were written, which is what the key lists
  // below depend on.
  const auto tree = nlohmann::ordered_json::from_cbor(*cbor_bytes);
  ASSERT_EQ(tree.size(), 2u);
  auto keys = [](const nlohmann::ordered_json& obj) {
    std::vector<std::string> out;
    for (const auto& [k, v] : obj.items()) {
      out.push_back(k);
    }
    return out;
  };
  EXPECT_THAT(keys(tree[0]), ElementsAre("header", "payload"));
  EXPECT_THAT(keys(tree[0]["header"]),
              ElementsAre("version", "padding", "extension", "marker", "payloadOffset", "payloadType", "sequenceNumber",
                          "timestamp", "ssrc", "csrc", "extensionProfile", "extensions"));
  EXPECT_THAT(keys(tree[0]["header"]["extensions"][0]), ElementsAre("id", "payload"));
  EXPECT_TRUE(tree[0]["payload"].is_binary());
  EXPECT_TRUE(tree[1].is_null());
  // The same record as the JSON form, byte fields aside.
  auto from_json = nlohmann::ordered_json::parse(*text);
  // Bytes are base64 text in one tree and binary nodes in the other, so they are copied across
  // before comparing. What remains must be equal, member order included, as ordered_json compares
  // its members in sequence.
  from_json[0]["payload"] = tree[0]["payload"];
  from_json[0]["header"]["extensions"][0]["payload"] = tree[0]["header"]["extensions"][0]["payload"];
  EXPECT_EQ(tree, from_json);
}

TEST(RTPPayload, HasNoRawForm) {
  auto unit = std::make_shared<const Payload>(std::vector<WirePacketPtr>{Wire(1, true, "x")});
  auto payload = types::NewValuePayload(types::PayloadValue(std::shared_ptr<const types::PayloadObject>(unit)));
  auto raw = payload->Bytes(types::RawPayloadCodec);
  // The failure comes from the raw codec, and its message names the concrete type, so renaming
  // Payload or its namespace changes the expected text.
  ASSERT_FALSE(raw);
  EXPECT_THAT(raw.error().what(), HasSubstr("unable to marshal raw payload value of type tarvo::rtp::Payload"));
}

TEST(RTPPayload, JSONRoundTripGivesThePacketsBack) {
  auto a = std::make_shared<WirePacket>(*Wire(10, false, std::string("\x00\x01\x02", 3)));
  a->header.csrc = {1, 2};
  a->header.extension = true;
  // The two-byte profile is needed here: id 20, a payload of 40 bytes and an empty payload are all
  // beyond what the one-byte form can hold.
  a->header.extension_profile = kTwoByteExtensionProfile;
  a->header.extensions = {{20, std::string(40, 'e')}, {3, ""}};
  auto b = Wire(11, true, "tail");
  auto unit = std::make_shared<const Payload>(std::vector<WirePacketPtr>{a, b});

  auto text = unit->MarshalJSON();
  ASSERT_TRUE(text);
  // Wrapping the text as an encoded payload takes it through the codec's decoder, as for a
  // received message, before PayloadFromInterface sees it.
  auto received = types::NewEncodedPayload(*text, types::JSONPayloadCodec);
  auto value = received->Value();
  ASSERT_TRUE(value) << value.error().what();
  auto packets = PayloadFromInterface(**value);
  ASSERT_TRUE(packets) << packets.error().what();
  ASSERT_EQ(packets->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Comparing the marshalled bytes covers header, CSRCs, extensions and payload in one check.
    auto want = MarshalRTP(*unit->Packets()[i]);
    auto got = MarshalRTP(*(*packets)[i]);
    ASSERT_TRUE(want && got);
    EXPECT_EQ(*got, *want);
  }
}

TEST(RTPPayload, FromInterfaceOfNothingAndOfOneObject) {
  // A default PayloadValue holds monostate and the next case holds a JSON null; they take
  // different branches but both give an empty list.
  auto none = PayloadFromInterface(types::PayloadValue());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto null = PayloadFromInterface(Decoded("null"));
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  // An object outside a list counts as one packet. "AQI=" is the bytes 1 and 2, and the absent
  // header leaves the version at 0.
  auto one = PayloadFromInterface(Decoded(R"({"payload": "AQI="})"));
  ASSERT_TRUE(one) << one.error().what();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]->payload, "\x01\x02");
  EXPECT_EQ((*one)[0]->header.version, 0);
}

TEST(RTPPayload, FromInterfaceErrors) {
  struct Case {
    const char* name{};
    std::string json_text{};
    const char* error{};
  };
  // An empty object is a valid packet, so in the third case element 0 passes and the error names
  // index 1. The errors without an index come from a lone object, or from a value that is neither
  // an object nor a list.
  const std::vector<Case> cases = {
      {"header is text", R"({"header": "x"})", "header is not an object: string"},
      {"first element a number", R"([1, {}])", "payload element 0 is not an object: number"},
      {"second element's payload a number", R"([{}, {"payload": 5}])",
       "payload element 1: payload is not a string: number"},
      {"bad base64", R"({"payload": "a"})", "illegal base64 data at input byte 0"},
      {"number", "5", "payload is not a slice or object: number"},
      {"text", R"("abc")", "payload is not a slice or object: string"},
      {"extensions not a list", R"({"header": {"extensions": {}}})", "extensions is not an array: object"},
      {"extension payload not text", R"({"header": {"extensions": [{"id": 1, "payload": true}]}})",
       "payload is not a string: boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto packets = PayloadFromInterface(Decoded(c.json_text));
    ASSERT_FALSE(packets);
    EXPECT_EQ(packets.error().what(), c.error);
  }
  // Bytes are a separate alternative of PayloadValue that JSON text cannot express, so this case
  // stands outside the table.
  auto bytes = PayloadFromInterface(types::PayloadValue(types::Bytes("raw")));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().what(), "payload is not a slice or object: bytes");
}

TEST(RTPPayload, FromInterfaceReadsOnlyWellTypedHeaderFields) {
  // The timestamp is 2^32, one past the field's range, and the ssrc is the largest value that
  // fits. Of the extensions, 7 is not an object, the next has no id, "1" is text and 300 exceeds a
  // uint8_t, so these four are dropped before SetExtension is reached. The remaining ids are 2, 15
  // and 3, the last cut down from 3.2.
  auto packets = PayloadFromInterface(Decoded(R"({
    "header": {
      "version": 2.9, "padding": "yes", "marker": true, "payloadType": -1,
      "sequenceNumber": "12", "timestamp": 4294967296, "ssrc": 4294967295,
      "csrc": [1, "two", 3.5, -4, null], "extensionProfile": 48862, "payloadOffset": 77,
      "extensions": [7, {"payload": "YQ=="}, {"id": "1"}, {"id": 300, "payload": "YQ=="},
                     {"id": 2, "payload": "YWI="}, {"id": 15, "payload": "YQ=="}, {"id": 3.2}]
    },
    "payload": null
  })"));
  ASSERT_TRUE(packets) << packets.error().what();
  ASSERT_EQ(packets->size(), 1u);
  const WirePacket& p = *(*packets)[0];
  EXPECT_EQ(p.header.version, 2);             // fraction dropped
  EXPECT_FALSE(p.header.padding);             // text is not a boolean
  EXPECT_TRUE(p.header.marker);
  EXPECT_EQ(p.header.payload_type, 0);        // negative
  EXPECT_EQ(p.header.sequence_number, 0);     // text
  EXPECT_EQ(p.header.timestamp, 0u);          // beyond 32 bits
  EXPECT_EQ(p.header.ssrc, 4294967295u);
  EXPECT_THAT(p.header.csrc, ElementsAre(1u, 3u));
  EXPECT_EQ(p.header.extension_profile, kOneByteExtensionProfile);
  // The extension bit was not given: the first extension that is set sets it
  // and picks the one-byte profile; id 15 does not fit that profile and is
  // left out, as is {"id": 3.2}, whose payload is empty.
  EXPECT_TRUE(p.header.extension);
  EXPECT_THAT(p.header.GetExtensionIDs(), ElementsAre(2));
  EXPECT_EQ(p.header.GetExtension(2), "ab");
  // An explicit null payload is read as empty, the same as an absent one.
  EXPECT_TRUE(p.payload.empty());
}

}  // namespace
}  // namespace tarvo::rtp
