/*
 * Runs the map store end to end against a real directory tree, a local HTTP server and a fake
 * configuration manager. A test puts bytes in the server's table, pushes a deployment, and then
 * runs the queued transfers itself, so it can look at the store both before and after the
 * downloads. What the store did is read back from its own answers, from the files left on disk and
 * from the count of requests the server got. The directory, the server and the transfer queue
 * belong to the fixture and outlive a store, so calling Start again gives a new store over the
 * same files, as a restart would.
 */
#include "internal/maps/resources/store.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/core/mutex.h"
#include "corelib/strings/strings.h"
#include "internal/config/group/config_manager_test_util.h"
#include "internal/maps/dynamic-map/dynamic_map.h"
#include "internal/maps/resources/archive_test_util.h"
#include "internal/maps/resources/downloads/downloads_test_util.h"
#include "internal/maps/resources/resources.h"
#include "internal/maps/resources/static_map.h"
#include "internal/shared/http/test_server.h"
#include "internal/shared/tgz/tgz.h"
#include "testing/support/temp_dir.h"

namespace tarvo::maps::resources {
namespace {

namespace fs = std::filesystem;
using downloads::testutil::Identity;
using downloads::testutil::ManualTransfers;
using nlohmann::json;
using testutil::StaticMapFile;


// State shared by the store tests. The server's handler runs on the server's own threads, so the
// table of served bytes and the request counts are touched under mu on both sides.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.server().Get(R"(/graphs/projects/proj-1/maps/(.+))", [this](const httplib::Request& req,
                                                                       httplib::Response& res) {
      const core::MutexLock lock(mu);
      std::string name = req.matches[1];
      // A request without the token that Start gives the downloader is turned away before it is
      // counted, so the counts cover authorized requests and a lost header shows up as a failed
      // download.
      if (req.get_header_value("Authorization") != "Bearer tok-1") {
        res.status = 401;
        return;
      }
      // Assets are requested below externaldata/ and maps directly. Cutting the 13 characters of
      // that prefix lets a test serve and count an asset by its bare hash.
      if (name.starts_with("externaldata/")) {
        name = name.substr(13);
      }
      // Counted before the lookup, so a request answered with 404 counts as well.
      ++requests[name];
      auto it = served.find(name);
      if (it == served.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The server must be listening before Start, which writes the server's address into the
    // registry that the downloader and the store are built from.
    server.Start();
    Start();
  }
  void TearDown() override {
    if (config != nullptr) {
      config->Forget();
    }
  }
  // Builds a store over whatever root already holds. The registry, the configuration manager and
  // the downloader are new on every call, so a second call starts without any deployment until one
  // is pushed, while files on disk and the request counts carry over.
  void Start() {
    if (config != nullptr) {
      config->Forget();  // its caller's context holds the registry that holds it
    }
    auto registry = std::make_shared<dependency::Registry>(nullptr);
    dependency::Register<types::Paths>(*registry, types::NewPaths(root / "config", root / "cache", root / "tmp"),
                                       dependency::TenantScope);
    dependency::Register<types::PlatformURI>(
        *registry, *types::NewPlatformURI(server.url(""), "dns:///x:1", "ntp://x", "https://x"),
        dependency::TenantScope);
    dependency::Register<transfer_manager::TransferManager>(*registry, transfers, dependency::TenantScope);
    config = std::make_shared<config::testutil::FakeManager>("map");
    dependency::Register<config::ConfigManager>(*registry, config, dependency::TenantScope);
    fs::create_directories(root / "tmp");
    ctx = dependency::WithRegistry(Context::Background(), registry);
    auto downloader = downloads::Downloader::New(
        ctx, std::make_shared<Identity>("tok-1"), logging::Nop(),
        [](const logging::Logger& log) { return http::NewHelper(log, http::ForInternalTrafficOnly()); });
    ASSERT_TRUE(downloader);
    // Small import bounds, 50 entries and 1 MiB (1 << 20 bytes), let a test go over the entry
    // limit with a tiny archive.
    auto made = Manager::New(ctx, logging::Nop(), *downloader, ImportLimits{50, 1 << 20});
    ASSERT_TRUE(made) << made.error().what();
    store = *made;
  }
  void Serve(const std::string& name, const std::string& bytes) {
    const core::MutexLock lock(mu);
    served[name] = bytes;
  }
  int Requests(const std::string& name) {
    const core::MutexLock lock(mu);
    return requests[name];
  }
  // Tests query the store as soon as this returns, so they rely on the push having been applied by
  // then; the downloads it asks for still wait for RunAll.
  void Deploy(const json& maps) { config->Push(json{{"maps", maps}}); }
  // Names directly inside dir, directories included, without descending. Comparing the whole set
  // also catches a file that should not be there, which a check for one name would miss.
  std::set<std::string> Files(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      out.insert(e.path().filename().string());
    }
    return out;
  }
  // A live map named lab under map-resources/dynamic.
  std::shared_ptr<dynamicmap::DefaultDynamicMap> Live() {
    auto deps = std::make_shared<ComponentDependencies>();
    auto made = dynamicmap::NewDefaultDynamicMap("lab", deps, json::object(),
                                                 ResourcesDirPath(ctx) + "/dynamic/lab", logging::Nop());
    EXPECT_TRUE(made);
    return *made;
  }
  // An archive of the entries (name in the archive to bytes) at root/name.
  std::string Archive(const std::string& name, const std::map<std::string, std::string>& entries) {
    const std::string archive = root / name;
    testing::WriteFile(archive, testutil::MakeArchive({entries.begin(), entries.end()}));
    return archive;
  }
  std::size_t Nodes(const std::shared_ptr<dynamicmap::DefaultDynamicMap>& m) {
    // The status of the read is dropped, so a read that never reaches the callback gives 0 nodes.
    std::size_t n = 0;
    (void)m->Read(Context::Background(), [&](const Context&, graph::MapReadAccessor v) {
      n = v.NumNodes();
      return Ok();
    });
    return n;
  }

