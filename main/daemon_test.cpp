/*
 * Tests the daemon's helpers without starting an agent: the instance count, the switch for time
 * sync, and the settings handed to the clock. Process listings are built as directories in a
 * temporary place, configurations come from JSON values, and log entries are captured in memory so
 * that level and fields can be checked. runAgent itself is not called here.
 */
#include "main/daemon.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corelib-shared/logging/memory_output.h"
#include "corelib-shared/time/sync.h"
#include "testing/support/json_config.h"
#include "testing/support/temp_dir.h"
#include "testing/support/log_entries.h"

namespace tarvo::entry {
namespace {

using tarvo::testing::JsonConfig;
using tarvo::testing::TempDir;
using tarvo::testing::WriteFile;

// out must stay declared before log, whose initializer uses it. The level is set to trace because
// the entry about an unreadable process name is logged that low.
struct CapturedLog {
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);
  std::vector<nlohmann::json> With(const std::string& message) const {
    return tarvo::testing::LogEntriesWith(*out, message);
  }
};

// A process directory with the given pid -> name entries; a name of
// nothing makes an entry whose name cannot be read.
std::string FakeProc(const TempDir& dir, const std::vector<std::pair<std::string, std::optional<std::string>>>& procs) {
  const std::string root = dir.path() + "/proc";
  std::filesystem::create_directories(root + "/self");
  WriteFile(root + "/self/comm", "tarvo-agent\n");  // not a pid: never counted
  for (const auto& [pid, name] : procs) {
    std::filesystem::create_directories(root + "/" + pid);
    // Without a name the directory exists but has no comm file, so opening it fails just as for a
    // process that may not be read.
    if (name) {
      WriteFile(root + "/" + pid + "/comm", *name + "\n");
    }
  }
  return root;
}

TEST(DaemonTest, InstanceCheckCountsProcessesNamedLikeTheAgent) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> procs;
    bool panic_watch;
    bool refused;
  };
  // The limit is one match without the panic watcher and two with it, so the same pair of
  // processes is refused in the second case and accepted in the third. The fifth case shows that
  // the whole name must match, not a part of it.
  const std::vector<Case> cases = {
      {{{"1", "systemd"}, {"20", "tarvo-agent"}}, false, false},                      // only this process
      {{{"20", "tarvo-agent"}, {"21", "tarvo-agent"}}, false, true},                  // a second one
      {{{"20", "tarvo-agent"}, {"21", "tarvo-agent"}}, true, false},                  // its watcher
      {{{"20", "tarvo-agent"}, {"21", "tarvo-agent"}, {"22", "tarvo-agent"}}, true, true},
      {{{"20", "tarvo-agent"}, {"21", "tarvo-agent-x"}, {"22", "xtarvo-agent"}}, false, false},
      {{{"20", "tarvo-agent"}, {"21", std::nullopt}}, false, false},                  // unreadable: skipped
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh directory for each case keeps the processes of earlier cases out of the count.
    TempDir dir;
    CapturedLog captured;
    EXPECT_EQ(checkInstanceRunning(captured.log, cases[i].panic_watch, FakeProc(dir, cases[i].procs)),
              cases[i].refused)
        << "case " << i;
  }

  TempDir dir;
  CapturedLog captured;
  EXPECT_FALSE(checkInstanceRunning(captured.log, false, FakeProc(dir, {{"21", std::nullopt}})));
  auto skipped = captured.With("failed to fetch process name; probably just don't have permission");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "trace");
  // The pid is logged as a number, although the directory name it comes from is text.
  EXPECT_EQ(skipped[0]["pid"], 21);
  EXPECT_TRUE(skipped[0].contains("err"));
}

TEST(DaemonTest, TimeSyncIsOffForAnyOfItsThreeKeys) {
  struct Case {
    nlohmann::json values;
    bool disabled;
  };
  // The first case has none of the keys: a missing key counts as false, so time sync is on by
  // default.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), false},
      {{{"time-sync-disable", false}, {"disabletimesync", false}, {"local", false}}, false},
      {{{"time-sync-disable", true}}, true},
      {{{"disabletimesync", true}}, true},
      {{{"local", true}}, true},
      {{{"time-sync-disable", "true"}}, false},  // only a boolean counts
  };
  for (const auto& c : cases) {
    JsonConfig config(c.values);
    EXPECT_EQ(isTimeSyncDisabled(config), c.disabled) << c.values.dump();
  }
}

TEST(DaemonTest, TimeSyncPeriodAndServerAddressReachTheClock) {
  // The test builds its own clock, so its settings do not touch the one that time::Default gives
  // to runAgent.
  auto clock = time::NewSyncTime(time::NewSyncManager());
  const auto before = clock->GetTimeSyncPeriod();

  CapturedLog captured;
  JsonConfig readable(nlohmann::json{{"time-sync-period", "1h30m"}});
  setTimeSyncPeriod(captured.log, readable, *clock);
  // 1h30m is 90 minutes; the log entry below shows the same period in its normal form, with the
  // seconds written out.
  EXPECT_EQ(clock->GetTimeSyncPeriod(), std::chrono::minutes(90));
  auto set = captured.With("time sync period set");
  ASSERT_EQ(set.size(), 1u);
  EXPECT_EQ(set[0]["period"], "1h30m0s");
  EXPECT_EQ(set[0]["level"], "debug");

  JsonConfig unreadable(nlohmann::json{{"time-sync-period", "six hours"}});
  setTimeSyncPeriod(captured.log, unreadable, *clock);
  // The clock still has the 90 minutes of the first call, which proves that the failed parse
  // returned before the clock was touched.
  EXPECT_EQ(clock->GetTimeSyncPeriod(), std::chrono::minutes(90));  // unchanged
  auto failed = captured.With("failed to parse timesyncperiod duration from config");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["time-sync-period"], "six hours");
  EXPECT_EQ(failed[0]["level"], "error");
  // A new clock has a period of its own, so there is something to keep when the configured text
  // cannot be read.
  EXPECT_NE(before, std::chrono::nanoseconds::zero());

  setTimeServerAddress("", captured.log, *clock);
  EXPECT_EQ(captured.With("time-sync-server-address is empty, skipping").size(), 1u);
  setTimeServerAddress("http://127.0.0.1:1", captured.log, *clock);
  // The count is still 1: the entry comes from the empty address above, and the call with an
  // address added none.
  EXPECT_EQ(captured.With("time-sync-server-address is empty, skipping").size(), 1u);
}

}  // namespace
}  // namespace tarvo::entry
