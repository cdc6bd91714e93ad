#include "internal/shared/hwinventory/inventory.h"

#include <blkid/blkid.h>
#include <hwloc.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
// libpci's header declares no C linkage of its own.
extern "C" {
#include <pci/pci.h>
}

#include <cctype>
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "internal/shared/hwinventory/files.h"
#include "internal/shared/procfs/procfs.h"

namespace tarvo::hwinventory {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using files::Number;
using files::ReadTrimmed;
using files::Sorted;

std::string Text(const fs::path& path) { return ReadTrimmed(path).value_or(""); }

template <class N>
N NumberAt(const fs::path& path, N fallback = 0) {
  auto text = ReadTrimmed(path);
  if (!text) {
    return fallback;
  }
  return Number<N>(*text).value_or(fallback);
}

// ---- hwloc ----

struct TopologyDeleter {
  void operator()(hwloc_topology* t) const { hwloc_topology_destroy(t); }
};
using Topology = std::unique_ptr<hwloc_topology, TopologyDeleter>;

Result<Topology> LoadTopology() {
  hwloc_topology_t raw = nullptr;
  if (hwloc_topology_init(&raw) != 0) {
    return Fail("failed to initialise the processor topology: {}", std::strerror(errno));
  }
  Topology topology(raw);
  // Processors, caches and memory alone: no I/O devices, so no plug-in of
  // theirs runs.
  hwloc_topology_set_io_types_filter(raw, HWLOC_TYPE_FILTER_KEEP_NONE);
  if (hwloc_topology_load(raw) != 0) {
    return Fail("failed to load the processor topology: {}", std::strerror(errno));
  }
  return topology;
}

std::vector<unsigned> OSIndexes(hwloc_topology_t t, hwloc_const_cpuset_t set) {
  std::vector<unsigned> ids;
  const int n = hwloc_get_nbobjs_inside_cpuset_by_type(t, set, HWLOC_OBJ_PU);
  for (int i = 0; i < n; ++i) {
    ids.push_back(hwloc_get_obj_inside_cpuset_by_type(t, set, HWLOC_OBJ_PU, static_cast<unsigned>(i))->os_index);
  }
  return ids;
}

// The cores inside set, each {"id", "index", "total_threads",
// "logical_processors"}, index counting them in set from 0.
ordered_json Cores(hwloc_topology_t t, hwloc_const_cpuset_t set) {
  ordered_json cores = ordered_json::array();
  const int n = hwloc_get_nbobjs_inside_cpuset_by_type(t, set, HWLOC_OBJ_CORE);
  for (int i = 0; i < n; ++i) {
    hwloc_obj_t core = hwloc_get_obj_inside_cpuset_by_type(t, set, HWLOC_OBJ_CORE, static_cast<unsigned>(i));
    const auto threads = OSIndexes(t, core->cpuset);
    ordered_json record = ordered_json::object();
    record["id"] = static_cast<std::int64_t>(core->os_index);
    record["index"] = i;
    record["total_threads"] = static_cast<std::uint32_t>(threads.size());
    record["logical_processors"] = threads;
    cores.push_back(std::move(record));
  }
  return cores;
}

std::string CacheType(hwloc_obj_cache_type_e type) {
  switch (type) {
    case HWLOC_OBJ_CACHE_DATA:
      return "data";
    case HWLOC_OBJ_CACHE_INSTRUCTION:
      return "instruction";
    default:
      return "unified";
  }
}

// The node's distances to every node: hwloc's latency matrix, else the
// kernel's table in <sys>/devices/system/node.
ordered_json Distances(hwloc_topology_t t, hwloc_obj_t node, const Roots& roots) {
  ordered_json out = ordered_json::array();
  unsigned nr = 1;
  hwloc_distances_s* distances = nullptr;
  if (hwloc_distances_get_by_type(t, HWLOC_OBJ_NUMANODE, &nr, &distances, HWLOC_DISTANCES_KIND_MEANS_LATENCY, 0) == 0 &&
      nr > 0) {
    for (unsigned i = 0; i < distances->nbobjs; ++i) {
      if (distances->objs[i] == node) {
        for (unsigned j = 0; j < distances->nbobjs; ++j) {
          out.push_back(static_cast<std::int64_t>(distances->values[i * distances->nbobjs + j]));
        }
      }
    }
    hwloc_distances_release(t, distances);
    if (!out.empty()) {
      return out;
    }
  }
  std::istringstream table(Text(fs::path(roots.sys) / "devices/system/node" / fmt::format("node{}", node->os_index) /
                                "distance"));
  for (std::int64_t d = 0; table >> d;) {
    out.push_back(d);
  }
  return out;
}

// {"id", "cores", "caches", "distances"} of a NUMA node.
ordered_json NodeRecord(hwloc_topology_t t, hwloc_obj_t node, const Roots& roots) {
  ordered_json record = ordered_json::object();
  record["id"] = static_cast<std::int64_t>(node->os_index);
  record["cores"] = Cores(t, node->cpuset);
  ordered_json caches = ordered_json::array();
  for (int depth = 0; depth < hwloc_topology_get_depth(t); ++depth) {
    const unsigned n = hwloc_get_nbobjs_by_depth(t, depth);
    for (unsigned i = 0; i < n; ++i) {
      hwloc_obj_t obj = hwloc_get_obj_by_depth(t, depth, i);
      if (!hwloc_obj_type_is_cache(obj->type) || obj->cpuset == nullptr ||
          !hwloc_bitmap_isincluded(obj->cpuset, node->cpuset)) {
        continue;
      }
      ordered_json cache = ordered_json::object();
      cache["level"] = static_cast<std::uint8_t>(obj->attr->cache.depth);
      cache["type"] = CacheType(obj->attr->cache.type);
      cache["size_bytes"] = static_cast<std::uint64_t>(obj->attr->cache.size);
      std::vector<std::uint32_t> ids;
      for (const unsigned id : OSIndexes(t, obj->cpuset)) {
        ids.push_back(id);
      }
      cache["logical_processors"] = ids;
      caches.push_back(std::move(cache));
    }
  }
  record["caches"] = std::move(caches);
  record["distances"] = Distances(t, node, roots);
  return record;
}

// ---- /proc/cpuinfo flags ----

// The "flags" of the first cpuinfo entry of each "physical id".
std::map<unsigned, std::vector<std::string>> Flags(const Roots& roots) {
  std::map<unsigned, std::vector<std::string>> flags;
  std::ifstream in(roots.proc + "/cpuinfo");
  unsigned package = 0;
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    const std::string key(strings::Trim(std::string_view(line).substr(0, colon)));
    const std::string_view value = strings::Trim(std::string_view(line).substr(colon + 1));
    if (key == "processor") {
      package = 0;
    } else if (key == "physical id") {
      package = Number<unsigned>(value).value_or(0);
    } else if ((key == "flags" || key == "Features") && !flags.contains(package)) {
      std::istringstream words{std::string(value)};
      auto& list = flags[package];
      for (std::string word; words >> word;) {
        list.push_back(word);
      }
    }
  }
  return flags;
}

