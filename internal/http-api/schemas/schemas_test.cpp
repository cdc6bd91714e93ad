/*
 * Pins the schema texts built for requests, service responses and topics, and the warnings that go
 * with them. Op parses a small API document and picks out one operation, which is then handed to
 * the function under test; two cases build the operation by hand to hold text that cannot be
 * rendered. Results are compared as exact text where member order or repeated names matter, and as
 * parsed JSON elsewhere. Logged collects the log entries, so a test can also show that a fallback
 * was silent.
 */
#include "internal/http-api/schemas/schemas.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"

namespace tarvo::http_api::schemas {
namespace {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

// Passed both to the code under test and to the EmptySchema calls that make the expected text, so
// the two can be compared whatever that text is.
const servicehelpers::RootFunc kRoot = [] { return std::string("robot-api"); };

// A logger that writes to memory. The output must stay declared before the logger, because members
// are initialized in that order and the logger's initializer uses it.
struct Logged {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  // Returns the warnings of all calls so far, in order; nothing is cleared between calls. The
  // logger lets debug entries through as well, hence the filter on the level.
  std::vector<json> Warnings() const {
    std::vector<json> w;
    for (auto& e : testing::LogEntries(*out)) {
      if (e.value("level", "") == "warn") {
        w.push_back(e);
      }
    }
    return w;
  }
};

// Returns a copy because the paths it searches are local. A path or method that is not found fails
// the test but still gives an empty operation, as the fatal gtest checks cannot be used in a
// function that returns a value.
openapi::Operation Op(const std::string& doc_text, const std::string& path, const std::string& method) {
  auto doc = openapi::Parse(doc_text);
  EXPECT_TRUE(doc.has_value()) << doc_text;
  const bool v2 = openapi::VersionText(*doc).starts_with("2");
  const auto paths = v2 ? openapi::BuildV2(*doc).Model.Paths : openapi::BuildV3(*doc).Model.Paths;
  const openapi::PathItem* item = openapi::Find(paths, path);
  EXPECT_NE(item, nullptr) << path;
  const openapi::Operation* op = item != nullptr ? openapi::Find(item->Operations, method) : nullptr;
  EXPECT_NE(op, nullptr) << method;
  return op != nullptr ? *op : openapi::Operation{};
}

TEST(RequestSchema, MembersInTheirOrder) {
  // The percent sign in the description has to come out unchanged, since schema texts are copied
  // and not used as a format.
  const std::string got = generateRequestSchema("robots/{id}/arm/{joint}", R"({"type":"number"})", "/robot-api/x",
                                                {{"limit", R"({"type":"integer","description":"at most 100%"})"}});
  EXPECT_EQ(got,
            R"({"$id":"/robot-api/x","$schema":"https://json-schema.org/draft-07/schema#","type":["object"],)"
            R"("properties":{"path":{"type":"object","properties":{"id":{"type":"string"},"joint":{"type":"string"}},)"
            R"("required":["id","joint"]},"query":{"type":"object","properties":{"limit":{"type":"integer",)"
            R"("description":"at most 100%"}}},"headers":{"type":"object"},"body":{"type":"number"}}})");
  // Without a "{" in the path and without query parameters, "path" and "query" are left out
  // altogether rather than written empty.
  const json plain = json::parse(generateRequestSchema("robots/1", R"({"type":"string"})", "/robot-api/y", {}));
  EXPECT_EQ(plain["properties"], json::parse(R"({"headers":{"type":"object"},"body":{"type":"string"}})"));
  EXPECT_FALSE(plain.contains("required"));
  EXPECT_FALSE(plain.contains("additionalProperties"));
}

TEST(RequestSchema, PathParameters) {
  struct Case {
    std::string path;
    std::string want;
  };
  // The repeated name has to be compared as text: parsing would merge the two members into one and
  // hide the repetition. In the last row "x{a}" and "{b}y" are not wholly in braces, so just the
  // empty name of "{}" remains.
  const std::vector<Case> cases = {
      {"robots/1", R"({"type":"object","properties":{}})"},
      {"{a}/x/{b}", R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}},"required":["a","b"]})"},
      {"{a}/{a}", R"({"type":"object","properties":{"a":{"type":"string"},"a":{"type":"string"}},"required":["a","a"]})"},
      {"x{a}/{b}y/{}", R"({"type":"object","properties":{"":{"type":"string"}},"required":[""]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(generatePathParamSchemaSegment(c.path), c.want) << c.path;
  }
}

