#include "internal/components/int/telemetry-sender/worker.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "internal/components/int/telemetry-sender/sender_test_util.h"
#include "internal/shared/telemetry-cache/memory_cache.h"
#include "internal/shared/telemetry-cache/persistent_cache.h"
#include "internal/shared/telemetry-cache/supervisor.h"
#include "testing/support/file_size_limit.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::telemetry_sender {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using tarvo::testing::Eventually;
using testutil::JsonMessage;

// A dispatch that records every attempt and answers from a script (Ok once
// the script is used up).
class ScriptedDispatch final : public MessageDispatch {
 public:
  struct Attempt {
    std::uint64_t seq;
    nanoseconds timeout;
    bool followed = false;  // told that another send follows it at once
  };

  // Sends in bursts, as a stream does.
  void SendInBursts() { bursts_ = true; }
  // Flushes since the last attempt.
  int FlushesSinceLastAttempt() const {
    const core::MutexLock lock(mu_);
    return flushes_;
  }

  void Script(std::vector<Status> results, bool backoff = false) {
    const core::MutexLock lock(mu_);
    results_.assign(results.begin(), results.end());
    backoff_ = backoff;
  }
  std::vector<Attempt> Attempts() const {
    const core::MutexLock lock(mu_);
    return attempts_;
  }
  std::vector<std::uint64_t> SentSeqs() const {
    const core::MutexLock lock(mu_);
    return sent_;
  }
  int Cancels() const { return cancels_.load(); }

  bool BackoffRequired() override {
    const core::MutexLock lock(mu_);
    return backoff_;
  }
  void Cancel() override { ++cancels_; }
  std::int64_t LastSentPayloadSize() override { return 10; }
  transportconfig::TxPolicy Policy() override { return transportconfig::TxPolicy::Unary; }
  bool SendsInBursts() override { return bursts_.load(); }
  void FollowedAtOnce(bool more) override {
    const core::MutexLock lock(mu_);
    followed_ = more;
  }
  void Flush() override {
    const core::MutexLock lock(mu_);
    ++flushes_;
  }
  Status Send(const Context&, const telemetry_cache::Cacheable& item, nanoseconds timeout) override {
    const core::MutexLock lock(mu_);
    attempts_.push_back({item.Seq, timeout, std::exchange(followed_, false)});
    flushes_ = 0;
    Status result = Ok();
    if (!results_.empty()) {
      result = results_.front();
      results_.pop_front();
    }
    if (result) {
      sent_.push_back(item.Seq);
    }
    return result;
  }

 private:
  mutable core::Mutex mu_;
  std::deque<Status> results_ TARVO_GUARDED_BY(mu_);
  bool backoff_ TARVO_GUARDED_BY(mu_) = false;
  std::vector<Attempt> attempts_ TARVO_GUARDED_BY(mu_);
  std::vector<std::uint64_t> sent_ TARVO_GUARDED_BY(mu_);
  bool followed_ TARVO_GUARDED_BY(mu_) = false;
  int flushes_ TARVO_GUARDED_BY(mu_) = 0;
  std::atomic<bool> bursts_{false};
  std::atomic<int> cancels_{0};
};

constexpr const char* kSource = "/arm/pose?dqp=FIFO";
// A persisted source, cached in a file.
constexpr const char* kPersisted = "/arm/pose?dqp=FIFO&ttl=10m&persist";

class WorkerTest : public ::testing::Test {
 protected:
  // A worker on a FIFO memory cache with the given time to live and deadline.
  std::shared_ptr<Worker> Make(nanoseconds ttl = 10s, nanoseconds deadline = 1s, std::uint64_t first_seq = 0) {
    transportconfig::SourceConfig config;
    config.Source = kSource;
    config.TTL = ttl;
    config.Deadline = deadline;
    config.DequeuePolicy = transportconfig::DQPolicy::FIFO;
    auto cache = telemetry_cache::NewQueueCache(log_.log, ttl, transportconfig::DQPolicy::FIFO, worker_stats_);
    EXPECT_TRUE(cache.has_value());
    cache_ = *cache;
    auto worker =
        Worker::New(Context::Background(), log_.log, kSource, config, dispatch_, cache_, worker_stats_, first_seq);
    EXPECT_TRUE(worker.has_value());
    return worker ? *worker : nullptr;
  }

  // The sender's file caches, kept below dir.
  telemetry_cache::SupervisorPtr PersistedSupervisor(const std::string& dir) {
    return telemetry_cache::NewSupervisorInDirectory(dir, log_.log, stats_, "telemetry-sender:telemetry-sender",
                                                     1LL << 30);
  }
  // The cache of kPersisted, its file at most max_size bytes.
  static telemetry_cache::Config PersistedCacheConfig(std::int64_t max_size) {
    return {.Source = kPersisted,
            .DequeuePolicy = transportconfig::DQPolicy::FIFO,
            .TTL = 10min,
            .Persist = telemetry_cache::PersistConfig{.MaxSize = max_size}};
  }
  // The worker of kPersisted (10 min to live, 1 s deadline) over cache.
  Result<std::shared_ptr<Worker>> PersistedWorker(telemetry_cache::CachePtr cache) {
    transportconfig::SourceConfig config;
    config.Source = kPersisted;
    config.TTL = 10min;
    config.Deadline = 1s;
    return Worker::New(Context::Background(), log_.log, kPersisted, config, dispatch_, std::move(cache),
                       worker_stats_);
  }

  sender_stats::WorkerStatsData Data() {
    auto data = worker_stats_->Data();
    EXPECT_TRUE(data.has_value());
    return data ? *data : sender_stats::WorkerStatsData{};
  }

  testutil::CapturedLog log_;
  sender_stats::TelemetrySenderStatsPtr stats_ =
      sender_stats::NewTelemetrySenderStats([] { return nullptr; }, "telemetry-sender");
  sender_stats::WorkerStatsPtr worker_stats_ = stats_->GetWorkerStats(kSource);
  std::shared_ptr<ScriptedDispatch> dispatch_ = std::make_shared<ScriptedDispatch>();
  std::shared_ptr<telemetry_cache::QueueCache> cache_;
};

