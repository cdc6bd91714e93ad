#include "internal/flow/instance/instance.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/core/mutex.h"
#include "internal/flow/engine/definition/definition.h"
#include "internal/flow/instance/test_packages.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/types/thread_context.h"

namespace tarvo::flow::instance {
namespace {

using engine::definition::Definition;
using engine::definition::Resource;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::Value;

// A provider standing in for a script runtime: it records every runtime it
// spawns and every source loaded with the thread ids of the context, and
// fails a source whose content names a source not loaded yet ("needs:x").
struct FakeProvider final : types::RuntimeProvider {
  struct Runtime final : types::RuntimeInstance {
    Runtime(FakeProvider* p, std::string n) : owner(p), name(std::move(n)) {}
    Status LoadSource(const Context& ctx, const types::FlowLoadedSourceDefinition& source) override {
      const core::MutexLock lock(owner->mu);
      const std::string path = source.SourceDefinition->Path();
      if (source.Data.starts_with("needs:") && !owner->loaded.contains(source.Data.substr(6))) {
        return Fail("{} is not loaded", source.Data.substr(6));
      }
      owner->loaded.insert(path);
      owner->loads.push_back(name + ":" + path);
      owner->tids.push_back({types::ParentThreadIDFromContext(ctx).value_or(99),
                             types::ThreadIDFromContext(ctx).value_or(99)});
      return Ok();
    }
    std::string Name() override { return name; }
    void Shutdown() override {}
    FakeProvider* owner;
    std::string name;
  };

  std::string Name() override { return "js"; }
  Result<std::vector<types::RuntimeOption>> ParseRuntimeOptions(const types::ValueList&) override {
    return std::vector<types::RuntimeOption>{};
  }
  Result<types::RuntimeInstancePtr> SpawnInstance(const Context&, const std::string& runtime, types::FlowLoader&,
                                                  const std::vector<types::RuntimeOption>&) override {
    const core::MutexLock lock(mu);
    spawned.push_back(runtime);
    return std::make_shared<Runtime>(this, runtime);
  }

  core::Mutex mu;
  std::vector<std::string> spawned TARVO_GUARDED_BY(mu);
  std::vector<std::string> loads TARVO_GUARDED_BY(mu);
  std::set<std::string> loaded TARVO_GUARDED_BY(mu);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tids TARVO_GUARDED_BY(mu);
};

struct Flow {
  explicit Flow(std::string manifest, std::map<std::string, std::string> files = {}) {
    testpackages::AddTestPackages();
    def->Resources["manifest"] = Resource{.Path = "manifest.json", .Type = "Manifest", .Data = std::move(manifest)};
    for (auto& [path, data] : files) {
      def->Resources[path] = Resource{.Path = path, .Data = std::move(data)};
    }
    loader = def->NewFlowLoader(host.host, logging::Nop(), "i1", "f1", false, nullptr);
    std::map<std::string, ProviderFactory> table = Providers();
    table["js"] = [p = fake] { return p; };
    instance = std::make_shared<Instance>(loader, table);
  }

  // Runs the instance to its end: the report types in order and the
  // FlowReturnData of report 8.
  std::pair<std::vector<int>, types::FlowReturnData> Run(const Context& ctx = Context::Background()) {
    std::vector<int> types;
    types::FlowReturnData ret;
    auto reports = instance->Start(ctx);
    while (auto r = reports->receive()) {
      types.push_back(r->Type);
      if (auto data = ReturnDataOf(r->Data)) {
        ret = *data;
      }
    }
    return {types, ret};
  }

