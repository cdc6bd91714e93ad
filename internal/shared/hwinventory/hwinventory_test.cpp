// Block devices and hardware monitoring chips read from small /sys and
// /proc trees the tests write.
#include "internal/shared/hwinventory/hwinventory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/support/temp_dir.h"

namespace tarvo::hwinventory {
namespace {

using json = nlohmann::ordered_json;

class SysTree : public ::testing::Test {
 protected:
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_ / path).parent_path());
    std::ofstream(dir_ / path, std::ios::trunc) << text;
  }
  tarvo::testing::TempDir dir_;
  Roots roots_{dir_ / "sys", dir_ / "proc", dir_ / "dev"};
};

TEST_F(SysTree, PartitionsTakeTheMountPointOfTheirDeviceNumbers) {
  Write("sys/block/sdb/dev", "8:16\n");
  Write("sys/block/sda/dev", "8:0\n");
  Write("sys/block/sda/sda2/partition", "2\n");
  Write("sys/block/sda/sda2/dev", "8:2\n");
  Write("sys/block/sda/sda1/partition", "1\n");
  Write("sys/block/sda/sda1/dev", "8:1\n");
  Write("sys/block/sda/queue/rotational", "1\n");
  Write("proc/self/mountinfo",
        "22 1 8:1 / /data\\040disk rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "23 22 8:1 / /again rw - ext4 /dev/sda1 rw\n"
        "24 1 0:5 / /proc rw - proc proc rw\n");
  auto disks = BlockDevices(roots_);
  ASSERT_TRUE(disks.has_value()) << disks.error().what();
  ASSERT_EQ(disks->size(), 2u);
  EXPECT_EQ((*disks)[0].name, "sda");
  ASSERT_EQ((*disks)[0].partitions.size(), 2u) << "queue is no partition";
  EXPECT_EQ((*disks)[0].partitions[0].name, "sda1");
  EXPECT_EQ((*disks)[0].partitions[0].mountpoint, "/data disk");
  EXPECT_EQ((*disks)[0].partitions[1].mountpoint, "");
  EXPECT_TRUE((*disks)[1].partitions.empty());
  EXPECT_FALSE(BlockDevices(Roots{dir_ / "nowhere", dir_ / "proc", dir_ / "dev"}).has_value());
}

TEST_F(SysTree, ChipsAreNamedPerNameAndSensorsSortedWithTheirKindsKeys) {
  Write("sys/class/hwmon/hwmon0/name", "nvme\n");
  Write("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  Write("sys/class/hwmon/hwmon0/temp1_max", "84850\n");
  Write("sys/class/hwmon/hwmon0/temp1_crit", "-273150\n");
  Write("sys/class/hwmon/hwmon0/temp1_alarm", "0\n");
  Write("sys/class/hwmon/hwmon0/temp1_crit_alarm", "1\n");
  Write("sys/class/hwmon/hwmon0/temp1_label", " Composite \n");
  Write("sys/class/hwmon/hwmon0/temp10_input", "30000\n");
  Write("sys/class/hwmon/hwmon0/temp2_input", "31000\n");
  Write("sys/class/hwmon/hwmon0/uevent", "DEVTYPE=x\n");
  Write("sys/class/hwmon/hwmon0/power/runtime_status", "unsupported\n");
  Write("sys/class/hwmon/hwmon0/power/autosuspend_delay_ms", "x\n");
  Write("sys/class/hwmon/hwmon0/power/control", "auto\n");
  Write("sys/class/hwmon/hwmon0/pwm1_enable", "2\n");
  Write("sys/class/hwmon/hwmon1/name", "nvme\n");
  Write("sys/class/hwmon/hwmon1/fan1_input", "1200\n");
  Write("sys/class/hwmon/hwmon1/fan1_beep", "yes\n");
  Write("sys/class/hwmon/hwmon1/in0_input", "1500\n");
  Write("sys/class/hwmon/hwmon1/curr1_input", "250\n");
  Write("sys/class/hwmon/hwmon1/intrusion0_alarm", "1\n");
  Write("sys/class/hwmon/hwmon1/power1_average", "2500000\n");
  Write("sys/class/hwmon/hwmon1/power1_average_interval", "1000\n");
  Write("sys/class/hwmon/hwmon2/name", "acpitz\n");
  auto chips = ScanHWMon(roots_);
  ASSERT_TRUE(chips.has_value()) << chips.error().what();
  ASSERT_EQ(chips->size(), 3u);
  EXPECT_EQ((*chips)[0]["Name"], "nvme-00");
  EXPECT_EQ((*chips)[1]["Name"], "nvme-01");
  EXPECT_EQ((*chips)[2]["Name"], "acpitz-00");
  const json& temps = (*chips)[0]["Sensors"];
  ASSERT_EQ(temps.size(), 3u) << temps.dump();
  EXPECT_EQ(temps[0]["Name"], "temp1");
  EXPECT_EQ(temps[1]["Name"], "temp10");
  EXPECT_EQ(temps[2]["Name"], "temp2");
  EXPECT_EQ(temps[0], (json{{"Name", "temp1"}, {"Label", "Composite"}, {"Alarm", false}, {"Beep", false},
                            {"Type", 0}, {"Input", 45.0}, {"High", 84.85}, {"Critical", -273.15},
                            {"CriticalAlarm", true}}));
  const json& others = (*chips)[1]["Sensors"];
  ASSERT_EQ(others.size(), 5u) << others.dump();
  EXPECT_EQ(others[0], (json{{"Name", "curr1"}, {"Label", ""}, {"Alarm", false}, {"Input", 0.25},
                             {"Maximum", 0.0}, {"Critical", 0.0}}));
  EXPECT_EQ(others[1], (json{{"Name", "fan1"}, {"Alarm", false}, {"Beep", true}, {"Input", 1200}, {"Minimum", 0}}));
  EXPECT_EQ(others[2], (json{{"Name", "in0"}, {"Label", ""}, {"Alarm", false}, {"Beep", false}, {"Input", 1.5},
                             {"Maximum", 0.0}}));
  EXPECT_EQ(others[3], (json{{"Name", "intrusion0"}, {"Alarm", true}}));
  EXPECT_EQ(others[4], (json{{"Name", "power1"}, {"Average", 2.5}, {"AverageInterval", 1000000000},
                             {"Battery", false}, {"ModelNumber", ""}, {"OEMInfo", ""}, {"SerialNumber", ""}}));
  EXPECT_TRUE((*chips)[2]["Sensors"].empty());

  Write("sys/class/hwmon/hwmon2/temp1_input", "hot\n");
  auto failed = ScanHWMon(roots_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().what().find("temp1_input: not a number: hot"), std::string::npos) << failed.error().what();
}

TEST_F(SysTree, NoHWMonClassIsNoChips) {
  auto chips = ScanHWMon(roots_);
  ASSERT_TRUE(chips.has_value());
  EXPECT_EQ(*chips, json::array());
}

}  // namespace
}  // namespace tarvo::hwinventory