TEST_F(WorkerTest, ADispatchingWorkerSendsItsBacklogInOrderAndIdlesOut) {
  core::ScopedManualClock clock;
  auto worker = Make(10s, 1s, 7);
  worker->StopDispatch();  // idle: nothing arrives
  EXPECT_TRUE(worker->Send(JsonMessage(0)).has_value());
  worker->StartRecord();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker->Send(JsonMessage(i)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 3; }));
  EXPECT_TRUE(dispatch_->SentSeqs().empty());
  EXPECT_EQ(worker->State(), RunningState::kRecord);

  worker->StartDispatch();
  ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() == 3; }));
  EXPECT_EQ(dispatch_->SentSeqs(), (std::vector<std::uint64_t>{7, 8, 9}));  // numbered from the first sequence
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 0; }));
  EXPECT_EQ(Data().Sent.Total, 3u);
  EXPECT_EQ(Data().Queued.Total, 3u);
  EXPECT_EQ(Data().PayloadBytesSent.Total, 30u);

  // Nothing left: the loop ends after the idle time-out (armed a moment
  // after the last send), not before.
  EXPECT_TRUE(worker->GetSenderRunning());
  clock.Advance(2400ms);
  EXPECT_TRUE(worker->GetSenderRunning());
  for (int step = 0; step < 30 && worker->GetSenderRunning(); ++step) {
    clock.Advance(100ms);
    Eventually([&] { return !worker->GetSenderRunning(); }, 20ms);
  }
  EXPECT_FALSE(worker->GetSenderRunning());
  EXPECT_EQ(log_.Msg("sender worker stopping; nothing left to send"), 1u);

  // A new message starts the loop again.
  ASSERT_TRUE(worker->Send(JsonMessage(4)).has_value());
  ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() == 4; }));
  EXPECT_EQ(dispatch_->SentSeqs().back(), 10u);
}

// A dispatch that sends in bursts gets a backlog a burst at a time: every
// entry but a burst's last is told another follows it at once, so what it
// leaves buffered goes out with the last; an entry that never goes after
// one told so (here the last, unsendable) ends the step with a flush.
TEST_F(WorkerTest, ABacklogGoesInBurstsEachEndedByAnEntryNothingFollows) {
  core::ScopedManualClock clock;
  dispatch_->SendInBursts();
  constexpr std::uint64_t kBacklog = 2 * Worker::kMaxSendBurst + 10;
  auto worker = Make();
  worker->StartRecord();
  worker->StopDispatch();  // recording: cached, not sent
  for (std::uint64_t i = 0; i <= kBacklog; ++i) {
    ASSERT_TRUE(worker->Send(JsonMessage(static_cast<int>(i))).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == kBacklog + 1; }));
  std::vector<Status> script(kBacklog, Ok());
  script.push_back(Fail(Error("cannot encode", Error(ErrMessageUnsendable))));
  dispatch_->Script(script);
  worker->StartDispatch();
  ASSERT_TRUE(Eventually([&] { return dispatch_->Attempts().size() == kBacklog + 1; }));
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 0; }));
  const auto attempts = dispatch_->Attempts();
  std::size_t run = 0;
  std::size_t ends = 0;
  for (std::uint64_t i = 0; i < attempts.size(); ++i) {
    EXPECT_EQ(attempts[i].seq, i) << "in order, each once";
    if (attempts[i].followed) {
      ++run;
    } else {
      EXPECT_LT(run, Worker::kMaxSendBurst) << "a burst is at most " << Worker::kMaxSendBurst << " entries";
      run = 0;
      ++ends;
    }
  }
  EXPECT_TRUE(attempts[kBacklog - 1].followed) << "the entry before the last was told one follows";
  EXPECT_FALSE(attempts.back().followed) << "nothing follows the backlog's last";
  EXPECT_GE(ends, 3u);
  EXPECT_EQ(dispatch_->SentSeqs().size(), kBacklog);
  EXPECT_GE(dispatch_->FlushesSinceLastAttempt(), 1) << "the step that ended without its entry flushed";
}

TEST_F(WorkerTest, EntriesThatCanNeverGoAreDroppedAndTheNextGoesAtOnce) {
  core::ScopedManualClock clock;
  dispatch_->Script({Fail(MessageOversizeError()), Fail(Error("bad", Error(ErrMessageUnsendable))),
                     Fail(Error("bad", Error(ErrMessageUnsendable)))});
  auto worker = Make();
  worker->StartDispatch();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(worker->Send(JsonMessage(i)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() == 1; }));
  EXPECT_EQ(dispatch_->SentSeqs(), std::vector<std::uint64_t>{3});
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 0; }));
  const auto data = Data();
  ASSERT_TRUE(data.Dropped.has_value());
  EXPECT_EQ(data.Dropped->Oversize->Total, 1u);
  EXPECT_EQ(data.Dropped->Malformed->Total, 2u);
  // Every queued message is accounted for.
  EXPECT_EQ(data.Queued.Total, data.Sent.Total + data.Dropped->Oversize->Total + data.Dropped->Malformed->Total);
  // The repeated malformed entry is logged at error level once.
  const auto logged = tarvo::testing::LogEntriesWith(*log_.out, "failed to send message from cache");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0]["level"], "error");
  EXPECT_EQ(logged[1]["level"], "trace");
}

