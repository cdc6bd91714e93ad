// Scheduler: the cron's dispatch of due entries and its search for the next
// activation.
//
//   BM_CronDueDispatch   1,000 entries due at one instant: from the wake
//                        (a recalculation after the time source moved on) to
//                        the last of the 1,000 jobs having run, against
//                        starting the same 1,000 jobs as bare tasks of a
//                        task group. The wake sorts the whole table and
//                        draws each entry's next activation. "ratio" says
//                        how many times longer the cron takes;
//                        "activations/s" is the cron's rate.
//   BM_CronNextSearch    Next of 0 0 30 2 * (no activation: the whole
//                        five-year search) against Next of 0 * * * *;
//                        "ratio" is the first's time over the second's.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "corelib/core/task.h"
#include "internal/components/int/scheduler/cron/cron.h"

namespace {

namespace cron = tarvo::kinds::scheduler::cron;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Counts jobs that ran; Wait returns once n have.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    if (++count_ >= target_) cv_.notify_all();
  }
  void Expect(int n) {
    std::lock_guard lock(mu_);
    count_ = 0;
    target_ = n;
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ >= target_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
  int target_ = 0;
};

void BM_CronDueDispatch(benchmark::State& state) {
  constexpr int kEntries = 1000;
  std::atomic<std::int64_t> now_s{1700000000};
  auto source = [&now_s] { return cron::TimePoint(std::chrono::seconds(now_s.load())); };
  cron::Cron c({cron::WithTimeCallback(source)});
  Counter ran;
  auto job = std::make_shared<cron::FuncJob>([&ran] { ran.Add(); });
  auto hourly = std::make_shared<cron::ConstantDelaySchedule>(std::chrono::hours(1));
  for (int i = 0; i < kEntries; ++i) {
    c.Schedule(hourly, job);
  }
  c.Start();
  double cron_seconds = 0;
  double bare_seconds = 0;
  std::int64_t dispatched = 0;
  for (auto _ : state) {
    ran.Expect(kEntries);
    now_s += 3600;  // every entry is due now
    auto begun = Clock::now();
    c.RecalculateNextEvent();
    ran.Wait();
    cron_seconds += Seconds(begun);
    dispatched += kEntries;

    ran.Expect(kEntries);
    begun = Clock::now();
    {
      tarvo::TaskGroup bare(tarvo::Context::Background(), "bare-job");
      for (int i = 0; i < kEntries; ++i) {
        bare.spawn("bare-job", [&job](const tarvo::Context&) { job->Run(); });
      }
      ran.Wait();
      bare_seconds += Seconds(begun);
    }
  }
  c.Stop().wait();
  state.counters["activations/s"] = static_cast<double>(dispatched) / cron_seconds;
  state.counters["bare tasks/s"] = static_cast<double>(dispatched) / bare_seconds;
  state.counters["ratio"] = cron_seconds / bare_seconds;
}
BENCHMARK(BM_CronDueDispatch)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_CronNextSearch(benchmark::State& state) {
  auto never = cron::ParseStandard("0 0 30 2 *");
  auto hourly = cron::ParseStandard("0 * * * *");
  if (!never || !hourly) {
    state.SkipWithError("parse failed");
    return;
  }
  const cron::TimePoint from(std::chrono::seconds(1700000000));
  double never_seconds = 0;
  double hourly_seconds = 0;
  constexpr int kRounds = 200;
  for (auto _ : state) {
    auto begun = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      benchmark::DoNotOptimize((*never)->Next(from + std::chrono::minutes(i)));
    }
    never_seconds += Seconds(begun);
    begun = Clock::now();
    for (int i = 0; i < kRounds; ++i) {
      benchmark::DoNotOptimize((*hourly)->Next(from + std::chrono::minutes(i)));
    }
    hourly_seconds += Seconds(begun);
  }
  const double n = static_cast<double>(state.iterations()) * kRounds;
  state.counters["five-year search ns"] = never_seconds / n * 1e9;
  state.counters["hourly ns"] = hourly_seconds / n * 1e9;
  state.counters["ratio"] = never_seconds / hourly_seconds;
}
BENCHMARK(BM_CronNextSearch)->Unit(benchmark::kMillisecond);

}  // namespace
