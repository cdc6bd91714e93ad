#include "corelib/core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/context.h"
#include "corelib/core/manual_clock.h"
#include "corelib/core/mutex.h"
#include "corelib/core/scheduler.h"
#include "corelib/core/thread_annotations.h"
#include "corelib/core/timer.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

// What fired, and what the clock read when it did. Written by timer callbacks
// on the scheduler thread, read by the test after Advance has returned.
struct Firings {
  core::Mutex mu;
  std::vector<std::pair<std::string, SteadyClock::time_point>> seen TARVO_GUARDED_BY(mu);
  std::function<void()> record(std::string name) {
    return [this, name] {
      core::MutexLock lock(mu);
      seen.emplace_back(name, SteadyClock::now());
    };
  }
  std::vector<std::string> names() {
    core::MutexLock lock(mu);
    std::vector<std::string> out;
    for (const auto& s : seen) out.push_back(s.first);
    return out;
  }
};

TEST(ManualClock, TimeStandsStillUntilAdvancedAndBothClocksMoveTogether) {
  ScopedManualClock clock;
  const auto steady = SteadyClock::now();
  const auto wall = WallClock::now();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(SteadyClock::now(), steady);
  EXPECT_EQ(WallClock::now(), wall);

  clock.Advance(90min);
  EXPECT_EQ(SteadyClock::now() - steady, 90min);
  EXPECT_EQ(WallClock::now() - wall, 90min);
  clock.Advance(-5s);  // time never goes back
  clock.Advance(0s);
  EXPECT_EQ(SteadyClock::now() - steady, 90min);

  // A jump of the wall clock leaves steady time alone, either way, and later
  // advances move both again.
  clock.JumpWallClock(-1h);
  EXPECT_EQ(WallClock::now() - wall, 30min);
  EXPECT_EQ(SteadyClock::now() - steady, 90min);
  clock.JumpWallClock(2h);
  clock.Advance(1s);
  EXPECT_EQ(WallClock::now() - wall, 150min + 1s);
  EXPECT_EQ(SteadyClock::now() - steady, 90min + 1s);
}

TEST(ManualClock, StartsAtTheRealTimeAndTheRealClockIsBackAfterItsScope) {
  std::chrono::steady_clock::time_point manual_end;
  {
    const auto real_before = std::chrono::steady_clock::now();
    const auto wall_before = std::chrono::system_clock::now();
    ScopedManualClock clock;
    EXPECT_TRUE(ManualClockInstalled());
    EXPECT_GE(SteadyClock::now(), real_before);
    EXPECT_LE(SteadyClock::now(), std::chrono::steady_clock::now());
    EXPECT_GE(WallClock::now(), wall_before);
    EXPECT_LE(WallClock::now() - wall_before, 1min);
    clock.Advance(24h);
    manual_end = SteadyClock::now();
  }
  EXPECT_FALSE(ManualClockInstalled());
  const auto real = std::chrono::steady_clock::now();
  const auto read = SteadyClock::now();
  EXPECT_LT(read, manual_end) << "the day advanced is gone";
  EXPECT_GE(read, real);
  EXPECT_LE(read - real, 1min);
  EXPECT_LE(WallClock::now() - std::chrono::system_clock::now(), 1min);

  // And the scheduler waits on real time again.
  Channel<int> fired;
  Timer timer(1ms, [&] { fired.send(1); });
  auto [ctx, cancel] = WithTimeout(Context(), 30s);
  EXPECT_EQ(fired.receive(ctx), std::optional<int>(1));
}

TEST(ManualClock, AdvanceFiresWhatIsDueInTimeOrderAndReturnsAfterIt) {
  ScopedManualClock clock;
  const auto start = SteadyClock::now();
  Firings f;
  Timer c(30s, f.record("c"));
  Timer a1(10s, f.record("a1"));
  Timer later(2min, f.record("later"));
  Timer b(20s, f.record("b"));
  Timer a2(10s, f.record("a2"));  // same moment as a1, made after it
  Timer a3(10s, f.record("a3"));

  clock.Advance(9s);
  EXPECT_TRUE(f.names().empty());
  clock.Advance(51s);
  // No waiting here: Advance returns only once the callbacks have run.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"a1", "a2", "a3", "b", "c"}));
  core::MutexLock lock(f.mu);
  ASSERT_EQ(f.seen.size(), 5u);
  EXPECT_EQ(f.seen[0].second - start, 10s) << "a callback sees its own due time";
  EXPECT_EQ(f.seen[3].second - start, 20s);
  EXPECT_EQ(f.seen[4].second - start, 30s);
  EXPECT_EQ(SteadyClock::now() - start, 60s);
  EXPECT_TRUE(later.stop()) << "not due yet";
}

