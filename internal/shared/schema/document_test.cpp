#include "internal/shared/schema/document.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib/core/channel.h"
#include "internal/shared/schema/schema_test_util.h"

namespace tarvo::schema {
namespace {

using Json = nlohmann::json;

using testing::Doc;
using testing::kNaN;

class SchemaDocumentTest : public ::testing::Test {
 protected:
  std::shared_ptr<types::ComponentName> camera_ = types::NewComponentName("video-file", "camera");
};

TEST_F(SchemaDocumentTest, Domains) {
  const auto object = JsonObject().WithProperty("level", JsonNum());
  struct Case {
    const char* name;
    SchemaDocumentPtr doc;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"telemetry", NewTelemetrySchema(*camera_, "status", JsonNil()),
       R"({"$id":"/camera/status",@S,"hidden":false,"type":"null"})"},
      {"request", NewServiceRequestSchema(*camera_, "zoom", object),
       R"({"$id":"/camera/zoom",@S,"hidden":false,"properties":{"level":{"default":0,"type":"number"}},"type":"object"})"},
      {"hidden request", NewHiddenServiceRequestSchema(*camera_, "zoom", JsonNil()),
       R"({"$id":"/camera/zoom",@S,"hidden":true,"type":"null"})"},
      {"response", NewServiceResponseSchema(*camera_, "zoom", JsonNil()), R"({"$id":"/camera/zoom",@S,"type":"null"})"},
      {"configuration", NewSchema("credentials", SchemaDomain::ComponentConfig(), JsonObject()),
       R"({"$id":"credentials",@S,"type":"object"})"},
      {"hidden component topic", NewHiddenTelemetrySchema(*camera_, "/debug//state", JsonNil()),
       R"({"$id":"/camera/debug/state",@S,"hidden":true,"type":"null"})"},
      {"hidden telemetry", NewSchema("t", SchemaDomain::Telemetry().Hidden(), JsonNil()),
       R"({"$id":"t",@S,"hidden":true,"type":"null"})"},
      {"the response domain has no flag", NewSchema("r", SchemaDomain::ServiceResponse().Hidden(), JsonNil()),
       R"({"$id":"r",@S,"type":"null"})"},
      {"the configuration domain has no flag", NewSchema("c", SchemaDomain::ComponentConfig().Hidden(), JsonNil()),
       R"({"$id":"c",@S,"type":"null"})"},
      {"hidden keyword", NewTelemetrySchema(*camera_, "s", JsonBool().WithKeyword("hidden", true)),
       R"({"$id":"/camera/s",@S,"default":false,"hidden":true,"type":"boolean"})"},
      {"hidden keyword on a response", NewServiceResponseSchema(*camera_, "s", JsonBool().WithKeyword("hidden", false)),
       R"({"$id":"/camera/s",@S,"default":false,"hidden":false,"type":"boolean"})"},
      {"id keyword", NewServiceResponseSchema(*camera_, "s", EnumStrings({"a"}).WithKeyword("$id", "/x")),
       R"({"$id":"/x",@S,"enum":["a"]})"},
  };
  for (const auto& c : cases) {
    const auto text = c.doc->MarshalJSON();
    ASSERT_TRUE(text.has_value()) << c.name;
    EXPECT_EQ(*text, Doc(c.want)) << c.name;
    EXPECT_EQ(c.doc->Render(), *text) << c.name;
  }
}

TEST_F(SchemaDocumentTest, IdsOfTopicsAndServices) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"status", "/camera/status"}, {"/status", "/camera/status"}, {"status/", "/camera/status"},
      {"/a//b/", "/camera/a/b"},    {"", "/camera"},               {"/", "/camera"},
      {"../x", "/x"},               {"./a/./b/.", "/camera/a/b"}, {"a/../b", "/camera/b"},
      {"../../../x", "/x"},         {"a/..", "/camera"},           {"//a", "/camera/a"},
      {"...", "/camera/..."},
  };
  for (const auto& [path, id] : cases) {
    EXPECT_EQ(NewTelemetrySchema(*camera_, path, JsonNil())->Render(),
              Doc(R"({"$id":")" + id + R"(",@S,"hidden":false,"type":"null"})"))
        << '"' << path << '"';
  }
  const auto nested = types::NewComponentName("files", "robot/files");
  EXPECT_EQ(NewServiceResponseSchema(*nested, "list", JsonNil())->Render(),
            Doc(R"({"$id":"/robot/files/list",@S,"type":"null"})"));
}

