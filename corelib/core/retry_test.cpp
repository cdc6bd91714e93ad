/*
 * Checks Retry and RetryTimer on a manual clock, so that waits are exact and take no real time.
 * Retry blocks, so it runs on a second thread; most of its tests use RetryRun, whose channels let
 * the test hold each attempt, choose its outcome and see each report. The order is answer, report,
 * armed wait, advance, next attempt. RetryTimer needs no such thread: its tests arm it, advance
 * the clock and look at what fired.
 */
#include "corelib/core/retry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corelib/core/channel.h"
#include "corelib/core/manual_clock.h"
#include "testing/support/temp_dir.h"

namespace tarvo::core {
namespace {

using namespace std::chrono_literals;
using Duration = Backoff::Duration;

using testing::Eventually;

// A failure the retry reported: the attempt's error and the wait it took.
struct Report {
  std::string error;
  Duration wait;
};

// Runs Retry on a thread of its own; the test scripts each attempt's outcome
// through `outcomes` and reads each report from `reports`.
class RetryRun {
 public:
  // The context is copied into the thread, but the back-off is held by reference: it must outlive
  // the run, and tests read it only while Retry is not using it.
  RetryRun(const Context& ctx, Backoff& backoff, RetryOptions options = {})
      : thread_([this, ctx, &backoff, options] {
          result_ = Retry(
              ctx, backoff,
              [this](const Context& c) -> Result<int> {
                attempts_.send(c.done());
                // Holds the attempt until the test answers. When the context ends first, nothing
                // is received and the attempt fails, as a call cut short would.
                auto next = outcomes_.receive(c);
                if (!next) {
                  return Fail(Error("attempt cut short"));
                }
                return std::move(*next);
              },
              [this](const Error& error, Duration wait) { reports_.send(Report{error.what(), wait}); }, options);
          // Sent after result_ is written, so whoever receives it may read the result without a
          // lock.
          finished_.send(true);
        }) {}
  // Blocks until Retry has returned, so a test brings it to a success, a permanent failure or the
  // context's end before leaving.
  ~RetryRun() { thread_.join(); }
  RetryRun(const RetryRun&) = delete;
  RetryRun& operator=(const RetryRun&) = delete;

  // Waits for the next attempt to start, then gives it its outcome.
  void Answer(Result<int> outcome) {
    // Takes the attempt's start from the channel. After AttemptStarted has taken it, this would
    // wait for another attempt, which is what Give is for.
    ASSERT_TRUE(attempts_.receive().has_value());
    ASSERT_TRUE(outcomes_.send(std::move(outcome)));
  }
  // Gives the attempt that has started (AttemptStarted) its outcome.
  void Give(Result<int> outcome) { ASSERT_TRUE(outcomes_.send(std::move(outcome))); }
  Report NextReport() { return reports_.receive().value(); }
  // Does not wait, so it can show that no attempt has begun; when true, it has used up that start.
  bool AttemptStarted() { return attempts_.try_receive().has_value(); }
  std::optional<Report> ReportMade() { return reports_.try_receive(); }
  // The retry's result, once it returned.
  Result<int> Outcome() {
    // One value is sent per run, so Outcome is to be called once.
    EXPECT_TRUE(finished_.receive().has_value());
    return result_;
  }

