#include "internal/shared/telemetry-cache/persistent_cache.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>

#include "corelib/core/manual_clock.h"
#include "corelib/kvstore/kvstore.h"
#include "internal/shared/telemetry-cache/memory_cache.h"
#include "internal/shared/telemetry-cache/serialize.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "internal/shared/telemetry-cache/telemetry_cache_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

namespace tarvo::telemetry_cache {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::Msg;
using testutil::Next;
using transportconfig::DQPolicy;

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    out += fmt::format("{:02x}", c);
  }
  return out;
}

TEST(SerializeTest, ThreeElementArrayRoundTrip) {
  const auto created = time::TimePoint(std::chrono::nanoseconds(1700000000123456789));
  auto msg =
      types::NewEncodedTelemetryMessageAtTime(R"({"a":1})", {{"k", "v"}}, created, {"/x"}, types::JSONPayloadCodec);
  auto value = Serialize(msg);
  ASSERT_TRUE(value);
  // [h'7b2261223a317d', {"k": "v"}, 1700000000123456789]
  EXPECT_EQ(Hex(*value),
            "83477b2261223a317da1616b6176"
            "1b17979cfe3d85cd15");
  auto back = Deserialize(*value);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->Created(), created);
  EXPECT_EQ((*back)->Meta(), (types::Metadata{{"k", "v"}}));
  EXPECT_TRUE((*back)->Endpoints().empty());
  EXPECT_EQ(*(*back)->Payload()->Bytes(types::JSONPayloadCodec), R"({"a":1})");

  // A value payload is stored in its JSON form; no payload and no meta are nulls.
  auto empty = types::NewEncodedTelemetryMessageAtTime("", {}, created, {}, types::JSONPayloadCodec);
  EXPECT_EQ(Hex(*Serialize(empty)),
            "83f6f6"
            "1b17979cfe3d85cd15");
  EXPECT_FALSE(Serialize(nullptr));
}

TEST(SerializeTest, AnythingElseIsRefused) {
  const char* bad[] = {
      "",            // nothing
      "82f6f6",      // two elements
      "84f6f6f600",  // four elements
      "83f6f6"
      "00"
      "00",          // a byte after the array
      "9ff6f600ff",  // indefinite length
      "83"
      "6161"
      "f6"
      "00",  // text instead of bytes
      "83f6"
      "a1"
      "01"
      "6161"
      "00",  // a map key that is not text
      "83f6f6"
      "f6",  // no creation time
      "83f6f6"
      "1b00",  // cut short
      "83"
      "5a7fffffff"
      "00",  // a length beyond the value
  };
  for (const char* hex : bad) {
    SCOPED_TRACE(hex);
    std::string bytes;
    for (std::size_t i = 0; hex[i] != 0 && hex[i + 1] != 0; i += 2) {
      bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
    }
    EXPECT_FALSE(Deserialize(bytes));
  }
}

class PersistentCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<PersistentCache> Open(DQPolicy policy = DQPolicy::FIFO, std::int64_t max_size = 1 << 30,
                                        std::chrono::nanoseconds ttl = 10min) {
    Config config{.Source = "/p/data", .DequeuePolicy = policy, .TTL = ttl, .Persist = PersistConfig{max_size}};
    auto cache = NewPersistentCache(rec_.log, config, rec_.stats, path_, [this] { ++closed_; });
    EXPECT_TRUE(cache) << (cache ? "" : cache.error().what());
    return cache ? *cache : nullptr;
  }

  core::ScopedManualClock clock_;
  testing::TempDir dir_;
  std::string path_ = dir_ / "telemetry.test.db";
  testutil::Recorded rec_;
  int closed_ = 0;
};

