#include "corelib/kvstore/kvstore.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "corelib/core/manual_clock.h"
#include "corelib/core/scheduler.h"
#include "corelib/logging/memory_output.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/small_file_system.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kvstore {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

Options NoBackground(logging::Logger log = {}) {
  Options options;
  options.background = false;
  options.log = std::move(log);
  return options;
}

std::unique_ptr<Store> MustOpen(const std::string& path, Options options = NoBackground()) {
  auto store = Store::Open(path, std::move(options));
  EXPECT_TRUE(store) << (store ? "" : store.error().what());
  return store ? std::move(*store) : nullptr;
}

Status Put(Store& store, const std::string& key, const std::string& value,
           std::optional<std::chrono::nanoseconds> ttl = std::nullopt) {
  return store.Update([&](Tx& tx) { return tx.Set(key, value, ttl); });
}

Result<std::string> GetValue(Store& store, const std::string& key) {
  Result<std::string> out = Fail("unset");
  auto viewed = store.View([&](Tx& tx) -> Status {
    out = tx.Get(key);
    return Ok();
  });
  if (!viewed) {
    return Fail(std::move(viewed.error()));
  }
  return out;
}

std::vector<std::string> Keys(Store& store, bool descending = false) {
  std::vector<std::string> keys;
  auto collect = [&](const std::string& key) {
    keys.push_back(key);
    return true;
  };
  EXPECT_TRUE(store.View([&](Tx& tx) { return descending ? tx.Descend(collect) : tx.Ascend(collect); }));
  return keys;
}

std::uint64_t SizeOf(const std::string& path) { return std::filesystem::file_size(path); }

void SetMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ns / 1000000000;
  times[0].tv_nsec = times[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(KVStoreRecordTest, RecordsAreRESPArraysOfBulkStrings) {
  EXPECT_EQ(SetRecord("k1", "v\r\n", std::nullopt), "*3\r\n$3\r\nset\r\n$2\r\nk1\r\n$3\r\nv\r\n\r\n");
  EXPECT_EQ(SetRecord("k", "", 30), "*5\r\n$3\r\nset\r\n$1\r\nk\r\n$0\r\n\r\n$2\r\nex\r\n$2\r\n30\r\n");
  EXPECT_EQ(DelRecord("k"), "*2\r\n$3\r\ndel\r\n$1\r\nk\r\n");
  std::uint64_t at = 0;
  const std::string record = SetRecord("key", "value", std::nullopt, &at);
  EXPECT_EQ(record.substr(at, 5), "value");
}

TEST(KVStoreTest, TransactionsSeeTheirOwnWritesAndRollBackOnFailure) {
  testing::TempDir dir;
  auto store = MustOpen(dir / "a.db");
  ASSERT_TRUE(Put(*store, "b", "2"));
  ASSERT_TRUE(Put(*store, "a", "1"));
  auto failed = store->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Set("c", "3"));
    EXPECT_EQ(tx.Get("c"), "3");
    EXPECT_TRUE(tx.Delete("a"));
    EXPECT_FALSE(tx.Get("a"));
    EXPECT_TRUE(tx.Set("b", "changed"));
    EXPECT_EQ(*tx.Len(), 2u);
    return Fail("no");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().what(), "no");
  EXPECT_EQ(GetValue(*store, "a"), "1");
  EXPECT_EQ(GetValue(*store, "b"), "2");
  EXPECT_TRUE(GetValue(*store, "c").error().is(ErrNotFound));
  EXPECT_THAT(Keys(*store), ElementsAre("a", "b"));
  EXPECT_THAT(Keys(*store, true), ElementsAre("b", "a"));

  // A key set twice and then deleted in one transaction.
  ASSERT_TRUE(store->Update([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Set("d", "x"));
    EXPECT_TRUE(tx.Set("d", "y"));
    EXPECT_TRUE(tx.Set("e", "z"));
    return tx.Delete("d");
  }));
  EXPECT_TRUE(GetValue(*store, "d").error().is(ErrNotFound));
  EXPECT_EQ(GetValue(*store, "e"), "z");

  EXPECT_TRUE(store->View([](Tx& tx) -> Status {
    EXPECT_TRUE(tx.Set("x", "y").error().is(ErrTxNotWritable));
    EXPECT_TRUE(tx.Delete("missing").error().is(ErrTxNotWritable));
    return Ok();
  }));
  EXPECT_TRUE(store->Update([](Tx& tx) { return tx.Delete("missing"); }).error().is(ErrNotFound));

  Tx* kept = nullptr;
  ASSERT_TRUE(store->View([&](Tx& tx) -> Status {
    kept = &tx;
    return Ok();
  }));
  ASSERT_TRUE(store->Close());
  EXPECT_TRUE(store->Close().error().is(ErrDatabaseClosed));
  EXPECT_TRUE(store->View([](Tx&) { return Ok(); }).error().is(ErrDatabaseClosed));
  EXPECT_TRUE(Put(*store, "a", "1").error().is(ErrDatabaseClosed));
  (void)kept;
}

