#include "corelib/core/task.h"

#include <pthread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/periodic.h"
#include "corelib/core/pool.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/serial.h"
#include "testing/support/refused_threads.h"
#include "testing/support/temp_dir.h"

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
  EXPECT_EQ(group.held(), 0u);
}

TEST(TaskGroup, ReapJoinsReturnedTasksAndLeavesRunningOnes) {
  TaskGroup group;
  std::atomic<bool> release{false};
  group.spawn([&](const Context&) { release.wait(false); });
  // Held back until all are spawned: a spawn joins those returned before it.
  std::latch go(1);
  for (int i = 0; i < 3; ++i) {
    group.spawn([&go](const Context&) { go.wait(); });
  }
  go.count_down();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return group.running() == 1; }));
  EXPECT_EQ(group.held(), 4u) << "returned tasks are held until joined";
  group.reap();  // returns at once: the running task is not waited for
  EXPECT_EQ(group.held(), 1u);
  EXPECT_EQ(group.running(), 1u);
  release = true;
  release.notify_all();
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return group.running() == 0; }));
  group.reap();
  EXPECT_EQ(group.held(), 0u);
}

// An owner whose last reference sits with one of its own tasks, as a task's
// captures holding a context can hold the registry that holds the owner.
struct Owner {
  TaskGroup tasks;
};

TEST(TaskGroup, TheLastOwnerMayBeReleasedByOneOfItsOwnTasks) {
  auto owner = std::make_shared<Owner>();
  std::weak_ptr<Owner> weak = owner;
  std::latch go(1);
  std::atomic<bool> sibling_ended{false};
  owner->tasks.spawn([&](const Context& ctx) {
    ctx.wait();
    sibling_ended = true;
  });
  owner->tasks.spawn([keep = owner, &go](const Context&) { go.wait(); });
  owner.reset();
  go.count_down();  // the task's captures go, and with them the owner, on the task itself
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return weak.expired(); }));
  // The last reference goes before the owner's destructor runs, so the group
  // may still be stopping its other task at this point.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return sibling_ended.load(); }))
      << "the group, ended from its own task, still stopped the others";
  EXPECT_TRUE(tarvo::testing::Eventually([] { return ReaperPending() == 0; }))
      << "the task that ended its group is joined once it has returned";
}

TEST(TaskGroup, ATaskMayStopItsOwnGroup) {
  TaskGroup group;
  std::atomic<bool> waited{false};
  group.spawn([&](const Context& ctx) { EXPECT_FALSE(ctx.wait_for(std::chrono::hours(1))); });
  group.spawn([&](const Context&) {
    group.stop();  // cancels and joins the sibling, but not itself
    waited = true;
  });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return waited.load(); }));
  EXPECT_TRUE(group.context().done());
  EXPECT_TRUE(tarvo::testing::Eventually([] { return ReaperPending() == 0; }));
}

TEST(TaskGroup, AbandonNeverWaitsForATaskThatIgnoresItsContext) {
  std::atomic<bool> release{false};
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> weak = held;
  std::atomic<bool> polite_ended{false};
  auto group = std::make_unique<TaskGroup>();
  group->spawn([&release, held = std::move(held)](const Context&) { release.wait(false); });
  group->spawn([&](const Context& ctx) {
    ctx.wait();
    polite_ended = true;
  });
  auto abandoned = std::async(std::launch::async, [&] {
    group->abandon();
    group.reset();  // nothing left to join
  });
  const bool returned = abandoned.wait_for(5s) == std::future_status::ready;
  const bool still_running = !release && !weak.expired();
  release = true;  // lets the test end either way
  release.notify_all();
  abandoned.wait();
  ASSERT_TRUE(returned) << "abandon() waited for the task that ignores its context";
  EXPECT_TRUE(still_running);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return polite_ended.load(); }));
  // Once it returns, the reaper joins it and its captures are gone.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return weak.expired() && ReaperPending() == 0; }));
}

using ::tarvo::testing::RefusedThreads;

// A refused thread start is the caller's error: the work does not run, what
// it holds goes on the caller's thread, and once threads may start again
// the same owner runs work as before.
TEST(ThreadStart, ARefusedStartIsAnErrorOfTheCallerAndTheOwnerGoesOn) {
  TaskGroup group;
  Pool pool(Context(), "refused", 0ms);
  Serial serial("refused");
  std::optional<Task> task;
  struct Form {
    const char* name;
    std::function<Status(std::function<void()>)> start;
  };
  const Form forms[] = {
      {"task group",
       [&](std::function<void()> job) {
         Status started = group.spawn([job](const Context&) { job(); });
         if (!started) {
           EXPECT_EQ(group.held(), 0u) << "a refused task holds no slot";
         }
         return started;
       }},
      {"task",
       [&](std::function<void()> job) {
         task.emplace(Context(), [job](const Context&) { job(); });
         if (!task->status()) {
           EXPECT_TRUE(task->finished());
         }
         return task->status();
       }},
      {"pool",
       [&](std::function<void()> job) {
         Status started = pool.spawn([job](const Context&) { job(); });
         if (!started) {
           EXPECT_EQ(pool.threads(), 0u);
         }
         return started;
       }},
      {"serial",
       [&](std::function<void()> job) { return serial.Send(job) ? Status(Ok()) : Fail("the job was refused"); }},
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form.name);
    auto held = std::make_shared<int>(0);
    std::atomic<bool> ran{false};
    {
      const RefusedThreads refused;
      const Status started = form.start([held, &ran] { ran = true; });
      ASSERT_FALSE(started);
      EXPECT_THAT(started.error().what(), ::testing::HasSubstr(std::string_view(form.name) == "serial"
                                                                   ? "refused"
                                                                   : "Resource temporarily unavailable"));
      EXPECT_EQ(held.use_count(), 1) << "what the work held is released when the start returns";
    }
    EXPECT_FALSE(ran.load());
    ASSERT_TRUE(form.start([held, &ran] { ran = true; }));
    EXPECT_TRUE(tarvo::testing::Eventually([&] { return ran.load(); }));
  }
}

