#include "internal/shared/agent-status/proc_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::agent_status {
namespace {

// A process directory under a test's own "/proc", whose times the test sets.
struct FakeProc {
  testing::TempDir root;
  std::atomic<std::uint64_t> now{1'000'000'000'000};
  long hz = 100;
  std::shared_ptr<logging::MemoryOutput> out = std::make_shared<logging::MemoryOutput>();
  logging::Logger log = logging::Nop().with_output(out).with_level(logging::Severity::kTrace);

  FakeProc() { std::filesystem::create_directory(root / "42"); }

  // utime, stime, cutime and cstime in ticks; resident pages.
  void Set(std::uint64_t u, std::uint64_t s, std::uint64_t cu, std::uint64_t cs, std::uint64_t pages) {
    testing::WriteFile(root / "42/stat", "42 (tarvo agent) S 1 42 42 0 -1 4194560 100 0 0 0 " + std::to_string(u) +
                                             " " + std::to_string(s) + " " + std::to_string(cu) + " " +
                                             std::to_string(cs) + " 20 0 9 0 100 1000 " + std::to_string(pages) +
                                             " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    testing::WriteFile(root / "42/statm", "5000 " + std::to_string(pages) + " 300 10 0 900 0\n");
  }

  // The namespace's IP counters, as /proc/<pid>/net/netstat writes them.
  void SetTraffic(std::uint64_t in, std::uint64_t out) {
    std::filesystem::create_directories(root / "42/net");
    testing::WriteFile(root / "42/net/netstat",
                       "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n"
                       "IpExt: InNoRoutes InTruncatedPkts InOctets OutOctets\nIpExt: 0 0 " +
                           std::to_string(in) + " " + std::to_string(out) + "\n");
  }

  ProcInfoSampler Sampler(long pageSize = 4096, bool network = false) {
    return ProcInfoSampler({[this] { return hz; }, [pageSize] { return pageSize; }, [this] { return now.load(); },
                            root.path(), network});
  }
};

TEST(ProcInfoTest, CPUShareOverWallTimeAndResidentBytes) {
  FakeProc p;
  p.Set(100, 50, 0, 0, 1000);
  auto s = p.Sampler();
  auto first = s.Sample(42, p.log);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->pid, 42u);
  EXPECT_EQ(first->cpu, 0.0F);  // no earlier sample to divide by
  EXPECT_EQ(first->mem, 4'096'000u);

  // One second later, 100 ticks more (children's included): one processor
  // busy the whole time; 250 ticks over one second is 2.5 processors.
  p.Set(150, 80, 10, 10, 1200);
  p.now += 1'000'000'000;
  auto busy = s.Sample(42, p.log);
  ASSERT_TRUE(busy);
  EXPECT_FLOAT_EQ(busy->cpu, 1.0F);
  EXPECT_EQ(busy->mem, 1200u * 4096u);
  p.Set(300, 130, 60, 10, 1200);
  p.now += 1'000'000'000;
  EXPECT_FLOAT_EQ(s.Sample(42, p.log)->cpu, 2.5F);

  // A second sample within the same nanosecond: 0, not NaN.
  auto again = s.Sample(42, p.log);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->cpu, 0.0F);
  EXPECT_EQ(nlohmann::json(*again).dump(), R"({"cpu":0.0,"mem":4915200,"pid":42})");
}

TEST(ProcInfoTest, NoTickRateGivesZeroCPUAndStillTheMemory) {
  FakeProc p;
  p.hz = 0;
  p.Set(100, 0, 0, 0, 10);
  auto s = p.Sampler();
  ASSERT_TRUE(s.Sample(42, p.log));
  p.Set(200, 0, 0, 0, 10);
  p.now += 1'000'000'000;
  auto info = s.Sample(42, p.log);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cpu, 0.0F);
  EXPECT_EQ(info->mem, 40960u);
  // Logged once, at first use.
  EXPECT_EQ(testing::LogEntriesWith(*p.out, "got sysconf value SC_CLK_TCK of zero").size(), 1u);
}

TEST(ProcInfoTest, UnreadableFilesAreLoggedAndLeaveThePreviousSample) {
  FakeProc p;
  p.Set(100, 0, 0, 0, 10);
  auto s = p.Sampler();
  ASSERT_TRUE(s.Sample(42, p.log));

  struct Case {
    const char* broken;  // the file made unreadable
    const char* line;
  };
  for (const Case& c : {Case{"stat", "couldn't read stat info for Agent"},
                        Case{"statm", "couldn't read memory info for Agent"}}) {
    p.Set(100, 0, 0, 0, 10);
    testing::WriteFile(p.root / (std::string("42/") + c.broken), "garbage");
    EXPECT_FALSE(s.Sample(42, p.log)) << c.broken;
    auto lines = testing::LogEntriesWith(*p.out, c.line);
    ASSERT_EQ(lines.size(), 1u) << c.broken;
    EXPECT_EQ(lines[0].value("pid", 0), 42);
  }
  EXPECT_FALSE(s.Sample(7, p.log));
  EXPECT_EQ(testing::LogEntriesWith(*p.out, "couldn't stat /proc entry for Agent").size(), 1u);

  // The failures changed nothing: 100 ticks over the next second is 1.0.
  p.Set(200, 0, 0, 0, 10);
  p.now += 1'000'000'000;
  EXPECT_FLOAT_EQ(s.Sample(42, p.log)->cpu, 1.0F);
}

