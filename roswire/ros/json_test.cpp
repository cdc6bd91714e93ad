/*
 * Pins down how run-time messages are written to JSON text and read back: exact texts, values and
 * error strings, so a change of wording or number format fails here. Table rows mostly use types
 * with one field, x: a value is put into it and written, or a text is read and x is taken out
 * again. The later tests cover what single rows cannot: what a message holds after a partial or
 * failed read, very deep nesting, a full round trip checked against the wire bytes, and threads
 * that share one type. The type keeps a size hint that its messages raise as they write, so the
 * hint outlives any one message.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "roswire/ros/dynamic_message.h"
#include "roswire/ros/forms_test_util.h"
#include "roswire/ros/wire.h"

namespace tarvo::ros {
namespace {

using testutil::ErrorText;
using testutil::MessagePtr;

class Json : public testutil::FormTypes {
 protected:
  // A failed write is recorded as a non-fatal failure and gives an empty string, so the calling
  // test runs on. Tests that expect an error call MarshalJSON themselves.
  static std::string Text(const DynamicMessage& m) {
    Result<std::string> text = m.MarshalJSON();
    EXPECT_TRUE(text.has_value()) << ErrorText(text);
    return text.value_or("");
  }
  // The value of x after reading text into a message of the type.
  static Result<Value> Read(std::string_view type, std::string_view text) {
    // A new message per call, so a row cannot see values left by an earlier one. The type needs a
    // field named x, or the lookup after a successful read has nothing to find.
    MessagePtr m = Type(type).NewDynamicMessage();
    if (Status s = m->UnmarshalJSON(text); !s) {
      return Fail(std::move(s.error()));
    }
    return m->Data().at("x");
  }
};

TEST_F(Json, WritesFieldsInDefinitionOrder) {
  MessagePtr m = Type("t/Mixed").NewDynamicMessage();
  m->Data()["flag"] = true;
  m->Data()["count"] = std::int32_t{-5};
  m->Data()["value"] = JsonFloat64{1000000};
  m->Data()["label"] = std::string("a<b");
  m->Data()["extra"] = std::int32_t{1};  // names no field: not written
  // Compares the whole text, so stray blanks, a changed member order or an unescaped < would fail.
  // 1000000 takes the exponent form, and the extra key is dropped without an error.
  EXPECT_EQ(Text(*m), R"({"flag":true,"count":-5,"value":1e+06,"label":"a\u003cb"})");
  EXPECT_EQ(Text(*Type("t/Empty").NewDynamicMessage()), "{}");
  // The hint is read before Text runs again, so it can only come from the writes above. It sits
  // with the type, not the message.
  const int hint = m->GetDynamicType().jsonPrealloc();
  EXPECT_GE(hint, static_cast<int>(Text(*m).size())) << "the size hint rises to the longest text";
}

TEST_F(Json, ValueTexts) {
  struct Case {
    std::string type;
    Value x;
    std::string text;  // of x
  };
  // JSON has no literal for NaN or the infinities, so the writer puts them in quotes: "nan",
  // "+inf", "-inf". The reader takes those strings back for float fields.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"t/F64", JsonFloat64{123456}, "123456"},
      {"t/F64", JsonFloat64{0.0001}, "0.0001"},
      {"t/F64", JsonFloat64{0.00001}, "1e-05"},
      {"t/F64", JsonFloat64{-0.0}, "-0"},
      {"t/F64", JsonFloat64{1.5e300}, "1.5e+300"},
      {"t/F32", JsonFloat32{0.1F}, "0.1"},
      {"t/F32", JsonFloat32{1e6F}, "1e+06"},
      {"t/F64", JsonFloat64{nan}, R"("nan")"},
      {"t/F64", JsonFloat64{inf}, R"("+inf")"},
      {"t/F32", JsonFloat32{-std::numeric_limits<float>::infinity()}, R"("-inf")"},
      {"t/U64", std::uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {"t/I8", std::int8_t{-128}, "-128"},
      {"t/U8", std::uint8_t{255}, "255"},
      {"t/Str", std::string("q\"\\\b\f\n\r\t\x01<>&\xe2\x80\xa8\xe2\x80\xa9\xff\xc3\xa9"),
       R"("q\"\\\b\f\n\r\t\u0001\u003c\u003e\u0026\u2028\u2029\ufffdé")"},
      {"t/U8s", Bytes{1, 2, 3}, R"("AQID")"},
      {"t/U8s", Bytes{}, R"("")"},
      {"t/U8x2", Bytes{1, 2, 3}, R"("AQID")"},  // written at the stored length
      {"t/Stamp", Time(1, 2), R"({"sec":1,"nsec":2})"},
      {"t/Span", Duration(4294967295U, 999999999), R"({"sec":4294967295,"nsec":999999999})"},
      {"t/I32s", std::vector<std::int32_t>{1, -2}, "[1,-2]"},
      {"t/Strs", std::vector<std::string>{"a", ""}, R"(["a",""])"},
      {"t/Stamps", std::vector<Time>{Time(1, 2)}, R"([{"sec":1,"nsec":2}])"},
      {"t/F32s", std::vector<JsonFloat32>{{0.5F}, {std::numeric_limits<float>::quiet_NaN()}}, R"([0.5,"nan"])"},
  };
  for (const Case& c : cases) {
    // The type name in the failure output tells which row broke; EXPECT lets the remaining rows
    // run.
    EXPECT_EQ(Text(*With(c.type, c.x)), "{\"x\":" + c.text + "}") << c.type;
  }
}

TEST_F(Json, WriterErrorsNameTheFieldPath) {
  struct Case {
    std::string type;
    Value x;
    std::string error;
  };
  // A wrong scalar is named by its type, while a wrong list type shows an empty name before the
  // comma. A null entry in a message list is reported against the element type, without its index.
  const std::vector<Case> cases = {
      {"t/F32", JsonFloat64{1}, "field: x: has type JsonFloat64, expected JsonFloat32"},
      {"t/I32s", std::int32_t{1}, "field: x: has type int32, expected []int32"},
      {"t/I32s", std::vector<std::int16_t>{}, "field: x: has type , expected []int32"},
      {"t/U8s", std::vector<std::uint16_t>{}, "field: x: has type , expected []uint8"},
      {"t/Stamp", Duration(), "field: x: has type Duration, expected Time"},
      {"t/Points", MessageList{nullptr}, "field: x: has type nil, expected DynamicMessage"},
      {"t/Points", std::vector<std::int32_t>{}, "field: x: has type , expected []Message"},
  };
  for (const Case& c : cases) {
    Result<std::string> text = With(c.type, c.x)->MarshalJSON();
    ASSERT_FALSE(text.has_value()) << c.type;
    EXPECT_EQ(ErrorText(text), c.error) << c.type;
  }
  // The pointers taken out below share their messages with a, so a change made through c shows up
  // when a is written. Each level puts its own "field: name:" in front of the inner error.
  MessagePtr a = Type("t/A").NewDynamicMessage();
  auto b = std::get<MessagePtr>(a->Data()["b"]);
  auto c = std::get<MessagePtr>(b->Data()["c"]);
  c->Data()["x"] = std::string("5");
  EXPECT_EQ(ErrorText(a->MarshalJSON()), "field: b: field: c: field: x: has type string, expected int32");
  // A missing key is an error of its own, unlike an extra key, which the writer skips.
  c->Data().erase("x");
  EXPECT_EQ(ErrorText(a->MarshalJSON()), "field: b: field: c: key: x: key not in data");
  // Only b's entry is cleared; the local c still holds the old message. The path now ends at c,
  // since there is no message to look for x in.
  b->Data()["c"] = MessagePtr();
  EXPECT_EQ(ErrorText(a->MarshalJSON()), "field: b: field: c: has type nil, expected DynamicMessage");
}

TEST_F(Json, ReadsEveryKind) {
  struct Case {
    std::string type;
    std::string json;  // the value of x
    Value want;
  };
  // An unquoted number beyond the float32 range becomes infinity, as 1e40 does below. The same
  // number in quotes, or inside a list, is an out-of-range error in ReadErrors.
  const float finf = std::numeric_limits<float>::infinity();
  // Integers wrap to the field's width: 200 as int8 is 200 - 256 = -56, and 257 as uint8 is 1.
  // Nanoseconds carry into seconds: 1 s and 2000000001 ns give 3 s and 1 ns, and a carry past
  // 4294967295 s wraps to 0. Byte fields take base64 text, where a line break is skipped, or a
  // number list. Base64 text is not held to a fixed size: t/U8x4 takes six bytes.
  const std::vector<Case> cases = {
      {"t/I8", "200", std::int8_t{-56}},
      {"t/U64", "-1", std::uint64_t{18446744073709551615ULL}},
      {"t/I64", "-9223372036854775808", std::int64_t{std::numeric_limits<std::int64_t>::min()}},
      {"t/U8", R"("AQID")", Bytes{1, 2, 3}},
      {"t/U8s", R"("AQID")", Bytes{1, 2, 3}},
      {"t/U8s", "[1,2,3]", Bytes{1, 2, 3}},
      {"t/U8s", "[257]", Bytes{1}},
      {"t/U8s", R"("")", Bytes{}},
      {"t/U8s", "\"AQ\nID\"", Bytes{1, 2, 3}},
      {"t/U8x4", R"("AQIDBAUG")", Bytes{1, 2, 3, 4, 5, 6}},
      {"t/F32", "1.5", JsonFloat32{1.5F}},
      {"t/F32", R"("1.5")", JsonFloat32{1.5F}},
      {"t/F32", R"("-inf")", JsonFloat32{-finf}},
      {"t/F32", R"("+Infinity")", JsonFloat32{finf}},
      {"t/F32", R"("0x1.8p1")", JsonFloat32{3.0F}},
      {"t/F32", "1e40", JsonFloat32{finf}},
      {"t/F32", "-1e300", JsonFloat32{-finf}},
      {"t/F32", "3.4028235e38", JsonFloat32{std::numeric_limits<float>::max()}},
      {"t/F64", "1e-400", JsonFloat64{0}},
      {"t/F64", R"("1E5")", JsonFloat64{100000}},
      {"t/Str", R"("\u00e9\x41\101\U0001F600\a\v\"\\")", std::string("\xc3\xa9" "AA\xf0\x9f\x98\x80\a\v\"\\")},
      {"t/Str", R"("\xff'")", std::string("\xef\xbf\xbd'")},
      {"t/Stamp", R"({"secs":1,"nsecs":2000000001})", Time(3, 1)},
      {"t/Stamp", R"({"sec":4294967295,"nsec":1000000000})", Time(4294967295U, 0)},
      {"t/Span", R"({"Sec":"12","NSec":-1})", Duration(16, 294967295)},  // -1 is 4294967295 ns
      {"t/Stamp", R"({"sec":4294967297,"nsec":0,"sec":7})", Time(7, 0)},
      {"t/Stamps", R"([{"sec":1,"nsec":2}])", std::vector<Time>{Time(1, 2)}},
      {"t/I32x3", "[1,2,3]", std::vector<std::int32_t>{1, 2, 3}},
      {"t/F32s", R"([1,"nan",2.5])", std::vector<JsonFloat32>{{1}, {std::nanf("")}, {2.5F}}},
      {"t/Strs", R"(["a","\n"])", std::vector<std::string>{"a", "\n"}},
      {"t/Bool", "true", true},
  };
  for (const Case& c : cases) {
    Result<Value> got = Read(c.type, "{\"x\":" + c.json + "}");
    // Must stop here on failure, because the lines below dereference got.
    ASSERT_TRUE(got.has_value()) << c.type << " " << c.json << ": " << ErrorText(got);
    // Meant for the one row with a NaN, which equality could not match. Another float32 list of
    // three elements added to the table would land here too, and be checked for NaN in the middle
    // and 2.5 at the end.
    if (const auto* f = std::get_if<std::vector<JsonFloat32>>(&*got); f != nullptr && f->size() == 3) {
      EXPECT_TRUE(std::isnan((*f)[1].F));  // NaN never equals itself
      EXPECT_EQ((*f)[2].F, 2.5F);
      continue;
    }
    EXPECT_EQ(*got, c.want) << c.type << " " << c.json;
  }
  // Kept out of the table for the same reason: a NaN result would fail EXPECT_EQ. It also shows
  // that the capitals in "NaN" are accepted.
  Result<Value> nan = Read("t/F64", R"({"x":"NaN"})");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(std::get<JsonFloat64>(*nan).F));
}

// Rows hold whole documents, not just the value of x, so they can also break the outer object,
// leave the text unfinished or name unknown members.
TEST_F(Json, ReadErrors) {
  struct Case {
    std::string type;
    std::string json;  // the whole document
    std::string error;
  };
  // Integer fields take no fraction or exponent, so 1.5 and 1e2 both give this text. So does input
  // that ends right after a number; with a blank after the number, the missing '}' is reported
  // instead.
  const std::string malformed = "Value looks like Number/Boolean/None, but can't find its end: ',' or '}' symbol";
  // The prefix tells where reading failed. "field: x:" comes from reading the value itself, "field
  // x value: ..." quotes a value whose kind does not fit the field, such as a list for a single
  // int32, and errors in the outer object's own syntax carry no field name. A time needs both of
  // its members and rejects any other key.
  const std::vector<Case> cases = {
      {"t/I8", R"({"x":1.5})", "field: x: " + malformed},
      {"t/I8", R"({"x":1e2})", "field: x: " + malformed},
      {"t/I8", R"({"x":"1"})", "field: x: unexpected json string"},
      {"t/U64", R"({"x":18446744073709551615})", "field: x: Value is number, but overflowed while parsing"},
      {"t/Bool", R"({"x":1})", "field: x: unexpected number"},
      {"t/I32", R"({"x":{}})", "field: x: unexpected object"},
      {"t/F32", R"({"x":"1e40"})", R"(field: x: parsing "1e40": value out of range)"},
      {"t/F32", R"({"x":"1.5x"})", R"(field: x: parsing "1.5x": invalid syntax)"},
      {"t/F32s", R"({"x":[1e40]})", R"(field: x: parsing "1e40": value out of range)"},
      {"t/U8s", R"({"x":"AQI"})", "field: x: illegal base64 data at input byte 0"},
      {"t/Stamp", R"({"x":{"sec":1}})", R"(field: x: obj: {"sec":1}: object had no NSec field)"},
      {"t/Stamp", R"({"x":{"nsec":1}})", R"(field: x: obj: {"nsec":1}: object had no Sec field)"},
      {"t/Stamp", R"({"x":{"sec":1,"nsec":2,"y":3}})", "field: x: unknown key y"},
      {"t/Stamp", R"({"x":{"sec":1.5,"nsec":2}})", "field: x: " + malformed},
      {"t/I32x3", R"({"x":[1,2]})",
       "field: x: json: [1,2], fixed size: 3: fixed array size does not match unmarshalled size"},
      {"t/I32x3", R"({"x":[1,"a",3]})",
       R"(field: x: json: [1,"a",3], fixed size: 3: fixed array size does not match unmarshalled size)"},
      {"t/Stamps", R"({"x":[{"sec":1,"nsec":2},{"sec":1}]})", R"(field: x: obj: {"sec":1}: object had no NSec field)"},
      {"t/I32s", R"({"x":[1,null]})", "field: x: unexpected type, expecting int32"},
      {"t/Points", R"({"x":[1]})", "field: x: unexpected type, expecting message object"},
      {"t/I32s", R"({"x":5})", "field: x value: 5: attempted to unmarshal array as singular"},
      {"t/I32s", R"({"x":"ab"})", "field: x value: ab: attempted to unmarshal array as singular"},
      {"t/I32", R"({"x":[1]})", "field: x value: [1]: attempted to unmarshal singular as array"},
      {"t/I32", R"({"x":true})", "field: x value: true: attempted to parse int32 as bool"},
      {"t/I32", R"({"y":1})", "Field Unknown: y"},
      {"t/Str", R"({"x":"\/"})", "field: x: invalid syntax"},
      {"t/Str", R"({"x":"\'"})", "field: x: invalid syntax"},
      {"t/Str", R"({"x":"\400"})", "field: x: invalid syntax"},
      {"t/Str", R"({"x":"\ud800"})", "field: x: invalid syntax"},
      {"t/Str", "{\"x\":\"a\nb\"}", "field: x: invalid syntax"},
      {"t/Pose", R"({"position":{"w":1}})", "field: position: Field Unknown: w"},
      // The walk's own errors.
      {"t/I32", "", "Value looks like object, but can't find closing '}' symbol"},
      {"t/I32", "[]", "Value looks like object, but can't find closing '}' symbol"},
      {"t/I32", R"({"x":1)", malformed},
      {"t/I32", R"({"x":1 )", "Value looks like object, but can't find closing '}' symbol"},
      {"t/I32s", R"({"x":[1,2})", "Malformed JSON error"},
      {"t/I32s", R"({"x":[1,2)", "Value is array, but can't find closing ']' symbol"},
      {"t/I32", R"({"x":tru})", "Unknown value type"},
      {"t/I32", R"({"x":x})", "Unknown value type"},
      {"t/I32", R"({x:1})", "Malformed JSON error"},
      {"t/I32", R"({"x" 1})", "Malformed JSON error"},
      {"t/I32", R"({"x":1 "y":2})", "Malformed JSON error"},
      {"t/Str", R"({"x":"abc})", "Value is string, but can't find closing '\"' symbol"},
      {"t/I32", R"({"\q":1})", "Encountered an invalid escape sequence in a string"},
  };
  for (const Case& c : cases) {
    Result<Value> got = Read(c.type, c.json);
    ASSERT_FALSE(got.has_value()) << c.type << " " << c.json;
    EXPECT_EQ(ErrorText(got), c.error) << c.type << " " << c.json;
  }
}

TEST_F(Json, MembersReplaceFieldsOneByOne) {
  MessagePtr m = Type("t/Pair").NewDynamicMessage();
  // Set to a non-zero value first, so that the null read below can be seen to leave it alone.
  m->Data()["c"] = std::int32_t{9};
  // Any order, the later duplicate wins, null keeps the value, an escaped
  // name is decoded, text after the object is not read.
  ASSERT_TRUE(m->UnmarshalJSON(R"( {"b":"x", "\u0061":1, "a":2, "c":null} trailing)").has_value());
  EXPECT_EQ(m->Data().at("a"), Value(std::int32_t{2}));
  EXPECT_EQ(m->Data().at("b"), Value(std::string("x")));
  EXPECT_EQ(m->Data().at("c"), Value(std::int32_t{9}));

  // Members before a failure stay read; later ones are not.
  Status s = m->UnmarshalJSON(R"({"a":3,"b":true,"c":4})");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(ErrorText(s), "field: b value: true: attempted to parse string as bool");
  // A failed read is not rolled back: a already holds 3, while c never reached its 4. A caller
  // that needs all or nothing has to read into a fresh message and drop it on failure.
  EXPECT_EQ(m->Data().at("a"), Value(std::int32_t{3}));
  EXPECT_EQ(m->Data().at("c"), Value(std::int32_t{9}));
  s = m->UnmarshalJSON(R"({"a":5,"z":1})");
  EXPECT_EQ(ErrorText(s), "Field Unknown: z");
  EXPECT_EQ(m->Data().at("a"), Value(std::int32_t{5}));

  // A nested member is read into a fresh message: fields it leaves out are
  // zero, not what the earlier message held.
  MessagePtr pose = Type("t/Pose").NewDynamicMessage();
  // Without this 5, a zero x after the read would not prove that the old nested message was
  // replaced.
  std::get<MessagePtr>(pose->Data()["position"])->Data()["x"] = JsonFloat64{5};
  ASSERT_TRUE(pose->UnmarshalJSON(R"({"position":{"y":2}})").has_value());
  // Looked up after the read, since the field now holds a different message from the one changed
  // above.
  const auto& position = std::get<MessagePtr>(pose->Data()["position"])->Data();
  EXPECT_EQ(position.at("x"), Value(JsonFloat64{0}));
  EXPECT_EQ(position.at("y"), Value(JsonFloat64{2}));

  MessagePtr empty = Type("t/Empty").NewDynamicMessage();
  EXPECT_TRUE(empty->UnmarshalJSON("{}").has_value());
}

TEST_F(Json, DeepNestingNeitherRecursesNorCrashes) {
  // With a call per bracket, a million levels would overrun a usual thread stack, so the end of a
  // value has to be found without recursion.
  const std::string open(1000000, '[');
  const std::string close(1000000, ']');
  Result<Value> unclosed = Read("t/I32s", "{\"x\":" + open);
  ASSERT_FALSE(unclosed.has_value());
  EXPECT_EQ(ErrorText(unclosed), "Value is array, but can't find closing ']' symbol");
  // The brackets balance here, so the scan succeeds and the failure comes from the first element,
  // which is a list where an int32 is expected.
  Result<Value> closed = Read("t/I32s", "{\"x\":[" + open + close + "]}");
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(ErrorText(closed), "field: x: unexpected type, expecting int32");
  // The deep value sits under a name the type lacks, so passing over an unknown member must cope
  // with the depth as well.
  Result<Value> member = Read("t/I32", "{\"y\":" + open + close + "}");
  EXPECT_EQ(ErrorText(member), "Field Unknown: y");
}

TEST_F(Json, GuardsAndRoundTrip) {
  MessagePtr m = Type("t/Pair").NewDynamicMessage();
  // One byte is too short for the fields of t/Pair, so Deserialize fails and leaves the message
  // without data. From then on it refuses both writing and reading, even of an empty object.
  const std::string bad = testutil::Unhex("01");
  ByteReader cut(bad);
  ASSERT_FALSE(m->Deserialize(cut).has_value());
  EXPECT_EQ(ErrorText(m->MarshalJSON()), "nil pointer to data");
  EXPECT_EQ(ErrorText(m->UnmarshalJSON("{}")), "nil pointer to data");
  // A default-built type has no spec, which is reported apart from the missing data above.
  DynamicMessage typeless{DynamicMessageType()};
  EXPECT_EQ(ErrorText(typeless.MarshalJSON()), "nil pointer to MsgSpec");

  // Every value written reads back to the same value.
  const DynamicMessageType all = Type("t/All");
  MessagePtr full = all.NewDynamicMessage();
  FieldMap& d = full->Data();
  // The values sit at edges where text could lose something: the ends of integer ranges, floats
  // with no exact decimal form, characters that are escaped, and an infinity that travels as a
  // string. The bytes 0, 255, 7 become "AP8H".
  d["i64"] = std::int64_t{std::numeric_limits<std::int64_t>::min()};
  d["u32"] = std::uint32_t{4294967295U};
  d["f32"] = JsonFloat32{0.1F};
  d["f64"] = JsonFloat64{-1.0 / 3};
  d["s"] = std::string("<&>\x7f\xe2\x80\xa8");
  d["t"] = Time(1, 2);
  d["bytes"] = Bytes{0, 255, 7};
  d["flags"] = std::vector<bool>{true, false};
  d["f32s"] = std::vector<JsonFloat32>{{std::numeric_limits<float>::infinity()}, {1e-7F}};
  d["points"] = MessageList{Type("geometry_msgs/Point").NewDynamicMessage()};
  const std::string text = Text(*full);
  MessagePtr back = all.NewDynamicMessage();
  ASSERT_TRUE(back->UnmarshalJSON(text).has_value());
  EXPECT_EQ(Text(*back), text);
  std::string a;
  std::string b;
  // Equal texts alone could hide a loss that happens in writing, since both sides would lose the
  // same thing. The wire bytes compare the values without going through JSON.
  ASSERT_TRUE(full->Serialize(a).has_value());
  ASSERT_TRUE(back->Serialize(b).has_value());
  EXPECT_EQ(a, b);
}

TEST_F(Json, WritersShareATypeAcrossThreads) {
  // The threads share this one object and build their own messages, so the type's size hint is the
  // state they contend for.
  const DynamicMessageType type = Type("t/Strs");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // type is captured by reference and must outlive the threads, which the joins below ensure. t
    // is copied because the loop changes it.
    threads.emplace_back([&type, t] {
      for (int i = 0; i < 200; ++i) {
        MessagePtr m = type.NewDynamicMessage();
        // Sizes run from 0 to 3 * 10 + 6 = 36 elements, in mixed order across threads, so short
        // and long texts race to update the hint.
        m->Data()["x"] = std::vector<std::string>(static_cast<std::size_t>(t * 10 + i % 7), "abc");
        EXPECT_TRUE(m->MarshalJSON().has_value());
      }
    });
  }
  // Joining first makes sure that the writes are finished before the hint is read.
  for (std::thread& th : threads) {
    th.join();
  }
  // The longest text: {"x":[ then 36 elements "abc" and 35 commas, then ]}.
  EXPECT_EQ(type.jsonPrealloc(), 6 + 36 * 5 + 35 + 2);
}

}  // namespace
}  // namespace tarvo::ros