// A periodic task refused a thread skips that pass and takes the next; an
// end refused its thread runs at stop().
TEST(ThreadStart, APeriodicTaskSkipsARefusedPassAndRunsARefusedEndAtStop) {
  ScopedManualClock clock;
  std::atomic<int> passes{0};
  std::atomic<int> ends{0};
  auto [parent, cancel] = WithCancel(Context());
  PeriodicTask task(parent, "refused", 1s, [&](const Context&) { ++passes; }, {.end = [&] { ++ends; }});
  {
    const RefusedThreads refused;
    clock.Advance(1s);
  }
  EXPECT_EQ(passes.load(), 0);
  clock.Advance(1s);
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return passes.load() == 1; }));
  {
    const RefusedThreads refused;
    cancel();
  }
  EXPECT_EQ(ends.load(), 0);
  task.stop();
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(passes.load(), 1);
}

TEST(Reaper, ReleasesWhatItKeepsOnceTheMarkIsSet) {
  auto mark = std::make_shared<EndMark>();
  auto kept = std::make_shared<int>(1);
  std::weak_ptr<int> weak = kept;
  Reap(std::jthread(), mark, std::move(kept));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(weak.expired()) << "released before the end was marked";
  mark->set();
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return weak.expired() && ReaperPending() == 0; }));
}

TEST(ThreadNames, EveryTaskThreadIsNamedByItsSpawnItsGroupOrItsCallersFolder) {
  // Each task reports the name its thread carries.
  Channel<std::string> names(8);
  auto report = [&](const Context&) { names.send(ThreadName()); };
  {
    TaskGroup unnamed;
    unnamed.spawn(report);
    EXPECT_EQ(names.receive().value(), "core") << "the folder of this file";
    unnamed.spawn("cfg-stream", report);
    EXPECT_EQ(names.receive().value(), "cfg-stream");
    TaskGroup named(Context(), "mgr-run");
    named.spawn(report);
    EXPECT_EQ(names.receive().value(), "mgr-run");
    named.spawn("mgr-notify", report);
    EXPECT_EQ(names.receive().value(), "mgr-notify") << "spawn's name before the group's";
    named.spawn("a-name-longer-than-the-kernel-keeps", report);
    EXPECT_EQ(names.receive().value(), "a-name-longer-t");
    Task one(Context(), report);
    EXPECT_EQ(names.receive().value(), "core");
    Task other(Context(), "one-task", report);
    EXPECT_EQ(names.receive().value(), "one-task");
  }
  // The spawning thread keeps its own name.
  const std::string own = ThreadName();
  TaskGroup group(Context(), "someone-else");
  group.spawn(report);
  EXPECT_EQ(names.receive().value(), "someone-else");
  EXPECT_EQ(ThreadName(), own);
}

TEST(ThreadNames, AThreadWithoutANameIsNamedAfterItsSourcesFolder) {
  struct Case {
    std::string_view file;
    std::string_view name;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"/src/internal/config/group/config_manager.cpp", "group"},
           {"internal/components/component-manager/component_manager.cpp", "component-manag"},
           {"tarvo/component.cpp", "tarvo"},
           {"component.cpp", "component.cpp"},
           {"/component.cpp", ""},
           {"/usr/include/c++/12/bits/unique_ptr.h", "task"},
       }) {
    EXPECT_EQ(ThreadNameOfSource(c.file), c.name) << c.file;
  }
}

TEST(ThreadNames, TheReaperAndTheSchedulerHaveNamesOfTheirOwn) {
  // A group released by its own task hands that task to the reaper, which
  // is then running.
  auto group = std::make_shared<TaskGroup>();
  group->spawn([group](const Context&) mutable { group.reset(); });
  group.reset();
  EXPECT_TRUE(tarvo::testing::Eventually([] { return ReaperPending() == 0; }));
  std::vector<std::string> threads;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::getline(comm, threads.emplace_back());
  }
  EXPECT_THAT(threads, ::testing::Contains("reaper"));

  Channel<std::string> name(1);
  Scheduler::Instance().schedule(Scheduler::Clock::now(), [&] { name.send(ThreadName()); });
  EXPECT_EQ(name.receive().value(), "scheduler");
}

}  // namespace
}  // namespace tarvo::core