// ---- SMBIOS ----

std::string SMBIOSString(std::string_view strings, std::uint8_t index) {
  if (index == 0) {
    return "";
  }
  std::size_t at = 0;
  for (std::uint8_t i = 1; at < strings.size(); ++i) {
    const std::size_t end = strings.find('\0', at);
    const std::string_view s = strings.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (i == index) {
      return std::string(strings::Trim(s));
    }
    if (end == std::string_view::npos) {
      break;
    }
    at = end + 1;
  }
  return "";
}

std::uint16_t Word(std::string_view s, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

std::uint32_t DWord(std::string_view s, std::size_t at) {
  return static_cast<std::uint32_t>(Word(s, at)) | static_cast<std::uint32_t>(Word(s, at + 2)) << 16;
}

// ---- block devices ----

struct BlkidCacheDeleter {
  void operator()(blkid_struct_cache* c) const { blkid_put_cache(c); }
};

std::string Tag(blkid_cache cache, const char* tag, const std::string& device) {
  if (cache == nullptr) {
    return "";
  }
  char* value = blkid_get_tag_value(cache, tag, device.c_str());
  if (value == nullptr) {
    return "";
  }
  std::string out(value);
  std::free(value);
  return out;
}

std::string DriveType(const std::string& name, const fs::path& dir) {
  if (name.starts_with("fd")) {
    return "fdd";
  }
  if (name.starts_with("sr")) {
    return "odd";
  }
  auto rotational = ReadTrimmed(dir / "queue/rotational");
  if (!rotational) {
    return "unknown";
  }
  return *rotational == "1" ? "hdd" : "ssd";
}

std::string StorageController(const std::string& name, const std::string& device_path) {
  if (name.starts_with("nvme") || device_path.find("/nvme") != std::string::npos) {
    return "nvme";
  }
  if (name.starts_with("vd") || device_path.find("/virtio") != std::string::npos) {
    return "virtio";
  }
  if (name.starts_with("mmcblk") || device_path.find("/mmc") != std::string::npos) {
    return "mmc";
  }
  if (name.starts_with("hd")) {
    return "ide";
  }
  if (name.starts_with("sd") || name.starts_with("sr") || device_path.find("/host") != std::string::npos) {
    return "scsi";
  }
  return "unknown";
}

// The name under <dev>/disk/by-path whose link leads to the device.
std::string BusPath(const Roots& roots, const std::string& name) {
  const fs::path dir = fs::path(roots.dev) / "disk/by-path";
  for (const auto& entry : Sorted(dir)) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(dir / entry, ec);
    if (!ec && target.filename() == name) {
      return entry;
    }
  }
  return "";
}