TEST_F(WorkerTest, FailedSendsAreRetriedAfterTheBackoffOrAtOnceForANewMessage) {
  core::ScopedManualClock clock;
  dispatch_->Script({Fail(Error("unavailable")), Fail(Error("unavailable")), Fail(Error("unavailable"))}, true);
  auto worker = Make();
  worker->StartRecord();  // cached first, so that only the start of dispatching wakes the loop
  ASSERT_TRUE(worker->Send(JsonMessage(0)).has_value());
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 1; }));
  worker->StartDispatch();
  ASSERT_TRUE(Eventually([&] { return dispatch_->Attempts().size() == 1; }));
  // The first back-off is 100 ms: no attempt before, one soon after (the
  // loop arms its timer a moment after the failed attempt).
  clock.Advance(99ms);
  EXPECT_EQ(dispatch_->Attempts().size(), 1u);
  for (int ms = 0; ms < 200 && dispatch_->Attempts().size() < 2; ++ms) {
    clock.Advance(1ms);
    Eventually([&] { return dispatch_->Attempts().size() == 2; }, 5ms);
  }
  ASSERT_EQ(dispatch_->Attempts().size(), 2u);
  // A newly cached message is tried at once, also during the back-off.
  ASSERT_TRUE(worker->Send(JsonMessage(1)).has_value());
  ASSERT_TRUE(Eventually([&] { return dispatch_->Attempts().size() >= 3; }));
  // Each failed attempt was the oldest entry again: a failed entry stays.
  const auto attempts = dispatch_->Attempts();
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(attempts[i].seq, 0u);
  }
  clock.Advance(1s);  // past the third back-off, at most 400 ms
  ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() == 2; }));
  EXPECT_EQ(dispatch_->SentSeqs(), (std::vector<std::uint64_t>{0, 1}));
}

TEST_F(WorkerTest, MissedDeadlinesRaiseTheDelayEstimateUntilAnEntryIsSkipped) {
  core::ScopedManualClock clock;  // the entry's remaining time stays 520 ms
  dispatch_->Script(std::vector<Status>(10, Fail(ErrDeadlineExceeded)));
  auto worker = Make(520ms, 1s);
  worker->StartDispatch();
  ASSERT_TRUE(worker->Send(JsonMessage(0)).has_value());
  ASSERT_TRUE(Eventually([&] { return Data().Dropped.has_value(); }));
  // The deadline is the remaining time; the estimate moves halfway to it
  // each time (260, 390, 455, 487.5 ms) until 520 < 487.5 + 50 skips it.
  const auto attempts = dispatch_->Attempts();
  ASSERT_EQ(attempts.size(), 4u);
  for (const auto& attempt : attempts) {
    EXPECT_EQ(attempt.timeout, 520ms);
  }
  EXPECT_EQ(Data().Dropped->Expired->Total, 1u);
  EXPECT_EQ(worker->EstNetDelay(), nanoseconds(463'125'000));
}

TEST_F(WorkerTest, PausedAndRecordingWorkersCacheWithoutSendingAndKeepTheirLoop) {
  core::ScopedManualClock clock;
  auto worker = Make();
  worker->StartDispatch();
  worker->DispatchUnhealthy();
  EXPECT_EQ(worker->State(), RunningState::kPause);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(worker->Send(JsonMessage(i)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 3; }));
  clock.Advance(8s);  // no idle end while paused
  EXPECT_TRUE(worker->GetSenderRunning());
  EXPECT_TRUE(dispatch_->SentSeqs().empty());
  EXPECT_GE(dispatch_->Cancels(), 1);

  worker->DispatchHealthy();
  ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() == 3; }));

  worker->StopDispatch();
  worker->StartRecord();
  EXPECT_EQ(worker->State(), RunningState::kRecord);
  ASSERT_TRUE(worker->Send(JsonMessage(9)).has_value());
  ASSERT_TRUE(Eventually([&] { return cache_->Length() == 1; }));
  clock.Advance(8s);
  EXPECT_EQ(dispatch_->SentSeqs().size(), 3u);
  EXPECT_TRUE(worker->ExpectsTelemetry());
  worker->StopRecord();
  EXPECT_FALSE(worker->ExpectsTelemetry());
  EXPECT_EQ(worker->State(), RunningState::kIdle);

  worker->Stop();
  auto refused = worker->Send(JsonMessage(1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().what(), "send failed, worker context has been cancelled");
}

// A cache that passes everything on to another; the caches below change one
// answer each.
class ForwardingCache : public telemetry_cache::Cache {
 public:
  explicit ForwardingCache(telemetry_cache::CachePtr inner) : inner_(std::move(inner)) {}
  void Close() override { inner_->Close(); }
  void DeleteMarkedKeys() override { inner_->DeleteMarkedKeys(); }
  Result<std::optional<telemetry_cache::Uncached>> Dequeue() override { return inner_->Dequeue(); }
  bool DequeueSkipsMarked() override { return inner_->DequeueSkipsMarked(); }
  Context HasPendingDeletes() override { return inner_->HasPendingDeletes(); }
  bool HasViableEntries() override { return inner_->HasViableEntries(); }
  std::uint64_t Length() override { return inner_->Length(); }
  void MarkForDeletion(const std::string& key) override { inner_->MarkForDeletion(key); }
  Status Queue(telemetry_cache::CacheablePtr msg) override { return inner_->Queue(std::move(msg)); }

 private:
  telemetry_cache::CachePtr inner_;
};

// A cache that always says nothing viable is left after a send, as a cache
// may while its newest entry has expired or been trimmed.
class PessimisticCache final : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  bool HasViableEntries() override { return false; }
};

