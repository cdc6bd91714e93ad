#include "internal/components/int/persistent-sender/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "clientkit/common/dialer.h"
#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "internal/components/int/persistent-sender/store_test_util.h"
#include "internal/shared/networker/state_watch.h"
#include "internal/shared/networker/stream_queue.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/process_resources.h"
#include "testing/support/refused_threads.h"
#include "testing/tcp_relay.h"

namespace tarvo::kinds::persistent_sender {
namespace {

namespace tmgr = transfer_manager;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tarvo::testing::Eventually;
using testutil::kData;
using testutil::LoopingTransferManager;
using testutil::StoreFixture;

unsigned Mode(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

// The stored records' payloads in key order.
std::vector<std::string> StoredPayloads(SafeSender& store) {
  std::vector<std::string> payloads;
  (void)store.Store().View([&](kvstore::Tx& tx) {
    return tx.Ascend([&](const std::string& key) {
      pipeline::v1::DataMessage m;
      m.ParseFromString(tx.Get(key).value_or(""));
      payloads.push_back(m.payload());
      return true;
    });
  });
  return payloads;
}

// Log lines, and a call once the nth line holding a text was written.
class CallingOutput final : public logging::Output {
 public:
  CallingOutput(std::string text, int nth, std::function<void()> call)
      : text_(std::move(text)), nth_(nth), call_(std::move(call)) {}
  void write(std::string_view line) override {
    if (line.find(text_) != std::string_view::npos && ++seen_ == nth_) {
      call_();
    }
  }

 private:
  std::string text_;
  int nth_;
  std::atomic<int> seen_{0};
  std::function<void()> call_;
};

// What tells a rewritten file from the same one: a compaction renames a new
// file over it.
struct FileId {
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const FileId&) const = default;
};

FileId IdOf(const std::string& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {info.st_ino, info.st_size, static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
}

// Deletes the n oldest records as the drain would.
Status DeleteOldest(SafeSender& store, std::size_t n) {
  return store.Store().Update([&](kvstore::Tx& tx) -> Status {
    std::vector<std::string> keys;
    (void)tx.Ascend([&](const std::string& key) {
      keys.push_back(key);
      return keys.size() < n;
    });
    for (const auto& key : keys) {
      if (auto deleted = tx.Delete(key); !deleted) {
        return deleted;
      }
    }
    return Ok();
  });
}

// The threads of the store: its passes and its pump's tasks, and the
// background pass of its file.
std::size_t StoreThreads() {
  return tarvo::testing::ThreadsNamed(
      [](std::string_view name) { return name.starts_with("persist") || name == "kvstore"; });
}

std::string Payload(int i, std::size_t size = 0) {
  std::string text = "{\"n\":" + std::to_string(i) + "}";
  if (text.size() < size) {
    text += std::string(size - text.size(), ' ');
  }
  return text;
}

// ---------------------------------------------------------------------------
// The file

TEST(PersistentStoreTest, OpeningMakesTheDirectoryAndGivesTheFileGroupAccess) {
  StoreFixture f;
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Path(), f.dir.file("cache/telemetry.db"));
  EXPECT_EQ(Mode(store->Path()), 0660u);
  EXPECT_TRUE(f.lines->count("cache path provided does not exist; creating folders to form path"));
  store->Send(StoreFixture::Record(Payload(1)));
  EXPECT_EQ(f.Stored(*store), 1u);
  store.reset();

  // Group read and write are added; other bits are kept.
  for (const auto& [before, after] : std::vector<std::pair<unsigned, unsigned>>{{0600, 0660}, {0664, 0664}}) {
    ASSERT_EQ(::chmod(f.dir.file("cache/telemetry.db").c_str(), before), 0);
    tarvo::testing::WriteFile(f.dir.file("cache/telemetry.db.tmp"), "left by a compaction");
    store = f.Open();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(Mode(store->Path()), after) << std::oct << before;
    EXPECT_FALSE(std::filesystem::exists(f.dir.file("cache/telemetry.db.tmp")));
    EXPECT_EQ(f.Stored(*store), 1u);  // the record is still there
    store.reset();
  }
}

TEST(PersistentStoreTest, AnUnreadableFileIsMovedAsideAndATornTailIsRepaired) {
  StoreFixture f;
  std::filesystem::create_directories(f.dir.file("cache"));
  const std::string damaged = "this is not a store file\r\n";
  tarvo::testing::WriteFile(f.dir.file("cache/telemetry.db"), damaged);
  // The names the move may use, around now by the agent clock.
  std::set<std::string> names;
  for (int s = -2; s <= 10; ++s) {
    const std::time_t t = std::chrono::system_clock::to_time_t(time::Now() + std::chrono::seconds(s));
    std::tm local{};
    ::localtime_r(&t, &local);
    char text[64];
    std::strftime(text, sizeof(text), "telemetry_error_%Y-%m-%d_%H-%M-%S.db", &local);
    names.insert(text);
  }
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  std::vector<std::string> moved;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.file("cache"))) {
    if (entry.path().filename().string().starts_with("telemetry_error_")) {
      moved.push_back(entry.path().filename().string());
    }
  }
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_TRUE(names.contains(moved[0])) << moved[0];
  EXPECT_EQ(tarvo::testing::ReadFile(f.dir.file("cache/" + moved[0])), damaged);
  EXPECT_TRUE(f.lines->count("creating a new telemetry.db file; old file moved to path."));
  // Storing goes on in the new file.
  store->Send(StoreFixture::Record(Payload(1)));
  EXPECT_EQ(StoredPayloads(*store), std::vector<std::string>{Payload(1)});
  store.reset();

  // A second damaged file in the same second keeps the first one.
  tarvo::testing::WriteFile(f.dir.file("cache/telemetry.db"), "damaged again\r\n");
  store = f.Open();
  ASSERT_NE(store, nullptr);
  std::size_t error_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.file("cache"))) {
    error_files += entry.path().filename().string().starts_with("telemetry_error_") ? 1 : 0;
  }
  EXPECT_EQ(error_files, 2u);
  store->Send(StoreFixture::Record(Payload(2)));
  store.reset();

  // A record cut short at the end (a kill during a write) is cut off by the
  // store; the file is not moved aside.
  {
    std::ofstream out(f.dir.file("cache/telemetry.db"), std::ios::app | std::ios::binary);
    out << "*3\r\n$3\r\nset\r\n$20\r\n0123";
  }
  store = f.Open();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(StoredPayloads(*store), std::vector<std::string>{Payload(2)});
  error_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.file("cache"))) {
    error_files += entry.path().filename().string().starts_with("telemetry_error_") ? 1 : 0;
  }
  EXPECT_EQ(error_files, 2u);
}

