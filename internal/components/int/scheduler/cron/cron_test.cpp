#include "internal/components/int/scheduler/cron/cron.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "corelib-shared/time/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "testing/support/gate.h"

namespace tarvo::kinds::scheduler::cron {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Counts runs and lets the test wait for a count.
class Runs {
 public:
  void Add() {
    const core::MutexLock lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  int Count() {
    const core::MutexLock lock(mu_);
    return count_;
  }
  // Waits (bounded) until at least n runs were counted.
  bool WaitFor(int n) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, 10s, [&]() TARVO_REQUIRES(mu_) { return count_ >= n; });
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  int count_ TARVO_GUARDED_BY(mu_) = 0;
};

class RecordingLogger final : public Logger {
 public:
  void Info(std::string_view msg, const KeyValues& kv) override {
    const core::MutexLock lock(mu_);
    lines_.push_back(FormatLine(msg, kv));
    cv_.notify_all();
  }
  void Error(const core::Error& err, std::string_view msg, const KeyValues& kv) override {
    const core::MutexLock lock(mu_);
    lines_.push_back("error " + err.what() + " " + FormatLine(msg, kv));
  }
  std::vector<std::string> Lines() {
    const core::MutexLock lock(mu_);
    return lines_;
  }
  // Waits (bounded) until line was written.
  bool WaitFor(const std::string& line) {
    core::UniqueLock lock(mu_);
    return lock.WaitFor(cv_, 10s, [&]() TARVO_REQUIRES(mu_) {
      return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
    });
  }

 private:
  core::Mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_ TARVO_GUARDED_BY(mu_);
};

TimePoint Now() { return time::Now(); }

// The time from now to the next whole hour (plus a margin inside it).
nanoseconds ToNextHour() {
  const auto now = Now();
  const auto next = std::chrono::ceil<std::chrono::hours>(now + 1ns);
  return std::chrono::duration_cast<nanoseconds>(next - now);
}

class CronTest : public ::testing::Test {
 protected:
  ScopedManualClock clock_;
  Cron cron_{{WithTimeCallback(&Now)}};
};

TEST_F(CronTest, IdentifiersAndTheTableWhileStopped) {
  Runs runs;
  auto a = cron_.AddFunc("TZ=UTC 0 * * * *", [&] { runs.Add(); });
  auto b = cron_.AddFunc("TZ=UTC 0 0 * * *", [&] { runs.Add(); });
  auto bad = cron_.AddFunc("TZ=UTC 0 0 * *", [&] { runs.Add(); });
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "expected exactly 5 fields, found 4: [0 0 * *]");
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  auto c = cron_.AddFunc("TZ=UTC 0 12 * * *", [&] { runs.Add(); });
  cron_.Remove(*a);
  cron_.Remove(0);
  auto d = cron_.AddFunc("TZ=UTC 0 13 * * *", [&] { runs.Add(); });
  EXPECT_EQ(*d, 4);  // never reused

  const auto entries = cron_.Entries();
  ASSERT_EQ(entries.size(), 3U);
  EXPECT_EQ(entries[0].ID, *b);  // stored order kept
  EXPECT_EQ(entries[1].ID, *c);
  EXPECT_EQ(entries[2].ID, *d);
  for (const auto& e : entries) {
    EXPECT_TRUE(IsZero(e.Next));  // not computed before the start
    EXPECT_TRUE(IsZero(e.Prev));
  }
  EXPECT_FALSE(cron_.Entry(*a).Valid());
  EXPECT_TRUE(cron_.Entry(*c).Valid());
  EXPECT_EQ(runs.Count(), 0);
}

