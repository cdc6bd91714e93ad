// The inventory records: on small /sys, /proc and /dev trees the tests
// write (disks, interfaces, a display card, firmware fields, a raw SMBIOS
// table), and on this host for what hwloc and the kernel's queries give.
#include "internal/shared/hwinventory/inventory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace tarvo::hwinventory {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Collects the member names in the order the object holds them. ordered_json keeps insertion
// order, so comparing the result with a literal vector pins the order of a record's fields as well
// as their presence.
std::vector<std::string> Keys(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) {
    keys.push_back(key);
  }
  return keys;
}

// Gives each test its own temporary directory, with the three roots the lookups take pointing into
// it. A test writes just the files it needs; the files it leaves out are part of the case too.
class InventoryTree : public ::testing::Test {
 protected:
  // Makes the missing parent directories first, so a test can name a deep path at once. A second
  // call on the same path replaces the text.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(dir_ / path).parent_path());
    std::ofstream(dir_ / path, std::ios::trunc | std::ios::binary) << text;
  }
  // The target is stored as given and resolved from the directory that holds the link, not from
  // dir_: "../devices/x" in sys/block means sys/devices/x.
  void Link(const std::string& path, const std::string& target) {
    fs::create_directories(fs::path(dir_ / path).parent_path());
    fs::create_directory_symlink(target, dir_ / path);
  }
  tarvo::testing::TempDir dir_;
  // Built from dir_, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  Roots roots_{dir_ / "sys", dir_ / "proc", dir_ / "dev"};
};

TEST_F(InventoryTree, DisksTellTheirKindControllerAndPartitions) {
  // The kernel counts size in 512-byte sectors whatever the physical block size is, so 2048 stands
  // for 1 MiB here although the block size below is 4096.
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/size", "2048\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/queue/rotational", "0\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/queue/physical_block_size", "4096\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/removable", "0\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/serial", "disk-7\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/vda1/partition", "1\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/vda1/dev", "254:1\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/vda1/size", "1024\n");
  Write("sys/devices/pci0000:00/0000:00:05.0/virtio1/block/vda/vda1/ro", "1\n");
  // vda is reached through a link into the device tree, as the kernel lays it out, so its resolved
  // path runs through virtio1. sdb below is a plain directory instead.
  Link("sys/block/vda", "../devices/pci0000:00/0000:00:05.0/virtio1/block/vda");
  Write("sys/block/sdb/size", "100\n");
  Write("sys/block/sdb/queue/rotational", "1\n");
  Write("sys/block/sdb/removable", "1\n");
  Write("sys/block/sdb/device/model", "Spinner\n");
  Write("sys/block/sdb/device/vendor", "ACME\n");
  Write("sys/block/sdb/device/wwid", "naa.5000\n");
  Write("sys/block/loop0/size", "0\n");
  // The third field is the major:minor pair, the same 254:1 as in vda1's dev file, and the fifth
  // is the mount point expected for that partition.
  Write("proc/self/mountinfo", "22 1 254:1 / /boot rw - ext4 /dev/vda1 rw\n");
  fs::create_directories(dir_ / "dev/disk/by-path");
  // The link dangles, since the fixture makes no dev/sdb. The bus path is the link's own name and
  // has to be found without the device node being there.
  fs::create_symlink("../../sdb", dir_ / "dev/disk/by-path/pci-0000:00:10.0-scsi-0:0:0:0");

  auto block = LookupBlock(roots_);
  ASSERT_TRUE(block.has_value()) << block.error().what();
  EXPECT_EQ(Keys(*block), (std::vector<std::string>{"total_size_bytes", "disks"}));
  EXPECT_EQ((*block)["total_size_bytes"], (2048 + 100) * 512) << "the empty loop device is left out";
  ASSERT_EQ((*block)["disks"].size(), 2u);
  // The disks are expected in name order, not in the order they were written above: sdb comes
  // before vda.
  const ordered_json& sdb = (*block)["disks"][0];
  EXPECT_EQ(Keys(sdb), (std::vector<std::string>{"name", "size_bytes", "physical_block_size_bytes", "drive_type",
                                                 "removable", "storage_controller", "bus_path", "vendor", "model",
                                                 "serial_number", "wwn", "partitions"}));
  EXPECT_EQ(sdb["drive_type"], "hdd");
  EXPECT_EQ(sdb["removable"], true);
  EXPECT_EQ(sdb["storage_controller"], "scsi");
  EXPECT_EQ(sdb["bus_path"], "pci-0000:00:10.0-scsi-0:0:0:0");
  EXPECT_EQ(sdb["vendor"], "ACME");
  EXPECT_EQ(sdb["model"], "Spinner");
  EXPECT_EQ(sdb["wwn"], "naa.5000");
  // A disk without partitions keeps the key, with an empty array and not null.
  EXPECT_EQ(sdb["partitions"], ordered_json::array());

  const ordered_json& vda = (*block)["disks"][1];
  EXPECT_EQ(vda["drive_type"], "ssd");
  EXPECT_EQ(vda["storage_controller"], "virtio");
  EXPECT_EQ(vda["physical_block_size_bytes"], 4096);
  EXPECT_EQ(vda["serial_number"], "disk-7");
  // The dump below pins the key order too. Its size is vda1's 1024 sectors times 512, which is
  // 524288, and read_only follows the 1 in the ro file.
  ASSERT_EQ(vda["partitions"].size(), 1u);
  // No device node under the fixture's /dev: the probe gives empty texts.
  EXPECT_EQ(vda["partitions"][0].dump(),
            R"({"name":"vda1","label":"","mount_point":"/boot","size_bytes":524288,"type":"","read_only":true,"uuid":""})");

  // A missing sys tree is an error and not an empty list of disks.
  EXPECT_FALSE(LookupBlock(Roots{dir_ / "none", dir_ / "proc", dir_ / "dev"}).has_value());
}