TEST(PersistentStoreTest, AFileAnotherStoreHoldsIsLeftAlone) {
  StoreFixture f;
  auto first = f.Open();
  ASSERT_NE(first, nullptr);
  first->Send(StoreFixture::Record(Payload(1)));
  EXPECT_EQ(f.Open(), nullptr);
  EXPECT_TRUE(f.lines->count("could not create or load telemetry database"));
  for (const auto& entry : std::filesystem::directory_iterator(f.dir.file("cache"))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("telemetry_error_")) << entry.path();
  }
  EXPECT_EQ(f.Stored(*first), 1u);
}

TEST(PersistentStoreTest, RecordsAreStoredUnderKeysInStoringOrder) {
  StoreFixture f;
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 300; ++i) {
    sent.push_back(Payload(i));
    store->Send(StoreFixture::Record(sent.back()));
  }
  EXPECT_EQ(StoredPayloads(*store), sent);
  std::vector<std::string> keys;
  (void)store->Store().View([&](kvstore::Tx& tx) {
    return tx.Ascend([&](const std::string& key) {
      keys.push_back(key);
      return true;
    });
  });
  for (const auto& key : keys) {
    EXPECT_EQ(key.size(), 20u);
  }
  EXPECT_TRUE(f.lines->count("enqueued message on persistent stream"));
  EXPECT_THAT(f.lines->last(), HasSubstr("\"source\":\"/diagnostics/robot/status\""));
  EXPECT_THAT(f.lines->last(), HasSubstr("\"stream\":\"s1\""));

  // A store that refuses the write (a full disk, here a closed file): the
  // record is dropped with an error line, nothing else happens.
  ASSERT_TRUE(store->Store().Close());
  store->Send(StoreFixture::Record(Payload(1000)));
  EXPECT_EQ(f.lines->count("could not save message to storage"), 1u);
}

// ---------------------------------------------------------------------------
// The purge

TEST(PersistentStoreTest, ThePurgeDeletesAsManyOldestRecordsAsTheExcessHolds) {
  struct Case {
    std::int64_t size, records, limit, k;
  };
  for (const Case& c : std::vector<Case>{
           {110000000, 50000, 104857600, 2337},  // average 2200, excess 5 142 400
           {1073741824, 10, 1073741824, 0},      // at the limit
           {1000, 0, 10, 0},                     // no records
           {1073741834, 100, 1073741824, 0},     // over by less than one average record
           {1000, 10, 0, 10},                    // everything
       }) {
    EXPECT_EQ(PurgeCount(c.size, c.records, c.limit), c.k) << c.size << " " << c.records << " " << c.limit;
  }
  EXPECT_EQ(StoreLimitBytes({}), 1073741824);
  EXPECT_EQ(StoreLimitBytes({.dbMax = 100}), 104857600);
  EXPECT_EQ(PurgePeriod({}), std::chrono::seconds(10));
  EXPECT_EQ(PurgePeriod({.purgeInterval = 60}), std::chrono::hours(1));
  EXPECT_EQ(PurgePeriod({.purgeInterval = -5}), std::chrono::seconds(10));
}

TEST(PersistentStoreTest, APurgeTickCompactsAndKeepsTheFileWithinItsLimit) {
  StoreFixture f;
  auto store = f.Open({.dbMax = 1});
  ASSERT_NE(store, nullptr);
  // 1500 records of about 1 KiB: well over 1 MiB.
  std::vector<std::string> sent;
  for (int i = 0; i < 1500; ++i) {
    sent.push_back(Payload(i, 1000));
    store->Send(StoreFixture::Record(sent.back()));
  }
  ASSERT_GT(store->getDBSize(), 1048576);
  store->PurgeTick();
  EXPECT_LE(store->getDBSize(), 1048576);
  // The oldest went; what is left is the newest, in order.
  const auto left = StoredPayloads(*store);
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), sent.size());
  EXPECT_EQ(left, std::vector<std::string>(sent.end() - static_cast<std::ptrdiff_t>(left.size()), sent.end()));
  EXPECT_TRUE(f.lines->count("starting purge, database size exceeds configured max"));
  EXPECT_TRUE(f.lines->count("purged records in the telemetry DB"));

  // Within the limit, a few deleted records are no reason to rewrite the
  // file: the tick leaves it alone and deletes nothing.
  const std::size_t kept = left.size();
  ASSERT_TRUE(DeleteOldest(*store, 10));
  const FileId before = IdOf(store->Path());
  const std::size_t purges = f.lines->count("purged records in the telemetry DB");
  store->PurgeTick();
  EXPECT_EQ(IdOf(store->Path()), before);
  EXPECT_EQ(f.Stored(*store), kept - 10);
  EXPECT_EQ(f.lines->count("purged records in the telemetry DB"), purges);
}

// The purge counts the records it takes in the unit it measures the excess
// in, whole records of the file: with records of a few dozen bytes, whose
// framing is a large share of each, one purge leaves the file just under its
// target, not far below it.
TEST(PersistentStoreTest, APurgeOfSmallRecordsStopsWithinOneRecordOfItsTarget) {
  constexpr std::int64_t kLimit = 1048576;
  StoreFixture f;
  auto store = f.Open({.dbMax = 1});
  ASSERT_NE(store, nullptr);
  int n = 0;
  std::int64_t record = 0;  // the largest record appended
  while (store->getDBSize() <= kLimit) {
    const std::int64_t before = store->getDBSize();
    store->Send(StoreFixture::Record(Payload(n++)));
    record = std::max(record, store->getDBSize() - before);
  }
  ASSERT_GT(record, 0);
  ASSERT_LT(record, 200) << "the records are meant to be small";
  store->PurgeTick();
  const std::int64_t target = PurgeTarget(kLimit);
  const std::int64_t after = store->getDBSize();
  EXPECT_LE(after, target);
  EXPECT_GT(after, target - record) << "purged " << (target - after) / record << " records past the target";
}

// The bytes this process has written so far (read from /proc).
std::int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string name;
  std::int64_t value = 0;
  while (io >> name >> value) {
    if (name == "wchar:") {
      return value;
    }
  }
  return -1;
}

