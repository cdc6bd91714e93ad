// The transcoder's JSON form on hand-made bodies, and the definitions and
// bodies it refuses.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "internal/recording/ros1_json.h"

namespace tarvo::recording {
namespace {

// Little-endian body builder.
struct Body {
  std::string b;
  // The type argument sets the width on the wire: Put(1.5) adds eight bytes, Put<std::uint32_t>(2)
  // adds four. Returning the body itself lets a case chain its fields in definition order.
  template <class T>
  Body& Put(T v) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &v, sizeof(T));  // the machine is little-endian, as the wire is
    b.append(reinterpret_cast<const char*>(raw), sizeof(T));
    return *this;
  }
  // A string is a four-byte length and then its bytes, with no terminator: Str("f") adds 01 00 00
  // 00 66.
  Body& Str(std::string_view s) {
    Put<std::uint32_t>(static_cast<std::uint32_t>(s.size()));
    b += s;
    return *this;
  }
};

// A definition that does not build fails the test here and yields "". A refused body yields
// "error: " and the reason, which equals no expected JSON, so the reason shows up in the failed
// comparison.
std::string Transcode(std::string_view definition, const std::string& body) {
  auto t = Ros1Transcoder::Build("pkg", definition);
  EXPECT_TRUE(t) << (t ? "" : t.error().what());
  if (!t) {
    return "";
  }
  std::string out;
  Status s = (*t)->Transcode(body, out);
  return s ? out : "error: " + s.error().what();
}

TEST(Ros1Json, ValuesTakeTheirForms) {
  struct Case {
    const char* definition;
    std::string body;
    const char* json;
  };
  // Arrays of open length start with a four-byte count, while uint8[2] is just its two bytes. The
  // bytes fb ff 00 regroup into the six-bit values 62, 63, 60, 0, hence "+/8A"; 01 02 leaves one
  // group short, hence the "=" in "AQI=". Constants such as X=3 take no bytes and do not appear in
  // the JSON. "Header" is found in the std_msgs section although the package is pkg.
  const Case cases[] = {
      {"float64 a\nfloat64 b\nfloat64 c\nfloat64 d",
       Body{}.Put(std::nan("")).Put(std::numeric_limits<double>::infinity())
           .Put(-std::numeric_limits<double>::infinity()).Put(0.1).b,
       R"({"a":"NaN","b":"Infinity","c":"-Infinity","d":0.1})"},
      {"float32 a\nfloat32 b", Body{}.Put(0.1f).Put(std::nanf("")).b, R"({"a":0.1,"b":"NaN"})"},
      {"time t\nduration d", Body{}.Put<std::uint32_t>(5).Put<std::uint32_t>(7).Put<std::uint32_t>(0).Put<std::uint32_t>(0).b,
       R"({"t":5.000000007,"d":0.000000000})"},
      {"uint8[] u\nuint8[2] f\nbyte[] b\nchar[] c",
       Body{}.Put<std::uint32_t>(3).Put<std::uint8_t>(0xfb).Put<std::uint8_t>(0xff).Put<std::uint8_t>(0)
           .Put<std::uint8_t>(1).Put<std::uint8_t>(2)
           .Put<std::uint32_t>(2).Put<std::uint8_t>(0xff).Put<std::uint8_t>(1)
           .Put<std::uint32_t>(1).Put<std::uint8_t>(200).b,
       R"({"u":"+/8A","f":"AQI=","b":[255,1],"c":[200]})"},
      {"byte b\nchar c\nint8 i\nbool t\nbool f",
       Body{}.Put<std::uint8_t>(0xff).Put<std::uint8_t>(0x80).Put<std::int8_t>(-1).Put<std::uint8_t>(1).Put<std::uint8_t>(0).b,
       R"({"b":255,"c":128,"i":-1,"t":true,"f":false})"},
      {"int64 a\nuint64 b\nint16 c\nuint32 d",
       Body{}.Put(std::numeric_limits<std::int64_t>::min()).Put(std::numeric_limits<std::uint64_t>::max())
           .Put<std::int16_t>(-300).Put<std::uint32_t>(4000000000u).b,
       R"({"a":-9223372036854775808,"b":18446744073709551615,"c":-300,"d":4000000000})"},
      {"string s", Body{}.Str("a\"b\\c\n\x01\x7f\xff\xc3\xa9").b, R"({"s":"a\"b\\c\n\u0001\u007f\ufffdé"})"},
      {"Point[] p\nint32 X=3 # a constant\nstring S=with # kept\n"
       "================\nMSG: pkg/Point\nfloat64 x\n",
       Body{}.Put<std::uint32_t>(2).Put(1.5).Put(-2.0).b, R"({"p":[{"x":1.5},{"x":-2}]})"},
      {"Header h\n===\nMSG: std_msgs/Header\nuint32 seq\ntime stamp\nstring frame_id\n",
       Body{}.Put<std::uint32_t>(1).Put<std::uint32_t>(2).Put<std::uint32_t>(3).Str("f").b,
       R"({"h":{"seq":1,"stamp":2.000000003,"frame_id":"f"}})"},
      {"", "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition);
    EXPECT_EQ(Transcode(c.definition, c.body), c.json);
  }
}

