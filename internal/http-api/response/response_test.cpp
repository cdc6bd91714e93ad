/*
 * Checks how a body and its "Content-Type" header become a record, and what the record gives as
 * JSON, CBOR and raw bytes. NewHTTPResponse is asked first for the media type, then for the
 * encodings called directly, and last for the same encodings through a payload and its codecs. The
 * two routes differ for JSON: the direct call returns labelled JSON unchecked, while the codec
 * compacts, escapes or refuses it. Each test runs a table and names the failing row in its
 * message.
 */
#include "internal/http-api/response/response.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::http_api::response {
namespace {

using namespace std::string_literals;

http::Header ContentType(const std::string& value) {
  http::Header h;
  h.Add("Content-Type", value);
  return h;
}

// Builds the expected CBOR byte string with a one byte head: 0x40 plus the length, so "[1,2]" gets
// 0x45. That head can hold lengths up to 23 only; a longer body in a table needs its head written
// out, as in the test of long bodies.
std::string ByteString(const std::string& body) { return std::string(1, static_cast<char>(0x40 + body.size())) + body; }

TEST(HTTPResponse, MediaTypeFromTheFirstContentType) {
  struct Case {
    std::string name;
    http::Header header;
    std::string want;
  };
  // The two names differ in case but count as the same header, so the value added first wins and
  // "application/json" is not looked at.
  http::Header two;
  two.Add("content-type", "Text/HTML; charset=utf-8");
  two.Add("Content-Type", "application/json");
  const std::vector<Case> cases = {
      {"plain", ContentType("application/json"), "application/json"},
      {"parameters and case", ContentType(" Application/JSON ; charset=utf-8"), "application/json"},
      {"the first of two", two, "text/html"},
      {"none", http::Header{}, ""},
      {"empty", ContentType(""), ""},
      {"no token", ContentType("/json"), ""},
      {"junk after the type", ContentType("text/plain junk"), ""},
      {"malformed parameter keeps the type", ContentType("text/plain; charset"), "text/plain"},
      {"unclosed quote keeps the type", ContentType("text/plain; a=\"x"), "text/plain"},
      {"a parameter twice", ContentType("text/plain; a=1; A=2"), ""},
      {"a bare type", ContentType("text"), "text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewHTTPResponse(c.header, "")->mediatype(), c.want) << c.name;
  }
}

TEST(HTTPResponse, EncodingsByMediaTypeAndBody) {
  struct Case {
    std::string name;
    std::string content_type;  // empty: no header
    std::string body;
    std::string json;  // MarshalJSON
    std::string cbor;  // MarshalCBOR
  };
  // The s suffix keeps the zero byte; without it the literal would end after four bytes and the
  // base64 text would be shorter.
  const std::string jpeg = "\xff\xd8\xff\xe0\x00\x10JFIF"s;
  // A text body is quoted twice: hi becomes the JSON literal "hi", and that literal is then the
  // content of a JSON string, so a reader decodes twice to get the body back. The raw encoding is
  // compared with the body in every row, even where JSON drops the invalid byte.
  const std::vector<Case> cases = {
      {"JSON labelled", "application/json; charset=utf-8", "[1,2]", "[1,2]", ByteString("[1,2]")},
      {"JSON label, not checked", "application/json", "{oops", "{oops", ByteString("{oops")},
      {"JSON before text", "text/plain", "[1, 2]", "[1, 2]", ByteString("[1, 2]")},
      {"text as a quoted literal", "text/plain", "hi", R"("\"hi\"")", ByteString("hi")},
      {"invalid UTF-8 dropped", "text/plain", "a\xff" "b", R"("\"ab\"")", ByteString("a\xff" "b")},
      {"line end escaped in the literal", "text/csv", "a,b\n", R"("\"a,b\\n\"")", ByteString("a,b\n")},
      {"JSON string escapes", "text/html", "<a href=\"x\">&</a>\t",
       R"("\"\u003ca href=\\\"x\\\"\u003e\u0026\u003c/a\u003e\\t\"")", ByteString("<a href=\"x\">&</a>\t")},
      {"image as base64", "image/jpeg", jpeg, R"("/9j/4AAQSkZJRg==")", ByteString(jpeg)},
      {"no type, a JSON number", "", "42", "42", ByteString("42")},
      {"CBOR labelled, not checked", "application/cbor", "\xff", R"("/w==")", "\xff"},
      {"one CBOR item", "application/octet-stream", "\x83\x01\x02\x03", R"("gwECAw==")", "\x83\x01\x02\x03"},
      {"empty body", "", "", R"("")", "\x40"},
  };
  for (const auto& c : cases) {
    http::Header h;
    if (!c.content_type.empty()) {
      h.Add("Content-Type", c.content_type);
    }
    auto r = NewHTTPResponse(h, c.body);
    EXPECT_EQ(r->MarshalJSON().value(), c.json) << c.name;
    EXPECT_EQ(r->MarshalCBOR().value(), c.cbor) << c.name;
    EXPECT_EQ(r->MarshalRaw().value(), c.body) << c.name;
  }
}

