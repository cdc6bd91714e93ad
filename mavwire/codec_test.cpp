/*
 * Checks both directions of the payload codec, bytes to message fields and back, for MAVLink 1 and
 * MAVLink 2. A small dialect parsed from inline XML has a layout short enough to write expected
 * payloads by hand, while the common dialect supplies real messages. Decoded messages are compared
 * through their JSON text or their Fields map, and refusals by exact error text. The final test
 * fills all common messages with generated values and compares the bytes of a second encode with
 * those of the first.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mavwire/dialect.h"
#include "mavwire/message.h"
#include "mavwire/test_util.h"

namespace tarvo::mavwire {
namespace {

using testutil::Common;
using testutil::DialectFromXML;
using Bytes = std::vector<std::uint8_t>;

// u16 goes first on the wire, then the text, then the extension.
const char* const kSmall =
    "<mavlink><messages><message id=\"9\" name=\"SMALL\">"
    "<field type=\"char[5]\" name=\"text\"/><field type=\"uint16_t\" name=\"u16\"/>"
    "<field type=\"int8_t[2]\" name=\"pair\"/><extensions/><field type=\"uint8_t\" name=\"ext\"/>"
    "</message></messages></mavlink>";

// The static keeps the dialect for the rest of the run, so tests can hold the returned reference
// across calls without parsing the XML again.
const DialectMessageRT& Small() {
  static const auto d = DialectFromXML(kSmall);
  return *d->MessageById(9);
}

// Casting to a reference throws std::bad_cast when Decode returns another kind of message, so a
// wrong type ends the test instead of being read as fields. The result is usable only while m
// still owns the message.
const DynamicMessage& AsDynamic(const std::unique_ptr<Message>& m) { return dynamic_cast<const DynamicMessage&>(*m); }

TEST(Codec, DecodeSizes) {
  // sizeNormal 9, sizeExtended 10.
  ASSERT_EQ(Small().GetSizeNormal(), 9u);
  // u16 takes 2 bytes, text 5 and pair 2, which makes 9; ext adds one more.
  ASSERT_EQ(Small().GetSizeExtended(), 10u);
  // MAVLink 2 senders cut trailing zeros, so bytes that are absent read as zero. No bytes at all
  // is the extreme case and gives a zero in each field, ext included.
  auto empty = Small().Decode({}, true);
  ASSERT_TRUE(empty) << empty.error().what();
  EXPECT_EQ(*AsDynamic(*empty).MarshalJSON(), R"({"ext":0,"pair":[0,0],"text":"","u16":0})");

  // Numbers are little-endian: 0x00 0x05 is 5 * 256 = 1280. The zero byte inside the text is
  // dropped and does not end it, so CD still follows AB. 0xFF is -1 as int8. The JSON has no ext
  // key because version 1 carries no extensions.
  auto v1 = Small().Decode(Bytes{0x00, 0x05, 'A', 'B', 0, 'C', 'D', 0xFF, 0x01}, false);
  ASSERT_TRUE(v1) << v1.error().what();
  EXPECT_EQ(*AsDynamic(*v1).MarshalJSON(), R"({"pair":[-1,1],"text":"ABCD","u16":1280})");

  // A MAVLink 1 payload must have exactly the normal size. One byte short is refused, and so is
  // 10, although that is the extended size.
  for (const std::size_t size : {8, 10}) {
    auto bad = Small().Decode(Bytes(size, 0), false);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), "unexpected size (" + std::to_string(size) + " vs 9)");
  }
  // Twelve bytes are two more than the extended size. The tenth, 7, is ext, and the two after it
  // are ignored.
  auto longer = Small().Decode(Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0xAA, 0xBB}, true);
  ASSERT_TRUE(longer);
  EXPECT_EQ(*AsDynamic(*longer).MarshalJSON(), R"({"ext":7,"pair":[0,0],"text":"","u16":1})");
}

TEST(Codec, EncodeTruncatesMAVLink2Payloads) {
  auto m = Small().newMsg();
  auto v1 = Small().Encode(*m, false);
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, Bytes(9, 0));
  // At least one byte stays after trimming, so nine or ten zeros shrink to a single zero and not
  // to an empty payload.
  auto v2 = Small().Encode(*m, true);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, Bytes{0});
  auto zero = Small().Decode(*v2, true);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*AsDynamic(*zero).MarshalJSON(), R"({"ext":0,"pair":[0,0],"text":"","u16":0})");

  // 0x00 0x05 at the front is kept; the trailing zeros go.
  ASSERT_TRUE(m->SetField("u16", std::uint16_t{1280}));
  EXPECT_EQ(*Small().Encode(*m, true), (Bytes{0x00, 0x05}));
  ASSERT_TRUE(m->SetField("ext", std::uint8_t{3}));
  // ext is the last byte on the wire. Once it is not zero, nothing can be trimmed and the zeros
  // before it are all sent.
  EXPECT_EQ(*Small().Encode(*m, true), (Bytes{0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 3}));
  // MAVLink 1 leaves the extension out.
  EXPECT_EQ(*Small().Encode(*m, false), (Bytes{0x00, 0x05, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Codec, Text) {
  auto m = Small().newMsg();
  ASSERT_TRUE(m->SetField("text", std::string("\xc3\xa9")));  // U+00E9
  // Each code point becomes one byte. The two UTF-8 bytes of U+00E9 turn into a single 0xE9 at
  // offset 2, right after u16, and decoding turns that byte back into UTF-8.
  EXPECT_EQ(*Small().Encode(*m, false), (Bytes{0, 0, 0xE9, 0, 0, 0, 0, 0, 0}));
  auto back = Small().Decode(*Small().Encode(*m, false), false);
  EXPECT_EQ(AsDynamic(*back).Fields.at("text"), Value(std::string("\xc3\xa9")));

  // U+20AC as its low byte, invalid UTF-8 as U+FFFD's.
  ASSERT_TRUE(m->SetField("text", std::string("\xe2\x82\xac\xff" "a")));
  // The literal above is split before the a because a hex escape takes all hex digits that follow
  // it; joined, it would be one escape that is too large for a char.
  EXPECT_EQ(*Small().Encode(*m, false), (Bytes{0, 0, 0xAC, 0xFD, 'a', 0, 0, 0, 0}));
  // Five characters fill char[5] completely, with no room kept for a terminator. A sixth is
  // accepted by SetField and refused by Encode.
  ASSERT_TRUE(m->SetField("text", std::string("abcde")));
  EXPECT_TRUE(Small().Encode(*m, false));
  ASSERT_TRUE(m->SetField("text", std::string("abcdef")));
  EXPECT_EQ(Small().Encode(*m, false).error().what(), "value too long for field: text");
}

TEST(Codec, EncodeRefusals) {
  struct Case {
    std::string field;
    Value value;
    std::string error;
  };
  // The stored type has to match the field's type exactly. An int16 1 would fit u16 and is still
  // refused, as is a single int8 for an array field.
  const std::vector<Case> cases = {
      {"u16", std::int16_t{1}, "invalid value for field: u16"},
      {"u16", true, "invalid value for field: u16"},
      {"u16", std::string("1"), "invalid value for field: u16"},
      {"pair", std::vector<std::int8_t>{1, 2, 3}, "value too long for field: pair"},
      {"pair", std::int8_t{1}, "invalid value for field: pair"},
      {"text", std::vector<std::string>{"a"}, "invalid value for field: text"},
  };
  for (const Case& c : cases) {
    auto m = Small().newMsg();
    // Writing to Fields directly leaves SetField out, so the refusal has to come from Encode.
    m->Fields.insert_or_assign(c.field, c.value);
    auto got = Small().Encode(*m, true);
    ASSERT_FALSE(got) << c.field;
    EXPECT_EQ(got.error().what(), c.error);
  }
  // A shorter list is filled with zeros.
  auto m = Small().newMsg();
  // -2 is 0xFE in two's complement and lands at offset 7, after u16 and text; the missing second
  // element becomes the zero at offset 8.
  m->Fields.insert_or_assign("pair", std::vector<std::int8_t>{-2});
  EXPECT_EQ(*Small().Encode(*m, false), (Bytes{0, 0, 0, 0, 0, 0, 0, 0xFE, 0}));

  MessageRaw raw(9, {});
  EXPECT_EQ(Small().Encode(raw, true).error().what(), "message was not a *DynamicMessage");
  // Being a dynamic message is not enough: one created for id 0 cannot be encoded by the
  // definition of id 9.
  auto other = *Common()->CreateMessageById(0);
  EXPECT_EQ(Small().Encode(*other, true).error().what(), "wrong *DynamicMessage type");

  auto f = *Common()->CreateMessageByName("COMMAND_LONG");
  // param1 is a float in MAVLink, and an integer is not converted to it.
  f->Fields.insert_or_assign("param1", Value(std::uint32_t{1}));
  EXPECT_EQ(Common()->MessageById(76)->Encode(*f, true).error().what(), "invalid value for field: param1");
}

TEST(Codec, MAVLink1MessageHasNoExtensionValues) {
  const DialectMessageRT& gps = *Common()->MessageById(24);
  std::vector<std::uint8_t> payload(gps.GetSizeNormal(), 0);
  // MAVLink orders fields by size, so the 8-byte time_usec is at the front and its low byte comes
  // first.
  payload[0] = 0x10;  // time_usec
  auto m = gps.Decode(payload, false);
  ASSERT_TRUE(m);
  EXPECT_FALSE(AsDynamic(*m).Fields.contains("yaw"));
  EXPECT_EQ(AsDynamic(*m).Fields.at("time_usec"), Value(std::uint64_t{0x10}));
  // The message came from version 1 and has no value for yaw. Encoding as version 2 counts that as
  // zero, trimming then leaves the single byte 0x10, and decoding those bytes as version 2 does
  // give yaw a value, 0.
  auto v2 = gps.Encode(**m, true);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2, Bytes{0x10});
  auto again = gps.Decode(*v2, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(AsDynamic(*again).Fields.at("yaw"), Value(std::uint16_t{0}));
}

// Every common message with every field set survives an encode and decode
// in both versions.
TEST(Codec, EveryCommonMessageRoundTrips) {
  for (const auto& [id, def] : Common()->Messages()) {
    auto m = def.newMsg();
    // The start value depends on the id, so different messages tend to get different bytes; it
    // wraps at 256.
    std::uint8_t seed = static_cast<std::uint8_t>(id * 7 + 1);
    for (const auto& f : def.Msg.Fields) {
      const DialectFieldType t = DialectFieldTypeFromName(f.Type);
      // ArrayLength is 0 for a plain field, which still needs one character when it is a char.
      const int n = std::max(f.ArrayLength, 1);
      Status s = Ok();
      // Skips 0 when the counter wraps from 255, so a generated value cannot be mistaken for an
      // unset field. The lambda returns std::uint8_t by value, the exact type a scalar uint8 field
      // needs.
      auto next = [&] { return ++seed == 0 ? ++seed : seed; };
      switch (t) {
        case DialectFieldType::kString: {
          std::string text;
          for (int i = 0; i < n; ++i) {
            text += static_cast<char>('a' + next() % 26);
          }
          s = m->SetField(f.OriginalName, text);
          break;
        }
        // Multiples of 0.5 and 0.25 are exact in binary, so the later JSON comparison is not
        // disturbed by rounding.
        case DialectFieldType::kFloat32:
          s = f.ArrayLength > 0 ? m->SetField(f.OriginalName, std::vector<float>(n, next() * 0.5f))
                                : m->SetField(f.OriginalName, next() * 0.25f);
          break;
        case DialectFieldType::kUint8:
          s = f.ArrayLength > 0 ? m->SetField(f.OriginalName, std::vector<std::uint8_t>(n, next()))
                                : m->SetField(f.OriginalName, next());
          break;
        default:
          // Wide fields get a value through the JSON reader, which reduces
          // a number to the field's width.
        {
          // Negative numbers fill the high bytes as well: -5 reduced to 16 bits is 65531.
          std::string json = "{\"" + f.OriginalName + "\":";
          if (f.ArrayLength > 0) {
            json += '[';
            for (int i = 0; i < n; ++i) {
              json += (i > 0 ? "," : "") + std::to_string(-static_cast<int>(next()));
            }
            json += ']';
          } else {
            json += std::to_string(-static_cast<int>(next()));
          }
          s = m->UnmarshalJSON(json + "}");
          break;
        }
      }
      ASSERT_TRUE(s) << def.Msg.OriginalName << "." << f.OriginalName << ": " << s.error().what();
    }
    for (const bool v2 : {false, true}) {
      auto payload = def.Encode(*m, v2);
      ASSERT_TRUE(payload) << def.Msg.OriginalName << ": " << payload.error().what();
      auto back = def.Decode(*payload, v2);
      ASSERT_TRUE(back) << def.Msg.OriginalName;
      auto again = def.Encode(**back, v2);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *payload) << def.Msg.OriginalName;
      // A version 1 decode lacks the extension values that m holds, so the full comparison with
      // the source message is made for version 2 alone.
      if (v2) {
        EXPECT_EQ(*AsDynamic(*back).MarshalJSON(), *m->MarshalJSON()) << def.Msg.OriginalName;
      }
    }
  }
}

}  // namespace
}  // namespace tarvo::mavwire