// At its limit with nothing drained (the link down), records keep coming:
// each purge leaves a tenth of the limit free, so the file is rewritten once
// per tenth of the limit that comes in, not at every tick.
TEST(PersistentStoreTest, AtItsLimitWithNothingDrainedTheFileIsRewrittenOncePerTenthOfTheLimit) {
  constexpr std::int64_t kLimit = 1048576;
  constexpr std::int64_t kTenth = kLimit / 10;
  StoreFixture f;
  auto store = f.Open({.dbMax = 1});
  ASSERT_NE(store, nullptr);
  int n = 0;
  while (store->getDBSize() <= kLimit) {
    store->Send(StoreFixture::Record(Payload(n++, 1000)));
  }
  store->PurgeTick();
  EXPECT_LE(store->getDBSize(), kLimit - kTenth);
  const std::int64_t start = WrittenBytes();
  ASSERT_GE(start, 0);
  std::int64_t appended = 0;
  int rewrites = 0;
  // 20 ticks with 25 records of about 1 KiB before each.
  for (int tick = 0; tick < 20; ++tick) {
    const std::int64_t before = store->getDBSize();
    for (int k = 0; k < 25; ++k) {
      store->Send(StoreFixture::Record(Payload(n++, 1000)));
    }
    appended += store->getDBSize() - before;
    const FileId id = IdOf(store->Path());
    store->PurgeTick();
    rewrites += IdOf(store->Path()) == id ? 0 : 1;
    EXPECT_LE(store->getDBSize(), kLimit) << tick;
  }
  const std::int64_t written = WrittenBytes() - start;
  // Each rewrite follows at least a tenth of the limit of new records and
  // copies less than the limit.
  const std::int64_t most = appended / kTenth + 1;
  EXPECT_LE(rewrites, most);
  EXPECT_LE(written, appended + most * kLimit) << rewrites << " rewrites, " << appended << " bytes appended";
  // The newest records are all there.
  const auto left = StoredPayloads(*store);
  ASSERT_FALSE(left.empty());
  EXPECT_EQ(left.back(), Payload(n - 1, 1000));
}

// A tick with nothing to reclaim writes nothing: a backlog waiting for the
// link is not copied every purge period.
TEST(PersistentStoreTest, ATickWithNothingToReclaimDoesNotRewriteTheFile) {
  StoreFixture f;
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 200; ++i) {
    store->Send(StoreFixture::Record(Payload(i, 1000)));
  }
  const FileId before = IdOf(store->Path());
  for (int tick = 0; tick < 3; ++tick) {
    store->PurgeTick();
  }
  EXPECT_EQ(IdOf(store->Path()), before);
  EXPECT_EQ(f.Stored(*store), 200u);
  EXPECT_EQ(f.lines->count("persistent cache compacted"), 0u);
}

// Over the limit only by what deletions left behind: the compaction gives
// the room back and no live record is purged.
TEST(PersistentStoreTest, AFileOverItsLimitByDeadBytesIsCompactedNotPurged) {
  StoreFixture f;
  auto store = f.Open({.dbMax = 1});
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 700; ++i) {
    store->Send(StoreFixture::Record(Payload(i, 1000)));
  }
  ASSERT_LT(store->getDBSize(), 1048576);
  ASSERT_TRUE(DeleteOldest(*store, 600));
  std::vector<std::string> live = StoredPayloads(*store);
  for (int i = 700; i < 1000; ++i) {
    live.push_back(Payload(i, 1000));
    store->Send(StoreFixture::Record(live.back()));
  }
  ASSERT_GT(store->getDBSize(), 1048576);
  const FileId before = IdOf(store->Path());
  store->PurgeTick();
  EXPECT_NE(IdOf(store->Path()), before);
  EXPECT_LE(store->getDBSize(), 1048576);
  EXPECT_EQ(StoredPayloads(*store), live);
  EXPECT_EQ(f.lines->count("starting purge, database size exceeds configured max"), 0u);
}

TEST(PersistentStoreTest, TheReportTickPublishesTheFilesSizeAndRecordCount) {
  StoreFixture f;
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  store->Send(StoreFixture::Record(Payload(1)));
  store->Send(StoreFixture::Record(Payload(2)));
  store->ReportTick();
  const auto sizes = f.instruments->Values(kCacheSizeTopic);
  const auto lengths = f.instruments->Values(kCacheLengthTopic);
  ASSERT_EQ(sizes.size(), 1u);
  ASSERT_EQ(lengths.size(), 1u);
  EXPECT_EQ(sizes[0].get<std::int64_t>(), store->getDBSize());
  EXPECT_EQ(lengths[0].get<std::int64_t>(), 2);
}

// The running store reports every 3 s at the moments every 3 s status of
// the process shares (counted here from the manual clock's start; the store
// starts 1 s into that phase, so its first report comes 2 s after its start),
// each report on a task that ends with it: between them, and with its empty
// store drained, it holds no thread. Once stopped (its working context still
// alive) it reports no more and its file is closed.
TEST(PersistentStoreTest, TheRunningStoreReportsEveryThreeSecondsAndHoldsNoThreadBetween) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  core::ScopedManualClock clock;
  const auto phase = clock.steady_now();
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  auto [working, stop] = WithCancel(f.ctx);
  clock.Advance(1s);
  store->Start(working);
  const auto reports = [&] { return f.instruments->Values(kCacheSizeTopic).size(); };
  ASSERT_TRUE(Eventually([&] { return !store->DrainHeld() && StoreThreads() == 0; }, tarvo::testing::kTestWait))
      << StoreThreads() << " threads";
  ASSERT_TRUE(clock.WaitForArmed(phase + kReportPeriod));
  clock.Advance(kReportPeriod - 1s - 1ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports(), 0u);
  EXPECT_EQ(StoreThreads(), 0u);
  for (std::size_t n = 1; n <= 3; ++n) {
    ASSERT_TRUE(clock.WaitForArmed(phase + static_cast<int>(n) * kReportPeriod)) << n;
    clock.Advance(n == 1 ? 1ms : kReportPeriod);
    EXPECT_TRUE(Eventually([&] { return reports() == n; }, tarvo::testing::kTestWait)) << n;
    // Its task has ended (a tick while it runs would be skipped).
    EXPECT_TRUE(Eventually([&] { return StoreThreads() == 0; }, tarvo::testing::kTestWait)) << StoreThreads();
  }
  EXPECT_EQ(f.instruments->Values(kCacheLengthTopic).size(), 3u);

  store->Stop();
  clock.Advance(kReportPeriod);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(reports(), 3u);
  EXPECT_EQ(StoreThreads(), 0u);
  store->Send(StoreFixture::Record(Payload(1)));
  EXPECT_EQ(f.lines->count("could not save message to storage"), 1u);
  stop();
}