TEST(KVStoreTest, ReopenReplaysSetsAndDeletesAndReadsValuesBack) {
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  std::string binary;
  for (int i = 0; i < 256; ++i) {
    binary += static_cast<char>(i);
  }
  binary += "\r\n*3\r\n$3\r\nset\r\n";  // record syntax inside a value
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(Put(*store, "0000000000000001", binary));
    ASSERT_TRUE(Put(*store, "0000000000000002", "two"));
    ASSERT_TRUE(Put(*store, "0000000000000003", "three", 1h));
    ASSERT_TRUE(store->Update([](Tx& tx) { return tx.Delete("0000000000000002"); }));
    ASSERT_TRUE(Put(*store, "0000000000000001", binary + "!"));
  }
  auto store = MustOpen(path);
  EXPECT_THAT(Keys(*store), ElementsAre("0000000000000001", "0000000000000003"));
  EXPECT_EQ(GetValue(*store, "0000000000000001"), binary + "!");
  EXPECT_EQ(GetValue(*store, "0000000000000003"), "three");
  // Lengths come from the replayed index, also inside a writing transaction.
  ASSERT_TRUE(store->Update([&](Tx& tx) -> Status {
    EXPECT_EQ(tx.Length("0000000000000001"), binary.size() + 1);
    EXPECT_TRUE(tx.Length("0000000000000002").error().is(ErrNotFound));
    EXPECT_TRUE(tx.Set("0000000000000005", "fives"));
    EXPECT_EQ(tx.Length("0000000000000005"), 5u);
    return tx.Delete("0000000000000005");
  }));
  // The file keeps appending after the replayed records.
  ASSERT_TRUE(Put(*store, "0000000000000004", "four"));
  store.reset();
  store = MustOpen(path);
  EXPECT_EQ(GetValue(*store, "0000000000000004"), "four");
}

TEST(KVStoreTest, SecondStoreOnTheSameFileIsRefused) {
  testing::TempDir dir;
  auto store = MustOpen(dir / "a.db");
  auto second = Store::Open(dir / "a.db", NoBackground());
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrInUse));
  store.reset();
  EXPECT_TRUE(Store::Open(dir / "a.db", NoBackground()));
}

// Every way a crash can cut the last record short: for each length of the
// file from the end of the first record on, the reopened store holds exactly
// the records that are whole, truncates the rest with a warning, and accepts
// new records after it.
TEST(KVStoreReplayTest, TornTailIsTruncatedAtEveryCut) {
  testing::TempDir dir;
  const std::string full = dir / "full.db";
  std::vector<std::uint64_t> ends;  // file size after each commit
  {
    auto store = MustOpen(full);
    ASSERT_TRUE(Put(*store, "k1", "first value"));
    ends.push_back(store->FileSize());
    ASSERT_TRUE(Put(*store, "k2", "second", 1h));
    ends.push_back(store->FileSize());
    ASSERT_TRUE(store->Update([](Tx& tx) { return tx.Delete("k1"); }));
    ends.push_back(store->FileSize());
  }
  const std::string bytes = testing::ReadFile(full);
  ASSERT_EQ(bytes.size(), ends.back());
  for (std::uint64_t cut = ends[0]; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string path = dir / ("cut" + std::to_string(cut) + ".db");
    testing::WriteFile(path, bytes.substr(0, cut));
    auto out = std::make_shared<logging::MemoryOutput>();
    auto store = MustOpen(path, NoBackground(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));
    ASSERT_NE(store, nullptr);
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) {
      ++whole;
    }
    const bool torn = cut != ends[whole - 1];
    EXPECT_EQ(testing::LogEntriesWith(*out, "truncating torn record at the end of the store file").size(),
              torn ? 1u : 0u);
    EXPECT_EQ(SizeOf(path), ends[whole - 1]);
    std::vector<std::string> want = whole == 1   ? std::vector<std::string>{"k1"}
                                    : whole == 2 ? std::vector<std::string>{"k1", "k2"}
                                                 : std::vector<std::string>{"k2"};
    EXPECT_EQ(Keys(*store), want);
    ASSERT_TRUE(Put(*store, "k3", "after"));
    store.reset();
    store = MustOpen(path);
    EXPECT_EQ(GetValue(*store, "k3"), "after");
    EXPECT_EQ(Keys(*store).size(), want.size() + 1);
  }
}

TEST(KVStoreReplayTest, ZeroFilledTailIsTornButGarbageIsDamage) {
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(Put(*store, "k1", "v1"));
    ASSERT_TRUE(Put(*store, "k2", "v2"));
  }
  const std::string good = testing::ReadFile(path);
  testing::WriteFile(path, good + std::string(4096, '\0'));
  {
    auto store = MustOpen(path);
    EXPECT_EQ(Keys(*store).size(), 2u);
  }
  EXPECT_EQ(SizeOf(path), good.size());

  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case damaged[] = {
      {"garbage in the middle", SetRecord("a", "1", std::nullopt) + "hello\r\n" + SetRecord("b", "2", std::nullopt)},
      {"unknown command", "*2\r\n$4\r\nincr\r\n$1\r\na\r\n"},
      {"set with a wrong element count", "*4\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n"},
      {"ex with a non-number", "*5\r\n$3\r\nset\r\n$1\r\na\r\n$1\r\nb\r\n$2\r\nex\r\n$2\r\nxx\r\n"},
      {"missing CR LF after a bulk", "*2\r\n$3\r\ndelXX$1\r\na\r\n"},
      // Found by the fuzzer: a length of more digits than 64 bits hold.
      {"overlong length", "*3\r\n$99999999999999999999999993\r\nset\r\n"},
  };
  for (const auto& c : damaged) {
    SCOPED_TRACE(c.name);
    testing::WriteFile(path, c.bytes);
    auto store = Store::Open(path, NoBackground());
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is(ErrDamaged));
    EXPECT_EQ(testing::ReadFile(path), c.bytes);  // left as it is
  }
}

TEST(KVStoreTest, ExpiryCountsFromTheFilesModificationTime) {
  core::ScopedManualClock clock;
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  {
    auto store = MustOpen(path);
    ASSERT_TRUE(Put(*store, "short", "s", 10s));
    ASSERT_TRUE(Put(*store, "long", "l", 100s));
    ASSERT_TRUE(Put(*store, "forever", "f"));
    ASSERT_TRUE(Put(*store, "gone", "g", -1s));  // already expired
    EXPECT_TRUE(GetValue(*store, "gone").error().is(ErrNotFound));
    EXPECT_THAT(Keys(*store), ElementsAre("forever", "gone", "long", "short"));
  }
  // The agent was stopped for 30 s after the last write.
  SetMtime(path, Clock::now());
  clock.Advance(30s);
  {
    auto store = MustOpen(path);
    EXPECT_THAT(Keys(*store), ElementsAre("forever", "long"));
    clock.Advance(69s);
    EXPECT_EQ(GetValue(*store, "long"), "l");
    clock.Advance(1s);
    EXPECT_TRUE(GetValue(*store, "long").error().is(ErrNotFound));
  }
}