TEST_F(WorkerTest, AnIdleTimeoutWithEntriesLeftDispatchesThemInsteadOfStrandingThem) {
  core::ScopedManualClock clock;
  transportconfig::SourceConfig config;
  config.Source = kSource;
  config.TTL = 10min;
  config.Deadline = 1s;
  auto queue = telemetry_cache::NewQueueCache(log_.log, 10min, transportconfig::DQPolicy::FIFO, worker_stats_);
  ASSERT_TRUE(queue.has_value());
  auto cache = std::make_shared<PessimisticCache>(*queue);
  auto worker = Worker::New(Context::Background(), log_.log, kSource, config, dispatch_, cache, worker_stats_);
  ASSERT_TRUE(worker.has_value());
  (*worker)->StartRecord();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE((*worker)->Send(JsonMessage(i)).has_value());
  }
  // Cached, and the job task has started the (recording) loop. A wake of the
  // caching may still come and send one more at once; the last entry waits
  // for the idle time-out either way.
  ASSERT_TRUE(Eventually([&] { return cache->Length() == 3 && (*worker)->GetSenderRunning(); }));
  (*worker)->StartDispatch();
  ASSERT_TRUE(Eventually([&] { return !dispatch_->SentSeqs().empty(); }));
  ASSERT_LE(dispatch_->SentSeqs().size(), 2u);
  // No new message comes; each idle time-out tries the rest again.
  for (int step = 0; step < 100 && dispatch_->SentSeqs().size() < 3; ++step) {
    clock.Advance(500ms);
    Eventually([&] { return dispatch_->SentSeqs().size() == 3; }, 20ms);
  }
  EXPECT_EQ(dispatch_->SentSeqs(), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(log_.Msg("sender worker stopping; idle timeout, although cache still has entries"), 0u);
}

// A cache that counts the Queue calls that have returned, so a test knows
// when the job task is done with what it was given.
class CountingCache final : public ForwardingCache {
 public:
  using ForwardingCache::ForwardingCache;
  Status Queue(telemetry_cache::CacheablePtr msg) override {
    auto queued = ForwardingCache::Queue(std::move(msg));
    ++returned_;
    return queued;
  }
  int Returned() const { return returned_.load(); }

 private:
  std::atomic<int> returned_{0};
};

using tarvo::testing::FileSizeLimit;

// A persisted source on a full disk: every message that cannot be written
// is lost, and the error is logged once per 10 s however many fail; once
// there is room again, messages are cached again.
TEST_F(WorkerTest, AFullDiskIsLoggedAtMostOncePerTenSeconds) {
  core::ScopedManualClock clock;
  tarvo::testing::TempDir dir;
  auto supervisor = PersistedSupervisor(dir.path());
  auto persistent = supervisor->Get(PersistedCacheConfig(10 << 20));
  ASSERT_TRUE(persistent.has_value()) << persistent.error().what();
  auto cache = std::make_shared<CountingCache>(*persistent);
  auto worker = PersistedWorker(cache);
  ASSERT_TRUE(worker.has_value());
  (*worker)->StartRecord();  // caches, sends nothing
  int given = 0;
  auto give = [&](int count) {
    for (int i = 0; i < count; ++i, ++given) {
      ASSERT_TRUE((*worker)->Send(JsonMessage(given)).has_value());
    }
    ASSERT_TRUE(Eventually([&] { return cache->Returned() == given; }));
    // The job task logs each outcome right after the cache returns it.
    std::this_thread::sleep_for(20ms);
  };
  const auto failures = [&] { return log_.Msg("failed to add new msg to queue"); };
  give(3);
  ASSERT_EQ(cache->Length(), 3u);
  EXPECT_EQ(failures(), 0u);
  const std::string file = dir.file(telemetry_cache::CacheFileName("telemetry-sender:telemetry-sender", kPersisted));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  {
    FileSizeLimit full(static_cast<rlim_t>(info.st_size));
    ASSERT_TRUE(full.ok());
    give(20);
    EXPECT_EQ(failures(), 1u);
    clock.Advance(9s);
    give(20);
    EXPECT_EQ(failures(), 1u);
    clock.Advance(1s);  // 10 s after the first
    give(5);
    EXPECT_EQ(failures(), 2u);
    clock.Advance(5s);
    give(5);
    EXPECT_EQ(failures(), 2u);
    EXPECT_EQ(cache->Length(), 3u);  // nothing of it was kept, and the file is whole
  }
  // Each line names the refused message and the write error: the first
  // refused message (seq 3) and the first after the 10 s (seq 43).
  std::vector<std::string> lines;
  for (const auto& line : log_.out->lines()) {
    if (line.find("\"msg\":\"failed to add new msg to queue\"") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& [line, seq] : {std::pair{lines[0], "\"seq\":3"}, std::pair{lines[1], "\"seq\":43"}}) {
    const auto at = line.find(seq);
    ASSERT_NE(at, std::string::npos) << line;
    EXPECT_FALSE(std::isdigit(static_cast<unsigned char>(line[at + std::string_view(seq).size()]))) << line;
    EXPECT_NE(line.find("failed to write message to cache file"), std::string::npos) << line;
  }
  give(2);
  EXPECT_EQ(cache->Length(), 5u);
  EXPECT_EQ(log_.Msg("added new msg to queue"), 5u);
  EXPECT_EQ(failures(), 2u);
  (*worker)->Stop();
}

// Deletions that fail (the file cannot grow) after the messages went out:
// each message is sent once, not again and again, its deletion is tried
// again after a back-off, and once the file can grow again the cache
// empties and new messages go as before.
TEST_F(WorkerTest, SentMessagesWhoseDeletionFailsAreNotSentAgain) {
  core::ScopedManualClock clock;
  tarvo::testing::TempDir dir;
  auto supervisor = PersistedSupervisor(dir.path());
  auto persistent = supervisor->Get(PersistedCacheConfig(10 << 20));
  ASSERT_TRUE(persistent.has_value()) << persistent.error().what();
  auto file_cache = std::dynamic_pointer_cast<telemetry_cache::PersistentCache>(*persistent);
  ASSERT_NE(file_cache, nullptr);
  auto cache = std::make_shared<CountingCache>(*persistent);
  auto worker = PersistedWorker(cache);
  ASSERT_TRUE(worker.has_value());
  (*worker)->StartRecord();  // caches, sends nothing
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE((*worker)->Send(JsonMessage(i)).has_value());
  }
  ASSERT_TRUE(Eventually([&] { return cache->Returned() == 5; }));
  ASSERT_EQ(cache->Length(), 5u);
  const std::string file = dir.file(telemetry_cache::CacheFileName("telemetry-sender:telemetry-sender", kPersisted));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  const std::vector<std::uint64_t> all{0, 1, 2, 3, 4};
  {
    FileSizeLimit full(static_cast<rlim_t>(info.st_size));
    ASSERT_TRUE(full.ok());
    (*worker)->StartDispatch();
    ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() >= 5 && file_cache->UndeletedCount() == 5; }));
    // Back-offs pass and the deletions keep failing: nothing goes twice.
    for (int step = 0; step < 30; ++step) {
      clock.Advance(200ms);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(dispatch_->SentSeqs(), all);
    EXPECT_EQ(cache->Length(), 5u);
    EXPECT_EQ(file_cache->UndeletedCount(), 5u);
    EXPECT_EQ(log_.Msg("could not delete from queue"), 1u);
  }
  // Room again: the next retry deletes them.
  clock.Advance(10s);
  ASSERT_TRUE(Eventually([&] { return cache->Length() == 0 && file_cache->UndeletedCount() == 0; }));
  EXPECT_EQ(dispatch_->SentSeqs(), all);
  ASSERT_TRUE((*worker)->Send(JsonMessage(5)).has_value());
  ASSERT_TRUE(Eventually([&] { return dispatch_->SentSeqs().size() == 6; }));
  ASSERT_TRUE(Eventually([&] { return cache->Length() == 0; }));
  (*worker)->Stop();
}