TEST_F(SchemaDocumentTest, UnencodableRoot) {
  struct Case {
    const char* name;
    SchemaDocumentPtr doc;
    std::string indented;
  };
  const auto bad = JsonObject().WithProperty("a", JsonString().WithKeyword("maximum", kNaN));
  const std::vector<Case> cases = {
      {"telemetry", NewTelemetrySchema(*camera_, "status", bad),
       "{\n  \"$id\": \"/camera/status\",\n  \"$schema\": \"https://json-schema.org/draft-07/schema#\",\n"
       "  \"hidden\": false\n}"},
      {"hidden request", NewHiddenServiceRequestSchema(*camera_, "status", bad),
       "{\n  \"$id\": \"/camera/status\",\n  \"$schema\": \"https://json-schema.org/draft-07/schema#\",\n"
       "  \"hidden\": true\n}"},
      {"response", NewServiceResponseSchema(*camera_, "status", bad),
       "{\n  \"$id\": \"/camera/status\",\n  \"$schema\": \"https://json-schema.org/draft-07/schema#\"\n}"},
      {"no root", NewSchema("c", SchemaDomain::ComponentConfig(), std::shared_ptr<JsonType>()),
       "{\n  \"$id\": \"c\",\n  \"$schema\": \"https://json-schema.org/draft-07/schema#\"\n}"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.doc->MarshalJSON().has_value()) << c.name;
    EXPECT_EQ(c.doc->Render(), "") << c.name;
    EXPECT_EQ(c.doc->RenderIndent(), c.indented) << c.name;
  }
}

TEST_F(SchemaDocumentTest, RenderIndent) {
  const auto root = JsonObject()
                        .WithProperty("list", JsonArray<std::string>())
                        .WithProperty("opts", JsonObject())
                        .WithProperty("mode", EnumStrings({"a", "b"}).WithDefault("a"))
                        .WithKeyword("description", "<settings>");
  EXPECT_EQ(NewSchema("diag-host", SchemaDomain::ComponentConfig(), root)->RenderIndent(),
            "{\n"
            "  \"$id\": \"diag-host\",\n"
            "  \"$schema\": \"https://json-schema.org/draft-07/schema#\",\n"
            "  \"description\": \"\\u003csettings\\u003e\",\n"
            "  \"properties\": {\n"
            "    \"list\": {\n"
            "      \"default\": [],\n"
            "      \"type\": \"array\"\n"
            "    },\n"
            "    \"mode\": {\n"
            "      \"default\": \"a\",\n"
            "      \"enum\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    },\n"
            "    \"opts\": {\n"
            "      \"type\": \"object\"\n"
            "    }\n"
            "  },\n"
            "  \"type\": \"object\"\n"
            "}");
}

// A document holds no text: each write renders the root as it is then.
TEST_F(SchemaDocumentTest, RendersAnew) {
  const auto level = JsonNum().WithKeyword("minimum", 0);
  const auto doc = NewTelemetrySchema(*camera_, "level", level);
  const std::string before = doc->Render();
  level.WithKeyword("maximum", 10);
  EXPECT_EQ(before, Doc(R"({"$id":"/camera/level",@S,"default":0,"hidden":false,"minimum":0,"type":"number"})"));
  EXPECT_EQ(doc->Render(),
            Doc(R"({"$id":"/camera/level",@S,"default":0,"hidden":false,"maximum":10,"minimum":0,"type":"number"})"));
}