TEST_F(CronTest, RunsDueEntriesOnTheManualClockAndKeepsThemSorted) {
  Runs hourly;
  Runs daily;
  Runs never;
  auto never_id = cron_.AddFunc("0 0 30 2 *", [&] { never.Add(); });
  auto hourly_id = cron_.AddFunc("0 * * * *", [&] { hourly.Add(); });
  auto hourly_twin = cron_.AddFunc("0 * * * *", [&] { hourly.Add(); });
  auto daily_id = cron_.AddFunc("TZ=UTC 0 0 * * *", [&] { daily.Add(); });
  ASSERT_TRUE(never_id && hourly_id && hourly_twin && daily_id);
  cron_.Start();

  const auto at_start = cron_.Entries();
  ASSERT_EQ(at_start.size(), 4U);
  EXPECT_EQ(at_start.back().ID, *never_id);  // no activation: sorted last
  EXPECT_TRUE(IsZero(at_start.back().Next));
  const TimePoint first_hour = cron_.Entry(*hourly_id).Next;
  EXPECT_EQ(first_hour, cron_.Entry(*hourly_twin).Next);

  clock_.Advance(ToNextHour());
  // Both entries due at the same instant start in the same wake.
  ASSERT_TRUE(hourly.WaitFor(2));
  const auto after = cron_.Entry(*hourly_id);
  EXPECT_EQ(after.Prev, first_hour);
  EXPECT_EQ(after.Next, first_hour + 1h);
  EXPECT_EQ(cron_.Entries().back().ID, *never_id);

  clock_.Advance(1h);
  ASSERT_TRUE(hourly.WaitFor(4));
  cron_.Stop().wait();
  EXPECT_EQ(hourly.Count(), 4);
  EXPECT_EQ(never.Count(), 0);
}

TEST_F(CronTest, ForwardJumpRunsADueEntryOnceAfterTheRecalculation) {
  Runs runs;
  auto id = cron_.AddFunc("0 * * * *", [&] { runs.Add(); });
  ASSERT_TRUE(id);
  cron_.Start();
  const TimePoint first = cron_.Entry(*id).Next;

  clock_.JumpWallClock(3h);  // the agent clock corrected forward
  cron_.RecalculateNextEvent();
  ASSERT_TRUE(runs.WaitFor(1));
  // The wake and the recomputed activation happen under the table's lock,
  // before the job's count: the entry is settled now.
  const auto entry = cron_.Entry(*id);
  EXPECT_EQ(entry.Prev, first);
  EXPECT_GT(entry.Next, Now());
  EXPECT_LE(entry.Next, Now() + 1h);
  // The three missed activations are not replayed.
  cron_.Stop().wait();
  EXPECT_EQ(runs.Count(), 1);
}

TEST_F(CronTest, BackwardJumpNeverRunsEarly) {
  Runs runs;
  auto id = cron_.AddFunc("0 * * * *", [&] { runs.Add(); });
  ASSERT_TRUE(id);
  cron_.Start();
  const TimePoint next = cron_.Entry(*id).Next;
  const nanoseconds wait = ToNextHour();

  // Without a recalculation the timer still fires after the old wait, when
  // the corrected clock reads two hours before the activation: nothing
  // starts and the wait is re-armed.
  clock_.JumpWallClock(-2h);
  clock_.Advance(wait);
  EXPECT_EQ(cron_.Entry(*id).Next, next);
  EXPECT_TRUE(IsZero(cron_.Entry(*id).Prev));
  clock_.Advance(2h - 1s);
  EXPECT_EQ(runs.Count(), 0);
  EXPECT_TRUE(IsZero(cron_.Entry(*id).Prev));

  clock_.Advance(1s);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_EQ(cron_.Entry(*id).Prev, next);

  // With a recalculation after a backward jump, the same holds.
  const TimePoint second = cron_.Entry(*id).Next;
  clock_.JumpWallClock(-30min);
  cron_.RecalculateNextEvent();
  clock_.Advance(1h - 1s);
  EXPECT_EQ(cron_.Entry(*id).Next, second);
  clock_.Advance(30min + 1s);
  ASSERT_TRUE(runs.WaitFor(2));
  cron_.Stop().wait();
  EXPECT_EQ(runs.Count(), 2);
}

TEST_F(CronTest, RecalculationWithoutALoopReturns) {
  cron_.RecalculateNextEvent();  // not started
  cron_.Start();
  cron_.Stop().wait();
  cron_.RecalculateNextEvent();  // stopped again
  EXPECT_FALSE(cron_.running());
}

