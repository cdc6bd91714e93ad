#include "corelib/core/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "corelib/core/channel.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, DestructorCancelsAndJoinsEveryTask) {
  auto alive = std::make_shared<std::atomic<int>>(0);
  {
    TaskGroup group;
    for (int i = 0; i < 4; ++i) {
      group.spawn([alive](const Context& ctx) {
        alive->fetch_add(1);
        ctx.wait();
        alive->fetch_sub(1);
      });
    }
    while (alive->load() < 4) {
      std::this_thread::yield();
    }
  }
  EXPECT_EQ(alive->load(), 0) << "no task outlives its group";
}

TEST(TaskGroup, TasksEndWithTheOwnersContext) {
  auto [owner, cancel] = WithCancel(Context());
  TaskGroup group(owner);
  std::atomic<bool> ended{false};
  group.spawn([&](const Context& ctx) {
    ctx.wait();
    ended = true;
  });
  cancel();
  group.wait();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(group.context().done());
}

TEST(TaskGroup, NoDeadlockWhenTheContextEndsWhileATaskBlocks) {
  // Tasks blocked in every kind of wait all return once the context ends.
  Channel<int> never;
  Channel<int> full(1);
  full.send(0);
  std::atomic<int> returned{0};
  TaskGroup group;
  group.spawn([&](const Context& ctx) {
    EXPECT_FALSE(never.receive(ctx).has_value());
    ++returned;
  });
  group.spawn([&](const Context& ctx) {
    EXPECT_FALSE(full.send(ctx, 1));
    ++returned;
  });
  group.spawn([&](const Context& ctx) {
    EXPECT_FALSE(ctx.wait_for(1h));
    ++returned;
  });
  std::this_thread::sleep_for(10ms);
  group.stop();
  EXPECT_EQ(returned.load(), 3);
}

TEST(TaskGroup, NoItemIsLostAtClose) {
  // A worker that drains its inbox until the producer closes it sees every item.
  Channel<int> inbox;
  std::atomic<long> sum{0};
  {
    Task worker(Context(), [&](const Context&) {
      while (auto v = inbox.receive()) {
        sum += *v;
      }
    });
    for (int i = 1; i <= 1000; ++i) {
      inbox.send(i);
    }
    inbox.close();
    worker.wait();
  }
  EXPECT_EQ(sum.load(), 500500);
}

TEST(TaskGroup, FinishedTasksAreReapedAndCounted) {
  TaskGroup group;
  for (int i = 0; i < 50; ++i) {
    group.spawn([](const Context&) {});
  }
  group.wait();
  EXPECT_EQ(group.running(), 0u);
  std::atomic<bool> release{false};
  group.spawn([&](const Context&) {
    while (!release) {
      std::this_thread::yield();
    }
  });
  EXPECT_EQ(group.running(), 1u);
  release = true;
  group.wait();
  EXPECT_EQ(group.running(), 0u);
}

}  // namespace
}  // namespace tarvo::core