TEST(HTTPResponse, LongBodiesGetLongByteStringHeads) {
  struct Case {
    std::size_t size;
    std::string head;
  };
  // The head grows with the length: 23 still fits in the first byte (0x57), 24 takes one more
  // byte, 256 takes two and 70000, which is 0x00011170, takes four. Heads with zero bytes need the
  // s suffix.
  const std::vector<Case> cases = {
      {23, "\x57"}, {24, "\x58\x18"}, {255, "\x58\xff"}, {256, "\x59\x01\x00"s}, {70000, "\x5a\x00\x01\x11\x70"s}};
  for (const auto& c : cases) {
    // The letter x is 0x78, itself a CBOR head for a text with a one byte length, so 122 of them
    // would form one complete CBOR item. None of the sizes above does.
    const std::string body(c.size, 'x');
    auto cbor = NewHTTPResponse(http::Header{}, body)->MarshalCBOR().value();
    EXPECT_EQ(cbor.substr(0, c.head.size()), c.head) << c.size;
    EXPECT_EQ(cbor.size(), c.head.size() + c.size) << c.size;
  }
}

TEST(HTTPResponse, ThePayloadCodecsAskTheRecord) {
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string json;  // empty: no JSON encoding
    std::string cbor;
  };
  const std::vector<Case> cases = {
      {"JSON compacted", "application/json", "{ \"a\" : [1, 2] }", R"({"a":[1,2]})", ByteString("{ \"a\" : [1, 2] }")},
      {"JSON escapes", "application/json", "[\"<&>\xe2\x80\xa8\"]", R"(["\u003c\u0026\u003e\u2028"])",
       ByteString("[\"<&>\xe2\x80\xa8\"]")},
      {"labelled JSON that is not", "application/json", "{oops", "", ByteString("{oops")},
      {"text", "text/plain", "hi", R"("\"hi\"")", ByteString("hi")},
  };
  for (const auto& c : cases) {
    auto payload = types::NewValuePayload(
        std::shared_ptr<const types::PayloadObject>(NewHTTPResponse(ContentType(c.content_type), c.body)));
    auto json = payload->Bytes(types::JSONPayloadCodec);
    if (c.json.empty()) {
      EXPECT_FALSE(json.has_value()) << c.name;
    } else {
      // Must stop the test here, since reading the value of a failed result below is undefined.
      ASSERT_TRUE(json.has_value()) << c.name << ": " << json.error().message();
      EXPECT_EQ(*json, c.json) << c.name;
    }
    auto cbor = payload->Bytes(types::CBORPayloadCodec);
    ASSERT_TRUE(cbor.has_value()) << c.name;
    EXPECT_EQ(*cbor, c.cbor) << c.name;
    EXPECT_EQ(payload->Bytes(types::RawPayloadCodec).value(), c.body) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::http_api::response
