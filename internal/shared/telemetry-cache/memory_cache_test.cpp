#include "internal/shared/telemetry-cache/memory_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corelib/core/manual_clock.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "internal/shared/telemetry-cache/telemetry_cache_test_util.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::telemetry_cache {
namespace {

using namespace std::chrono_literals;
using tarvo::testing::Eventually;
using testutil::Msg;
using testutil::Next;
using transportconfig::DQPolicy;

TEST(KeyTest, FixedWidthHexOrdersAsNumbers) {
  EXPECT_EQ(KeyOf(0), "0000000000000000");
  EXPECT_EQ(KeyOf(255), "00000000000000ff");
  EXPECT_EQ(KeyOf(~std::uint64_t{0}), "ffffffffffffffff");
  EXPECT_LT(KeyOf(9), KeyOf(10));
  EXPECT_EQ(SeqOf("00000000000000ff"), 255u);
  EXPECT_EQ(SeqOf("FF"), 255u);
  EXPECT_EQ(SeqOf(""), std::nullopt);
  EXPECT_EQ(SeqOf("10000000000000000"), std::nullopt);  // 17 digits
  EXPECT_EQ(SeqOf("00x1"), std::nullopt);
  EXPECT_EQ(SeqOf("-1"), std::nullopt);
}

class QueueCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<QueueCache> Make(DQPolicy policy, std::chrono::nanoseconds ttl = 10s) {
    auto cache = NewQueueCache(rec_.log, ttl, policy, rec_.stats);
    EXPECT_TRUE(cache);
    return *cache;
  }

  core::ScopedManualClock clock_;
  testutil::Recorded rec_;
};

TEST_F(QueueCacheTest, HandsOutTheSameEntryUntilItIsMarkedAndDeleted) {
  auto cache = Make(DQPolicy::FIFO);
  for (std::uint64_t seq : {1, 2, 3}) {
    ASSERT_TRUE(cache->Queue(Msg(seq)));
  }
  EXPECT_EQ(Next(*cache), 1);
  EXPECT_EQ(Next(*cache), 1);
  EXPECT_EQ(cache->Length(), 3u);

  EXPECT_FALSE(cache->HasPendingDeletes().done());
  cache->MarkForDeletion(KeyOf(1));
  EXPECT_TRUE(cache->HasPendingDeletes().done());
  EXPECT_EQ(Next(*cache), 1);  // marking alone removes nothing
  cache->DeleteMarkedKeys();
  EXPECT_FALSE(cache->HasPendingDeletes().done());
  EXPECT_EQ(Next(*cache), 2);
  EXPECT_EQ(cache->Length(), 2u);

  cache->MarkForDeletion(KeyOf(42));  // a key the cache does not hold
  cache->DeleteMarkedKeys();
  EXPECT_EQ(cache->Length(), 2u);
}

TEST_F(QueueCacheTest, PolicyOrdersEntriesByKeyWhateverTheArrivalOrder) {
  struct Case {
    DQPolicy policy;
    std::vector<std::int64_t> want;
  };
  for (const auto& c : {Case{DQPolicy::FIFO, {1, 2, 3}}, Case{DQPolicy::FILO, {3, 2, 1}}}) {
    auto cache = Make(c.policy);
    for (std::uint64_t seq : {3, 1, 2}) {
      ASSERT_TRUE(cache->Queue(Msg(seq)));
    }
    std::vector<std::int64_t> got;
    for (int i = 0; i < 3; ++i) {
      auto next = cache->Dequeue();
      ASSERT_TRUE(next && next->has_value());
      got.push_back(static_cast<std::int64_t>((*next)->Msg->Seq));
      cache->MarkForDeletion((*next)->Key);
      cache->DeleteMarkedKeys();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(Next(*cache), -1);
  }
}

TEST_F(QueueCacheTest, SameKeyReplacesTheMessageInPlace) {
  auto cache = Make(DQPolicy::FIFO);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  ASSERT_TRUE(cache->Queue(Msg(2)));
  auto replacement = Msg(1);
  ASSERT_TRUE(cache->Queue(replacement));
  EXPECT_EQ(cache->Length(), 2u);
  auto next = cache->Dequeue();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->Msg, replacement);  // shared, not copied
}