TEST(Ros1Json, DefinitionsThatCannotBeBuiltFail) {
  // Level0 to Level149 each hold the next one and Level150 ends the chain, so every type is known
  // and there is no cycle; depth is the one reason left to refuse it.
  std::string deep = "Level0 next\n";
  for (int i = 0; i < 150; ++i) {
    deep += fmt::format("===\nMSG: pkg/Level{}\nLevel{} next\n", i, i + 1);
  }
  deep += "===\nMSG: pkg/Level150\nint32 end\n";
  // The same shape with 51 sections must build, so the two chains hold the nesting limit between
  // them.
  std::string long_chain = "L0 next\n";  // deep without any cycle, within bounds
  for (int i = 0; i < 50; ++i) {
    long_chain += fmt::format("===\nMSG: pkg/L{}\nL{} next\n", i, i + 1);
  }
  long_chain += "===\nMSG: pkg/L50\nint32 end\n";
  EXPECT_TRUE(Ros1Transcoder::Build("pkg", long_chain));
  const char* const bad[] = {
      "Missing m",
      "int32",
      "int32 bad-name",
      "in#t32 x",
      "A a\n===\nMSG: pkg/A\nB b\n===\nMSG: pkg/B\nA a\n",  // a cycle through two sections
      "A a\n===\nMSG: pkg/A\nA again\n",
      "int32 x\n===\n\n",
      "int32 x\n===\nnot a name line\n",
      "int32 X=notanumber",
  };
  for (const char* definition : bad) {
    SCOPED_TRACE(definition);
    EXPECT_FALSE(Ros1Transcoder::Build("pkg", definition));
  }
  Result<std::shared_ptr<const Ros1Transcoder>> built = Ros1Transcoder::Build("pkg", deep);
  ASSERT_FALSE(built);
  // The wording is checked so that a failure for another reason, such as an unresolved name, does
  // not pass for the depth limit.
  EXPECT_NE(built.error().what().find("deeper"), std::string::npos) << built.error().what();
}

TEST(Ros1Json, BodiesThatDoNotMatchFail) {
  // E has no fields, so its elements take no bytes and a huge count cannot be refused by comparing
  // it with the bytes left.
  auto t = *Ros1Transcoder::Build("pkg", "string s\nE[] e\n===\nMSG: pkg/E\n");
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"empty", ""},
      {"string longer than the body", Body{}.Put<std::uint32_t>(1000).b},
      {"count of empty messages beyond any budget", Body{}.Str("").Put<std::uint32_t>(0xffffffffu).b},
      {"count cut short", Body{}.Str("x").b + "\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text already in out must survive a failure, even when the string field was well formed and
    // the count after it is at fault.
    std::string out = "kept";
    EXPECT_FALSE(t->Transcode(c.body, out));
    EXPECT_EQ(out, "kept");
  }
  auto bytes = *Ros1Transcoder::Build("pkg", "uint8[] u\nfloat64[] f");
  std::string out;
  EXPECT_FALSE(bytes->Transcode(Body{}.Put<std::uint32_t>(0x7fffffff).b, out));
  // With u empty, f claims 0x10000000 elements of eight bytes, which is 2^31 bytes with none
  // behind them.
  EXPECT_FALSE(bytes->Transcode(Body{}.Put<std::uint32_t>(0).Put<std::uint32_t>(0x10000000).b, out));
}

}  // namespace
}  // namespace tarvo::recording
