#include "corelib/core/serial.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

// Jobs keep the order they were given in, also those given while one runs;
// the task ends once none is left; after Finish nothing more is taken, and
// what was given has run.
TEST(Serial, RunsInOrderAndFinishesWhatWasGiven) {
  Mutex mu;
  std::vector<int> delivered;
  std::atomic<bool> release{false};
  Serial responder("serial-test");
  auto deliver = [&](int i) {
    return [&, i] {
      if (i == 0) {
        while (!release) {
          std::this_thread::yield();
        }
      }
      const MutexLock lock(mu);
      delivered.push_back(i);
    };
  };
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(responder.Send(deliver(i)));
  }
  release = true;
  ASSERT_TRUE(testing::Eventually([&] {
    const MutexLock lock(mu);
    return delivered.size() == 50;
  }));
  EXPECT_TRUE(testing::Eventually([] { return testing::ThreadsNamed([](std::string_view n) { return n == "serial-test"; }) == 0; }))
      << "the delivering task ends once the queue is empty";
  // A second burst starts a task again; Finish waits for it.
  for (int i = 50; i < 60; ++i) {
    ASSERT_TRUE(responder.Send(deliver(i)));
  }
  responder.Finish();
  EXPECT_FALSE(responder.Send(deliver(99)));
  const MutexLock lock(mu);
  std::vector<int> want(60);
  for (int i = 0; i < 60; ++i) {
    want[static_cast<std::size_t>(i)] = i;
  }
  EXPECT_EQ(delivered, want);
}

// Given a linger, jobs that come one at a time, each after the last has run,
// share one task; Finish does not wait out the linger.
TEST(Serial, ALingeringTaskRunsASteadyTrickleAndFinishEndsItsWait) {
  Serial serial("serial-test", std::chrono::hours(1));
  Mutex mu;
  std::vector<pid_t> threads;  // kernel thread ids: not reused by a thread started soon after
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(serial.Send([&] {
      const MutexLock lock(mu);
      threads.push_back(::gettid());
    }));
    ASSERT_TRUE(testing::Eventually([&] {
      const MutexLock lock(mu);
      return threads.size() == static_cast<std::size_t>(i + 1);
    }));
  }
  {
    const MutexLock lock(mu);
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), 20) << "a task per job";
  }
  auto finished = std::async(std::launch::async, [&] { serial.Finish(); });
  EXPECT_EQ(finished.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Finish waited out the linger";
}

}  // namespace
}  // namespace tarvo::core