TEST_F(InventoryTree, InterfacesAreVirtualOrCarryTheirPCIAddress) {
  // The interface's link resolves to a path under devices/virtual, and it has no device link; eth9
  // below differs in both.
  Write("sys/devices/virtual/net/dummy7/address", "00:00:00:00:00:00\n");
  Link("sys/class/net/dummy7", "../../devices/virtual/net/dummy7");
  Write("sys/devices/pci0000:00/0000:00:03.0/virtio2/net/eth9/address", "52:54:00:12:34:56\n");
  // Seen from eth9's directory, three steps up is 0000:00:03.0, so the link leads to the virtio2
  // directory. The PCI address expected below is the name of that directory's parent, not of the
  // linked device itself.
  Link("sys/devices/pci0000:00/0000:00:03.0/virtio2/net/eth9/device", "../../../virtio2");
  Link("sys/class/net/eth9", "../../devices/pci0000:00/0000:00:03.0/virtio2/net/eth9");

  auto network = LookupNetwork(roots_);
  ASSERT_TRUE(network.has_value()) << network.error().what();
  const ordered_json& nics = (*network)["nics"];
  ASSERT_EQ(nics.size(), 2u);
  // A virtual interface has no pci_address key at all, rather than an empty one.
  EXPECT_EQ(Keys(nics[0]), (std::vector<std::string>{"name", "mac_address", "is_virtual", "capabilities"}));
  EXPECT_EQ(nics[0]["name"], "dummy7");
  EXPECT_EQ(nics[0]["is_virtual"], true);
  EXPECT_EQ(Keys(nics[1]),
            (std::vector<std::string>{"name", "mac_address", "is_virtual", "capabilities", "pci_address"}));
  EXPECT_EQ(nics[1]["mac_address"], "52:54:00:12:34:56");
  EXPECT_EQ(nics[1]["is_virtual"], false);
  EXPECT_EQ(nics[1]["pci_address"], "0000:00:03.0");
  EXPECT_EQ(nics[1]["capabilities"], ordered_json::array()) << "no such interface on this host";
  EXPECT_FALSE(LookupNetwork(Roots{dir_ / "none", dir_ / "proc", dir_ / "dev"}).has_value());
}

