/*
 * Tests `require` end to end by evaluating scripts on a runtime whose registry reads module files
 * from memory. Most tests fill `files`, call Eval and check two things: the value or error the
 * script gets, and the exact paths asked of the source loader, which reveal the search order. Make
 * has to be called before the first Eval. The last test leaves scripts aside and reads real files
 * from a temporary directory.
 */
#include "nodeshim/require/require.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "nodeshim/vm/vm_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::require {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vm::HostValue;
using vm::testing::EvalOn;

// Module files in memory; every path asked for is recorded.
struct Files {
  std::map<std::string, std::string> content;
  // Paths listed here fail with the given error even when `content` has them too, which stands for
  // files that exist but cannot be read.
  std::map<std::string, Error> errors;
  std::vector<std::string> asked;
  core::Mutex mu;

  SourceLoader Loader() {
    // The loader keeps a pointer to this object, so the object must outlive the registries that
    // use it. Files can be added after the loader is made, since the maps are consulted at each
    // request.
    return [this](const std::string& path) -> Result<std::string> {
      core::MutexLock lock(mu);
      asked.push_back(path);
      if (auto e = errors.find(path); e != errors.end()) return Fail(e->second);
      auto it = content.find(path);
      if (it == content.end()) return Fail(ModuleFileDoesNotExistError);
      return it->second;
    };
  }
};

class RequireTest : public ::testing::Test {
 protected:
  // Builds a fresh registry and runtime, so no compiled or loaded module carries over from another
  // test. Enable has to run on the runtime's thread, hence the Do.
  void Make(std::vector<std::string> folders = {}) {
    registry = std::make_shared<Registry>(std::vector<RegistryOption>{WithLoader(files.Loader()),
                                                                      WithGlobalFolders(std::move(folders))});
    rt = vm::Runtime::New();
    rt->Do([&] { Enable(registry, *rt); });
  }
  Result<HostValue> Eval(std::string_view source) { return EvalOn(*rt, source, "0123456789abcdef"); }

  // Declared first and so destroyed last: the registry's loader points into it.
  Files files;
  std::shared_ptr<Registry> registry;
  std::unique_ptr<vm::Runtime> rt;
};

TEST_F(RequireTest, NativeModulesComeFirstAndRelativeNamesCleanToThem) {
  Make();
  // Make registers no native modules of its own, so "util" comes from the process-wide table. The
  // identity check shows that both spellings share one loaded module.
  auto got = Eval("require('util') === require('./util') && typeof require('util').format");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, HostValue("function"));
  // No file was asked for, so the native lookup comes before any read.
  EXPECT_TRUE(files.asked.empty());
}

TEST_F(RequireTest, AbsolutePathsAreSearchedInOrderInsideAGlobalFolder) {
  // The folder "/" admits every absolute path; without it "/util" would be refused before any
  // candidate was read.
  Make({"/"});
  auto got = Eval("require('/util')");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().what(), HasSubstr("Invalid module (/util)"));
  // The full order for one path: the name itself, the two suffixes, the package description, then
  // the index files.
  EXPECT_THAT(files.asked, ElementsAre("/util", "/util.js", "/util.json", "/util/package.json", "/util/index.js",
                                       "/util/index.json"));
}

// Refused paths must fail without being read, so the test checks the recorded paths as well as the
// error text.
TEST_F(RequireTest, PathsOutsideTheModuleFoldersAreRefused) {
  Make({"/opt/modules"});
  files.content["lib/a.js"] = "module.exports = require('../b.js');";
  files.content["b.js"] = "module.exports = 'b';";
  files.content["/opt/modules/m.js"] = "module.exports = 'm';";
  struct Case {
    std::string require;
    std::string want;  // the value, or a part of the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"./lib/a.js", "b", true},            // ".." that stays inside the base
      {"/opt/modules/m.js", "m", true},     // inside a global folder
      {"m", "m", true},                     // a bare name found in a global folder
      {"../b.js", "outside the module folders", false},
      {"/etc/passwd", "outside the module folders", false},
      {"/opt/modules/../secret", "outside the module folders", false},
      {"m/../../../etc/x", "outside the module folders", false},
  };
  for (const auto& c : cases) {
    // Cleared for each case, so the check below sees only the reads of the current path.
    files.asked.clear();
    auto got = Eval("require('" + c.require + "')");
    if (c.ok) {
      ASSERT_TRUE(got) << c.require << ": " << got.error().what();
      EXPECT_EQ(*got, HostValue(c.want)) << c.require;
    } else {
      ASSERT_FALSE(got) << c.require;
      EXPECT_THAT(got.error().what(), HasSubstr(c.want)) << c.require;
      for (const auto& asked : files.asked) {
        EXPECT_FALSE(asked.starts_with("/etc") || asked.starts_with("..") || asked == "/opt/secret")
            << c.require << " read " << asked;
      }
    }
  }
}