 private:
  Channel<bool> attempts_{16};
  Channel<Result<int>> outcomes_;  // rendezvous: the attempt takes it
  Channel<Report> reports_{16};
  Channel<bool> finished_{1};
  Result<int> result_ = Fail(Error("not returned"));
  // Last, so that the channels and result_ are built before the thread starts using them.
  std::thread thread_;
};

TEST(Retry, RetriesAfterEachWaitUntilAnAttemptSucceeds) {
  ScopedManualClock clock;
  Backoff backoff(1s, 1s);  // fixed waits: the moments are known
  RetryRun run(Context::Background(), backoff);
  for (int failure = 1; failure <= 2; ++failure) {
    run.Answer(Fail(Error("refused " + std::to_string(failure))));
    const Report report = run.NextReport();
    EXPECT_EQ(report.error, "refused " + std::to_string(failure)) << "on_failure sees each attempt's error";
    EXPECT_EQ(report.wait, 1s);
    // The clock has stood still since the failure, so now plus 1s is the exact deadline Retry
    // computed. Waiting for it also ensures the advance does not come before the wait begins.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s)) << "the wait counts from the failure";
    clock.Advance(999ms);
    EXPECT_FALSE(run.AttemptStarted()) << "no attempt before the wait has passed";
    clock.Advance(1ms);
  }
  run.Answer(42);
  auto result = run.Outcome();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, 42);
  EXPECT_FALSE(run.ReportMade().has_value()) << "a success is not reported";
  // Two failures had advanced it; the count is read after Outcome, when Retry no longer touches
  // it.
  EXPECT_EQ(backoff.Attempt(), 0U) << "a success resets the back-off";
}

TEST(Retry, WaitsGrowFromTheMinimumUpToTheCap) {
  ScopedManualClock clock;
  constexpr Duration kMin = 100ms;
  constexpr Duration kMax = 800ms;
  Backoff backoff(kMin, kMax);
  RetryRun run(Context::Background(), backoff);
  std::vector<Duration> waits;
  for (int failure = 0; failure < 12; ++failure) {
    run.Answer(Fail(Error("down")));
    waits.push_back(run.NextReport().wait);
    // Each wait is advanced by just the length reported, since the lengths are not known
    // beforehand.
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + waits.back()));
    clock.Advance(waits.back());
  }
  run.Answer(1);
  ASSERT_TRUE(run.Outcome().has_value());
  EXPECT_EQ(waits.front(), kMin) << "the first wait is the minimum";
  for (std::size_t i = 0; i < waits.size(); ++i) {
    // The bounds run 100ms, 200ms, 400ms, then 800ms from i = 3 on. The exponent is held to 20 so
    // that the product cannot overflow however many waits are taken.
    const Duration bound = std::min<Duration>(kMax, kMin * (1LL << std::min<std::size_t>(i, 20)));
    EXPECT_GE(waits[i], kMin) << i;
    EXPECT_LE(waits[i], bound) << "wait " << i << " within min × 2^" << i << ", capped";
  }
  // Only the waits from i = 2 on may exceed 200ms; one of those ten is enough.
  EXPECT_TRUE(std::any_of(waits.begin(), waits.end(), [&](Duration w) { return w > 2 * kMin; }))
      << "the waits grow past the first doublings";
}

TEST(Retry, AGivenFirstWaitTakesThePlaceOfTheBackOffsFirst) {
  for (const Duration first : {Duration::zero(), Duration(3s)}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(first).count());
    ScopedManualClock clock;
    Backoff backoff(1s, 1s);
    RetryRun run(Context::Background(), backoff, {.first_wait = first});
    run.Answer(Fail(Error("down")));
    EXPECT_EQ(run.NextReport().wait, first) << "the first failure is reported with the given wait";
    // The given wait is used instead of calling Next(), so the back-off still has its first wait
    // to give.
    EXPECT_EQ(backoff.Attempt(), 0U) << "the back-off is not advanced for it";
    if (first > Duration::zero()) {
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + first));
      // For 3s this stops at 2999ms, and the last millisecond then starts the attempt.
      clock.Advance(first - 1ms);
      EXPECT_FALSE(run.AttemptStarted()) << "no attempt before the given wait has passed";
      clock.Advance(1ms);
    }
    // With no wait the clock never moves: the second attempt starts at once.
    ASSERT_TRUE(Eventually([&] { return run.AttemptStarted(); }));
    // Give, not Answer: the poll above has already taken this attempt's start.
    run.Give(Fail(Error("still down")));
    EXPECT_EQ(run.NextReport().wait, 1s) << "then the back-off's waits from its first";
    ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
    clock.Advance(1s);
    run.Answer(7);
    auto result = run.Outcome();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, 7);
  }
}

