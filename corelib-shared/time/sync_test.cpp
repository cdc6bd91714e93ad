/*
 * Tests the synchronised clock from outside, against a local time endpoint whose offset and
 * failures each test sets. The fixture joins that endpoint, an NTP server that refuses, a manager
 * and a clock, and captures the log so that tests can count lines. Callbacks, the worker and the
 * wall-clock check run in the background, so their effects are awaited with Eventually, while a
 * direct CheckTimeSync is judged on return. The sample and retry counts and the default clock are
 * process-wide, so what a test does to them outlasts it unless it is put back.
 */
#include "corelib-shared/time/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/scoped_time_zone.h"
#include "corelib-shared/time/time_server_test_util.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::time {
namespace {

using namespace std::chrono_literals;
using testing::JumpingHostClock;
using testing::TimeServer;
using tarvo::testing::Eventually;

// Covers the loopback round trips and the time between two clock readings, and stays far below the
// offsets the tests set, the smallest of which is 700 ms.
constexpr auto kTolerance = 50ms;

std::chrono::nanoseconds Abs(std::chrono::nanoseconds d) { return d < 0ns ? -d : d; }

// A clock against the test's time endpoint, with a fast back-off between
// measurement attempts and an NTP server that refuses at once.
struct Fixture {
  explicit Fixture(std::vector<SyncManagerOption> extra = {}) {
    std::vector<SyncManagerOption> options = {
        WithTimeSyncer(syncer::NewTarvoSyncer(
            {syncer::WithAddress(server.url()), syncer::WithBackoff([] { return core::Backoff(1ms, 2ms); })})),
        WithNtpSyncer(syncer::NewNtpServer({syncer::WithNtpAddress("127.0.0.1:1")})),
    };
    // The extras go last because a later option overrides an earlier one; this is how a test swaps
    // in its own NTP syncer or host clock.
    options.insert(options.end(), extra.begin(), extra.end());
    manager = NewSyncManager(options);
    clock = NewSyncTime(manager);
    // Trace level keeps the debug lines too, which several tests count.
    clock->SetLog(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  }
  std::size_t Count(const std::string& text) const { return out->count(text); }

  // Declared first and so destroyed last: the fixture lets go of its clock and manager before the
  // endpoint they call.
  TimeServer server;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<SyncManager> manager;
  std::shared_ptr<Time> clock;
};

TEST(ClockSync, UnsynchronisedClockIsTheSystemTime) {
  Fixture f;
  // Two readings of the system clock bracket the one under test. No tolerance is needed, because
  // an unsynchronised clock adds an offset of exactly zero.
  const auto before = std::chrono::system_clock::now();
  const auto now = f.clock->Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
  EXPECT_FALSE(f.clock->GetClockSyncOk());
  EXPECT_EQ(f.clock->GetClockOffset(), 0ns);
  EXPECT_EQ(f.clock->GetLastSyncTime(), TimePoint{});
  EXPECT_EQ(f.clock->GetTimeSyncPeriod(), 5min);
  EXPECT_EQ(f.clock->GetFilterStats(), (FilterStats{{{5, 3}, {{3, 3, 3, 3}, 1000}}, 0}));
  EXPECT_EQ(f.clock->HasWallClockChanged(), (std::pair<bool, std::chrono::nanoseconds>{false, 0ns}));
}

TEST(ClockSync, FollowsThePlatformAndRejectsBadAnswers) {
  Fixture f;
  std::atomic<int> synced{0};
  ASSERT_TRUE(f.clock->AddOnTimeSyncCallback(std::string("count"), [&] { ++synced; }));
  f.server.SetOffset(2500ms);
  auto first = f.clock->CheckTimeSync();
  ASSERT_TRUE(first) << first.error().what();
  const auto offset = *first;
  EXPECT_LT(Abs(offset - 2500ms), kTolerance);
  EXPECT_EQ(f.clock->GetClockOffset(), offset);
  EXPECT_TRUE(f.clock->GetClockSyncOk());
  EXPECT_LT(Abs(f.clock->Now() - (std::chrono::system_clock::now() + 2500ms)), kTolerance);
  EXPECT_LT(Abs(f.clock->GetLastSyncTime() - f.clock->Now()), 1s) << "stamped with the corrected clock";
  // Exact equality holds because a fresh filter returns its first inputs unchanged.
  EXPECT_EQ(f.clock->GetFilterStats().RawOffset, offset.count()) << "the first outputs are the raw offsets";
  EXPECT_TRUE(Eventually([&] { return synced.load() == 1; }));
  EXPECT_EQ(f.Count("failed to calculate offset from ntp server for comparison"), 1u) << "only logged";
  EXPECT_EQ(f.Count("offset calculated from tarvo server"), 1u);

  // Each mode makes one failing round, and each round fires the callbacks once: with the first
  // success that gives 1 + 4 = 5 calls below. The offset stays at its last good value while the
  // status turns false.
  for (auto mode : {TimeServer::Mode::kNotJSON, TimeServer::Mode::kNoNow, TimeServer::Mode::kZeroNow,
                    TimeServer::Mode::kServerError}) {
    f.server.SetMode(mode);
    ASSERT_FALSE(f.clock->CheckTimeSync());
    EXPECT_EQ(f.clock->GetClockOffset(), offset) << "a bad answer is never applied";
    EXPECT_FALSE(f.clock->GetClockSyncOk());
  }
  EXPECT_EQ(f.Count("error doing safe time sync"), 4u);
  EXPECT_TRUE(Eventually([&] { return synced.load() == 5; })) << "callbacks run after failures too";
}

TEST(ClockSync, AFailingServerIsLoggedAsAnErrorOncePerEpisode) {
  Fixture f;
  auto lines = [&](const std::string& text, const std::string& level) {
    std::size_t n = 0;
    for (const auto& l : f.out->lines()) {
      // The conditional binds more loosely than &&, so a line adds one when it holds both the text
      // and the level.
      n += l.find(text) != std::string::npos && l.find("\"level\":\"" + level + "\"") != std::string::npos ? 1 : 0;
    }
    return n;
  };
  f.server.SetMode(TimeServer::Mode::kServerError);
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(f.clock->CheckTimeSync().has_value());
  }
  // Three failures in a row give one line at error level and two at debug level; a success ends
  // the episode.
  EXPECT_EQ(lines("error doing safe time sync", "error"), 1u);
  EXPECT_EQ(lines("error doing safe time sync", "debug"), 2u);