TEST(KVStoreTest, BackgroundPassRemovesExpiredItemsThroughTheHook) {
  core::ScopedManualClock clock;
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  std::vector<std::string> hooked;
  auto store = MustOpen(path);
  Config config = *store->ReadConfig();
  config.autoShrinkDisabled = true;
  config.onExpired = [&](Tx& tx, const std::string& key) {
    hooked.push_back(key);
    EXPECT_TRUE(tx.Delete(key));
  };
  ASSERT_TRUE(store->SetConfig(config));
  ASSERT_TRUE(Put(*store, "a", "1", 1s));
  ASSERT_TRUE(Put(*store, "b", "2", 5s));
  ASSERT_TRUE(Put(*store, "c", "3"));
  clock.Advance(2s);
  store->RunBackgroundPass();
  EXPECT_THAT(hooked, ElementsAre("a"));
  EXPECT_THAT(Keys(*store), ElementsAre("b", "c"));
  // Set again before the pass: no longer expired, not removed.
  clock.Advance(4s);
  ASSERT_TRUE(Put(*store, "b", "again", 10s));
  store->RunBackgroundPass();
  EXPECT_THAT(hooked, ElementsAre("a"));
  store.reset();
  store = MustOpen(path);
  EXPECT_THAT(Keys(*store), ElementsAre("b", "c"));  // the deletion is in the file
}

TEST(KVStoreTest, CompactionKeepsLiveItemsAndShrinksTheFile) {
  core::ScopedManualClock clock;
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  testing::WriteFile(path + ".tmp", "left over by a crash");
  auto store = MustOpen(path);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  for (int round = 0; round < 50; ++round) {
    for (int k = 0; k < 10; ++k) {
      ASSERT_TRUE(Put(*store, "k" + std::to_string(k), std::string(100, static_cast<char>('a' + round % 26))));
    }
  }
  ASSERT_TRUE(Put(*store, "exp", "soon", 1s));
  ASSERT_TRUE(Put(*store, "later", "x", 1h));
  int expired = 0;
  Config config = *store->ReadConfig();
  config.onExpired = [&](Tx&, const std::string&) { ++expired; };
  ASSERT_TRUE(store->SetConfig(config));
  clock.Advance(2s);
  const auto before = SizeOf(path);
  ASSERT_TRUE(store->Shrink());
  EXPECT_EQ(expired, 1);  // through the hook, not silently
  const auto after = SizeOf(path);
  EXPECT_LT(after * 10, before);
  EXPECT_EQ(after, store->FileSize());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(GetValue(*store, "k3"), std::string(100, 'x'));
  ASSERT_TRUE(Put(*store, "k3", "new"));
  store.reset();
  store = MustOpen(path);
  EXPECT_EQ(Keys(*store).size(), 11u);
  EXPECT_EQ(GetValue(*store, "k3"), "new");
  EXPECT_EQ(GetValue(*store, "k4"), std::string(100, 'x'));
  EXPECT_EQ(GetValue(*store, "later"), "x");
}

// A flush runs outside the transactions' lock, on a descriptor of its own:
// commits and compactions (which replace the file) go on beside it, and none
// of them makes it fail or flush a descriptor that is no longer the file's.
TEST(KVStoreTest, FlushRunsBesideCommitsAndCompactionsAndFailsOnceClosed) {
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  Options options = NoBackground();
  options.config.sync = SyncPolicy::Never;
  auto store = MustOpen(path, options);
  ASSERT_NE(store, nullptr);
  std::atomic<bool> done{false};
  std::atomic<int> flushes{0};
  std::atomic<int> failures{0};
  std::thread flusher([&] {
    while (!done.load()) {
      if (store->Flush()) {
        ++flushes;
      } else {
        ++failures;
      }
    }
  });
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(Put(*store, fmt::format("k{:03}", i), std::string(64, 'v')));
    if (i % 50 == 49) {
      ASSERT_TRUE(store->Shrink());
    }
  }
  done = true;
  flusher.join();
  EXPECT_GT(flushes.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(store->Flush());
  ASSERT_TRUE(store->Close());
  auto closed = store->Flush();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(closed.error().is(ErrDatabaseClosed));
  store = MustOpen(path);
  EXPECT_EQ(Keys(*store).size(), 300u);
}

TEST(KVStoreTest, AutomaticCompactionAboveTheMinimumSizeWhenTheFileGrew) {
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  auto store = MustOpen(path);
  Config config = *store->ReadConfig();
  config.autoShrinkPercentage = 0;
  config.autoShrinkMinSize = 4096;
  ASSERT_TRUE(store->SetConfig(config));
  ASSERT_TRUE(Put(*store, "k", std::string(1000, 'a')));
  store->RunBackgroundPass();
  const auto small = SizeOf(path);  // below the minimum: untouched
  ASSERT_TRUE(Put(*store, "k", std::string(1000, 'b')));
  EXPECT_GT(SizeOf(path), small);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(Put(*store, "k", std::string(1000, 'c')));
  }
  store->RunBackgroundPass();
  EXPECT_LT(SizeOf(path), 1100u);
  EXPECT_EQ(GetValue(*store, "k"), std::string(1000, 'c'));
  const auto compacted = SizeOf(path);
  store->RunBackgroundPass();  // not grown since: left alone
  EXPECT_EQ(SizeOf(path), compacted);
}