// Stop right after a burst: every message the worker accepted is in the file
// when it has stopped, and none is reported as cached that is not.
TEST_F(WorkerTest, StopCachesEverythingAcceptedBeforeTheCacheCloses) {
  tarvo::testing::TempDir dir;
  const telemetry_cache::Config cache_config = PersistedCacheConfig(100 << 20);
  auto supervisor = PersistedSupervisor(dir.path());
  constexpr int kBurst = 300;
  {
    auto cache = supervisor->Get(cache_config);
    ASSERT_TRUE(cache.has_value()) << cache.error().what();
    auto worker = PersistedWorker(*cache);
    ASSERT_TRUE(worker.has_value());
    (*worker)->StartRecord();  // caches, sends nothing
    for (int i = 0; i < kBurst; ++i) {
      ASSERT_TRUE((*worker)->Send(JsonMessage(i)).has_value());
    }
    (*worker)->Stop();
    EXPECT_FALSE((*worker)->Send(JsonMessage(kBurst)).has_value());
  }
  // The worker is gone and its cache closed: the file holds the burst.
  auto reopened = supervisor->Get(cache_config);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().what();
  EXPECT_EQ((*reopened)->Length(), static_cast<std::uint64_t>(kBurst));
  EXPECT_EQ(log_.Msg("added new msg to queue"), static_cast<std::size_t>(kBurst));
  EXPECT_EQ(log_.Msg("failed to add new msg to queue"), 0u);
  (*reopened)->Close();
}

// The workers of one caching queue cache on its one task, each in its own
// arrival order; a worker's Stop returns once everything it accepted is
// cached, whatever the queue holds of the others, and one destroyed with
// messages still queued drops them.
TEST(CachingQueueTest, WorkersShareOneTaskAndKeepTheirOrder) {
  testutil::CapturedLog log;
  testutil::CapturedLog first_log;  // the first worker's alone
  constexpr int kWorkers = 6;
  constexpr int kMessages = 40;
  EXPECT_EQ(testutil::ThreadsNamed("sender-cache"), 0u);
  {
    auto queue = std::make_shared<CachingQueue>();
    EXPECT_EQ(testutil::ThreadsNamed("sender-cache"), 0u);  // nothing queued yet
    struct Source {
      std::shared_ptr<telemetry_cache::QueueCache> cache;
      std::shared_ptr<ScriptedDispatch> dispatch = std::make_shared<ScriptedDispatch>();
      std::shared_ptr<Worker> worker;
    };
    std::vector<Source> sources(kWorkers);
    for (int w = 0; w < kWorkers; ++w) {
      auto& source = sources[static_cast<std::size_t>(w)];
      transportconfig::SourceConfig config;
      config.Source = "/s/" + std::to_string(w);
      config.TTL = 1min;
      config.Deadline = 1s;
      auto cache = telemetry_cache::NewQueueCache(log.log, 1min, transportconfig::DQPolicy::FIFO,
                                                  sender_stats::DetachedWorkerStats());
      ASSERT_TRUE(cache.has_value());
      source.cache = *cache;
      auto worker = Worker::New(Context::Background(), w == 0 ? first_log.log : log.log, config.Source, config,
                                source.dispatch, source.cache, nullptr, 100, queue);
      ASSERT_TRUE(worker.has_value());
      source.worker = *worker;
      source.worker->StartRecord();  // cached, not sent
    }
    // Interleaved: each worker's messages reach the queue among the others'.
    for (int i = 0; i < kMessages; ++i) {
      for (auto& source : sources) {
        ASSERT_TRUE(source.worker->Send(JsonMessage(i)).has_value());
      }
    }
    // The first worker stops at once: its Stop waits for its whole share.
    // (Its cache may already be closed by its ending send loop, so the log
    // says what was cached.)
    sources[0].worker->Stop();
    EXPECT_EQ(first_log.Msg("added new msg to queue"), static_cast<std::size_t>(kMessages));
    EXPECT_EQ(first_log.Msg("failed to add new msg to queue"), 0u);
    EXPECT_FALSE(sources[0].worker->Send(JsonMessage(0)).has_value());
    ASSERT_TRUE(Eventually([&] {
      return std::all_of(sources.begin() + 1, sources.end(), [](const Source& s) {
        return s.cache->Length() == static_cast<std::uint64_t>(kMessages);
      });
    }));
    EXPECT_EQ(testutil::ThreadsNamed("sender-cache"), 1u);
    // Each worker numbered its messages in its own arrival order.
    for (std::size_t w = 1; w < sources.size(); ++w) {
      sources[w].worker->StartDispatch();
      ASSERT_TRUE(Eventually([&] { return sources[w].dispatch->SentSeqs().size() == kMessages; })) << w;
      std::vector<std::uint64_t> want(kMessages);
      std::iota(want.begin(), want.end(), 100);
      EXPECT_EQ(sources[w].dispatch->SentSeqs(), want) << w;
    }
    // A worker that goes away with messages still queued drops them.
    auto& last = sources.back();
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(last.worker->Send(JsonMessage(i)).has_value());
    }
    last.worker.reset();
    sources.clear();
  }
  // The queue's task ends with the queue.
  EXPECT_EQ(testutil::ThreadsNamed("sender-cache"), 0u);
}

