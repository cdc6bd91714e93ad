#include "corelib/core/serial.h"

#include <gtest/gtest.h>

#include <atomic>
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

}  // namespace
}  // namespace tarvo::core