// The background pass is due exactly while it has work: an expired item, a
// compaction worth making, commits owed their once-a-second flush; and no
// longer once a pass has done it. What it is due for follows every change
// of the store and of its config.
TEST(KVStoreTest, TheBackgroundPassIsDueOnlyWhileItHasWorkToDo) {
  core::ScopedManualClock clock;
  Config compacting;
  compacting.autoShrinkPercentage = 0;
  compacting.autoShrinkMinSize = 0;
  Config never;
  never.sync = SyncPolicy::Never;
  never.autoShrinkDisabled = true;
  struct Case {
    const char* name;
    Config config;
    std::function<Status(Store&)> work;  // leaves the pass something to do, or not
    bool due;
  };
  const std::vector<Case> cases = {
      {"an item set without expiry", {}, [](Store& s) { return Put(s, "k", "v"); }, false},
      {"an item that has expired", {}, [](Store& s) { return Put(s, "k", "v", -1s); }, true},
      {"a replaced item, compaction off", {}, [](Store& s) { return Put(s, "k", "w"); }, false},
      {"a replaced item", compacting, [](Store& s) { return Put(s, "k", "w"); }, true},
      {"a deleted item", compacting, [](Store& s) { return s.Update([](Tx& tx) { return tx.Delete("k"); }); }, true},
      {"a commit, flushed by the OS", never, [](Store& s) { return Put(s, "n", "v"); }, false},
      {"a commit owed a flush", {.sync = SyncPolicy::EverySecond, .autoShrinkDisabled = true},
       [](Store& s) { return Put(s, "n", "v"); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto store = MustOpen(dir / "a.db");
    ASSERT_NE(store, nullptr);
    Config off;
    off.autoShrinkDisabled = true;
    ASSERT_TRUE(store->SetConfig(off));
    ASSERT_TRUE(Put(*store, "k", "v"));  // a live item, flushed at its commit
    ASSERT_TRUE(store->SetConfig(c.config));
    EXPECT_FALSE(store->BackgroundPassDue());
    ASSERT_TRUE(c.work(*store));
    EXPECT_EQ(store->BackgroundPassDue(), c.due);
    store->RunBackgroundPass();
    EXPECT_FALSE(store->BackgroundPassDue());
  }

  testing::TempDir dir;
  auto store = MustOpen(dir / "a.db");
  ASSERT_NE(store, nullptr);
  // An item is due at its expiry, not before.
  ASSERT_TRUE(Put(*store, "k", "v", 5s));
  clock.Advance(4s);
  EXPECT_FALSE(store->BackgroundPassDue());
  clock.Advance(1s);
  EXPECT_TRUE(store->BackgroundPassDue());
  store->RunBackgroundPass();
  EXPECT_TRUE(Keys(*store).empty());
  EXPECT_FALSE(store->BackgroundPassDue());
  // The dead bytes of its deletion make a compaction due once the config
  // asks for it, and a commit a flush once the config owes it one.
  ASSERT_TRUE(store->SetConfig(compacting));
  EXPECT_TRUE(store->BackgroundPassDue());
  ASSERT_TRUE(store->Shrink());
  EXPECT_FALSE(store->BackgroundPassDue());
  ASSERT_TRUE(store->SetConfig(never));
  ASSERT_TRUE(Put(*store, "n", "v"));
  EXPECT_FALSE(store->BackgroundPassDue());
  ASSERT_TRUE(store->SetConfig({.sync = SyncPolicy::EverySecond, .autoShrinkDisabled = true}));
  EXPECT_TRUE(store->BackgroundPassDue());
  // A closed store owes nothing.
  ASSERT_TRUE(store->Close());
  EXPECT_FALSE(store->BackgroundPassDue());
}

std::size_t PassThreads() {
  return testing::ThreadsNamed([](std::string_view name) { return name == "kvstore"; });
}

// The background pass runs once a second on a task started for a pass that
// has work, so an idle store holds no thread; and whether a pass is due is
// read without the lock a slow commit holds, so the timer thread that asks
// it never waits for a writer.
TEST(KVStoreTest, TheBackgroundPassRunsOnTheTimerAndAnIdleStoreHoldsNoThread) {
  core::ScopedManualClock clock;
  testing::TempDir dir;
  Options options;
  options.config.autoShrinkDisabled = true;
  auto store = MustOpen(dir / "a.db", options);
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(PassThreads(), 0u);
  ASSERT_TRUE(Put(*store, "soon", "s", 1500ms));
  ASSERT_TRUE(Put(*store, "later", "l", 1h));
  clock.Advance(1s);
  EXPECT_EQ(Keys(*store), (std::vector<std::string>{"later", "soon"}));
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  EXPECT_TRUE(testing::Eventually([&] { return Keys(*store) == std::vector<std::string>{"later"}; }));
  EXPECT_TRUE(testing::Eventually([] { return PassThreads() == 0; }));

  // A commit that takes its time holds the transactions' lock while the
  // clock moves past several ticks.
  std::promise<void> entered;
  std::promise<void> release;
  std::thread writer([&] {
    (void)store->Update([&](Tx& tx) {
      entered.set_value();
      release.get_future().wait();
      return tx.Set("slow", "v");
    });
  });
  entered.get_future().wait();
  auto advanced = std::async(std::launch::async, [&] { clock.Advance(3s); });
  EXPECT_EQ(advanced.wait_for(testing::kTestWait), std::future_status::ready) << "the timer waited for the writer";
  release.set_value();
  writer.join();
  advanced.wait();
  EXPECT_EQ(GetValue(*store, "slow"), "v");
  ASSERT_TRUE(store->Close());
  EXPECT_EQ(PassThreads(), 0u);
}

// The background tick falls on the moments the process's other
// once-a-second work shares, not a second after the store opened: its due
// check then costs the timer thread no wake of its own. A pass still runs
// at every tick that has work.
TEST(KVStoreTest, TheBackgroundTickKeepsTheProcesssSharedPhase) {
  core::ScopedManualClock clock;  // the shared moments: whole seconds from here
  clock.Advance(300ms);
  const auto opened = clock.steady_now();
  testing::TempDir dir;
  auto store = MustOpen(dir / "a.db", Options{});
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(core::Scheduler::Instance().scheduled_at(opened + 1s), 0u)
      << "a tick a second after the opening wakes the timer thread at a moment of its own";
  ASSERT_TRUE(clock.WaitForArmed(opened + 700ms));
  ASSERT_TRUE(Put(*store, "soon", "s", 1500ms));
  clock.Advance(700ms);
  clock.Advance(1s);  // 1.7 s after the opening: the item has expired
  EXPECT_TRUE(testing::Eventually([&] { return Keys(*store).empty(); }));
  ASSERT_TRUE(store->Close());
}

// A child process commits records and reports each commit once Update has
// returned; it is killed with SIGKILL at a random moment, usually in the
// middle of writing a record. Every reported commit must be in the file, and
// the file must open (a torn tail is truncated). Three rounds on one file.
TEST(KVStoreCrashTest, SigkillLosesNothingCommitted) {
  testing::TempDir dir;
  const std::string path = dir / "crash.db";
  std::mt19937 random(std::random_device{}());
  std::set<std::string> committed;
  int next = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const int first = next;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      auto store = Store::Open(path, NoBackground());
      if (!store) {
        ::_exit(2);
      }
      const std::string value(64 * 1024, 'v');
      for (int i = first;; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%016x", i);
        if (!(*store)->Update([&](Tx& tx) { return tx.Set(key, value + key, 10min); })) {
          ::_exit(3);
        }
        if (::write(fds[1], &i, sizeof i) != sizeof i) {
          ::_exit(4);
        }
      }
    }
    ::close(fds[1]);
    const int wanted = 20 + static_cast<int>(random() % 60);
    int acked = 0;
    int value = 0;
    while (acked < wanted && ::read(fds[0], &value, sizeof value) == sizeof value) {
      ++acked;
      char key[32];
      std::snprintf(key, sizeof key, "%016x", value);
      committed.insert(key);
      next = value + 1;
    }
    ::usleep(static_cast<useconds_t>(random() % 2000));
    ::kill(child, SIGKILL);
    while (::read(fds[0], &value, sizeof value) == sizeof value) {
      char key[32];
      std::snprintf(key, sizeof key, "%016x", value);
      committed.insert(key);
      next = value + 1;
    }
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    next += 100;  // keys of unreported commits may exist; never reuse them

    auto store = MustOpen(path);
    ASSERT_NE(store, nullptr);
    const auto keys = Keys(*store);
    const std::set<std::string> present(keys.begin(), keys.end());
    for (const auto& key : committed) {
      EXPECT_TRUE(present.contains(key)) << key;
      EXPECT_EQ(GetValue(*store, key), std::string(64 * 1024, 'v') + key);
    }
  }
}