// a.js sets `early` and then requires b.js, which requires a.js again and gets its exports as they
// stand: `early` is 1 and `late` is not there yet. Control then returns to a.js, which sets
// `late`.
TEST_F(RequireTest, CyclesGiveThePartlyFilledExports) {
  Make();
  files.content["a.js"] = "exports.early = 1; exports.fromB = require('./b.js'); exports.late = 2;";
  files.content["b.js"] = "var a = require('./a.js'); module.exports = {seenEarly: a.early, seenLate: a.late};";
  auto got = Eval("var a = require('./a.js'); [a.fromB.seenEarly, typeof a.fromB.seenLate, a.late]");
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, HostValue(vm::HostList{1, "undefined", 2}));
}

TEST_F(RequireTest, BareNamesLookInGlobalFoldersThenNodeModulesUpwards) {
  Make({"g1", "g2"});
  auto top = Eval("require('pkg')");
  ASSERT_FALSE(top);
  EXPECT_THAT(top.error().what(), HasSubstr("Invalid module (pkg)"));
  std::vector<std::string> roots;
  // Reduces the recorded paths to the folders searched: "g1/pkg", "g1/pkg.js" and so on all give
  // "g1", which is listed once.
  for (const auto& p : files.asked) {
    const std::string root = p.substr(0, p.find("/pkg"));
    if (roots.empty() || roots.back() != root) roots.push_back(root);
  }
  EXPECT_THAT(roots, ElementsAre("g1", "g2", "node_modules"));

  // From a module in a/b the walk goes up through every parent.
  files.content["a/b/m.js"] = "module.exports = require('dep');";
  files.content["a/node_modules/dep/index.js"] = "module.exports = 'found in a';";
  files.asked.clear();
  auto nested = Eval("require('./a/b/m.js')");
  ASSERT_TRUE(nested) << nested.error().what();
  EXPECT_EQ(*nested, HostValue("found in a"));
  // The nearest folder was tried first, before the module was found one level higher.
  EXPECT_THAT(files.asked, ::testing::Contains("a/b/node_modules/dep"));
}

TEST_F(RequireTest, PackageMainIsTriedInOrderWithoutFallingBackToTheIndex) {
  Make();
  // The key in capitals shows that "main" is matched without regard to case.
  files.content["dir/package.json"] = R"({"MAIN": "lib/start"})";
  files.content["dir/index.js"] = "module.exports = 'index';";
  auto got = Eval("require('./dir')");
  ASSERT_FALSE(got);
  std::vector<std::string> after_package;
  bool seen = false;
  // Keeps only what was asked after the package description, leaving out the attempts on "dir"
  // itself as a file.
  for (const auto& p : files.asked) {
    if (seen) after_package.push_back(p);
    if (p == "dir/package.json") seen = true;
  }
  // "dir/index.js" exists but is not in the list: a "main" that leads nowhere does not fall back
  // to the directory's index.
  EXPECT_THAT(after_package, ElementsAre("dir/lib/start", "dir/lib/start.js", "dir/lib/start.json",
                                         "dir/lib/start/index.js", "dir/lib/start/index.json"));

  // The failed request above left nothing behind, so adding the file is enough for the next one to
  // succeed, at the third candidate.
  files.content["dir/lib/start.json"] = "{\"ok\": true}";
  EXPECT_EQ(*Eval("require('./dir').ok"), HostValue(true));
  // A package.json without a usable "main" counts as none.
  files.content["other/package.json"] = "not json";
  files.content["other/index.js"] = "module.exports = 'other index';";
  EXPECT_EQ(*Eval("require('./other')"), HostValue("other index"));
}

TEST_F(RequireTest, JSONModulesArriveUnchanged) {
  Make();
  const std::string doc = R"({"q": "it's \"quoted\"", "b": "back\\slash", "h": "<script>&amp;</script>", "e": "a=b", "u": "ü\u2028"})";
  files.content["data.json"] = doc;
  auto got = Eval("JSON.stringify(require('./data.json'))");
  ASSERT_TRUE(got) << got.error().what();
  // Compares parsed values, since JSON.stringify may write the same document with other spacing or
  // escapes.
  EXPECT_EQ(nlohmann::json::parse(got->string()), nlohmann::json::parse(doc));
}

// The first run sets `runs` to 1 and throws, so the module is forgotten. The second request runs
// it again and exports 2. The third gives 2 without another run; a rerun would have made it 3.
TEST_F(RequireTest, ThrowingModulesAreRethrownUnchangedAndRunAgainLater) {
  Make();
  files.content["count.js"] = "globalThis.runs = (globalThis.runs || 0) + 1; if (runs < 2) throw {code: 7};"
                              "module.exports = runs;";
  auto first = Eval("try { require('./count.js') } catch (e) { 'caught ' + e.code }");
  ASSERT_TRUE(first) << first.error().what();
  // The script reads `code` from the caught value, so the thrown object must arrive as it is and
  // not as a new Error with its text.
  EXPECT_EQ(*first, HostValue("caught 7"));
  EXPECT_EQ(*Eval("require('./count.js')"), HostValue(2));
  EXPECT_EQ(*Eval("require('./count.js')"), HostValue(2));  // kept now
}