// ---- network ----

bool IsPCIAddress(const std::string& s) {
  // dddd:bb:dd.f
  if (s.size() != 12 || s[4] != ':' || s[7] != ':' || s[10] != '.') {
    return false;
  }
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11}) {
    if (std::isxdigit(static_cast<unsigned char>(s[i])) == 0) {
      return false;
    }
  }
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
};

// The interface's feature flags as the kernel's ethtool features query
// gives them, [] when the interface or the query is not there.
ordered_json Features(const std::string& name) {
  ordered_json out = ordered_json::array();
  if (name.size() >= IFNAMSIZ) {
    return out;
  }
  Fd sock{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (sock.fd < 0) {
    return out;
  }
  ifreq request{};
  std::memcpy(request.ifr_name, name.c_str(), name.size());
  auto query = [&](void* data) {
    request.ifr_data = static_cast<char*>(data);
    return ::ioctl(sock.fd, SIOCETHTOOL, &request) == 0;
  };
  // How many features there are.
  std::vector<std::uint8_t> info_buf(sizeof(ethtool_sset_info) + sizeof(std::uint32_t));
  auto* info = reinterpret_cast<ethtool_sset_info*>(info_buf.data());
  info->cmd = ETHTOOL_GSSET_INFO;
  info->sset_mask = 1ULL << ETH_SS_FEATURES;
  if (!query(info) || (info->sset_mask & (1ULL << ETH_SS_FEATURES)) == 0) {
    return out;
  }
  std::uint32_t count = 0;
  std::memcpy(&count, info_buf.data() + sizeof(ethtool_sset_info), sizeof(count));
  if (count == 0 || count > 4096) {
    return out;
  }
  std::vector<std::uint8_t> names_buf(sizeof(ethtool_gstrings) + static_cast<std::size_t>(count) * ETH_GSTRING_LEN);
  auto* names = reinterpret_cast<ethtool_gstrings*>(names_buf.data());
  names->cmd = ETHTOOL_GSTRINGS;
  names->string_set = ETH_SS_FEATURES;
  names->len = count;
  if (!query(names)) {
    return out;
  }
  const std::uint32_t blocks = (count + 31) / 32;
  std::vector<std::uint8_t> features_buf(sizeof(ethtool_gfeatures) + blocks * sizeof(ethtool_get_features_block));
  auto* features = reinterpret_cast<ethtool_gfeatures*>(features_buf.data());
  features->cmd = ETHTOOL_GFEATURES;
  features->size = blocks;
  if (!query(features)) {
    return out;
  }
  const std::uint8_t* strings = names_buf.data() + sizeof(ethtool_gstrings);
  for (std::uint32_t i = 0; i < count && i < names->len; ++i) {
    const char* text = reinterpret_cast<const char*>(strings + static_cast<std::size_t>(i) * ETH_GSTRING_LEN);
    const std::string feature(text, strnlen(text, ETH_GSTRING_LEN));
    if (feature.empty()) {
      continue;
    }
    ethtool_get_features_block block{};
    std::memcpy(&block, features_buf.data() + sizeof(ethtool_gfeatures) + (i / 32) * sizeof(block), sizeof(block));
    const std::uint32_t bit = 1U << (i % 32);
    ordered_json record = ordered_json::object();
    record["name"] = feature;
    record["is_enabled"] = (block.active & bit) != 0;
    record["can_enable"] = (block.available & bit) != 0 && (block.never_changed & bit) == 0;
    out.push_back(std::move(record));
  }
  return out;
}

// ---- PCI names ----

// libpci reports a broken identifier list through an error handler that
// must not return; it jumps back to the lookup, which then gives no name.
// One lookup at a time: the jump target is one for the process.
std::mutex pci_mutex;
std::jmp_buf* pci_jump = nullptr;

// The attribute is part of the handler's type in libpci's declaration.
__attribute__((noreturn)) void PCIError(char* /*msg*/, ...) { std::longjmp(*pci_jump, 1); }
void PCIQuiet(char* /*msg*/, ...) {}

struct PCIIds {
  std::uint32_t vendor = 0, device = 0, subvendor = 0, subdevice = 0, klass = 0;
};

struct PCINames {
  std::string vendor, product, subsystem, klass, subclass, progif;
};

void LookupNames(pci_access* access, const PCIIds& ids, PCINames& names) {
  char buf[1024];
  const int flags = PCI_LOOKUP_NO_NUMBERS | PCI_LOOKUP_NO_HWDB;
  auto name = [&](const char* n) { return n == nullptr ? std::string() : std::string(n); };
  const unsigned base = (ids.klass >> 16) & 0xff;
  const unsigned sub = (ids.klass >> 8) & 0xff;
  const unsigned prog = ids.klass & 0xff;
  names.vendor = name(pci_lookup_name(access, buf, sizeof(buf), flags | PCI_LOOKUP_VENDOR, ids.vendor));
  names.product =
      name(pci_lookup_name(access, buf, sizeof(buf), flags | PCI_LOOKUP_DEVICE, ids.vendor, ids.device));
  names.subsystem = name(pci_lookup_name(access, buf, sizeof(buf), flags | PCI_LOOKUP_SUBSYSTEM | PCI_LOOKUP_DEVICE,
                                         ids.vendor, ids.device, ids.subvendor, ids.subdevice));
  // A class lookup gives the subclass's name, else the class's followed by
  // the number asked for: asked with a subclass no list defines, it gives
  // the class's own.
  const unsigned unlisted = base << 8 | 0xfe;
  names.klass = name(pci_lookup_name(access, buf, sizeof(buf), flags | PCI_LOOKUP_CLASS, unlisted));
  if (const std::string suffix = fmt::format(" [{:04x}]", unlisted); names.klass.ends_with(suffix)) {
    names.klass.resize(names.klass.size() - suffix.size());
  }
  names.subclass = name(pci_lookup_name(access, buf, sizeof(buf), flags | PCI_LOOKUP_CLASS, base << 8 | sub));
  names.progif = name(pci_lookup_name(access, buf, sizeof(buf), flags | PCI_LOOKUP_PROGIF, base << 8 | sub, prog));
}

PCINames Names(const PCIIds& ids) {
  PCINames names;
  std::lock_guard lock(pci_mutex);
  pci_access* access = pci_alloc();
  if (access == nullptr) {
    return names;
  }
  access->error = PCIError;
  access->warning = PCIQuiet;
  access->debug = PCIQuiet;
  std::jmp_buf jump;
  pci_jump = &jump;
  if (setjmp(jump) == 0) {
    LookupNames(access, ids, names);
  } else {
    names = PCINames{};
  }
  pci_jump = nullptr;
  pci_cleanup(access);
  return names;
}

ordered_json IdName(const std::string& id, const std::string& name) {
  ordered_json record = ordered_json::object();
  record["id"] = id;
  record["name"] = name;
  return record;
}

std::uint32_t Hex(const fs::path& path) {
  std::string text = Text(path);
  if (text.starts_with("0x")) {
    text = text.substr(2);
  }
  return Number<std::uint32_t>(text, 16).value_or(0);
}

// ---- DMI ----

Result<ordered_json> DMIRecord(const Roots& roots, std::initializer_list<std::pair<const char*, const char*>> fields) {
  const fs::path dir = fs::path(roots.sys) / "class/dmi/id";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Fail("no DMI information under {}", dir.string());
  }
  ordered_json record = ordered_json::object();
  for (const auto& [key, file] : fields) {
    record[key] = Text(dir / file);
  }
  return record;
}

}  // namespace