// A write that fails (here the file-size limit, as a full disk would) fails
// the commit with ErrWrite, leaves the file as it was before the commit, and
// the store stays usable for commits that fit.
TEST(KVStoreCrashTest, FailedWriteIsCutOffAndReported) {
  testing::TempDir dir;
  const std::string path = dir / "full.db";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{16 * 1024, 16 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
      ::_exit(10);
    }
    auto store = Store::Open(path, NoBackground());
    if (!store) {
      ::_exit(11);
    }
    if (!Put(**store, "small", std::string(1000, 's'))) {
      ::_exit(12);
    }
    const auto size = (*store)->FileSize();
    auto failed = Put(**store, "big", std::string(20000, 'b'));
    if (failed || !failed.error().is(ErrWrite)) {
      ::_exit(13);
    }
    if (SizeOf(path) != size || (*store)->FileSize() != size) {
      ::_exit(14);
    }
    auto missing = GetValue(**store, "big");
    if (missing || !missing.error().is(ErrNotFound)) {
      ::_exit(15);
    }
    if (!Put(**store, "after", "fits")) {
      ::_exit(16);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  auto store = MustOpen(path);
  EXPECT_THAT(Keys(*store), ElementsAre("after", "small"));
}


// A file of 1,000 records where one record's value length was damaged to a
// larger number: the record looks cut short, but records follow it. Cutting
// the file there would silently drop everything after it; the open must fail
// as for garbage and leave every byte in place. Only a damaged last record is
// a torn tail (it is the only one dropped).
TEST(KVStoreReplayTest, DamagedLengthInTheMiddleIsDamageNotATornTail) {
  testing::TempDir dir;
  const std::string made = dir / "made.db";
  std::vector<std::uint64_t> starts;  // offset of each record
  {
    auto store = MustOpen(made, NoBackground());
    for (int i = 0; i < 1000; ++i) {
      starts.push_back(store->FileSize());
      ASSERT_TRUE(Put(*store, fmt::format("{:016x}", i), fmt::format("value {:04d} {}", i, std::string(40, 'v'))));
    }
  }
  const std::string bytes = testing::ReadFile(made);
  // The value's length line of record n ("$51\r\n" after the key) made larger.
  const auto damage = [&](std::size_t n) {
    std::string out = bytes;
    const std::size_t at = out.find("$51\r\n", starts[n]);
    EXPECT_LT(at, n + 1 < starts.size() ? starts[n + 1] : out.size());
    out.replace(at, 5, "$5100\r\n");
    return out;
  };
  struct Case {
    const char* name;
    std::size_t record;  // zero-based
    bool torn;
  };
  const Case cases[] = {
      {"record 11 of 1000", 10, false},
      {"the second record", 1, false},
      {"the one before the last", 998, false},
      {"the last record", 999, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / fmt::format("damaged{}.db", c.record);
    const std::string damaged = damage(c.record);
    testing::WriteFile(path, damaged);
    auto out = std::make_shared<logging::MemoryOutput>();
    auto store = Store::Open(path, NoBackground(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));
    if (c.torn) {
      ASSERT_TRUE(store) << store.error().what();
      EXPECT_EQ(Keys(**store).size(), 999u);
      EXPECT_EQ(SizeOf(path), starts[999]);
      continue;
    }
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is(ErrDamaged)) << store.error().what();
    EXPECT_EQ(testing::ReadFile(path), damaged);  // every byte kept for the caller to move aside
    const auto logged = testing::LogEntriesWith(*out, "store file is damaged; it is left as it is");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].value("level", ""), "error");
    EXPECT_TRUE(testing::LogEntriesWith(*out, "truncating torn record at the end of the store file").empty());
  }
}