// With the pipeline unreachable and a limit of 1 MiB, the running store's
// first purge tick, one purge period after its start, keeps the file within
// the limit.
TEST(PersistentStoreTest, WithTheLinkDownTheRunningStoreStaysWithinItsLimit) {
  StoreFixture f;
  core::ScopedManualClock clock;
  // Nothing listens there: every call fails.
  auto unreachable = tarvo::testing::PlatformDouble::Start();
  ASSERT_TRUE(unreachable.has_value());
  const std::string address = (*unreachable)->grpc_address();
  (*unreachable)->Stop();
  unreachable->reset();
  f.channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  auto store = f.Open({.dbMax = 1});
  ASSERT_NE(store, nullptr);
  auto [working, stop] = WithCancel(f.ctx);
  const auto started = clock.steady_now();
  store->Start(working);
  for (int i = 0; i < 1500; ++i) {
    store->Send(StoreFixture::Record(Payload(i, 1000)));
  }
  ASSERT_GT(store->getDBSize(), 1048576);
  ASSERT_TRUE(clock.WaitForArmed(started + kDefaultPurgePeriod));
  clock.Advance(kDefaultPurgePeriod - 1ms);
  std::this_thread::sleep_for(200ms);
  EXPECT_GT(store->getDBSize(), 1048576);  // not purged before its period
  clock.Advance(1ms);
  EXPECT_TRUE(Eventually([&] { return store->getDBSize() <= 1048576; }, tarvo::testing::kTestWait));
  EXPECT_GT(f.Stored(*store), 0u);
  stop();
  store->Stop();
}

// ---------------------------------------------------------------------------
// The drain

TEST(PersistentDrainTest, RunsSendTheOldestRecordsInBatchesUntilTheStoreIsEmpty) {
  // The clock stands still, so a busy machine cannot make the run outlast
  // its slice and hand the rest to a second run.
  core::ScopedManualClock clock;
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto manager = std::make_shared<LoopingTransferManager>();
  auto [registered, unregister] = WithCancel(f.tenant);
  registry::Register(registered, std::static_pointer_cast<transfer_manager::TransferManager>(manager));
  auto store = f.Open({.batchSize = 250});
  ASSERT_NE(store, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 250; ++i) {
    sent.push_back(Payload(i));
    store->Send(StoreFixture::Record(sent.back()));
  }
  auto [working, stop] = WithCancel(f.ctx);
  store->Start(working);
  ASSERT_TRUE(f.platform->WaitForReceived(kData, 250, tarvo::testing::kTestWait));
  // The run has returned (it releases the drain lock just before).
  ASSERT_TRUE(Eventually([&] { return manager->runs.load() > 0 && !store->DrainHeld(); }, tarvo::testing::kTestWait));
  // One run went on batch after batch, and reported once.
  EXPECT_THAT(manager->Progress(), ElementsAre("sent 250 messages; 0 queued"));
  EXPECT_EQ(manager->runs.load(), 1);
  EXPECT_EQ(f.Stored(*store), 0u);
  // Batch after batch, oldest first.
  const auto arrived = f.Arrived();
  ASSERT_EQ(arrived.size(), 250u);
  std::set<std::string> first(arrived.begin(), arrived.begin() + 100);
  EXPECT_EQ(first, std::set<std::string>(sent.begin(), sent.begin() + 100));
  std::set<std::string> second(arrived.begin() + 100, arrived.begin() + 200);
  EXPECT_EQ(second, std::set<std::string>(sent.begin() + 100, sent.begin() + 200));
  // The transfer as enqueued.
  ASSERT_EQ(manager->Enqueued(), 1u);
  EXPECT_EQ(manager->ids[0], kDrainName);
  const auto& c = manager->characteristicsSeen[0];
  EXPECT_EQ(c.Direction(), "upload");
  EXPECT_TRUE(c.Scale().IsContinuousUnknown());
  EXPECT_EQ(c.Capabilities().ChunkSizeRange(), std::make_tuple(std::uint64_t{1}, std::uint64_t{1048576},
                                                                std::uint64_t{1048576}));
  EXPECT_FALSE(c.Capabilities().CanLimitRate());
  EXPECT_TRUE(c.Capabilities().CanInterruptAndResume());
  EXPECT_EQ(c.Priority().Weight(), 500);
  EXPECT_EQ(manager->lastItem->retries, -1);
  EXPECT_EQ(manager->lastItem->backoffMin, std::chrono::milliseconds(100));
  EXPECT_EQ(manager->lastItem->backoffMax, std::chrono::seconds(60));
  // Every call carries the robot's metadata.
  const auto calls = f.platform->Calls(kData);
  ASSERT_EQ(calls.size(), 250u);
  EXPECT_EQ(calls[0].Metadata("r-cs"), "cs-1");
  EXPECT_EQ(calls[0].Metadata("r-p"), "proj-1");
  EXPECT_EQ(calls[0].Metadata("r-s"), "sub");
  EXPECT_EQ(calls[0].Metadata("r-v"), "9.9");
  EXPECT_FALSE(calls[0].Metadata("authorization"));

  // A later record starts the next transfer; the store stays idle when empty.
  store->Send(StoreFixture::Record(Payload(1000)));
  ASSERT_TRUE(f.platform->WaitForReceived(kData, 251, tarvo::testing::kTestWait));
  ASSERT_TRUE(Eventually([&] { return manager->Enqueued() == 2u && !store->DrainHeld(); }, tarvo::testing::kTestWait));
  const int runs = manager->runs.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(manager->runs.load(), runs);
  EXPECT_EQ(manager->Enqueued(), 2u);
  // Each transfer was enqueued on a task that ended with it.
  EXPECT_TRUE(Eventually([] { return StoreThreads() == 0; }, tarvo::testing::kTestWait)) << StoreThreads();
  stop();
  store->Stop();
  unregister();
}