std::vector<MemoryModule> ParseMemoryModules(std::string_view table) {
  std::vector<MemoryModule> modules;
  std::size_t at = 0;
  while (at + 4 <= table.size()) {
    const auto type = static_cast<unsigned char>(table[at]);
    const auto length = static_cast<unsigned char>(table[at + 1]);
    if (length < 4 || at + length > table.size()) {
      break;
    }
    const std::string_view formatted = table.substr(at, length);
    // The strings follow the formatted area and end with an empty one.
    const std::size_t strings_end = table.find(std::string_view("\0\0", 2), at + length);
    if (strings_end == std::string_view::npos) {
      break;
    }
    const std::string_view strings = table.substr(at + length, strings_end - (at + length));
    at = strings_end + 2;
    if (type == 127) {
      break;
    }
    if (type != 17 || length < 0x1B) {
      continue;
    }
    const std::uint16_t size = Word(formatted, 0x0C);
    if (size == 0) {
      continue;  // an empty slot
    }
    std::int64_t bytes = 0;
    if (size == 0x7FFF && length >= 0x20) {
      bytes = static_cast<std::int64_t>(DWord(formatted, 0x1C) & 0x7FFFFFFF) << 20;
    } else if (size != 0xFFFF) {
      bytes = (size & 0x8000) != 0 ? static_cast<std::int64_t>(size & 0x7FFF) << 10
                                   : static_cast<std::int64_t>(size) << 20;
    }
    modules.push_back({.label = SMBIOSString(strings, static_cast<std::uint8_t>(formatted[0x10])),
                       .location = SMBIOSString(strings, static_cast<std::uint8_t>(formatted[0x11])),
                       .serial_number = SMBIOSString(strings, static_cast<std::uint8_t>(formatted[0x18])),
                       .size_bytes = bytes,
                       .vendor = SMBIOSString(strings, static_cast<std::uint8_t>(formatted[0x17]))});
  }
  return modules;
}

