#include "corelib/job-queue/job_queue.h"

#include "corelib-shared/time/v1/clock.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/logging/memory_output.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tarvo::job_queue {
namespace {

using namespace std::chrono_literals;

// Collects the lines a logger writes, decoded.
class CaptureOutput : public logging::MemoryOutput {
 public:
  std::vector<nlohmann::json> with_message(const std::string& msg) const {
    return tarvo::testing::LogEntriesWith(*this, msg);
  }
};

// Records what happened to the items of one test.
struct Journal {
  core::Mutex mu;
  std::vector<std::string> events TARVO_GUARDED_BY(mu);
  void add(std::string e) {
    core::MutexLock lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> get() {
    core::MutexLock lock(mu);
    return events;
  }
};

class TestItem : public WorkItem {
 public:
  TestItem(Journal& j, std::string name, std::uint64_t size) : j_(j), name_(std::move(name)), size_(size) {}
  void Drop() override { j_.add("drop " + name_); }
  void Execute(const Context&) override { j_.add("run " + name_); }
  std::uint64_t Size() const override { return size_; }

 private:
  Journal& j_;
  std::string name_;
  std::uint64_t size_;
};

class JobQueueTest : public ::testing::Test {
 protected:
  logging::Logger logger() const { return logging::Root().with_output(out_).with_level(logging::Severity::kInfo); }

  std::unique_ptr<JobQueue> make_queue(std::uint64_t max_size) {
    return New(max_size, {WithLogger(logger()), WithOnSizeExceeded([this] { ++exceeded_; })});
  }

  // An empty journal and log for the next case of a table.
  void fresh_case() {
    out_ = std::make_shared<CaptureOutput>();
    const core::MutexLock lock(journal_.mu);
    journal_.events.clear();
  }

  // Items a, b, c, ... of these sizes, queued in that order.
  void queue_items(JobQueue& q, const std::vector<std::uint64_t>& sizes) {
    std::string name = "a";
    for (auto size : sizes) {
      EXPECT_TRUE(q.In().send(std::make_unique<TestItem>(journal_, name, size)));
      name[0]++;
    }
  }

  // Waits until the journal holds n events.
  std::vector<std::string> await(std::size_t n) {
    (void)tarvo::testing::Eventually([&] { return journal_.get().size() >= n; });
    return journal_.get();
  }

