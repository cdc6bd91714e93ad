/*
 * Drives PeriodicTask on a manual clock, so a period passes only when a test advances it, while
 * the passes run on real threads. The usual step is to wait until a timer is armed one period
 * ahead, advance the clock, and then receive from a channel what the pass sent. That a pass did
 * not start is read from an empty channel, a counter or the number of live threads with the task's
 * name. What the callbacks capture is declared before the task, so that it outlives the passes
 * that use it.
 */
#include "corelib/core/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// Linux keeps 15 characters of a thread's name; these 13 fit, so the whole-string comparison in
// PassThreads can match.
constexpr const char* kName = "periodic-test";

std::size_t PassThreads() { return testing::ThreadsNamed([](std::string_view n) { return n == kName; }); }

using ::tarvo::testing::Eventually;

// Starts the first pass (which the test holds) and lets three more periods
// fall due while it runs: none of them starts a second pass meanwhile.
void TickThriceDuringTheFirstPass(ScopedManualClock& clock, Channel<int>& started) {
  // A failed ASSERT leaves only this helper, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE. The arming is awaited before the advance, so that the step of 1s
  // reaches a deadline already set.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  // Blocks until the first pass is really under way; the ticks at 2s, 3s and 4s then fall during
  // it.
  EXPECT_EQ(started.receive().value(), 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
    clock.Advance(1s);
  }
  EXPECT_FALSE(started.try_receive().has_value()) << "no second pass while the first runs";
}

TEST(PeriodicTask, EachPeriodRunsOnePassOnATaskThatEndsWithIt) {
  ScopedManualClock clock;
  Channel<int> passes(16);
  std::atomic<int> n{0};
  PeriodicTask task(Context::Background(), kName, 1s, [&](const Context&) { passes.send(++n); });
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  EXPECT_EQ(PassThreads(), 0U) << "nothing runs before the first period";
  // Stops 1ms short of the period; the loop's first round adds that 1ms, its later rounds a whole
  // period each.
  clock.Advance(999ms);
  EXPECT_FALSE(passes.try_receive().has_value());
  for (int i = 1; i <= 3; ++i) {
    clock.Advance(i == 1 ? 1ms : 1s);
    EXPECT_EQ(passes.receive().value(), i);
    // The next tick must find the task idle, or it would be skipped and the next receive would get
    // nothing.
    ASSERT_TRUE(Eventually([&] { return !task.running() && PassThreads() == 0; }))
        << "a pass holds no thread once it has returned";
  }
}

TEST(PeriodicTask, TicksDuringAPassAreSkippedNotQueued) {
  ScopedManualClock clock;
  Channel<int> started(16);
  // Without a buffer, a send succeeds only when a held pass takes the value, so each one releases
  // exactly one pass.
  Channel<int> release;
  std::atomic<int> n{0};
  PeriodicTask task(Context::Background(), kName, 1s, [&](const Context& ctx) {
    started.send(++n);
    (void)release.receive(ctx);
  });
  ASSERT_NO_FATAL_FAILURE(TickThriceDuringTheFirstPass(clock, started));
  ASSERT_TRUE(release.send(0));
  // Only once the pass has ended could a queued tick have started another, so the check for none
  // comes after this.
  ASSERT_TRUE(Eventually([&] { return !task.running(); }));
  EXPECT_FALSE(started.try_receive().has_value()) << "the skipped ticks are not made up for";
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  // The pass is number 2 although this is the fifth tick: those at 2s, 3s and 4s left no trace.
  EXPECT_EQ(started.receive().value(), 2);
  ASSERT_TRUE(release.send(0));
}

// With keep_tick, the ticks during a pass come to one more pass, right
// after it and on the same task, and never to more than one.
TEST(PeriodicTask, AKeptTickRunsOnePassRightAfterTheOneUnderWay) {
  ScopedManualClock clock;
  Channel<int> started(16);
  Channel<int> release;
  std::atomic<int> n{0};
  PeriodicTask task(
      Context::Background(), kName, 1s,
      [&](const Context& ctx) {
        started.send(++n);
        (void)release.receive(ctx);
      },
      {.keep_tick = true});
  ASSERT_NO_FATAL_FAILURE(TickThriceDuringTheFirstPass(clock, started));
  ASSERT_TRUE(release.send(0));
  // The clock has not moved since the release, so this pass can only come from the ticks at 2s to
  // 4s.
  EXPECT_EQ(started.receive().value(), 2) << "the kept tick starts the next pass without a tick of its own";
  EXPECT_EQ(PassThreads(), 1U);
  ASSERT_TRUE(release.send(0));
  ASSERT_TRUE(Eventually([&] { return !task.running(); }));
  EXPECT_FALSE(started.try_receive().has_value()) << "three ticks kept as one";
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  // Five ticks give three passes: one for 1s, one for the three kept together, one for 5s.
  EXPECT_EQ(started.receive().value(), 3);
  ASSERT_TRUE(release.send(0));
}