std::string ChassisTypeDescription(int type) {
  static const char* const kNames[] = {"Other",
                                       "Unknown",
                                       "Desktop",
                                       "Low profile desktop",
                                       "Pizza box",
                                       "Mini tower",
                                       "Tower",
                                       "Portable",
                                       "Laptop",
                                       "Notebook",
                                       "Hand held",
                                       "Docking station",
                                       "All in one",
                                       "Sub notebook",
                                       "Space-saving",
                                       "Lunch box",
                                       "Main server chassis",
                                       "Expansion chassis",
                                       "Sub chassis",
                                       "Bus expansion chassis",
                                       "Peripheral chassis",
                                       "RAID chassis",
                                       "Rack mount chassis",
                                       "Sealed-case PC",
                                       "Multi-system chassis",
                                       "Compact PCI",
                                       "Advanced TCA",
                                       "Blade",
                                       "Blade enclosure",
                                       "Tablet",
                                       "Convertible",
                                       "Detachable",
                                       "IoT gateway",
                                       "Embedded PC",
                                       "Mini PC",
                                       "Stick PC"};
  // The top bit of the byte marks a chassis lock, not the type.
  const int plain = type & 0x7F;
  if (plain < 1 || plain > static_cast<int>(std::size(kNames))) {
    return "Unknown";
  }
  return kNames[plain - 1];
}