TEST_F(PersistentCacheTest, ServesOldestFirstAndKeepsEntriesAcrossReopen) {
  auto cache = Open();
  for (std::uint64_t seq : {1, 2, 3}) {
    ASSERT_TRUE(cache->Queue(Msg(seq)));
  }
  EXPECT_EQ(cache->Length(), 3u);
  EXPECT_TRUE(cache->HasViableEntries());
  EXPECT_EQ(Next(*cache), 1);
  EXPECT_EQ(Next(*cache), 1);
  cache->MarkForDeletion(KeyOf(1));
  EXPECT_TRUE(cache->HasPendingDeletes().done());
  cache->DeleteMarkedKeys();
  EXPECT_FALSE(cache->HasPendingDeletes().done());
  auto next = cache->Dequeue();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->Msg->Seq, 2u);
  EXPECT_EQ((*next)->Key, KeyOf(2));
  EXPECT_EQ(*(*next)->Msg->TelemetryMessage->Payload()->Bytes(types::JSONPayloadCodec), R"({"n":2})");
  EXPECT_EQ((*next)->Msg->TelemetryMessage->Meta(), (types::Metadata{{"k", "v"}}));
  EXPECT_EQ((*next)->Remaining, 10min);

  cache->Close();
  cache->Close();
  EXPECT_EQ(closed_, 1);
  EXPECT_EQ(cache->Length(), 0u);
  // Closed: keeps nothing, and says so.
  auto refused = cache->Queue(Msg(9));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().is(ErrCacheClosed));
  const std::vector<CacheablePtr> both{Msg(10), Msg(11)};
  for (const auto& status : cache->QueueAll(both)) {
    EXPECT_FALSE(status.has_value());
  }
  EXPECT_EQ(cache->Dequeue().error().what(), "cache is nil");
  EXPECT_TRUE(std::filesystem::exists(path_));
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0660u);

  auto reopened = Open();
  EXPECT_EQ(reopened->Length(), 2u);
  EXPECT_EQ(Next(*reopened), 2);
}

// A compaction the system refuses a thread for leaves the file as it is and
// the cache serving; the next deletion compacts it.
TEST_F(PersistentCacheTest, ACompactionRefusedItsThreadWaitsForTheNextDeletion) {
  auto cache = Open();
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    ASSERT_TRUE(cache->Queue(Msg(seq)));
  }
  const auto inode = [&] {
    struct stat info {};
    EXPECT_EQ(::stat(path_.c_str(), &info), 0);
    return info.st_ino;
  };
  const auto before = inode();
  clock_.Advance(11s);  // past the first compaction's earliest moment
  EXPECT_EQ(Next(*cache), 1);
  {
    const testing::RefusedThreads refused;
    cache->MarkForDeletion(KeyOf(1));
    cache->DeleteMarkedKeys();
  }
  EXPECT_EQ(testing::LogEntriesWith(*rec_.out, "cache compaction not started").size(), 1u);
  EXPECT_EQ(inode(), before) << "compacted without a thread";
  EXPECT_EQ(Next(*cache), 2);
  cache->MarkForDeletion(KeyOf(2));
  cache->DeleteMarkedKeys();
  EXPECT_TRUE(testing::Eventually([&] { return inode() != before; })) << "the next deletion did not compact";
  EXPECT_EQ(Next(*cache), 3);
  EXPECT_EQ(cache->Length(), 18u);
}

// The worker removes what it sent while its next call is under way, so an
// entry marked and not yet removed must never be handed out again, in either
// order; the removal itself still takes it out of the file.
TEST_F(PersistentCacheTest, MarkedEntriesAreLeftOutBeforeTheyAreRemoved) {
  struct Case {
    DQPolicy policy;
    std::vector<int> served;  // the sequence numbers in the order served
  };
  const Case cases[] = {{DQPolicy::FIFO, {1, 2, 3}}, {DQPolicy::FILO, {3, 2, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.policy));
    std::filesystem::remove(path_);
    auto cache = Open(c.policy);
    ASSERT_TRUE(cache->DequeueSkipsMarked());
    for (std::uint64_t seq : {1, 2, 3}) {
      ASSERT_TRUE(cache->Queue(Msg(seq)));
    }
    for (const int seq : c.served) {
      EXPECT_EQ(Next(*cache), seq);
      cache->MarkForDeletion(KeyOf(static_cast<std::uint64_t>(seq)));
    }
    EXPECT_EQ(Next(*cache), -1) << "every entry is marked";
    EXPECT_EQ(cache->Length(), 3u) << "none is removed yet";
    cache->DeleteMarkedKeys();
    EXPECT_EQ(cache->Length(), 0u);
    cache->Close();
    EXPECT_EQ(Open(c.policy)->Length(), 0u) << "the removal reached the file";
  }
}