TEST_F(InventoryTree, DisplayCardsAreNamedFromThePCIList) {
  const std::string gpu = "sys/bus/pci/devices/0000:00:02.0/";
  Write(gpu + "vendor", "0x1af4\n");
  Write(gpu + "device", "0x1050\n");
  Write(gpu + "subsystem_vendor", "0x1af4\n");
  Write(gpu + "subsystem_device", "0x1100\n");  // listed under other devices only
  // The class file packs three bytes: base class, subclass and programming interface. 0x030000
  // splits into 03, 00 and 00, the ids expected in the record below.
  Write(gpu + "class", "0x030000\n");
  Write(gpu + "revision", "0x01\n");
  const std::string nic = "sys/bus/pci/devices/0000:00:03.0/";
  Write(nic + "vendor", "0x1af4\n");
  Write(nic + "device", "0x1000\n");
  // Base class 02 is a network controller; only devices of base class 03 are expected among the
  // cards.
  Write(nic + "class", "0x020000\n");
  const std::string unknown = "sys/bus/pci/devices/0000:00:04.0/";
  Write(unknown + "vendor", "0xfff0\n");
  Write(unknown + "device", "0x0001\n");
  // Splits into 03, 80 and 00: still a display device, but not a VGA one.
  Write(unknown + "class", "0x038000\n");

  auto cards = LookupGPU(roots_);
  ASSERT_TRUE(cards.has_value()) << cards.error().what();
  ASSERT_EQ((*cards)["cards"].size(), 2u) << "the network controller is no card";
  const ordered_json& card = (*cards)["cards"][0];
  EXPECT_EQ(Keys(card), (std::vector<std::string>{"address", "index", "pci"})) << "no NUMA node: no \"node\"";
  EXPECT_EQ(card["index"], 0);
  // The tree holds ids and no names, so the names have to come from a PCI id list outside it. The
  // ids lose their 0x prefix, while the revision keeps it.
  EXPECT_EQ(card["pci"].dump(),
            R"({"address":"0000:00:02.0","vendor":{"id":"1af4","name":"Red Hat, Inc."},)"
            R"("product":{"id":"1050","name":"Virtio 1.0 GPU"},"revision":"0x01",)"
            R"("subsystem":{"id":"1100","name":""},)"
            R"("class":{"id":"03","name":"Display controller"},)"
            R"("subclass":{"id":"00","name":"VGA compatible controller"},)"
            R"("programming_interface":{"id":"00","name":"VGA controller"}})");
  const ordered_json& other = (*cards)["cards"][1];
  // The index counts the cards kept, not the PCI devices: the network controller at 03.0 lies
  // between the two and takes no number.
  EXPECT_EQ(other["index"], 1);
  EXPECT_EQ(other["pci"]["vendor"], (ordered_json{{"id", "fff0"}, {"name", ""}})) << "an id the list lacks";
  // The vendor is unknown, yet the subclass is named: class names are looked up by the class bytes
  // alone. Subclass 80 carries the general name.
  EXPECT_EQ(other["pci"]["subclass"]["name"], "Display controller");
}

