/*
 * Runs the v1 clock against a test time server and a host clock that jumps on request, so offsets
 * and request counts can be predicted. The first test reads the process-wide default clock; the
 * others build a Fixture with a clock of its own. Each of those sets the server's offset or mode
 * before the call that measures it, then checks the answer and the clock's stored state.
 */
#include "corelib-shared/time/v1/clock.h"

#include <gtest/gtest.h>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/scoped_time_zone.h"
#include "corelib-shared/time/time_server_test_util.h"
#include "testing/support/temp_dir.h"

namespace tarvo::time::v1 {
namespace {

using namespace std::chrono_literals;
using time::testing::JumpingHostClock;
using time::testing::TimeServer;

std::chrono::nanoseconds Abs(std::chrono::nanoseconds d) { return d < 0ns ? -d : d; }

// The clock is declared last, so the fixture lets go of it before the log output and the server it
// uses.
struct Fixture {
  explicit Fixture(std::shared_ptr<HostClock> host = nullptr) {
    // The back-off of 1 to 2 ms keeps failed attempts quick, and the loopback NTP address keeps
    // the test on this machine.
    std::vector<SyncManagerOption> options = {
        WithTimeSyncer(NewTarvoSyncer(
            {syncer::WithAddress(server.url()), syncer::WithBackoff([] { return core::Backoff(1ms, 2ms); })})),
        WithNtpSyncer(syncer::NewNtpServer({syncer::WithNtpAddress("127.0.0.1:1")}))};
    if (host) {
      options.push_back(v1::WithHostClock(host));
    }
    clock = NewSyncTime(NewSyncManager(options));
    clock->SetLog(logging::Nop().with_output(out).with_level(logging::Severity::kTrace));
  }
  TimeServer server;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  std::shared_ptr<Time> clock;
};

TEST(ClockV1, DefaultClockIsTheSystemTime) {
  const auto before = std::chrono::system_clock::now();
  const auto now = Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, std::chrono::system_clock::now());
  EXPECT_EQ(Default().GetClockOffset(), 0ns);
  EXPECT_FALSE(Default().GetClockSyncOk());
  // The spare minute covers the time that passes between Now and Until.
  EXPECT_GT(Until(now + 1h), 59min);
}

TEST(ClockV1, SynchronisesWithFixedCountsAndLogsIntegers) {
  Fixture f;
  syncer::SetTimeSyncsSample(3);  // the first generation does not read the process-wide counts
  f.server.SetOffset(-4s);
  auto synced = f.clock->CheckTimeSync();
  ASSERT_TRUE(synced) << synced.error().what();
  const auto offset = *synced;
  // A server 4 s behind gives an offset near -4 s, so the sum is only the measuring error: -4.003
  // s + 4 s = -3 ms.
  EXPECT_LT(Abs(offset + 4s), 50ms);
  EXPECT_EQ(f.server.requests(), 5);
  EXPECT_TRUE(f.clock->GetClockSyncOk());
  bool integer_fields = false;
  for (const auto& l : f.out->lines()) {
    // The minus sign straight after the colon matches a bare negative number, not a quoted
    // duration.
    integer_fields |= l.find("offset is filtered") != std::string::npos && l.find("\"rawOffset\":-") != std::string::npos &&
                      l.find("\"filteredOffset\":-") != std::string::npos;
  }
  EXPECT_TRUE(integer_fields);

  f.server.SetMode(TimeServer::Mode::kNotJSON);
  const int before = f.server.requests();
  EXPECT_FALSE(f.clock->CheckTimeSync());
  EXPECT_EQ(f.clock->GetClockOffset(), offset) << "kept";
  // A bad reply ends its attempt at the first sample, so three attempts cost 3 requests, not 15.
  EXPECT_EQ(f.server.requests() - before, 3) << "three attempts";
  ScopedTimeZone zone("UTC0");
  EXPECT_EQ(f.clock->GetFormattedTimeZone(), "UTC:UTC+0:00\n");
  // The count is process-wide, so the 3 must not stay behind for later tests.
  syncer::SetTimeSyncsSample(5);
}

TEST(ClockV1, WallClockCheckOnDemandResynchronises) {
  auto host = std::make_shared<JumpingHostClock>();
  Fixture f(host);
  f.server.SetOffset(1s);
  EXPECT_EQ(f.clock->HasWallClockChanged().first, false) << "the first check only records the time";
  ASSERT_TRUE(f.clock->CheckTimeSync().has_value());

  host->Jump(3s);
  f.server.SetOffset(-2s);
  const int before = f.server.requests();
  auto [changed, change] = f.clock->HasWallClockChanged();
  EXPECT_TRUE(changed);
  // The change has the opposite sign to the jump: +3 s is reported as about -3 s.
  EXPECT_LT(Abs(change + 3s), 20ms);
  EXPECT_GE(f.server.requests() - before, 5) << "synchronised before returning";
  EXPECT_LT(Abs(f.clock->GetClockOffset() + 2s), 50ms);
  // The host clock runs 3 s ahead and the offset is -2 s, which leaves Now 1 s ahead of the system
  // clock.
  EXPECT_LT(Abs(f.clock->Now() - (std::chrono::system_clock::now() + 1s)), 50ms);
  EXPECT_FALSE(f.clock->HasWallClockChanged().first);
}

TEST(ClockV1, WallClockJumpWithoutPlatformEndsAfterOneBackoff) {
  auto host = std::make_shared<JumpingHostClock>();
  Fixture f(host);
  f.server.SetMode(TimeServer::Mode::kServerError);
  (void)f.clock->HasWallClockChanged();
  host->Jump(-5s);
  const auto start = std::chrono::steady_clock::now();
  auto [changed, change] = f.clock->HasWallClockChanged();
  EXPECT_TRUE(changed);
  EXPECT_LT(Abs(change - 5s), 20ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "two passes and one back-off of 1 s";
  EXPECT_EQ(f.clock->GetClockOffset(), 0ns);
}

TEST(ClockV1, WorkerSynchronises) {
  Fixture f;
  f.server.SetOffset(250ms);
  ASSERT_TRUE(f.clock->SetTimeSyncPeriod(200ms));
  f.clock->StartClockSyncWorker();
  // Ten requests mean a second pass of five has begun, so the first pass has already set the
  // offset.
  EXPECT_TRUE(tarvo::testing::Eventually([&] { return f.server.requests() >= 10; }, 10s));
  EXPECT_LT(Abs(f.clock->GetClockOffset() - 250ms), 50ms);
}

}  // namespace
}  // namespace tarvo::time::v1
