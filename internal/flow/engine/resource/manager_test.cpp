#include "internal/flow/engine/resource/manager.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agentkit/dependency/dependency.h"
#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/v2/types/control.h"
#include "corelib-shared/v2/types/services.h"
#include "corelib/auth/auth.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/task.h"
#include "corelib/core/thread_annotations.h"
#include "internal/flow/engine/resource/manager_test_util.h"
#include "internal/shared/http/test_server.h"
#include "internal/shared/transfer-manager/transfer_manager.h"
#include "testing/support/temp_dir.h"

namespace tarvo::flow::engine::resource {
namespace {

namespace tm = tarvo::transfer_manager;
using definition::Definition;
using definition::DefinitionPtr;
using definition::Resource;
using ::testing::HasSubstr;
using testutil::Sha256Hex;
using ::tarvo::testing::Eventually;


// Runs each transfer's callback again after every failure (a bounded number
// of times) until it completes or its context ends, and records what was
// enqueued and the options' settings.
class RetryingTransfers final : public tm::TransferManager {
 public:
  struct Item final : tm::TransferItem {
    std::shared_ptr<tarvo::types::ComponentName> Creator() override { return nullptr; }
    Context Done() override { return Context::Background(); }
    std::string Id() override { return id; }
    std::int64_t Index() override { return -1; }
    tm::TransferManagerCommonOptionHandlers OptionHandlers() override {
      return {[this](std::int64_t n) { retries = n; },
              [this](std::chrono::nanoseconds a, std::chrono::nanoseconds b) { backoff = {a, b}; }};
    }
    std::int64_t Priority() override { return 0; }
    tm::TransferState State() override { return ""; }
    tm::TransferDirection Type() override { return ""; }
    std::string id;
    std::int64_t retries = 0;
    std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> backoff{};
  };
  Result<std::shared_ptr<tm::TransferItem>> Enqueue(const Context& ctx, const std::string& id,
                                                    const tm::TransferCharacteristics& c, tm::TransferCB run,
                                                    std::vector<tm::TransferOption> options) override {
    auto item = std::make_shared<Item>();
    item->id = id;
    for (auto& o : options) o(*item);
    {
      const core::MutexLock lock(mu);
      items.push_back(item);
      characteristics.push_back(c);
    }
    tasks.spawn([ctx, run = std::move(run), this](const Context& group) {
      for (int attempt = 0; attempt < 200 && !ctx.done() && !group.done(); ++attempt) {
        auto out = run(ctx, {}, {}, [](const tm::TransferProgress&) {});
        if (out.Err && out.RunResult.Completed()) return;
        if (!out.Err && out.Err.error().is(tm::ErrTransferCancelled)) {
          cancelled++;
          return;
        }
        ctx.wait_for(std::chrono::milliseconds(2));
      }
      // The enqueuing context ended: the transfer is cancelled.
      if (ctx.done()) cancelled++;
    });
    return std::shared_ptr<tm::TransferItem>(item);
  }
  core::Mutex mu;
  std::vector<std::shared_ptr<Item>> items TARVO_GUARDED_BY(mu);
  std::vector<tm::TransferCharacteristics> characteristics TARVO_GUARDED_BY(mu);
  std::atomic<int> cancelled{0};
  TaskGroup tasks;
};

constexpr std::size_t kLargeSize = std::size_t{96} << 20;

// The large resource repeats one block of 64 KiB, sent from that block
// itself: an instrumented build keeps freed memory aside for a while, so
// the server must not allocate for every chunk it sends.
constexpr std::size_t kBlock = 64 * 1024;
const std::string& Block() {
  static const std::string block = [] {
    std::string b(kBlock, '\0');
    for (std::size_t i = 0; i < kBlock; ++i) {
      b[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    return b;
  }();
  return block;
}
std::string LargeContent() {
  std::string out;
  out.reserve(kLargeSize);
  while (out.size() < kLargeSize) {
    out += Block();
  }
  return out;
}

// The peak of the process's resident memory, in KiB.
std::size_t PeakResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}
std::size_t ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      return std::stoul(line.substr(6));
    }
  }
  return 0;
}