// The last record torn while its value holds bytes that read as records of
// the store (values are the callers' encodings, which may hold anything).
// Bytes inside an element of the torn record that is there whole, with its
// CR LF, belong to that element; inside the element that runs past the end
// of the file, record-looking bytes that do not go on as records of the
// store (whole ones, then the end, zero bytes or a record cut short) are the
// value's own. Either way only the torn record is cut. Records that do go
// on are the file's own: a length damaged in the middle, even of a file
// whose last record is torn too, is damage.
TEST(KVStoreReplayTest, RecordLookingBytesInATornValueDoNotMakeItDamage) {
  testing::TempDir dir;
  const std::string made = dir / "made.db";
  {
    auto store = MustOpen(made, NoBackground());
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(Put(*store, fmt::format("k{:03d}", i), fmt::format("value {}", i)));
    }
  }
  const std::string good = testing::ReadFile(made);
  const std::string fake_del = DelRecord("k007");
  const std::string fake_set = SetRecord("k008", "planted", std::nullopt);
  const std::string payload = "\x08\x01" + std::string(38, '\x2a');
  const std::string looks = "\x12\x05pose\r\n" + fake_del + fake_set;
  struct Case {
    const char* name;
    std::string record;  // the torn record, whole
    std::size_t cut;     // bytes of it in the file
  };
  const std::string in_value = SetRecord("k100", looks + payload, std::nullopt);
  const std::string at_end = SetRecord("k100", looks, std::nullopt);
  const std::string expiring = SetRecord("k100", looks, 3600);
  const Case cases[] = {
      {"cut in the value after the records it holds", in_value, in_value.size() - 20},
      {"cut in the value one byte after them", in_value, in_value.size() - 2 - payload.size() + 1},
      {"the value whole, its CR LF cut", at_end, at_end.size() - 2},
      {"the value whole, one byte of its CR LF cut", at_end, at_end.size() - 1},
      {"the value whole, the expiry cut", expiring, expiring.size() - 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "torn.db";
    testing::WriteFile(path, good + c.record.substr(0, c.cut));
    auto out = std::make_shared<logging::MemoryOutput>();
    auto store = Store::Open(path, NoBackground(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));
    ASSERT_TRUE(store) << store.error().what();
    EXPECT_EQ(Keys(**store).size(), 100u);
    EXPECT_EQ(GetValue(**store, "k007"), "value 7");
    EXPECT_EQ(GetValue(**store, "k008"), "value 8");
    EXPECT_EQ(SizeOf(path), good.size());
    EXPECT_EQ(testing::LogEntriesWith(*out, "truncating torn record at the end of the store file").size(), 1u);
  }

  // A length in the middle damaged to more than the rest of the file, and
  // the last record torn as well.
  std::string damaged = good;
  const std::size_t at = damaged.find("$7\r\nvalue 5\r\n");
  ASSERT_NE(at, std::string::npos);
  damaged.replace(at, 2, "$70000");
  damaged += in_value.substr(0, in_value.size() - 20);
  const std::string path = dir / "damaged.db";
  testing::WriteFile(path, damaged);
  auto store = Store::Open(path, NoBackground());
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().is(ErrDamaged)) << store.error().what();
  EXPECT_EQ(testing::ReadFile(path), damaged);
}

