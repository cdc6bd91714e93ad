// The processor, memory and process statistics on small /proc trees the
// tests write: cores beyond cpuinfo, idle, vanished and restarted cores,
// reused process ids and a process gone between the listing and its reads.
#include "internal/shared/procfs/stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "corelib-shared/logging/memory_output.h"
#include "corelib/core/manual_clock.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::procfs {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

class ProcTree : public ::testing::Test {
 protected:
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
    std::ofstream(dir_ / path, std::ios::trunc) << text;
  }
  void Process(std::uint64_t pid, std::uint64_t utime, const std::string& name = "worker") {
    Write(fmt::format("{}/stat", pid),
          fmt::format("{} ({}) S 1 1 1 0 -1 0 0 0 0 0 {} 0 0 0 20 -2 1 0 0 0 0\n", pid, name, utime));
    Write(fmt::format("{}/status", pid), "Name:\t" + name + "\nState:\tS\n");
    Write(fmt::format("{}/cmdline", pid), std::string("/bin/") + name + '\0' + "--now" + '\0');
    Write(fmt::format("{}/statm", pid), "100 25 3 1 0 10 0\n");
  }
  std::vector<nlohmann::json> Lines(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*out_, msg); }

  tarvo::testing::TempDir dir_;
  Proc proc_{dir_.path()};
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Logger().with_output(out_).with_level(logging::Severity::kTrace);
};

TEST_F(ProcTree, CoresAreComparedWithTheSeedAndAggDividesByEveryCoreSeen) {
  Write("stat", "cpu  0 0 0 0\ncpu0 100 0 0 100 0 0 0 0 0 0\ncpu1 50 0 0 50 0 0 0 0\n");
  Write("cpuinfo", "processor : 0\nmodel name : Alpha\ncpu MHz : 2399.96\n\nprocessor : 1\nmodel name : Beta\n");
  CPUTable table = SeedCPUStat(proc_, log_);
  ASSERT_EQ(table.size(), 2u);
  // cpu0: 30 busy of 40 (guest time is inside user time, not added); cpu1
  // did not move; cpu2 came online: compared with zeros, its average since
  // boot; it has no cpuinfo entry.
  Write("stat", "cpu  0 0 0 0\ncpu0 120 0 10 105 5 0 0 0 99 99\ncpu1 50 0 0 50 0 0 0 0\ncpu2 10 0 0 30\n");
  auto sample = ComputeCPU(proc_, table, log_);
  ASSERT_TRUE(sample.has_value());
  const json& cpus = (*sample)["cpus"];
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus[0], (json{{"proc", 0}, {"model", "Alpha"}, {"clock", 2399.0}, {"usage", 0.75}}));
  EXPECT_EQ(cpus[1], (json{{"proc", 1}, {"model", "Beta"}, {"clock", 0.0}, {"usage", 0.0}}));
  EXPECT_EQ(cpus[2], (json{{"proc", 2}, {"model", "Unknown"}, {"clock", 0.0}, {"usage", 0.25}}));
  EXPECT_EQ((*sample)["agg"], 0.33333334);

  // cpu2 went offline: still counted in the mean, as the table keeps it.
  Write("stat", "cpu  0 0 0 0\ncpu0 130 0 10 115 5 0 0 0 0 0\ncpu1 51 0 0 51 0 0 0 0\n");
  sample = ComputeCPU(proc_, table, log_);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)["cpus"].size(), 2u);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ((*sample)["agg"], 0.33333334);  // (0.5 + 0.5) / 3
  EXPECT_TRUE(Lines("could not read /proc/stat").empty());
}

TEST_F(ProcTree, CountersThatWentBackCountFromZeroAndFailuresAreLogged) {
  CPUStat before;
  before.user = 1000;
  before.idle = 1000;
  CPUStat after;
  after.user = 30;
  after.idle = 10;
  EXPECT_DOUBLE_EQ(CoreUsage(after, before), 0.75);
  EXPECT_EQ(CoreUsage(after, after), 0.0);

  CPUTable table = SeedCPUStat(proc_, log_);
  EXPECT_TRUE(table.empty());
  ASSERT_EQ(Lines("error reading cpu info").size(), 1u);
  EXPECT_FALSE(ComputeCPU(proc_, table, log_).has_value());
  EXPECT_EQ(Lines("could not read /proc/stat")[0]["level"], "error");
  Write("stat", "cpu0 1 0 0 1\n");
  EXPECT_FALSE(ComputeCPU(proc_, table, log_).has_value());
  EXPECT_EQ(Lines("could not read /proc/cpuinfo").size(), 1u);
  EXPECT_TRUE(table.empty()) << "a failed sample keeps the table";
  Write("cpuinfo", "");
  auto sample = ComputeCPU(proc_, table, log_);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)["cpus"][0]["model"], "Unknown");
}