// Where the sends of a gated dispatch wait until the test opens it.
struct Gate {
  core::Mutex mu;
  std::condition_variable_any changed;
  bool open TARVO_GUARDED_BY(mu) = false;
  std::size_t waiting TARVO_GUARDED_BY(mu) = 0;  // sends held at the gate

  void Open() {
    const core::MutexLock lock(mu);
    open = true;
    changed.notify_all();
  }
  std::size_t Waiting() {
    const core::MutexLock lock(mu);
    return waiting;
  }
};

// A dispatch whose sends wait at a gate; one that heeds its context gives
// up when the worker's context ends, one that does not stays stuck like a
// call held up to its deadline. It records what went.
class GatedDispatch final : public MessageDispatch {
 public:
  explicit GatedDispatch(std::shared_ptr<Gate> gate, bool heeds_context = true)
      : gate_(std::move(gate)), heeds_context_(heeds_context) {}

  std::vector<std::uint64_t> SentSeqs() const {
    const core::MutexLock lock(mu_);
    return sent_;
  }

  bool BackoffRequired() override { return false; }
  void Cancel() override {}
  std::int64_t LastSentPayloadSize() override { return 10; }
  transportconfig::TxPolicy Policy() override { return transportconfig::TxPolicy::Unary; }
  Status Send(const Context& ctx, const telemetry_cache::Cacheable& item, nanoseconds) override {
    {
      Gate& gate = *gate_;
      core::UniqueLock lock(gate.mu);
      ++gate.waiting;
      gate.changed.notify_all();
      const auto is_open = [&]() TARVO_REQUIRES(gate.mu) { return gate.open; };
      if (heeds_context_) {
        lock.Wait(gate.changed, ctx.stop_token(), is_open);
      } else {
        lock.Wait(gate.changed, is_open);
      }
      --gate.waiting;
      if (!gate.open) {
        return Fail(Error("context canceled"));
      }
    }
    const core::MutexLock lock(mu_);
    sent_.push_back(item.Seq);
    return Ok();
  }

 private:
  std::shared_ptr<Gate> gate_;
  const bool heeds_context_;
  mutable core::Mutex mu_;
  std::vector<std::uint64_t> sent_ TARVO_GUARDED_BY(mu_);
};

constexpr const char* kPoolThread = "sender-send";

// Workers of one send pool over memory caches.
class SendPoolTest : public ::testing::Test {
 protected:
  struct Source {
    std::shared_ptr<telemetry_cache::QueueCache> cache;
    std::shared_ptr<Worker> worker;
  };

  Source Make(const std::string& name, std::shared_ptr<MessageDispatch> dispatch, const logging::Logger& log) {
    transportconfig::SourceConfig config;
    config.Source = name;
    config.TTL = 1min;
    config.Deadline = 1s;
    auto cache = telemetry_cache::NewQueueCache(log, 1min, transportconfig::DQPolicy::FIFO,
                                                sender_stats::DetachedWorkerStats());
    EXPECT_TRUE(cache.has_value());
    auto worker = Worker::New(Context::Background(), log, name, config, std::move(dispatch), *cache, nullptr, 0,
                              queue_, pool_);
    EXPECT_TRUE(worker.has_value());
    return {*cache, worker ? *worker : nullptr};
  }

  testutil::CapturedLog log_;
  std::shared_ptr<CachingQueue> queue_ = std::make_shared<CachingQueue>();
  std::shared_ptr<SendPool> pool_;
};