TEST(PersistentDrainTest, ARunHonoursItsGrantButAlwaysSendsTheFirstRecord) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open({.batchSize = 100});
  ASSERT_NE(store, nullptr);
  // Stored values of about 600 bytes; then one of about 5000.
  store->Send(StoreFixture::Record(Payload(0, 5000)));
  for (int i = 1; i <= 3; ++i) {
    store->Send(StoreFixture::Record(Payload(i, 560)));
  }
  const auto grant = transfer_manager::TransferConstraints().WithMaxBytes(1000);
  std::vector<std::string> progress;
  auto report = [&](const transfer_manager::TransferProgress& p) { progress.push_back(p.Message()); };
  for (int run = 0; run < 4; ++run) {
    auto outcome = store->DrainRun(f.ctx, grant, report);
    ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
    EXPECT_EQ(outcome.RunResult.Completed(), run == 3);
  }
  EXPECT_THAT(progress, ElementsAre("sent 1 messages; 3 queued", "sent 1 messages; 2 queued",
                                    "sent 1 messages; 1 queued", "sent 1 messages; 0 queued"));
  EXPECT_EQ(f.Arrived(), (std::vector<std::string>{Payload(0, 5000), Payload(1, 560), Payload(2, 560), Payload(3, 560)}));
  // An empty store completes at once.
  auto empty = store->DrainRun(f.ctx, {}, report);
  EXPECT_TRUE(empty.RunResult.Completed());
  EXPECT_EQ(progress.size(), 4u);
}

// With the default batch of one record, one run still empties the backlog,
// oldest first: a run goes on batch after batch while they succeed.
TEST(PersistentDrainTest, OneRunSendsBatchAfterBatchInStoringOrder) {
  // Time stands still, so the run's slice cannot end it however slowly a
  // loaded machine makes its 60 calls.
  core::ScopedManualClock clock;
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open();
  ASSERT_NE(store, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 60; ++i) {
    sent.push_back(Payload(i, 20));
    store->Send(StoreFixture::Record(sent.back()));
  }
  std::uint64_t stored_bytes = 0;
  (void)store->Store().View([&](kvstore::Tx& tx) {
    return tx.Ascend([&](const std::string& key) {
      stored_bytes += tx.Length(key).value_or(0);
      return true;
    });
  });
  std::vector<transfer_manager::TransferProgress> progress;
  auto outcome = store->DrainRun(f.ctx, {}, [&](const transfer_manager::TransferProgress& p) { progress.push_back(p); });
  ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
  EXPECT_TRUE(outcome.RunResult.Completed());
  EXPECT_EQ(f.Arrived(), sent);
  EXPECT_EQ(f.Stored(*store), 0u);
  // The progress tells what the whole run sent.
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Message(), "sent 60 messages; 0 queued");
  EXPECT_EQ(progress[0].BytesTransferred(), std::optional<std::uint64_t>(stored_bytes));
  EXPECT_EQ(progress[0].BytesRemaining(), std::optional<std::uint64_t>(0));
  // The calls completed on the process's stream queue, which the run let
  // go of with its last batch: with no stream open, its thread has ended.
  EXPECT_FALSE(networker::StreamQueue::Running());
}

// A batch whose stream queue cannot start its thread (the system refuses
// it) makes its calls one after another on the run's task: the backlog
// still goes, in storing order.
TEST(PersistentDrainTest, ABatchRefusedTheQueuesThreadMakesItsCallsOneAtATime) {
  core::ScopedManualClock clock;
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open({.batchSize = 10});
  ASSERT_NE(store, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 25; ++i) {
    sent.push_back(Payload(i, 20));
    store->Send(StoreFixture::Record(sent.back()));
  }
  std::optional<transfer_manager::TransferRunOutcome> outcome;
  {
    const tarvo::testing::RefusedThreads refused;
    outcome = store->DrainRun(f.ctx, {}, [](const transfer_manager::TransferProgress&) {});
  }
  ASSERT_TRUE(outcome->Err.has_value()) << outcome->Err.error().what();
  EXPECT_TRUE(outcome->RunResult.Completed());
  EXPECT_EQ(f.Arrived(), sent);
  EXPECT_EQ(f.Stored(*store), 0u);
  EXPECT_EQ(f.lines->count("storage calls of the batch made one at a time"), 3u);
  EXPECT_FALSE(networker::StreamQueue::Running());
}

// The next batch is read while the calls of the one before are in flight; a
// record that leaves the store meanwhile (a purge of the oldest) is not sent,
// and the run still goes on in storing order with what is left. Records
// purged while in flight are delivered all the same, and their deletion
// after delivery finds them gone: no error.
TEST(PersistentDrainTest, ARecordRemovedWhileTheBatchBeforeItIsInFlightIsNotSent) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  std::shared_ptr<SafeSender> store;
  std::vector<std::string> removed_keys;
  // At the first answer of the first batch, the whole first batch and the
  // first record of the second batch go.
  auto remove = std::make_shared<CallingOutput>("sent queued message", 1, [&] {
    (void)store->Store().Update([&](kvstore::Tx& tx) -> Status {
      for (const auto& key : removed_keys) {
        if (auto gone = tx.Delete(key); !gone) {
          return gone;
        }
      }
      return Ok();
    });
  });
  auto deps = f.Deps();
  deps.log = logging::Logger().with_output(remove).with_level(logging::Severity::kTrace);
  auto opened = SafeSender::NewSafeSender(f.ctx, deps, f.channel, {.batchSize = 3});
  ASSERT_TRUE(opened.has_value());
  store = *opened;
  for (int i = 0; i < 8; ++i) {
    store->Send(StoreFixture::Record(Payload(i)));
  }
  std::vector<std::string> keys;
  (void)store->Store().View([&](kvstore::Tx& tx) {
    return tx.Ascend([&](const std::string& key) {
      keys.push_back(key);
      return true;
    });
  });
  ASSERT_EQ(keys.size(), 8u);
  removed_keys.assign(keys.begin(), keys.begin() + 4);
  auto outcome = store->DrainRun(f.ctx, {}, {});
  ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
  EXPECT_TRUE(outcome.RunResult.Completed());
  EXPECT_EQ(f.Stored(*store), 0u);
  const auto arrived = f.Arrived();
  ASSERT_EQ(arrived.size(), 7u);
  // The first batch went whole before any later record, each batch's calls
  // side by side; every record but the removed one arrived once.
  EXPECT_THAT(std::vector<std::string>(arrived.begin(), arrived.begin() + 3),
              ::testing::UnorderedElementsAre(Payload(0), Payload(1), Payload(2)));
  EXPECT_THAT(arrived, ::testing::UnorderedElementsAre(Payload(0), Payload(1), Payload(2), Payload(4), Payload(5),
                                                       Payload(6), Payload(7)));
}