  testing::TempDir root;
  http::testing::TestServer server;
  core::Mutex mu;
  std::map<std::string, std::string> served TARVO_GUARDED_BY(mu);
  std::map<std::string, int> requests TARVO_GUARDED_BY(mu);
  // Holds transfers back until RunAll, which returns how many it ran, including those queued while
  // it was running.
  std::shared_ptr<ManualTransfers> transfers = std::make_shared<ManualTransfers>();
  std::shared_ptr<config::testutil::FakeManager> config;
  Context ctx;
  std::shared_ptr<Manager> store;
};

// An asset's check tells a file it cannot open from one it cannot hash
// from one whose content is not its hash.
TEST(AssetTest, TheContentCheckSaysWhatFailed) {
  tarvo::testing::TempDir dir;
  const std::string content = "asset bytes";
  const std::string good = strings::Md5Hex(content);
  const std::string other = strings::Md5Hex("other bytes");
  const std::string folder = strings::Md5Hex("a folder");
  const std::string missing = strings::Md5Hex("missing");
  {
    std::ofstream(fs::path(dir.path()) / good) << content;
    // The same bytes as the file before, under a name that is the digest of something else: this
    // is the corrupted case, where the error reports the digest found, which equals good.
    std::ofstream(fs::path(dir.path()) / other) << content;
    // A directory can be opened for reading but not read, which gets past the open step and makes
    // the hashing step fail.
    fs::create_directory(fs::path(dir.path()) / folder);
  }
  struct Case {
    std::string hash;
    bool validate;
    std::string error;  // its beginning; empty for none
  };
  // The missing file appears twice: with validation off it must pass, which shows that the check
  // is skipped altogether, and with validation on it must fail at the open.
  for (const Case& c : std::vector<Case>{
           {good, true, ""},
           {missing, false, ""},
           {missing, true, "cannot open asset file: " + (fs::path(dir.path()) / missing).string() + ": "},
           {folder, true, "cannot hash asset file: " + (fs::path(dir.path()) / folder).string() + ": "},
           {other, true, "asset file content is corrupted; expected: " + other + "; got: " + good},
       }) {
    SCOPED_TRACE(c.hash);
    auto file = downloads::File::New(Context::Background(), "asset", c.hash, dir.path(), "");
    ASSERT_TRUE(file) << file.error().what();
    Asset asset(*file, c.validate);
    auto checked = asset.ValidateContent();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().what();
    } else {
      ASSERT_FALSE(checked);
      // Finding the text at position 0 makes this a prefix test. The open and hash errors continue
      // after the last colon with a cause that the test leaves unchecked.
      EXPECT_EQ(checked.error().what().rfind(c.error, 0), 0u) << checked.error().what();
    }
  }
}

