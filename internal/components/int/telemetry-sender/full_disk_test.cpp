// A persisted source's send cache on a small file system that fills up. The
// test program runs one case of itself again inside a private mount
// namespace with a tmpfs of 2 MiB mounted on the cache directory, so the
// host's file systems are never touched; the child case does the work, the
// parent checks that it ran and passed.
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corelib/core/mutex.h"
#include "internal/components/int/telemetry-sender/sender_test_util.h"
#include "internal/components/int/telemetry-sender/worker.h"
#include "internal/shared/telemetry-cache/persistent_cache.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "testing/support/small_file_system.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;

constexpr const char* kFullDiskDir = "TARVO_SENDER_FULL_DISK_DIR";
constexpr const char* kFullDiskSource = "/arm/pose?dqp=FIFO&ttl=10m&persist";

// A dispatch that accepts every message and counts each sequence number.
class TallyDispatch final : public MessageDispatch {
 public:
  bool BackoffRequired() override { return false; }
  void Cancel() override {}
  std::int64_t LastSentPayloadSize() override { return 1; }
  transportconfig::TxPolicy Policy() override { return transportconfig::TxPolicy::Unary; }
  Status Send(const Context&, const telemetry_cache::Cacheable& item, std::chrono::nanoseconds) override {
    const core::MutexLock lock(mu_);
    ++sent_[item.Seq];
    return Ok();
  }
  std::map<std::uint64_t, int> Sent() {
    const core::MutexLock lock(mu_);
    return sent_;
  }

 private:
  core::Mutex mu_;
  std::map<std::uint64_t, int> sent_ TARVO_GUARDED_BY(mu_);
};

types::TelemetryMessagePtr Padded(int i) {
  return testutil::JsonMessage(nlohmann::json{{"n", i}, {"pad", std::string(900, 'x')}});
}

// Runs inside the namespace, on the tmpfs.
TEST(SenderFullDiskChild, DISABLED_TheSendCacheRecoversOnceSpaceComesBack) {
  const char* dir = std::getenv(kFullDiskDir);
  if (dir == nullptr) {
    GTEST_SKIP() << "runs only as the child of SenderFullDisk";
  }
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(dir, &fs), 0);
  ASSERT_LE(static_cast<std::uint64_t>(fs.f_blocks) * fs.f_frsize, 4u << 20) << "not on the small file system";
  testutil::CapturedLog log;
  auto stats = sender_stats::NewTelemetrySenderStats([] { return nullptr; }, "telemetry-sender");
  auto worker_stats = stats->GetWorkerStats(kFullDiskSource);
  auto supervisor = telemetry_cache::NewSupervisorInDirectory(dir, log.log, stats, "telemetry-sender:telemetry-sender",
                                                              1LL << 30);
  auto cache = supervisor->Get({.Source = kFullDiskSource,
                                .DequeuePolicy = transportconfig::DQPolicy::FIFO,
                                .TTL = 10min,
                                .Persist = telemetry_cache::PersistConfig{.MaxSize = 100 << 20}});
  ASSERT_TRUE(cache.has_value()) << cache.error().what();
  auto file_cache = std::dynamic_pointer_cast<telemetry_cache::PersistentCache>(*cache);
  ASSERT_NE(file_cache, nullptr);
  auto dispatch = std::make_shared<TallyDispatch>();
  transportconfig::SourceConfig config;
  config.Source = kFullDiskSource;
  config.TTL = 10min;
  config.Deadline = 1s;
  auto worker = Worker::New(Context::Background(), log.log, kFullDiskSource, config, dispatch, *cache, worker_stats);
  ASSERT_TRUE(worker.has_value());
  const std::string filler = std::string(dir) + "/filler";
  tarvo::testing::WriteFile(filler, std::string(1200 * 1024, 'f'));

  // Recording while the disk fills: messages are cached until the store
  // refuses them.
  (*worker)->StartRecord();
  int given = 0;
  for (; given < 3000 && file_cache->Refused() < 20; ++given) {
    ASSERT_TRUE((*worker)->Send(Padded(given)).has_value());
    if (given % 50 == 49) {
      ASSERT_TRUE(Eventually([&] { return (*cache)->Length() + file_cache->Refused() == static_cast<std::uint64_t>(given + 1); }));
    }
  }
  ASSERT_TRUE(Eventually([&] { return (*cache)->Length() + file_cache->Refused() == static_cast<std::uint64_t>(given); }));
  ASSERT_GE(file_cache->Refused(), 20u) << "the disk never filled";
  const std::uint64_t cached = (*cache)->Length();
  ASSERT_GT(cached, 50u);
  // The job task reports a refusal right after the cache returned it.
  EXPECT_TRUE(Eventually([&] { return log.Msg("failed to add new msg to queue") > 0; }));
  EXPECT_EQ(log.Msg("failed to add new msg to queue"), 1u);

  // Sending: every cached message goes once and its deletion fits.
  (*worker)->StartDispatch();
  // (A deletion in progress keeps its keys out of play until it has
  // committed: both are waited for.)
  ASSERT_TRUE(Eventually([&] { return (*cache)->Length() == 0 && file_cache->UndeletedCount() == 0; },
                         tarvo::testing::kTestWait));
  auto sent = dispatch->Sent();
  EXPECT_EQ(sent.size(), cached);
  for (const auto& [seq, times] : sent) {
    EXPECT_EQ(times, 1) << seq;
  }

  // Space back: new messages are cached and sent.
  ASSERT_TRUE(std::filesystem::remove(filler));
  const auto refused = file_cache->Refused();
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE((*worker)->Send(Padded(10000 + i)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return dispatch->Sent().size() == cached + 50; }, tarvo::testing::kTestWait));
  EXPECT_EQ(file_cache->Refused(), refused);
  (*worker)->Stop();
}

TEST(SenderFullDisk, APersistedSourceRecoversOnceSpaceComesBack) {
  tarvo::testing::TempDir dir;
  const std::string mount = dir.file("cache");
  std::filesystem::create_directories(mount);
  const std::string log = dir.file("child.log");
  const auto run = tarvo::testing::RunCaseOnSmallFileSystem(
      {.test_filter = "SenderFullDiskChild.DISABLED_TheSendCacheRecoversOnceSpaceComesBack",
       .mount_dir = mount,
       .size = "2m",
       .dir_variable = kFullDiskDir,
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
}  // namespace tarvo::kinds::telemetry_sender