struct Fixture {
  Fixture() {
    server.server().Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      const std::string name = req.matches[1];
      int n;
      {
        const core::MutexLock lock(mu);
        n = ++gets[name];
        tokens.push_back(req.get_header_value("Authorization"));
      }
      if (name == "flaky" && n == 1) {
        res.status = 404;
        res.set_content("not yet", "text/plain");
        return;
      }
      if (name == "slow") {
        res.status = 503;
        return;
      }
      if (name == "stall") {
        // Ten bytes, then nothing until the test ends.
        res.set_chunked_content_provider("application/octet-stream", [this](std::size_t, httplib::DataSink& sink) {
          sink.write("0123456789", 10);
          stalling = true;
          for (int i = 0; i < 2000 && !released; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          return false;
        });
        return;
      }
      if (name == "large") {
        // kLargeSize bytes made as they are sent: the server holds no copy.
        res.set_content_provider(kLargeSize, "application/octet-stream",
                                 [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                   const std::size_t at = offset % kBlock;
                                   return sink.write(Block().data() + at, std::min(length, kBlock - at));
                                 });
        return;
      }
      auto it = bodies.find(name);
      res.set_content(it == bodies.end() ? "wrong bytes" : it->second, "application/octet-stream");
    });
    server.Start();
    auto registry = std::make_shared<dependency::Registry>(nullptr);
    dependency::Register<tarvo::types::Paths>(*registry, tarvo::types::NewPaths(dir / "c", dir.path(), dir / "t"),
                                              dependency::TenantScope);
    dependency::Register<tarvo::types::PlatformURI>(
        *registry, *tarvo::types::NewPlatformURI(server.url("/"), "dns:///x:1", "ntp://x", "https://x"),
        dependency::TenantScope);
    dependency::Register<auth::Auther>(*registry, std::make_shared<testutil::FixedAuther>(), dependency::TenantScope);
    dependency::Register<tm::TransferManager>(*registry, transfers, dependency::TenantScope);
    ctx = dependency::WithRegistry(Context::Background(), registry);
    auto m = Manager::NewManager(ctx, nullptr, logging::Logger().with_output(out).with_level(logging::Severity::kInfo), {"flow-engine", "flows"},
                                 [](const logging::Logger& log) { return http::NewHelper(log, http::ForInternalTrafficOnly()); });
    if (!m) throw std::runtime_error(m.error().what());
    manager = *m;
  }
  ~Fixture() {
    released = true;
    if (manager != nullptr) {
      manager->Stop();
    }
    transfers->tasks.cancel();
    transfers->tasks.wait();
  }
  int Gets(const std::string& name) {
    const core::MutexLock lock(mu);
    return gets[name];
  }
  std::string InFolder(const std::string& name) const { return manager->Folder() + "/" + name; }

  tarvo::testing::TempDir dir;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::atomic<bool> stalling{false};
  std::atomic<bool> released{false};
  std::map<std::string, std::string> bodies;
  core::Mutex mu;
  std::map<std::string, int> gets TARVO_GUARDED_BY(mu);
  std::vector<std::string> tokens TARVO_GUARDED_BY(mu);
  // After what its handler touches: it stops, with any request still being
  // answered, before they go.
  http::testing::TestServer server;
  std::shared_ptr<RetryingTransfers> transfers = std::make_shared<RetryingTransfers>();
  Context ctx;
  std::shared_ptr<Manager> manager;
};

DefinitionPtr Def(std::map<std::string, Resource> resources, bool is_protected = false) {
  auto def = std::make_shared<Definition>();
  def->Resources = std::move(resources);
  def->IsProtected = is_protected;
  return def;
}

