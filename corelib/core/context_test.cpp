/*
 * Exercises contexts through their public interface: how an end and its reason travel down the
 * tree, how waits and callbacks react, and how values are looked up. Most tests build a small
 * family of contexts, end one member and check the others. Those that depend on time use short
 * real delays, and one repeats its steps under a manual clock. Where another thread does the work,
 * results are polled or read after it has finished.
 */
#include "corelib/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "corelib/core/manual_clock.h"
#include "corelib/core/task.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  const Context bg;
  EXPECT_FALSE(bg.done());
  EXPECT_TRUE(bg.status().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(bg.wait_for(1ms));
}

TEST(Context, CancelEndsTheContextAndEveryDescendant) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, unused] = WithTimeout(child, 1h);
  auto [sibling, cancel_sibling] = WithCancel(parent);

  cancel_child();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done()) << "cancelling a child leaves the parent alone";
  EXPECT_FALSE(sibling.done());
  ASSERT_FALSE(grandchild.status().has_value());
  // The hour has not passed, so this reason can only have come down from the cancelled child.
  EXPECT_TRUE(grandchild.status().error().is(ErrCanceled));
  EXPECT_EQ(grandchild.status().error().what(), "context canceled");

  cancel_parent();
  EXPECT_TRUE(sibling.done());
  cancel_parent();  // a second call does nothing
  EXPECT_TRUE(parent.status().error().is(ErrCanceled));
}

TEST(Context, ChildOfAnEndedContextStartsEnded) {
  auto [parent, cancel] = WithCancel(Context());
  cancel();
  // The parent's stop was requested earlier, so linking the child to it runs the link's callback
  // inside WithCancel.
  auto [child, unused] = WithCancel(parent);
  EXPECT_TRUE(child.done());
}

TEST(Context, DeadlineEndsTheContextAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context(), 30ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  std::atomic<bool> called{false};
  auto cb = ctx.on_cancel([&] { called = true; });
  // This wait has no timeout of its own: it returns because the scheduler's timer requests stop on
  // the context.
  ctx.wait();  // returns once the deadline fires
  EXPECT_TRUE(ctx.done());
  // The timer's thread runs the callbacks after it has ended the context,
  // so a waiter can wake before they have run.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return called.load(); }))
      << "callbacks run when the deadline passes, not only on cancel";
  EXPECT_TRUE(ctx.status().error().is(ErrDeadlineExceeded));
  EXPECT_EQ(ctx.status().error().what(), "context deadline exceeded");
}

TEST(Context, DeadlinePassesToChildrenAndTheEarlierOneWins) {
  auto [outer, c1] = WithTimeout(Context(), 20ms);
  // One hour lies beyond the outer 20ms, so the inner context keeps the outer deadline and
  // schedules no timer. It ends when the outer one does.
  auto [inner, c2] = WithTimeout(outer, 1h);
  EXPECT_EQ(inner.deadline(), outer.deadline()) << "a later deadline does not extend the parent's";
  inner.wait();
  EXPECT_TRUE(inner.status().error().is(ErrDeadlineExceeded)) << "the parent's reason is inherited";

  // A deadline already behind the clock ends the context inside WithDeadline, without a timer, so
  // done() holds straight away.
  auto [past, c3] = WithDeadline(Context(), Context::Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(past.status().error().is(ErrDeadlineExceeded));
}

TEST(Context, WaitForReturnsEarlyWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context());
  // The thread gets its own copy of the cancel function, and the jthread joins when the test's
  // scope closes.
  std::jthread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  const auto start = Context::Clock::now();
  EXPECT_FALSE(ctx.wait_for(1h));
  // The bound is the full hour rather than something near 20ms, so a slow machine does not fail
  // the test.
  EXPECT_LT(Context::Clock::now() - start, 1h);
  EXPECT_FALSE(ctx.wait_for(1h)) << "an ended context does not wait at all";
}

// The longest timeout and wait hold at the clock's last moment: a sum that
// overflowed would lie in the past and end them at once.
TEST(Context, TheLongestTimeoutAndWaitLastUntilCancelled) {
  constexpr auto kLongest = Context::Clock::duration::max();
  for (const bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual clock" : "real clock");
    // Declared ahead of the contexts and the waiter, so the manual clock is still installed while
    // they are destroyed.
    std::optional<ScopedManualClock> clock;
    if (manual) {
      clock.emplace();
    }
    auto [timed, stopTimed] = WithTimeout(Context(), kLongest);
    EXPECT_FALSE(timed.done());
    EXPECT_EQ(timed.deadline(), Context::Clock::time_point::max());
    auto [ctx, cancel] = WithCancel(timed);
    // Stays at -1 while the wait is running; then 1 means that the whole time passed and 0 that
    // the context ended first.
    std::atomic<int> waited{-1};
    std::jthread waiter([&, ctx = ctx] { waited = ctx.wait_for(kLongest) ? 1 : 0; });
    if (clock) {
      // A year of manual time is still short of the clock's last moment, so neither the deadline
      // nor the wait may fire.
      clock->Advance(24h * 365);
    }
    // Polls for 100ms in the hope of seeing nothing: a wait that had overflowed into the past
    // would have stored a result by then.
    EXPECT_FALSE(tarvo::testing::Eventually([&] { return waited.load() != -1; }, 100ms)) << "the wait ended by itself";
    EXPECT_FALSE(timed.done());
    cancel();
    waiter.join();
    EXPECT_EQ(waited.load(), 0) << "a cancelled wait reports that the time did not pass";
    stopTimed();
  }
}