TEST(ProcInfoTest, TrafficIsCountedSinceThePreviousSampleAndIsNoneAtFirst) {
  FakeProc p;
  p.Set(100, 0, 0, 0, 10);
  p.SetTraffic(394'000'000, 713'000'000);  // a host long up: its counters since boot
  auto s = p.Sampler(4096, true);
  auto first = s.Sample(42, p.log);
  ASSERT_TRUE(first) << first.error().what();
  EXPECT_EQ(first->cpu, 0.0F);
  EXPECT_EQ(first->netUp, 0u);
  EXPECT_EQ(first->netDn, 0u);

  p.SetTraffic(394'010'000, 713'002'000);
  p.now += 1'000'000'000;
  auto second = s.Sample(42, p.log);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->netUp, 10'000u);  // "netUp" is what came in
  EXPECT_EQ(second->netDn, 2'000u);

  // A missing or malformed netstat fails the sample and stores nothing.
  testing::WriteFile(p.root / "42/net/netstat", "IpExt: InOctets\n");
  EXPECT_FALSE(s.Sample(42, p.log));
  EXPECT_EQ(testing::LogEntriesWith(*p.out, "couldn't read network stats for Agent").size(), 1u);
  p.SetTraffic(394'010'500, 713'002'000);
  auto after = s.Sample(42, p.log);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->netUp, 500u);

  // Counters that went back start a new interval instead of wrapping round.
  p.SetTraffic(100, 100);
  auto reset = s.Sample(42, p.log);
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->netUp, 0u);
  EXPECT_EQ(reset->netDn, 0u);

  // A sampler without the traffic never reads it.
  std::filesystem::remove(p.root / "42/net/netstat");
  auto plain = p.Sampler();
  EXPECT_TRUE(plain.Sample(42, p.log));
}

std::size_t OpenFds() { return testing::ProcessResources::Entries("/proc/self/fd"); }

TEST(ProcInfoTest, TheFilesStayOpenBetweenSamplesUntilAReadFails) {
  FakeProc p;
  p.Set(1, 1, 0, 0, 1000);
  p.SetTraffic(100, 200);
  const std::size_t baseline = OpenFds();
  {
    auto s = p.Sampler(4096, true);
    for (std::uint64_t in : {100, 150, 400}) {
      p.SetTraffic(in, 200);
      auto sample = s.Sample(42, p.log);
      ASSERT_TRUE(sample) << sample.error().what();
      EXPECT_EQ(OpenFds(), baseline + 3);
      if (in == 400) {
        EXPECT_EQ(sample->netUp, 250u);  // each sample reads the files afresh
      }
    }
    // A malformed read lets go of every file; the next sample opens them again.
    testing::WriteFile(p.root / "42/statm", "garbage");
    EXPECT_FALSE(s.Sample(42, p.log));
    EXPECT_EQ(OpenFds(), baseline);
    p.Set(1, 1, 0, 0, 2000);
    auto again = s.Sample(42, p.log);
    ASSERT_TRUE(again) << again.error().what();
    EXPECT_EQ(again->mem, 2000u * 4096u);
    EXPECT_EQ(OpenFds(), baseline + 3);
  }
  EXPECT_EQ(OpenFds(), baseline);
}

TEST(ProcInfoTest, TheProcessItselfAndItsSchema) {
  auto out = std::make_shared<logging::MemoryOutput>();
  auto info = GetProcInfo(logging::Nop().with_output(out));
  ASSERT_TRUE(info) << info.error().what();
  EXPECT_EQ(info->pid, static_cast<std::uint64_t>(::getpid()));
  EXPECT_GT(info->mem, 0u);
  EXPECT_TRUE(std::isfinite(info->cpu));
  auto schema = nlohmann::json::parse(ProcessInfoSchema("host/diagnostics/proc"));
  EXPECT_EQ(schema["$id"], "host/diagnostics/proc");
  EXPECT_EQ(schema["hidden"], false);
  EXPECT_EQ(schema["properties"]["cpu"]["type"], "number");
  EXPECT_EQ(schema["properties"]["mem"]["type"], "integer");
}

}  // namespace
}  // namespace tarvo::agent_status