// Twelve dispatching workers whose sends all hang: the pool's first thread
// runs one of them, and once the others have waited the grace, two more
// threads run two more; no other thread starts. Once the sends go on, each
// worker sends its own messages in its own order. When every loop has idled
// out, the pool gives its threads back (and takes one again for new work).
TEST_F(SendPoolTest, ManyWorkersShareTheCappedThreadsAndEachKeepsItsOrder) {
  core::ScopedManualClock clock;
  constexpr std::size_t kCap = 3;
  constexpr int kWorkers = 12;
  constexpr int kMessages = 5;
  ASSERT_EQ(testutil::ThreadsNamed(kPoolThread), 0u);
  // Threads named after this folder that were there before (the process's
  // connection-state watch takes the name of the thread that started it).
  const std::size_t folder_threads = testutil::ThreadsNamed("telemetry-sende");
  pool_ = std::make_shared<SendPool>(kCap);
  auto gate = std::make_shared<Gate>();
  std::vector<std::shared_ptr<GatedDispatch>> dispatches;
  std::vector<Source> sources;
  for (int w = 0; w < kWorkers; ++w) {
    dispatches.push_back(std::make_shared<GatedDispatch>(gate));
    sources.push_back(Make("/s/" + std::to_string(w), dispatches.back(), log_.log));
    ASSERT_NE(sources.back().worker, nullptr);
    sources.back().worker->StartDispatch();
  }
  // Dispatching starts each loop, which finds nothing to send yet.
  EXPECT_LE(testutil::ThreadsNamed(kPoolThread), kCap);
  for (int i = 0; i < kMessages; ++i) {
    for (auto& source : sources) {
      ASSERT_TRUE(source.worker->Send(JsonMessage(i)).has_value());
    }
  }
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 1; }));
  EXPECT_EQ(testutil::ThreadsNamed(kPoolThread), 1u);
  // The caching queue wakes the workers as it caches their messages: every
  // message is cached and every other worker waits for a thread before the
  // grace ends, or the pool grows only for those that were waiting then (a
  // turn taken before its messages were cached idles, and their wake arms
  // the grace anew).
  ASSERT_TRUE(Eventually([&] {
    return std::all_of(sources.begin(), sources.end(), [](const Source& s) { return s.cache->Length() == kMessages; });
  }));
  ASSERT_TRUE(Eventually([&] { return pool_->Waiting() == kWorkers - 1; })) << pool_->Waiting();
  const auto grace_ends = clock.steady_now() + SendPool::kGrace;
  ASSERT_TRUE(clock.WaitForArmed(grace_ends));
  clock.Advance(SendPool::kGrace);
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == kCap; }));
  EXPECT_EQ(testutil::ThreadsNamed(kPoolThread), kCap);
  EXPECT_EQ(pool_->Threads(), kCap);
  // No worker has a thread of its own (a task is named after its folder).
  EXPECT_EQ(testutil::ThreadsNamed("telemetry-sende"), folder_threads);
  EXPECT_TRUE(std::all_of(sources.begin(), sources.end(), [](const Source& s) { return s.worker->GetSenderRunning(); }));

  gate->Open();
  const std::vector<std::uint64_t> want{0, 1, 2, 3, 4};
  for (std::size_t w = 0; w < sources.size(); ++w) {
    ASSERT_TRUE(Eventually([&] { return dispatches[w]->SentSeqs().size() == kMessages; })) << w;
    EXPECT_EQ(dispatches[w]->SentSeqs(), want) << w;
  }
  EXPECT_LE(testutil::ThreadsNamed(kPoolThread), kCap);

  // Every loop idles out; then the threads linger and go.
  const auto running = [&] {
    return std::count_if(sources.begin(), sources.end(), [](const Source& s) { return s.worker->GetSenderRunning(); });
  };
  for (int step = 0; step < 40 && running() > 0; ++step) {
    clock.Advance(200ms);
    Eventually([&] { return running() == 0; }, 20ms);
  }
  ASSERT_EQ(running(), 0);
  EXPECT_EQ(log_.Msg("sender worker stopping; nothing left to send"), static_cast<std::size_t>(kWorkers));
  for (int step = 0; step < 40 && testutil::ThreadsNamed(kPoolThread) > 0; ++step) {
    clock.Advance(500ms);
    Eventually([&] { return testutil::ThreadsNamed(kPoolThread) == 0; }, 20ms);
  }
  EXPECT_EQ(testutil::ThreadsNamed(kPoolThread), 0u);
  EXPECT_EQ(pool_->Threads(), 0u);

  // New work takes a thread again.
  ASSERT_TRUE(sources[4].worker->Send(JsonMessage(9)).has_value());
  ASSERT_TRUE(Eventually([&] { return dispatches[4]->SentSeqs().size() == kMessages + 1; }));
  EXPECT_EQ(dispatches[4]->SentSeqs().back(), 5u);
  EXPECT_GE(testutil::ThreadsNamed(kPoolThread), 1u);
  sources.clear();
  pool_.reset();
  EXPECT_EQ(testutil::ThreadsNamed(kPoolThread), 0u);
}

// A worker whose send hangs holds one thread: the workers arriving then wait
// for it only for the grace, and then get the pool's other thread, on which
// they send meanwhile.
TEST_F(SendPoolTest, AHangingSendDoesNotHoldUpTheOtherWorkers) {
  core::ScopedManualClock clock;
  pool_ = std::make_shared<SendPool>(2);
  auto gate = std::make_shared<Gate>();
  auto stuck_dispatch = std::make_shared<GatedDispatch>(gate);
  auto stuck = Make("/stuck", stuck_dispatch, log_.log);
  stuck.worker->StartDispatch();
  ASSERT_TRUE(stuck.worker->Send(JsonMessage(0)).has_value());
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 1; }));

  std::vector<std::shared_ptr<ScriptedDispatch>> dispatches;
  std::vector<Source> others;
  for (int w = 0; w < 2; ++w) {
    dispatches.push_back(std::make_shared<ScriptedDispatch>());
    others.push_back(Make("/free/" + std::to_string(w), dispatches.back(), log_.log));
    others.back().worker->StartDispatch();
  }
  for (int i = 0; i < 20; ++i) {
    for (auto& other : others) {
      ASSERT_TRUE(other.worker->Send(JsonMessage(i)).has_value());
    }
  }
  EXPECT_EQ(pool_->Threads(), 1u);
  const auto grace_ends = clock.steady_now() + SendPool::kGrace;
  ASSERT_TRUE(clock.WaitForArmed(grace_ends));
  EXPECT_TRUE(dispatches[0]->SentSeqs().empty() && dispatches[1]->SentSeqs().empty());
  clock.Advance(SendPool::kGrace);
  std::vector<std::uint64_t> want(20);
  std::iota(want.begin(), want.end(), 0);
  for (std::size_t w = 0; w < others.size(); ++w) {
    ASSERT_TRUE(Eventually([&] { return dispatches[w]->SentSeqs().size() == want.size(); })) << w;
    EXPECT_EQ(dispatches[w]->SentSeqs(), want) << w;
  }
  EXPECT_EQ(gate->Waiting(), 1u);  // still hanging
  EXPECT_TRUE(stuck_dispatch->SentSeqs().empty());
  gate->Open();
  ASSERT_TRUE(Eventually([&] { return stuck_dispatch->SentSeqs().size() == 1; }));
}