// The store opens only a regular file at its path, and follows no link
// there: a link to a file elsewhere or to a device, a FIFO or a directory is
// refused with an error that says what is in the way, and nothing is written
// through it. A link planted at the compaction's temporary name is replaced,
// never written through.
TEST(KVStoreTest, OnlyARegularFileIsOpenedAndNoLinkIsFollowed) {
  testing::TempDir dir;
  const std::string outside = dir / "outside";
  testing::WriteFile(outside, "not the store's");
  struct Case {
    const char* name;
    std::function<int(const std::string&)> plant;
    const char* error;
  };
  const Case cases[] = {
      {"a link to a file elsewhere", [&](const std::string& p) { return ::symlink(outside.c_str(), p.c_str()); },
       "is a symbolic link"},
      {"a link to a device", [](const std::string& p) { return ::symlink("/dev/zero", p.c_str()); },
       "is a symbolic link"},
      {"a dangling link", [&](const std::string& p) { return ::symlink((dir / "nowhere").c_str(), p.c_str()); },
       "is a symbolic link"},
      {"a FIFO", [](const std::string& p) { return ::mkfifo(p.c_str(), 0600); }, "is not a regular file"},
      {"a directory", [](const std::string& p) { return ::mkdir(p.c_str(), 0700); }, "directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / fmt::format("planted{}.db", n++);
    ASSERT_EQ(c.plant(path), 0) << std::strerror(errno);
    auto store = Store::Open(path, NoBackground());
    ASSERT_FALSE(store);
    EXPECT_THAT(store.error().what(), ::testing::HasSubstr(c.error));
    EXPECT_THAT(store.error().what(), ::testing::HasSubstr(path));
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  }
  EXPECT_EQ(testing::ReadFile(outside), "not the store's");

  const std::string path = dir / "a.db";
  auto store = MustOpen(path);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Put(*store, "k", std::string(100, static_cast<char>('a' + i))));
  }
  ASSERT_EQ(::symlink(outside.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_TRUE(store->Shrink());
  EXPECT_EQ(testing::ReadFile(outside), "not the store's");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(GetValue(*store, "k"), std::string(100, 't'));
  store.reset();
  store = MustOpen(path);
  EXPECT_EQ(GetValue(*store, "k"), std::string(100, 't'));
}

// Dead bytes are what a compaction reclaims; CompactIfWorthwhile rewrites the
// file only when they are a real share of it, and writes nothing otherwise.
TEST(KVStoreTest, DeadBytesDecideWhetherACompactionIsWorthwhile) {
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  auto store = MustOpen(path);
  Config config = *store->ReadConfig();
  config.autoShrinkMinSize = 4096;
  config.autoShrinkPercentage = 100;  // dead bytes at least as many as live ones
  ASSERT_TRUE(store->SetConfig(config));
  // Each live item's record bytes add up to the live bytes, replaced items
  // counted once at their new size.
  const auto check = [&] {
    EXPECT_EQ(store->DeadBytes() + store->LiveBytes(), store->FileSize());
    std::uint64_t records = 0;
    ASSERT_TRUE(store->View([&](Tx& tx) {
      return tx.Ascend([&](const std::string& key) {
        records += tx.RecordBytes(key).value_or(0);
        return true;
      });
    }));
    EXPECT_EQ(records, store->LiveBytes());
  };
  for (int k = 0; k < 20; ++k) {
    ASSERT_TRUE(Put(*store, "k" + std::to_string(k), std::string(500, 'a')));
  }
  check();
  EXPECT_EQ(store->DeadBytes(), 0u);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  const std::string content = testing::ReadFile(path);
  // Nothing to reclaim: no rewrite, not even of the same bytes.
  EXPECT_EQ(store->CompactIfWorthwhile(), false);
  store->RunBackgroundPass();
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(testing::ReadFile(path), content);

  // Half of the items replaced and a few deleted: dead, but fewer than live.
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(Put(*store, "k" + std::to_string(k), std::string(500, 'b')));
  }
  ASSERT_TRUE(store->Update([](Tx& tx) { return tx.Delete("k19"); }));
  check();
  const auto dead = store->DeadBytes();
  EXPECT_GT(dead, 8u * 500);
  EXPECT_LT(dead, store->LiveBytes());
  EXPECT_EQ(store->CompactIfWorthwhile(), false);
  // The dead share survives a reopen (counted again from the replay).
  store.reset();
  store = MustOpen(path);
  ASSERT_TRUE(store->SetConfig(config));
  EXPECT_EQ(store->DeadBytes(), dead);
  check();
  // Enough replaced for the dead bytes to outweigh the live ones.
  for (int k = 0; k < 19; ++k) {
    ASSERT_TRUE(Put(*store, "k" + std::to_string(k), std::string(500, 'c')));
  }
  EXPECT_EQ(store->CompactIfWorthwhile(), true);
  EXPECT_EQ(store->DeadBytes(), 0u);
  EXPECT_EQ(store->FileSize(), SizeOf(path));
  check();
  EXPECT_EQ(Keys(*store).size(), 19u);
  EXPECT_EQ(GetValue(*store, "k3"), std::string(500, 'c'));
  // Below the minimum size nothing is due, dead bytes or not.
  config.autoShrinkMinSize = 1 << 30;
  ASSERT_TRUE(store->SetConfig(config));
  for (int k = 0; k < 19; ++k) {
    ASSERT_TRUE(Put(*store, "k" + std::to_string(k), std::string(500, 'd')));
  }
  EXPECT_GE(store->DeadBytes(), store->LiveBytes());
  EXPECT_EQ(store->CompactIfWorthwhile(), false);
}

// A ttl from a subscription can be millions of hours: the expiry saturates
// instead of overflowing into the past, so the item is kept and read back,
// also after a compaction and a reopen.
TEST(KVStoreTest, HugeTTLKeepsTheItem) {
  testing::TempDir dir;
  const std::string path = dir / "a.db";
  using Hours = std::chrono::hours;
  const std::chrono::nanoseconds ttls[] = {
      std::chrono::duration_cast<std::chrono::nanoseconds>(Hours(2100000)),
      std::chrono::duration_cast<std::chrono::nanoseconds>(Hours(2500000)),
      std::chrono::nanoseconds::max(),
  };
  {
    auto store = MustOpen(path);
    for (std::size_t i = 0; i < std::size(ttls); ++i) {
      ASSERT_TRUE(Put(*store, "k" + std::to_string(i), "v" + std::to_string(i), ttls[i]));
    }
    for (std::size_t i = 0; i < std::size(ttls); ++i) {
      EXPECT_EQ(GetValue(*store, "k" + std::to_string(i)), "v" + std::to_string(i));
    }
    store->RunBackgroundPass();  // nothing expired
    ASSERT_TRUE(store->Shrink());
    EXPECT_EQ(Keys(*store).size(), std::size(ttls));
  }
  auto store = MustOpen(path);
  for (std::size_t i = 0; i < std::size(ttls); ++i) {
    EXPECT_EQ(GetValue(*store, "k" + std::to_string(i)), "v" + std::to_string(i));
  }
}