TEST_F(CronTest, JitterDelaysWithinItsBoundAndIsDrawnAnew) {
  const nanoseconds jitter = 10min;
  std::vector<EntryID> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = cron_.AddFuncWithJitter("0 * * * *", [] {}, jitter);
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  auto negative = cron_.AddFuncWithJitter("0 * * * *", [] {}, -5min);
  auto never = cron_.AddFuncWithJitter("0 0 30 2 *", [] {}, 1h);
  ASSERT_TRUE(negative && never);
  EXPECT_EQ(cron_.Entry(*negative).Jitter, 5min);
  cron_.Start();

  const TimePoint hour = std::chrono::ceil<std::chrono::hours>(Now() + 1ns);
  std::set<TimePoint> drawn;
  for (const auto id : ids) {
    const TimePoint next = cron_.Entry(id).Next;
    EXPECT_GE(next, hour);
    EXPECT_LT(next, hour + jitter);
    drawn.insert(next);
  }
  EXPECT_GT(drawn.size(), 40U);  // 50 draws over 6e11 values
  EXPECT_GE(cron_.Entry(*negative).Next, hour);
  EXPECT_LT(cron_.Entry(*negative).Next, hour + 5min);
  EXPECT_TRUE(IsZero(cron_.Entry(*never).Next));

  // Each activation draws again.
  clock_.Advance(ToNextHour() + jitter);
  cron_.Stop().wait();
  for (const auto id : ids) {
    const auto e = cron_.Entry(id);
    EXPECT_FALSE(IsZero(e.Prev));
    EXPECT_GE(e.Next, hour + 1h);
    EXPECT_LT(e.Next, hour + 1h + jitter);
  }
}

TEST(CronJitter, ZeroStaysZeroAndZeroJitterChangesNothing) {
  const TimePoint t = TimePoint(1700000000s);
  EXPECT_TRUE(IsZero(Jittered(kZeroTime, 1h)));
  EXPECT_EQ(Jittered(t, 0ns), t);
  EXPECT_EQ(Jittered(t, 1ns), t);  // [0, 1ns) holds only 0
  EXPECT_EQ(Jittered(TimePoint::max(), 1h), TimePoint::max());  // saturates, no overflow
}

TEST_F(CronTest, StopWaitsForRunningJobsAndAStartRecomputes) {
  testing::Gate gate;
  gate.Close();
  Runs started;
  auto id = cron_.AddFunc("@every 1m", [&] {
    started.Add();
    gate.Pass();
  });
  ASSERT_TRUE(id);
  cron_.Start();
  clock_.Advance(1min);
  ASSERT_TRUE(started.WaitFor(1));

  Context done = cron_.Stop();
  EXPECT_FALSE(done.done());  // the job still runs
  gate.Open();
  done.wait();
  EXPECT_TRUE(done.done());

  // Stopped: nothing fires; the entry and its Prev survive.
  const TimePoint prev = cron_.Entry(*id).Prev;
  clock_.Advance(5min);
  EXPECT_EQ(started.Count(), 1);
  cron_.Start();
  const auto restarted = cron_.Entry(*id);
  EXPECT_EQ(restarted.Prev, prev);
  EXPECT_GT(restarted.Next, Now());
  EXPECT_LE(restarted.Next, Now() + 1min);
  cron_.Stop().wait();
}

TEST_F(CronTest, AJobRemovesItsOwnEntryWhileRunning) {
  Runs runs;
  EntryID id = 0;
  core::Mutex mu;
  auto added = cron_.AddFunc("@every 1s", [&] {
    EntryID self = 0;
    {
      const core::MutexLock lock(mu);
      self = id;
    }
    cron_.Remove(self);
    runs.Add();
  });
  ASSERT_TRUE(added);
  {
    const core::MutexLock lock(mu);
    id = *added;
  }
  cron_.Start();
  clock_.Advance(1s);
  ASSERT_TRUE(runs.WaitFor(1));
  EXPECT_FALSE(cron_.Entry(*added).Valid());
  clock_.Advance(5s);
  cron_.Stop().wait();
  EXPECT_EQ(runs.Count(), 1);
}

