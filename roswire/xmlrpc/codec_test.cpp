/*
 * Pins what the codec writes and how it reads, including what each direction refuses. Written text
 * is mostly compared exactly. Value reading goes through Read, which wraps a value's XML in a
 * one-parameter response document and hands back the parsed value or the parser's error. Several
 * tests walk a table and print the case that fails. The last test writes a value and reads it
 * back, showing which kinds change on the way.
 */
#include "roswire/xmlrpc/codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace tarvo::xmlrpc {
namespace {

std::string Written(const Value& v) {
  std::string out;
  Status s = emitValue(out, v);
  EXPECT_TRUE(s) << s.error().what();
  return out;
}

// A response document holding the value text as its one parameter.
std::string Response(std::string_view value_xml) {
  return "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + std::string(value_xml) +
         "</value></param></params></methodResponse>";
}

// Passes the parser's error through unchanged, so that a test can look for a part of its text.
Result<Value> Read(std::string_view value_xml) {
  Result<ParsedResponse> r = parseResponse(Response(value_xml));
  if (!r) {
    return Fail(r.error());
  }
  EXPECT_TRUE(r->ok);
  return r->value;
}

TEST(XmlEscape, EscapesTheTableAndReplacesWhatXMLCannotHold) {
  // The NUL case gives its length, 3, since a string built from the bare literal would end at the
  // NUL and test just the letter a. Its expected text is split into two literals because b is a
  // hex digit and would otherwise be read as part of the last escape.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"\x01", "\xEF\xBF\xBD"},
      {"\xff\xfe", "\xEF\xBF\xBD\xEF\xBF\xBD"},        // not UTF-8: one replacement per byte
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},  // é € kept
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},                  // U+FFFE is no XML character
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
  }
}

TEST(EmitValue, WritesEachKind) {
  struct Case {
    // The C++ type of the initializer picks the kind stored; the integer widths shown are all
    // written under the one int tag. A float is widened before it is printed: 0.1f gives
    // 0.10000000149011612, while the double 0.1 stays 0.1. A null value writes nothing, so in a
    // list it leaves an empty value element.
    Value v;
    std::string xml;
  } cases[] = {
      {Value(), ""},
      {true, "<boolean>1</boolean>"},
      {false, "<boolean>0</boolean>"},
      {std::int8_t{-5}, "<int>-5</int>"},
      {std::int64_t{-9000000000}, "<int>-9000000000</int>"},
      {std::uint8_t{200}, "<int>200</int>"},
      {std::uint64_t{9223372036854775807ULL}, "<int>9223372036854775807</int>"},
      {0.1f, "<double>0.10000000149011612</double>"},
      {0.1, "<double>0.1</double>"},
      {1e6, "<double>1e+06</double>"},
      {0.000015, "<double>1.5e-05</double>"},
      {123456.0, "<double>123456</double>"},
      {std::numeric_limits<double>::quiet_NaN(), "<double>NaN</double>"},
      {std::numeric_limits<double>::infinity(), "<double>+Inf</double>"},
      {-std::numeric_limits<double>::infinity(), "<double>-Inf</double>"},
      {"a<b", "<string>a&lt;b</string>"},
      {Bytes{'h', 'i', '!'}, "<base64>aGkh</base64>"},
      {List{}, "<array><data></data></array>"},
      {List{Value()}, "<array><data><value></value></data></array>"},
      {List{1, "x"}, "<array><data><value><int>1</int></value><value><string>x</string></value></data></array>"},
      {Struct{{"k&", 1}}, "<struct><member><name>k&amp;</name><value><int>1</int></value></member></struct>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Written(c.v), c.xml) << DebugText(c.v);
  }
}

TEST(EmitValue, RefusesWhatNoReaderTakesBack) {
  std::string out;
  // 2^63 is 9223372036854775808, one more than the largest unsigned value the table above writes.
  // The next case hides a refused number two lists deep: the inner failure has to reach the
  // caller.
  EXPECT_FALSE(emitValue(out, std::uint64_t{9223372036854775808ULL}));
  EXPECT_FALSE(emitValue(out, List{1, List{std::uint64_t{18446744073709551615ULL}}}));

  Value deep = 1;
  // Runs 101 times, which puts the number inside one list too many.
  for (int i = 0; i < kMaxDepth + 1; ++i) {
    deep = List{std::move(deep)};
  }
  out.clear();
  Status s = emitValue(out, deep);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().what().find("nested deeper"), std::string::npos);
  // Exactly 100 lists are still written: the number inside them adds no level of its own.
  Value at_limit = 1;
  for (int i = 0; i < kMaxDepth; ++i) {
    at_limit = List{std::move(at_limit)};
  }
  out.clear();
  EXPECT_TRUE(emitValue(out, at_limit));
}