// On a file system that fills up, new writes are refused with ErrNoSpace
// while there is still room to delete every item and to compact; a disk
// write never fails first. Deletes go on working, the compaction after them
// fits, and writes are accepted again once space is back.
TEST(KVStoreFullDiskTest, NewWritesAreRefusedBeforeDeletesAndACompactionCannotFit) {
  testing::TempDir dir;
  const auto run = testing::OnSmallFileSystem(dir.path(), "1m", [&]() -> std::string {
    const std::string path = dir / "full.db";
    auto opened = Store::Open(path, NoBackground());
    if (!opened) {
      return "open: " + opened.error().what();
    }
    auto& store = **opened;
    // Another file fills part of the disk too.
    testing::WriteFile(dir / "other", std::string(200 * 1024, 'o'));
    int stored = 0;
    Status put = Ok();
    for (; stored < 2000; ++stored) {
      put = Put(store, fmt::format("{:016x}", stored), std::string(1000, 'x'));
      if (!put) {
        break;
      }
    }
    if (put) {
      return "the disk never filled";
    }
    if (!put.error().is(ErrNoSpace) || put.error().is(ErrWrite)) {
      return "first failure is not a refusal: " + put.error().what();
    }
    if (stored < 100) {
      return fmt::format("refused too early, after {} items", stored);
    }
    const auto refusedSize = store.FileSize();
    if (SizeOf(path) != refusedSize) {
      return "a refused write left bytes in the file";
    }
    // Still refused, and a read-write transaction that only deletes works,
    // one item after the other.
    if (auto again = Put(store, "again", std::string(1000, 'y')); again || !again.error().is(ErrNoSpace)) {
      return "second write not refused";
    }
    for (int i = 0; i < stored; ++i) {
      if (auto gone = store.Update([&](Tx& tx) { return tx.Delete(fmt::format("{:016x}", i)); }); !gone) {
        return fmt::format("delete {} of {} failed: {}", i, stored, gone.error().what());
      }
    }
    if (store.LiveBytes() != 0 || store.DeadBytes() != store.FileSize()) {
      return "dead bytes do not cover the deleted file";
    }
    auto compacted = store.CompactIfWorthwhile();
    if (!compacted || !*compacted) {
      return "compaction after the deletes: " + (compacted ? std::string("not done") : compacted.error().what());
    }
    if (SizeOf(path) != 0) {
      return "file not empty after compacting all deletions";
    }
    if (auto again = Put(store, "after", "fits"); !again) {
      return "write after space came back: " + again.error().what();
    }
    if (GetValue(store, "after") != "fits") {
      return "write after space came back not read back";
    }
    return "";
  });
  if (!run.unavailable.empty()) {
    GTEST_SKIP() << run.unavailable;
  }
  EXPECT_EQ(run.failure, "");
}

// With items kept, the refusal leaves room for exactly what it promises: a
// compaction of everything live, even after some deletes.
TEST(KVStoreFullDiskTest, CompactionOfTheLiveItemsFitsAfterARefusal) {
  testing::TempDir dir;
  const auto run = testing::OnSmallFileSystem(dir.path(), "512k", [&]() -> std::string {
    const std::string path = dir / "full.db";
    auto opened = Store::Open(path, NoBackground());
    if (!opened) {
      return "open: " + opened.error().what();
    }
    auto& store = **opened;
    Status put = Ok();
    int stored = 0;
    for (; put && stored < 2000; ++stored) {
      // The same few keys again and again: the file is mostly dead bytes.
      put = Put(store, fmt::format("{:04d}", stored % 50), std::string(900, 'x'));
    }
    if (put || !put.error().is(ErrNoSpace)) {
      return "no refusal: " + (put ? std::string("disk never filled") : put.error().what());
    }
    if (auto gone = store.Update([](Tx& tx) { return tx.Delete("0001"); }); !gone) {
      return "delete: " + gone.error().what();
    }
    auto compacted = store.CompactIfWorthwhile();
    if (!compacted || !*compacted) {
      return "compaction: " + (compacted ? std::string("not done") : compacted.error().what());
    }
    if (Keys(store).size() != 49) {
      return fmt::format("{} items after compaction", Keys(store).size());
    }
    if (auto again = Put(store, "0001", "back"); !again) {
      return "write after compaction: " + again.error().what();
    }
    return "";
  });
  if (!run.unavailable.empty()) {
    GTEST_SKIP() << run.unavailable;
  }
  EXPECT_EQ(run.failure, "");
}

// When something else has taken the room meant for the compaction, the
// background pass tries the compaction that a refusal made due once, and
// again only after more was deleted: not a failed full copy and a warning
// every second.
TEST(KVStoreFullDiskTest, AFailedCompactionIsRetriedOnlyAfterMoreWasDeleted) {
  testing::TempDir dir;
  const auto run = testing::OnSmallFileSystem(dir.path(), "512k", [&]() -> std::string {
    auto out = std::make_shared<logging::MemoryOutput>();
    auto opened = Store::Open(
        dir / "full.db", NoBackground(logging::Nop().with_output(out).with_level(logging::Severity::kTrace)));
    if (!opened) {
      return "open: " + opened.error().what();
    }
    auto& store = **opened;
    Status put = Ok();
    for (int i = 0; put && i < 2000; ++i) {
      put = Put(store, fmt::format("{:04d}", i % 50), std::string(900, 'x'));
    }
    if (put || !put.error().is(ErrNoSpace)) {
      return "no refusal";
    }
    // Another writer fills what was left.
    {
      std::ofstream filler(dir / "filler", std::ios::binary);
      const std::string block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    }
    const auto warnings = [&] { return testing::LogEntriesWith(*out, "store compaction failed").size(); };
    if (!store.BackgroundPassDue()) {
      return "no compaction due after a refusal";
    }
    store.RunBackgroundPass();
    if (store.BackgroundPassDue()) {
      return "the failed compaction is due again at once";
    }
    store.RunBackgroundPass();
    store.RunBackgroundPass();
    if (warnings() != 1) {
      return fmt::format("{} failed compactions for one refusal", warnings());
    }
    // Not retried when only the space came back either; the next delete
    // makes it due again.
    std::filesystem::remove(dir / "filler");
    const auto dead = store.DeadBytes();
    store.RunBackgroundPass();
    if (store.DeadBytes() != dead) {
      return "compacted again without a delete";
    }
    if (auto gone = store.Update([](Tx& tx) { return tx.Delete("0002"); }); !gone) {
      return "delete: " + gone.error().what();
    }
    if (!store.BackgroundPassDue()) {
      return "no compaction due after a delete";
    }
    store.RunBackgroundPass();
    if (warnings() != 1 || store.DeadBytes() != 0) {
      return fmt::format("not compacted once space was back ({} warnings, {} dead bytes)", warnings(),
                         store.DeadBytes());
    }
    return "";
  });
  if (!run.unavailable.empty()) {
    GTEST_SKIP() << run.unavailable;
  }
  EXPECT_EQ(run.failure, "");
}

}  // namespace
}  // namespace tarvo::kvstore