// A worker re-made for the same source (after a restart or the removal of a
// stale worker) would number its messages from 0 again and overwrite unsent
// entries; NextSeq starts it past the highest stored key instead.
TEST_F(PersistentCacheTest, NextSeqStartsPastTheStoredEntries) {
  auto cache = Open();
  EXPECT_EQ(NextSeq(*cache), 0u);
  for (std::uint64_t seq : {0, 1, 2}) {
    ASSERT_TRUE(cache->Queue(Msg(seq)));
  }
  cache.reset();  // the last reference closes it
  EXPECT_EQ(closed_, 1);

  auto reopened = Open();
  EXPECT_EQ(reopened->HighestSeq(), 2u);
  const std::uint64_t start = NextSeq(*reopened);
  EXPECT_EQ(start, 3u);
  for (std::uint64_t seq = start; seq < start + 3; ++seq) {
    ASSERT_TRUE(reopened->Queue(Msg(seq)));
  }
  std::vector<std::uint64_t> served;
  while (true) {
    auto next = reopened->Dequeue();
    ASSERT_TRUE(next);
    if (!next->has_value()) {
      break;
    }
    served.push_back((*next)->Msg->Seq);
    reopened->MarkForDeletion((*next)->Key);
    reopened->DeleteMarkedKeys();
  }
  EXPECT_EQ(served, (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  LastCache memory(rec_.log, 1s, rec_.stats);
  EXPECT_EQ(NextSeq(memory), 0u);
}

TEST_F(PersistentCacheTest, LastServesTheNewestAndDropsOlderAsObsolete) {
  auto cache = Open(DQPolicy::LAST);
  for (std::uint64_t seq : {1, 2, 3}) {
    ASSERT_TRUE(cache->Queue(Msg(seq)));
  }
  EXPECT_EQ(Next(*cache), 3);
  cache->MarkForDeletion(KeyOf(3));
  cache->DeleteMarkedKeys();
  EXPECT_EQ(Next(*cache), -1);
  EXPECT_EQ(rec_.Obsolete(), 2u);
  cache->DeleteMarkedKeys();
  EXPECT_EQ(cache->Length(), 0u);
  ASSERT_TRUE(cache->Queue(Msg(4)));
  EXPECT_EQ(Next(*cache), 4);
  // The file is still open through the LAST cache: a second store on it is
  // refused.
  auto second = NewPersistentCache(
      rec_.log, {.Source = "/p/data", .DequeuePolicy = DQPolicy::FILO, .TTL = 1min, .Persist = PersistConfig{1 << 30}},
      rec_.stats, path_, nullptr);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(kvstore::ErrInUse));
}

TEST_F(PersistentCacheTest, UnreadableEntriesAreDeletedAndTheNextIsServed) {
  {
    auto store = kvstore::Store::Open(path_, {});
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->Update([](kvstore::Tx& tx) -> Status {
      if (auto s = tx.Set(KeyOf(1), "not cbor"); !s) return s;
      if (auto s = tx.Set("zz-not-hex", *Serialize(Msg(5)->TelemetryMessage)); !s) return s;
      return tx.Set(KeyOf(2), *Serialize(Msg(2)->TelemetryMessage));
    }));
  }
  auto cache = Open();
  EXPECT_EQ(Next(*cache), 2);
  EXPECT_EQ(rec_.Malformed(), 1u);  // the non-hexadecimal key is not counted
  cache->DeleteMarkedKeys();
  EXPECT_EQ(cache->Length(), 2u);  // entry 2 and ... the other key went
  EXPECT_EQ(cache->HighestSeq(), 2u);
}