TEST(BodyAndQuery, ChosenByVersion) {
  // The post operation has two body parameters, of which the last must win with its reference
  // resolved. The parameter "fromPath" belongs to the path and not to an operation.
  const std::string v2 = R"({"swagger":"2.0","paths":{"/r":{
    "parameters":[{"in":"query","name":"fromPath","type":"string"}],
    "post":{"parameters":[
      {"in":"body","name":"a","schema":{"type":"integer"}},
      {"in":"query","name":"q","type":"string"},
      {"in":"body","name":"b","schema":{"$ref":"#/definitions/B"}}]},
    "put":{"parameters":[{"in":"body","name":"a","schema":"wrong"}]},
    "get":{}}},
    "definitions":{"B":{"type":"object","properties":{"x":{"type":"boolean"}}}}})";
  Logged l;
  EXPECT_EQ(BodySchemaV2(l.log, Op(v2, "/r", "post"), "arm", "r"),
            R"({"type":"object","properties":{"x":{"type":"boolean"}}})");
  EXPECT_EQ(BodySchemaV2(l.log, Op(v2, "/r", "get"), "arm", "r"), R"({"type":"string"})");
  // Has to come before the calls below, which do warn. It shows that an operation without a body
  // parameter falls back silently.
  EXPECT_TRUE(l.Warnings().empty());
  // A Swagger 2.0 query parameter has no schema: left out, with the warning.
  EXPECT_TRUE(extractQueryParametersFromOperation(l.log, Op(v2, "/r", "post"), "arm", "r").empty());
  EXPECT_EQ(BodySchemaV2(l.log, Op(v2, "/r", "put"), "arm", "r"), R"({"type":"string"})");
  auto warnings = l.Warnings();
  // One warning is for "q" and one for the malformed body of put. Had "fromPath" been taken in
  // with the operation's own parameters, it would have added a third.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0]["msg"], "failed to marshal query parameter schema for service from API");
  EXPECT_EQ(warnings[1]["msg"], "failed to marshal request schema for service from API");
  EXPECT_EQ(warnings[1]["api"], "arm");
  EXPECT_EQ(warnings[1]["path"], "r");

  // In post, "q" appears twice and the integer schema must replace the string one, "h" is skipped
  // as a header, and "c" has its schema under "content", so it has none of its own and is dropped
  // with a warning. The JSON body is listed second, so it must be found by its type and not by its
  // position.
  const std::string v3 = R"({"openapi":"3.0.3","paths":{"/r":{
    "parameters":[{"in":"query","name":"fromPath","schema":{"type":"string"}}],
    "post":{
      "parameters":[
        {"in":"query","name":"q","schema":{"type":"string","description":"50% <off>"}},
        {"in":"header","name":"h","schema":{"type":"string"}},
        {"in":"query","name":"q","schema":{"type":"integer"}},
        {"in":"query","name":"c","content":{"application/json":{"schema":{"type":"string"}}}}],
      "requestBody":{"content":{"text/plain":{"schema":{"type":"string"}},"application/json":{"schema":{"type":"array"}}}}},
    "put":{
      "parameters":[{"in":"query","name":"p","schema":{"type":"string","description":"100%"}}],
      "requestBody":{"content":{"application/x-www-form-urlencoded":{"schema":{"type":"object"}}}}}}}})";
  Logged l3;
  EXPECT_EQ(BodySchemaV3(l3.log, Op(v3, "/r", "post"), "dock", "r"), R"({"type":"array"})");
  EXPECT_EQ(BodySchemaV3(l3.log, Op(v3, "/r", "put"), "dock", "r"), R"({"type":"string"})");
  EXPECT_EQ(extractQueryParametersFromOperation(l3.log, Op(v3, "/r", "post"), "dock", "r"),
            (QuerySchemas{{"q", R"({"type":"integer"})"}}));
  const auto put_query = extractQueryParametersFromOperation(l3.log, Op(v3, "/r", "put"), "dock", "r");
  EXPECT_EQ(put_query, (QuerySchemas{{"p", R"({"type":"string","description":"100%"})"}}));
  // Takes the extracted text on into a whole request schema, to show that the pieces join into
  // valid JSON.
  const json request = json::parse(generateRequestSchema("r", R"({"type":"string"})", "/robot-api/apis/dock/r/put", put_query));
  EXPECT_EQ(request["properties"]["query"]["properties"]["p"]["description"], "100%");
  // The one warning is for "c". The form body of put, which gives the string schema, adds none.
  ASSERT_EQ(l3.Warnings().size(), 1u);
  EXPECT_EQ(l3.Warnings()[0]["msg"], "failed to marshal query parameter schema for service from API");
}

