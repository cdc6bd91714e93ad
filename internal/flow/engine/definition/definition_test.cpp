#include "internal/flow/engine/definition/definition.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/logging.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/flow/shared/resource_path.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::engine::definition {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

std::string Digest(char c) { return std::string(64, c); }

// A context whose registry names a cache directory with an empty flow
// resource folder.
struct Folder {
  Folder() {
    auto registry = std::make_shared<dependency::Registry>(nullptr);
    dependency::Register<tarvo::types::Paths>(*registry, tarvo::types::NewPaths(dir / "config", dir.path(), dir / "tmp"),
                                              dependency::TenantScope);
    ctx = dependency::WithRegistry(Context::Background(), registry);
    std::filesystem::create_directory(dir / "flow-resources");
  }
  void Put(const std::string& digest, const std::string& content) {
    tarvo::testing::WriteFile(dir / ("flow-resources/" + digest), content);
  }
  tarvo::testing::TempDir dir;
  Context ctx;
};

Resource Manifest(std::string data) { return Resource{.Path = "manifest.json", .Type = "Manifest", .Data = std::move(data)}; }

std::vector<std::string> Paths(const std::shared_ptr<types::FlowManifest>& m) {
  std::vector<std::string> out;
  for (const auto& r : m->Resources()) {
    out.push_back(r->Path());
  }
  return out;
}

TEST(FlowDefinitionTest, ResourceFolderAndDigestForm) {
  Folder f;
  EXPECT_EQ(shared::GetResourcePath(f.ctx), f.dir / "flow-resources");
  EXPECT_TRUE(shared::IsResourceDigest(Digest('a')));
  EXPECT_TRUE(shared::IsResourceDigest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  for (const std::string& bad : {std::string(), Digest('a').substr(1), Digest('a') + "a", Digest('A'), Digest('g'),
                                "../" + Digest('a').substr(3), Digest('a').substr(1) + "/"}) {
    EXPECT_FALSE(shared::IsResourceDigest(bad)) << bad;
  }
}

TEST(FlowDefinitionTest, ManifestFailuresCarryTheirTexts) {
  Folder f;
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  struct Case {
    const char* name;
    std::map<std::string, Resource> resources;
    std::string want;  // prefix of the error's text
  };
  const std::vector<Case> cases = {
      {"lower-case type is no manifest", {{"m", Resource{.Type = "manifest", .Data = "{}"}}}, "no manifest found"},
      {"not downloaded",
       {{"m", Resource{.Hash = Digest('b'), .Type = "Manifest"}}},
       "manifest has not been fetched yet: source has not been fetched yet: open "},
      {"neither data nor digest", {{"m", Resource{.Type = "Manifest"}}},
       "manifest has not been fetched yet: resource hash is empty"},
      {"digest that leaves the folder",
       {{"m", Resource{.Hash = "../secret", .Type = "Manifest"}}},
       "manifest has not been fetched yet: source has not been fetched yet: invalid resource digest"},
      {"not JSON", {{"m", Manifest("{not json")}}, "failed to unmarshal manifest content: json: "},
      {"nested too deep", {{"m", Manifest(R"({"main":)" + deep + "}")}}, "failed to unmarshal manifest content: json: exceeded max depth"},
      {"wrong shape", {{"m", Manifest(R"({"main":"run"})")}}, "failed to unmarshal manifest content: json: cannot unmarshal string"},
      {"resources not a list", {{"m", Manifest(R"({"resources":{}})")}}, "failed to unmarshal manifest content: "},
      {"nested manifest not registered",
       {{"m", Manifest(R"({"resources":[{"path":"n","provider":"manifest"}]})")},
        {"n", Resource{.Data = R"({"resources":[{"path":"missing","provider":"manifest"}]})"}}},
       "manifest resource is not registered in definition resources"},
      {"nested manifest not JSON",
       {{"m", Manifest(R"({"resources":[{"path":"n","provider":"manifest"}]})")}, {"n", Resource{.Data = "]"}}},
       "manifest has not been fetched yet: failed to unmarshal manifest content: json: "},
      {"nested manifest not fetched",
       {{"m", Manifest(R"({"resources":[{"path":"n","provider":"manifest"}]})")}, {"n", Resource{.Hash = Digest('c')}}},
       "manifest has not been fetched yet: manifest has not been fetched yet: source has not been fetched yet: "},
  };
  // A file outside the folder that a digest of "../secret" would name.
  tarvo::testing::WriteFile(f.dir / "secret", R"({"main":["leaked"]})");
  for (const Case& c : cases) {
    Definition def;
    def.Resources = c.resources;
    auto manifest = def.Manifest(f.ctx);
    ASSERT_FALSE(manifest) << c.name;
    EXPECT_THAT(manifest.error().what(), StartsWith(c.want)) << c.name;
  }
}

TEST(FlowDefinitionTest, ManifestReadsItsFieldsAndDefaults) {
  Folder f;
  f.Put(Digest('1'), R"({
    "main": ["pkg", "run"],
    "signals": {"other": {"entry": ["a"], "args": ["x"]}},
    "arguments": {"speed": {"type": "float64", "default": 1.5, "description": "how fast"}},
    "resources": [{"path": "main.js", "provider": "js", "options": [{"k": 1}, "t"]},
                  {"path": "lib.js", "provider": "js", "runtime": "second"}],
    "options": {"allowMultipleInstances": true},
    "unknown": 7})");
  Definition def;
  def.Resources["m"] = Resource{.Hash = Digest('1'), .Type = "Manifest"};
  auto manifest = def.Manifest(f.ctx);
  ASSERT_TRUE(manifest) << manifest.error().what();
  auto main = (*manifest)->MainEntrypoint();
  ASSERT_TRUE(main);
  EXPECT_THAT(main->Entry, ElementsAre("pkg", "run"));
  EXPECT_THAT(main->Args, IsEmpty());
  auto other = (*manifest)->Signal("other");
  ASSERT_TRUE(other.has_value());
  EXPECT_THAT(other->Args, ElementsAre("x"));
  EXPECT_FALSE((*manifest)->Signal("main").has_value());
  auto args = (*manifest)->Arguments();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args["speed"].Type, "float64");
  EXPECT_EQ(args["speed"].Description, "how fast");
  EXPECT_EQ(args["speed"].Default, types::Value::Of(1.5));
  EXPECT_TRUE((*manifest)->Options().AllowMultipleInstances);
  auto sources = (*manifest)->Resources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0]->Runtime(), "js");
  EXPECT_EQ(sources[0]->RuntimeOpts().size(), 2u);
  EXPECT_EQ(sources[1]->Runtime(), "second");
  EXPECT_THAT(sources[1]->RuntimeOpts(), IsEmpty());
}