TEST_F(InventoryTree, FirmwareRecordsReadTheDMIFieldsInOrder) {
  // Fields with no file here, such as the asset tags and most serial numbers, must still appear in
  // the records below, as empty texts under their keys.
  for (const auto& [file, text] : std::vector<std::pair<std::string, std::string>>{
           {"bios_vendor", "SeaBIOS"},        {"bios_version", "1.16"},        {"bios_date", "04/01/2014"},
           {"chassis_type", "3"},             {"chassis_vendor", "QEMU"},      {"board_name", "Board 1"},
           {"product_name", "Standard PC"},   {"sys_vendor", "QEMU"},          {"product_uuid", "abcd"}}) {
    Write("sys/class/dmi/id/" + file, text + "\n");
  }
  auto bios = LookupBIOS(roots_);
  ASSERT_TRUE(bios.has_value());
  EXPECT_EQ(bios->dump(), R"({"vendor":"SeaBIOS","version":"1.16","date":"04/01/2014"})");
  auto chassis = LookupChassis(roots_);
  ASSERT_TRUE(chassis.has_value());
  // The type stays the text the file held, "3"; its meaning stands beside it in type_description.
  EXPECT_EQ(chassis->dump(),
            R"({"asset_tag":"","serial_number":"","type":"3","type_description":"Desktop","vendor":"QEMU","version":""})");
  auto board = LookupBaseboard(roots_);
  ASSERT_TRUE(board.has_value());
  EXPECT_EQ(board->dump(), R"({"asset_tag":"","serial_number":"","vendor":"","version":"","product":"Board 1"})");
  auto product = LookupProduct(roots_);
  ASSERT_TRUE(product.has_value());
  EXPECT_EQ(product->dump(),
            R"({"family":"","name":"Standard PC","vendor":"QEMU","serial_number":"","uuid":"abcd","sku":"","version":""})");

  // Nothing is written under bare, so the whole DMI directory is missing. That is an error, unlike
  // a single missing field.
  const Roots bare{dir_ / "bare", dir_ / "proc", dir_ / "dev"};
  // The four lookups share one signature, so a braced list of them deduces to function pointers
  // and one loop covers them. A lookup with other parameters could not join this list.
  for (const auto& lookup : {LookupBIOS, LookupChassis, LookupBaseboard, LookupProduct}) {
    auto failed = lookup(bare);
    ASSERT_FALSE(failed.has_value());
    EXPECT_NE(std::string(failed.error().what()).find("no DMI information"), std::string::npos);
  }
  // 0x80 | 9 is 137; with the top bit masked off, 9 is left. In the same way 200 becomes 72, which
  // has no description and gives "Unknown".
  EXPECT_EQ(ChassisTypeDescription(0x80 | 9), "Laptop") << "the lock bit is no part of the type";
  EXPECT_EQ(ChassisTypeDescription(200), "Unknown");
}

// One SMBIOS structure: header, formatted area (after the header) and strings.
std::string Structure(std::uint8_t type, std::vector<std::uint8_t> area, const std::vector<std::string>& strings) {
  std::string out;
  out += static_cast<char>(type);
  // The length byte counts the four header bytes as well, but not the strings: an area of 0x14
  // bytes gives 0x18. It is one byte, so an area can have at most 251.
  out += static_cast<char>(area.size() + 4);
  // The handle, 1 in little-endian order and the same for every structure. The length is passed
  // because the second byte is a NUL, where a plain literal would end.
  out += std::string("\x01\x00", 2);
  out.append(area.begin(), area.end());
  for (const auto& s : strings) {
    out += s;
    out += '\0';
  }
  // Two NULs close a structure. The last string has already brought one, so a single NUL follows
  // it; without strings both are written here.
  out += strings.empty() ? std::string("\0\0", 2) : std::string("\0", 1);
  return out;
}

// A memory device's formatted area (0x28 bytes in all) with the size word,
// the extended size and the locator, bank, vendor and serial string numbers.
std::vector<std::uint8_t> Device(std::uint16_t size, std::uint32_t extended = 0) {
  std::vector<std::uint8_t> area(0x28 - 4, 0);
  // Takes offsets counted from the start of the structure, while area begins after the 4-byte
  // header: at(0x0C) is area[8].
  auto at = [&](std::size_t offset) -> std::uint8_t& { return area[offset - 4]; };
  // The size word is little-endian: 8192 is 0x2000, stored as 00 then 20.
  at(0x0C) = size & 0xff;
  at(0x0D) = size >> 8;
  // Strings are referred to by their position, counted from 1. The caller must therefore hand
  // Structure its strings in this order: locator, bank, vendor, serial number.
  at(0x10) = 1;  // device locator
  at(0x11) = 2;  // bank locator
  at(0x17) = 3;  // manufacturer
  at(0x18) = 4;  // serial number
  for (int i = 0; i < 4; ++i) {
    // Four bytes, lowest first: 65536 is 0x00010000 and is stored as 00 00 01 00.
    at(0x1C + i) = static_cast<std::uint8_t>(extended >> (8 * i));
  }
  return area;
}