  testutil::HostFixture host;
  std::shared_ptr<Definition> def = std::make_shared<Definition>();
  std::shared_ptr<FakeProvider> fake = std::make_shared<FakeProvider>();
  types::FlowLoaderPtr loader;
  std::shared_ptr<Instance> instance;
};

TEST(FlowInstanceTest, RunReportsEveryStepInOrderWithTheMainResult) {
  struct Case {
    std::string main;
    std::string value;
    std::string error;
  };
  for (const Case& c : {Case{"test.value", "done", ""}, Case{"test.fail", "", "main failed"}}) {
    SCOPED_TRACE(c.main);
    Flow f(R"({"main":[")" + std::string(c.main.substr(0, 4)) + R"(",")" + c.main.substr(5) + R"("]})");
    ASSERT_TRUE(f.instance->InstantiateFlow(Context::Background(), {}));
    // Without resources the native runtime is loaded all the same.
    EXPECT_THAT(f.loader->GetRuntimeInstances("native"), ElementsAre("native"));
    auto [types, ret] = f.Run();
    EXPECT_THAT(types, ElementsAre(6, 7, 8, 9, 10, 11, 12));
    if (c.error.empty()) {
      EXPECT_FALSE(ret.Err.has_value());
      ASSERT_TRUE(ret.Val.holds<std::string>());
      EXPECT_EQ(ret.Val.get<std::string>(), c.value);
    } else {
      ASSERT_TRUE(ret.Err.has_value());
      EXPECT_EQ(ret.Err->what(), c.error);
    }
    // One run per instance: a second start gives a closed queue.
    EXPECT_FALSE(f.instance->Start(Context::Background())->receive().has_value());
  }
}

TEST(FlowInstanceTest, ArgumentsReachMainThroughTheGlobals) {
  Flow f(R"({"signals":{"main":{"entry":["test","echo"],"args":["x"]}}})");
  ASSERT_TRUE(f.instance->InstantiateFlow(Context::Background(), {{"x", Value::Of(std::string("hello"))}}));
  auto global = f.loader->GetGlobal("x");
  ASSERT_TRUE(global);
  EXPECT_EQ(global->get<std::string>(), "hello");
  auto [types, ret] = f.Run();
  ASSERT_TRUE(ret.Val.holds<std::string>());
  EXPECT_EQ(ret.Val.get<std::string>(), "hello");
}

TEST(FlowInstanceTest, InstantiationFailuresCarryTheirTexts) {
  struct Case {
    std::string name;
    std::string manifest;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"argument never set", R"({"signals":{"main":{"entry":["test","echo"],"args":["y"]}}})",
       "entrypoint argument value for key 'y' could not be found: global value for key 'y' not found"},
      {"no main", R"({"resources":[]})", "entrypoint could not be found: manifest is missing a \"main\" signal"},
      {"empty main", R"({"main":[]})", "entrypoint symbol could not be found: main entrypoint not provided"},
      {"unknown symbol", R"({"main":["test","nothing"]})",
       "entrypoint symbol could not be found: failed to lookup path: [test nothing]: no such name 'nothing'"},
      {"no runtime name", R"({"main":["test","value"],"resources":[{"path":"a.js","provider":"js","runtime":""}]})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flow f(c.manifest, {{"a.js", "a"}});
    auto made = f.instance->InstantiateFlow(Context::Background(), {});
    if (c.want.empty()) {
      // An empty runtime falls back to the provider's name.
      EXPECT_TRUE(made) << made.error().what();
      continue;
    }
    ASSERT_FALSE(made);
    EXPECT_THAT(made.error().what(), HasSubstr(c.want));
  }
}

TEST(FlowInstanceTest, ResourcesShareRuntimesAndRetryWhileTheyMakeProgress) {
  // b.js needs c.js, which comes after it: the second pass loads it. The
  // unknown provider is skipped without failing the flow.
  Flow f(R"({"main":["test","value"],"resources":[
      {"path":"a.js","provider":"js","runtime":"one"},
      {"path":"b.js","provider":"js","runtime":"one"},
      {"path":"x.vs","provider":"nothing"},
      {"path":"c.js","provider":"js","runtime":"two"}]})",
         {{"a.js", "a"}, {"b.js", "needs:c.js"}, {"c.js", "c"}, {"x.vs", "x"}});
  auto made = f.instance->InstantiateFlow(Context::Background(), {});
  ASSERT_TRUE(made) << made.error().what();
  const core::MutexLock lock(f.fake->mu);
  EXPECT_THAT(f.fake->spawned, ElementsAre("one", "two"));
  EXPECT_THAT(f.fake->loads, ElementsAre("one:a.js", "two:c.js", "one:b.js"));
  EXPECT_EQ(f.loader->GetRuntimeInstances("").size(), 3U);
  // The instantiation context has its own thread id as thread and parent.
  for (const auto& [parent, tid] : f.fake->tids) {
    EXPECT_EQ(parent, tid);
  }
}

TEST(FlowInstanceTest, APassThatLoadsNothingFailsWithTheLastError) {
  Flow f(R"({"main":["test","value"],"resources":[
      {"path":"a.js","provider":"js"},{"path":"b.js","provider":"js"}]})",
         {{"a.js", "needs:z"}, {"b.js", "needs:y"}});
  auto made = f.instance->InstantiateFlow(Context::Background(), {});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().what(),
            "failed to load flow resources: failed to load resources: failed to load resources: "
            "failed to load sources for runtime: js: y is not loaded");
}

TEST(FlowInstanceTest, MainRunsOnTheNextThreadWithThePreviousAsParent) {
  Flow f(R"({"main":["test","threads"]})");
  ASSERT_TRUE(f.instance->InstantiateFlow(Context::Background(), {}));
  const std::uint32_t next = f.loader->GetNextThreadID() + 1;
  f.Run();
  EXPECT_EQ(testpackages::lastThreadID.load(), next);
  EXPECT_EQ(testpackages::lastParentThreadID.load(), next - 1);
}

TEST(FlowInstanceTest, CancellingTheRunEndsABlockingMainAndStillReportsToTheEnd) {
  Flow f(R"({"main":["test","block"]})");
  ASSERT_TRUE(f.instance->InstantiateFlow(Context::Background(), {}));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto reports = f.instance->Start(ctx);
  ASSERT_EQ(reports->receive()->Type, 6);
  ASSERT_EQ(reports->receive()->Type, 7);
  cancel();
  std::vector<int> rest;
  std::optional<Error> err;
  while (auto r = reports->receive()) {
    rest.push_back(r->Type);
    if (auto data = ReturnDataOf(r->Data)) {
      err = data->Err;
    }
  }
  EXPECT_THAT(rest, ElementsAre(8, 9, 10, 11, 12));
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->is(core::ErrCanceled)) << err->what();
}

}  // namespace
}  // namespace tarvo::flow::instance