TEST(FlowDefinitionTest, MainEntrypointChoices) {
  struct Case {
    const char* doc;
    std::vector<std::string> entry;  // empty with error set: failure
    bool fails;
  };
  const std::vector<Case> cases = {
      {R"({"signals":{"main":{"entry":["s"]}},"main":["m"]})", {"s"}, false},
      {R"({"signals":{"other":{"entry":["s"]}},"main":["m"]})", {"m"}, false},
      {R"({"main":[]})", {}, false},
      {R"({"signals":{}})", {}, true},
      {R"({"main":null})", {}, true},
  };
  for (const Case& c : cases) {
    auto manifest = ParseManifestDocument(c.doc);
    ASSERT_TRUE(manifest) << c.doc;
    auto main = (*manifest)->MainEntrypoint();
    if (c.fails) {
      ASSERT_FALSE(main) << c.doc;
      EXPECT_EQ(main.error().what(), "manifest is missing a \"main\" signal");
    } else {
      ASSERT_TRUE(main) << c.doc;
      EXPECT_EQ(main->Entry, c.entry) << c.doc;
    }
    EXPECT_THAT((*manifest)->Arguments(), IsEmpty());
  }
}

TEST(FlowDefinitionTest, FlatteningExpandsEachNestedManifestOnceAndEndsCycles) {
  Folder f;
  Definition def;
  // a includes b, b includes a again and c twice; c is named in a as well.
  def.Resources["a"] = Resource{.Type = "Manifest", .Data = R"({"resources":[
      {"path":"a1","provider":"js"},
      {"path":"b","provider":"manifest"},
      {"path":"c","provider":"manifest"},
      {"path":"a2","provider":"js"}]})"};
  def.Resources["b"] = Resource{.Data = R"({"resources":[
      {"path":"b1","provider":"js"},
      {"path":"a","provider":"manifest"},
      {"path":"c","provider":"manifest"},
      {"path":"c","provider":"manifest"}]})"};
  def.Resources["c"] = Resource{.Data = R"({"resources":[{"path":"c1","provider":"native"}]})"};
  auto manifest = def.Manifest(f.ctx);
  ASSERT_TRUE(manifest) << manifest.error().what();
  // b expands a once more (the top's own key is not in the set), which
  // expands c; every later mention of b, a or c is dropped.
  EXPECT_THAT(Paths(*manifest), ElementsAre("a1", "b1", "a1", "c1", "a2", "a2"));
}