// Viability is read from the store's index: the newest entry counts until it
// is deleted or expires, whether or not the store's pass has removed it yet.
TEST_F(PersistentCacheTest, TheNewestEntryIsViableUntilDeletedOrExpired) {
  auto cache = Open(DQPolicy::FIFO, 1 << 30, 10min);
  EXPECT_FALSE(cache->HasViableEntries());
  ASSERT_TRUE(cache->Queue(Msg(1)));
  ASSERT_TRUE(cache->Queue(Msg(2)));
  cache->MarkForDeletion(KeyOf(2));
  cache->DeleteMarkedKeys();
  EXPECT_TRUE(cache->HasViableEntries()) << "an older entry is left";
  cache->MarkForDeletion(KeyOf(1));
  cache->DeleteMarkedKeys();
  EXPECT_FALSE(cache->HasViableEntries());
  ASSERT_TRUE(cache->Queue(Msg(3)));
  EXPECT_TRUE(cache->HasViableEntries());
  clock_.Advance(10min + 1s);
  EXPECT_FALSE(cache->HasViableEntries()) << "expired, removed by the pass or not";
}

TEST_F(PersistentCacheTest, ExpiredEntriesLeaveCountedWhileOpenAndUncountedAcrossRestart) {
  auto cache = Open(DQPolicy::FIFO, 1 << 30, 10min);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  clock_.Advance(9min);
  ASSERT_TRUE(cache->Queue(Msg(2)));
  // 1 expires; the store's pass (once a second on its own thread) removes
  // it and counts it.
  EXPECT_TRUE(testing::Eventually([&] {
    clock_.Advance(1s);
    return rec_.Expired() == 1 && cache->Length() == 1;
  }));
  EXPECT_TRUE(cache->HasViableEntries());
  EXPECT_EQ(Next(*cache), 2);
  ASSERT_TRUE(cache->Queue(Msg(3)));
  cache->Close();
  // Stopped for 11 minutes: the expired entries are not loaded, and not
  // counted (they were never handed to this run's counters).
  clock_.Advance(11min);
  auto reopened = Open(DQPolicy::FIFO, 1 << 30, 10min);
  EXPECT_EQ(reopened->Length(), 0u);
  EXPECT_FALSE(reopened->HasViableEntries());
  EXPECT_EQ(rec_.Expired(), 1u);
}

// A reopened file expires its items from its modification time, which can
// leave an item in the store after its message's time to live has passed:
// such an entry is never handed out, and counts as expired once.
TEST_F(PersistentCacheTest, EntryPastItsTimeToLiveIsNeverHandedOut) {
  auto cache = Open(DQPolicy::FIFO, 1 << 30, 10s);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  clock_.Advance(8s);
  ASSERT_TRUE(cache->Queue(Msg(2)));
  cache->Close();
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(core::WallClock::now().time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  clock_.Advance(4s);
  auto reopened = Open(DQPolicy::FIFO, 1 << 30, 10s);
  ASSERT_EQ(reopened->Length(), 2u);  // both items are live for the store
  auto next = reopened->Dequeue();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->Msg->Seq, 2u);
  EXPECT_EQ((*next)->Remaining, 6s);
  EXPECT_EQ(rec_.Expired(), 1u);
  EXPECT_EQ(Next(*reopened), 2);
  EXPECT_EQ(rec_.Expired(), 1u);  // counted once, though found twice
  // The store's own pass later does not count it again.
  EXPECT_TRUE(testing::Eventually([&] {
    clock_.Advance(1s);
    return reopened->Length() == 0;
  }));
  EXPECT_EQ(rec_.Expired(), 2u);  // 1 by Dequeue, 2 by the store
}

TEST_F(PersistentCacheTest, StoreExpiryPassCountsExpiredEntries) {
  auto cache = Open(DQPolicy::FIFO, 1 << 30, 2s);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  // The store's pass runs each second on its thread.
  EXPECT_TRUE(testing::Eventually([&] {
    clock_.Advance(1s);
    return rec_.Expired() == 1;
  }));
  EXPECT_EQ(cache->Length(), 0u);
}