  f.server.SetMode(TimeServer::Mode::kOk);
  ASSERT_TRUE(f.clock->CheckTimeSync().has_value());
  ASSERT_TRUE(f.clock->CheckTimeSync().has_value());
  EXPECT_EQ(lines("time sync recovered", "info"), 1u) << "once, at the first success";

  f.server.SetMode(TimeServer::Mode::kServerError);
  ASSERT_FALSE(f.clock->CheckTimeSync().has_value());
  EXPECT_EQ(lines("error doing safe time sync", "error"), 2u) << "a new episode is an error again";
  // The NTP server refuses throughout, yet its failure reaches error level once. Its episode is
  // counted apart from that of the time server.
  EXPECT_EQ(lines("failed to calculate offset from ntp server for comparison", "error"), 1u);
}

TEST(ClockSync, TheRawOffsetIsRecordedBeforeTheNtpComparisonAndTheCallbacks) {
  // The NTP comparison runs after the measurement is recorded: what it sees
  // of the filter statistics is what the callbacks see too.
  std::shared_ptr<Time> clock;
  // Declared, like the clock pointer, before the query function that captures both by reference.
  // The pointer can be filled in after the fixture is built because the query first runs inside
  // CheckTimeSync.
  std::atomic<std::int64_t> raw_during_ntp{0};
  auto ntp = syncer::NewNtpServer();
  // Replaces the network query, so the comparison succeeds without a server and can look at the
  // statistics at the moment it runs.
  ntp->SetQueryFunc([&](const Context&) -> Result<syncer::Offset> {
    raw_during_ntp = clock->GetFilterStats().RawOffset;
    return 0ns;
  });
  Fixture f({WithNtpSyncer(ntp)});
  clock = f.clock;
  f.server.SetOffset(-1500ms);
  auto offset = f.clock->CheckTimeSync();
  ASSERT_TRUE(offset) << offset.error().what();
  EXPECT_EQ(raw_during_ntp.load(), offset->count()) << "the first outputs are the raw offsets";
  EXPECT_EQ(f.Count("offset calculated from ntp server for comparison"), 1u);
}

TEST(ClockSync, ConvergesThroughTheFilter) {
  Fixture f;
  f.server.SetOffset(1s);
  // Four rounds, as many as there are default numerators, settle the filter at 1 s, so that the
  // next input is smoothed instead of passed through.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f.clock->CheckTimeSync().has_value());
  }
  f.server.SetOffset(3s);
  auto smoothed = f.clock->CheckTimeSync();
  ASSERT_TRUE(smoothed);
  // 0.012 of the 2 s step: about 1.024 s.
  EXPECT_LT(Abs(*smoothed - 1024ms), kTolerance) << smoothed->count();
  // The statistics keep the unsmoothed measurement, so the whole step shows here while the clock
  // has hardly moved.
  EXPECT_LT(Abs(std::chrono::nanoseconds(f.clock->GetFilterStats().RawOffset) - 3s), kTolerance);