TEST(Context, OnCancelRunsAtOnceWhenAlreadyEndedAndNotAfterUnregistering) {
  auto [ctx, cancel] = WithCancel(Context());
  // A plain int is enough, since cancel() and the late registration both run callbacks on this
  // thread.
  int calls = 0;
  {
    auto cb = ctx.on_cancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0) << "a dropped callback handle unregisters the callback";
  auto late = ctx.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 1);
}

TEST(Context, ACallbackMayDropTheLastReferenceToTheContextItEnds) {
  // A component destroyed by its own context's end: the callback releases the
  // only handle on the child (and on a grandchild under it) while the child's
  // cancellation is still running its callbacks.
  auto [parent, cancel_parent] = WithCancel(Context());
  struct Owner {
    std::optional<Context> child;
    std::optional<Context> grandchild;
    CancelCallback on_end;
  };
  auto owner = std::make_unique<Owner>();
  {
    auto [child, unused] = WithCancel(parent);
    auto [grandchild, unused2] = WithCancel(child);
    owner->child = child;
    owner->grandchild = grandchild;
  }
  int ended = 0;
  owner->on_end = owner->grandchild->on_cancel([&] {
    ++ended;
    owner->child.reset();
    owner->grandchild.reset();
  });
  auto later = parent.on_cancel([&] { ++ended; });
  // The stop runs from parent to child to grandchild, whose callback drops both contexts while the
  // two outer cancellations are still on the stack. The references locked by the parent links keep
  // the nodes alive until each call has returned.
  cancel_parent();
  EXPECT_EQ(ended, 2) << "the parent's other callbacks still run";
  EXPECT_TRUE(parent.done());
}

struct Tenant {
  std::string callsign;
};
struct Other {
  int n = 0;
};

TEST(Context, ValuesAreFoundInTheContextOrItsParents) {
  const Context root;
  auto with_tenant = WithValue(root, std::make_shared<Tenant>(Tenant{"rover-1"}));
  auto [child, cancel] = WithCancel(with_tenant);
  auto with_other = WithValue(child, std::make_shared<Other>(Other{7}));
  // The chain from here is rover-2, then 7, then rover-1. A lookup from with_other starts one node
  // further along and so still finds rover-1.
  auto shadow = WithValue(with_other, std::make_shared<Tenant>(Tenant{"rover-2"}));

  EXPECT_EQ(root.value<Tenant>(), nullptr);
  ASSERT_NE(with_other.value<Tenant>(), nullptr);
  EXPECT_EQ(with_other.value<Tenant>()->callsign, "rover-1");
  EXPECT_EQ(with_other.value<Other>()->n, 7);
  EXPECT_EQ(shadow.value<Tenant>()->callsign, "rover-2") << "the nearest value wins";
  EXPECT_EQ(with_tenant.value<Other>(), nullptr) << "a parent never sees a child's values";

  cancel();
  // WithValue adds no cancel node, so shadow shares the one that belongs to child and ends with
  // it.
  EXPECT_TRUE(shadow.done()) << "value contexts end with their parent";
}

TEST(Context, ManyThreadsCancellingAndDerivingAtOnceIsSafe) {
  auto [root, cancel] = WithCancel(Context());
  std::atomic<int> ended{0};
  {
    TaskGroup group;
    for (int t = 0; t < 8; ++t) {
      group.spawn([&, root = root](const Context&) {
        for (int i = 0; i < 200; ++i) {
          // Timeouts cycle through 0, 50, 100, 150 and 200 microseconds, so deadlines fall before,
          // around and after the 100us wait below. Zero has already passed on creation. As 5 and 3
          // share no factor, each timeout also meets the explicit cancel within 15 rounds.
          auto [c, cc] = WithTimeout(root, std::chrono::microseconds(50 * (i % 5)));
          auto cb = c.on_cancel([] {});
          if (i % 3 == 0) {
            cc();
          }
          c.wait_for(100us);
        }
        // Holds each task here until the root is cancelled, so a task that misses the wakeup would
        // never be counted.
        root.wait();
        ended.fetch_add(1);
      });
    }
    std::this_thread::sleep_for(20ms);
    cancel();
  }
  EXPECT_EQ(ended.load(), 8);
}

}  // namespace
}  // namespace tarvo::core