TEST_F(RequireTest, FailuresOfTheResolution) {
  Make();
  files.content["bad.js"] = "this is not javascript";
  files.content["value.js"] = "";
  // This is not the "does not exist" kind, so it must reach the script and not be taken for a
  // missing candidate.
  files.errors.emplace("broken.js", Error("permission denied"));
  struct Case {
    std::string source;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"require()", "Invalid module (undefined)"},
      {"require('./nothing')", "Invalid module (nothing)"},
      {"require('./bad.js')", "SyntaxError"},
      {"require('./broken.js')", "permission denied"},
  };
  for (const auto& c : cases) {
    // Catches inside the script and returns the text, so each failure is seen as script code would
    // see it.
    auto got = Eval("try { " + c.source + "; 'no error' } catch (e) { String(e) }");
    ASSERT_TRUE(got) << c.source << ": " << got.error().what();
    EXPECT_THAT(got->string(), HasSubstr(c.want)) << c.source;
  }
}

TEST_F(RequireTest, ModuleFilesCompileOncePerRegistry) {
  Make();
  files.content["once.js"] = "module.exports = 1;";
  auto other = vm::Runtime::New();
  other->Do([&] { Enable(registry, *other); });
  // Both runtimes run the module for themselves, but the second takes the compiled program from
  // the shared registry, so the file is read once.
  EXPECT_EQ(*Eval("require('./once.js')"), HostValue(1));
  EXPECT_EQ(*EvalOn(*other, "require('./once.js')"), HostValue(1));
  EXPECT_EQ(std::count(files.asked.begin(), files.asked.end(), "once.js"), 1);
}

TEST_F(RequireTest, RegistryNativeModulesAndTheHostSideRequire) {
  Make();
  // The loader replaces the whole exports value and does not fill the object it was given; the
  // script must see the replacement.
  registry->RegisterNativeModule("robot", [](vm::Runtime&, const vm::Object& module) -> Status {
    return module.Set("exports", vm::HostMap{{"name", "spot"}});
  });
  EXPECT_EQ(*Eval("require('robot').name"), HostValue("spot"));

  // A runtime without Enable has no global `require`, so the host-side call must report the
  // TypeError even for a name registered elsewhere.
  auto bare = vm::Runtime::New();
  bare->Do([&] {
    auto r = Require(*bare, "robot");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().what(),
                HasSubstr("TypeError: Please enable require for this runtime using new(require.Require).Enable(runtime)"));
  });
}

TEST_F(RequireTest, NativeModulesMayBeRegisteredWhileScriptsRequireThem) {
  Make();
  constexpr int kModules = 200;
  // Registers from a second thread while the script looks the same names up, which puts the
  // registry's lock to use.
  std::thread registrar([&] {
    for (int i = 0; i < kModules; ++i) {
      registry->RegisterNativeModule(fmt::format("m{}", i), [i](vm::Runtime&, const vm::Object& module) -> Status {
        return module.Set("exports", i);
      });
    }
  });
  // Each module is required as soon as it is there (a miss throws and is
  // tried again), while later ones are still being registered.
  auto got = Eval(fmt::format(
      "var found = 0; for (var i = 0, tries = 0; i < {0} && tries < 1e7; tries++) {{"
      "  try {{ if (require('m' + i) === i) found++; i++; }} catch (e) {{}} }} found",
      kModules));
  // Joined before the first assertion: a failed ASSERT would leave the test, and destroying a
  // thread that is still joinable ends the process.
  registrar.join();
  ASSERT_TRUE(got) << got.error().what();
  // The script moves on only after a successful require, and its try count is capped, so a module
  // that never appears gives a lower number and not an endless loop.
  EXPECT_EQ(*got, HostValue(kModules));
}

TEST(DefaultSourceLoaderTest, ReadsFilesAndReportsMissingOnes) {
  tarvo::testing::TempDir dir;
  tarvo::testing::WriteFile(dir / "m.js", "x");
  EXPECT_EQ(*DefaultSourceLoader(dir / "m.js"), "x");
  EXPECT_TRUE(DefaultSourceLoader(dir / "none.js").error().is(ModuleFileDoesNotExistError));
  // A directory must give the same kind as a missing file, so that resolution goes on to the index
  // files.
  EXPECT_TRUE(DefaultSourceLoader(dir.path()).error().is(ModuleFileDoesNotExistError));
}

}  // namespace
}  // namespace tarvo::require