TEST_F(StoreTest, ADeployedMapIsDownloadedThenItsAssetsAndACorruptAssetIsFetchedAgain) {
  const std::string map = StaticMapFile("m", {"good", "bad"});
  const std::string hash = strings::Md5Hex(map);
  Serve("m1", map);
  Serve(strings::Md5Hex("good"), "good");
  // The server answers with success but with bytes whose digest is not the name, so the transfer
  // itself works and only the content check can reject it.
  Serve(strings::Md5Hex("bad"), "not what the name says");
  Deploy({{"k", {{"id", "m1"}, {"hash", hash}}}});
  // Resolved before the download.
  EXPECT_EQ(*store->ResolveCloudMapID("m1"), hash);
  EXPECT_FALSE(store->GetInfo(hash)->Ready);
  ASSERT_EQ(transfers->Queued(), 1u);  // the map alone: no asset before every map is registered
  // Three transfers from a queue of one: the map runs first, its registration queues the two
  // assets, and the same RunAll call goes on to run them.
  EXPECT_EQ(transfers->RunAll(), 3);
  auto info = store->GetInfo(hash);
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->Cloud);
  EXPECT_EQ(info->CloudID, "m1");
  EXPECT_EQ(info->Nodes, 3u);  // a, b and the map information
  EXPECT_EQ(info->Timestamp, 1700000000000000000);
  EXPECT_TRUE(info->ValidateAssets);
  // The corrupt asset is not kept, so the map is not ready.
  EXPECT_FALSE(info->Ready);
  EXPECT_EQ(Files(store->AssetsDir()), std::set<std::string>{strings::Md5Hex("good")});
  auto live = Live();
  auto refused = store->LoadMap(ctx, *live, hash);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "map is not ready");
  int nodes = 0;
  // Reading needs the graph alone, so it works while an asset is missing, unlike LoadMap just
  // above.
  ASSERT_TRUE(store->ReadMap(ctx, hash, [&](const Context&, graph::MapReadAccessor v) {
    nodes = static_cast<int>(v.NumNodes());
    return Ok();
  }));
  EXPECT_EQ(nodes, 3);

  Serve(strings::Md5Hex("bad"), "bad");
  Deploy({{"k", {{"id", "m1"}, {"hash", hash}}}});
  // Pushing the same deployment again is what retries the asset. One transfer runs, because the
  // map file and the good asset are already on disk; the count for m1 below stays at 1 for the
  // same reason.
  EXPECT_EQ(transfers->RunAll(), 1);
  EXPECT_TRUE(store->GetInfo(hash)->Ready);
  EXPECT_EQ(Requests("m1"), 1);
  ASSERT_TRUE(store->LoadMap(ctx, *live, hash));
  EXPECT_EQ(Nodes(live), 3u);
  auto removed = store->RemoveLocalMap(hash);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().what(), "maps deployed by config-group can only be removed by config group");
  live.reset();
}

