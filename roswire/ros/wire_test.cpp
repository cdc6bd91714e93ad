/*
 * Checks the wire form from both sides: field values are written and compared with bytes spelled
 * out in hex, and hand-made bodies are read back and compared with the field map they should give.
 * The fixtures take their message types, by name, from FormTypes, whose With and Body helpers put
 * a value into field x and return the written bytes or the error. Tests of failures compare the
 * error text, so a change of wording in the encoder or decoder shows up here. Failed decodes must
 * also leave the message without a field map. Later tests bound what a body's counts can make the
 * decoder build.
 */
#include "roswire/ros/wire.h"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <utility>
#include <memory>
#include <string>
#include <vector>

#include "roswire/ros/forms_test_util.h"

namespace tarvo::ros {
namespace {

using testutil::ErrorText;
using testutil::Hex;
using testutil::MessagePtr;
using testutil::Unhex;

class Wire : public testutil::FormTypes {};

// Builds the nested message from the type of the twist's first field, so that field has to be a
// message with float64 fields x, y and z. The same helper serves for linear and angular, which
// share one type.
MessagePtr Vector(const DynamicMessageType& twist, double x, double y, double z) {
  auto v = twist.getNestedTypeFromField(twist.spec()->Fields[0])->NewDynamicMessage();
  v->Data()["x"] = JsonFloat64{x};
  v->Data()["y"] = JsonFloat64{y};
  v->Data()["z"] = JsonFloat64{z};
  return v;
}

TEST_F(Wire, BodiesOfSingleValuesAndArrays) {
  struct Case {
    std::string type;
    Value x;
    std::string hex;
  };
  // The hex is read low byte first: int16 -2 is 0xfffe and appears as feff, and 1.0F is 0x3f800000
  // and appears as 0000803f. Variable-length arrays start with their count, so {1, 2} as int32
  // takes 4 + 2 * 4 = 12 bytes, and an empty string or array is just four zero bytes.
  const std::vector<Case> cases = {
      {"t/Str", std::string(), "00000000"},
      {"t/Str", std::string("abc"), "03000000616263"},
      {"t/I16", std::int16_t{-2}, "feff"},
      {"t/I64", std::int64_t{-1}, "ffffffffffffffff"},
      {"t/Bool", true, "01"},
      {"t/F32", JsonFloat32{1.0F}, "0000803f"},
      {"t/F64", JsonFloat64{-0.5}, "000000000000e0bf"},
      {"t/F32", JsonFloat32{std::numeric_limits<float>::quiet_NaN()}, "0000c07f"},
      {"t/Stamp", Time(1, 2), "0100000002000000"},
      {"t/Span", Duration(1, 2), "0100000002000000"},
      {"t/I32s", std::vector<std::int32_t>{1, 2}, "020000000100000002000000"},
      {"t/I32s", std::vector<std::int32_t>{}, "00000000"},
      {"t/Strs", std::vector<std::string>{}, "00000000"},
      {"t/Strs", std::vector<std::string>{"a", ""}, "02000000010000006100000000"},
      // A short fixed array is filled up with zeros; a long one is cut.
      {"t/F32x3", std::vector<JsonFloat32>{{1.0F}}, "0000803f0000000000000000"},
      {"t/U8x2", Bytes{1, 2, 3}, "0102"},
      {"t/U8s", Bytes{7, 8}, "020000000708"},
  };
  for (const Case& c : cases) {
    const MessagePtr m = With(c.type, c.x);
    Result<std::string> body = Body(*m);
    ASSERT_TRUE(body.has_value()) << c.type << ": " << body.error().what();
    EXPECT_EQ(Hex(*body), c.hex) << c.type;
    if (c.hex != "0000c07f") {  // NaN never equals itself
      // Filling up and cutting must not reach the caller's map: t/F32x3 writes twelve bytes from
      // one float, yet the map still holds that one float.
      EXPECT_EQ(m->Data().at("x"), c.x) << c.type << ": the field map keeps the value as given";
    }
  }
  const MessagePtr empty = Type("t/Empty").NewDynamicMessage();
  // The fallback is "x" and not an empty string, because an empty body is the expected result here
  // and a failure must not look like it.
  EXPECT_EQ(Body(*empty).value_or("x"), "");
}

TEST_F(Wire, TwistBytesAndText) {
  const DynamicMessageType twist = Type("geometry_msgs/Twist");
  const MessagePtr m = twist.NewDynamicMessage();
  m->Data()["linear"] = Vector(twist, 1, 2, 3);
  m->Data()["angular"] = Vector(twist, 1, 2, 3);
  Result<std::string> body = Body(*m);
  ASSERT_TRUE(body.has_value()) << body.error().what();
  // Two vectors of three float64s give 2 * 3 * 8 = 48 bytes without any count or name. 1.0 is
  // 0x3ff0000000000000, so its eight bytes end in f03f.
  EXPECT_EQ(Hex(*body),
            "000000000000f03f00000000000000400000000000000840000000000000f03f00000000000000400000000000000840");
  // The text lists fields by name, with angular before linear. Both vectors hold the same numbers,
  // so the bytes above cannot tell which field was written first.
  EXPECT_EQ(m->String(),
            "geometry_msgs/Twist::map[angular:geometry_msgs/Vector3::map[x:1.00000 y:2.00000 z:3.00000] "
            "linear:geometry_msgs/Vector3::map[x:1.00000 y:2.00000 z:3.00000]]");
}

TEST_F(Wire, ValuesOfTheWrongKindFailTheirField) {
  const DynamicMessageType pose = Type("t/Pose");
  MessagePtr pointless = pose.NewDynamicMessage();
  // Removes x from the nested position, not from the pose itself. This damaged point is used again
  // further down to show how the errors of nested fields chain.
  std::get<MessagePtr>(pointless->Data()["position"])->Data().erase("x");
  struct Case {
    std::string type;
    Value x;
    std::string error;
  };
  // Each row pairs a field type with a value of another kind and the exact text it gives. A short
  // fixed array fails while it is being filled up, before its elements are written, so t/I8x4 with
  // two int16s reports the padding error, whereas the variable-length t/I32s with an int16 list
  // reports the element kind. A null message pointer and a message whose type has no spec are told
  // apart.
  const std::vector<Case> cases = {
      {"t/F32", JsonFloat64{1}, "Field: x: Found JsonFloat64, expected JsonFloat32."},
      {"t/U8", Bytes{1}, "Field: x: Found , expected uint8."},
      {"t/I32", std::int64_t{1}, "Field: x: Found int64, expected int32."},
      {"t/Str", Time(), "Field: x: Found Time, expected string."},
      {"t/Stamp", Duration(), "Field: x: Found Duration, expected ros.Time."},
      {"t/I32s", std::int32_t{1}, "Field: x: expected an array."},
      {"t/I32s", std::vector<std::int16_t>{1}, "Field: x: Found int16, expected int32."},
      {"t/Strx2", std::vector<std::string>{"a"},
       "unable to pad array to correct length: we haven't implemented this primitive yet"},
      {"t/I8x4", std::vector<std::int16_t>{1, 2},
       "unable to pad array to correct length: Field: x: Found , expected []int8."},
      {"t/Points", MessageList{nullptr}, "Field: x: Found nil, expected Message."},
      {"t/Points", MessageList{std::make_shared<DynamicMessage>(DynamicMessageType())},
       "Field: x: nil pointer to MsgSpec"},
      {"t/Points", std::int32_t{1}, "Field: x: expected an array."},
  };
  for (const Case& c : cases) {
    Result<std::string> body = Body(*With(c.type, c.x));
    // Must be an ASSERT: the next line reads the error, which exists only when the result holds no
    // value.
    ASSERT_FALSE(body.has_value()) << c.type;
    EXPECT_EQ(body.error().what(), c.error) << c.type;
  }

  // Nested messages: the short name must match, and errors inside chain.
  MessagePtr m = pose.NewDynamicMessage();
  m->Data()["position"] = pose.NewDynamicMessage();
  // Both names appear without their package, which is the form the check compares.
  EXPECT_EQ(ErrorText(Body(*m)), "Field: position: Found msg Pose, expected Point.");
  m = pose.NewDynamicMessage();
  m->Data()["position"] = std::get<MessagePtr>(pointless->Data()["position"]);
  // Each level adds its own "Field: name:" in front, so the path reads from the outermost field
  // inwards: position first, then the missing x.
  EXPECT_EQ(ErrorText(Body(*m)), "Field: position: Field: x: No data found.");

  // The first failing field ends the body: what came before stays in the
  // buffer, nothing after it is written.
  m = Type("t/Pair").NewDynamicMessage();
  m->Data()["a"] = std::int32_t{5};
  m->Data().erase("b");
  // Serialize is called directly because a failed Result from Body carries no bytes, and the
  // partly filled buffer is what matters here. Field a is 5, so 05000000 is in the buffer when b
  // is found missing.
  std::string out;
  Status s = m->Serialize(out);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().what(), "Field: b: No data found.");
  EXPECT_EQ(Hex(out), "05000000");