  std::shared_ptr<CaptureOutput> out_ = std::make_shared<CaptureOutput>();
  Journal journal_;
  std::atomic<int> exceeded_{0};
};

TEST_F(JobQueueTest, TheOldestItemsAreDroppedPastTheBound) {
  struct Case {
    const char* name;
    std::uint64_t max_size;
    std::vector<std::uint64_t> sizes;  // items a, b, c, ... in arrival order
    std::vector<std::string> want;     // journal once everything ran
    std::vector<std::uint64_t> logged_sizes;
  };
  const std::vector<Case> cases = {
      {"third of three fours drops the first", 10, {4, 4, 4}, {"drop a", "run b", "run c"}, {12}},
      {"a large item drops every waiting one", 10, {4, 4, 25}, {"drop a", "drop b", "run c"}, {33, 29}},
      {"bound zero keeps only the newest", 0, {1, 1, 1}, {"drop a", "drop b", "run c"}, {2, 2}},
      {"within the bound nothing is dropped", 12, {4, 4, 4}, {"run a", "run b", "run c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    exceeded_ = 0;
    auto q = make_queue(c.max_size);
    queue_items(*q, c.sizes);
    auto [ctx, cancel] = WithCancel(Context());
    q->Run(ctx);
    EXPECT_EQ(await(c.want.size()), c.want);
    EXPECT_EQ(exceeded_.load(), static_cast<int>(c.logged_sizes.size()));
    auto logged = out_->with_message("queue size exceeded, discarding next item");
    ASSERT_EQ(logged.size(), c.logged_sizes.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i]["size"], c.logged_sizes[i]);
      EXPECT_EQ(logged[i]["max-size"], c.max_size);
      EXPECT_EQ(logged[i]["level"], "info");
    }
    cancel();
  }
}

TEST_F(JobQueueTest, AnEmptyItemChangesNothing) {
  auto q = make_queue(10);
  EXPECT_TRUE(q->In().send(nullptr));
  q->In().send(std::make_unique<TestItem>(journal_, "a", 4));
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  EXPECT_EQ(await(1), std::vector<std::string>{"run a"});
}

TEST_F(JobQueueTest, JobsRunOneAtATimeInArrivalOrder) {
  auto q = make_queue(1'000'000);
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  std::atomic<int> running{0};
  std::atomic<int> max_running{0};
  constexpr int kJobs = 200;
  std::vector<std::string> want;
  for (int i = 0; i < kJobs; ++i) {
    want.push_back(std::to_string(i));
    auto item = NewWorkItem(
        [&, i](const Context&) {
          const int now = ++running;
          int seen = max_running.load();
          while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
          }
          std::this_thread::yield();
          // Out before the journal shows the job: once the test has seen
          // every job it leaves, and these counters with it.
          --running;
          journal_.add(std::to_string(i));
        },
        1);
    ASSERT_TRUE(q->In().send(std::move(item)));
  }
  EXPECT_EQ(await(kJobs), want);
  EXPECT_EQ(max_running.load(), 1);
}

TEST_F(JobQueueTest, AJobWhoseDeadlinePassesWhileWaitingIsDiscarded) {
  ScopedManualClock clock;
  auto q = make_queue(100);
  std::atomic<int> expired{0};
  auto late = NewWorkItem([&](const Context&) { journal_.add("run late"); }, 1,
                          {WithWorkItemLogger(logger()), WithTimeout(20s, {[&] { ++expired; }, [&] { ++expired; }})});
  ASSERT_NE(late, nullptr) << "the deadline has not passed when the item is made";
  auto next = NewWorkItem([&](const Context&) { journal_.add("run next"); }, 1,
                          {WithDeadline(time::Now() + 1h)});
  q->In().send(std::move(late));
  q->In().send(std::move(next));
  clock.Advance(20s + 1ns);
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  EXPECT_EQ(await(1), std::vector<std::string>{"run next"});
  EXPECT_EQ(expired.load(), 2) << "each callback runs once, when the condition is found failed";
  auto discarded = out_->with_message("discarded work item");
  ASSERT_EQ(discarded.size(), 1u);
  // "deadline exceeded " and the deadline in RFC 3339 to the second.
  const std::string err = discarded[0]["err"].get<std::string>();
  const std::string prefix = "deadline exceeded ";
  ASSERT_EQ(err.rfind(prefix, 0), 0u) << err;
  const std::string stamp = err.substr(prefix.size());
  EXPECT_TRUE(stamp.size() == 20 || stamp.size() == 25) << stamp;
  EXPECT_EQ(stamp[10], 'T') << stamp;
  EXPECT_EQ(stamp.find('.'), std::string::npos) << "no fraction of a second: " << stamp;
  EXPECT_TRUE(stamp.back() == 'Z' || stamp[stamp.size() - 6] == '+' || stamp[stamp.size() - 6] == '-') << stamp;
}

// The deadline condition on the agent clock, at and around the deadline.
TEST_F(JobQueueTest, TheDeadlineConditionPassesUpToTheDeadlineItself) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds advance;  // between making the item and running it
    bool runs;
  };
  const std::vector<Case> cases = {
      {"well before", 5s, true},
      {"exactly at the deadline", 10s, true},
      {"one nanosecond late", 10s + 1ns, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    int expired = 0;
    bool ran = false;
    auto item = NewWorkItem([&](const Context&) { ran = true; }, 1,
                            {WithWorkItemLogger(logger()), WithTimeout(10s, {[&] { ++expired; }})});
    ASSERT_NE(item, nullptr);
    clock.Advance(c.advance);
    item->Execute(Context());
    EXPECT_EQ(ran, c.runs);
    EXPECT_EQ(expired, c.runs ? 0 : 1);
  }

  // WithDeadline takes a time of the agent clock; its callbacks run each
  // time the condition is found failed.
  ScopedManualClock clock;
  int expired = 0;
  const auto deadline = time::Now() + 10s;
  auto item = NewWorkItem([](const Context&) {}, 1, {WithDeadline(deadline, {[&] { ++expired; }})});
  ASSERT_NE(item, nullptr);
  clock.Advance(10s);
  item->Execute(Context());
  EXPECT_EQ(expired, 0);
  clock.Advance(1ms);
  item->Execute(Context());
  EXPECT_EQ(expired, 1);
  item->Execute(Context());
  EXPECT_EQ(expired, 2);
}

