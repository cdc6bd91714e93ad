// The host's hardware as the kernel shows it under /sys and /proc, the
// roots parameters so that fixture trees stand in for them: the block
// devices with their partitions and mount points, and the hardware
// monitoring chips with their sensors.
//
//   hwinventory::Roots host;                     // "/sys", "/proc"
//   auto disks = hwinventory::BlockDevices(host);
//   auto chips = hwinventory::ScanHWMon(host);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"

namespace tarvo::hwinventory {

struct Roots {
  std::string sys = "/sys";
  std::string proc = "/proc";
  std::string dev = "/dev";  // the device nodes the file-system probe opens
};

struct Partition {
  std::string name;        // "sda1"
  std::string mountpoint;  // empty when it is not mounted
};

struct Disk {
  std::string name;  // "sda"
  std::vector<Partition> partitions;
};

// The disks of <sys>/block in name order, each with the partitions below
// it in name order, mount points from <proc>/self/mountinfo (the first
// mount of the partition's device numbers).
Result<std::vector<Disk>> BlockDevices(const Roots& roots);

// The hardware monitoring chips of <sys>/class/hwmon in name order:
// [{"Name": "<name>-NN", "Sensors": [...]}] with NN counting the chips of
// one name from 00, and each chip's sensors sorted by name in byte order,
// with the keys and units of their kind (current, intrusion, voltage, fan,
// power, temperature). Fails when a figure a sensor's kind reads does not
// parse as its number.
Result<nlohmann::ordered_json> ScanHWMon(const Roots& roots);

}  // namespace tarvo::hwinventory