Result<ordered_json> LookupCPU(const Roots& roots) {
  auto topology = LoadTopology();
  if (!topology) {
    return Fail(std::move(topology.error()));
  }
  hwloc_topology_t t = topology->get();
  const auto flags = Flags(roots);
  ordered_json processors = ordered_json::array();
  std::uint32_t total_cores = 0;
  std::uint32_t total_threads = 0;
  const int packages = hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_PACKAGE);
  for (int i = 0; i < packages; ++i) {
    hwloc_obj_t package = hwloc_get_obj_by_type(t, HWLOC_OBJ_PACKAGE, static_cast<unsigned>(i));
    const auto cores = static_cast<std::uint32_t>(hwloc_get_nbobjs_inside_cpuset_by_type(t, package->cpuset, HWLOC_OBJ_CORE));
    const auto threads = static_cast<std::uint32_t>(hwloc_get_nbobjs_inside_cpuset_by_type(t, package->cpuset, HWLOC_OBJ_PU));
    total_cores += cores;
    total_threads += threads;
    const char* vendor = hwloc_obj_get_info_by_name(package, "CPUVendor");
    const char* model = hwloc_obj_get_info_by_name(package, "CPUModel");
    std::vector<std::string> capabilities;
    if (auto found = flags.find(package->os_index); found != flags.end()) {
      capabilities = found->second;
    } else if (!flags.empty()) {
      capabilities = flags.begin()->second;
    }
    ordered_json record = ordered_json::object();
    record["id"] = static_cast<std::int64_t>(package->os_index);
    record["total_cores"] = cores;
    record["total_threads"] = threads;
    record["vendor"] = vendor == nullptr ? "" : vendor;
    record["model"] = model == nullptr ? "" : model;
    record["capabilities"] = capabilities;
    record["cores"] = Cores(t, package->cpuset);
    processors.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["total_cores"] = total_cores;
  out["total_threads"] = total_threads;
  out["processors"] = std::move(processors);
  return out;
}

Result<ordered_json> LookupMemory(const Roots& roots) {
  auto info = procfs::Proc(roots.proc).ReadMemInfo();
  if (!info) {
    return Fail(std::move(info.error()));
  }
  const auto usable = static_cast<std::int64_t>(info->total * 1024);
  std::vector<MemoryModule> modules;
  if (auto table = procfs::Proc(roots.sys).Read("firmware/dmi/tables/DMI")) {
    modules = ParseMemoryModules(*table);
  }
  std::int64_t physical = 0;
  for (const auto& m : modules) {
    physical += m.size_bytes;
  }
  if (physical == 0) {
    // The kernel's memory blocks, online or not, else what it can use.
    const fs::path blocks = fs::path(roots.sys) / "devices/system/memory";
    const auto block_size = static_cast<std::int64_t>(Hex(blocks / "block_size_bytes"));
    std::int64_t count = 0;
    for (const auto& entry : Sorted(blocks)) {
      count += entry.starts_with("memory") ? 1 : 0;
    }
    physical = block_size * count > 0 ? block_size * count : usable;
  }
  std::set<std::uint64_t> pages{static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE))};
  for (const auto& entry : Sorted(fs::path(roots.sys) / "kernel/mm/hugepages")) {
    // hugepages-2048kB
    if (entry.starts_with("hugepages-") && entry.ends_with("kB")) {
      if (auto kb = Number<std::uint64_t>(std::string_view(entry).substr(10, entry.size() - 12))) {
        pages.insert(*kb * 1024);
      }
    }
  }
  ordered_json list = ordered_json::array();
  for (const auto& m : modules) {
    ordered_json record = ordered_json::object();
    record["label"] = m.label;
    record["location"] = m.location;
    record["serial_number"] = m.serial_number;
    record["size_bytes"] = m.size_bytes;
    record["vendor"] = m.vendor;
    list.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["total_physical_bytes"] = physical;
  out["total_usable_bytes"] = usable;
  out["supported_page_sizes"] = std::vector<std::uint64_t>(pages.begin(), pages.end());
  out["modules"] = std::move(list);
  return out;
}