// A time-out of the largest count of nanoseconds is a deadline at the
// clock's end, not one that wrapped into the past.
TEST_F(JobQueueTest, TheLargestTimeOutHoldsAtTheClocksEnd) {
  ScopedManualClock clock;
  int expired = 0;
  bool ran = false;
  auto item = NewWorkItem([&](const Context&) { ran = true; }, 1,
                          {WithWorkItemLogger(logger()), WithTimeout(std::chrono::nanoseconds::max(), {[&] { ++expired; }})});
  ASSERT_NE(item, nullptr);
  clock.Advance(24h);
  item->Execute(Context());
  EXPECT_TRUE(ran);
  EXPECT_EQ(expired, 0);
}

TEST_F(JobQueueTest, AnItemPastItsDeadlineIsNotMade) {
  int callbacks = 0;
  auto item = NewWorkItem([](const Context&) { FAIL() << "must not run"; }, 1,
                          {WithWorkItemLogger(logger()), WithTimeout(-1s, {[&] { ++callbacks; }})});
  EXPECT_EQ(item, nullptr);
  EXPECT_EQ(callbacks, 1);
  auto logged = out_->with_message("work item was not queued");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["err"].get<std::string>().rfind("deadline exceeded ", 0), 0u);
}

TEST_F(JobQueueTest, TheEndOfTheContextStopsTheQueue) {
  auto q = make_queue(100);
  auto [ctx, cancel] = WithCancel(Context());
  std::atomic<bool> release{false};
  q->In().send(NewWorkItem(
      [&](const Context&) {
        journal_.add("run blocker");
        release.wait(false);
      },
      1));
  q->Run(ctx);
  ASSERT_EQ(await(1).size(), 1u);
  q->In().send(std::make_unique<TestItem>(journal_, "waiting", 1));
  cancel();
  release = true;
  release.notify_all();
  EXPECT_FALSE(q->In().send(std::make_unique<TestItem>(journal_, "late", 1))) << "refused after the end";
  std::this_thread::sleep_for(20ms);
  q.reset();  // joins the worker
  EXPECT_EQ(journal_.get(), std::vector<std::string>{"run blocker"})
      << "items still waiting are neither run nor dropped";
}

// With batched wakes, a worker that naps amid a burst must still run every
// item put during its naps, in order, and one put after the burst.
TEST_F(JobQueueTest, BatchedWakesRunEveryItemOfABurstInOrder) {
  auto q = New(1'000'000, {WithLogger(logger()), WithBatchedWakes(200us)});
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  std::vector<std::string> want;
  // Bursts of growing length, each put back to back while the worker runs
  // or naps after the one before.
  int n = 0;
  for (int burst = 1; burst <= 20; ++burst) {
    for (int i = 0; i < burst; ++i, ++n) {
      want.push_back("run " + std::to_string(n));
      ASSERT_TRUE(q->In().send(std::make_unique<TestItem>(journal_, std::to_string(n), 1)));
    }
    if (burst % 5 == 0) {
      ASSERT_EQ(await(want.size()).size(), want.size()) << "after burst " << burst;
    }
  }
  EXPECT_EQ(await(want.size()), want);
  cancel();
}

// A nap is no wait a stop must sit out: with an hour's window the queue
// still ends at once once its context ends.
TEST_F(JobQueueTest, TheEndOfTheContextCutsANapShort) {
  auto q = New(100, {WithLogger(logger()), WithBatchedWakes(std::chrono::hours(1))});
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  queue_items(*q, {1, 1});  // back to back: a burst, so the worker naps after b
  ASSERT_EQ(await(2), (std::vector<std::string>{"run a", "run b"}));
  const auto start = std::chrono::steady_clock::now();
  cancel();
  q.reset();  // joins the worker
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the stop waited out the nap";
}

// The voluntary context switches of one thread of this process so far, and
// whether it is asleep now.
struct ThreadSwitches {
  long voluntary = -1;
  bool sleeping = false;
};
ThreadSwitches ReadThreadSwitches(pid_t tid) {
  ThreadSwitches out;
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("State:")) {
      out.sleeping = line.find('S', line.find(':')) != std::string::npos;
    } else if (line.starts_with("voluntary_ctxt_switches:")) {
      out.voluntary = std::stol(line.substr(line.find(':') + 1));
    }
  }
  return out;
}

