#include "internal/shared/service-stream/watchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "corelib/core/manual_clock.h"
#include "corelib/core/scheduler.h"

namespace tarvo::service_stream {
namespace {

using namespace std::chrono_literals;
using core::Scheduler;

// The watchdog strikes a whole limit after the last message heard (after
// its arming when none was), once; messages heard meanwhile put it off
// without arming the timer again for each of them, and a stopped one never
// strikes.
TEST(Watchdog, StrikesOneLimitAfterTheLastMessageAndMessagesArmNothing) {
  ScopedManualClock clock;
  std::atomic<int> strikes{0};
  Watchdog watchdog(10s);
  watchdog.Heard();  // before the start (a message read before the loop began)
  clock.Advance(3s);
  const auto armed = Watchdog::Clock::now();
  watchdog.Start([&] { ++strikes; });  // counts from here
  for (int i = 0; i < 4; ++i) {
    clock.Advance(2s);
    watchdog.Heard();  // the last at 8 s
  }
  EXPECT_EQ(Scheduler::Instance().scheduled_at(armed + 10s), 1U) << "still the one arming";
  EXPECT_EQ(Scheduler::Instance().scheduled_at(armed + 18s), 0U) << "no arming per message";
  clock.Advance(2s);  // 10 s: due, and re-armed to 18 s
  EXPECT_EQ(strikes.load(), 0);
  EXPECT_EQ(Scheduler::Instance().scheduled_at(armed + 18s), 1U);
  clock.Advance(7999ms);
  EXPECT_EQ(strikes.load(), 0);
  clock.Advance(1ms);
  EXPECT_EQ(strikes.load(), 1) << "10 s after the last message";
  clock.Advance(30s);
  EXPECT_EQ(strikes.load(), 1) << "once";

  Watchdog silent(10s);
  silent.Start([&] { ++strikes; });
  clock.Advance(10s);
  EXPECT_EQ(strikes.load(), 2) << "nothing heard: 10 s after the arming";

  // A strike the loop reaches only after it has handled a message since
  // (it was busy) is stale: Confirm says so and arms it again.
  std::atomic<int> posted{0};
  Watchdog busy(10s);
  busy.Start([&] { ++posted; });
  clock.Advance(10s);
  ASSERT_EQ(posted.load(), 1);
  busy.Heard();  // the loop handled a message that waited
  EXPECT_FALSE(busy.Confirm());
  clock.Advance(9s);
  EXPECT_EQ(posted.load(), 1);
  clock.Advance(1s);
  ASSERT_EQ(posted.load(), 2);
  EXPECT_TRUE(busy.Confirm()) << "10 s after that message";

  Watchdog stopped(10s);
  stopped.Start([&] { ++strikes; });
  clock.Advance(5s);
  stopped.Heard();
  stopped.Stop();
  clock.Advance(30s);
  EXPECT_EQ(strikes.load(), 2) << "a stopped watchdog never strikes";
}

// Off the shared phase, the watchdog's re-armings fall on the process's
// shared 1 s moments (where the 1 s tickers wake the timer thread anyway),
// and only its strike on a moment of its own, exactly one limit after the
// last message.
TEST(Watchdog, ReArmsOnTheSharedPhaseAndStrikesOnTime) {
  ScopedManualClock clock;
  const auto origin = Watchdog::Clock::now();  // where a manual clock's phases start
  std::atomic<int> strikes{0};
  clock.Advance(500ms);
  Watchdog watchdog(10s);
  watchdog.Start([&] { ++strikes; });
  EXPECT_EQ(Scheduler::Instance().scheduled_at(origin + 10s), 1U) << "the shared moment before 10.5 s";
  clock.Advance(3200ms);
  watchdog.Heard();  // at 3.7 s
  clock.Advance(6300ms);  // 10 s
  EXPECT_EQ(strikes.load(), 0);
  EXPECT_EQ(Scheduler::Instance().scheduled_at(origin + 13s), 1U) << "the shared moment before 13.7 s";
  clock.Advance(3699ms);
  EXPECT_EQ(strikes.load(), 0);
  clock.Advance(1ms);
  EXPECT_EQ(strikes.load(), 1) << "10 s after the last message, to the millisecond";
}

}  // namespace
}  // namespace tarvo::service_stream