TEST_F(StoreTest, RefusedDeploymentsKeepThePreviousOneAndTouchNothing) {
  const std::string map = StaticMapFile("m");
  const std::string hash = strings::Md5Hex(map);
  Serve("m1", map);
  Deploy({{"k", {{"id", "m1"}, {"hash", hash}}}});
  transfers->RunAll();
  ASSERT_TRUE(store->GetInfo(hash)->Ready);
  // An array and a string in place of the object keyed by name. Neither can be read as a
  // deployment, so the cloud id must still resolve to the hash deployed before.
  for (const json& bad : {json::array({{{"id", "m1"}, {"hash", hash}}}), json("x")}) {
    Deploy(bad);
    EXPECT_EQ(*store->ResolveCloudMapID("m1"), hash);
  }
  // A hash that would climb out of the maps directory, an empty one, and one
  // without an id are each refused alone.
  Deploy({{"k", {{"id", "m1"}, {"hash", hash}}},
          {"evil", {{"id", "m2"}, {"hash", "../../x"}}},
          {"empty", {{"id", ""}, {"hash", ""}}},
          {"noid", {{"hash", strings::Md5Hex("other")}}}});
  // Nothing is queued: the file of the valid item is already on disk, and the three others are
  // refused before a download is asked for.
  EXPECT_EQ(transfers->RunAll(), 0);
  EXPECT_EQ(store->ListMaps().size(), 1u);
  EXPECT_FALSE(store->ResolveCloudMapID("m2"));
  EXPECT_EQ(Files(root.path()), (std::set<std::string>{"cache", "tmp"}));
}

TEST_F(StoreTest, AReplacedMapStaysUntilItsReplacementIsRegistered) {
  const std::string oldMap = StaticMapFile("old", {"shared", "old only"});
  const std::string newMap = StaticMapFile("new", {"shared"});
  Serve("m1", oldMap);
  for (const std::string asset : {"shared", "old only"}) {
    Serve(strings::Md5Hex(asset), asset);
  }
  Deploy({{"k", {{"id", "m1"}, {"hash", strings::Md5Hex(oldMap)}}}});
  transfers->RunAll();
  ASSERT_TRUE(store->GetInfo(strings::Md5Hex(oldMap))->Ready);
  // The new file is not there yet: its download fails.
  Serve("m1", "");
  {
    // The block releases mu before RunAll. The handler takes the same lock, so holding it across
    // the transfers would leave the server waiting for the test and the test waiting for the
    // server.
    const core::MutexLock lock(mu);
    served.erase("m1");
  }
  Deploy({{"k", {{"id", "m1"}, {"hash", strings::Md5Hex(newMap)}}}});
  transfers->RunAll();
  EXPECT_TRUE(store->GetInfo(strings::Md5Hex(oldMap))->Ready);
  // A map whose download failed is not kept as an entry, while the old map stays ready under its
  // own hash.
  EXPECT_FALSE(store->GetInfo(strings::Md5Hex(newMap)));
  // The next content brings it; the old map goes, the shared asset stays.
  Serve("m1", newMap);
  Deploy({{"k", {{"id", "m1"}, {"hash", strings::Md5Hex(newMap)}}}});
  transfers->RunAll();
  EXPECT_TRUE(store->GetInfo(strings::Md5Hex(newMap))->Ready);
  EXPECT_FALSE(store->GetInfo(strings::Md5Hex(oldMap)));
  EXPECT_EQ(Files(store->AssetsDir()), std::set<std::string>{strings::Md5Hex("shared")});
  EXPECT_EQ(Files(store->MapsDir()), std::set<std::string>{strings::Md5Hex(newMap)});
  // One request across both deployments: the new map took over the asset the old one had fetched,
  // and removing the old map did not delete it.
  EXPECT_EQ(Requests(strings::Md5Hex("shared")), 1);
}