// A nap is unwoken by puts: a burst's producer must not wake the napping
// worker (and give it its processor) at every item. Each put during the
// nap is given a while to wake the worker, seen as a sleep more of its
// thread.
TEST_F(JobQueueTest, PutsDuringANapDoNotWakeTheWorker) {
  auto q = New(1'000, {WithLogger(logger()), WithBatchedWakes(std::chrono::hours(1))});
  auto [ctx, cancel] = WithCancel(Context());
  q->Run(ctx);
  std::atomic<pid_t> worker{0};
  ASSERT_TRUE(q->In().send(NewWorkItem([&](const Context&) { worker = ::gettid(); }, 1)));
  queue_items(*q, {1});  // back to back with the first: a burst, so the worker naps after it
  ASSERT_EQ(await(1), (std::vector<std::string>{"run a"}));
  const pid_t tid = worker.load();
  ASSERT_NE(tid, 0);
  // Asleep: in its nap, the only wait left to it.
  ThreadSwitches before = ReadThreadSwitches(tid);
  for (const auto limit = std::chrono::steady_clock::now() + 10s;
       !before.sleeping && std::chrono::steady_clock::now() < limit; before = ReadThreadSwitches(tid)) {
    std::this_thread::yield();
  }
  ASSERT_TRUE(before.sleeping);
  ASSERT_GE(before.voluntary, 0);
  int woken = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(q->In().send(std::make_unique<TestItem>(journal_, "during the nap", 1)));
    const long seen = before.voluntary;
    for (const auto limit = std::chrono::steady_clock::now() + 20ms;
         before.voluntary == seen && std::chrono::steady_clock::now() < limit; before = ReadThreadSwitches(tid)) {
      std::this_thread::yield();
    }
    woken += before.voluntary != seen ? 1 : 0;
  }
  // A spurious wake of the kernel's now and then, never one per put.
  EXPECT_LE(woken, 2) << "puts woke the napping worker";
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"run a"})) << "the nap ended before its window";
  cancel();
}

// The local gateway's form: its own drop line, deadlines on the
// first-generation agent clock.
TEST_F(JobQueueTest, TheGatewayFormDropsTheOldestWithItsOwnLineAndReadsItsOwnClock) {
  struct Case {
    const char* name;
    std::uint64_t max_size;
    std::vector<std::uint64_t> sizes;
    std::vector<std::string> want;
    std::vector<std::uint64_t> logged_sizes;
  };
  const std::vector<Case> cases = {
      {"budget 10 with three fours", 10, {4, 4, 4}, {"drop a", "run b", "run c"}, {12}},
      {"an item over the budget stays alone until the next", 10, {25, 1}, {"drop a", "run b"}, {26}},
      {"an item over the budget into an empty list runs", 10, {25}, {"run a"}, {}},
      {"items of size 0 never pass the budget", 0, {0, 0, 0}, {"run a", "run b", "run c"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_case();
    auto q = New(c.max_size, {WithLogger(logger()), WithDropMessage(kDiscardingOldestItem)});
    queue_items(*q, c.sizes);
    auto [ctx, cancel] = WithCancel(Context());
    q->Run(ctx);
    EXPECT_EQ(await(c.want.size()), c.want);
    EXPECT_TRUE(out_->with_message(kDiscardingNextItem).empty());
    auto logged = out_->with_message(kDiscardingOldestItem);
    ASSERT_EQ(logged.size(), c.logged_sizes.size());
    for (std::size_t i = 0; i < logged.size(); ++i) {
      EXPECT_EQ(logged[i]["size"], c.logged_sizes[i]);
      EXPECT_EQ(logged[i]["max-size"], c.max_size);
    }
    cancel();
  }

  // A deadline on the first-generation clock: passed when made, and passed
  // while waiting; each failure calls the callback once.
  ScopedManualClock clock;
  int expired = 0;
  auto stale = NewWorkItem([](const Context&) { FAIL() << "must not run"; }, 1,
                           {WithWorkItemLogger(logger()),
                            WithDeadline(time::v1::Now() - 1s, {[&] { ++expired; }}, time::v1::Now)});
  EXPECT_EQ(stale, nullptr);
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(out_->with_message("work item was not queued").size(), 1u);
  bool ran = false;
  auto waiting = NewWorkItem([&](const Context&) { ran = true; }, 1,
                             {WithWorkItemLogger(logger()),
                              WithDeadline(time::v1::Now() + 10s, {[&] { ++expired; }}, time::v1::Now)});
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(expired, 1);
  clock.Advance(10s + 1ns);
  waiting->Execute(Context());
  EXPECT_FALSE(ran);
  EXPECT_EQ(expired, 2);
  auto discarded = out_->with_message("discarded work item");
  ASSERT_EQ(discarded.size(), 1u);
  EXPECT_EQ(discarded[0]["err"].get<std::string>().rfind("deadline exceeded ", 0), 0u);
}

}  // namespace
}  // namespace tarvo::job_queue