TEST_F(CronTest, AddingWhileRunningComputesTheActivationAtOnce) {
  cron_.Start();
  Runs runs;
  auto id = cron_.AddFunc("@every 10s", [&] { runs.Add(); });
  ASSERT_TRUE(id);
  const auto entry = cron_.Entry(*id);
  EXPECT_FALSE(IsZero(entry.Next));
  EXPECT_LE(entry.Next, Now() + 10s);
  clock_.Advance(10s);
  ASSERT_TRUE(runs.WaitFor(1));
  cron_.Stop().wait();
}

TEST_F(CronTest, RunBlocksUntilStopped) {
  std::atomic<bool> returned{false};
  std::thread runner([&] {
    cron_.Run();
    returned = true;
  });
  while (!cron_.running()) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(returned.load());
  cron_.Stop().wait();
  runner.join();
  EXPECT_TRUE(returned.load());
}

// ---------------------------------------------------------------------------
// Wrappers

TEST_F(CronTest, SkipIfStillRunningSkipsWhileARunHoldsThePermit) {
  auto logger = std::make_shared<RecordingLogger>();
  testing::Gate gate;
  gate.Close();
  Runs started;
  auto job = SkipIfStillRunning(logger)(std::make_shared<FuncJob>([&] {
    started.Add();
    gate.Pass();
  }));
  std::thread first([&] { job->Run(); });
  ASSERT_TRUE(started.WaitFor(1));
  job->Run();  // returns at once: the first run holds the permit
  EXPECT_EQ(started.Count(), 1);
  EXPECT_EQ(logger->Lines(), std::vector<std::string>{"skip"});
  gate.Open();
  first.join();
  job->Run();  // the permit is free again
  EXPECT_EQ(started.Count(), 2);
}