TEST_F(QueueCacheTest, ExpiredFrontEntryIsRemovedAndCounted) {
  auto cache = Make(DQPolicy::FIFO, 10s);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  clock_.Advance(5s);
  ASSERT_TRUE(cache->Queue(Msg(2)));
  ASSERT_TRUE(cache->Queue(Msg(3)));
  clock_.Advance(5s);  // 1 is exactly 10 s old: expired
  EXPECT_EQ(Next(*cache), 2);
  EXPECT_EQ(rec_.Expired(), 1u);
  EXPECT_EQ(cache->Length(), 2u);
  auto next = cache->Dequeue();
  ASSERT_TRUE(next && next->has_value());
  EXPECT_EQ((*next)->Remaining, 5s);
}

TEST_F(QueueCacheTest, ExpiredEntryBehindAViableOneStaysUntilTheFront) {
  // Entry 2 is older (created first) but has the higher key: the front entry
  // 1 stays viable, so 2 is only skipped, then removed once it is in front.
  auto cache = Make(DQPolicy::FIFO, 10s);
  auto old = Msg(2);
  clock_.Advance(8s);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  ASSERT_TRUE(cache->Queue(old));
  ASSERT_TRUE(cache->Queue(Msg(3)));
  clock_.Advance(3s);  // 2 is 11 s old, 1 and 3 are 3 s old
  ASSERT_TRUE(cache->Queue(Msg(4)));
  EXPECT_EQ(cache->Length(), 4u);
  EXPECT_EQ(rec_.Expired(), 0u);

  cache->MarkForDeletion(KeyOf(1));
  cache->DeleteMarkedKeys();
  // 2 is in front now: this dequeue removes and counts it, and hands out 3.
  EXPECT_EQ(Next(*cache), 3);
  EXPECT_EQ(rec_.Expired(), 1u);
  EXPECT_EQ(cache->Length(), 2u);
}

TEST_F(QueueCacheTest, FILOSkipsAnExpiredNewestEntryWithATraceLine) {
  auto cache = Make(DQPolicy::FILO, 10s);
  auto stale = Msg(3);
  clock_.Advance(8s);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  ASSERT_TRUE(cache->Queue(stale));
  clock_.Advance(3s);
  EXPECT_EQ(Next(*cache), 1);
  EXPECT_EQ(rec_.Expired(), 0u);  // skipping does not remove or count
  EXPECT_EQ(cache->Length(), 2u);
  const auto skipped = testing::LogEntriesWith(*rec_.out, "dequeuing policy: skipping expired message");
  ASSERT_FALSE(skipped.empty());
  EXPECT_EQ(skipped[0]["key"], KeyOf(3));
  EXPECT_EQ(skipped[0]["level"], "trace");
  // The newest entry has expired: no viable entries, although 1 is viable.
  EXPECT_FALSE(cache->HasViableEntries());
}

TEST_F(QueueCacheTest, RejectedMessagesAreCountedOnce) {
  auto cache = Make(DQPolicy::FIFO, 10s);
  auto nil = cache->Queue(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().what(), "cannot cache nil message");
  auto empty = cache->Queue(std::make_shared<const Cacheable>(Cacheable{nullptr, 1}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(rec_.Malformed(), 2u);

  auto zero = Make(DQPolicy::FIFO, 0s);
  auto expired = zero->Queue(Msg(1));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().what(), "cannot cache expired message");
  EXPECT_EQ(rec_.Expired(), 1u);
  EXPECT_EQ(zero->Length(), 0u);
}

TEST_F(QueueCacheTest, ClosedCacheKeepsNothing) {
  auto cache = Make(DQPolicy::FIFO);
  ASSERT_TRUE(cache->Queue(Msg(1)));
  cache->Close();
  cache->Close();  // a second Close is harmless
  EXPECT_TRUE(cache->Queue(Msg(2)));
  EXPECT_EQ(cache->Length(), 0u);
  auto next = cache->Dequeue();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().what(), "cache is closed");
  EXPECT_FALSE(cache->HasViableEntries());
  cache->MarkForDeletion(KeyOf(1));
  EXPECT_FALSE(cache->HasPendingDeletes().done());
}