TEST(PeriodicTask, ATickThatIsNotDueStartsNothing) {
  ScopedManualClock clock;
  std::atomic<bool> due{false};
  std::atomic<int> asked{0};
  Channel<int> passes(16);
  std::atomic<int> n{0};
  PeriodicTask task(
      Context::Background(), kName, 1s, [&](const Context&) { passes.send(++n); },
      {.due = [&] {
        ++asked;
        return due.load();
      }});
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
    clock.Advance(1s);
  }
  // Three ticks must each have asked before the empty channel proves anything; otherwise a pass
  // might merely be late.
  ASSERT_TRUE(Eventually([&] { return asked.load() == 3; }));
  EXPECT_FALSE(passes.try_receive().has_value());
  // Set before the fourth tick, whose question is the first to get true.
  due = true;
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  EXPECT_EQ(passes.receive().value(), 1);
}

TEST(PeriodicTask, NoPassStartsOnceTheOwnersContextEnded) {
  ScopedManualClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::atomic<int> n{0};
  PeriodicTask task(ctx, kName, 1s, [&](const Context&) { ++n; });
  cancel();
  for (int i = 0; i < 3; ++i) {
    // The timer is still expected to be armed after the cancel: the ticks go on, but none may
    // start a pass.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
    clock.Advance(1s);
  }
  // Waits for a pass that might be under way, so the count read next is final.
  task.stop();
  EXPECT_EQ(n.load(), 0);
}

TEST(PeriodicTask, StopEndsThePassUnderWayAndWaitsForIt) {
  ScopedManualClock clock;
  Channel<int> started(1);
  std::atomic<bool> returned{false};
  PeriodicTask task(Context::Background(), kName, 1s, [&](const Context& ctx) {
    started.send(1);
    // wait_for gives false once the context ends; an hour that merely passed would start another
    // wait, so only the end lets the pass return.
    while (ctx.wait_for(1h)) {
    }
    returned = true;
  });
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  ASSERT_TRUE(started.receive().has_value());
  task.stop();
  // Read without polling, because stop() must not return before the pass has.
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(PassThreads(), 0U);
  clock.Advance(5s);
  EXPECT_FALSE(started.try_receive().has_value()) << "no pass after stop";
}

// An owner that did the work itself restarts the period: the next pass comes
// one period after the restart, not at the tick armed before it.
TEST(PeriodicTask, RestartPutsTheNextPassOnePeriodAway) {
  ScopedManualClock clock;
  Channel<int> passes(16);
  std::atomic<int> n{0};
  PeriodicTask task(Context::Background(), kName, 10s, [&](const Context&) { passes.send(++n); });
  // The first tick is armed for 10s. The restart at 6s moves it to 16s, so at 15s the old moment
  // has gone by without a pass, and the last second brings it.
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
  clock.Advance(6s);
  task.restart();
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 10s));
  clock.Advance(9s);
  EXPECT_FALSE(passes.try_receive().has_value()) << "the tick armed before the restart came";
  clock.Advance(1s);
  EXPECT_EQ(passes.receive().value(), 1);
  // A tick during the pass would be skipped.
  ASSERT_TRUE(Eventually([&] { return !task.running(); }));
  clock.Advance(10s);
  EXPECT_EQ(passes.receive().value(), 2);
}

// The end follows the last pass, once: on a task of its own when the
// owner's context ends (after the pass under way), or in stop() when the
// context never ended.
TEST(PeriodicTask, TheEndFollowsTheLastPassOnce) {
  ScopedManualClock clock;
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    Channel<int> started(1);
    std::atomic<bool> passReturned{false};
    std::atomic<int> ends{0};
    std::atomic<bool> endAfterPass{false};
    PeriodicTask task(
        ctx, kName, 1s,
        [&](const Context& pass) {
          started.send(1);
          while (pass.wait_for(1h)) {
          }
          // Keeps the pass running for a while after its context ended, so that an end which did
          // not wait for it would find passReturned still false.
          std::this_thread::sleep_for(20ms);
          passReturned = true;
        },
        {.end = [&] {
          endAfterPass = passReturned.load();
          ++ends;
        }});
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
    clock.Advance(1s);
    ASSERT_TRUE(started.receive().has_value());
    cancel();
    // Must cover the end as well as the pass, since the count is read right after it.
    task.wait();
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(endAfterPass.load()) << "the end ran while a pass was still under way";
    task.stop();
    EXPECT_EQ(ends.load(), 1) << "stop() does not end it again";
  }
  {
    // Outside the inner block, because it is read after the task's destructor has run the end.
    std::atomic<int> ends{0};
    {
      // The clock is not advanced here, so the end comes once even for a task that never ran a
      // pass.
      PeriodicTask task(Context::Background(), kName, 1s, [](const Context&) {}, {.end = [&] { ++ends; }});
      EXPECT_EQ(ends.load(), 0);
    }
    EXPECT_EQ(ends.load(), 1) << "the destructor ends a task whose context never ended";
  }
}

}  // namespace
}  // namespace tarvo::core