TEST_F(PersistentCacheTest, GrowthMarksOldestEntriesFromHalfTheMaximumSize) {
  // The size of the file after five messages, measured on a cache that
  // never trims.
  std::uint64_t five = 0;
  {
    testing::TempDir other;
    Config config{
        .Source = "/p/data", .DequeuePolicy = DQPolicy::FIFO, .TTL = 10min, .Persist = PersistConfig{1 << 30}};
    auto probe = NewPersistentCache(rec_.log, config, nullptr, other / "telemetry.x.db", nullptr);
    ASSERT_TRUE(probe);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) {
      ASSERT_TRUE((*probe)->Queue(Msg(seq)));
    }
    five = std::filesystem::file_size(other / "telemetry.x.db");
  }
  {
    // Half the maximum is reached exactly with the fifth message: only the
    // oldest entry is marked.
    auto cache = Open(DQPolicy::FIFO, static_cast<std::int64_t>(2 * five));
    for (std::uint64_t seq = 1; seq <= 4; ++seq) {
      ASSERT_TRUE(cache->Queue(Msg(seq)));
    }
    EXPECT_FALSE(cache->HasPendingDeletes().done());
    ASSERT_TRUE(cache->Queue(Msg(5)));
    EXPECT_EQ(rec_.Obsolete(), 1u);
    cache->DeleteMarkedKeys();
    EXPECT_EQ(cache->Length(), 4u);
    EXPECT_EQ(Next(*cache), 2);
  }
  std::filesystem::remove(path_);
  {
    // At the maximum every entry is marked.
    testutil::Recorded rec;
    Config config{.Source = "/p/data",
                  .DequeuePolicy = DQPolicy::FIFO,
                  .TTL = 10min,
                  .Persist = PersistConfig{static_cast<std::int64_t>(five)}};
    auto cache = NewPersistentCache(rec.log, config, rec.stats, path_, nullptr);
    ASSERT_TRUE(cache);
    for (std::uint64_t seq = 1; seq <= 5; ++seq) {
      ASSERT_TRUE((*cache)->Queue(Msg(seq)));
    }
    (*cache)->DeleteMarkedKeys();
    EXPECT_EQ((*cache)->Length(), 0u);
    EXPECT_EQ(rec.Obsolete(), 5u);  // each entry counted once, however often trimmed
  }
}

// The entry just handed out may be on its way to the platform: a trim then
// takes the next oldest, so that no message counts as sent and obsolete.
TEST_F(PersistentCacheTest, TrimSkipsTheEntryBeingSent) {
  auto cache = Open();
  for (std::uint64_t seq : {1, 2, 3}) {
    ASSERT_TRUE(cache->Queue(Msg(seq)));
  }
  EXPECT_EQ(Next(*cache), 1);
  cache->Trim(0);
  EXPECT_EQ(rec_.Obsolete(), 1u);
  cache->MarkForDeletion(KeyOf(1));  // its send completed
  cache->DeleteMarkedKeys();
  EXPECT_EQ(cache->Length(), 1u);
  EXPECT_EQ(Next(*cache), 3);
  ASSERT_TRUE(cache->Queue(Msg(4)));
  cache->Trim(0);  // 3 is in flight: 4 is taken
  EXPECT_EQ(rec_.Obsolete(), 2u);
  cache->Trim(0);  // 4 is marked already, 3 still in flight: nothing is counted
  EXPECT_EQ(rec_.Obsolete(), 2u);
  cache->DeleteMarkedKeys();
  EXPECT_EQ(cache->Length(), 1u);
}

TEST_F(PersistentCacheTest, QueueAllCommitsTheBatchOnce) {
  auto cache = Open();
  std::vector<CacheablePtr> batch = {Msg(1), nullptr, Msg(3)};
  auto results = cache->QueueAll(batch);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(rec_.Malformed(), 1u);
  EXPECT_EQ(cache->Length(), 2u);
}