TEST(FlowResourceManager, DownloadsAreRetriedCheckedAndSharedDigestsFetchedOnce) {
  Fixture f;
  const std::string a = "content of a";
  const std::string wrong_hash = Sha256Hex("what the platform promised");
  f.bodies["flaky"] = a;
  auto d1 = Def({{"a.js", Resource{.Hash = Sha256Hex(a), .Path = "a.js", .ContentLink = "/files/flaky", .Size = 12}},
                 {"w.js", Resource{.Hash = wrong_hash, .Path = "w.js", .ContentLink = "files/wrong", .Size = 5}}});
  auto d2 = Def({{"copy.js", Resource{.Hash = Sha256Hex(a), .Path = "copy.js", .ContentLink = "/files/flaky", .Size = 12}}});
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"f1", d1}, {"f2", d2}}, false));
  auto before = f.manager->GetDefinitionStatus("f1");
  ASSERT_TRUE(before.has_value());
  EXPECT_FALSE(before->Ready);
  EXPECT_EQ(before->TotalFiles, 2u);
  EXPECT_EQ(before->TotalBytes, 17u);

  ASSERT_TRUE(Eventually([&] { return f.manager->GetDefinitionStatus("f2")->Ready; }));
  EXPECT_EQ(tarvo::testing::ReadFile(f.InFolder(Sha256Hex(a))), a);
  struct stat st {};
  ASSERT_EQ(::stat(f.InFolder(Sha256Hex(a)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700u);
  // One 404, then the one 200: the shared digest is fetched once.
  EXPECT_EQ(f.Gets("flaky"), 2);
  // The wrong bytes are fetched again and again but never stored.
  ASSERT_TRUE(Eventually([&] { return f.Gets("wrong") >= 3; }));
  EXPECT_FALSE(std::filesystem::exists(f.InFolder(wrong_hash)));
  auto status = f.manager->GetDefinitionStatus("f1");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Ready);
  EXPECT_EQ(status->FilesReady, 1u);
  EXPECT_EQ(status->ByteProgress, 12u);
  EXPECT_TRUE(status->Resources.at("a.js").Ready);
  EXPECT_FALSE(status->Resources.at("w.js").Ready);
  {
    const core::MutexLock lock(f.mu);
    for (const auto& t : f.tokens) EXPECT_EQ(t, "Bearer tok-123");
  }
  const core::MutexLock lock(f.transfers->mu);
  ASSERT_EQ(f.transfers->items.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(f.transfers->items[i]->retries, -1);
    EXPECT_EQ(f.transfers->items[i]->backoff.first, std::chrono::milliseconds(100));
    EXPECT_EQ(f.transfers->items[i]->backoff.second, std::chrono::seconds(60));
    EXPECT_EQ(f.transfers->characteristics[i].Direction(), "download");
    EXPECT_TRUE(f.transfers->characteristics[i].Scale().IsUnknown());
    EXPECT_EQ(f.transfers->characteristics[i].Priority().Weight(), 500);
    EXPECT_FALSE(f.transfers->characteristics[i].Capabilities().CanChunk());
  }
}

// A resource is hashed and written as its bytes come, and validated a chunk
// at a time: neither holds it whole in memory.
TEST(FlowResourceManager, ALargeResourceIsFetchedAndValidatedWithoutHoldingItInMemory) {
  Fixture f;
  const std::string hash = Sha256Hex(LargeContent());
  // The peak from here on.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const std::size_t base = ResidentKiB();
  auto d = Def({{"big.bin", Resource{.Hash = hash, .Path = "big.bin", .ContentLink = "/files/large", .Size = kLargeSize}}});
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"f", d}}, false));
  ASSERT_TRUE(Eventually([&] { return f.manager->GetDefinitionStatus("f")->Ready; }));
  f.manager->ValidateResources();
  EXPECT_TRUE(std::filesystem::exists(f.InFolder(hash)));
  EXPECT_EQ(std::filesystem::file_size(f.InFolder(hash)), kLargeSize);
  // Well below the resource's 96 MiB: a few chunks and the test's own noise.
  EXPECT_LT(PeakResidentKiB() - base, std::size_t{32} << 10);
}