TEST(Documents, AreWrittenWithoutWhitespace) {
  std::string out;
  ASSERT_TRUE(emitRequest(out, "get<Param>", {"/node", 5}));
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodCall><methodName>get&lt;Param&gt;</methodName>"
            "<params><param><value><string>/node</string></value></param><param><value><int>5</int></value>"
            "</param></params></methodCall>");
  // Needed before the next exact comparison, since the emit functions append to what the buffer
  // holds.
  out.clear();
  ASSERT_TRUE(emitResponse(out, List{1, "", 0}));
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<methodResponse><params><param><value><array><data>"
            "<value><int>1</int></value><value><string></string></value><value><int>0</int></value></data>"
            "</array></value></param></params></methodResponse>");
  out.clear();
  ASSERT_TRUE(emitFault(out, 1, "No method named 'x'."));
  // The fault is checked by reading it back, so this pins its two members and their kinds, not its
  // exact text.
  Result<ParsedResponse> fault = parseResponse(out);
  ASSERT_TRUE(fault) << fault.error().what();
  EXPECT_FALSE(fault->ok);
  EXPECT_EQ(fault->value, Value(Struct{{"faultCode", 1}, {"faultString", "No method named 'x'."}}));
}

TEST(ParseValue, ReadsEachKindAsTheDocumentHoldsIt) {
  // An int's prefix picks its base: 0x1F is 16 + 15 = 31, 010 is octal 8, 0b101 is 5 and 0o17 is
  // 15; a single underscore between digits is skipped. For doubles, 0x1p-2 is 1 times 2^-2 = 0.25,
  // and 1e-400, too small to hold, becomes 0 without an error. Untyped text keeps its spaces, but
  // text of nothing but spaces reads as empty. When a struct names a member twice, the later value
  // wins.
  struct Case {
    std::string xml;
    Value want;
  } cases[] = {
      {"  spaced text  ", "  spaced text  "},
      {"   ", ""},
      {"", ""},
      {"\n  <int>7</int>\n", 7},
      {"<i4>0x1F</i4>", 31},
      {"<int>010</int>", 8},
      {"<int>-0b101</int>", -5},
      {"<int>0o17</int>", 15},
      {"<int>1_000</int>", 1000},
      {"<int>-2147483648</int>", std::int32_t{-2147483648}},
      {"<boolean>1</boolean>", true},
      {"<boolean>0</boolean>", false},
      {"<boolean>-0</boolean>", false},
      {"<double>1.5e-05</double>", 1.5e-05},
      {"<double>0x1p-2</double>", 0.25},
      {"<double>-Infinity</double>", -std::numeric_limits<double>::infinity()},
      {"<double>1e-400</double>", 0.0},
      {"<string>a &amp; b\n</string>", "a & b\n"},
      {"<string></string>", ""},
      {"<string/>", ""},
      {"<string><![CDATA[<raw>]]></string>", "<raw>"},
      {"<base64>aGkh</base64>", Bytes{'h', 'i', '!'}},
      {"<base64>aGVs\nbG8=</base64>", Bytes{'h', 'e', 'l', 'l', 'o'}},
      {"<array><data></data></array>", List{}},
      {"<array><data><value></value></data></array>", List{""}},
      {"<array> <data> <value><int>1</int></value> <value>x</value> </data> </array>", List{1, "x"}},
      {"<struct><member><name>a</name><value>1</value></member><member><name>a</name><value>2</value>"
       "</member></struct>",
       Struct{{"a", "2"}}},
      // A member without a name is stored under the previous member's name.
      {"<struct><member><value>first</value></member></struct>", Struct{{"", "first"}}},
      {"<struct><member><name>a</name><value>1</value></member><member><value>2</value></member></struct>",
       Struct{{"a", "2"}}},
      {"<x:int xmlns:x=\"urn:x\">3</x:int>", 3},
      // Anything after a scalar inside the same value is ignored.
      {"<int>4</int><string>ignored</string>", 4},
  };
  for (const Case& c : cases) {
    Result<Value> got = Read(c.xml);
    // Has to be a fatal check, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.xml << ": " << got.error().what();
    EXPECT_EQ(*got, c.want) << c.xml << " gave " << DebugText(*got);
  }
  // Handled outside the table because a NaN compares unequal even to itself.
  Result<Value> nan = Read("<double>nan</double>");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->get_if<double>()));
}