// A source whose platform is away fills its memory cache only up to its
// bounds: the oldest messages make room, each counted as obsolete, and the
// rest are served as before.
TEST_F(QueueCacheTest, BoundsDropTheOldestEntriesAndCountThem) {
  const std::uint64_t one = EntrySize(*Msg(1));
  ASSERT_GT(one, 0u);
  struct Case {
    const char* name;
    MemoryBounds bounds;
    DQPolicy policy;
  };
  for (const auto& c : {Case{"by count", {.MaxBytes = 0, .MaxLength = 3}, DQPolicy::FIFO},
                        Case{"by bytes", {.MaxBytes = 3 * one + one / 2, .MaxLength = 0}, DQPolicy::FIFO},
                        Case{"newest first", {.MaxBytes = 0, .MaxLength = 3}, DQPolicy::FILO}}) {
    SCOPED_TRACE(c.name);
    testutil::Recorded rec;
    auto cache = NewQueueCache(rec.log, 10s, c.policy, rec.stats, c.bounds);
    ASSERT_TRUE(cache);
    for (std::uint64_t seq = 1; seq <= 10; ++seq) {
      ASSERT_TRUE((*cache)->Queue(Msg(seq)));
    }
    EXPECT_EQ((*cache)->Length(), 3u);
    EXPECT_EQ(rec.Obsolete(), 7u);
    EXPECT_LE((*cache)->Bytes(), 3 * one + one / 2);
    EXPECT_EQ(Next(**cache), c.policy == DQPolicy::FIFO ? 8 : 10);
    // Deleting gives the room back.
    (*cache)->MarkForDeletion(KeyOf(8));
    (*cache)->DeleteMarkedKeys();
    EXPECT_EQ((*cache)->Length(), 2u);
    ASSERT_TRUE((*cache)->Queue(Msg(11)));
    EXPECT_EQ((*cache)->Length(), 3u);
    EXPECT_EQ(rec.Obsolete(), 7u);
  }
}

// Messages a full cache gives up are lost to the platform: they are told in
// a warning, though not once per message, and each one counts in one: the
// first drop at once, the rest of a burst when the period ends, whether or
// not another drop comes then.
TEST_F(QueueCacheTest, DroppingForRoomIsWarnedAtMostOncePerPeriodWithTheCountSince) {
  testutil::Recorded rec;
  auto cache = NewQueueCache(rec.log, 1h, DQPolicy::FIFO, rec.stats, {.MaxBytes = 0, .MaxLength = 2});
  ASSERT_TRUE(cache);
  const auto warnings = [&] {
    return tarvo::testing::LogEntriesWith(*rec.out, "memory cache full; dropped oldest messages");
  };
  ASSERT_TRUE((*cache)->Queue(Msg(1)));
  ASSERT_TRUE((*cache)->Queue(Msg(2)));
  EXPECT_TRUE(warnings().empty()) << "nothing lost yet";
  // A burst that ends within the period.
  for (std::uint64_t seq = 3; seq <= 102; ++seq) {
    ASSERT_TRUE((*cache)->Queue(Msg(seq)));
  }
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0]["level"], "warn");
  EXPECT_EQ(warnings()[0]["count"], 1) << "the first drop is told at once";
  EXPECT_EQ(warnings()[0]["maxLength"], 2);

  clock_.Advance(kFullWarningPeriod - 1ms);
  EXPECT_FALSE(Eventually([&] { return warnings().size() > 1; }, 100ms)) << "not before the period ends";
  clock_.Advance(1ms);
  ASSERT_TRUE(Eventually([&] { return warnings().size() == 2; }, tarvo::testing::kTestWait));
  EXPECT_EQ(warnings()[1]["count"], 99) << "the rest of the burst, with no drop after it";
  EXPECT_EQ(rec.Obsolete(), 100u);

  // Nothing untold: the next period passes without a line, and the next
  // drop after it is told at once.
  clock_.Advance(kFullWarningPeriod);
  EXPECT_FALSE(Eventually([&] { return warnings().size() > 2; }, 100ms));
  ASSERT_TRUE((*cache)->Queue(Msg(103)));
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_EQ(warnings()[2]["count"], 1);
  // Within the next period: told at its end, once.
  ASSERT_TRUE((*cache)->Queue(Msg(104)));
  ASSERT_TRUE((*cache)->Queue(Msg(105)));
  clock_.Advance(kFullWarningPeriod);
  ASSERT_TRUE(Eventually([&] { return warnings().size() == 4; }, tarvo::testing::kTestWait));
  EXPECT_EQ(warnings()[3]["count"], 2);
  EXPECT_EQ(rec.Obsolete(), 103u);
}