TEST(ManualClock, TimersArmedByACallbackWithinTheSpanFireInTheSameAdvance) {
  ScopedManualClock clock;
  const auto start = SteadyClock::now();
  Firings f;
  Timer second;
  Timer outside(15s, f.record("outside"));
  Timer first(5s, [&] {
    f.record("first")();
    second.reset(7s, f.record("second"));  // due at 12 s
  });
  clock.Advance(20s);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"first", "second", "outside"}));
  core::MutexLock lock(f.mu);
  EXPECT_EQ(f.seen[1].second - start, 12s);
}

TEST(ManualClock, StoppedTimersDoNotFire) {
  ScopedManualClock clock;
  Firings f;
  Timer kept(10s, f.record("kept"));
  Timer stopped(10s, f.record("stopped"));
  Timer reset(10s, f.record("before reset"));
  EXPECT_TRUE(stopped.stop());
  reset.reset(30s, f.record("after reset"));
  clock.Advance(10s);
  EXPECT_EQ(f.names(), std::vector<std::string>{"kept"});
  clock.Advance(20s);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"kept", "after reset"}));
}

// A ticker advanced by many periods at once ticks once per period, each tick
// at its own due time; none is skipped, none comes early.
TEST(ManualClock, TickerTicksOncePerElapsedPeriod) {
  ScopedManualClock clock;
  const auto start = SteadyClock::now();
  Firings f;
  Ticker ticker(10s, f.record("tick"));
  clock.Advance(9s);
  EXPECT_TRUE(f.names().empty());
  clock.Advance(46s);  // 55 s: ticks at 10, 20, 30, 40, 50
  {
    core::MutexLock lock(f.mu);
    ASSERT_EQ(f.seen.size(), 5u);
    for (std::size_t i = 0; i < f.seen.size(); ++i) {
      EXPECT_EQ(f.seen[i].second - start, 10s * static_cast<int>(i + 1)) << i;
    }
  }
  clock.Advance(5s);
  EXPECT_EQ(f.names().size(), 6u) << "the sixth at 60 s, where its period ends";
  ticker.stop();
  clock.Advance(1h);
  EXPECT_EQ(f.names().size(), 6u) << "nothing after stop";
}

// A restart counts the period again from its own moment: the tick armed
// before it never comes, and ticks follow one period apart from the restart.
// A restart from the ticker's own callback does not wait for itself.
TEST(ManualClock, TickerRestartCountsThePeriodFromNow) {
  ScopedManualClock clock;
  const auto start = SteadyClock::now();
  Firings f;
  Ticker ticker(10s, f.record("tick"));
  clock.Advance(6s);
  ticker.restart();
  clock.Advance(9s);  // 15 s: the tick of 10 s is gone
  EXPECT_TRUE(f.names().empty());
  clock.Advance(11s);  // 26 s: ticks at 16 and 26
  {
    core::MutexLock lock(f.mu);
    ASSERT_EQ(f.seen.size(), 2u);
    EXPECT_EQ(f.seen[0].second - start, 16s);
    EXPECT_EQ(f.seen[1].second - start, 26s);
  }
  ticker.stop();
  ticker.restart();
  clock.Advance(1h);
  EXPECT_EQ(f.names().size(), 2u) << "a restart after stop arms nothing";

  // Restarted from its own tick: the tick's own re-arming is dropped, so one
  // tick a period follows, not two.
  std::atomic<int> own{0};
  Ticker* self = nullptr;
  Ticker restarting(10s, [&] {
    if (++own == 1) {
      self->restart();
    }
  });
  self = &restarting;
  clock.Advance(10s);
  ASSERT_EQ(own.load(), 1);
  clock.Advance(9s);
  EXPECT_EQ(own.load(), 1);
  clock.Advance(1s);
  EXPECT_EQ(own.load(), 2);
  clock.Advance(10s);
  EXPECT_EQ(own.load(), 3);
}

