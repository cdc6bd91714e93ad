#include "corelib/core/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

std::size_t PoolThreads(std::string_view name) {
  return testing::ThreadsNamed([name](std::string_view n) { return n == name; });
}

// Jobs given one after another run on the thread the first one started,
// which ends once the linger has passed without a job.
TEST(Pool, JobsOneAfterAnotherShareOneThreadThatEndsAfterTheLinger) {
  Pool pool(Context::Background(), "pool-seq", 300ms);
  Mutex mu;
  std::set<std::thread::id> ran_on;
  // Each job holds it until its captures go, by then its thread waits.
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 20; ++i) {
    pool.spawn([&, held](const Context&) {
      const MutexLock lock(mu);
      ran_on.insert(std::this_thread::get_id());
    });
    ASSERT_TRUE(testing::Eventually([&] { return held.use_count() == 1; }));
  }
  EXPECT_EQ(ran_on.size(), 1u) << "each job started a thread of its own";
  EXPECT_TRUE(testing::Eventually([&] { return pool.threads() == 0 && PoolThreads("pool-seq") == 0; }))
      << "the thread stayed past its linger";
  // A job after that starts a thread again.
  std::promise<void> again;
  pool.spawn([&](const Context&) { again.set_value(); });
  EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

// Jobs that block do not wait for one another: each has a thread, and a
// thread left waiting takes the next job instead of a new one starting.
TEST(Pool, BlockingJobsRunAtOnceAndAWaitingThreadTakesTheNext) {
  Pool pool(Context::Background(), "pool-par", 10min);
  std::atomic<int> inside{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Each job holds it until its captures go, by then its thread waits.
  auto held = std::make_shared<int>(0);
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&, released, held](const Context&) {
      ++inside;
      released.wait();
    });
  }
  ASSERT_TRUE(testing::Eventually([&] { return inside == 3; })) << "a blocked job held back another";
  EXPECT_EQ(pool.threads(), 3u);
  release.set_value();
  // The three wait for jobs now; two more jobs take two of them.
  ASSERT_TRUE(testing::Eventually([&] { return held.use_count() == 1; }));
  std::atomic<int> later{0};
  pool.spawn([&](const Context&) { ++later; });
  pool.spawn([&](const Context&) { ++later; });
  ASSERT_TRUE(testing::Eventually([&] { return later == 2; }));
  EXPECT_EQ(pool.threads(), 3u) << "a job started a thread while others waited";
  pool.stop();
  EXPECT_EQ(PoolThreads("pool-par"), 0u);
}

// With a cap, jobs past it wait for a running thread and none is lost: a
// blocked pair holds the other jobs back until it is released, and jobs
// given from several threads at once onto threads that end as soon as the
// queue is empty (no linger) all run, each time on at most the cap.
TEST(Pool, JobsPastTheCapWaitInOrderForARunningThread) {
  {
    Pool pool(Context::Background(), "pool-cap", 10min, 2);
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.spawn([&, released](const Context&) {
        const int now = ++inside;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        released.wait();
        --inside;
        ++done;
      }));
    }
    ASSERT_TRUE(testing::Eventually([&] { return inside == 2; }));
    EXPECT_LE(PoolThreads("pool-cap"), 2u);
    EXPECT_EQ(done, 0);
    release.set_value();
    ASSERT_TRUE(testing::Eventually([&] { return done == 6; })) << "a job past the cap never ran";
    EXPECT_EQ(most, 2) << "more jobs ran at once than the cap";
    EXPECT_LE(pool.threads(), 2u);
  }
  Pool pool(Context::Background(), "pool-cap0", 0ms, 1);
  std::atomic<int> ran{0};
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> givers;
  for (int g = 0; g < 4; ++g) {
    givers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        (void)pool.spawn([&](const Context&) {
          if (++inside > 1) {
            overlapped = true;
          }
          --inside;
          ++ran;
        });
      }
    });
  }
  for (auto& t : givers) {
    t.join();
  }
  EXPECT_TRUE(testing::Eventually([&] { return ran == 2000; })) << ran << " of 2000 jobs ran";
  EXPECT_FALSE(overlapped) << "two jobs ran at once on a pool of one thread";
  EXPECT_TRUE(testing::Eventually([&] { return PoolThreads("pool-cap0") == 0; }));
}

// The stop ends the context of the jobs under way and waits for them; the
// threads waiting out a long linger end at once; a job given afterwards
// still runs, with the ended context.
TEST(Pool, StopEndsTheJobsAndTheLingerAndLaterJobsRunWithAnEndedContext) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  Pool pool(parent, "pool-stop", 10min);
  std::promise<void> waited;
  pool.spawn([&](const Context& ctx) {
    ctx.wait();  // until the stop
    waited.set_value();
  });
  std::promise<void> quick;
  pool.spawn([&](const Context&) { quick.set_value(); });
  ASSERT_EQ(quick.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(testing::Eventually([&] { return pool.threads() == 2; }));
  auto stopped = std::async(std::launch::async, [&] { pool.stop(); });
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready) << "the stop waited out the linger";
  EXPECT_EQ(waited.get_future().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(pool.threads(), 0u);
  EXPECT_EQ(PoolThreads("pool-stop"), 0u);

  std::promise<bool> after;
  pool.spawn([&](const Context& ctx) { after.set_value(ctx.done()); });
  auto ended = after.get_future();
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  EXPECT_TRUE(testing::Eventually([&] { return pool.threads() == 0; })) << "a job after the stop lingered";
  cancel_parent();
}

// What a job captures goes on its thread as soon as it has run, not when
// the thread ends after its linger.
TEST(Pool, AJobsCapturesGoOnItsThreadOnceItHasRun) {
  Pool pool(Context::Background(), "pool-cap", 10min);
  struct Guard {
    explicit Guard(std::promise<std::thread::id>* g) : gone(g) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { gone->set_value(std::this_thread::get_id()); }
    std::promise<std::thread::id>* gone;
  };
  std::promise<std::thread::id> gone;
  std::promise<std::thread::id> ran;
  auto guard = std::make_shared<Guard>(&gone);
  pool.spawn([guard, &ran](const Context&) { ran.set_value(std::this_thread::get_id()); });
  guard.reset();
  auto on = gone.get_future();
  ASSERT_EQ(on.wait_for(10s), std::future_status::ready) << "the captures were kept while the thread lingered";
  EXPECT_EQ(on.get(), ran.get_future().get());
  EXPECT_EQ(pool.threads(), 1u);
}

}  // namespace
}  // namespace tarvo::core