TEST_F(QueueCacheTest, AnEntryAlreadySentIsNotCountedWhenItMakesRoom) {
  testutil::Recorded rec;
  auto cache = NewQueueCache(rec.log, 10s, DQPolicy::FIFO, rec.stats, {.MaxBytes = 0, .MaxLength = 2});
  ASSERT_TRUE(cache);
  ASSERT_TRUE((*cache)->Queue(Msg(1)));
  ASSERT_TRUE((*cache)->Queue(Msg(2)));
  (*cache)->MarkForDeletion(KeyOf(1));  // sent; its deletion is still due
  ASSERT_TRUE((*cache)->Queue(Msg(3)));
  EXPECT_EQ((*cache)->Length(), 2u);
  EXPECT_EQ(rec.Obsolete(), 0u);
  // A message older than everything held is still kept.
  ASSERT_TRUE((*cache)->Queue(Msg(0)));
  EXPECT_EQ(Next(**cache), 0);
}

// However many sources keep memory queue caches, together they hold no
// more than their shared budget (and one message each): a cache that takes
// the total past it gives up its own oldest entries, counted as obsolete,
// and the room comes back as entries leave, by deletion, by Close or with
// the cache itself.
TEST_F(QueueCacheTest, AllQueueCachesTogetherStayWithinTheirBudget) {
  const std::uint64_t one = EntrySize(*Msg(1));
  auto budget = std::make_shared<MemoryBudget>(20 * one);
  testutil::Recorded rec;
  std::vector<std::shared_ptr<QueueCache>> caches;
  for (int i = 0; i < 10; ++i) {
    auto cache = NewQueueCache(rec.log, 10s, DQPolicy::FIFO, rec.stats, {}, budget);
    ASSERT_TRUE(cache);
    caches.push_back(*cache);
  }
  const auto held = [&] {
    std::uint64_t bytes = 0;
    std::uint64_t length = 0;
    for (const auto& cache : caches) {
      bytes += cache->Bytes();
      length += cache->Length();
    }
    return std::pair{bytes, length};
  };
  for (std::uint64_t seq = 1; seq <= 100; ++seq) {
    for (auto& cache : caches) {
      ASSERT_TRUE(cache->Queue(Msg(seq)));
      EXPECT_LE(budget->Used(), 20 * one + one) << seq;
    }
  }
  EXPECT_EQ(budget->Used(), held().first);
  EXPECT_LE(budget->Used(), 20 * one);
  for (const auto& cache : caches) {
    EXPECT_GE(cache->Length(), 1u);
  }
  EXPECT_EQ(rec.Obsolete(), 1000 - held().second);

  // Deleted and closed entries give their room back, which the others use.
  caches[0]->MarkForDeletion(KeyOf(100));
  caches[0]->DeleteMarkedKeys();
  for (std::size_t i = 1; i < 5; ++i) {
    caches[i]->Close();
  }
  EXPECT_EQ(budget->Used(), held().first);
  const std::uint64_t before = caches[9]->Length();
  for (std::uint64_t seq = 101; seq <= 130; ++seq) {
    ASSERT_TRUE(caches[9]->Queue(Msg(seq)));
  }
  EXPECT_GT(caches[9]->Length(), before);
  EXPECT_LE(budget->Used(), 20 * one);
  caches.clear();
  EXPECT_EQ(budget->Used(), 0u);
}