// The shared phase of a period: the first of its moments, one period apart
// from the clock's origin, strictly after the given time.
TEST(ManualClock, SharedPhaseMomentsLieWholePeriodsFromTheInstallation) {
  ScopedManualClock clock;
  const auto origin = SteadyClock::now();
  struct Case {
    SteadyClock::duration period, after, due;
  };
  const Case cases[] = {
      {1s, 0s, 1s},          {1s, 300ms, 1s},    {1s, 999ms, 1s},        {1s, 1s, 2s},
      {5s, 7s, 10s},         {250ms, 1s, 1250ms}, {1s, -300ms, 0s},        {1s, -1s, 0s},
      {1s, -1500ms, -1s},    {3s, 1h, 1h + 3s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scheduler::Instance().shared_due(c.period, origin + c.after) - origin, c.due)
        << "period " << c.period.count() << " after " << c.after.count();
  }
  clock.Advance(1h + 500ms);
  EXPECT_EQ(Scheduler::Instance().shared_due(1s, SteadyClock::now()) - origin, 1h + 1s) << "advancing keeps the origin";
}

// Under the real clock the phases count from their first use: that timer
// falls due one period later, and every later one whole periods from it.
TEST(ManualClock, SharedPhaseOfTheRealClockCountsFromItsFirstUse) {
  const auto now = SteadyClock::now();
  const auto first = Scheduler::Instance().shared_due(1s, now);
  EXPECT_GT(first, now);
  EXPECT_LE(first, now + 1s);
  for (const auto later : {SteadyClock::duration(300ms), SteadyClock::duration(2700ms)}) {
    const auto due = Scheduler::Instance().shared_due(1s, now + later);
    EXPECT_GT(due, now + later);
    EXPECT_LE(due, now + later + 1s);
    EXPECT_EQ((due - first) % 1s, SteadyClock::duration::zero());
  }
  {
    // A manual clock has its own origin, and the real clock a new one after it.
    ScopedManualClock clock;
    const auto installed = SteadyClock::now();
    EXPECT_EQ(Scheduler::Instance().shared_due(1s, installed), installed + 1s);
  }
  const auto again = SteadyClock::now() + 123ms;
  EXPECT_EQ(Scheduler::Instance().shared_due(1s, again), again + 1s) << "the first use after the manual clock";
}

// Tickers of one period with a shared phase tick together, whenever each was
// started, and stay one period apart; an own phase counts from its start.
TEST(ManualClock, SharedPhaseTickersTickTogetherOnePeriodApart) {
  ScopedManualClock clock;
  const auto start = SteadyClock::now();
  Firings f;
  Ticker first(1s, f.record("first"), Ticker::Phase::kShared);
  clock.Advance(300ms);
  Ticker second(1s, f.record("second"), Ticker::Phase::kShared);
  Ticker own(1s, f.record("own"));
  Ticker five(5s, f.record("five"), Ticker::Phase::kShared);
  clock.Advance(700ms);  // 1 s
  EXPECT_EQ(f.names(), (std::vector<std::string>{"first", "second"})) << "both at the shared moment";
  clock.Advance(4s);  // 5 s
  second.stop();
  clock.Advance(2s);  // 7 s
  core::MutexLock lock(f.mu);
  std::map<std::string, std::vector<SteadyClock::duration>> at;
  for (const auto& [name, when] : f.seen) {
    at[name].push_back(when - start);
  }
  EXPECT_EQ(at["first"], (std::vector<SteadyClock::duration>{1s, 2s, 3s, 4s, 5s, 6s, 7s}));
  EXPECT_EQ(at["second"], (std::vector<SteadyClock::duration>{1s, 2s, 3s, 4s, 5s}));
  EXPECT_EQ(at["own"], (std::vector<SteadyClock::duration>{1300ms, 2300ms, 3300ms, 4300ms, 5300ms, 6300ms}));
  EXPECT_EQ(at["five"], (std::vector<SteadyClock::duration>{5s})) << "a longer period shares the shorter's moments";
}