TEST(ResponseSchema, TheOkResponseWithItsIdentity) {
  // The title "Old" must give way to the schema id, and "z" before "a" shows the sorting. The put
  // operation has a schema, but under "201", which the response functions do not look at.
  const std::string v2 = R"({"swagger":"2.0","paths":{"/r":{
    "get":{"responses":{"200":{"description":"x","schema":{"type":"object","title":"Old","properties":{"z":{},"a":{}}}}}},
    "put":{"responses":{"201":{"description":"x","schema":{"type":"object"}}}},
    "post":{"responses":{"200":{"description":"x","schema":{"type":"string","description":"\u00ff"}}}}}}})";
  Logged l;
  const std::string got = ResponseSchemaV2(l.log, Op(v2, "/r", "get"), SchemaUse::kService, "arm", "r",
                                           "/robot-api/apis/arm/r/get", "apis/arm/r/get", kRoot);
  // Compared as text to fix the member order: "$id", "$schema", "properties", "title", "type", and
  // "a" before "z" inside.
  EXPECT_EQ(got,
            R"({"$id":"/robot-api/apis/arm/r/get","$schema":"https://json-schema.org/draft-07/schema#",)"
            R"("properties":{"a":{},"z":{}},"title":"/robot-api/apis/arm/r/get","type":"object"})");
  EXPECT_EQ(ResponseSchemaV2(l.log, Op(v2, "/r", "put"), SchemaUse::kTopic, "arm", "r", "/robot-api/apis/arm/r",
                             "apis/arm/r", kRoot),
            servicehelpers::EmptySchema("apis/arm/r", kRoot));
  EXPECT_TRUE(l.Warnings().empty());

  // Any schema object gets the identity; its own members stay.
  EXPECT_EQ(json::parse(ResponseSchemaV2(l.log, Op(v2, "/r", "post"), SchemaUse::kTopic, "arm", "r", "/i", "n", kRoot)),
            json::parse(R"({"$id":"/i","$schema":"https://json-schema.org/draft-07/schema#","title":"/i","description":"\u00ff","type":"string"})"));
  // An array schema gets through because the schema itself is still a JSON object. A "200" with
  // just a plain text type counts as having no schema.
  const std::string v3 = R"({"openapi":"3.0.3","paths":{"/r":{
    "get":{"responses":{"200":{"description":"x","content":{"application/json":{"schema":{"type":"array"}}}}}},
    "put":{"responses":{"200":{"description":"x","content":{"text/plain":{"schema":{"type":"string"}}}}}}}}})";
  Logged l3;
  EXPECT_EQ(json::parse(ResponseSchemaV3(l3.log, Op(v3, "/r", "get"), "dock", "r", "/i", "n", kRoot))["type"], "array");
  EXPECT_EQ(ResponseSchemaV3(l3.log, Op(v3, "/r", "put"), "dock", "r", "/i", "n", kRoot),
            servicehelpers::EmptySchema("n", kRoot));
}