// A server that sends part of a body and then nothing fails the download
// once the stall timeout has passed without bytes; nothing is kept.
TEST(FlowResourceManager, AStalledDownloadIsGivenUp) {
  ScopedManualClock clock;
  Fixture f;
  const std::string hash = Sha256Hex("the whole resource");
  auto d = Def({{"s.bin", Resource{.Hash = hash, .Path = "s.bin", .ContentLink = "/files/stall", .Size = 18}}});
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"f", d}}, false));
  ASSERT_TRUE(Eventually([&] { return f.stalling.load(); }));
  // Short of the timeout the download still waits. (Its last bytes may
  // come while the clock moves: the timeout then counts from them.)
  clock.Advance(kDownloadStallTimeout - std::chrono::seconds(1));
  EXPECT_FALSE(Eventually([&] { return f.out->count("stalled") > 0; }, std::chrono::milliseconds(500)));
  const auto stalled = [&] { return f.out->count("flow resource download stalled: nothing received for 30 s") > 0; };
  for (int second = 0; second < 40 && !stalled(); ++second) {
    clock.Advance(std::chrono::seconds(1));
    (void)Eventually(stalled, std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(stalled()) << ::testing::PrintToString(f.out->lines());
  EXPECT_FALSE(std::filesystem::exists(f.InFolder(hash)));
  EXPECT_FALSE(std::filesystem::exists(f.InFolder("." + hash + ".download")));
}

// The transfer manager may run an attempt after the manager has gone: the
// manager's end cancels the download under way and waits for it, and the
// attempts after it do nothing.
TEST(FlowResourceManager, ADownloadUnderWayEndsWithTheManager) {
  Fixture f;
  const std::string hash = Sha256Hex("the whole resource");
  auto d = Def({{"s.bin", Resource{.Hash = hash, .Path = "s.bin", .ContentLink = "/files/stall", .Size = 18}}});
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"f", d}}, false));
  ASSERT_TRUE(Eventually([&] { return f.stalling.load(); }));
  const std::string kept = f.InFolder(hash);
  std::atomic<bool> gone{false};
  std::thread drop([&] {
    f.manager.reset();
    gone = true;
  });
  const bool ended = Eventually([&] { return gone.load(); });
  f.released = true;  // lets the server go on, should the download still hang
  drop.join();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(Eventually([&] { return f.transfers->cancelled.load() > 0; }));
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(FlowResourceManager, ValidationDeletesStrayAndWrongFilesAndRefusesBadDigests) {
  Fixture f;
  const std::string good = "good";
  tarvo::testing::WriteFile(f.InFolder(Sha256Hex(good)), good);
  tarvo::testing::WriteFile(f.InFolder("stray"), "x");
  const std::string tampered = Sha256Hex("expected");
  tarvo::testing::WriteFile(f.InFolder(tampered), "tampered");
  tarvo::testing::WriteFile(f.InFolder(".tmp-in-progress"), "y");
  f.bodies["expected"] = "expected";
  auto def = Def({{"g", Resource{.Hash = Sha256Hex(good), .Path = "g", .ContentLink = "/files/good", .Size = 4}},
                  {"t", Resource{.Hash = tampered, .Path = "t", .ContentLink = "/files/expected", .Size = 8}},
                  {"bad", Resource{.Hash = "../outside", .Path = "bad", .ContentLink = "/files/bad", .Size = 1}}});
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"f", def}}, false));
  EXPECT_FALSE(std::filesystem::exists(f.InFolder("stray")));
  EXPECT_FALSE(std::filesystem::exists(f.InFolder(tampered)));
  EXPECT_TRUE(std::filesystem::exists(f.InFolder(".tmp-in-progress")));
  EXPECT_EQ(tarvo::testing::ReadFile(f.InFolder(Sha256Hex(good))), good);
  // The tampered file is fetched again at the next validation.
  f.manager->ValidateResources();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(f.InFolder(tampered)); }));
  EXPECT_EQ(tarvo::testing::ReadFile(f.InFolder(tampered)), "expected");
  EXPECT_EQ(f.Gets("bad"), 0);
  EXPECT_FALSE(std::filesystem::exists(f.dir / "outside"));
  auto status = f.manager->GetDefinitionStatus("f");
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->Resources.at("bad").Ready);
  EXPECT_FALSE(status->Ready);
  EXPECT_EQ(f.Gets("good"), 0);
}