TEST_F(ProcTree, MemoryUsedLeavesOutBuffersCachesAndSlab) {
  EXPECT_FALSE(ComputeMemory(proc_, log_).has_value());
  const auto failed = Lines("could not read /proc/meminfo");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["task"], "start");
  Write("meminfo", "MemTotal: 16000 kB\nMemFree: 4000 kB\nBuffers: 100 kB\nCached: 2000 kB\nSlab: 300 kB\n");
  EXPECT_EQ(ComputeMemory(proc_, log_), (json{{"total", 16000}, {"free", 4000}, {"used", 9600}}));
  Write("meminfo", "MemTotal: 100 kB\nMemFree: 90 kB\nCached: 20 kB\n");
  EXPECT_EQ(ComputeMemory(proc_, log_), (json{{"total", 100}, {"free", 90}, {"used", 0}}));
}

TEST_F(ProcTree, ProcessesShareTheirTimeSinceTheLastSample) {
  core::ScopedManualClock clock;
  const HostConstants host{.clktck = 100, .pagesize = 4096};
  Write("self", "");  // not a process folder
  Process(7, 100);
  Process(42, 0, "idle one");
  ProcTables tables;
  auto first = ComputeProc(proc_, tables, host, log_);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ((*first)["processes"].size(), 2u);
  // Against an empty table: the whole processor time over the time since 1970.
  EXPECT_LT((*first)["processes"][0]["cpu"].get<double>(), 1e-6);

  clock.Advance(1s);
  Process(7, 150);  // half a second of processor time in one second
  std::filesystem::remove_all(dir_ / "42");
  Process(9, 10);
  // 9 is listed but gone before its files are read: left out.
  std::filesystem::remove(dir_ / "9/status");
  auto second = ComputeProc(proc_, tables, host, log_);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ((*second)["processes"].size(), 1u);
  EXPECT_EQ((*second)["processes"][0],
            (json{{"pid", 7}, {"ppid", 1}, {"cmd", "/bin/worker --now"}, {"nice", -2}, {"name", "worker"},
                  {"cpu", 0.5}, {"mem", 25 * 4096}}));
  const auto skipped = Lines("couldn't read status info for process");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["level"], "warn");
  EXPECT_EQ(skipped[0]["pid"], 9);

  // Process id 7 used again by a newer process with less processor time:
  // its figure is taken as a first one, never a wrapped difference.
  clock.Advance(1s);
  Process(7, 20);
  auto third = ComputeProc(proc_, tables, host, log_);
  ASSERT_TRUE(third.has_value());
  const double share = (*third)["processes"][0]["cpu"].get<double>();
  EXPECT_GE(share, 0.0);
  EXPECT_LT(share, 1e-6);
}

TEST_F(ProcTree, AnEmptyOrMissingProcessFolder) {
  ProcTables tables;
  const HostConstants host;
  EXPECT_EQ(ComputeProc(proc_, tables, host, log_), (json{{"processes", json::array()}}));
  Proc missing(dir_ / "nowhere");
  EXPECT_FALSE(ComputeProc(missing, tables, host, log_).has_value());
  EXPECT_EQ(Lines("failed to fetch process list").size(), 1u);
}

TEST(HostProc, TheRealHostListsThisProcessWithItsCommandLine) {
  ProcTables tables;
  const auto sample = ComputeProc(Proc(), tables, HostConstants::Host(), logging::Nop());
  ASSERT_TRUE(sample.has_value());
  bool found = false;
  for (const auto& p : (*sample)["processes"]) {
    if (p["pid"] == static_cast<std::uint64_t>(::getpid())) {
      found = true;
      EXPECT_NE(p["cmd"].get<std::string>().find("tarvo_procfs_tests"), std::string::npos) << p;
      EXPECT_GT(p["mem"].get<std::uint64_t>(), 0u);
    }
  }
  EXPECT_TRUE(found);
  auto mem = ComputeMemory(Proc(), logging::Nop());
  ASSERT_TRUE(mem.has_value());
  EXPECT_GT((*mem)["total"].get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace tarvo::procfs