TEST_F(SchemaDocumentTest, CallableImps) {
  int calls = 0;
  const types::CallableHandler handler = [&calls](const Context&, std::shared_ptr<types::CallableRequest>,
                                                  types::CallableResponseQueue responses) {
    ++calls;
    responses->close();
  };
  const auto request = JsonObject().WithProperty("level", JsonNum());
  struct Case {
    const char* name;
    types::CallableImp imp;
    std::string request;
    std::string response;
  };
  const std::vector<Case> cases = {
      {"visible", NewCallableImp(*camera_, "zoom", request, JsonNil(), handler),
       R"({"$id":"/camera/zoom",@S,"hidden":false,"properties":{"level":{"default":0,"type":"number"}},"type":"object"})",
       R"({"$id":"/camera/zoom",@S,"type":"null"})"},
      {"hidden", NewHiddenCallableImp(*camera_, "/zoom/", JsonNil(), JsonBool(), handler),
       R"({"$id":"/camera/zoom",@S,"hidden":true,"type":"null"})",
       R"({"$id":"/camera/zoom",@S,"default":false,"type":"boolean"})"},
      {"unencodable request", NewCallableImp(*camera_, "z", JsonInt().WithKeyword("maximum", kNaN), JsonNil(), handler),
       "", R"({"$id":"/camera/z",@S,"type":"null"})"},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.imp.Definition, nullptr) << c.name;
    EXPECT_EQ(c.imp.Definition->Schema.RequestSchema, c.request.empty() ? "" : Doc(c.request)) << c.name;
    EXPECT_EQ(c.imp.Definition->Schema.ResponseSchema, Doc(c.response)) << c.name;
    EXPECT_TRUE(c.imp.Definition->Children.empty()) << c.name;
    EXPECT_EQ(c.imp.Definition->Hash, "") << c.name;
    ASSERT_TRUE(c.imp.Imp) << c.name;
  }
  auto responses = std::make_shared<Channel<types::CallableResponse>>();
  cases[0].imp.Imp(Context(), nullptr, responses);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(responses->closed());
}

// The context forms take the instance name from the component scope of the
// store the context carries, so two components sharing a tenant differ.
TEST_F(SchemaDocumentTest, ComponentFromTheContext) {
  auto registry = std::make_shared<dependency::Registry>(nullptr);
  dependency::Register<types::ComponentName>(*registry, types::NewComponentName("root", "root"),
                                             dependency::ComponentScope);
  Context agent = dependency::WithRegistry(Context(), registry);
  Context component = dependency::Inherit(agent);
  dependency::Register<types::ComponentName>(*dependency::FromContext(component), camera_, dependency::ComponentScope);

  EXPECT_EQ(NewTelemetrySchema(component, "status", JsonNil())->Render(),
            Doc(R"({"$id":"/camera/status",@S,"hidden":false,"type":"null"})"));
  EXPECT_EQ(NewTelemetrySchema(agent, "status", JsonNil())->Render(),
            Doc(R"({"$id":"/root/status",@S,"hidden":false,"type":"null"})"));
  EXPECT_EQ(NewServiceRequestSchema(component, "zoom", JsonNil())->Render(),
            Doc(R"({"$id":"/camera/zoom",@S,"hidden":false,"type":"null"})"));
  EXPECT_EQ(NewHiddenServiceRequestSchema(component, "zoom", JsonNil())->Render(),
            Doc(R"({"$id":"/camera/zoom",@S,"hidden":true,"type":"null"})"));
  EXPECT_EQ(NewServiceResponseSchema(component, "zoom", JsonNil())->Render(),
            Doc(R"({"$id":"/camera/zoom",@S,"type":"null"})"));
  const types::CallableHandler handler = [](const Context&, std::shared_ptr<types::CallableRequest>,
                                            types::CallableResponseQueue) {};
  auto visible = NewCallableImp(component, "zoom", JsonNil(), JsonNil(), handler);
  auto hidden = NewHiddenCallableImp(component, "zoom", JsonNil(), JsonNil(), handler);
  EXPECT_EQ(visible.Definition->Schema.RequestSchema, Doc(R"({"$id":"/camera/zoom",@S,"hidden":false,"type":"null"})"));
  EXPECT_EQ(hidden.Definition->Schema.RequestSchema, Doc(R"({"$id":"/camera/zoom",@S,"hidden":true,"type":"null"})"));
}

TEST_F(SchemaDocumentTest, ContextWithoutAComponentNameIsAWiringFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(NewTelemetrySchema(Context(), "status", JsonNil()), "unable to access item in dependency registry");
}

}  // namespace
}  // namespace tarvo::schema