  // A default-made type has no spec. That must be an error and not an empty body, which is the
  // valid form of a message without fields.
  EXPECT_EQ(ErrorText(Body(DynamicMessage(DynamicMessageType()))), "dynamic message type spec is nil");
}

TEST_F(Wire, DecodesWhatItWrites) {
  const DynamicMessageType all = Type("t/All");
  MessagePtr m = all.NewDynamicMessage();
  // A reference into m's own map, so the assignments below change the message directly. Fields not
  // assigned keep what NewDynamicMessage gave them.
  FieldMap& d = m->Data();
  d["b"] = true;
  d["i8"] = std::int8_t{-8};
  d["i16"] = std::int16_t{-16};
  d["i32"] = std::int32_t{-32};
  d["i64"] = std::int64_t{-64};
  // The unsigned values here and below lie above the signed range of their width, such as 200 for
  // eight bits and 4000000000 for 32, so a signed read would turn them negative.
  d["u8"] = std::uint8_t{200};
  d["by"] = std::uint8_t{1};
  d["ch"] = std::uint8_t{255};
  d["u16"] = std::uint16_t{65535};
  d["u32"] = std::uint32_t{4000000000};
  d["u64"] = std::uint64_t{18446744073709551615ULL};
  d["f32"] = JsonFloat32{-1.25F};
  d["f64"] = JsonFloat64{std::numeric_limits<double>::infinity()};
  // The length is passed because the text holds a zero byte; without it the string would end after
  // "h".
  d["s"] = std::string("h\0llo", 5);
  d["t"] = Time(1, 999999999);
  // The seconds are the largest unsigned 32-bit value, which a signed word could not hold.
  d["d"] = Duration(4294967295U, 0);
  std::get<MessagePtr>(std::get<MessagePtr>(d["pose"])->Data()["position"])->Data()["y"] = JsonFloat64{2.5};
  d["fixed"] = std::vector<JsonFloat64>{{1}, {2}, {3}};
  d["bytes"] = Bytes{0, 1, 2, 255};
  d["two"] = Bytes{9, 8};
  d["names"] = std::vector<std::string>{"", "a", "bc"};
  d["flags"] = std::vector<bool>{true, false, true};
  d["stamps"] = std::vector<Time>{Time(3, 4)};
  d["spans"] = std::vector<Duration>{Duration(5, 6)};
  d["i8s"] = std::vector<std::int8_t>{-1};
  d["i16s"] = std::vector<std::int16_t>{-2, 2};
  d["u16s"] = std::vector<std::uint16_t>{3};
  d["u32s"] = std::vector<std::uint32_t>{4};
  d["i64s"] = std::vector<std::int64_t>{-5};
  d["u64s"] = std::vector<std::uint64_t>{6};
  d["f32s"] = std::vector<JsonFloat32>{{0.5F}};
  MessageList points;
  for (int i = 0; i < 2; ++i) {
    points.push_back(Type("geometry_msgs/Point").NewDynamicMessage());
    // Sets z to 0 in the first point and 1 in the second, so a swap of the two elements would
    // change the bytes.
    points.back()->Data()["z"] = JsonFloat64{static_cast<double>(i)};
  }
  d["points"] = points;
  Result<std::string> body = Body(*m);
  ASSERT_TRUE(body.has_value()) << body.error().what();

  // Two extra bytes follow the body, so the reader's position shows whether decoding stops at the
  // last field or runs on.
  const std::string tail = *body + "\x01\x02";
  ByteReader reader(tail);
  MessagePtr back = std::make_shared<DynamicMessage>(all);
  ASSERT_TRUE(back->Deserialize(reader).has_value());
  EXPECT_EQ(reader.Pos(), body->size()) << "bytes after the last field are left unread";
  EXPECT_EQ(back->Data().size(), all.spec()->Fields.size());
  EXPECT_EQ(back->Data().at("s"), Value(std::string("h\0llo", 5)));
  EXPECT_EQ(back->Data().at("flags"), Value(std::vector<bool>{true, false, true}));
  EXPECT_EQ(back->Data().at("bytes"), Value(Bytes{0, 1, 2, 255}));
  // The test never assigns empties: its two elements come from the new message, and since they
  // have no fields they add nothing to the body.
  EXPECT_EQ(std::get<MessageList>(back->Data().at("empties")).size(), 2U);
  // Comparing the bytes again covers the fields not looked at one by one above.
  EXPECT_EQ(Body(*back).value_or(""), *body) << "the decoded map writes the same bytes";
  EXPECT_EQ(back->String(), m->String());
}

TEST_F(Wire, DecodedValues) {
  // Any nonzero byte is true, and is written back as 01.
  MessagePtr m = std::make_shared<DynamicMessage>(Type("t/Bool"));
  const std::string two_body = Unhex("02");
  ByteReader two(two_body);
  ASSERT_TRUE(m->Deserialize(two).has_value());
  EXPECT_EQ(m->Data().at("x"), Value(true));
  EXPECT_EQ(Hex(Body(*m).value_or("")), "01");

  m = std::make_shared<DynamicMessage>(Type("t/U8s"));
  // A count of zero still puts an entry for x into the map, holding an empty list.
  const std::string none_body = Unhex("00000000");
  ByteReader none(none_body);
  ASSERT_TRUE(m->Deserialize(none).has_value());
  EXPECT_EQ(m->Data().at("x"), Value(Bytes{}));

  m = std::make_shared<DynamicMessage>(Type("t/F32x2"));
  // A fixed array has no count, so the first four bytes are already the first element: 0000803f is
  // 1.0 and 00000040 is 2.0.
  const std::string floats_body = Unhex("0000803f00000040");
  ByteReader floats(floats_body);
  ASSERT_TRUE(m->Deserialize(floats).has_value());
  EXPECT_EQ(m->Data().at("x"), Value(std::vector<JsonFloat32>{{1.0F}, {2.0F}}));

  m = std::make_shared<DynamicMessage>(Type("t/Empty"));
  const std::string rest_body = Unhex("0102");
  ByteReader rest(rest_body);
  ASSERT_TRUE(m->Deserialize(rest).has_value());
  EXPECT_TRUE(m->Data().empty());
  // A type without fields decodes successfully and leaves both bytes unread.
  EXPECT_EQ(rest.Pos(), 0U);
}

TEST_F(Wire, DamagedBodiesFailWithoutAFieldMap) {
  struct Case {
    std::string type;
    std::string hex;
    std::string error;
  };
  // The counts are signed 32-bit, so 00000080 is -2147483648 and ffffffff is -1. An array check
  // uses the smallest element size: two strings need at least 2 * 4 = 8 bytes and only 4 follow.
  // One string passes that check with 5 bytes left, then fails on its own length of 5 with a
  // single byte remaining. For 2^29 float64s, a 32-bit product would wrap to 0 and pass.
  const std::vector<Case> cases = {
      {"t/U32", "0102", "Field: x: Could not read 4 bytes from buffer"},
      {"t/Str", "0a000000616263", "Field: x: decoding string: decoding u8 array: buffer size too small"},
      {"t/I32s", "030000000100000002000000", "Field: x: decoding i32 array: buffer size too small"},
      {"t/I32s", "00000080", "Field: x: decoding i32 array: unexpected negative size"},
      {"t/Str", "ffffffff", "Field: x: decoding string: decoding u8 array: unexpected negative size"},
      // 2^29 float64s need 2^32 bytes: the size is computed without overflow.
      {"t/F64s", "0000002000", "Field: x: decoding f64 array: buffer size too small"},
      {"t/Strs", "0200000001000000", "Field: x: decoding string array: buffer size too small"},
      {"t/Strs", "010000000500000061", "Field: x: decoding string array: decoding u8 array: buffer size too small"},
      // A message element is checked for one byte, though a message without
      // fields takes none.
      {"t/Empties", "05000000", "Field: x: decoding message array: buffer size too small"},
      {"t/Pose", "0000", "Field: position: decoding message: Field: x: Could not read 8 bytes from buffer"},
      {"t/Points", "01000000000000000000f03f",
       "Field: x: decoding message array: Field: y: Could not read 8 bytes from buffer"},
      {"t/Stamp", "01000000", "Field: x: decoding time: Could not read 4 bytes from buffer"},
  };
  for (const Case& c : cases) {
    // NewDynamicMessage starts with a filled map, so the checks below show that a failed decode
    // takes the old map away and does not just avoid making a new one.
    MessagePtr m = Type(c.type).NewDynamicMessage();
    const std::string body = Unhex(c.hex);
    ByteReader reader(body);
    Status s = m->Deserialize(reader);
    ASSERT_FALSE(s.has_value()) << c.type << " " << c.hex;
    EXPECT_EQ(s.error().what(), c.error) << c.type << " " << c.hex;
    EXPECT_FALSE(m->HasData()) << c.type;
    EXPECT_TRUE(m->Data().empty()) << c.type;
  }

  // With five bytes left the five empty messages decode and consume none.
  MessagePtr m = std::make_shared<DynamicMessage>(Type("t/Empties"));
  const std::string body = Unhex("050000000102030405");
  ByteReader reader(body);
  ASSERT_TRUE(m->Deserialize(reader).has_value());
  EXPECT_EQ(std::get<MessageList>(m->Data().at("x")).size(), 5U);
  EXPECT_EQ(reader.Pos(), 4U);

  // A failed decode leaves no map; the next good one installs a whole map.
  m = Type("t/Pair").NewDynamicMessage();
  // Holds a complete field a and nothing of b, so the decode fails after one field has succeeded;
  // that field must not remain visible.
  const std::string shortBody = Unhex("01000000");
  ByteReader cut(shortBody);
  ASSERT_FALSE(m->Deserialize(cut).has_value());
  EXPECT_FALSE(m->HasData());
  // Reads as a = 1, then b with length 1 and the letter a, then c = -1: 4 + 4 + 1 + 4 = 13 bytes.
  const std::string good = Unhex("010000000100000061ffffffff");
  ByteReader whole(good);
  ASSERT_TRUE(m->Deserialize(whole).has_value());
  EXPECT_TRUE(m->HasData());
  EXPECT_EQ(m->Data().size(), 3U);
  EXPECT_EQ(m->Data().at("c"), Value(std::int32_t{-1}));
}

TEST_F(Wire, ArraysOfEmptyMessagesStayWithinTheElementBudget) {
  // Each Wrap claims as many empty messages as bytes remain: without a
  // budget a body of n bytes would make about n*n/8 messages.
  constexpr std::uint32_t kWraps = 4000;
  std::string body;
  // Appends the four bytes low byte first, the order in which the decoder reads a count.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      body += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
  };
  put32(kWraps);
  for (std::uint32_t i = 0; i < kWraps; ++i) {
    // The claim equals the bytes left after this count: 15996 for the first Wrap, 0 for the last.
    // Every claim therefore passes the size check, and the total of 31992000 messages from a body
    // of 16004 bytes can be stopped only by the budget.
    put32(4 * (kWraps - i - 1));
  }
  MessagePtr m = std::make_shared<DynamicMessage>(Type("t/Outer"));
  ByteReader reader(body);
  Status s = m->Deserialize(reader);
  ASSERT_FALSE(s.has_value());
  // Searches for the start of the message and stops before the numbers, so the test does not
  // depend on the exact budget.
  EXPECT_NE(s.error().what().find("Field: w: decoding message array: Field: e: decoding message array: a body of "),
            std::string::npos)
      << s.error().what();
  EXPECT_FALSE(m->HasData());

