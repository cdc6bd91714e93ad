/*
 * Checks how API documents are read and how the version 2 and version 3 models are built from
 * them. Each test makes its own text, in JSON or YAML, and shares no state with the others. The
 * text is parsed into an ordered tree with inner references already replaced, and the Document
 * tests compare parts of that tree, the warnings or the failure message. The Model tests pass the
 * parsed document on to BuildV2 or BuildV3 and look at Errors, and some then read the parts of
 * Model.
 */
#include "internal/http-api/openapi/document.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/http-api/openapi/model.h"

namespace tarvo::http_api::openapi {
namespace {

// A failed parse is recorded with its message but does not stop the test: the caller goes on with
// an empty Document, whose Root is null. Tests that expect a failure call Parse themselves.
Document MustParse(const std::string& text) {
  auto doc = Parse(text);
  EXPECT_TRUE(doc.has_value()) << (doc ? "" : doc.error().message());
  return doc ? std::move(*doc) : Document{};
}

TEST(Document, ResolvesReferencesInsideTheDocumentInPlace) {
  // The schema is reached through a chain: it names Alias, Alias names "a~1b~0c", which decodes to
  // the key "a/b~c", and that one names N. "list/0" covers a pointer token used as an array index.
  const Document doc = MustParse(R"({
    "swagger": "2.0",
    "paths": {"/a": {"get": {"responses": {"200": {"schema": {"$ref": "#/definitions/Alias"}}}}}},
    "definitions": {
      "Alias": {"$ref": "#/definitions/a~1b~0c"},
      "a/b~c": {"type": "object", "properties": {"n": {"$ref": "#/definitions/N"}}},
      "N": {"type": "integer"},
      "List": {"type": "array", "items": {"$ref": "#/definitions/list/0"}},
      "list": [{"type": "string"}]
    }})");
  const Tree want = Tree::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})");
  EXPECT_EQ(doc.Root["paths"]["/a"]["get"]["responses"]["200"]["schema"], want);
  EXPECT_EQ(doc.Root["definitions"]["Alias"], want);
  EXPECT_EQ(doc.Root["definitions"]["List"]["items"], Tree::parse(R"({"type":"string"})"));
  EXPECT_TRUE(doc.Warnings.empty());
}

