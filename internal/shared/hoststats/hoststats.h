// The host's network, storage and sensor statistics as JSON payload
// records: "network" (each interface's byte counters, addresses and, for a
// wireless station, its signal level), "block" (each mounted partition's
// file-system figures) and "hwmon" (each hardware monitoring chip with its
// sensors). A sample that fails as a whole is logged at error level with the
// cause and gives nothing; a part that fails (one interface's signal or
// addresses, one partition's figures) only drops or zeroes that part.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "corelib-shared/logging/logging.h"
#include "corelib/core/context.h"
#include "corelib/core/error.h"
#include "corelib/devio/net.h"
#include "internal/shared/hwinventory/hwinventory.h"
#include "internal/shared/procfs/procfs.h"

namespace tarvo::hoststats {

// The signal level of a line of "iw <iface> station dump":
// `^\s+signal:\s+(?P<signal_level>-?\d+)\s\[.+$`.
std::shared_ptr<const re2::RE2> compileWifiRegex();

// The signal level in the output, the last matching line whose number fits
// 32 bits; nothing when no line gives one.
std::optional<std::int32_t> SignalLevel(const std::string& output, const re2::RE2& expression);

// {"ip", "mask", "type"} of each address: the mask as lower-case hex of its
// 4 or 16 bytes, the class's default mask for an IPv4 address listed without
// one, "<nil>" when there is none; an IPv4-mapped address as IPv4.
nlohmann::ordered_json AddressRecords(const devio::Interface& interface);

// What a "network" sample reads: /proc/net/dev, the interface list, and the
// program that gives a station's signal ("iw", found through the search
// path); each run of it ends with ctx, and one ended so is not logged.
struct NetworkSources {
  procfs::Proc proc;
  std::string iw = "iw";
};

// {"nics": {name: {"iface", "rxbytes", "txbytes", "addresses"?, "wifiDevice"?}}}.
std::optional<nlohmann::ordered_json> computeNetwork(const Context& ctx, const NetworkSources& sources,
                                             const re2::RE2& expression, const logging::Logger& log);
// {"partitions": {name: {"mountpoint", "available", "free", "size", "usage", "used"}}}
// of the mounted partitions.
std::optional<nlohmann::ordered_json> computeBlock(const hwinventory::Roots& roots, const logging::Logger& log);
// {"chips": [...]} as hwinventory::ScanHWMon gives them.
std::optional<nlohmann::ordered_json> computeHWMon(const hwinventory::Roots& roots, const logging::Logger& log);

// The program's standard output and error together, or why it failed to
// start or ended with a status other than 0. The end of ctx kills it.
Result<std::string> RunCombined(const Context& ctx, std::vector<std::string> argv);

}  // namespace tarvo::hoststats