  f.clock->ResetFilter();
  auto fresh = f.clock->CheckTimeSync();
  ASSERT_TRUE(fresh);
  EXPECT_LT(Abs(*fresh - 3s), kTolerance) << "a reset filter passes its first inputs";
}

TEST(ClockSync, FilterParameters) {
  Fixture f;
  f.clock->SetFilterParameters({{3, 1}, {{10, 10}, 100}});
  // These are the process-wide counts, not a copy in the manager. They would carry over into the
  // next test, but each new fixture creates a syncer without fixed counts, which puts them back to
  // 5 and 3.
  EXPECT_EQ(syncer::GetTimeSyncsSample(), 3);
  EXPECT_EQ(syncer::GetMaxRetries(), 1);
  EXPECT_EQ(f.clock->GetFilterParameters(), (FilterParams{{3, 1}, {{10, 10}, 100}}));
  const int before = f.server.requests();
  ASSERT_TRUE(f.clock->CheckTimeSync().has_value());
  // One request per sample: three samples, and the first attempt succeeds.
  EXPECT_EQ(f.server.requests() - before, 3);
  f.clock->SetFilterParameters({{0, -1}, {{}, 0}});
  EXPECT_EQ(f.clock->GetFilterParameters(), (FilterParams{{3, 1}, {{10, 10}, 100}})) << "empty values change nothing";
}

TEST(ClockSync, ReadingNeverWaitsForASynchronisation) {
  Fixture f;
  f.server.SetMode(TimeServer::Mode::kBlockUntilReleased);
  std::thread sync([&] { f.clock->CheckTimeSync(); });
  // Makes sure the measurement is under way and held by the server; otherwise the reads below
  // might finish before it starts and prove nothing.
  ASSERT_TRUE(f.server.WaitForRequests(1, 5s));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 1000; ++i) {
    (void)f.clock->Now();
    (void)f.clock->GetClockOffset();
    (void)f.clock->GetClockSyncOk();
    (void)f.clock->GetFilterStats();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The last sync time is the exception: it waits for the running measurement, so it needs a
  // thread of its own to be seen waiting.
  std::atomic<bool> got_last{false};
  std::thread last([&] {
    (void)f.clock->GetLastSyncTime();
    got_last = true;
  });
  std::this_thread::sleep_for(100ms);  // a wait that must not end: nothing to wait on
  EXPECT_FALSE(got_last.load()) << "the last sync time waits for the measurement";
  // The mode changes before the release because a measurement takes several samples: the requests
  // after the held one must be answered at once, or the joins below would hang.
  f.server.SetMode(TimeServer::Mode::kOk);
  f.server.Release();
  sync.join();
  last.join();
  EXPECT_TRUE(got_last.load());
}

TEST(ClockSync, WorkerSynchronisesPeriodically) {
  Fixture f;
  f.server.SetOffset(-700ms);
  // Set before the worker starts, since the default of five minutes would leave the test waiting
  // for its second round.
  ASSERT_TRUE(f.clock->SetTimeSyncPeriod(300ms));
  f.clock->StartClockSyncWorker();
  f.clock->StartClockSyncWorker();  // later calls do nothing
  // The first synchronisation comes about 1 s after the start, then one per period.
  EXPECT_TRUE(Eventually([&] { return f.server.requests() >= 15; }, 10s));
  EXPECT_TRUE(f.clock->GetClockSyncOk());
  EXPECT_LT(Abs(f.clock->GetClockOffset() + 700ms), kTolerance);
  EXPECT_GE(f.Count("waiting for time sync"), 3u);
  EXPECT_TRUE(Eventually([&] { return f.clock->GetNextSyncTime() > f.clock->GetLastSyncTime(); }))
      << "the next synchronisation is scheduled after the last one";
}

