// The map provider against the map component in the whole agent, with the
// dynamic map "site": the provider's calls take the host's caller through the
// real outward service router to the component's services, and its map
// resources are static map archives the component imports into its store.
#include "internal/flow/providers/map/map.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"
#include "corelib-shared/v2/types/services.h"
#include "internal/flow/loader/flow_test_util.h"
#include "internal/flow/loader/loader.h"
#include "testing/agent_harness.h"
#include "internal/maps/resources/archive_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::providers::map {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::tarvo::testing::AgentHarness;
using nlohmann::json;

// The engine's accessor with the agent's service caller.
class Host final : public types::HostAccessor {
 public:
  // The component is a plain pointer and has to outlive the host; the caller is shared.
  Host(testutil::HostComponent* c, std::shared_ptr<tarvo::types::Caller> caller) : c_(c), caller_(std::move(caller)) {}
  std::shared_ptr<tarvo::types::Commandable> GetCommandExecutor() override { return nullptr; }
  std::string GetHostAddress() override { return "/flow-engine"; }
  // One test component serves as callable, default sourcer and sourcer. Roles that return null are
  // not offered by this host.
  embedded_types::DefaultCallable* GetHostAsCallable() override { return c_; }
  std::shared_ptr<tarvo::types::Caller> GetHostAsCaller() override { return caller_; }
  std::shared_ptr<tarvo::types::Controller> GetHostAsController() override { return nullptr; }
  embedded_types::DefaultSourcer* GetHostAsDefaultSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Platformer> GetHostAsPlatformer() override { return nullptr; }
  tarvo::types::Sourcer* GetHostAsSourcer() override { return c_; }
  std::shared_ptr<tarvo::types::Subscriber> GetHostAsSubscriber() override { return nullptr; }

 private:
  testutil::HostComponent* c_;
  std::shared_ptr<tarvo::types::Caller> caller_;
};

// The smallest definition that LoadSource needs. Its runtime name "maps" is the name SetUp spawns
// the instance under.
class Source final : public types::FlowSourceDefinition {
 public:
  explicit Source(std::string path) : path_(std::move(path)) {}
  std::string Path() override { return path_; }
  std::string Provider() override { return "map"; }
  std::string Runtime() override { return "maps"; }
  types::ValueList RuntimeOpts() override { return {}; }

 private:
  std::string path_;
};

// Lists directories as well as files, so an empty temporary directory that was left behind would
// show up too.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    out.push_back(e.path().string());
  }
  return out;
}