TEST(ParseValue, RefusesWithItsReason) {
  // A boolean is read as a number and then matched against 0 and 1: 2 is a number but no boolean,
  // 8 is already out of range, and the word true is no number. A hex double needs its exponent, so
  // 0x1 fails where 0x1p-2 reads. Leading space is refused inside int and base64, though space
  // around the element itself is skipped.
  struct Case {
    std::string xml;
    std::string error;  // a part of the error text
  } cases[] = {
      {"<int> 5</int>", "invalid syntax"},
      {"<int>2147483648</int>", "value out of range"},
      {"<int>_1</int>", "invalid syntax"},
      {"<int>1__0</int>", "invalid syntax"},
      {"<int>0x</int>", "invalid syntax"},
      {"<int></int>", "int: Not a CharData"},
      {"<i4><b/></i4>", "int: Not a CharData"},
      {"<boolean>2</boolean>", "Parse error"},
      {"<boolean>true</boolean>", "invalid syntax"},
      {"<boolean>8</boolean>", "value out of range"},
      {"<boolean>0x1</boolean>", "invalid syntax"},
      {"<boolean></boolean>", "boolean: Not a CharData"},
      {"<double>1e400</double>", "value out of range"},
      {"<double>1.5x</double>", "invalid syntax"},
      {"<double>0x1</double>", "invalid syntax"},
      {"<double></double>", "double: Not a CharData"},
      {"<string><int>1</int></string>", "string: parse error"},
      {"<base64> aGkh</base64>", "illegal base64"},
      {"<base64></base64>", "base64: Not a CharData"},
      {"<array><value>1</value></array>", "Element name mismatch"},
      {"<struct><member><name><b/></name></member></struct>", "struct: member name is not text"},
      {"<i8>1</i8>", "Not supported: t.Name.Local = i8"},
      {"<dateTime.iso8601>20240101T00:00:00</dateTime.iso8601>", "Not supported1"},
      {"<!-- note --><int>1</int>", "Invalid data type"},
      {"<?pi data?><int>1</int>", "Invalid data type"},
  };
  for (const Case& c : cases) {
    Result<Value> got = Read(c.xml);
    ASSERT_FALSE(got) << c.xml << " gave " << DebugText(*got);
    EXPECT_NE(got.error().what().find(c.error), std::string::npos) << c.xml << ": " << got.error().what();
  }
}

TEST(ParseValue, StopsAtTheDepthLimitWithoutExhaustingTheStack) {
  // Each level opens three elements, array, data and value, so 100 levels are 300 elements deep
  // before the response wrapper is counted. A limit on raw XML depth has to leave room for that.
  const auto nested = [](int levels) {
    std::string doc;
    for (int i = 0; i < levels; ++i) {
      doc += "<array><data><value>";
    }
    doc += "<int>1</int>";
    for (int i = 0; i < levels; ++i) {
      doc += "</value></data></array>";
    }
    return doc;
  };
  EXPECT_TRUE(Read(nested(kMaxDepth)));
  Result<Value> too_deep = Read(nested(kMaxDepth + 1));
  ASSERT_FALSE(too_deep);
  EXPECT_NE(too_deep.error().what().find("nested deeper"), std::string::npos);
  // A hostile peer's million levels: refused before any tree is built.
  Result<Value> hostile = Read(nested(1000000));
  ASSERT_FALSE(hostile);
  EXPECT_NE(hostile.error().what().find("XML nested deeper"), std::string::npos) << hostile.error().what();
  // Markup that only looks nested does not count.
  std::string flat = "<array><data>";
  // A scan that took the openings in the comment, the CDATA section and the processing instruction
  // for elements would see 3000 unclosed ones after 1000 rounds. The empty value element adds one
  // list entry a round, hence the size of 1000 below.
  for (int i = 0; i < 1000; ++i) {
    flat += "<!-- <a> --><![CDATA[<b>]]><?p <c>?><value/>";
  }
  Result<Value> many = Read(flat + "</data></array>");
  ASSERT_TRUE(many) << many.error().what();
  EXPECT_EQ(many->get_if<List>()->size(), 1000u);
  // The attribute values hold characters that end a tag; inside quotes they must not end it.
  Result<Value> quoted = Read("<int a=\"/>\" b='>'>1</int>");
  ASSERT_TRUE(quoted) << quoted.error().what();
  EXPECT_EQ(*quoted, Value(1));
}

