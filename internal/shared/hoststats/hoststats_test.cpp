// Network, storage and sensor samples: the signal-level expression on "iw"
// outputs, address records, a stand-in "iw" run through the process layer,
// and samples of small /proc and /sys trees.
#include "internal/shared/hoststats/hoststats.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "corelib-shared/logging/memory_output.h"
#include "testing/support/log_entries.h"
#include "testing/support/temp_dir.h"

namespace tarvo::hoststats {
namespace {

using json = nlohmann::ordered_json;

TEST(SignalLevel, TheLastMatchingLineWins) {
  const auto expression = compileWifiRegex();
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> cases = {
      {"Station 00:11:22:33:44:55 (on wlan0)\n\tsignal:  \t-45 [-47, -48] dBm\n", -45},
      {"\tsignal: -45 [-47] dBm\n\tsignal: -60 [-61] dBm\n", -60},
      {"\tsignal: -45 dBm\n", std::nullopt},
      {"signal: -45 [-47] dBm\n", std::nullopt},
      {"\tsignal: -45  [-47] dBm\n", std::nullopt},
      {"\tsignal: -50 [-1] dBm\n\tsignal: 99999999999 [0] dBm\n", -50},
      {"", std::nullopt},
  };
  for (const auto& [output, level] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(SignalLevel(output, *expression), level);
  }
}

TEST(AddressRecords, MasksAsHexWithTheirFamilies) {
  devio::Interface eth{.name = "eth0", .flags = 0, .addresses = {}};
  eth.addresses.push_back({.ip = "10.77.0.1", .mask = {255, 255, 255, 0}, .ipv4 = true});
  eth.addresses.push_back({.ip = "172.16.0.9", .mask = {}, .ipv4 = true});
  eth.addresses.push_back({.ip = "::1", .mask = std::vector<std::uint8_t>(16, 0xff), .ipv4 = false});
  eth.addresses.push_back({.ip = "fe80::1", .mask = {}, .ipv4 = false});
  std::vector<std::uint8_t> mapped(16, 0xff);
  mapped[15] = 0;
  eth.addresses.push_back({.ip = "::ffff:192.0.2.7", .mask = mapped, .ipv4 = false});
  EXPECT_EQ(AddressRecords(eth), json::parse(R"([
    {"ip": "10.77.0.1", "mask": "ffffff00", "type": "IPv4"},
    {"ip": "172.16.0.9", "mask": "ffff0000", "type": "IPv4"},
    {"ip": "::1", "mask": "ffffffffffffffffffffffffffffffff", "type": "IPv6"},
    {"ip": "fe80::1", "mask": "<nil>", "type": "IPv6"},
    {"ip": "192.0.2.7", "mask": "ffffff00", "type": "IPv4"}])"));
}

class HostTree : public ::testing::Test {
 protected:
  void Write(const std::string& path, const std::string& text, bool executable = false) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
    std::ofstream(dir_ / path, std::ios::trunc) << text;
    if (executable) {
      ::chmod((dir_ / path).c_str(), 0755);
    }
  }
  std::vector<nlohmann::json> Lines(std::string_view msg) const { return tarvo::testing::LogEntriesWith(*out_, msg); }

  tarvo::testing::TempDir dir_;
  std::shared_ptr<logging::MemoryOutput> out_ = std::make_shared<logging::MemoryOutput>();
  logging::Logger log_ = logging::Logger().with_output(out_).with_level(logging::Severity::kTrace);
};

TEST_F(HostTree, AStandInIwGivesTheSignalOnlyWhereItAnswers) {
  Write("proc/net/dev",
        "Inter-|   Receive\n face |bytes\n"
        "    lo: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
        " wlan0: 300 3 0 0 0 0 0 0 400 4 0 0 0 0 0 0\n");
  // The stand-in answers for wlan0, writes its dump in two parts (standard
  // output and error) and fails for anything else.
  Write("bin/iw",
        "#!/bin/sh\n"
        "if [ \"$1\" = wlan0 ] && [ \"$2 $3\" = 'station dump' ]; then\n"
        "  echo 'Station 00:11:22:33:44:55 (on wlan0)'\n"
        "  printf '\\tsignal:  \\t-45 [-47, -48] dBm\\n' >&2\n"
        "  exit 0\n"
        "fi\n"
        "echo 'command failed: No such device (-19)' >&2\n"
        "exit 1\n",
        true);
  const auto expression = compileWifiRegex();
  const NetworkSources sources{.proc = procfs::Proc(dir_ / "proc"), .iw = dir_ / "bin/iw"};
  auto sample = computeNetwork(Context::Background(), sources, *expression, log_);
  ASSERT_TRUE(sample.has_value());
  const json& nics = (*sample)["nics"];
  EXPECT_EQ(nics["wlan0"]["wifiDevice"], (json{{"rssi", -45}}));
  EXPECT_EQ(nics["wlan0"]["rxbytes"], 300);
  EXPECT_EQ(nics["wlan0"]["txbytes"], 400);
  EXPECT_FALSE(nics["lo"].contains("wifiDevice"));
  // The host's own loopback interface gives the addresses.
  ASSERT_TRUE(nics["lo"].contains("addresses")) << nics.dump();
  EXPECT_EQ(nics["lo"]["addresses"][0]["ip"], "127.0.0.1");
  EXPECT_EQ(nics["lo"]["addresses"][0]["mask"], "ff000000");
  const auto failed = Lines("could not get wifi device information");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["device-name"], "lo");
  EXPECT_EQ(failed[0]["level"], "error");