  // A body of the same shape within the budget decodes.
  body.clear();
  // Three Wraps claim 8, 4 and 0 messages, which makes 3 + 12 = 15 elements for a body of 24
  // bytes. The eight zero bytes at the end belong to no field and stay unread.
  put32(3);
  put32(8);
  put32(4);
  put32(0);
  body += std::string(8, '\0');
  ByteReader fits(body);
  ASSERT_TRUE(m->Deserialize(fits).has_value());
  const auto& wraps = std::get<MessageList>(m->Data().at("w"));
  ASSERT_EQ(wraps.size(), 3U);
  EXPECT_EQ(std::get<MessageList>(wraps[0]->Data().at("e")).size(), 8U);
}

// Provides one message type per element kind, each with a single variable-length array x, so one
// loop can go through the array decoders.
class WireArrays : public testutil::FormTypes {
 protected:
  // The first name is the element type written in the message definition; the second is the word
  // the decoder uses for that array in its errors, and also serves as the message's name in
  // package arr. The second names must differ, since they become file names.
  static constexpr std::pair<const char*, const char*> kKinds[] = {
      {"bool", "bool"},     {"int8", "i8"},    {"uint8", "u8"},     {"int16", "i16"},         {"uint16", "u16"},
      {"int32", "i32"},     {"uint32", "u32"}, {"float32", "f32"},  {"int64", "i64"},         {"uint64", "u64"},
      {"float64", "f64"},   {"string", "string"}, {"time", "time"}, {"duration", "duration"}, {"t/Empty", "message"},
  };
  WireArrays() {
    std::map<std::string, std::string> files;
    for (const auto& [type, prefix] : kKinds) {
      // For int8 this gives msg/i8.msg with the line "int8[] x", later asked for as arr/i8.
      files["msg/" + std::string(prefix) + ".msg"] = std::string(type) + "[] x\n";
    }
    Package("arr", files);
  }
};