// Between batches a run gives way to the end of its context (a preemption,
// the manager's stop): the batch in progress is finished, the rest waits.
TEST(PersistentDrainTest, ARunStopsBetweenBatchesOnceItsContextEnds) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open({.batchSize = 2});
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 10; ++i) {
    store->Send(StoreFixture::Record(Payload(i)));
  }
  store.reset();  // the store is opened again below, with a log that ends the run
  auto [run, preempt] = WithCancel(f.ctx);
  // The run's context ends once the second batch has been accepted.
  auto accepted = std::make_shared<CallingOutput>("sent queued message", 4, preempt);
  auto deps = f.Deps();
  deps.log = logging::Logger().with_output(accepted).with_level(logging::Severity::kTrace);
  auto opened = SafeSender::NewSafeSender(f.ctx, deps, f.channel, {.batchSize = 2});
  ASSERT_TRUE(opened.has_value());
  store = *opened;
  std::vector<std::string> progress;
  auto outcome = store->DrainRun(run, {}, [&](const transfer_manager::TransferProgress& p) {
    progress.push_back(p.Message());
  });
  EXPECT_FALSE(outcome.RunResult.Completed());
  EXPECT_THAT(progress, ElementsAre("sent 4 messages; 6 queued"));
  // The two calls of a batch run side by side.
  EXPECT_THAT(f.Arrived(), ::testing::UnorderedElementsAre(Payload(0), Payload(1), Payload(2), Payload(3)));
  EXPECT_EQ(f.Stored(*store), 6u);
  // The next run goes on where this one stopped.
  auto rest = store->DrainRun(f.ctx, {}, {});
  EXPECT_TRUE(rest.RunResult.Completed());
  const auto arrived = f.Arrived();
  ASSERT_EQ(arrived.size(), 10u);
  EXPECT_THAT(std::vector<std::string>(arrived.begin() + 8, arrived.end()),
              ::testing::UnorderedElementsAre(Payload(8), Payload(9)));
}

// A run whose slice ends between batches deletes what its last batch
// delivered before it hands its turn back (that deletion is otherwise made
// while the next batch is in flight), and sends nothing of the batch it had
// read ahead.
TEST(PersistentDrainTest, ARunEndingItsSliceDeletesWhatItDelivered) {
  core::ScopedManualClock clock;
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  // The slice is over once the first batch has been accepted.
  auto elapse = std::make_shared<CallingOutput>("sent queued message", 2, [&] { clock.Advance(kDrainSlice); });
  auto deps = f.Deps();
  deps.log = logging::Logger().with_output(elapse).with_level(logging::Severity::kTrace);
  auto opened = SafeSender::NewSafeSender(f.ctx, deps, f.channel, {.batchSize = 2});
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  for (int i = 0; i < 10; ++i) {
    store->Send(StoreFixture::Record(Payload(i)));
  }
  std::vector<std::string> progress;
  auto report = [&](const transfer_manager::TransferProgress& p) { progress.push_back(p.Message()); };
  auto outcome = store->DrainRun(f.ctx, {}, report);
  ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
  EXPECT_FALSE(outcome.RunResult.Completed());
  EXPECT_THAT(progress, ElementsAre("sent 2 messages; 8 queued"));
  EXPECT_THAT(f.Arrived(), ::testing::UnorderedElementsAre(Payload(0), Payload(1)));
  EXPECT_EQ(f.Stored(*store), 8u);
  // The next run takes up the rest; every record arrived once.
  auto rest = store->DrainRun(f.ctx, {}, report);
  ASSERT_TRUE(rest.Err.has_value()) << rest.Err.error().what();
  EXPECT_TRUE(rest.RunResult.Completed());
  EXPECT_EQ(f.Stored(*store), 0u);
  auto arrived = f.Arrived();
  std::sort(arrived.begin(), arrived.end());
  std::vector<std::string> sent;
  for (int i = 0; i < 10; ++i) {
    sent.push_back(Payload(i));
  }
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(arrived, sent);
}

// Calls cut short by the end of the run are cancellations, not failures of
// the pipeline: no error line, and the records stay for the next run. So is
// a call alone in its batch, which the run makes on its own task.
TEST(PersistentDrainTest, CallsCancelledByTheEndOfTheRunAreNotLoggedAsErrors) {
  for (const int batch : {3, 1}) {
    SCOPED_TRACE(::testing::Message() << "batches of " << batch);
    StoreFixture f;
    ASSERT_NE(f.platform, nullptr);
    auto relay = tarvo::testing::TcpRelay::Start(f.platform->grpc_port());
    ASSERT_TRUE(relay.has_value());
    auto channel = grpc::CreateChannel((*relay)->address(), grpc::InsecureChannelCredentials());
    auto opened = SafeSender::NewSafeSender(f.ctx, f.Deps(), channel, {.batchSize = batch});
    ASSERT_TRUE(opened.has_value());
    auto store = *opened;
    store->Send(StoreFixture::Record(Payload(0)));
    ASSERT_TRUE(store->DrainRun(f.ctx, {}, {}).RunResult.Completed());  // the connection is up
    for (int i = 1; i <= 3; ++i) {
      store->Send(StoreFixture::Record(Payload(i)));
    }
    (*relay)->Stall();
    auto [run, stop] = WithCancel(f.ctx);
    std::jthread stopper([stop = stop] {
      std::this_thread::sleep_for(200ms);  // the calls are in flight by then
      stop();
    });
    auto outcome = store->DrainRun(run, {}, {});
    stopper.join();
    EXPECT_FALSE(outcome.RunResult.Completed());
    EXPECT_EQ(f.Stored(*store), 3u);
    // Each call of the batch under way; a call alone is the first record's.
    EXPECT_EQ(f.lines->count("storage stream send cancelled"), static_cast<std::size_t>(batch));
    EXPECT_EQ(f.lines->count("unknown gRPC error"), 0u);
    EXPECT_EQ(f.lines->count("storage stream send failed"), 0u);
    EXPECT_FALSE(networker::StreamQueue::Running()) << "the cancelled calls kept the queue";
    (*relay)->Restore();
    ASSERT_TRUE(Eventually([&] { return store->DrainRun(f.ctx, {}, {}).RunResult.Completed(); }, tarvo::testing::kTestWait));
    EXPECT_EQ(f.Arrived().size(), 4u);
  }
}

