/*
 * Checks the parsers on made-up text, and the sampler on a temporary directory laid out like
 * /proc. StatLine and Netstat build the file texts, Write stores them under process 4711, and
 * Sample is pointed at that directory, so the expected figures can be worked out by hand. One last
 * test reads the running process's real entries.
 */
#include "internal/components/int/tarvo/proc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/process_resources.h"
#include "testing/support/temp_dir.h"

namespace tarvo::kinds::tarvo {
namespace {

using namespace std::chrono_literals;

// A stat line with the four CPU fields (utime, stime, cutime, cstime) and a
// command name holding blanks and parentheses.
std::string StatLine(std::uint64_t utime, std::uint64_t stime, std::uint64_t cutime, std::uint64_t cstime) {
  // The name holds a closing parenthesis of its own, so a parser that stopped at the first one
  // would read the wrong columns. The four numbers are fields 14 to 17 of the line.
  return fmt::format("4711 (tarvo (agent) x) S 1 4711 4711 0 -1 4194560 1 0 0 0 {} {} {} {} 20 0 9 0 100 1 1\n",
                     utime, stime, cutime, cstime);
}

// The TcpExt pair comes first so that the parser has to pass over another group. The octet
// counters stand in the last two of eight IpExt columns.
std::string Netstat(std::uint64_t in, std::uint64_t out) {
  return fmt::format(
      "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n"
      "IpExt: InNoRoutes InTruncatedPkts InMcastPkts OutMcastPkts InBcastPkts OutBcastPkts InOctets OutOctets\n"
      "IpExt: 0 0 0 0 0 0 {} {}\n",
      in, out);
}

TEST(ProcParsing, FieldsAreReadWhereverTheCommandNameEnds) {
  // The ticks are the sum of all four fields: 10 + 20 + 3 + 4 = 37.
  EXPECT_EQ(ParseStatTicks(StatLine(10, 20, 3, 4)).value(), 37u);
  // The line ends before the CPU fields, which must be an error and not a count of zero.
  EXPECT_FALSE(ParseStatTicks("4711 (short) S 1 2").has_value());
  EXPECT_FALSE(ParseStatTicks("no parenthesis at all").has_value());
  EXPECT_EQ(ParseStatmResident("5000 1000 300 1 0 200 0\n").value(), 1000u);
  EXPECT_FALSE(ParseStatmResident("5000").has_value());
  const auto octets = ParseNetstatOctets(Netstat(123456, 789));
  ASSERT_TRUE(octets.has_value());
  EXPECT_EQ(octets->in, 123456u);
  EXPECT_EQ(octets->out, 789u);
  EXPECT_FALSE(ParseNetstatOctets("TcpExt: A\nTcpExt: 1\n").has_value());
}

class ProcSamplerTest : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.file("4711/" + name)).parent_path());
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the next sample. Writing again truncates the same file, so a descriptor the sampler
    // has kept open sees the new text.
    std::ofstream(dir_.file("4711/" + name)) << text;
  }
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  ::tarvo::testing::TempDir dir_;
  // Declared after out_, because members are initialised in order and the logger is given out_
  // here.
  ProcSampler sampler_{logging::Nop().with_output(out_).with_level(logging::Severity::kTrace)};
};

TEST_F(ProcSamplerTest, CpuMemoryAndTrafficAreCountedSinceThePreviousSample) {
  const auto hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  Write("stat", StatLine(100, 100, 0, 0));
  Write("statm", "5000 1000 300 1 0 200 0\n");
  Write("net/netstat", Netstat(50000, 7000));
  auto first = sampler_.Sample(4711, dir_.path());
  ASSERT_TRUE(first.has_value()) << first.error().what();
  EXPECT_EQ(first->PID, 4711u);
  // 200 ticks, or 2 seconds at 100 ticks a second, are divided by the whole time since 1970.
  EXPECT_LT(first->CPU, 0.001F);  // against the epoch
  EXPECT_EQ(first->Mem, 1000 * page);
  EXPECT_EQ(first->NetUp, 50000u);  // the whole counters at first
  EXPECT_EQ(first->NetDn, 7000u);

  // Half a processor busy over about 400 ms; 10 kB in, 2 kB out.
  std::this_thread::sleep_for(400ms);
  // Adds a tenth of a second each of user and system time: at 100 ticks a second, 20 ticks or 200
  // ms, which is half of the 400 ms slept.
  Write("stat", StatLine(100 + hz / 10, 100 + hz / 10, 0, 0));
  Write("net/netstat", Netstat(60000, 9000));
  auto second = sampler_.Sample(4711, dir_.path());
  ASSERT_TRUE(second.has_value());
  // A sleep may run long, which lowers the share, so the lower bound is loose and the upper one
  // lies just above a half.
  EXPECT_GT(second->CPU, 0.3F);
  EXPECT_LE(second->CPU, 0.51F);
  EXPECT_EQ(second->NetUp, 10000u);  // "netUp" is what came in
  EXPECT_EQ(second->NetDn, 2000u);
}