TEST(SupervisorMemoryTest, MemoryCachesAreBoundedByDefaultAndByTheirConfig) {
  const MemoryBounds defaults;
  EXPECT_GT(defaults.MaxBytes, 0u);
  EXPECT_GT(defaults.MaxLength, 0u);
  testutil::Recorded rec;
  auto supervisor = NewSupervisorInDirectory("/nonexistent", rec.log, rec.sender, "telemetry-sender:a", 1 << 20);
  auto cache = supervisor->Get({.Source = "/a", .DequeuePolicy = DQPolicy::FIFO, .TTL = 10s,
                                .Memory = {.MaxBytes = 0, .MaxLength = 2}});
  ASSERT_TRUE(cache);
  const std::uint64_t used = ProcessMemoryBudget()->Used();
  for (std::uint64_t seq = 1; seq <= 5; ++seq) {
    ASSERT_TRUE((*cache)->Queue(Msg(seq)));
  }
  EXPECT_EQ((*cache)->Length(), 2u);
  // Its entries count in the process's budget of all memory caches.
  EXPECT_EQ(ProcessMemoryBudget()->Max(), kMemoryCachesMaxBytes);
  EXPECT_EQ(ProcessMemoryBudget()->Used(), used + 2 * EntrySize(*Msg(1)));
  cache->reset();
  EXPECT_EQ(ProcessMemoryBudget()->Used(), used);
}

TEST_F(QueueCacheTest, InvalidPolicyIsRefused) {
  auto cache = NewQueueCache(rec_.log, 10s, DQPolicy::LAST, rec_.stats);
  ASSERT_FALSE(cache);
  EXPECT_EQ(cache.error().what(), "invalid dequeuing policy");
  EXPECT_EQ(testing::LogEntriesWith(*rec_.out, "will not be able to cache or send messages").size(), 1u);
}

class LastCacheTest : public ::testing::Test {
 protected:
  core::ScopedManualClock clock_;
  testutil::Recorded rec_;
  LastCache cache_{rec_.log, 10s, rec_.stats};
};

TEST_F(LastCacheTest, OlderThanHeldOrLastSentIsObsolete) {
  ASSERT_TRUE(cache_.Queue(Msg(5)));
  ASSERT_TRUE(cache_.Queue(Msg(3)));
  EXPECT_EQ(rec_.Obsolete(), 1u);
  EXPECT_EQ(Next(cache_), 5);
  EXPECT_EQ(Next(cache_), 5);  // stays held
  cache_.MarkForDeletion(KeyOf(5));
  cache_.DeleteMarkedKeys();
  EXPECT_EQ(Next(cache_), -1);
  ASSERT_TRUE(cache_.Queue(Msg(4)));  // below the last one handed out
  EXPECT_EQ(rec_.Obsolete(), 2u);
  EXPECT_EQ(cache_.Length(), 0u);
}

TEST_F(LastCacheTest, ReplacedUnmarkedMessageCountsAsObsoleteAtDeletion) {
  ASSERT_TRUE(cache_.Queue(Msg(1)));
  ASSERT_TRUE(cache_.Queue(Msg(2)));
  EXPECT_EQ(Next(cache_), 2);
  cache_.MarkForDeletion(KeyOf(2));
  cache_.DeleteMarkedKeys();
  EXPECT_EQ(cache_.Length(), 0u);
  EXPECT_EQ(rec_.Obsolete(), 1u);
}