TEST(MemoryModules, InstalledDevicesOfTheSMBIOSTable) {
  const std::vector<std::string> strings = {"DIMM 0", "BANK 0", "Vendor", "S-1"};
  // A structure of another type comes first, so the parser has to step over its area and its
  // strings to reach the memory devices.
  std::string table = Structure(0, std::vector<std::uint8_t>(0x14, 0), {"BIOS vendor"});
  table += Structure(17, Device(8192), strings);                      // 8 GiB in MiB
  table += Structure(17, Device(0), strings);                         // an empty slot
  // Bit 15 of the size word changes the unit from MiB to KiB: 0x8200 means 512 KiB, where a plain
  // 512 would mean 512 MiB.
  table += Structure(17, Device(0x8000 | 512), {"DIMM 1", "B", "V", "S"});  // 512 KiB
  // 0x7FFF says that the size does not fit the word and stands in the extended field, in MiB.
  table += Structure(17, Device(0x7FFF, 65536), strings);             // 64 GiB, extended
  // Type 127 marks the end of the table, so the 1024 MiB device after it must not be reported.
  table += Structure(127, {}, {});
  table += Structure(17, Device(1024), strings);                      // after the end

  const auto modules = ParseMemoryModules(table);
  // Of the five type 17 structures, the empty slot and the one after the end marker are dropped.
  ASSERT_EQ(modules.size(), 3u);
  EXPECT_EQ(modules[0].label, "DIMM 0");
  EXPECT_EQ(modules[0].location, "BANK 0");
  EXPECT_EQ(modules[0].vendor, "Vendor");
  EXPECT_EQ(modules[0].serial_number, "S-1");
  // The LL matters: 8192 << 20 is 2^33, more than a 32-bit int can hold.
  EXPECT_EQ(modules[0].size_bytes, 8192LL << 20);
  EXPECT_EQ(modules[1].label, "DIMM 1");
  EXPECT_EQ(modules[1].size_bytes, 512LL << 10);
  EXPECT_EQ(modules[2].size_bytes, 65536LL << 20);

  // Cut inside the second structure's strings: the first is kept.
  const std::string cut = Structure(17, Device(4096), strings) + Structure(17, Device(4096), strings).substr(0, 30);
  // An incomplete structure is dropped without losing the complete ones before it.
  EXPECT_EQ(ParseMemoryModules(cut).size(), 1u);
  EXPECT_TRUE(ParseMemoryModules(std::string("\x11\x02", 2)).empty()) << "a length below the header's";
}