TEST_F(StoreTest, SavedAndImportedMapsSurviveARestartAndADeployedFileIsNotFetchedAgain) {
  const std::string deployed = StaticMapFile("m");
  Serve("m1", deployed);
  Deploy({{"k", {{"id", "m1"}, {"hash", strings::Md5Hex(deployed)}}}});
  transfers->RunAll();
  auto live = Live();
  std::istringstream blob("saved asset");
  // The snapshot is written through the live map and a node refers to it, which gives SaveMap an
  // asset to carry into the store along with the graph.
  ASSERT_TRUE(live->Map()->ReadWrite(Context::Background(), [&](const Context&, graph::MapAccessor m) {
    auto snap = live->WriteSnapshotToDisk(blob);
    return m.AddNewNode("n", "t", {}, {{"blob", graph::NewExternalData("x", *snap, "")}}, {}).second;
  }));
  auto saved = store->SaveMap(ctx, *live);
  ASSERT_TRUE(saved) << saved.error().what();
  const std::string imported = StaticMapFile("imported", {});
  auto archive = Archive("in.tgz", {{"maps/" + strings::Md5Hex(imported), imported}});
  auto hash = store->ImportMap(ctx, archive);
  ASSERT_TRUE(hash) << hash.error().what();

  // Both the store and the live map go before the new store is made, so what it lists afterwards
  // can come only from disk.
  store.reset();
  live.reset();
  Start();
  config->Push(json{{"maps", {{"k", {{"id", "m1"}, {"hash", strings::Md5Hex(deployed)}}}}}});
  // The deployed map was picked up from disk at start, and the push turns it back into a cloud map
  // without a transfer. The server's count of 1 dates from before the restart.
  EXPECT_EQ(transfers->RunAll(), 0);
  EXPECT_EQ(Requests("m1"), 1);
  auto list = store->ListMaps();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list.at(*saved).Ready);
  EXPECT_FALSE(list.at(*saved).Cloud);
  EXPECT_TRUE(list.at(*hash).Ready);
  EXPECT_TRUE(list.at(strings::Md5Hex(deployed)).Cloud);
  // A local map's record has no cloud id; a deployed one has its own.
  EXPECT_FALSE(InfoJSON(list.at(*saved)).contains("id"));
  EXPECT_EQ(InfoJSON(list.at(strings::Md5Hex(deployed)))["id"], "m1");
  EXPECT_EQ(InfoJSON(list.at(*saved))["validateAssets"], true);
  EXPECT_TRUE(fs::exists(store->AssetsDir() + "/" + strings::Md5Hex("saved asset")));
}

TEST_F(StoreTest, ArchivesAreImportedWholeOrNotAtAll) {
  const std::string withAsset = StaticMapFile("m", {"asset"});
  const std::string m = strings::Md5Hex(withAsset);
  struct Case {
    const char* name;
    std::map<std::string, std::string> entries;
    std::string want;
  };
  const std::vector<Case> cases{
      {"two maps", {{"maps/" + m, withAsset}, {"maps/" + strings::Md5Hex("x"), "x"}}, "multiple maps found in archive"},
      {"a map in a subdirectory", {{"maps/sub/" + m, withAsset}}, "no maps found in archive"},
      {"a missing asset", {{"maps/" + m, withAsset}}, "cannot create new asset from file; hash: " + strings::Md5Hex("asset")},
      {"a map not named by its digest", {{"maps/" + strings::Md5Hex("y"), withAsset}}, "does not hold the bytes"},
      {"an asset name that is no hash", {{"maps/" + m, withAsset}, {"assets/evil", "asset"}}, "invalid asset hash"},
      {"an entry that climbs out", {{"maps/" + m, withAsset}, {"maps/../../../escaped", "x"}}, "cannot extract"},
  };
  // The cases share one store, so the checks for empty directories also guarantee that the next
  // case starts clean; an asset left behind by one could make a later import succeed.
  for (const auto& c : cases) {
    auto got = store->ImportMap(ctx, Archive("a.tgz", c.entries));
    ASSERT_FALSE(got) << c.name;
    EXPECT_NE(got.error().what().find(c.want), std::string::npos) << c.name << ": " << got.error().what();
    EXPECT_TRUE(Files(store->MapsDir()).empty()) << c.name;
    EXPECT_TRUE(Files(store->AssetsDir()).empty()) << c.name;
    EXPECT_TRUE(store->ListMaps().empty()) << c.name;
    // Refused archives must leave no unpacked remains in the temporary directory either.
    EXPECT_TRUE(fs::is_empty(root / "tmp")) << c.name;
  }
  // From a directory made directly in root/tmp, maps/../../../escaped climbs out of maps, out of
  // that directory and out of tmp, which would put the file here.
  EXPECT_FALSE(fs::exists(root / "escaped"));
  // Too many entries is refused before anything is unpacked.
  std::map<std::string, std::string> many{{"maps/" + m, withAsset}};
  // With the map itself this makes 61 entries against the limit of 50. The archive is otherwise
  // complete except for the asset, so the error text is what shows that the count was checked.
  for (int i = 0; i < 60; ++i) {
    many["other/" + std::to_string(i)] = "x";
  }
  auto tooMany = store->ImportMap(ctx, Archive("many.tgz", many));
  ASSERT_FALSE(tooMany);
  EXPECT_NE(tooMany.error().what().find("more than 50 entries"), std::string::npos);

  // Whole, twice: the same hash, and the second moves nothing.
  const auto whole = Archive("whole.tgz", {{"maps/" + m, withAsset}, {"assets/" + strings::Md5Hex("asset"), "asset"}});
  EXPECT_EQ(*store->ImportMap(ctx, whole), m);
  EXPECT_EQ(*store->ImportMap(ctx, whole), m);
  EXPECT_TRUE(store->GetInfo(m)->Ready);
  EXPECT_FALSE(store->GetInfo(m)->Cloud);
}