// A transfer manager that, like the agent's with the drain's back-off at its
// longest, waits a minute before it runs a failed transfer again; the end of
// the transfer's context ends the wait, and the transfer, cancelled.
class SlowRetryTransferManager final : public tmgr::TransferManager {
 public:
  using Item = LoopingTransferManager::Item;

  ~SlowRetryTransferManager() override {
    std::vector<std::jthread> tasks;
    {
      const core::MutexLock lock(mu_);
      tasks.swap(tasks_);
    }
  }

  Result<std::shared_ptr<tmgr::TransferItem>> Enqueue(const Context& ctx, const std::string& /*id*/,
                                                      const tmgr::TransferCharacteristics& /*characteristics*/,
                                                      tmgr::TransferCB run,
                                                      std::vector<tmgr::TransferOption> options) override {
    auto item = std::make_shared<Item>();
    for (auto& option : options) {
      option(*item);
    }
    const core::MutexLock lock(mu_);
    ++enqueued;
    tasks_.emplace_back([this, ctx, item, run = std::move(run)] {
      const auto set = [&](tmgr::TransferState state) {
        const core::MutexLock l(item->mu);
        item->state = std::move(state);
      };
      for (;;) {
        set(std::string(tmgr::TransferStateActive));
        const auto outcome = run(ctx, {}, std::any(), [](const tmgr::TransferProgress&) {});
        if (outcome.RunResult.Completed() || ctx.done() ||
            (!outcome.Err && outcome.Err.error().is(tmgr::ErrTransferCancelled))) {
          set(std::string(tmgr::TransferStateCompleted));
          break;
        }
        if (outcome.Err) {
          continue;
        }
        failed.fetch_add(1);
        set(std::string(tmgr::TransferStateFailedRetrying));
        if (!ctx.wait_for(std::chrono::seconds(60))) {
          set(std::string(tmgr::TransferStateCancelled));
          break;
        }
      }
      item->close_();
    });
    return std::shared_ptr<tmgr::TransferItem>(item);
  }

  std::atomic<int> enqueued{0};
  std::atomic<int> failed{0};

 private:
  core::Mutex mu_;
  std::vector<std::jthread> tasks_;
};

// The platform comes back while a failed drain transfer waits at the
// transfer manager for its retry: the connection's return (seen by the watch
// of its state, as the component has it) ends that wait, and the records go
// out at once instead of up to a minute later.
TEST(PersistentDrainTest, ALinkThatComesBackEndsTheWaitForTheRetry) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto relay = tarvo::testing::TcpRelay::Start(f.platform->grpc_port());
  ASSERT_TRUE(relay.has_value());
  grpc::ChannelArguments args;
  clientkit::common::SetReconnectBackoff(args);
  auto channel = grpc::CreateCustomChannel((*relay)->address(), grpc::InsecureChannelCredentials(), args);
  auto manager = std::make_shared<SlowRetryTransferManager>();
  auto [registered, unregister] = WithCancel(f.tenant);
  registry::Register(registered, std::static_pointer_cast<transfer_manager::TransferManager>(manager));
  auto opened = SafeSender::NewSafeSender(f.ctx, f.Deps(), channel, {.batchSize = 10});
  ASSERT_TRUE(opened.has_value());
  auto store = *opened;
  (*relay)->Cut();
  for (int i = 0; i < 5; ++i) {
    store->Send(StoreFixture::Record(Payload(i)));
  }
  auto [working, stop] = WithCancel(f.ctx);
  auto watch = networker::WatchState(working, channel, channel->GetState(false),
                                     [store](grpc_connectivity_state, grpc_connectivity_state to) {
                                       if (to == GRPC_CHANNEL_READY) {
                                         store->LinkReady();
                                       }
                                     });
  store->Start(working);
  ASSERT_TRUE(Eventually([&] { return manager->failed.load() >= 1; }, tarvo::testing::kTestWait));
  (*relay)->Restore();
  EXPECT_TRUE(f.platform->WaitForReceived(kData, 5, tarvo::testing::kTestWait));
  EXPECT_TRUE(Eventually([&] { return f.Stored(*store) == 0; }, tarvo::testing::kTestWait));
  EXPECT_GE(manager->enqueued.load(), 2);
  watch.reset();
  stop();
  store->Stop();
  unregister();
}

TEST(PersistentDrainTest, OnlyAnAcceptanceOrOutOfRangeDeletesARecord) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open({.batchSize = 3});
  ASSERT_NE(store, nullptr);
  for (int i = 0; i < 3; ++i) {
    store->Send(StoreFixture::Record(Payload(i)));
  }
  std::vector<transfer_manager::TransferProgress> progress;
  auto report = [&](const transfer_manager::TransferProgress& p) { progress.push_back(p); };

  // One of three calls runs out of time: the two accepted records go.
  ASSERT_TRUE(f.platform->FailNext(kData, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "slow")));
  auto outcome = store->DrainRun(f.ctx, {}, report);
  ASSERT_FALSE(outcome.Err.has_value());
  EXPECT_THAT(outcome.Err.error().what(), HasSubstr("code = 4"));
  EXPECT_FALSE(outcome.RunResult.Completed());
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Message(), "sent 2 messages; 1 queued");
  EXPECT_EQ(f.Stored(*store), 1u);
  EXPECT_TRUE(f.lines->count("storage stream send failed; deadline exceeded"));

  // Unavailable and an unknown code leave it; a refusal too, and names itself.
  for (auto code : {grpc::StatusCode::UNAVAILABLE, grpc::StatusCode::INTERNAL}) {
    ASSERT_TRUE(f.platform->FailNext(kData, grpc::Status(code, "no")));
    EXPECT_FALSE(store->DrainRun(f.ctx, {}, report).Err.has_value());
    EXPECT_EQ(f.Stored(*store), 1u);
  }
  EXPECT_TRUE(f.lines->count("storage stream send failed; unknown gRPC error"));
  for (const auto& [outcome_text, message] : std::vector<std::pair<std::string, std::string>>{
           {"0", ""}, {"1", "success"}, {"0", "Success"}}) {
    pipeline::v1::Outcome refusal;
    refusal.set_outcome(outcome_text);
    refusal.set_message(message);
    ASSERT_TRUE(f.platform->SetReply(kData, refusal));
    auto refused = store->DrainRun(f.ctx, {}, report);
    ASSERT_FALSE(refused.Err.has_value());
    EXPECT_EQ(refused.Err.error().what(), "storage stream send failed: non-zero outcome from server");
    EXPECT_EQ(f.Stored(*store), 1u);
  }
  pipeline::v1::Outcome accepted;
  accepted.set_outcome("0");
  accepted.set_message("success");
  ASSERT_TRUE(f.platform->SetReply(kData, accepted));

  // Out of range: deleted, and no error.
  ASSERT_TRUE(f.platform->FailNext(kData, grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "too large")));
  auto dropped = store->DrainRun(f.ctx, {}, report);
  EXPECT_TRUE(dropped.Err.has_value());
  EXPECT_TRUE(dropped.RunResult.Completed());
  EXPECT_EQ(f.Stored(*store), 0u);
  EXPECT_TRUE(f.lines->count("storage stream send failed; dropped oversize message"));
}