TEST_F(PersistentCacheTest, RefusedConfigurations) {
  auto none = NewPersistentCache(rec_.log, {.Source = "/a", .DequeuePolicy = DQPolicy::FIFO, .TTL = 1s, .Persist = {}},
                                 rec_.stats, path_, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().what(), "cache config has nil persist field");
  auto bad = NewPersistentCache(
      rec_.log, {.Source = "/a", .DequeuePolicy = static_cast<DQPolicy>(9), .TTL = 1s, .Persist = PersistConfig{1}},
      rec_.stats, path_, nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "invalid dequeuing policy");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

// A full disk: the write fails, Queue says so, and the file keeps what was
// accepted before. The file-size limit of a child process stands in for the
// full disk.
TEST_F(PersistentCacheTest, FailedWriteIsAClearErrorAndKeepsTheFileWhole) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{8 * 1024, 8 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(10);
    }
    Config config{.Source = "/p", .DequeuePolicy = DQPolicy::FIFO, .TTL = 10min, .Persist = PersistConfig{1 << 30}};
    auto cache = NewPersistentCache(logging::Nop(), config, nullptr, path_, nullptr);
    if (!cache) {
      ::_exit(11);
    }
    std::uint64_t seq = 0;
    Status queued = Ok();
    while (queued && seq < 10000) {
      queued = (*cache)->Queue(Msg(seq++));
    }
    if (queued || !queued.error().is(kvstore::ErrWrite) ||
        queued.error().what().find("failed to write message to cache file") != 0) {
      ::_exit(12);
    }
    ::_exit(static_cast<int>(std::min<std::uint64_t>(seq - 1, 200)));  // the accepted count
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  const int accepted = WEXITSTATUS(status);
  ASSERT_GT(accepted, 5);
  ASSERT_LT(accepted, 200);
  auto cache = Open();
  EXPECT_EQ(cache->Length(), static_cast<std::uint64_t>(accepted));
}

class SupervisorTest : public ::testing::Test {
 protected:
  SupervisorPtr Make(const std::string& uid, std::int64_t budget) {
    return NewSupervisorInDirectory(dir_.path(), rec_.log, rec_.sender, uid, budget);
  }
  static Config Persisted(const std::string& source) {
    return {.Source = source, .DequeuePolicy = DQPolicy::FIFO, .TTL = 10min, .Persist = PersistConfig{1 << 30}};
  }

  core::ScopedManualClock clock_;
  testing::TempDir dir_;
  testutil::Recorded rec_;
};

TEST_F(SupervisorTest, PersistedSourceGetsItsDigestFileAndOneOpenerAtATime) {
  auto supervisor = Make("telemetry-sender:a", 1 << 30);
  auto cache = supervisor->Get(Persisted("/p/data?persist"));
  ASSERT_TRUE(cache);
  const std::string name = CacheFileName("telemetry-sender:a", "/p/data?persist");
  EXPECT_TRUE(std::filesystem::exists(dir_ / name));
  EXPECT_NE(std::dynamic_pointer_cast<PersistentCache>(*cache), nullptr);
  auto data = rec_.sender->GetWorkerStats("/p/data?persist")->Data();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Hash, name.substr(10, 32));
  EXPECT_THAT(OpenCachePaths(), Contains(HasSubstr(name)));

  // One writer per append-only file.
  auto again = supervisor->Get(Persisted("/p/data?persist"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrCacheInUse));
  (*cache)->Close();
  EXPECT_THAT(OpenCachePaths(), Not(Contains(HasSubstr(name))));
  EXPECT_TRUE(supervisor->Get(Persisted("/p/data?persist")));
}