TEST(Retry, APermanentFailureEndsAtOnceWithTheErrorItWraps) {
  ScopedManualClock clock;
  // Static, because errors refer to their kind by address and the object must stay in place while
  // they do.
  static const ErrorKind ErrRefused("refused");
  Backoff backoff(1s, 1s);
  RetryRun run(Context::Background(), backoff);
  // An ordinary failure comes first, so the permanent one is shown to end retries that were
  // already going.
  run.Answer(Fail(Error("not ready")));
  (void)run.NextReport();
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
  clock.Advance(1s);
  run.Answer(Fail(Permanent(Error(ErrRefused, "bad request"))));
  auto result = run.Outcome();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().what(), "bad request");
  EXPECT_TRUE(result.error().is(ErrRefused)) << "the caller's error, kind and all";
  EXPECT_FALSE(result.error().is(ErrPermanent)) << "the mark is taken off";
  // The first failure's report was taken above, so one found here could only be for the permanent
  // failure.
  EXPECT_FALSE(run.ReportMade().has_value()) << "a final failure is not reported as retried";
}

TEST(Retry, TheEndOfTheContextStopsIt) {
  struct Case {
    const char* name;
    // Where the context ends: before the first attempt, during an attempt
    // (which then fails), or during a wait.
    enum { kBefore, kDuringAttempt, kDuringWait } when;
  };
  for (const Case& c : {Case{"before", Case::kBefore}, Case{"during an attempt", Case::kDuringAttempt},
                        Case{"during a wait", Case::kDuringWait}}) {
    SCOPED_TRACE(c.name);
    ScopedManualClock clock;
    Backoff backoff(1s, 1s);
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled before the thread starts, so Retry's first look at the context already finds it
    // ended.
    if (c.when == Case::kBefore) {
      cancel();
    }
    RetryRun run(ctx, backoff);
    if (c.when != Case::kBefore) {
      // Both other cases fail once and reach the wait; from there one is cancelled at once, the
      // other only after a second attempt has begun.
      run.Answer(Fail(Error("first")));
      (void)run.NextReport();
      ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + 1s));
    }
    if (c.when == Case::kDuringAttempt) {
      clock.Advance(1s);
      // The second attempt waits for an outcome that never comes: the end
      // cuts it short, and its failure is the end's.
      ASSERT_TRUE(Eventually([&] { return run.AttemptStarted(); }));
    }
    if (c.when != Case::kBefore) {
      cancel();
    }
    auto result = run.Outcome();
    ASSERT_FALSE(result.has_value());
    // During an attempt, the attempt itself fails with "attempt cut short"; Retry sees the ended
    // context and gives the cancellation instead.
    EXPECT_TRUE(result.error().is(ErrCanceled)) << result.error().what();
    EXPECT_FALSE(run.ReportMade().has_value()) << "a failure that the end brought is not reported";
    if (c.when == Case::kBefore) {
      EXPECT_FALSE(run.AttemptStarted()) << "no attempt once the context has ended";
    }
  }
}

TEST(Retry, TakesAttemptsThatGiveOnlyAStatus) {
  ScopedManualClock clock;
  Backoff backoff(5s, 5s);
  // Plain variables suffice: the other thread writes them and this one reads them only after
  // join().
  int attempts = 0;
  std::vector<std::string> reports;
  Channel<Duration> waits(4);
  std::thread run([&] {
    Status status = Retry(
        Context::Background(), backoff,
        [&](const Context&) -> Status {
          return ++attempts < 2 ? Status(Fail(Error("busy"))) : Ok();
        },
        [&](const Error& error, Duration wait) {
          reports.push_back(error.what());
          // Passes the wait to the test's thread, which cannot read the reports yet but needs the
          // length to advance the clock.
          waits.send(wait);
        });
    EXPECT_TRUE(status.has_value());
  });
  const Duration wait = waits.receive().value();
  ASSERT_TRUE(clock.WaitForArmed(clock.steady_now() + wait));
  clock.Advance(wait);
  run.join();
  EXPECT_EQ(attempts, 2);
  EXPECT_EQ(reports, std::vector<std::string>{"busy"});
}