// An every-minute job whose runs last 90 s of the manual clock, under a
// wrapper; release() ends every run at once.
struct NinetySecondJob {
  explicit NinetySecondJob(JobWrapper (*wrapper)(LoggerPtr)) {
    auto body = std::make_shared<FuncJob>([this] {
      if (active.fetch_add(1) > 0) overlapped++;
      auto [run, cancel] = WithTimeout(released, 90s);
      started.Add();
      run.wait();
      cancel();
      active--;
      finished.Add();
    });
    // returned counts the wrapped job's returns, skips included: a run has
    // given back what the wrapper holds for it only once it has returned.
    auto wrapped = wrapper(logger)(body);
    auto counted = std::make_shared<FuncJob>([this, wrapped] {
      wrapped->Run();
      returned.Add();
    });
    EXPECT_NE(cron.Schedule(std::make_shared<ConstantDelaySchedule>(60s), counted), 0);
  }
  ~NinetySecondJob() {
    release();
    cron.Stop().wait();
  }
  bool Logged(const std::string& line) {
    const auto lines = logger->Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::shared_ptr<RecordingLogger> logger = std::make_shared<RecordingLogger>();
  Context released;
  CancelFunc release;
  Runs started;
  Runs finished;
  Runs returned;
  std::atomic<int> active{0};
  std::atomic<int> overlapped{0};
  Cron cron{{WithTimeCallback(&Now)}};
};

TEST_F(CronTest, EveryMinuteJobOfNinetySecondsSkipsWithSkipIfStillRunning) {
  NinetySecondJob job(SkipIfStillRunning);
  std::tie(job.released, job.release) = WithCancel(Context::Background());
  job.cron.Start();
  clock_.Advance(60s);  // 1:00, the first run, to 2:30
  ASSERT_TRUE(job.started.WaitFor(1));
  clock_.Advance(60s);  // 2:00, skipped
  ASSERT_TRUE(job.logger->WaitFor("skip"));
  clock_.Advance(30s);  // 2:30, the first run ends
  ASSERT_TRUE(job.finished.WaitFor(1));
  ASSERT_TRUE(job.returned.WaitFor(2));  // the skip at 2:00 and the first run
  EXPECT_EQ(job.started.Count(), 1);
  clock_.Advance(30s);  // 3:00, the next run
  ASSERT_TRUE(job.started.WaitFor(2));
  EXPECT_EQ(job.overlapped.load(), 0);
}

TEST_F(CronTest, EveryMinuteJobOfNinetySecondsRunsBackToBackWithDelayIfStillRunning) {
  NinetySecondJob job(DelayIfStillRunning);
  std::tie(job.released, job.release) = WithCancel(Context::Background());
  job.cron.Start();
  clock_.Advance(60s);  // 1:00, the first run, to 2:30
  ASSERT_TRUE(job.started.WaitFor(1));
  clock_.Advance(60s);  // 2:00, waits for the first
  clock_.Advance(30s);  // 2:30, the first ends and the second starts, to 4:00
  ASSERT_TRUE(job.started.WaitFor(2));
  clock_.Advance(30s);  // 3:00, waits for the second
  clock_.Advance(60s);  // 4:00, the second ends, the third starts
  ASSERT_TRUE(job.started.WaitFor(3));
  EXPECT_FALSE(job.Logged("skip"));
  EXPECT_EQ(job.overlapped.load(), 0);
}

TEST_F(CronTest, DelayIfStillRunningLogsAWaitOfMoreThanAMinute) {
  auto logger = std::make_shared<RecordingLogger>();
  testing::Gate gate;
  gate.Close();
  Runs started;
  auto job = DelayIfStillRunning(logger)(std::make_shared<FuncJob>([&] {
    started.Add();
    gate.Pass();
  }));
  std::thread first([&] { job->Run(); });
  ASSERT_TRUE(started.WaitFor(1));
  std::atomic<bool> waiting{false};
  std::thread second([&] {
    waiting = true;
    job->Run();
  });
  while (!waiting.load()) {
    std::this_thread::yield();
  }
  // The second run waits for the first through two minutes of the clock
  // (in steps, so that its start is noted within the first of them).
  for (int i = 0; i < 120; ++i) {
    clock_.Advance(1s);
  }
  EXPECT_EQ(started.Count(), 1);
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(started.Count(), 2);
  const auto lines = logger->Lines();
  ASSERT_EQ(lines.size(), 1U);
  // More than a minute (1m..s or 2m0s, as soon as the start was noted).
  EXPECT_TRUE(lines[0] == "delay, duration=2m0s" || lines[0].starts_with("delay, duration=1m")) << lines[0];

  // A wait of less than a minute logs nothing.
  gate.Close();
  std::thread third([&] { job->Run(); });
  ASSERT_TRUE(started.WaitFor(3));
  std::thread fourth([&] { job->Run(); });
  clock_.Advance(30s);
  gate.Open();
  third.join();
  fourth.join();
  EXPECT_EQ(started.Count(), 4);
  EXPECT_EQ(logger->Lines().size(), 1U);
}

TEST(CronLogger, LinesAndLevels) {
  std::vector<std::string> written;
  auto info = PrintfLogger([&](const std::string& line) { written.push_back(line); }, true);
  auto quiet = PrintfLogger([&](const std::string& line) { written.push_back(line); }, false);
  info->Info("added", {{"entry", std::int64_t{3}}, {"what", std::string("x")}});
  quiet->Info("dropped", {});
  quiet->Error(core::Error("boom"), "failed", {{"entry", std::int64_t{1}}});
  ASSERT_EQ(written.size(), 2U);
  EXPECT_EQ(written[0], "added, entry=3, what=x");
  EXPECT_EQ(written[1], "failed, error=boom, entry=1");
  const auto line = FormatLine("wake", {{"now", TimePoint(1700000000s)}});
  EXPECT_TRUE(line.starts_with("wake, now=2023-11-1")) << line;
  EXPECT_EQ(line.find('.'), std::string::npos) << line;  // whole seconds
}

TEST(CronChain, TheFirstWrapperIsTheOutermost) {
  std::vector<std::string> order;
  auto named = [&](std::string name) -> JobWrapper {
    return [&order, name](JobPtr inner) -> JobPtr {
      return std::make_shared<FuncJob>([&order, name, inner] {
        order.push_back(name);
        inner->Run();
      });
    };
  };
  Chain chain({named("outer"), named("inner")});
  chain.Then(std::make_shared<FuncJob>([&] { order.push_back("job"); }))->Run();
  EXPECT_EQ(order, (std::vector<std::string>{"outer", "inner", "job"}));
}

}  // namespace
}  // namespace tarvo::kinds::scheduler::cron