TEST_F(ProcSamplerTest, AFailedReadIsLoggedAndKeepsThePreviousValues) {
  // Nothing has been written yet, so the process's directory itself is missing.
  auto missing = sampler_.Sample(4711, dir_.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(out_->count("couldn't stat /proc entry for Agent"), 1u);
  Write("stat", StatLine(1, 1, 0, 0));
  Write("statm", "5000 1000\n");
  // Here stat and statm parse and only the last file is missing, so the sample fails as late as it
  // can.
  auto no_netstat = sampler_.Sample(4711, dir_.path());
  ASSERT_FALSE(no_netstat.has_value());
  EXPECT_EQ(out_->count("couldn't read network stats for Agent"), 1u);
  EXPECT_EQ(out_->count("\"pid\":4711"), 2u);
  Write("net/netstat", Netstat(10, 20));
  auto good = sampler_.Sample(4711, dir_.path());
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->NetUp, 10u);  // nothing was stored by the failures
}

// Only differences between counts matter, so a descriptor that the listing itself opens cancels
// out.
std::size_t OpenFds() { return ::tarvo::testing::ProcessResources::Entries("/proc/self/fd"); }

TEST_F(ProcSamplerTest, TheFilesStayOpenBetweenSamplesUntilAReadFails) {
  const std::size_t baseline = OpenFds();
  {
    // A sampler of its own, in an inner block, lets the last check see that destroying it closes
    // its files.
    ProcSampler sampler(logging::Nop().with_output(out_).with_level(logging::Severity::kTrace));
    Write("stat", StatLine(1, 1, 0, 0));
    Write("statm", "5000 1000\n");
    Write("net/netstat", Netstat(100, 200));
    for (std::uint64_t in : {100, 150, 400}) {
      Write("net/netstat", Netstat(in, 200));
      auto sample = sampler.Sample(4711, dir_.path());
      ASSERT_TRUE(sample.has_value()) << sample.error().what();
      EXPECT_EQ(OpenFds(), baseline + 3);
      if (in == 400) {
        // The difference from the round before: 400 - 150 = 250.
        EXPECT_EQ(sample->NetUp, 250u);  // each sample reads the files afresh
      }
    }
    // A malformed read lets go of every file; the next sample opens them again.
    Write("statm", "garbage");
    ASSERT_FALSE(sampler.Sample(4711, dir_.path()).has_value());
    EXPECT_EQ(out_->count("couldn't read memory info for Agent"), 1u);
    // All three had been open since the earlier samples, and the failure in statm closes stat and
    // netstat too.
    EXPECT_EQ(OpenFds(), baseline);
    Write("statm", "5000 2000\n");
    auto again = sampler.Sample(4711, dir_.path());
    ASSERT_TRUE(again.has_value()) << again.error().what();
    EXPECT_EQ(again->Mem, 2000 * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    EXPECT_EQ(OpenFds(), baseline + 3);
    // A sample of another directory closes the first one's files.
    std::filesystem::rename(dir_.file("4711"), dir_.file("4712"));
    auto moved = sampler.Sample(4712, dir_.path());
    ASSERT_TRUE(moved.has_value()) << moved.error().what();
    // Open descriptors survive a rename, so files left open from the old directory would show up
    // here as three more.
    EXPECT_EQ(OpenFds(), baseline + 3);
  }
  EXPECT_EQ(OpenFds(), baseline);
}

// Uses the default /proc directory. Memory is the one figure checked, as a running process has
// some resident pages while its CPU time and traffic may be zero.
TEST(ProcSamplerOwnProcess, TheAgentsOwnEntriesAreReadable) {
  ProcSampler sampler(logging::Nop());
  auto info = sampler.Sample(static_cast<std::uint64_t>(::getpid()));
  ASSERT_TRUE(info.has_value()) << info.error().what();
  EXPECT_GT(info->Mem, 0u);
}

}  // namespace
}  // namespace tarvo::kinds::tarvo