// A shared-phase ticker started with the manual clock ticks exactly as an own
// one: once per period from its start, and not before.
TEST(ManualClock, SharedPhaseTickerStartedWithTheClockTicksAfterOnePeriod) {
  ScopedManualClock clock;
  Firings f;
  Ticker ticker(2s, f.record("tick"), Ticker::Phase::kShared);
  clock.Advance(1999ms);
  EXPECT_TRUE(f.names().empty());
  clock.Advance(1ms);
  EXPECT_EQ(f.names().size(), 1u);
}

TEST(ManualClock, DeadlinesEndContextsAtTheirMoment) {
  ScopedManualClock clock;
  auto [parent, cancel_parent] = WithTimeout(Context(), 10s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);  // the parent's is earlier
  auto [other, cancel_other] = WithDeadline(Context(), SteadyClock::now() + 30s);
  auto [past, cancel_past] = WithTimeout(Context(), -1s);
  EXPECT_TRUE(past.done()) << "a deadline already passed ends the context at once";

  clock.Advance(10s - 1ns);
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(child.done());
  clock.Advance(1ns);
  EXPECT_TRUE(parent.done()) << "over exactly at the deadline";
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.status().error().is(ErrDeadlineExceeded));
  EXPECT_FALSE(other.done());
  clock.Advance(20s);
  EXPECT_TRUE(other.done());
}

TEST(ManualClock, WaitForArmedSeesALoopsNextWaitBeforeTheClockMoves) {
  ScopedManualClock clock;
  // A loop that acts, then waits a minute from the moment it finished: a
  // test that moved the clock before the wait was armed would lose the move.
  std::atomic<int> passes{0};
  auto [ctx, stop] = WithCancel(Context());
  std::jthread loop([&passes, c = ctx] {
    do {
      ++passes;
    } while (c.wait_for(60s));
  });
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 60s));
  EXPECT_EQ(passes.load(), 1);
  EXPECT_FALSE(clock.WaitForArmed(clock.steady_now() + 59s, 20ms)) << "no one waits for that moment";
  clock.Advance(60s);
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 60s));
  EXPECT_EQ(passes.load(), 2);
  stop();
  loop.join();
  EXPECT_FALSE(clock.WaitForArmed(clock.steady_now() + 60s, 20ms)) << "an ended wait is no longer armed";
}

TEST(ManualClock, WaitsOnOtherThreadsFollowManualTime) {
  ScopedManualClock clock;
  const auto start = SteadyClock::now();

  // A receive blocked on a context with a deadline wakes when the deadline
  // is advanced past, not before.
  Channel<int> inbox;
  auto [recv_ctx, cancel_recv] = WithTimeout(Context(), 30s);
  std::optional<int> received = 7;
  std::atomic<bool> receive_returned{false};
  std::jthread receiver([&, ctx = recv_ctx] {
    received = inbox.receive(ctx);
    receive_returned = true;
  });

  // wait_until: true when the moment passed with the context live, false as
  // soon as the context ends.
  std::atomic<int> waited{-1};
  std::jthread waiter([&] { waited = Context().wait_until(start + 1h) ? 1 : 0; });
  auto [cut_ctx, cut] = WithCancel(Context());
  std::atomic<int> cut_short{-1};
  std::jthread cut_waiter([&, ctx = cut_ctx] { cut_short = ctx.wait_until(start + 2h) ? 1 : 0; });

  clock.Advance(29s);
  EXPECT_FALSE(receive_returned.load());
  clock.Advance(1s);
  receiver.join();
  EXPECT_EQ(received, std::nullopt);
  EXPECT_TRUE(recv_ctx.status().error().is(ErrDeadlineExceeded));

  clock.Advance(30min);
  EXPECT_EQ(waited.load(), -1);
  clock.Advance(30min);
  waiter.join();
  EXPECT_EQ(waited.load(), 1);

  cut();
  cut_waiter.join();
  EXPECT_EQ(cut_short.load(), 0);
}

}  // namespace
}  // namespace tarvo::core