TEST(Document, LeavesOuterMissingAndCircularReferencesAsTheyStand) {
  const Document doc = MustParse(R"({
    "openapi": "3.0.3",
    "paths": {"/tree": {"get": {"responses": {"200": {"content": {"application/json": {
      "schema": {"$ref": "#/components/schemas/Node"}}}}}}}},
    "components": {"schemas": {
      "Node": {"type": "object", "properties": {
        "parent": {"$ref": "#/components/schemas/Node"},
        "up": {"$ref": "#/components/schemas/Up"},
        "remote": {"$ref": "https://schemas.example/x.json"},
        "file": {"$ref": "common.yaml#/X"},
        "gone": {"$ref": "#/components/schemas/Gone"}}},
      "Up": {"type": "object", "properties": {"node": {"$ref": "#/components/schemas/Node"}}}
    }}})");
  const Tree& schema = doc.Root["paths"]["/tree"]["get"]["responses"]["200"]["content"]["application/json"]["schema"];
  const Tree& props = schema["properties"];
  EXPECT_EQ(schema["type"], "object");
  // A reference back into the schema being resolved stays, directly and
  // through another schema.
  EXPECT_EQ(props["parent"], Tree::parse(R"({"$ref":"#/components/schemas/Node"})"));
  // Here the copy has gone from Node into Up, so the current place is under Up and no longer under
  // Node. The reference stays because Node's place is still among the outer ones being copied.
  EXPECT_EQ(props["up"]["properties"]["node"], Tree::parse(R"({"$ref":"#/components/schemas/Node"})"));
  EXPECT_EQ(props["remote"], Tree::parse(R"({"$ref":"https://schemas.example/x.json"})"));
  EXPECT_EQ(props["file"], Tree::parse(R"({"$ref":"common.yaml#/X"})"));
  EXPECT_EQ(props["gone"], Tree::parse(R"({"$ref":"#/components/schemas/Gone"})"));
  // The in-place copy under components has the same inner reference.
  EXPECT_EQ(doc.Root["components"]["schemas"]["Node"]["properties"]["parent"], props["parent"]);
  // The same unresolved reference is met more than once, below the path and again below
  // components, so the texts are searched for and the warnings are not counted.
  bool remote = false, file = false, gone = false;
  for (const auto& w : doc.Warnings) {
    remote |= w.find("https://schemas.example/x.json") != std::string::npos;
    file |= w.find("common.yaml#/X") != std::string::npos;
    gone |= w.find("#/components/schemas/Gone") != std::string::npos;
    // A circular reference stays without a warning. The closing quote in the searched text ends
    // the name, so only a warning about Node itself would match.
    EXPECT_EQ(w.find("#/components/schemas/Node'"), std::string::npos) << w;
  }
  EXPECT_TRUE(remote && file && gone);
}

TEST(Document, YamlKeepsOrderAndTypesScalarsByTheCoreSchema) {
  const Document doc = MustParse(R"(
openapi: 3.1.0
paths:
  /z: {}
  /a: {}
  /m: {}
x:
  quoted: "200"
  int: 200
  neg: -7
  float: 1.5e3
  yes: true
  nothing: ~
  empty:
  word: yes
  hex: 0x1F
  time: 12:30
)");
  std::vector<std::string> order;
  for (auto it = doc.Root["paths"].begin(); it != doc.Root["paths"].end(); ++it) {
    order.push_back(it.key());
  }
  // A map sorted by key would give /a, /m, /z here.
  EXPECT_EQ(order, (std::vector<std::string>{"/z", "/a", "/m"}));
  const Tree& x = doc.Root["x"];
  EXPECT_EQ(x["quoted"], "200");
  EXPECT_EQ(x["int"], 200);
  EXPECT_EQ(x["neg"], -7);
  EXPECT_EQ(x["float"], 1500.0);
  EXPECT_EQ(x["yes"], true);
  EXPECT_TRUE(x["nothing"].is_null());
  EXPECT_TRUE(x["empty"].is_null());
  EXPECT_EQ(x["word"], "yes");  // YAML 1.1's booleans are text in 1.2
  // 0x1F is read in base 16: 1 * 16 + 15 = 31.
  EXPECT_EQ(x["hex"], 31);
  // The number scan takes the digits 12 and stops at the colon. As it has not reached the end of
  // the text, the whole scalar stays text.
  EXPECT_EQ(x["time"], "12:30");
  // The version needs no quotes here because its second dot keeps it from being a number. A plain
  // 3.1 would become a floating-point value, which does not count as version text.
  EXPECT_EQ(VersionText(doc), "3.1.0");
}

TEST(Document, RefusesWhatIsNoDocumentOrTooBig) {
  // The brackets balance in both deep texts, so depth is the only ground for refusing them.
  std::string deep_json = R"({"openapi":"3.0.0","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  std::string deep_yaml = "openapi: 3.0.0\nx: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  // Each list holds nine of the one before: 9^10 nodes once written out.
  std::string aliases = "openapi: 3.0.0\na0: &a0 [x, x, x, x, x, x, x, x, x]\n";
  // Counted as written out, a0 has 10 nodes (the list and nine scalars), a1 has 1 + 9 * 10 = 91,
  // and a6 is the first past 1,000,000 with 5,380,840. The text itself stays tiny, since each line
  // only names the anchor before it.
  for (int i = 1; i <= 10; ++i) {
    aliases += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 9; ++k) {
      aliases += (k ? ", *a" : "*a") + std::to_string(i - 1);
    }
    aliases += "]\n";
  }
  // References that fan out: each definition names the one below twice.
  std::string fan = R"({"swagger":"2.0","definitions":{"d0":{"type":"string"})";
  // Without a bound, d20 alone would hold 2^20 = 1,048,576 copies of d0. The chain of at most 40
  // references stays below the limit of 64, so it is the node count that must stop the copying.
  for (int i = 1; i <= 40; ++i) {
    fan += ",\"d" + std::to_string(i) + "\":{\"allOf\":[{\"$ref\":\"#/definitions/d" + std::to_string(i - 1) +
           "\"},{\"$ref\":\"#/definitions/d" + std::to_string(i - 1) + "\"}]}";
  }
  fan += "}}";
  std::string wide_json = R"({"openapi":"3.0.0","x":[0)";
  // The list gets 1,000,001 zeros, and the root, the version and the list itself bring the tree to
  // 1,000,004 nodes. It is nested only two deep, so the depth check lets it through to the tree
  // builder.
  for (std::size_t i = 0; i < kMaxNodes; ++i) {
    wide_json += ",0";
  }
  wide_json += "]}";
  struct Case {
    std::string name;
    std::string text;
    // Only a part of the message has to match, because the JSON and YAML parsers put their own
    // details around these words.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"deep JSON", deep_json, "document nested too deeply"},
      {"many JSON nodes", wide_json, "document too large"},
      {"deep YAML", deep_yaml, "document nested too deeply"},
      {"YAML aliases", aliases, "document too large"},
      {"references", fan, "document too large"},
      {"no version", R"({"info": {}})", "not an OpenAPI document: no 'swagger' or 'openapi' version text"},
      {"a list", "[1, 2]", "not an OpenAPI document: the document is not an object"},
      {"bad JSON", R"({"openapi": )", "parse error"},
      {"bad YAML", "openapi: [3.0\n", "end of sequence"},
  };
  for (const auto& c : cases) {
    auto doc = Parse(c.text);
    // This must end the test on failure, since the next line reads error(), which exists only when
    // parsing failed.
    ASSERT_FALSE(doc.has_value()) << c.name;
    EXPECT_NE(doc.error().message().find(c.error), std::string::npos) << c.name << ": " << doc.error().message();
  }
  // An object given inline need not name its version.
  auto inline_object = ParseWithoutTypeCheck(R"({"paths": {}})");
  ASSERT_TRUE(inline_object.has_value());
  EXPECT_EQ(VersionText(*inline_object), "");
}

TEST(Model, EachVersionBuildsOnlyItsOwnModel) {
  const Document v2 = MustParse(R"({"swagger": "2.0", "paths": {}})");
  const Document v3 = MustParse(R"({"openapi": "3.0.3", "paths": {}})");
  EXPECT_TRUE(BuildV2(v2).Errors.empty());
  EXPECT_FALSE(BuildV3(v2).Errors.empty());
  EXPECT_TRUE(BuildV3(v3).Errors.empty());
  EXPECT_FALSE(BuildV2(v3).Errors.empty());
  // Parse accepts this document, as it only asks that the version be a text and does not look at
  // its value. Refusing major version 2 under "openapi" is left to BuildV3.
  const Document wrong_major = MustParse(R"({"openapi": "2.0", "paths": {}})");
  EXPECT_FALSE(BuildV3(wrong_major).Errors.empty());
}

TEST(Model, StructuralFaultsAreErrors) {
  struct Case {
    std::string name;
    std::string doc;
    std::string error;  // empty: builds
  };
  // The last two cases must build: a schema that is not an object is no error, and "GET" in upper
  // case is not taken for an operation, or its text value would be reported as it is for "get".
  const std::vector<Case> cases = {
      {"paths a list", R"({"openapi":"3.0.0","paths":[]})", "'paths' is not an object"},
      {"operation a text", R"({"openapi":"3.0.0","paths":{"/a":{"get":"x"}}})", "operation get '/a' is not an object"},
      {"no in", R"({"openapi":"3.0.0","paths":{"/a":{"get":{"parameters":[{"name":"n"}]}}}})", "has no 'in' or no 'name'"},
      {"no name", R"({"openapi":"3.0.0","paths":{"/a":{"parameters":[{"in":"query"}]}}})", "has no 'in' or no 'name'"},
      {"schema a text", R"({"openapi":"3.0.0","paths":{"/a":{"get":{"parameters":[{"in":"query","name":"n","schema":"int"}]}}}})", ""},
      {"upper-case method", R"({"openapi":"3.0.0","paths":{"/a":{"GET":"x"}}})", ""},
  };
  for (const auto& c : cases) {
    auto doc = ParseWithoutTypeCheck(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.name;
    auto built = BuildV3(*doc);
    if (c.error.empty()) {
      EXPECT_TRUE(built.Errors.empty()) << c.name;
    } else {
      // One fault must give exactly one error, and the check has to stop the test before Errors[0]
      // is read from an empty list.
      ASSERT_EQ(built.Errors.size(), 1u) << c.name;
      EXPECT_NE(built.Errors[0].find(c.error), std::string::npos) << c.name << ": " << built.Errors[0];
    }
  }
}

TEST(Model, KeepsDocumentOrderAndTheOperationsParts) {
  const Document doc = MustParse(R"(
openapi: 3.0.3
servers: [{url: "http://h/api"}, {url: "http://{x}/", variables: {x: {default: h}}}]
paths:
  /b:
    servers: [{url: /b}]
    post:
      security: [{second: [], first: [scope]}]
      requestBody: {content: {text/plain: {schema: {type: string}}, application/json: {}}}
      responses: {"404": {description: x}, "200": {description: y, content: {application/json: {schema: {type: integer}}}}}
    get:
      parameters: [{in: query, name: q, schema: "bad"}]
  /a: {trace: {}}
components:
  securitySchemes:
    second: {type: apiKey, in: header, name: X}
    first: {type: http, scheme: basic}
)");
  auto built = BuildV3(doc);
  ASSERT_TRUE(built.Errors.empty());
  const V3Model& m = built.Model;
  ASSERT_EQ(m.Paths.size(), 2u);
  EXPECT_EQ(m.Paths[0].first, "/b");
  ASSERT_EQ(m.Servers.size(), 2u);
  EXPECT_FALSE(m.Servers[0].HasVariables);
  EXPECT_TRUE(m.Servers[1].HasVariables);
  const PathItem& b = m.Paths[0].second;
  ASSERT_EQ(b.Operations.size(), 2u);
  // The document writes post before get, so this order does not come from the text.
  EXPECT_EQ(b.Operations[0].first, "get");  // methods in their fixed order
  EXPECT_EQ(b.Operations[1].first, "post");
  EXPECT_EQ(b.Servers[0].URL, "/b");
  const Operation& post = b.Operations[1].second;
  ASSERT_EQ(post.Security.size(), 1u);
  // Within one security requirement the schemes keep the document's order, each paired with its
  // list of scopes.
  EXPECT_EQ(post.Security[0][0].first, "second");
  EXPECT_EQ(post.Security[0][1].second, std::vector<std::string>{"scope"});
  ASSERT_TRUE(post.Body.has_value());
  EXPECT_EQ(post.Body->Content[0].first, "text/plain");
  // An empty media type object keeps its entry but has no schema, which differs from a missing
  // entry.
  EXPECT_FALSE(post.Body->Content[1].second.Schema.has_value());
  // Responses follow the document, with 404 before 200, and are not sorted by status.
  EXPECT_EQ(post.Responses[0].first, "404");
  EXPECT_EQ(*post.Responses[1].second.Content[0].second.Schema, Tree::parse(R"({"type":"integer"})"));
  // A schema of the wrong type is lost; the parameter stays.
  const Operation& get = b.Operations[0].second;
  ASSERT_EQ(get.Parameters.size(), 1u);
  EXPECT_FALSE(get.Parameters[0].Schema.has_value());
  EXPECT_EQ(m.Paths[1].second.Operations[0].first, "trace");
  EXPECT_EQ(m.SecuritySchemes[0].first, "second");
  EXPECT_EQ(m.SecuritySchemes[0].second.Name, "X");
  EXPECT_EQ(m.SecuritySchemes[1].second.Type, "http");
  // Swagger 2.0 has no "trace".
  auto v2 = BuildV2(MustParse(R"({"swagger":"2.0","paths":{"/a":{"trace":{},"get":{"schemes":["https"]}}}})"));
  // The trace entry is left out altogether, so get is the only operation and stands at index 0.
  ASSERT_EQ(v2.Model.Paths[0].second.Operations.size(), 1u);
  EXPECT_EQ(v2.Model.Paths[0].second.Operations[0].second.Schemes, std::vector<std::string>{"https"});
}

// An alias stands for a copy of its anchor's node wherever it appears; the
// bounds hold for the document as written out.
TEST(Document, YamlAliasesAreWrittenOutAndBoundedWhereTheyStand) {
  // The base map counts as 4 nodes (map, list and two numbers) where it is defined and again at
  // each of its three aliases, which makes 20 for the whole tree.
  const Document doc = MustParse("openapi: 3.0.0\nbase: &b {k: [1, 2]}\nuses: [*b, {inner: *b}, *b]\n");
  const Tree base = Tree::parse(R"({"k": [1, 2]})");
  ASSERT_EQ(doc.Root["uses"].size(), 3u) << doc.Root.dump();
  EXPECT_EQ(doc.Root["uses"][0], base);
  EXPECT_EQ(doc.Root["uses"][1]["inner"], base);
  EXPECT_EQ(doc.Root["uses"][2], base);
  // Each anchor a list around the one before: shallow in the text, deeper
  // than the bound once written out, and refused for its depth, not its size.
  std::string chain = "openapi: 3.0.0\na0: &a0 [x]\n";
  // The scalar x below a600 would stand at depth 602. All the lists together come to about 181,500
  // nodes, far below 1,000,000, so the size check cannot be what refuses the text.
  for (int i = 1; i <= 600; ++i) {
    chain += fmt::format("a{}: &a{} [*a{}]\n", i, i, i - 1);
  }
  auto deep = Parse(chain);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("document nested too deeply"), std::string::npos) << deep.error().message();
}

TEST(Document, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
  // Both formats are tried because each has its own reader. The first /a takes slot 0 and /b slot
  // 1; the second /a finds slot 0 again and replaces 1 with 3 there.
  for (const std::string text : {R"({"openapi":"3.0.0","paths":{"/a":1,"/b":2,"/a":3}})",
                                 "openapi: 3.0.0\npaths:\n  /a: 1\n  /b: 2\n  /a: 3\n"}) {
    const Document doc = MustParse(text);
    const Tree& paths = doc.Root["paths"];
    ASSERT_EQ(paths.size(), 2u) << text;
    EXPECT_EQ(paths.begin().key(), "/a") << text;
    EXPECT_EQ(paths["/a"], 3) << text;
    EXPECT_EQ(paths["/b"], 2) << text;
  }
}

TEST(Document, RenderWritesCompactTextInDocumentOrder) {
  EXPECT_EQ(Render(Tree::parse(R"({"z": 1, "a": {"q": "100% <b>"}})")).value(), R"({"z":1,"a":{"q":"100% <b>"}})");
  Tree bad = Tree::object();
  // A lone 0xff byte is never valid UTF-8. The JSON library throws when it writes such a text, and
  // Render turns the exception into a failed result.
  bad["x"] = std::string("\xff");
  EXPECT_FALSE(Render(bad).has_value());
}

}  // namespace
}  // namespace tarvo::http_api::openapi
