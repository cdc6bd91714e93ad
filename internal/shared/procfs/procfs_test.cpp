// The /proc line parsers on the texts kernels write, and on the odd ones a
// container or an old kernel gives.
#include "internal/shared/procfs/procfs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo::procfs {
namespace {

// Of the six lines three become cores. The summed "cpu" line has no number after its name, and
// "cpufreq" shows that starting with "cpu" is not enough.
TEST(ProcfsParsers, CPUStatKeepsThePerCoreLinesInFileOrder) {
  auto cores = ParseCPUStat(
      "cpu  100 2 30 400 5 6 7 8 9 10\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10\n"
      "cpu1 11 0 0 44 0 0 0 0\n"
      "cpu10 7 0 0 1\n"
      "intr 12345 0 0\n"
      "cpufreq 1 2 3 4\n");
  ASSERT_TRUE(cores.has_value()) << cores.error().what();
  ASSERT_EQ(cores->size(), 3u);
  EXPECT_EQ((*cores)[0].name, "cpu0");
  // guest_nice is the tenth counter of a line. cpu1 ends after eight, so its guest time reads as
  // zero.
  EXPECT_EQ((*cores)[0].guest_nice, 10u);
  EXPECT_EQ((*cores)[1].user, 11u);
  EXPECT_EQ((*cores)[1].idle, 44u);
  EXPECT_EQ((*cores)[1].guest, 0u) << "older kernels write fewer counters";
  EXPECT_EQ((*cores)[2].name, "cpu10");
  // One bad core line fails the whole text and is not just skipped. cpu10 passed with four
  // counters, while two are too few; a word or a negative count is refused as well.
  for (const char* bad : {"cpu0 1 2 x 4\n", "cpu0 1 2\n", "cpu0 -1 2 3 4\n"}) {
    EXPECT_FALSE(ParseCPUStat(bad).has_value()) << bad;
  }
}

TEST(ProcfsParsers, CPUInfoGivesEachProcessorsModelAndClock) {
  // A clock that is not a number leaves only mhz unset, and the entry stays. The two spaces inside
  // the model name must survive the trimming around the colon.
  const auto entries = ParseCPUInfo(
      "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Xeon  Gold\ncpu MHz\t\t: 2399.96\n\n"
      "processor\t: 1\nmodel name\t: Xeon  Gold\ncpu MHz\t\t: fast\n\n"
      "processor\t: 2\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].model, "Xeon  Gold");
  ASSERT_TRUE(entries[0].mhz.has_value());
  EXPECT_DOUBLE_EQ(*entries[0].mhz, 2399.96);
  EXPECT_FALSE(entries[1].mhz.has_value());
  EXPECT_EQ(entries[2].model, "");
  // Entries begin at a "processor" line, so a model that comes before one has nowhere to go.
  EXPECT_TRUE(ParseCPUInfo("model name : before any processor\n").empty());
}

TEST(ProcfsParsers, MemInfoAndNetDev) {
  auto mem = ParseMemInfo("MemTotal:  16000 kB\nMemFree: 4000 kB\nBuffers: 100 kB\nCached: 2000 kB\n"
                          "SwapCached: 7 kB\nSlab: 300 kB\n");
  ASSERT_TRUE(mem.has_value()) << mem.error().what();
  EXPECT_EQ(mem->total, 16000u);
  EXPECT_EQ(mem->cached, 2000u) << "SwapCached is another figure";
  EXPECT_EQ(mem->slab, 300u);
  // A text without MemTotal, or with one that is no number, is an error and not a total of zero.
  EXPECT_FALSE(ParseMemInfo("MemFree: 1 kB\n").has_value());
  EXPECT_FALSE(ParseMemInfo("MemTotal: lots\nMemFree: 1 kB\n").has_value());

  // The first two lines are headings. The lo line is padded on both sides of its name, and eth0
  // has its first figure directly after the colon.
  auto devices = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:  123456     10    0    0    0     0          0         0   654321     10    0    0    0     0       0          0\n"
      "eth0:1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  ASSERT_TRUE(devices.has_value()) << devices.error().what();
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].name, "lo");
  EXPECT_EQ((*devices)[0].rxbytes, 123456u);
  EXPECT_EQ((*devices)[0].txbytes, 654321u);
  EXPECT_EQ((*devices)[1].name, "eth0");
  // Eight receive figures come first, so the bytes sent are the ninth.
  EXPECT_EQ((*devices)[1].txbytes, 9u);
  EXPECT_FALSE(ParseNetDev("h\nh\neth0: 1 2 3\n").has_value());
}

TEST(ProcfsParsers, ProcessFilesWithOddCommandNames) {
  // The name holds spaces and parentheses of its own, so the fields can only be counted from the
  // last closing one.
  const std::string stat =
      "4711 (tarvo (agent) x) S 1 4711 4711 0 -1 4194560 1 0 0 0 10 20 3 4 20 -5 9 0 100 1 1\n";
  auto parsed = ParseProcStat(stat);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().what();
  EXPECT_EQ(parsed->pid, 4711u);
  EXPECT_EQ(parsed->ppid, 1);
  EXPECT_EQ(parsed->utime, 10u);
  EXPECT_EQ(parsed->cstime, 4);
  EXPECT_EQ(parsed->nice, -5);
  // The ticks are utime, stime, cutime and cstime together: 10 + 20 + 3 + 4 = 37.
  EXPECT_EQ(ParseStatTicks(stat).value(), 37u);
  for (const char* bad : {"4711 (short) S 1 2", "no parenthesis at all", "x (a) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"}) {
    EXPECT_FALSE(ParseProcStat(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseStatmResident("5000 1000 300 1 0 200 0\n").value(), 1000u);
  EXPECT_FALSE(ParseStatmResident("5000").has_value());
  EXPECT_EQ(ParseStatusName("Name:\tkworker/0:1\nUmask:\t0000\n").value(), "kworker/0:1");
  EXPECT_FALSE(ParseStatusName("State: S\n").has_value());
  // Names and values stand on separate lines with the same prefix and are matched by column:
  // InOctets is the third name, so 123456 is its value.
  const auto octets = ParseNetstatOctets(
      "TcpExt: SyncookiesSent SyncookiesRecv\nTcpExt: 0 0\n"
      "IpExt: InNoRoutes InMcastPkts InOctets OutOctets\nIpExt: 0 0 123456 789\n");
  ASSERT_TRUE(octets.has_value()) << octets.error().what();
  EXPECT_EQ(octets->in, 123456u);
  EXPECT_EQ(octets->out, 789u);
  for (const char* bad : {"TcpExt: A\nTcpExt: 1\n", "IpExt: InOctets OutOctets\n", "IpExt: InOctets\nIpExt: 5\n",
                          "IpExt: InOctets OutOctets\nIpExt: 5 x\n"}) {
    EXPECT_FALSE(ParseNetstatOctets(bad).has_value()) << bad;
  }
}

TEST(ProcfsParsers, CommandLinesJoinAtTheirNulBytes) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes, where a plain literal would end at the first. "\0" and "5"
  // are separate literals because "\05" would be a single octal escape. In the second case the
  // first of two adjacent NULs stays and the second becomes a space.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/tarvo\0--daemon\0-v\0" "5\0"s, "/usr/bin/tarvo --daemon -v 5"},
      {"a\0\0b\0\0\0"s, "a\0 b"s},
      {" spaced \0"s, "spaced"},
      {"\0\0"s, ""},
      {"", ""},
  };
  for (const auto& [raw, joined] : cases) {
    EXPECT_EQ(JoinCmdline(raw), joined);
  }
}

}  // namespace
}  // namespace tarvo::procfs