TEST(Retry, WaitTextIsWholeMilliseconds) {
  EXPECT_EQ(WaitText(1500ms), "1500ms");
  EXPECT_EQ(WaitText(20s), "20000ms");
  // The cast cuts toward zero rather than rounding, so 1.999ms reads as 1ms.
  EXPECT_EQ(WaitText(1999us), "1ms");
  EXPECT_EQ(WaitText(0ns), "0ms");
}

// The timer-driven form: each Arm fires once, after the back-off's next wait
// and not before; the waits grow until Reset, and Stop leaves nothing to fire.
TEST(RetryTimer, FiresAfterEachWaitOfTheBackOff) {
  ScopedManualClock clock;
  RetryTimer retry(1s, 8s);
  Channel<SteadyClock::time_point> fired(4);
  // try_send does not block, so a firing cannot hang on a full channel; the time sent shows the
  // moment it fired.
  const auto fire = [&fired] { fired.try_send(SteadyClock::now()); };

  auto start = SteadyClock::now();
  EXPECT_EQ(retry.Arm(fire), 1s);
  clock.Advance(999ms);
  EXPECT_FALSE(fired.try_receive().has_value());
  clock.Advance(1ms);
  // Taken without polling: the test expects the firing to have run by the time Advance returns.
  EXPECT_EQ(fired.try_receive(), start + 1s);

  start = SteadyClock::now();
  const Duration second = retry.Arm(fire);
  // The second wait is drawn between the minimum and twice the minimum, so only its range is
  // known.
  EXPECT_GE(second, 1s);
  EXPECT_LE(second, 2s);
  clock.Advance(second);
  EXPECT_EQ(fired.try_receive(), start + second);
  EXPECT_FALSE(fired.try_receive().has_value()) << "one firing per Arm";

  retry.Reset();
  // Exactly 1s again, whereas without the reset a third wait could be as long as 4s.
  EXPECT_EQ(retry.Arm(fire), 1s);
  EXPECT_TRUE(retry.Stop());
  // Longer than the 8s cap, so a firing left over after Stop would have come due whatever its
  // wait.
  clock.Advance(10s);
  EXPECT_FALSE(fired.try_receive().has_value());
  // False now, as nothing is pending; the call above gave true for the arming it stopped.
  EXPECT_FALSE(retry.Stop());
}

// Start's delay is its own and leaves the back-off alone; every arming
// replaces the one still pending, so one end never starts two attempts.
TEST(RetryTimer, StartTakesItsOwnDelayAndEachArmingReplacesThePendingOne) {
  ScopedManualClock clock;
  RetryTimer retry(1s, 8s);
  Channel<int> fired(4);
  retry.Start(250ms, [&fired] { fired.try_send(0); });
  clock.Advance(249ms);
  EXPECT_FALSE(fired.try_receive().has_value());
  clock.Advance(1ms);
  EXPECT_EQ(fired.try_receive(), 0);
  EXPECT_EQ(retry.Arm([&fired] { fired.try_send(1); }), 1s) << "the back-off's first wait, untouched by Start";

  // Armed while the 1s firing is still pending. The 10s advance passes both deadlines, so a firing
  // that was not replaced would put a 1 in the channel as well.
  retry.Start(10ms, [&fired] { fired.try_send(2); });
  clock.Advance(10s);
  EXPECT_EQ(fired.try_receive(), 2);
  EXPECT_FALSE(fired.try_receive().has_value()) << "the replaced arming does not fire";
}

}  // namespace
}  // namespace tarvo::core