  // No such program: every interface lacks its signal, the sample still goes.
  const NetworkSources missing{.proc = procfs::Proc(dir_ / "proc"), .iw = dir_ / "bin/no-iw"};
  sample = computeNetwork(Context::Background(), missing, *expression, log_);
  ASSERT_TRUE(sample.has_value());
  EXPECT_FALSE((*sample)["nics"]["wlan0"].contains("wifiDevice"));
  EXPECT_EQ(Lines("could not get wifi device information").size(), 3u);

  // Runs that the end of the context cut short are no interface's failure.
  auto [ended, end] = WithCancel(Context::Background());
  end();
  sample = computeNetwork(ended, sources, *expression, log_);
  ASSERT_TRUE(sample.has_value());
  EXPECT_FALSE((*sample)["nics"]["wlan0"].contains("wifiDevice"));
  EXPECT_EQ(Lines("could not get wifi device information").size(), 3u);

  const NetworkSources nothing{.proc = procfs::Proc(dir_ / "none"), .iw = "iw"};
  EXPECT_FALSE(computeNetwork(Context::Background(), nothing, *expression, log_).has_value());
  EXPECT_EQ(Lines("could not read /proc/net/dev")[0]["task"], "send-network");
}

TEST_F(HostTree, BlockFiguresOfMountedPartitionsOnly) {
  std::filesystem::create_directories(dir_ / "mnt/data");
  Write("sys/block/sda/sda1/partition", "1\n");
  Write("sys/block/sda/sda1/dev", "8:1\n");
  Write("sys/block/sda/sda2/partition", "2\n");
  Write("sys/block/sda/sda2/dev", "8:2\n");
  Write("sys/block/sda/sda3/partition", "3\n");
  Write("sys/block/sda/sda3/dev", "8:3\n");
  Write("proc/self/mountinfo", "22 1 8:1 / " + (dir_ / "mnt/data") + " rw - ext4 /dev/sda1 rw\n"
                               "23 1 8:3 / " + (dir_ / "gone") + " rw - ext4 /dev/sda3 rw\n");
  const hwinventory::Roots roots{dir_ / "sys", dir_ / "proc", dir_ / "dev"};
  auto sample = computeBlock(roots, log_);
  ASSERT_TRUE(sample.has_value());
  const json& partitions = (*sample)["partitions"];
  ASSERT_EQ(partitions.size(), 2u) << partitions.dump();
  const json& data = partitions["sda1"];
  EXPECT_EQ(data["mountpoint"], dir_ / "mnt/data");
  EXPECT_GT(data["size"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(data["used"].get<std::uint64_t>(), data["size"].get<std::uint64_t>() - data["free"].get<std::uint64_t>());
  EXPECT_GE(data["usage"].get<double>(), 0.0);
  EXPECT_LE(data["usage"].get<double>(), 1.0);
  // A mount point statfs cannot read: zeros, and no division by zero.
  EXPECT_EQ(partitions["sda3"]["size"], 0);
  EXPECT_EQ(partitions["sda3"]["usage"], 0.0);

  Write("proc/self/mountinfo", "");
  sample = computeBlock(roots, log_);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)["partitions"], json::object());
  EXPECT_FALSE(computeBlock(hwinventory::Roots{dir_ / "none", dir_ / "proc", dir_ / "dev"}, log_).has_value());
  EXPECT_EQ(Lines("failed to look up block devices").size(), 1u);
}

TEST_F(HostTree, AnUnparsableSensorFailsTheWholeScan) {
  const hwinventory::Roots roots{dir_ / "sys", dir_ / "proc", dir_ / "dev"};
  Write("sys/class/hwmon/hwmon0/name", "acpitz\n");
  Write("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  auto sample = computeHWMon(roots, log_);
  ASSERT_TRUE(sample.has_value());
  EXPECT_EQ((*sample)["chips"][0]["Sensors"][0]["Input"], 45.0);
  Write("sys/class/hwmon/hwmon0/fan1_min", "slow\n");
  EXPECT_FALSE(computeHWMon(roots, log_).has_value());
  EXPECT_EQ(Lines("failed to scan for hwmon sensors").size(), 1u);
}

TEST(RunCombined, GivesBothStreamsAndRefusesAFailedRun) {
  auto ran = RunCombined(Context::Background(), {"/bin/sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(ran.has_value()) << ran.error().what();
  EXPECT_NE(ran->find("out\n"), std::string::npos);
  EXPECT_NE(ran->find("err\n"), std::string::npos);
  auto failed = RunCombined(Context::Background(), {"/bin/sh", "-c", "exit 1"});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().what(), "exit status 1");
  EXPECT_FALSE(RunCombined(Context::Background(), {"no-such-program-anywhere"}).has_value());
}

}  // namespace
}  // namespace tarvo::hoststats