TEST_F(InventoryTree, MemoryTakesModulesFromTheTableAndPageSizesFromTheKernel) {
  Write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 10 kB\n");
  // The page size is in the directory's name. A count of 0 reserved pages does not make the size
  // unsupported, so 2048 kB is expected in the list.
  Write("sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "0\n");
  // The kernel writes this file in hexadecimal without a prefix: 8000000 is 0x8000000 bytes, 128
  // MiB, and not eight million.
  Write("sys/devices/system/memory/block_size_bytes", "8000000\n");
  Write("sys/devices/system/memory/memory0/online", "1\n");
  // This block is offline but still counts as physical memory: the total below is two blocks, 256
  // MiB.
  Write("sys/devices/system/memory/memory1/online", "0\n");
  auto memory = LookupMemory(roots_);
  ASSERT_TRUE(memory.has_value()) << memory.error().what();
  EXPECT_EQ(Keys(*memory), (std::vector<std::string>{"total_physical_bytes", "total_usable_bytes",
                                                     "supported_page_sizes", "modules"}));
  // The kB of meminfo are units of 1024 bytes: 1000 kB gives 1024000.
  EXPECT_EQ((*memory)["total_usable_bytes"], 1024000);
  EXPECT_EQ((*memory)["total_physical_bytes"], 2 * 0x8000000) << "two memory blocks";
  // The base page size comes first and is asked of the running system, because it differs between
  // machines; only the huge page size comes from the tree.
  EXPECT_EQ((*memory)["supported_page_sizes"],
            (ordered_json{static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)), 2048 * 1024}));
  // With no SMBIOS table in the tree the lookup still succeeds, with an empty list.
  EXPECT_EQ((*memory)["modules"], ordered_json::array());

  // Now the table names one module of 2048 MiB, which is 2147483648 bytes. That sum replaces the
  // 256 MiB counted from the memory blocks, which are still in the tree.
  Write("sys/firmware/dmi/tables/DMI", Structure(17, Device(2048), {"DIMM 0", "BANK 0", "V", "S"}));
  memory = LookupMemory(roots_);
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ((*memory)["total_physical_bytes"], 2048LL << 20) << "the modules' sum when the table lists some";
  EXPECT_EQ((*memory)["modules"][0].dump(),
            R"({"label":"DIMM 0","location":"BANK 0","serial_number":"S","size_bytes":2147483648,"vendor":"V"})");
  // The sys tree is complete here and only meminfo is missing; that alone makes the lookup fail.
  EXPECT_FALSE(LookupMemory(Roots{dir_ / "sys", dir_ / "none", dir_ / "dev"}).has_value());
}

// This host, as hwloc and its /proc show it.
TEST(HostInventory, ProcessorsAndTopologyCountWhatTheHostHas) {
  // The default roots are used here. The numbers differ from machine to machine, so the checks
  // compare the record's counts with one another and not with fixed values.
  auto cpu = LookupCPU(Roots{});
  ASSERT_TRUE(cpu.has_value()) << cpu.error().what();
  EXPECT_EQ(Keys(*cpu), (std::vector<std::string>{"total_cores", "total_threads", "processors"}));
  ASSERT_FALSE((*cpu)["processors"].empty());
  // Summed over every core of every processor, to be compared with the total the record states for
  // the host.
  std::uint64_t threads = 0;
  for (const auto& processor : (*cpu)["processors"]) {
    EXPECT_EQ(Keys(processor), (std::vector<std::string>{"id", "total_cores", "total_threads", "vendor", "model",
                                                         "capabilities", "cores"}));
    EXPECT_EQ(processor["cores"].size(), processor["total_cores"].get<std::size_t>());
    for (const auto& core : processor["cores"]) {
      EXPECT_EQ(Keys(core), (std::vector<std::string>{"id", "index", "total_threads", "logical_processors"}));
      threads += core["logical_processors"].size();
    }
    EXPECT_TRUE(processor["capabilities"].is_array());
  }
  EXPECT_EQ(threads, (*cpu)["total_threads"].get<std::uint64_t>());
  EXPECT_GE(threads, 1u);

  auto topology = LookupTopology(Roots{});
  ASSERT_TRUE(topology.has_value()) << topology.error().what();
  EXPECT_EQ(Keys(*topology), (std::vector<std::string>{"architecture", "nodes"}));
  const auto& nodes = (*topology)["nodes"];
  ASSERT_FALSE(nodes.empty());
  // The architecture follows from the number of nodes: one is "smp", two or more are "numa".
  EXPECT_EQ((*topology)["architecture"], nodes.size() > 1 ? "numa" : "smp");
  for (const auto& node : nodes) {
    EXPECT_EQ(Keys(node), (std::vector<std::string>{"id", "cores", "caches", "distances"}));
    // Each node lists a distance to every node, itself included, so a host with one node has one
    // entry.
    EXPECT_EQ(node["distances"].size(), nodes.size());
    for (const auto& cache : node["caches"]) {
      EXPECT_EQ(Keys(cache), (std::vector<std::string>{"level", "type", "size_bytes", "logical_processors"}));
      EXPECT_TRUE(cache["type"] == "unified" || cache["type"] == "data" || cache["type"] == "instruction");
    }
  }
}

}  // namespace
}  // namespace tarvo::hwinventory