// Runs the provider against a live agent. SetUp waits until the services answer, so the tests can
// load sources and call nodes without retries of their own.
class MapProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = AgentHarness::Start();
    ASSERT_TRUE(started.has_value()) << started.error().what();
    agent_ = std::move(*started);
    // The component's downloads need the robot's identity.
    agent_->RegisterIdentity("token-1");
    // Enables the map component with one dynamic map, "site", which starts without any content.
    ASSERT_TRUE(agent_->PushSettings({{{"id", "map"},
                                       {"enabled", true},
                                       {"settings", {{"dynamicMaps", {{"site", json::object()}}}}}}})
                    .has_value());
    ASSERT_TRUE(agent_->WaitForState("map:map", "running"));
    ASSERT_TRUE(agent_->WaitForState("service-router-out:service-router-out", "running"));
    // The provider's calls go in through the inward router, which may start
    // after the map stand-in answers the platform.
    ASSERT_TRUE(agent_->WaitForState("service-router-in:service-router-in", "running"));
    // The component's services answer once it runs.
    ASSERT_TRUE(::tarvo::testing::Eventually([&] {
      auto probe = agent_->Call("map", "staticMaps/load", "{}");
      return probe && !probe->empty() && probe->back().Msg == "missing 'dynamicMapId' parameter";
    }));
    host_ = std::make_shared<Host>(&fixture_.component, tarvo::types::NewCaller(agent_->context()));
    // The loader logs at trace level into memory, where a test can count the entries afterwards.
    loader_ = loader::Loader::New({.host = host_,
                                   .definition = nullptr,
                                   .log = logging::Logger().with_output(out_).with_level(logging::Severity::kTrace),
                                   .instanceID = "i1",
                                   .flowID = "f1",
                                   .tracing = false,
                                   .tracerProvider = nullptr});
    // Every temporary directory the provider makes lands here, so what it
    // leaves behind is seen.
    const char* old = std::getenv("TMPDIR");
    oldTmp_ = old != nullptr ? old : "";
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    auto spawned = provider_.SpawnInstance(agent_->context(), "maps", *loader_, {});
    ASSERT_TRUE(spawned.has_value()) << spawned.error().what();
    instance_ = *spawned;
    // The flow's own caller finds the import service once its definition
    // has reached the caller's side, which may come after the probe above.
    auto* maps = dynamic_cast<Instance*>(instance_.get());
    // The probe below needs CallService, which the RuntimeInstance interface does not show, hence
    // the cast to the concrete class.
    ASSERT_NE(maps, nullptr);
    const auto import = LocalURI(agent_->context(), kImportService);
    ASSERT_TRUE(import.has_value());
    // Any outcome except "no such service definition" ends the wait. A refusal of the empty
    // request is enough, since it shows that the call was routed to a service.
    ASSERT_TRUE(::tarvo::testing::Eventually([&] {
      auto probe = maps->CallService(agent_->context(), *import, "{}");
      return probe || probe.error().what().find("no such service definition") == std::string::npos;
    }));
  }
  // The environment belongs to the whole process, so TMPDIR is put back for later tests. The
  // instance goes before the loader, to which it holds a plain pointer, and the agent goes last
  // because the caller was made from its context.
  void TearDown() override {
    if (oldTmp_.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    }
    instance_.reset();
    loader_.reset();
    agent_.reset();
  }

  // The definition's path does double duty: it names the file inside the temporary directory and
  // becomes the path of the registered node.
  Status Load(const std::string& path, const std::string& bytes) {
    return instance_->LoadSource(agent_->context(), {std::make_shared<Source>(path), bytes});
  }
  // Whether the component's store holds the map.
  bool Stored(const std::string& hash) {
    // Asks the component itself, not the provider, so the answer does not depend on the code under
    // test.
    auto got = agent_->Call("map", "staticMaps/get", json{{"hash", hash}}.dump());
    return got && !got->empty() && got->back().Status == tarvo::types::CallableStatusSuccess;
  }
  // Counts the nodes the component reports for "site". A failed or empty answer gives 0, as does a
  // map without nodes.
  std::size_t SiteNodes() {
    auto got = agent_->Call("map", "dynamicMaps/site/get", R"({"mode": "monolithic"})");
    if (!got || got->empty() || got->back().Status != tarvo::types::CallableStatusSuccess) {
      return 0;
    }
    return json::parse(got->back().Payload)["map"].value("nodes", json::object()).size();
  }
  // A failed lookup is recorded without ending the test and gives null, so callers assert on the
  // pointer before they use it.
  std::shared_ptr<types::CallableSymbol> Node(const std::string& hash) {
    auto node = loader_->LookupCallableWithPath(nullptr, kNodePrefix + hash);
    EXPECT_TRUE(node.has_value()) << (node ? "" : node.error().what());
    return node ? *node : nullptr;
  }

  ::tarvo::testing::TempDir tmp_;
  std::string oldTmp_;
  std::unique_ptr<AgentHarness> agent_;
  // Declared before host_, which holds a plain pointer to its component. Members are destroyed in
  // reverse order, so the component outlives that pointer's holder.
  testutil::HostFixture fixture_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Host> host_;
  std::shared_ptr<loader::Loader> loader_;
  Provider provider_;
  types::RuntimeInstancePtr instance_;
};