TEST_F(LastCacheTest, MarkedThenReplacedCountsNothing) {
  ASSERT_TRUE(cache_.Queue(Msg(1)));
  EXPECT_EQ(Next(cache_), 1);
  cache_.MarkForDeletion(KeyOf(1));
  ASSERT_TRUE(cache_.Queue(Msg(2)));
  cache_.DeleteMarkedKeys();
  EXPECT_EQ(rec_.Obsolete(), 0u);
  EXPECT_EQ(Next(cache_), 2);
}

TEST_F(LastCacheTest, ExpiredHeldMessageIsDroppedByDequeue) {
  ASSERT_TRUE(cache_.Queue(Msg(1)));
  EXPECT_TRUE(cache_.HasViableEntries());
  clock_.Advance(10s);
  EXPECT_FALSE(cache_.HasViableEntries());
  EXPECT_EQ(cache_.Length(), 0u);
  EXPECT_EQ(Next(cache_), -1);
  EXPECT_EQ(rec_.Expired(), 1u);
  EXPECT_EQ(Next(cache_), -1);
  EXPECT_EQ(rec_.Expired(), 1u);  // counted once
}

TEST_F(LastCacheTest, CloseEmptiesButStaysUsable) {
  ASSERT_TRUE(cache_.Queue(Msg(1)));
  cache_.Close();
  cache_.Close();
  EXPECT_EQ(Next(cache_), -1);
  ASSERT_TRUE(cache_.Queue(Msg(2)));
  EXPECT_EQ(Next(cache_), 2);
  EXPECT_FALSE(cache_.Queue(nullptr));
  EXPECT_EQ(rec_.Malformed(), 1u);
}

TEST(SupervisorMemoryTest, PolicyChoosesTheKind) {
  testutil::Recorded rec;
  auto supervisor = NewSupervisorInDirectory("/nonexistent", rec.log, rec.sender, "telemetry-sender:a", 1 << 20);
  auto fifo = supervisor->Get({.Source = "/a", .DequeuePolicy = DQPolicy::FIFO, .TTL = 10s, .Persist = {}});
  ASSERT_TRUE(fifo);
  EXPECT_NE(std::dynamic_pointer_cast<QueueCache>(*fifo), nullptr);
  auto last = supervisor->Get({.Source = "/b", .DequeuePolicy = DQPolicy::LAST, .TTL = 10s, .Persist = {}});
  ASSERT_TRUE(last);
  EXPECT_NE(std::dynamic_pointer_cast<LastCache>(*last), nullptr);
  auto bad = supervisor->Get({.Source = "/c", .DequeuePolicy = static_cast<DQPolicy>(7), .TTL = 10s, .Persist = {}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "unknown dequeue policy");
  // Each cache counts into the sender's record of its source.
  EXPECT_FALSE((*fifo)->Queue(nullptr));
  auto a = rec.sender->GetWorkerStats("/a")->Data();
  ASSERT_TRUE(a && a->Dropped && a->Dropped->Malformed);
  EXPECT_EQ(a->Dropped->Malformed->Total, 1u);
}

TEST(CacheFileNameTest, DigestOfSenderAndSource) {
  // MD5("ab") is 187ef4436122d1cc2f40dc2b92f0eba0.
  EXPECT_EQ(CacheFileName("a", "b"), "telemetry.187ef4436122d1cc2f40dc2b92f0eba0.db");
  EXPECT_EQ(CacheFileName("telemetry-sender:x", "/p/data?persist"),
            CacheFileName("telemetry-sender:x", "/p/data?persist"));
  EXPECT_NE(CacheFileName("telemetry-sender:x", "/p/data?persist"),
            CacheFileName("telemetry-sender:y", "/p/data?persist"));
  // A source that looks like a path never reaches the file system as one.
  EXPECT_EQ(CacheFileName("s", "/../../etc/passwd").find('/'), std::string::npos);
}

}  // namespace
}  // namespace tarvo::telemetry_cache