Result<ordered_json> LookupBlock(const Roots& roots) {
  auto disks = BlockDevices(roots);
  if (!disks) {
    return Fail(std::move(disks.error()));
  }
  blkid_cache raw = nullptr;
  // No cache file: every lookup probes the device as it is now.
  if (blkid_get_cache(&raw, "/dev/null") != 0) {
    raw = nullptr;
  }
  const std::unique_ptr<blkid_struct_cache, BlkidCacheDeleter> cache(raw);
  const fs::path block = fs::path(roots.sys) / "block";
  std::uint64_t total = 0;
  ordered_json list = ordered_json::array();
  for (const auto& disk : *disks) {
    const fs::path dir = block / disk.name;
    const auto size = NumberAt<std::uint64_t>(dir / "size") * 512;
    if (size == 0) {
      continue;  // an empty loop or RAM device
    }
    total += size;
    std::error_code ec;
    const std::string device_path = fs::canonical(dir, ec).string();
    ordered_json partitions = ordered_json::array();
    for (const auto& partition : disk.partitions) {
      const fs::path pdir = dir / partition.name;
      const std::string node = (fs::path(roots.dev) / partition.name).string();
      ordered_json record = ordered_json::object();
      record["name"] = partition.name;
      record["label"] = Tag(cache.get(), "LABEL", node);
      record["mount_point"] = partition.mountpoint;
      record["size_bytes"] = NumberAt<std::uint64_t>(pdir / "size") * 512;
      record["type"] = Tag(cache.get(), "TYPE", node);
      record["read_only"] = Text(pdir / "ro") == "1";
      record["uuid"] = Tag(cache.get(), "UUID", node);
      partitions.push_back(std::move(record));
    }
    std::string serial = Text(dir / "device/serial");
    if (serial.empty()) {
      serial = Text(dir / "serial");
    }
    ordered_json record = ordered_json::object();
    record["name"] = disk.name;
    record["size_bytes"] = size;
    record["physical_block_size_bytes"] = NumberAt<std::uint64_t>(dir / "queue/physical_block_size");
    record["drive_type"] = DriveType(disk.name, dir);
    record["removable"] = Text(dir / "removable") == "1";
    record["storage_controller"] = StorageController(disk.name, ec ? std::string() : device_path);
    record["bus_path"] = BusPath(roots, disk.name);
    record["vendor"] = Text(dir / "device/vendor");
    record["model"] = Text(dir / "device/model");
    record["serial_number"] = serial;
    record["wwn"] = Text(dir / "device/wwid");
    record["partitions"] = std::move(partitions);
    list.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["total_size_bytes"] = total;
  out["disks"] = std::move(list);
  return out;
}

Result<ordered_json> LookupTopology(const Roots& roots) {
  auto topology = LoadTopology();
  if (!topology) {
    return Fail(std::move(topology.error()));
  }
  hwloc_topology_t t = topology->get();
  const int count = hwloc_get_nbobjs_by_type(t, HWLOC_OBJ_NUMANODE);
  ordered_json nodes = ordered_json::array();
  for (int i = 0; i < count; ++i) {
    nodes.push_back(NodeRecord(t, hwloc_get_obj_by_type(t, HWLOC_OBJ_NUMANODE, static_cast<unsigned>(i)), roots));
  }
  ordered_json out = ordered_json::object();
  out["architecture"] = count > 1 ? "numa" : "smp";
  out["nodes"] = std::move(nodes);
  return out;
}

Result<ordered_json> LookupNetwork(const Roots& roots) {
  const fs::path net = fs::path(roots.sys) / "class/net";
  std::error_code ec;
  if (!fs::is_directory(net, ec)) {
    return Fail("no network interfaces under {}", net.string());
  }
  const fs::path virtual_root = fs::weakly_canonical(fs::path(roots.sys) / "devices/virtual", ec);
  ordered_json nics = ordered_json::array();
  for (const auto& name : Sorted(net)) {
    const fs::path dir = fs::canonical(net / name, ec);
    const bool is_virtual =
        !ec && !virtual_root.empty() && dir.string().starts_with(virtual_root.string() + "/");
    ordered_json record = ordered_json::object();
    record["name"] = name;
    record["mac_address"] = Text(net / name / "address");
    record["is_virtual"] = is_virtual;
    record["capabilities"] = Features(name);
    // The nearest PCI device above the interface's device.
    std::error_code dev_ec;
    for (fs::path at = fs::canonical(net / name / "device", dev_ec); !dev_ec && !at.empty() && at != at.parent_path();
         at = at.parent_path()) {
      if (IsPCIAddress(at.filename().string())) {
        record["pci_address"] = at.filename().string();
        break;
      }
    }
    nics.push_back(std::move(record));
  }
  ordered_json out = ordered_json::object();
  out["nics"] = std::move(nics);
  return out;
}

Result<ordered_json> LookupGPU(const Roots& roots) {
  const fs::path devices = fs::path(roots.sys) / "bus/pci/devices";
  std::error_code ec;
  if (!fs::is_directory(devices, ec)) {
    return Fail("no PCI devices under {}", devices.string());
  }
  std::optional<Topology> topology;
  ordered_json cards = ordered_json::array();
  int index = 0;
  for (const auto& address : Sorted(devices)) {
    const fs::path dir = devices / address;
    const PCIIds ids{.vendor = Hex(dir / "vendor"),
                     .device = Hex(dir / "device"),
                     .subvendor = Hex(dir / "subsystem_vendor"),
                     .subdevice = Hex(dir / "subsystem_device"),
                     .klass = Hex(dir / "class")};
    if (((ids.klass >> 16) & 0xff) != 0x03) {
      continue;  // not a display controller
    }
    const PCINames names = Names(ids);
    ordered_json pci = ordered_json::object();
    pci["address"] = address;
    pci["vendor"] = IdName(fmt::format("{:04x}", ids.vendor), names.vendor);
    pci["product"] = IdName(fmt::format("{:04x}", ids.device), names.product);
    pci["revision"] = Text(dir / "revision");
    pci["subsystem"] = IdName(fmt::format("{:04x}", ids.subdevice), names.subsystem);
    pci["class"] = IdName(fmt::format("{:02x}", (ids.klass >> 16) & 0xff), names.klass);
    pci["subclass"] = IdName(fmt::format("{:02x}", (ids.klass >> 8) & 0xff), names.subclass);
    pci["programming_interface"] = IdName(fmt::format("{:02x}", ids.klass & 0xff), names.progif);
    ordered_json card = ordered_json::object();
    card["address"] = address;
    card["index"] = index++;
    card["pci"] = std::move(pci);
    const auto numa = NumberAt<int>(dir / "numa_node", -1);
    if (numa >= 0) {
      if (!topology) {
        if (auto loaded = LoadTopology()) {
          topology = std::move(*loaded);
        }
      }
      if (topology) {
        hwloc_topology_t t = topology->get();
        if (hwloc_obj_t node = hwloc_get_numanode_obj_by_os_index(t, static_cast<unsigned>(numa))) {
          card["node"] = NodeRecord(t, node, roots);
        }
      }
    }
    cards.push_back(std::move(card));
  }
  ordered_json out = ordered_json::object();
  out["cards"] = std::move(cards);
  return out;
}

Result<ordered_json> LookupChassis(const Roots& roots) {
  auto record = DMIRecord(roots, {{"asset_tag", "chassis_asset_tag"},
                                  {"serial_number", "chassis_serial"},
                                  {"type", "chassis_type"},
                                  {"type_description", "chassis_type"},
                                  {"vendor", "chassis_vendor"},
                                  {"version", "chassis_version"}});
  if (record) {
    const auto type = (*record)["type"].get<std::string>();
    (*record)["type_description"] = type.empty() ? "" : ChassisTypeDescription(Number<int>(type).value_or(2));
  }
  return record;
}

Result<ordered_json> LookupBIOS(const Roots& roots) {
  return DMIRecord(roots, {{"vendor", "bios_vendor"}, {"version", "bios_version"}, {"date", "bios_date"}});
}

Result<ordered_json> LookupBaseboard(const Roots& roots) {
  return DMIRecord(roots, {{"asset_tag", "board_asset_tag"},
                           {"serial_number", "board_serial"},
                           {"vendor", "board_vendor"},
                           {"version", "board_version"},
                           {"product", "board_name"}});
}

Result<ordered_json> LookupProduct(const Roots& roots) {
  return DMIRecord(roots, {{"family", "product_family"},
                           {"name", "product_name"},
                           {"vendor", "sys_vendor"},
                           {"serial_number", "product_serial"},
                           {"uuid", "product_uuid"},
                           {"sku", "product_sku"},
                           {"version", "product_version"}});
}

}  // namespace tarvo::hwinventory