// A damaged file of a live source would fail each of its messages: it is
// kept under an error name that no budget pass takes for a cache file, and a
// fresh file serves the source from then on.
TEST_F(SupervisorTest, ADamagedFileIsMovedAsideAndAFreshOneServesTheSource) {
  auto supervisor = Make("telemetry-sender:a", 1 << 30);
  const std::string name = CacheFileName("telemetry-sender:a", "/bad?persist");
  const std::string damaged = dir_ / name;
  const std::string digest = name.substr(10, 32);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    testing::WriteFile(damaged, "this is no store file " + std::to_string(round) + "\r\n");
    auto cache = supervisor->Get(Persisted("/bad?persist"));
    ASSERT_TRUE(cache) << cache.error().what();
    ASSERT_TRUE((*cache)->Queue(Msg(1)));
    EXPECT_EQ((*cache)->Length(), 1u);
    (*cache)->Close();
  }
  // Both damaged files are kept, byte for byte, under error names.
  std::vector<std::string> kept;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    const std::string file = entry.path().filename().string();
    if (file.starts_with("telemetry_error_")) {
      EXPECT_FALSE(IsCacheFileName(file)) << file;
      EXPECT_THAT(file, HasSubstr(digest));
      kept.push_back(testing::ReadFile(entry.path().string()));
    }
  }
  EXPECT_THAT(kept, ::testing::UnorderedElementsAre("this is no store file 0\r\n", "this is no store file 1\r\n"));
  EXPECT_EQ(testing::LogEntriesWith(*rec_.out, "damaged send-cache file moved aside; a new one takes its place").size(),
            2u);
  EXPECT_TRUE(testing::LogEntriesWith(*rec_.out, "could not create persistent cache").empty());
  EXPECT_TRUE(supervisor->Get(Persisted("/good?persist")));
}

// Something other than a regular file in the file's place (a FIFO, a link to
// a device, a directory) is moved aside as a damaged file is, and a fresh
// file serves the source, which keeps sending.
TEST_F(SupervisorTest, SomethingElseInTheFilesPlaceIsMovedAsideAndTheSourceKeepsSending) {
  auto supervisor = Make("telemetry-sender:a", 1 << 30);
  const struct {
    const char* source;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"/fifo?persist", [](const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"/zero?persist", [](const std::string& at) { std::filesystem::create_symlink("/dev/zero", at); }},
      {"/full?persist", [](const std::string& at) { std::filesystem::create_symlink("/dev/full", at); }},
      {"/dir?persist", [](const std::string& at) { std::filesystem::create_directories(at + "/inside"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const std::string at = dir_ / CacheFileName("telemetry-sender:a", c.source);
    c.make(at);
    auto cache = supervisor->Get(Persisted(c.source));
    ASSERT_TRUE(cache) << cache.error().what();
    ASSERT_TRUE((*cache)->Queue(Msg(1)));
    EXPECT_EQ((*cache)->Length(), 1u);
    (*cache)->Close();
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at))) << "a fresh file is in its place";
  }
  std::size_t moved = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    moved += entry.path().filename().string().starts_with("telemetry_error_") ? 1 : 0;
  }
  EXPECT_EQ(moved, std::size(cases));
  EXPECT_EQ(
      testing::LogEntriesWith(*rec_.out, "send-cache path that is no regular file moved aside; a new file takes its place")
          .size(),
      std::size(cases));
  EXPECT_TRUE(testing::LogEntriesWith(*rec_.out, "could not create persistent cache").empty());
}

// A file that cannot be opened at all (here one another store holds) still
// fails only its worker, and its error lines come once per ten seconds
// however many messages try.
TEST_F(SupervisorTest, AFileThatCannotBeOpenedIsReportedOncePerPeriod) {
  auto supervisor = Make("telemetry-sender:a", 1 << 30);
  const std::string blocked = dir_ / CacheFileName("telemetry-sender:a", "/blocked?persist");
  auto holder = kvstore::Store::Open(blocked);
  ASSERT_TRUE(holder) << holder.error().what();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(supervisor->Get(Persisted("/blocked?persist")));
  }
  EXPECT_EQ(testing::LogEntriesWith(*rec_.out, "could not create persistent cache").size(), 1u);
  clock_.Advance(10s);
  EXPECT_FALSE(supervisor->Get(Persisted("/blocked?persist")));
  EXPECT_EQ(testing::LogEntriesWith(*rec_.out, "could not create persistent cache").size(), 2u);
  EXPECT_TRUE(std::filesystem::is_regular_file(blocked)) << "a file that is merely held stays where it is";
  EXPECT_TRUE(supervisor->Get(Persisted("/good?persist")));
  EXPECT_THAT(OpenCachePaths(), Not(Contains(HasSubstr(blocked))));
}