TEST_F(StoreTest, ExportWritesAWholeArchiveThroughARenameAndRemovalKeepsSharedAssets) {
  const std::string one = StaticMapFile("one", {"shared", "own"});
  const std::string two = StaticMapFile("two", {"shared"});
  EXPECT_TRUE(store->ImportMap(ctx, Archive("1.tgz", {{"maps/" + strings::Md5Hex(one), one},
                                                      {"assets/" + strings::Md5Hex("shared"), "shared"},
                                                      {"assets/" + strings::Md5Hex("own"), "own"}})));
  // This archive leaves out the shared asset its map refers to. The import passes because the
  // first import already put that asset in the store, so the order of the two matters.
  EXPECT_TRUE(store->ImportMap(ctx, Archive("2.tgz", {{"maps/" + strings::Md5Hex(two), two}})));
  // A link at the target is replaced, not followed.
  testing::WriteFile(root / "victim", "keep");
  // Writing straight to the path would go through the link and overwrite victim; renaming a
  // finished file over it replaces the link itself.
  fs::create_symlink(root / "victim", root / "out.tgz");
  ASSERT_TRUE(store->ExportMap(ctx, strings::Md5Hex(one), root / "out.tgz"));
  EXPECT_EQ(testing::ReadFile(root / "victim"), "keep");
  EXPECT_FALSE(fs::is_symlink(root / "out.tgz"));
  testing::TempDir unpacked(root.path());
  auto entries = tgz::ExtractFromCompressedArchive(Context::Background(), unpacked.path(), root / "out.tgz");
  ASSERT_TRUE(entries);
  EXPECT_EQ(testing::ReadFile(unpacked / ("maps/" + strings::Md5Hex(one))), one);
  EXPECT_EQ(testing::ReadFile(unpacked / ("assets/" + strings::Md5Hex("own"))), "own");

  // Map one was the sole holder of own, so that file goes, while shared is still held by map two
  // and stays.
  ASSERT_TRUE(store->RemoveLocalMap(strings::Md5Hex(one)));
  EXPECT_EQ(Files(store->AssetsDir()), std::set<std::string>{strings::Md5Hex("shared")});
  EXPECT_EQ(Files(store->MapsDir()), std::set<std::string>{strings::Md5Hex(two)});
  EXPECT_EQ(store->RemoveLocalMap(strings::Md5Hex(one)).error().what(),
            "unable to remove non-existent map with hash: " + strings::Md5Hex(one));
  // Exporting a hash the store no longer has must fail without leaving a file at the target.
  auto missing = store->ExportMap(ctx, strings::Md5Hex(one), root / "gone.tgz");
  EXPECT_FALSE(missing);
  EXPECT_FALSE(fs::exists(root / "gone.tgz"));
}

}  // namespace
}  // namespace tarvo::maps::resources
