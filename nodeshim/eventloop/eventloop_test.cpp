/*
 * Checks the event loop from both sides: scripts that call the timer functions, and host code that
 * posts timers and jobs. Foreground tests go through RunScript, which relies on Run returning once
 * no timer holds the loop, and then read the script's `out`. Background tests call Start, poll
 * with Eventually until the loop has got far enough, and call Stop before they judge the result.
 * State written by background callbacks is atomic or guarded by a mutex, because the test body
 * reads it from another thread.
 */
#include "nodeshim/eventloop/eventloop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "corelib/core/mutex.h"
#include "nodeshim/vm/vm_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::eventloop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vm::HostValue;
using namespace std::chrono_literals;

// Runs the script in the foreground loop; gives the value of `out` after the
// loop has ended.
HostValue RunScript(EventLoop& loop, const std::string& source) {
  // The script must declare `out` as a global, since the result of Get is dereferenced without a
  // check; `var out;` is enough.
  HostValue out;
  loop.Run([&](vm::Runtime& rt) {
    auto p = rt.Compile("script.js", source, false);
    // A failed ASSERT returns from this lambda only, so Run still ends and the calling test goes
    // on with whatever `out` holds.
    ASSERT_TRUE(p) << p.error().what();
    auto v = rt.Run(*p);
    ASSERT_TRUE(v) << v.error().what();
  });
  // The value is read inside Do, after Run has returned, so changes made to `out` by the last
  // timer are included.
  loop.Vm().Do([&] { out = *loop.Vm().Global().Get("out"); });
  return out;
}

// The script's own push must come first although several timers are due at once: no callback may
// run before the script has finished. A negative and a missing delay both count as "as soon as
// possible".
TEST(EventLoopTest, TimersRunAfterTheScriptInOrderWithTheirArguments) {
  auto loop = EventLoop::New({WithoutConsole()});
  HostValue got = RunScript(*loop,
                            "var out = [];"
                            "setTimeout(function (a, b) { out.push('t1:' + a + b); }, 0, 'x', 'y');"
                            "setTimeout(function () { out.push('neg'); }, -5);"
                            "setTimeout(function () { out.push('later'); }, 20);"
                            "setTimeout(function () { out.push('nodelay'); });"
                            "setTimeout(function () { throw new Error('ignored'); });"
                            "out.push('script');");
  ASSERT_EQ(got.kind(), HostValue::Kind::kList);
  const auto& l = got.list();
  // Five entries from six pushes or throws: the callback that throws adds nothing, and its
  // exception must neither end the loop nor keep the remaining timers from running.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_EQ(l[0], HostValue("script"));
  EXPECT_EQ(l[4], HostValue("later"));
  // These three fall due almost together, so their order among themselves is left open; only the
  // 20 ms timer must come last.
  EXPECT_THAT((vm::HostList{l[1], l[2], l[3]}),
              ::testing::UnorderedElementsAre(HostValue("t1:xy"), HostValue("neg"), HostValue("nodelay")));
}

// Covers arguments that are not functions, clearing nothing, and clearing a timer from inside its
// own callback. A null, undefined or absent handle is ignored, while a number such as 5 raises a
// TypeError. The interval clears itself twice in its first run and must still report exactly
// "interval 1".
TEST(EventLoopTest, ScriptFunctionsEdgeCases) {
  auto loop = EventLoop::New({WithoutConsole()});
  HostValue got = RunScript(*loop,
                            "var out = [typeof setTimeout('not a function', 1), typeof setInterval(3)];"
                            "clearTimeout(null); clearTimeout(undefined); clearInterval();"
                            "try { clearTimeout(5) } catch (e) { out.push(e.name) }"
                            "var t = setTimeout(function () { out.push('self'); clearTimeout(t); }, 1);"
                            "var n = 0; var i = setInterval(function () {"
                            "  n++; clearInterval(i); out.push('interval ' + n); clearInterval(i); }, 1);"
                            "clearTimeout(setTimeout(function () { out.push('cleared'); }, 1));");
  // The list must match in full, so an entry "cleared" from the cancelled timer would fail the
  // test too.
  EXPECT_THAT(got.list(), ::testing::UnorderedElementsAre(HostValue("undefined"), HostValue("undefined"),
                                                          HostValue("TypeError"), HostValue("self"),
                                                          HostValue("interval 1")));
}