TEST(ResponseSchema, ARenderingFailureLeavesTheIdentity) {
  // A YAML text that is not UTF-8 has no JSON form.
  Logged l;
  // Built without a document, so the bad byte reaches the renderer directly; 0xff occurs nowhere
  // in valid UTF-8.
  openapi::Operation op;
  openapi::Response resp;
  resp.Schema = openapi::Tree::object({{"description", std::string("\xff")}});
  op.Responses.emplace_back("200", std::move(resp));
  const std::string got = ResponseSchemaV2(l.log, op, SchemaUse::kTopic, "arm", "r", "/i", "n", kRoot);
  // Differs from the empty schema given when there is no schema at all: here one was present, so
  // its identity is kept on an otherwise empty object.
  EXPECT_EQ(got, R"({"$id":"/i","$schema":"https://json-schema.org/draft-07/schema#","title":"/i"})");
  const auto w = l.Warnings();
  // One failure gives two warnings, first for the rendering and then for parsing the empty text it
  // left. Both have the wording for topics, chosen by the use passed in.
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0]["msg"], "failed to marshal response schema for telemetry topic from API");
  EXPECT_EQ(w[1]["msg"], "failed to unmarshal response schema for telemetry topic from API");
  EXPECT_EQ(w[1]["path"], "r");
}

TEST(TopicSchema, TheLastUsableCodeWins) {
  // In "/events" the "202" has neither of the two accepted types, so the result of "200" must
  // survive it. In "/jsonfirst" the JSON entry without a schema keeps the event stream from being
  // tried. In "/none" the codes "204" and "404" are not among those consulted, though "404" has a
  // schema.
  const std::string v3 = R"({"openapi":"3.0.3","paths":{
    "/both":{"get":{"responses":{
      "200":{"description":"x","content":{"application/json":{"schema":{"type":"integer"}}}},
      "201":{"description":"x","content":{"application/json":{"schema":{"type":"string"}}}}}}},
    "/events":{"get":{"responses":{
      "200":{"description":"x","content":{"text/event-stream":{"schema":{"type":"object"}}}},
      "202":{"description":"x","content":{"text/plain":{"schema":{"type":"string"}}}}}}},
    "/jsonfirst":{"get":{"responses":{
      "200":{"description":"x","content":{"application/json":{},"text/event-stream":{"schema":{"type":"object"}}}}}}},
    "/none":{"get":{"responses":{"204":{"description":"x"},"404":{"description":"x","content":{"application/json":{"schema":{}}}}}}}}})";
  struct Case {
    std::string path;
    std::string want_type;  // empty: the fallback
  };
  const std::vector<Case> cases = {{"/both", "string"}, {"/events", "object"}, {"/jsonfirst", ""}, {"/none", ""}};
  for (const auto& c : cases) {
    Logged l;
    // The fallback text is not JSON, so getting it back unchanged shows that it is neither parsed
    // nor given an identity.
    const std::string got = generateTopicSchema(l.log, "/robot-api/t", Op(v3, c.path, "get"), "FALLBACK");
    if (c.want_type.empty()) {
      EXPECT_EQ(got, "FALLBACK") << c.path;
      continue;
    }
    const json schema = json::parse(got);
    EXPECT_EQ(schema["type"], c.want_type) << c.path;
    EXPECT_EQ(schema["$id"], "/robot-api/t") << c.path;
    EXPECT_EQ(schema["title"], "/robot-api/t") << c.path;
  }
  Logged bad;
  openapi::Operation op;
  openapi::Response resp;
  // Sits under "201" with no other response, so there is no earlier result to keep and the
  // fallback is due.
  resp.Content.emplace_back("application/json", openapi::MediaType{openapi::Tree::object({{"x", std::string("\xff")}})});
  op.Responses.emplace_back("201", std::move(resp));
  EXPECT_EQ(generateTopicSchema(bad.log, "/t", op, "FALLBACK"), "FALLBACK");
  const auto w = bad.Warnings();
  // Just one warning here, unlike for a service response: after a failed rendering the loop moves
  // on to the next code and does not try to parse.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["msg"], "failed to marshal response schema from API");
  EXPECT_EQ(w[0]["topicName"], "/t");
  EXPECT_EQ(w[0]["contentType"], "application/json");
}

}  // namespace
}  // namespace tarvo::http_api::schemas