TEST(FlowResourceManager, ReplacingAndRemovingDefinitions) {
  Fixture f;
  const std::string kept = "kept";
  tarvo::testing::WriteFile(f.InFolder(Sha256Hex(kept)), kept);
  auto old_def = Def({{"k", Resource{.Hash = Sha256Hex(kept), .Path = "k", .ContentLink = "/files/k"}},
                      {"s", Resource{.Hash = Sha256Hex("never"), .Path = "s", .ContentLink = "/files/slow"}}});
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"old", old_def}}, false));
  ASSERT_TRUE(Eventually([&] { return f.Gets("slow") >= 1; }));
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"empty", Def({})}}, false));
  EXPECT_FALSE(std::filesystem::exists(f.InFolder(Sha256Hex(kept))));
  EXPECT_EQ(f.manager->GetDefinition("old"), nullptr);
  ASSERT_TRUE(Eventually([&] { return f.transfers->cancelled.load() >= 1; }));
  auto empty = f.manager->GetDefinitionStatus("empty");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->Ready);
  EXPECT_EQ(empty->TotalFiles, 0u);

  auto refused = f.manager->UpdateFlowDefinitions({{"a", Def({})}, {"b", nullptr}}, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().what(), "definition for id 'b' is null");
  EXPECT_EQ(f.manager->GetDefinition("a"), nullptr);

  ASSERT_TRUE(f.manager->UpdateFlowDefinitions({{"p", Def({}, true)}, {"u", Def({})}}, true));
  EXPECT_EQ(f.manager->GetDefinitionIdentifiers().size(), 3u);
  auto prot = f.manager->RemoveDefinition("p");
  ASSERT_FALSE(prot);
  EXPECT_EQ(prot.error().what(), "definition is protected");
  auto unknown = f.manager->RemoveDefinition("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().what(), "definition does not exist");
  ASSERT_TRUE(f.manager->RemoveDefinition("u"));
  EXPECT_FALSE(f.manager->GetDefinitionStatus("u").has_value());
}

TEST(FlowResourceManager, TheLoopValidatesWhenAFileIsDroppedIntoTheFolder) {
  Fixture f;
  const std::string kept = "kept";
  tarvo::testing::WriteFile(f.InFolder(Sha256Hex(kept)), kept);
  ASSERT_TRUE(f.manager->UpdateFlowDefinitions(
      {{"f", Def({{"k", Resource{.Hash = Sha256Hex(kept), .Path = "k", .ContentLink = "/files/k"}}})}}, false));
  TaskGroup loop;
  loop.spawn([&](const Context&) { f.manager->Start(); });
  // Only the watcher's event can start the validation that deletes it.
  tarvo::testing::WriteFile(f.InFolder("stray-" + Sha256Hex("x").substr(0, 8)), "x");
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(f.InFolder("stray-" + Sha256Hex("x").substr(0, 8))); }));
  EXPECT_TRUE(std::filesystem::exists(f.InFolder(Sha256Hex(kept))));
  f.manager->Stop();
  loop.wait();  // Stop ends the loop
}

TEST(FlowResourceManager, ContentLinksAndStatusText) {
  EXPECT_EQ(ResolveContentLink("https://api/", "/v1/f"), "https://api/v1/f");
  EXPECT_EQ(ResolveContentLink("https://api", "v1/f"), "https://api/v1/f");
  EXPECT_EQ(ResolveContentLink("https://api//", "/f"), "https://api//f");
  EXPECT_EQ(ResolveContentLink("https://api/", "http://cdn/f"), "http://cdn/f");
  types::FlowDefinitionStatus s;
  s.Resources["a"] = {3, "h", true};
  EXPECT_EQ(FlowDefinitionStatusJSON(s),
            R"({"filesReady":0,"totalFiles":0,"byteProgress":0,"totalBytes":0,"resources":{"a":{"size":3,"hash":"h","ready":true}},"ready":false})");
}

}  // namespace
}  // namespace tarvo::flow::engine::resource
