// The store on a small file system that fills up. The test program runs one
// case of itself again inside a private mount namespace with a tmpfs of 2 MiB
// mounted on the cache directory, so the host's file systems are never
// touched; the child case does the work, the parent checks that it ran and
// passed.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "internal/components/int/persistent-sender/store.h"
#include "internal/components/int/persistent-sender/store_test_util.h"
#include "testing/support/small_file_system.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::persistent_sender {
namespace {

using testutil::StoreFixture;

constexpr const char* kMountDir = "TARVO_FULL_DISK_DIR";

std::string Padded(int i) {
  std::string text = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
  text += std::string(900, 'x');
  return text + "\"}";
}

// Runs inside the namespace, on the tmpfs.
TEST(PersistentFullDiskChild, DISABLED_TheStoreRecoversOnceSpaceComesBack) {
  const char* dir = std::getenv(kMountDir);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the child of PersistentFullDisk";
  }
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir, &fs), 0);
  ASSERT_LE(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize, 4u << 20) << "not on the small file system";
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto deps = f.Deps();
  deps.cacheDirectory = dir;
  auto opened = SafeSender::NewSafeSender(f.ctx, deps, f.channel, {.batchSize = 10});
  ASSERT_TRUE(opened.has_value()) << opened.error().what();
  auto store = *opened;
  // Another file takes most of the disk.
  const std::string filler = std::string(dir) + "/filler";
  tarvo::testing::WriteFile(filler, std::string(1200 * 1024, 'f'));

  // Records until the store refuses them.
  std::vector<std::string> kept;
  for (int i = 0; i < 3000 && store->Dropped() < 20; ++i) {
    const auto before = store->Dropped();
    store->Send(StoreFixture::Record(Padded(i)));
    if (store->Dropped() == before) {
      kept.push_back(Padded(i));
    }
  }
  ASSERT_GE(store->Dropped(), 20u) << "the disk never filled";
  ASSERT_GT(kept.size(), 50u);
  EXPECT_EQ(f.Stored(*store), kept.size());
  EXPECT_EQ(f.lines->count("could not save message to storage"), 1u);

  // The link is up: every stored record goes once, the deletions fit, and
  // the compaction after them too.
  const auto full = store->getDBSize();
  for (int run = 0; run < 200 && f.Stored(*store) > 0; ++run) {
    (void)store->DrainRun(f.ctx, {}, {});
  }
  EXPECT_EQ(f.Stored(*store), 0u);
  std::map<std::string, int> arrivals;
  for (const auto& payload : f.Arrived()) {
    ++arrivals[payload];
  }
  EXPECT_EQ(arrivals.size(), kept.size());
  for (const auto& payload : kept) {
    EXPECT_EQ(arrivals[payload], 1) << payload.substr(0, 12);
  }
  store->PurgeTick();
  // Deletions only append to the file, so a smaller file means a compaction
  // succeeded on the full disk: the purge's own, or, when the drain outlasted
  // a second, the store's background pass (the disk had refused a write)
  // before the last deletions, which leave too little dead space for the
  // purge to rewrite the file again.
  EXPECT_LT(store->getDBSize(), full);
  EXPECT_EQ(f.lines->count("store compaction failed"), 0u);
  EXPECT_EQ(f.lines->count("error shrinking the db"), 0u);

  // Space back: records are stored and drained again.
  ASSERT_TRUE(std::filesystem::remove(filler));
  const auto dropped = store->Dropped();
  for (int i = 0; i < 100; ++i) {
    store->Send(StoreFixture::Record(Padded(10000 + i)));
  }
  EXPECT_EQ(store->Dropped(), dropped);
  EXPECT_EQ(f.Stored(*store), 100u);
  for (int run = 0; run < 50 && f.Stored(*store) > 0; ++run) {
    (void)store->DrainRun(f.ctx, {}, {});
  }
  EXPECT_EQ(f.Stored(*store), 0u);
  EXPECT_EQ(f.Arrived().size(), kept.size() + 100);
}

TEST(PersistentFullDisk, BothEndsOfTheStoreRecoverOnceSpaceComesBack) {
  tarvo::testing::TempDir dir;
  const std::string mount = dir.file("cache");
  std::filesystem::create_directories(mount);
  const std::string log = dir.file("child.log");
  const auto run = tarvo::testing::RunCaseOnSmallFileSystem(
      {.test_filter = "PersistentFullDiskChild.DISABLED_TheStoreRecoversOnceSpaceComesBack",
       .mount_dir = mount,
       .size = "2m",
       .dir_variable = kMountDir,
       .log_file = log});
  ASSERT_TRUE(run.spawned) << run.output;
  ASSERT_TRUE(run.exited) << run.output;
  if (run.unavailable) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs here: " << run.output;
  }
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test."), std::string::npos) << run.output;
}

}  // namespace
}  // namespace tarvo::kinds::persistent_sender
