#include "corelib/core/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"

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