TEST(ClockSync, WallClockJumpIsDetectedAndResynchronised) {
  auto host = std::make_shared<JumpingHostClock>();
  Fixture f({WithHostClock(host), WithWallClockCheckInterval(50ms)});
  f.server.SetOffset(5s);
  // Six rounds are more than the four default numerators, so the history is full when the clock
  // jumps.
  for (int i = 0; i < 6; ++i) {  // past the first inputs: the filter smooths from now on
    ASSERT_TRUE(f.clock->CheckTimeSync().has_value());
  }
  std::atomic<int> jumps{0};
  ASSERT_TRUE(f.clock->AddOnWallClockChangeCallback(1, [&] { ++jumps; }));
  f.clock->StartClockSyncWorker();
  const int before = f.server.requests();

  // The host clock goes 2 s forward: the platform is now 3 s ahead of it.
  host->Jump(2s);
  // The jump does not move the clock that the time syncer reads, so the test lowers the server's
  // offset itself: 5 s - 2 s = 3 s.
  f.server.SetOffset(3s);
  ASSERT_TRUE(Eventually([&] { return f.clock->HasWallClockChanged().first; }));
  EXPECT_LT(Abs(f.clock->HasWallClockChanged().second + 2s), 20ms) << "reported as -2 s";
  EXPECT_TRUE(Eventually([&] { return jumps.load() >= 1; }));
  EXPECT_TRUE(Eventually([&] { return f.server.requests() >= before + 5; })) << "an immediate synchronisation";
  // Shows that the filter's history was shifted. With the old history near 5 s, an input of 3 s
  // would give about 5 - 0.012 * 2 = 4.976 s, far outside the tolerance.
  EXPECT_TRUE(Eventually([&] { return Abs(f.clock->GetClockOffset() - 3s) < kTolerance; }))
      << "the agent clock keeps the platform's time across the jump: " << f.clock->GetClockOffset().count();
  // The jumped host clock is 2 s ahead of the system clock and the offset adds 3 s, which makes
  // the same 5 s as before the jump.
  EXPECT_LT(Abs(f.clock->Now() - (std::chrono::system_clock::now() + 5s)), kTolerance);
  EXPECT_GE(f.Count("wall clock change detected"), 2u) << "by the watcher and by the worker";
  // The change is reported until a later check finds no new jump.
  EXPECT_TRUE(Eventually([&] { return !f.clock->HasWallClockChanged().first; }));
}

// Watching the wall clock is a timer: a manager whose worker has not
// started costs no thread, however many managers there are.
TEST(ClockSync, WatchingTheWallClockCostsNoThread) {
  std::vector<std::shared_ptr<SyncManager>> managers;
  managers.push_back(NewSyncManager({WithWallClockCheckInterval(10ms)}));  // the timer thread runs from here on
  // Counted after the first manager, so that the shared timer thread is already included.
  const auto before = tarvo::testing::ProcessResources::Now().threads;
  for (int i = 0; i < 4; ++i) {
    managers.push_back(NewSyncManager({WithWallClockCheckInterval(10ms)}));
  }
  EXPECT_EQ(tarvo::testing::ProcessResources::Now().threads, before);
}

TEST(ClockSync, ParametersSnapshotAndUpdate) {
  Fixture f;
  std::atomic<int> synced{0};
  ASSERT_TRUE(f.clock->AddOnTimeSyncCallback(1, [&] { ++synced; }));
  const TimePoint last = f.clock->Now() - 1min;
  TimeSyncManagerParameters p{42s, true, last, last + 5min, 10min, f.clock->Now() - 1s};
  ASSERT_TRUE(f.clock->UpdateTimeSyncManagerParameters(p));
  auto got = f.clock->GetTimeSyncManagerParameters();
  EXPECT_EQ(got.ClockOffset, 42s);
  EXPECT_TRUE(got.ClockSyncStatus);
  EXPECT_EQ(got.TimeLastSync, last);
  EXPECT_EQ(got.TimeNextSync, last + 5min);
  EXPECT_EQ(got.TimeSyncPeriod, 10min);
  EXPECT_EQ(got.LastCheckWallClockTime, p.LastCheckWallClockTime);
  // An accepted update runs the sync callbacks as a measurement does.
  EXPECT_TRUE(Eventually([&] { return synced.load() == 1; }));

  // One bad field rejects the whole update: the period is checked before anything is stored, so
  // the valid new offset of 1 s must not appear either.
  p.TimeSyncPeriod = 0s;
  p.ClockOffset = 1s;
  auto bad = f.clock->UpdateTimeSyncManagerParameters(p);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().what(), "period must be greater than zero");
  EXPECT_EQ(f.clock->GetClockOffset(), 42s) << "nothing changes";
  EXPECT_FALSE(f.clock->SetTimeSyncPeriod(-1s));
  EXPECT_EQ(f.clock->GetTimeSyncPeriod(), 10min);
}