TEST(ParseResponse, ReadsTheFirstParameterAndFaults) {
  // The second parameter, 2, is dropped without an error.
  Result<ParsedResponse> two = parseResponse(
      "<methodResponse><params><param><value><int>1</int></value></param>"
      "<param><value><int>2</int></value></param></params></methodResponse>");
  ASSERT_TRUE(two) << two.error().what();
  EXPECT_TRUE(two->ok);
  EXPECT_EQ(two->value, Value(1));

  // The line feeds and indentation between the elements are skipped, and the fault's value is
  // handed over as the struct it is.
  Result<ParsedResponse> fault = parseResponse(
      "<?xml version=\"1.0\"?>\n<methodResponse>\n <fault>\n  <value><struct>"
      "<member><name>faultCode</name><value><int>4</int></value></member>"
      "<member><name>faultString</name><value><string>bad</string></value></member>"
      "</struct></value>\n </fault>\n</methodResponse>\n");
  ASSERT_TRUE(fault) << fault.error().what();
  EXPECT_FALSE(fault->ok);
  EXPECT_EQ(fault->value, Value(Struct{{"faultCode", 4}, {"faultString", "bad"}}));

  // A params element with no param gives EOF, while a document cut off before its closing tags,
  // like an empty one, is a syntax error.
  struct Case {
    std::string doc, error;
  } failures[] = {
      {"<methodResponse><other/></methodResponse>", "Missing end element."},
      {"<methodResponse><params></params></methodResponse>", "EOF"},
      {"<response/>", "Element name mismatch"},
      {"<methodResponse><params><param><value><int>1</int></value>", "XML syntax error"},
      {"", "XML syntax error"},
  };
  for (const Case& c : failures) {
    Result<ParsedResponse> r = parseResponse(c.doc);
    ASSERT_FALSE(r) << c.doc;
    EXPECT_NE(r.error().what().find(c.error), std::string::npos) << c.doc << ": " << r.error().what();
  }
}

TEST(ParseRequest, TakesTheMethodNameAsSentAndEveryArgument) {
  // The space before getPid is part of the name that comes back. Handler::Answer looks a name up
  // exactly as it stands, so this one would not match a method registered as getPid.
  Result<ParsedRequest> r = parseRequest(
      "<?xml version=\"1.0\"?>\n<methodCall>\n<methodName> getPid</methodName>\n<params>\n"
      "<param><value><string>/caller</string></value></param>\n<param><value><array><data>"
      "<value>a</value></data></array></value></param>\n</params>\n</methodCall>\n");
  ASSERT_TRUE(r) << r.error().what();
  EXPECT_EQ(r->method, " getPid");
  EXPECT_EQ(r->args, (List{"/caller", List{"a"}}));

  // An empty params element means no arguments; leaving the element out altogether is refused, as
  // checked below.
  Result<ParsedRequest> none = parseRequest("<methodCall><methodName>m</methodName><params/></methodCall>");
  ASSERT_TRUE(none) << none.error().what();
  EXPECT_TRUE(none->args.empty());

  EXPECT_FALSE(parseRequest("<methodCall><methodName><b/></methodName><params/></methodCall>"));
  EXPECT_FALSE(parseRequest("<methodCall><methodName>m</methodName></methodCall>"));
  EXPECT_FALSE(parseRequest("<methodCall><methodName>m</methodName><params><param><value><i8>1</i8>"
                            "</value></param></params></methodCall>"));
}

TEST(RoundTrip, WrittenValuesReadBackAsTheirDocumentKinds) {
  // The bytes 0 and 255 could not stand in XML text as they are, so they go through base64 both
  // ways.
  const Value written =
      List{std::int64_t{-3}, true, 2.5, "t\te\"x<t>&", Bytes{0, 255}, Struct{{"k", List{}}, {"n", Value()}}};
  std::string doc;
  ASSERT_TRUE(emitResponse(doc, written));
  Result<ParsedResponse> back = parseResponse(doc);
  ASSERT_TRUE(back) << back.error().what();
  // Integers come back 32 bits wide and a null value as the empty text.
  EXPECT_EQ(back->value, Value(List{-3, true, 2.5, "t\te\"x<t>&", Bytes{0, 255}, Struct{{"k", List{}}, {"n", ""}}}));
}

}  // namespace
}  // namespace tarvo::xmlrpc
