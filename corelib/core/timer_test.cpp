#include "corelib/core/timer.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "testing/support/process_resources.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;

struct Tick {};
struct Fired {
  int n;
};
using Event = std::variant<Tick, Fired>;

TEST(Timer, PostsIntoAnInbox) {
  Channel<Event> inbox;
  Timer timer(10ms, [&] { inbox.send(Fired{1}); });
  auto ev = inbox.receive();
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ(std::get<Fired>(*ev).n, 1);
  EXPECT_FALSE(timer.stop()) << "it has fired";
}

TEST(Timer, StopAndResetCancelTheEarlierArming) {
  std::atomic<int> fired{0};
  Timer timer(1h, [&] { ++fired; });
  EXPECT_TRUE(timer.stop());
  EXPECT_FALSE(timer.stop());

  Channel<int> inbox;
  timer.reset(1h, [&] { inbox.send(1); });
  timer.reset(5ms, [&] { inbox.send(2); });
  EXPECT_EQ(inbox.receive().value(), 2);
  EXPECT_FALSE(inbox.try_receive().has_value());
  EXPECT_EQ(fired.load(), 0);
}

// Durations up to the largest one arm and advance without wrapping into
// the past: their moment holds at the clock's end.
TEST(Timer, TheLargestDurationsHoldAtTheClocksEnd) {
  ScopedManualClock clock;
  std::atomic<int> fired{0};
  Timer far(Timer::Clock::duration::max(), [&] { ++fired; });
  clock.Advance(24h);
  EXPECT_EQ(fired.load(), 0) << "armed for the clock's end, not for the past";
  Timer near(1h, [&] { fired += 10; });
  clock.Advance(Timer::Clock::duration::max());
  EXPECT_EQ(fired.load(), 11);
}

TEST(Timer, TimersFireInDeadlineOrder) {
  Channel<int> inbox;
  Timer late(30ms, [&] { inbox.send(3); });
  Timer early(5ms, [&] { inbox.send(1); });
  Timer middle(15ms, [&] { inbox.send(2); });
  EXPECT_EQ(inbox.receive().value(), 1);
  EXPECT_EQ(inbox.receive().value(), 2);
  EXPECT_EQ(inbox.receive().value(), 3);
}

TEST(Timer, DestroyingWaitsForACallbackInProgress) {
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  {
    Timer timer(0ms, [&] {
      inside = true;
      std::this_thread::sleep_for(20ms);
      finished = true;
    });
    while (!inside) {
      std::this_thread::yield();
    }
  }
  EXPECT_TRUE(finished.load());
}

// A timer with slack fires with whatever wakes the timer thread from its
// own moment on: never before that moment, and not on a wake of its own
// while another timer falls due within its slack.
TEST(Timer, ASlackTimerRidesOnTheNextWakeAndNeverFiresEarly) {
  using Clock = Timer::Clock;
  const auto start = Clock::now();
  Channel<std::pair<int, Clock::time_point>> fired;
  std::array<Timer, 3> riders;
  for (int i = 0; i < 3; ++i) {
    riders[static_cast<std::size_t>(i)].reset((i + 1) * 5ms, [&fired, i] { fired.send({i, Clock::now()}); }, 10s);
  }
  Timer exact(80ms, [&] { fired.send({9, Clock::now()}); });
  std::vector<int> order;
  for (int n = 0; n < 4; ++n) {
    auto [which, at] = fired.receive().value();
    order.push_back(which);
    if (which != 9) {
      EXPECT_GE(at - start, 80ms) << "timer " << which << " fired on a wake of its own";
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 9})) << "the riders run in the order of their own moments";

  // Alone, a slack timer still fires: at the latest when its slack ends.
  const auto alone = Clock::now();
  Timer lone;
  lone.reset(5ms, [&] { fired.send({1, Clock::now()}); }, 30ms);
  auto [which, at] = fired.receive().value();
  EXPECT_EQ(which, 1);
  EXPECT_GE(at - alone, 5ms);
}

// Arming timers whose slack reaches past the thread's next deadline does not
// wake the thread to re-read it, and they fire with that deadline: twenty
// of them cost the thread about one wake, not forty.
TEST(Timer, SlackTimersArmedBeforeTheNextDeadlineLeaveTheTimerThreadAsleep) {
  auto scheduler = [](std::string_view name) { return name == "scheduler"; };
  Channel<int> fired;
  Timer warm(0ms, [&] { fired.send(0); });  // the thread runs and waits
  ASSERT_EQ(fired.receive().value(), 0);
  // The riders only count, and the exact timer, due after them all, runs
  // last: nothing but the timers themselves wakes the thread.
  std::atomic<int> rode{0};
  Timer exact(300ms, [&] { fired.send(1); });
  std::this_thread::sleep_for(20ms);  // the thread sleeps until the exact deadline
  const long before = testing::VoluntarySwitches(scheduler);
  std::array<Timer, 20> riders;
  for (std::size_t i = 0; i < riders.size(); ++i) {
    riders[i].reset(std::chrono::milliseconds(1 + i), [&] { ++rode; }, 1s);
  }
  ASSERT_EQ(fired.receive().value(), 1);
  const long woken = testing::VoluntarySwitches(scheduler) - before;
  EXPECT_EQ(rode.load(), 20);
  EXPECT_LE(woken, 2) << "the timer thread woke " << woken << " times for one deadline and twenty riders";
}

// Under a manual clock slack means nothing: timers and tickers fire at their
// own moments, so tests step them exactly.
TEST(Timer, UnderAManualClockSlackIsIgnored) {
  ScopedManualClock clock;
  std::atomic<int> timer{0};
  std::atomic<int> ticks{0};
  Timer slack;
  slack.reset(1s, [&] { ++timer; }, 1h);
  Ticker ticker(2s, [&] { ++ticks; }, Ticker::Phase::kOwn, 1h);
  clock.Advance(999ms);
  EXPECT_EQ(timer.load(), 0);
  clock.Advance(1ms);
  EXPECT_EQ(timer.load(), 1);
  clock.Advance(5s);
  EXPECT_EQ(ticks.load(), 3) << "one tick every 2 s, at 2, 4 and 6 s";
}

TEST(Ticker, TicksUntilStopped) {
  ScopedManualClock clock;
  Channel<Event> inbox;
  Ticker ticker(2ms, [&] { inbox.try_send(Tick{}); });
  clock.Advance(1ms);
  EXPECT_EQ(inbox.size(), 0u) << "a tick before its period";
  clock.Advance(5ms);
  ASSERT_EQ(inbox.size(), 3u) << "one tick a period";
  for (int i = 0; i < 3; ++i) {
    auto ev = inbox.try_receive();
    ASSERT_TRUE(ev.has_value());
    EXPECT_TRUE(std::holds_alternative<Tick>(*ev));
  }
  ticker.stop();
  clock.Advance(10ms);
  EXPECT_EQ(inbox.size(), 0u) << "no tick after stop";
}

}  // namespace
}  // namespace tarvo::core