// Follows one archive the whole way: import, cleanup, registration of the node, a load through the
// node, and a load that the component refuses.
TEST_F(MapProviderTest, AnImportedMapBecomesALoadNodeThatLoadsItIntoADynamicMap) {
  // The helper returns the archive's bytes together with the hash of its map, so the expected node
  // name is known without reading it from the provider.
  const auto archive = maps::resources::testutil::MakeStaticMapArchive("site");
  Status loaded = Load("site.tgz", archive.bytes);
  ASSERT_TRUE(loaded) << loaded.error().what();

  // The component imported the written file, inside a fresh directory of
  // TMPDIR, under the map's hash.
  EXPECT_TRUE(Stored(archive.hash));
  // One entry has to hold all three texts. Together they show that the file lay below this test's
  // TMPDIR and kept the resource's name.
  EXPECT_EQ(agent_->Logged({"successfully imported map", tmp_.path(), "/site.tgz"}), 1u);
  // Nothing is left in TMPDIR once the import has returned.
  EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());

  auto node = Node(archive.hash);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->Path(), "site.tgz");
  // The registered name holds a dot, and the loader makes the part before it a parent symbol.
  ASSERT_NE(node->Parent(), nullptr);
  EXPECT_EQ(node->Parent()->Name(), "static-maps");
  EXPECT_THAT(node->Hash(), StartsWith("0x"));

  // The node's function returns only a status, so success shows as an absent value. The effect has
  // to be read from the component, through the node count.
  auto r = node->Call(agent_->context(), {types::Value::Of(std::string("site"))});
  ASSERT_TRUE(r.has_value()) << r.error().what();
  EXPECT_TRUE(r->absent());
  EXPECT_EQ(SiteNodes(), 3u);  // a, b and the map information
  // A dynamic map id with quotes and a backslash reaches the component as
  // that very text.
  const std::string odd = R"(yard "north" \ 2)";
  auto refused = node->Call(agent_->context(), {types::Value::Of(odd)});
  ASSERT_FALSE(refused);
  // The refusal repeats the identifier, so the comparison would catch text that was altered while
  // being written to JSON or read back.
  EXPECT_THAT(refused.error().what(), HasSubstr("unknown target dynamic map: " + odd));
}

// Covers refusals before the import and failures inside it. TMPDIR already points at the test's
// own directory here, so the outside directory is given the former value, or "/tmp" if there was
// none.
TEST_F(MapProviderTest, ResourcesThatCannotBeImportedFailTheirLoadAndLeaveNothingBehind) {
  ::tarvo::testing::TempDir outside(oldTmp_.empty() ? "/tmp" : oldTmp_);
  struct Case {
    std::string path;
    std::string bytes;
    std::string error;
    bool imported;  // the component was asked
  };
  // The first four cases fail before the component is called: three on the path and one on the
  // write. The last two are written to disk and fail in the import. Each error is matched as a
  // part of the text, so some cases spell out the whole chain of prefixes and others only the end.
  const std::vector<Case> cases{
      {"../escape.tgz", "x",
       "failed to load map source: failed to write map resource to disk: could not write map flow resource to "
       "disk: map resource path '../escape.tgz' leaves its directory",
       false},
      {"maps/../../escape.tgz", "x", "map resource path 'maps/../../escape.tgz' leaves its directory", false},
      {outside.file("abs.tgz"), "x", "leaves its directory", false},
      {"missing/dir/site.tgz", "x",
       "failed to load map source: failed to write map resource to disk: could not write map flow resource to "
       "disk: write failed to create file",
       false},
      {"nomaps.tgz", maps::resources::testutil::MakeArchive({{"other/x", "x"}}),
       "failed to load map source: failed to import map: failed to call import map service: failed to create "
       "import map request: service failed; uri: robot-harness.proj-harness/map/staticMaps/import, msg: error "
       "importing map: no maps found in archive",
       true},
      {"notgzip.tgz", "not gzip", "msg: error importing map: cannot extract map from archive", true},
  };
  // The log count grows over the whole loop, so the expected number is a running total: 0, 0, 0,
  // 0, 1 and 2 for the six cases.
  std::size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status s = Load(c.path, c.bytes);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().what(), HasSubstr(c.error));
    asked += c.imported ? 1 : 0;
    // An unchanged count shows that a refused path or a failed write stopped the load before the
    // import service was asked.
    EXPECT_EQ(agent_->Logged({"importing map...", tmp_.path()}), asked);
    EXPECT_THAT(Entries(tmp_.path()), ::testing::IsEmpty());
    // This is where "../escape.tgz" would land if it were joined to a temporary directory directly
    // below TMPDIR without a check.
    EXPECT_FALSE(std::filesystem::exists(tmp_.path() + "/escape.tgz"));
    EXPECT_FALSE(std::filesystem::exists(outside.file("abs.tgz")));
  }
  // LoadSource logs once for each failed load, so the count equals the number of cases.
  EXPECT_EQ(::tarvo::testing::LogEntriesWith(*out_, "failed to load map source").size(), cases.size());
  // No load succeeded, so no node may be registered. The loader may report that as an error or as
  // an empty list, and both are accepted.
  auto children = loader_->GetChildCallables(nullptr);
  EXPECT_TRUE(!children.has_value() || children->empty());
}