TEST(EventLoopTest, AClearedTimerDoesNotHoldTheForegroundLoop) {
  auto loop = EventLoop::New({WithoutConsole()});
  const auto start = std::chrono::steady_clock::now();
  RunScript(*loop, "var out = 1; clearTimeout(setTimeout(function () {}, 2000));");
  // If the cleared timer still held the loop, Run would take at least its 2000 ms; the 1500 ms
  // limit tells the two cases apart and leaves room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(loop->PendingJobs(), 0);
}

// Each timer is reported twice, once when added and once when it is gone, whether it ran out (the
// timeout) or was cleared (the interval). The vector has no lock because it is read only after the
// foreground run has ended.
TEST(EventLoopTest, CallbacksAreToldOfEveryTimerAndInterval) {
  auto loop = EventLoop::New({WithoutConsole()});
  std::vector<std::string> told;
  ASSERT_TRUE(loop->AddTimeoutCallback([&](vm::Runtime&, bool added) { told.push_back(added ? "t+" : "t-"); }));
  ASSERT_TRUE(loop->AddIntervalCallback([&](vm::Runtime&, bool added) { told.push_back(added ? "i+" : "i-"); }));
  EXPECT_EQ(loop->AddTimeoutCallback(nullptr).error().what(), "must provide a non-nil callback");
  EXPECT_EQ(loop->AddIntervalCallback(nullptr).error().what(), "must provide a non-nil callback");
  RunScript(*loop, "var out; setTimeout(function () {}, 1);"
                   "var i = setInterval(function () { clearInterval(i); }, 1);");
  EXPECT_THAT(told, ::testing::UnorderedElementsAre("t+", "t-", "i+", "i-"));
  // The script sets the timeout before the interval, so "t+" is the one entry whose place is
  // certain; the rest depends on which timer fires first.
  EXPECT_EQ(told.front(), "t+");
}

TEST(EventLoopTest, StopClearsPendingTimersAndIntervalsWithCallbacks) {
  auto loop = EventLoop::New({WithoutConsole()});
  std::atomic<int> timeouts_false = 0;
  std::atomic<int> intervals_false = 0;
  ASSERT_TRUE(loop->AddTimeoutCallback([&](vm::Runtime&, bool added) { timeouts_false += added ? 0 : 1; }));
  ASSERT_TRUE(loop->AddIntervalCallback([&](vm::Runtime&, bool added) { intervals_false += added ? 0 : 1; }));
  std::atomic<int> ran = 0;
  loop->Start();
  // The 300 ms delays are long enough that Stop is expected well before the first deadline, so the
  // timers are still pending when it is called.
  loop->SetTimeout([&](vm::Runtime&) { ++ran; }, 300ms);
  loop->SetTimeout([&](vm::Runtime&) { ++ran; }, 300ms);
  loop->SetInterval([&](vm::Runtime&) { ++ran; }, 300ms);
  std::atomic<bool> posted = false;
  // This job is a marker: once it has run, the loop thread is known to be up and working on what
  // was posted.
  loop->RunOnLoop([&](vm::Runtime&) { posted = true; });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return posted.load(); }));
  loop->Stop();
  // The counts are read without waiting, so Stop must have made all removal callbacks by the time
  // it returns: two timeouts and one interval.
  EXPECT_EQ(timeouts_false, 2);
  EXPECT_EQ(intervals_false, 1);
  std::this_thread::sleep_for(400ms);  // past every deadline: nothing may run
  EXPECT_EQ(ran, 0);
}