// The budget pass: unused files go first, then every open cache of the
// supervisor marks its share of the remaining excess, oldest first, counted
// "obsolete". The files another sender's caches hold open are never unused.
TEST_F(SupervisorTest, BudgetPassDeletesUnusedFilesThenTrimsOpenCaches) {
  auto other_sender = Make("telemetry-sender:b", 1 << 30);
  auto others = other_sender->Get(Persisted("/q?persist"));
  ASSERT_TRUE(others);
  ASSERT_TRUE((*others)->Queue(Msg(1)));
  const std::string others_file = dir_ / CacheFileName("telemetry-sender:b", "/q?persist");

  auto probe = Make("telemetry-sender:a", 1 << 30);
  auto cache = probe->Get(Persisted("/p?persist"));
  ASSERT_TRUE(cache);
  for (std::uint64_t seq = 1; seq <= 10; ++seq) {
    ASSERT_TRUE((*cache)->Queue(Msg(seq)));
  }
  const auto own =
      static_cast<std::int64_t>(std::filesystem::file_size(dir_ / CacheFileName("telemetry-sender:a", "/p?persist")));
  const auto others_size = static_cast<std::int64_t>(std::filesystem::file_size(others_file));
  testing::WriteFile(dir_ / "telemetry.0123456789abcdef0123456789abcdef.db", std::string(1000, 'x'));
  testing::WriteFile(dir_ / "telemetry.db", std::string(1000, 'y'));  // the persistent sender's, never touched
  (*cache)->Close();
  auto reopened_sup = Make("telemetry-sender:a", own + others_size + 2);
  auto reopened = reopened_sup->Get(Persisted("/p?persist"));
  ASSERT_TRUE(reopened);

  // Half the budget is (own + others + 2) / 2: the unused file goes, which
  // leaves an excess just under half of this sender's file: half its
  // entries, rounded up, are marked.
  reopened_sup->Supervise();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "telemetry.0123456789abcdef0123456789abcdef.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "telemetry.db"));
  EXPECT_TRUE(std::filesystem::exists(others_file));  // open in the other sender
  const std::int64_t trim = (own + others_size + 2) / 2;
  const std::int64_t excess = own + others_size - trim;
  const auto want =
      static_cast<std::uint64_t>(std::ceil(10.0 * static_cast<double>(excess) / static_cast<double>(excess + trim)));
  auto data = rec_.sender->GetWorkerStats("/p?persist")->Data();
  ASSERT_TRUE(data && data->Dropped && data->Dropped->Obsolete);
  EXPECT_EQ(data->Dropped->Obsolete->Total, want);
  EXPECT_GE(want, 4u);
  EXPECT_LE(want, 6u);
  (*reopened)->DeleteMarkedKeys();
  EXPECT_EQ((*reopened)->Length(), 10 - want);
  EXPECT_EQ(Next(**reopened), static_cast<std::int64_t>(want + 1));  // the oldest went
  // The other sender's cache is untouched and still works.
  EXPECT_EQ((*others)->Length(), 1u);
  EXPECT_EQ(Next(**others), 1);

  // Closed, the other sender's file is unused: a pass with a tiny budget
  // deletes it, while this sender's open file stays.
  (*others)->Close();
  auto tiny = Make("telemetry-sender:c", 2);
  tiny->Supervise();
  EXPECT_FALSE(std::filesystem::exists(others_file));
  EXPECT_TRUE(std::filesystem::exists(dir_ / CacheFileName("telemetry-sender:a", "/p?persist")));
}

TEST(DeletePersistentCacheTest, RemovesOnlySendCacheFiles) {
  testing::TempDir dir;
  EXPECT_EQ(DeletePersistentCache(dir.path()), false);
  EXPECT_EQ(DeletePersistentCache(dir / "missing"), false);
  for (const char* name : {"telemetry.db", "telemetry.a.db", "telemetry..db", "other.a.db"}) {
    testing::WriteFile(dir / name, "");
  }
  EXPECT_EQ(DeletePersistentCache(dir.path()), true);
  EXPECT_TRUE(std::filesystem::exists(dir / "telemetry.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry.a.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "telemetry..db"));
  EXPECT_TRUE(std::filesystem::exists(dir / "other.a.db"));
}

}  // namespace
}  // namespace tarvo::telemetry_cache