TEST(PersistentDrainTest, ARecordThatDoesNotDecodeIsDeletedAndTheRestGoes) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open({.batchSize = 10});
  ASSERT_NE(store, nullptr);
  // The oldest record is damaged.
  ASSERT_TRUE(store->Store().Update([](kvstore::Tx& tx) { return tx.Set("00000000000000000000", "\xff\xff\xff"); }));
  store->Send(StoreFixture::Record(Payload(1)));
  store->Send(StoreFixture::Record(Payload(2)));
  auto outcome = store->DrainRun(f.ctx, {}, {});
  ASSERT_TRUE(outcome.Err.has_value()) << outcome.Err.error().what();
  EXPECT_TRUE(outcome.RunResult.Completed());
  EXPECT_THAT(f.Arrived(), ::testing::UnorderedElementsAre(Payload(1), Payload(2)));
  EXPECT_EQ(f.Stored(*store), 0u);
  ASSERT_TRUE(f.lines->count("could not unmarshal stored telemetry message"));
  EXPECT_TRUE(f.lines->count("\"key\":\"00000000000000000000\""));
}

using tarvo::testing::FileSizeLimit;

// A file that cannot grow (a full disk): new records are refused, counted
// and reported once; records the pipeline accepted but that cannot be
// deleted are not sent again, and once their deletion has failed no further
// record goes until they are gone (the deletion of a batch is made while the
// next batch is in flight: that one goes, and waits with it). Once the file
// can grow again the store drains and stores as before, every record
// delivered once.
TEST(PersistentDrainTest, DeliveredRecordsWhoseDeletionFailsAreNotSentAgain) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open({.batchSize = 2});
  ASSERT_NE(store, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 6; ++i) {
    sent.push_back(Payload(i));
    store->Send(StoreFixture::Record(sent.back()));
  }
  const auto size = store->getDBSize();
  ASSERT_GT(size, 0);
  {
    FileSizeLimit full(static_cast<rlim_t>(size));
    ASSERT_TRUE(full.ok());
    for (int i = 0; i < 3; ++i) {
      store->Send(StoreFixture::Record(Payload(100 + i)));
    }
    EXPECT_EQ(store->Dropped(), 3u);
    EXPECT_EQ(f.lines->count("could not save message to storage"), 1u);
    auto first = store->DrainRun(f.ctx, {}, {});
    EXPECT_FALSE(first.Err.has_value());
    EXPECT_THAT(f.Arrived(), ::testing::UnorderedElementsAre(sent[0], sent[1], sent[2], sent[3]));
    for (int run = 0; run < 3; ++run) {
      auto again = store->DrainRun(f.ctx, {}, {});
      EXPECT_FALSE(again.Err.has_value());
      EXPECT_FALSE(again.RunResult.Completed());
    }
    EXPECT_EQ(f.Arrived().size(), 4u);
    EXPECT_EQ(f.Stored(*store), 6u);
  }
  auto rest = store->DrainRun(f.ctx, {}, {});
  ASSERT_TRUE(rest.Err.has_value()) << rest.Err.error().what();
  EXPECT_TRUE(rest.RunResult.Completed());
  EXPECT_EQ(f.Stored(*store), 0u);
  auto arrived = f.Arrived();
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, sent);
  store->Send(StoreFixture::Record(Payload(200)));
  EXPECT_EQ(f.Stored(*store), 1u);
  EXPECT_EQ(store->Dropped(), 3u);
}

// Without a transfer manager the proxy runs each drain transfer once; the
// drain lock is released when that item ends, so a backlog drains whole.
TEST(PersistentDrainTest, WithoutATransferManagerABacklogDrainsCompletely) {
  StoreFixture f;
  ASSERT_NE(f.platform, nullptr);
  auto store = f.Open();  // one record per run
  ASSERT_NE(store, nullptr);
  std::vector<std::string> sent;
  for (int i = 0; i < 250; ++i) {
    sent.push_back(Payload(i));
    store->Send(StoreFixture::Record(sent.back()));
  }
  // The first runs fail: the pump waits its back-off and tries again.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(f.platform->FailNext(kData, grpc::Status(grpc::StatusCode::UNAVAILABLE, "down")));
  }
  auto [working, stop] = WithCancel(f.ctx);
  store->Start(working);
  ASSERT_TRUE(Eventually([&] { return f.Stored(*store) == 0 && !store->DrainHeld(); }, std::chrono::seconds(30)))
      << f.Stored(*store) << " left";
  const auto arrived = f.Arrived();
  EXPECT_EQ(std::vector<std::string>(arrived.begin() + 3, arrived.end()), sent);
  EXPECT_EQ(arrived.size(), 253u);
  // Each run drains batch after batch: the three failed runs and about one
  // more, not a transfer per record.
  const auto fallbacks = f.lines->count("Transfer enqueued without manager available: running transfer in fallback mode.");
  EXPECT_GE(fallbacks, 4u);
  EXPECT_LE(fallbacks, 10u);
  // Idle once empty: no more transfers.
  const auto transfers = f.lines->count("Transfer enqueued without manager available");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(f.lines->count("Transfer enqueued without manager available"), transfers);
  stop();
  store->Stop();
}

}  // namespace
}  // namespace tarvo::kinds::persistent_sender