TEST(EventLoopTest, HostTimersAndJobsRunInTheBackground) {
  auto loop = EventLoop::New({WithoutConsole()});
  loop->Start();
  std::atomic<int> fired = 0;
  std::atomic<int> ticks = 0;
  loop->SetTimeout([&](vm::Runtime&) { ++fired; }, 1ms);
  auto interval = loop->SetInterval([&](vm::Runtime&) { ++ticks; }, 2ms);
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return fired == 1 && ticks >= 3; }));
  loop->ClearInterval(interval);
  std::atomic<bool> cleared = false;
  // ClearInterval is called from the test thread, so a tick may still be under way. Waiting for a
  // job posted after it gives a point from which the count must stand still.
  loop->RunOnLoop([&](vm::Runtime& rt) {
    cleared = true;
    EXPECT_TRUE(rt.OnThread());
  });
  ASSERT_TRUE(tarvo::testing::Eventually([&] { return cleared.load(); }));
  const int after = ticks;
  // At a period of 2 ms, 30 ms would hold about fifteen ticks if the interval were still alive.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ticks, after);
  loop->Stop();
  // After Stop the loop can run in the foreground again.
  EXPECT_EQ(RunScript(*loop, "var out = 'again'; setTimeout(function () { out += '!'; }, 1)"), HostValue("again!"));
}

TEST(EventLoopTest, IntervalTicksDoNotPileUpBehindABusyLoop) {
  auto loop = EventLoop::New({WithoutConsole()});
  loop->Start();
  // Guards `runs` and `block_end`, which the loop thread writes and the test thread reads.
  core::Mutex mu;
  std::vector<std::chrono::steady_clock::time_point> runs;
  auto interval = loop->SetInterval(
      [&](vm::Runtime&) {
        core::MutexLock lock(mu);
        runs.push_back(std::chrono::steady_clock::now());
      },
      10ms);
  // Waits for a first tick, so the interval is known to be running before the loop is blocked.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    core::MutexLock lock(mu);
    return !runs.empty();
  }));
  // A default time point counts zero since its epoch; the wait below takes that as "the blocking
  // job has not finished yet".
  std::chrono::steady_clock::time_point block_end;
  loop->RunOnLoop([&](vm::Runtime&) {
    std::this_thread::sleep_for(200ms);  // the loop is busy: ticks fall due meanwhile
    core::MutexLock lock(mu);
    block_end = std::chrono::steady_clock::now();
  });
  // Waits for a tick more than 30 ms after the block, so the 5 ms window counted below is over and
  // regular ticks have resumed.
  ASSERT_TRUE(tarvo::testing::Eventually([&] {
    core::MutexLock lock(mu);
    return !runs.empty() && block_end.time_since_epoch().count() != 0 && runs.back() > block_end + 30ms;
  }));
  loop->ClearInterval(interval);
  loop->Stop();
  core::MutexLock lock(mu);
  const auto burst = std::count_if(runs.begin(), runs.end(),
                                   [&](auto t) { return t >= block_end && t < block_end + 5ms; });
  // Twenty ticks fell due while the loop was busy: the one handed over and
  // the one kept run at once; the rest were dropped. Regular ticks may fall
  // in the window too, at most two: a tick the timer thread fires late (a
  // loaded machine) is followed by the next one on time, less than a period
  // after it.
  EXPECT_LE(burst, 4);
}

// The interval is never cleared, so only the context, which ends after 100 ms, can make Run
// return. The 2 s limit is generous for slow machines.
TEST(EventLoopTest, TheEndOfTheContextEndsTheForegroundWait) {
  auto loop = EventLoop::New({WithoutConsole()});
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  const auto start = std::chrono::steady_clock::now();
  loop->Run(
      [&](vm::Runtime& rt) {
        auto p = rt.Compile("s.js", "setInterval(function () {}, 5)", false);
        ASSERT_TRUE(rt.Run(*p));
      },
      ctx);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  loop->Vm().Do([&] {
    // The end of the context only ends the wait: the interval stays registered and counts as one
    // job until ClearAll removes it.
    EXPECT_EQ(loop->PendingJobs(), 1);
    loop->ClearAll();
    EXPECT_EQ(loop->PendingJobs(), 0);
  });
}

TEST(EventLoopTest, TheDefaultLoopHasRequireAndConsole) {
  auto loop = EventLoop::New();
  ::testing::internal::CaptureStderr();
  // Evaluates directly on the runtime without running the loop, so the globals must be in place as
  // soon as New returns.
  auto got = vm::testing::EvalOn(loop->Vm(), "console.log('from %s', 'loop'); typeof require('util').format");
  // Reading the captured text also ends the capture, before the first assertion can leave the
  // test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().what();
  EXPECT_EQ(*got, HostValue("function"));
  EXPECT_THAT(err, HasSubstr("from loop\n"));
}

}  // namespace
}  // namespace tarvo::eventloop
