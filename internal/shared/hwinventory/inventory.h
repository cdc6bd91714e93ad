// The host's hardware inventory as JSON records whose members keep a fixed
// order: processors, memory, block storage, processor topology, network
// interfaces, graphics cards, and the chassis, firmware, baseboard and
// product of the firmware tables. Every lookup reads the host afresh;
// nothing is kept between calls.
//
//   auto cpu = hwinventory::LookupCPU(hwinventory::Roots{});
//   // {"total_cores": 4, "total_threads": 8, "processors": [...]}
//
// The processor topology comes from hwloc, PCI names from libpci (Debian's
// pci.ids), file-system labels, UUIDs and types from libblkid, and the
// network interfaces' feature flags from the kernel's ethtool features
// query; everything else is read from the /sys, /proc and /dev roots, which
// fixture trees may stand in for. Texts are whatever bytes the host gave;
// the JSON writer that encodes a record replaces bytes that are not UTF-8.
// Fields the host does not expose (or shows to root alone) stay empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corelib/core/error.h"
#include "internal/shared/hwinventory/hwinventory.h"

namespace tarvo::hwinventory {

// {"total_cores", "total_threads", "processors": [{"id", "total_cores",
// "total_threads", "vendor", "model", "capabilities", "cores": [{"id",
// "index", "total_threads", "logical_processors"}]}]}
Result<nlohmann::ordered_json> LookupCPU(const Roots& roots);
// {"total_physical_bytes", "total_usable_bytes", "supported_page_sizes",
// "modules": [{"label", "location", "serial_number", "size_bytes", "vendor"}]}
Result<nlohmann::ordered_json> LookupMemory(const Roots& roots);
// {"total_size_bytes", "disks": [{"name", "size_bytes",
// "physical_block_size_bytes", "drive_type", "removable",
// "storage_controller", "bus_path", "vendor", "model", "serial_number",
// "wwn", "partitions": [{"name", "label", "mount_point", "size_bytes",
// "type", "read_only", "uuid"}]}]}
Result<nlohmann::ordered_json> LookupBlock(const Roots& roots);
// {"architecture", "nodes": [{"id", "cores", "caches": [{"level", "type",
// "size_bytes", "logical_processors"}], "distances"}]}
Result<nlohmann::ordered_json> LookupTopology(const Roots& roots);
// {"nics": [{"name", "mac_address", "is_virtual", "capabilities": [{"name",
// "is_enabled", "can_enable"}], "pci_address"?}]}
Result<nlohmann::ordered_json> LookupNetwork(const Roots& roots);
// {"cards": [{"address", "index", "pci": {...}, "node"?}]}
Result<nlohmann::ordered_json> LookupGPU(const Roots& roots);
// The records of <sys>/class/dmi/id; each fails when the folder is missing.
Result<nlohmann::ordered_json> LookupChassis(const Roots& roots);
Result<nlohmann::ordered_json> LookupBIOS(const Roots& roots);
Result<nlohmann::ordered_json> LookupBaseboard(const Roots& roots);
Result<nlohmann::ordered_json> LookupProduct(const Roots& roots);

// One memory device (SMBIOS structure type 17) of the firmware tables.
struct MemoryModule {
  std::string label;     // the device locator ("DIMM 0")
  std::string location;  // the bank locator ("BANK 0")
  std::string serial_number;
  std::int64_t size_bytes = 0;
  std::string vendor;
};

// The installed memory devices of a raw SMBIOS table (the contents of
// <sys>/firmware/dmi/tables/DMI); empty slots are left out. A structure cut
// short ends the walk with what was read before it.
std::vector<MemoryModule> ParseMemoryModules(std::string_view table);

// The name of an SMBIOS chassis type ("Desktop" for 3); "Unknown" for a
// number the table does not know.
std::string ChassisTypeDescription(int type);

}  // namespace tarvo::hwinventory