TEST(ClockSync, CallbackRegistrations) {
  Fixture f;
  struct NoEquality {
    int v;
  };
  // A null pointer and an empty key are both refused as nil, with the same text from both
  // registries. A type without operator== gets a text that differs between them.
  EXPECT_EQ(f.clock->AddOnTimeSyncCallback(nullptr, [] {}).error().what(), "nil key");
  EXPECT_EQ(f.clock->AddOnWallClockChangeCallback(CallbackKey(), [] {}).error().what(), "nil key");
  EXPECT_EQ(f.clock->AddOnTimeSyncCallback(NoEquality{1}, [] {}).error().what(), "key is not comparable");
  EXPECT_EQ(f.clock->AddOnWallClockChangeCallback(NoEquality{1}, [] {}).error().what(), "key must be comparable");

  std::atomic<int> a{0}, b{0};
  ASSERT_TRUE(f.clock->AddOnTimeSyncCallback(7, [&] { ++a; }));
  // Registering an equal key replaces the callback, so the trigger runs the second one and never
  // the first.
  ASSERT_TRUE(f.clock->AddOnTimeSyncCallback(7, [&] { ++b; }));  // replaces
  f.manager->TriggerOnSyncCallbacks();
  EXPECT_TRUE(Eventually([&] { return b.load() == 1; }));
  EXPECT_EQ(a.load(), 0);
  ASSERT_TRUE(f.clock->AddOnTimeSyncCallback(7, nullptr));  // an absent callback removes
  f.clock->RemoveOnTimeSyncCallback(8);                     // unknown: nothing
  f.manager->TriggerOnSyncCallbacks();
  ASSERT_TRUE(f.clock->AddOnTimeSyncCallback(9, [&] { ++a; }));
  f.clock->RemoveOnTimeSyncCallback(9);
  f.manager->TriggerOnSyncCallbacks();
  std::this_thread::sleep_for(50ms);  // give a wrongly kept callback the time to run
  EXPECT_EQ(a.load(), 0);
  // Three triggers have run by now, but the callback was registered for the first one alone.
  EXPECT_EQ(b.load(), 1);
}

TEST(ClockSync, FormattedTimeZone) {
  Fixture f;
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(f.clock->GetFormattedTimeZone(), "UTC:UTC+0:00\n");
}

TEST(ClockDefault, DrivesTimeNowAndFailsQuietlyWithoutPlatform) {
  Time& clock = Default();
  EXPECT_EQ(&clock, &Default());
  // With a single attempt the check fails without the back-off, which by default waits seconds
  // between attempts. The zero and empty values leave the other parameters alone.
  clock.SetFilterParameters({{0, 1}, {{}, 0}});  // one attempt: the default endpoint cannot answer here
  EXPECT_FALSE(CheckTimeSync()) << "no address set: the built-in default, unreachable";
  EXPECT_EQ(Offset(), 0ns);
  EXPECT_FALSE(clock.GetClockSyncOk());

  auto p = clock.GetTimeSyncManagerParameters();
  p.ClockOffset = 1h;
  ASSERT_TRUE(clock.UpdateTimeSyncManagerParameters(p));
  // The default manager writes its offset to the cell that time::Now() reads, so an update through
  // the clock object moves the free functions too.
  EXPECT_LT(Abs(time::Now() - (std::chrono::system_clock::now() + 1h)), kTolerance) << "time::Now follows it";
  EXPECT_EQ(Offset(), 1h);
  EXPECT_LT(Abs(Until(time::Now() + 1min) - 1min), kTolerance);
  // Put back to zero because the default clock lives as long as the process: code running later
  // would otherwise see time::Now() an hour ahead.
  p.ClockOffset = 0ns;
  ASSERT_TRUE(clock.UpdateTimeSyncManagerParameters(p));
  EXPECT_EQ(Offset(), 0ns);
  RemoveOnWallClockChangeCallback(1);  // unknown key: nothing happens
}

}  // namespace
}  // namespace tarvo::time