TEST(FlowDefinitionTest, SourceContentAppendsAndPrefersInlineData) {
  Folder f;
  f.Put(Digest('d'), "from the folder");
  Definition def;
  def.Resources["inline.js"] = Resource{.Hash = Digest('d'), .Data = "inline bytes"};
  def.Resources["file.js"] = Resource{.Hash = Digest('d')};
  def.Resources["missing.js"] = Resource{.Hash = Digest('e')};
  def.Resources["escape.js"] = Resource{.Hash = "../secret"};
  tarvo::testing::WriteFile(f.dir / "secret", "outside the folder");

  std::string buffer = "head:";
  auto n = def.GetSourceContent(f.ctx, "file.js", buffer);
  ASSERT_TRUE(n) << n.error().what();
  EXPECT_EQ(buffer, "head:from the folder");
  EXPECT_EQ(*n, buffer.size());

  auto inline_content = def.GetSourceContent(f.ctx, std::string("inline.js"));
  ASSERT_TRUE(inline_content);
  EXPECT_EQ(*inline_content, "inline bytes");

  auto unknown = def.GetSourceContent(f.ctx, std::string("nope.js"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "couldn't find resource: nope.js");

  std::string untouched = "keep";
  auto missing = def.GetSourceContent(f.ctx, "missing.js", untouched);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().what(),
              StartsWith("could not get source content for path 'missing.js': source has not been fetched yet: "));
  EXPECT_EQ(untouched, "keep");

  auto escape = def.GetSourceContent(f.ctx, std::string("escape.js"));
  ASSERT_FALSE(escape);
  EXPECT_THAT(escape.error().what(), HasSubstr("source has not been fetched yet"));
  EXPECT_THAT(escape.error().what(), Not(HasSubstr("outside the folder")));
}

TEST(FlowDefinitionTest, DefinitionDocumentsReadAndRefuseBadInput) {
  auto defs = ParseDefinitions(R"({
    "f1": {"name": "one", "autostart": true, "IsProtected": true,
           "resources": {"m": {"hash": "h", "path": "manifest.json", "contentLink": "/files/h",
                               "size": 12, "type": "Manifest", "data": "  raw  "}}},
    "f2": null,
    "f3": {}})");
  ASSERT_TRUE(defs) << defs.error().what();
  ASSERT_EQ(defs->size(), 3u);
  const DefinitionPtr& one = defs->at("f1");
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one->Name, "one");
  EXPECT_TRUE(one->Autostart);
  EXPECT_TRUE(one->IsProtected);
  const Resource& m = one->Resources.at("m");
  EXPECT_EQ(m.Hash, "h");
  EXPECT_EQ(m.Path, "manifest.json");
  EXPECT_EQ(m.ContentLink, "/files/h");
  EXPECT_EQ(m.Size, 12u);
  EXPECT_EQ(m.Type, "Manifest");
  EXPECT_EQ(m.Data, "  raw  ");
  EXPECT_EQ(defs->at("f2"), nullptr);
  ASSERT_NE(defs->at("f3"), nullptr);
  EXPECT_THAT(defs->at("f3")->Resources, IsEmpty());

  const std::vector<std::string> bad_documents = {
      "{", "[]", R"({"f":{"resources":[]}})", R"({"f":{"resources":{"m":{"size":-1}}}})",
      R"({"f":{"autostart":"yes"}})", "{\"f\":" + std::string(600, '[') + std::string(600, ']') + "}"};
  for (const std::string& bad : bad_documents) {
    EXPECT_FALSE(ParseDefinitions(bad)) << bad;
  }
  auto null_def = ParseDefinition("null");
  ASSERT_TRUE(null_def);
  EXPECT_EQ(*null_def, nullptr);
}

TEST(FlowDefinitionTest, NewFlowLoaderCarriesTheRunsIdentity) {
  auto def = std::make_shared<Definition>();
  auto loader = def->NewFlowLoader(nullptr, logging::Nop(), "inst-1", "flow-a", false, nullptr);
  ASSERT_NE(loader, nullptr);
  EXPECT_EQ(loader->GetFlowId(), "flow-a");
  EXPECT_EQ(loader->GetFlowInstanceId(), "inst-1");
  EXPECT_EQ(loader->GetTracerName(), "flow-tracer(flow-a)(inst-1)");
  EXPECT_EQ(loader->GetFlowDefinition(), def);
}

}  // namespace
}  // namespace tarvo::flow::engine::definition