TEST_F(WireArrays, EveryArrayChecksItsCountBeforeItAllocates) {
  for (const auto& [type, prefix] : kKinds) {
    // Nothing follows the count, so two elements of even the smallest size do not fit; the second
    // count is the lowest int32.
    for (const auto& [count, cause] : {std::pair{"02000000", "buffer size too small"},
                                       std::pair{"00000080", "unexpected negative size"}}) {
      MessagePtr m = std::make_shared<DynamicMessage>(Type(std::string("arr/") + prefix));
      const std::string body = Unhex(count);
      ByteReader reader(body);
      Status s = m->Deserialize(reader);
      ASSERT_FALSE(s.has_value()) << type;
      // The cause stands directly after the array's name, so it was the check on the whole array
      // that failed and not the read of a first element.
      EXPECT_EQ(s.error().what(), fmt::format("Field: x: decoding {} array: {}", prefix, cause)) << type;
    }
  }
}

TEST_F(Wire, CheckSize) {
  const std::string body = "abc";
  ByteReader r(body);
  // A size equal to the bytes left is accepted. The check does not move the reader, so the three
  // calls all see the same three bytes.
  EXPECT_TRUE(CheckSize(r, 3).has_value());
  EXPECT_EQ(CheckSize(r, 4).error().what(), "buffer size too small");
  EXPECT_EQ(CheckSize(r, -1).error().what(), "unexpected negative size");
}

}  // namespace
}  // namespace tarvo::ros