// Three calls have to fail without changing "site": an unknown target, an ended context and a
// missing argument. Only the first gets as far as the component.
TEST_F(MapProviderTest, TheLoadNodeReportsRefusalsAndCallsNothingOnAnEndedContext) {
  const auto archive = maps::resources::testutil::MakeStaticMapArchive("site");
  Status loaded = Load("site.tgz", archive.bytes);
  ASSERT_TRUE(loaded) << loaded.error().what();
  const std::string hash = archive.hash;
  auto node = Node(hash);
  ASSERT_NE(node, nullptr);
  // The symbol's own name lacks the "static-maps." part, which belongs to its parent, so the
  // expected error text is built without it.
  const std::string name = "construct_node_load_static_map_" + hash;

  auto unknown = node->Call(agent_->context(), {types::Value::Of(std::string("nowhere"))});
  ASSERT_FALSE(unknown);
  // The prefixes come from the node's lambda and from CallService, in that order. The component's
  // own message stands at the end of the chain.
  EXPECT_THAT(unknown.error().what(),
              HasSubstr("failed to call load static map service: failed to create import map request: "));
  EXPECT_THAT(unknown.error().what(), HasSubstr("unknown target dynamic map: nowhere"));

  auto [ended, cancel] = WithCancel(agent_->context());
  cancel();
  // Taken after the call with the unknown target, which may have logged an entry of its own. The
  // later checks compare with this number and not with zero.
  const std::size_t before = agent_->Logged({"loading map...", hash});
  auto refused = node->Call(ended, {types::Value::Of(std::string("site"))});
  ASSERT_FALSE(refused);
  // The start of the text is the provider's call template, filled with the symbol's name and hash.
  EXPECT_THAT(refused.error().what(), StartsWith("map calling '" + name + "' (" + node->Hash() + "): "));
  EXPECT_EQ(agent_->Logged({"loading map...", hash}), before);

  // The node's function takes one string, so a call without arguments is refused before the
  // function runs. The error still names the node, and the log count stays the same.
  auto noArg = node->Call(agent_->context(), {});
  ASSERT_FALSE(noArg);
  EXPECT_THAT(noArg.error().what(), HasSubstr(name));
  EXPECT_THAT(noArg.error().what(), HasSubstr(node->Hash()));
  EXPECT_EQ(agent_->Logged({"loading map...", hash}), before);
  // After all the refused calls the dynamic map still has no nodes.
  EXPECT_EQ(SiteNodes(), 0u);
}

// Options reach an instance by two routes. Those from a manifest are dropped by the provider
// whatever they hold, while those passed straight to SpawnInstance are run on the new instance.
TEST_F(MapProviderTest, ManifestOptionsAreIgnoredAndDirectOptionsApply) {
  auto parsed = provider_.ParseRuntimeOptions({types::Value::Of(std::string("strict")), types::Value::Of(true)});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->empty());

  int applied = 0;
  // The option sees an instance that already has its name, and the counter shows that it runs
  // exactly once.
  auto ok = provider_.SpawnInstance(agent_->context(), "m2", *loader_, {[&](types::RuntimeInstance& i) {
                                      ++applied;
                                      EXPECT_EQ(i.Name(), "m2");
                                      return Ok();
                                    }});
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(applied, 1);
  auto refused = provider_.SpawnInstance(agent_->context(), "m3", *loader_,
                                         {[](types::RuntimeInstance&) -> Status { return Fail("bad option"); }});
  ASSERT_FALSE(refused);
  // Compared as a whole: the option's error comes back from the spawn without any prefix.
  EXPECT_EQ(refused.error().what(), "bad option");
}

}  // namespace
}  // namespace tarvo::flow::providers::map