// A worker goes while the pool's only thread is held by another worker's
// send that ignores the end of its context: its loop ends on the thread that
// destroys it, without waiting for the pool, and its cache is closed after
// the loop's last step.
TEST_F(SendPoolTest, AWorkerGoesWithoutWaitingForAThreadHeldByAnother) {
  core::ScopedManualClock clock;
  pool_ = std::make_shared<SendPool>(1);
  testutil::CapturedLog leaving_log;
  auto leaving_dispatch = std::make_shared<ScriptedDispatch>();
  auto leaving = Make("/leaving", leaving_dispatch, leaving_log.log);
  leaving.worker->StartDispatch();
  ASSERT_TRUE(leaving.worker->Send(JsonMessage(0)).has_value());
  ASSERT_TRUE(Eventually([&] { return leaving_dispatch->SentSeqs().size() == 1; }));
  ASSERT_TRUE(leaving.worker->GetSenderRunning());  // waiting for its next event

  auto gate = std::make_shared<Gate>();
  auto stuck = Make("/stuck", std::make_shared<GatedDispatch>(gate, /*heeds_context=*/false), log_.log);
  stuck.worker->StartDispatch();
  ASSERT_TRUE(stuck.worker->Send(JsonMessage(0)).has_value());
  ASSERT_TRUE(Eventually([&] { return gate->Waiting() == 1; }));
  ASSERT_EQ(pool_->Threads(), 1u);

  auto gone = std::async(std::launch::async, [&] { leaving.worker.reset(); });
  const bool in_time = gone.wait_for(tarvo::testing::kTestWait) == std::future_status::ready;
  gate->Open();  // lets the hanging send go in any case, so that the test ends
  ASSERT_TRUE(in_time);
  gone.get();
  EXPECT_EQ(leaving_log.Msg("stopping sender worker."), 1u);
  auto dequeued = leaving.cache->Dequeue();  // the cache has been closed
  ASSERT_FALSE(dequeued.has_value());
  EXPECT_EQ(dequeued.error().what(), "cache is closed");
  EXPECT_TRUE(Eventually([&] { return gate->Waiting() == 0; }));
}

// A builder over scripted dispatches and memory caches.
class FakeBuilder final : public Builder {
 public:
  explicit FakeBuilder(logging::Logger log) : log_(std::move(log)) {}
  void CleanupWorker(const std::string& source) override { cleaned.push_back(source); }
  Result<std::shared_ptr<Worker>> CreateWorker(const Context& ctx, const std::string& source) override {
    ++created;
    if (source.starts_with("/broken")) {
      return Fail("could not open cache");
    }
    transportconfig::SourceConfig config;
    config.Source = source;
    config.TTL = 10s;
    config.Deadline = 1s;
    auto cache =
        telemetry_cache::NewQueueCache(log_, 10s, transportconfig::DQPolicy::FIFO, sender_stats::DetachedWorkerStats());
    dispatches[source] = std::make_shared<ScriptedDispatch>();
    return Worker::New(ctx, log_, source, config, dispatches[source], *cache, nullptr);
  }

  logging::Logger log_;
  int created = 0;
  std::vector<std::string> cleaned;
  std::map<std::string, std::shared_ptr<ScriptedDispatch>> dispatches;
};

TEST(WorkerRegistry, MakesWorkersOnDemandAndRemovesStaleOnes) {
  core::ScopedManualClock clock;
  testutil::CapturedLog log;
  FakeBuilder builder(log.log);
  Registry registry(Context::Background(), &builder, 15s, log.log);

  auto nil = registry.Send("/a", nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().what(), "did not send nil message");

  // Send makes a dispatching worker; StartRecord an idle one that records.
  ASSERT_TRUE(registry.Send("/a", JsonMessage(1)).has_value());
  ASSERT_TRUE(registry.Send("/a", JsonMessage(2)).has_value());
  EXPECT_EQ(builder.created, 1);
  EXPECT_EQ(registry.Find("/a")->State(), RunningState::kDispatch);
  ASSERT_TRUE(Eventually([&] { return builder.dispatches["/a"]->SentSeqs().size() == 2; }));
  registry.StartRecord("/r");
  EXPECT_EQ(registry.Find("/r")->State(), RunningState::kRecord);
  EXPECT_TRUE(registry.ExpectsTelemetry("/r"));
  EXPECT_FALSE(registry.ExpectsTelemetry("/none"));
  registry.StopDispatch("/none");  // ignored

  // Health reaches every worker.
  registry.DispatchUnhealthy();
  EXPECT_EQ(registry.Find("/a")->State(), RunningState::kPause);
  registry.DispatchHealthy();
  EXPECT_EQ(registry.Find("/a")->State(), RunningState::kDispatch);

  // A creation failure is logged and returned; nothing half-made stays.
  auto broken = registry.Send("/broken", JsonMessage(1));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(log.Msg("could not create or fetch worker"), 1u);
  EXPECT_EQ(registry.Find("/broken"), nullptr);

  // "/r" never ran a loop: stale 15 s after its creation, not before.
  clock.Advance(15s - 1ms);
  registry.RemoveStale();
  EXPECT_NE(registry.Find("/r"), nullptr);
  clock.Advance(2ms);
  registry.RemoveStale();
  EXPECT_EQ(registry.Find("/r"), nullptr);
  EXPECT_EQ(builder.cleaned, std::vector<std::string>{"/r"});
  // "/a" idled out meanwhile and is stale 15 s after its loop stopped;
  // a running loop is never stale.
  auto a = registry.Find("/a");
  ASSERT_NE(a, nullptr);
  for (int step = 0; step < 50 && a->GetSenderRunning(); ++step) {
    clock.Advance(100ms);
    Eventually([&] { return !a->GetSenderRunning(); }, 20ms);
  }
  ASSERT_FALSE(a->GetSenderRunning());
  a.reset();
  clock.Advance(15s + 1ms);
  registry.RemoveStale();
  EXPECT_EQ(registry.Find("/a"), nullptr);

  // A later message makes a fresh dispatching worker.
  ASSERT_TRUE(registry.Send("/a", JsonMessage(3)).has_value());
  EXPECT_EQ(registry.Find("/a")->State(), RunningState::kDispatch);
  registry.StopAndRemoveAll();
  EXPECT_EQ(registry.Size(), 0u);
}

}  // namespace
}  // namespace tarvo::kinds::telemetry_sender
